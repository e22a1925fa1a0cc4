// One-dimensional interpolating splines of order 3 (cubic), 4 (quartic) and
// 5 (quintic) on an equidistant grid, with end conditions of their own
// ("regular") or periodic.
//
// Coefficient layout. On the piece [x(k), x(k+1)] the spline is
//   S(x) = sum_{m=0..ns} coef(m, k) * t^m,   t = x - x(k)  (caller's units),
// so coef(1, k) = S'(x(k)), coef(2, k) = S''(x(k))/2, ... The combined table
// `splcoe` of spl_reg / spl_per stores the power fastest, then the grid point:
// element (m, k) (k 0-based here) sits at m + (ns + 1) * k. Row m = 0 holds
// the n sampled values on entry and is never changed; rows 1..ns are
// overwritten with the coefficients.
//
// Periodic splines: the period is (n - 1) * h and the caller repeats the first
// value as the last (a(n) == a(1)). The coefficients at the last point are
// those of the piece starting a new period.
//
// Point counts. A kernel reads a fixed number of samples at each end; input
// shorter than that ends the process with a stop naming the kernel and the
// count, instead of reading outside the data:
//   splreg >= 2, splper >= 3, spl_four_reg >= 5, spl_four_per >= 3,
//   spl_five_reg >= 6, spl_five_per >= 3.
// An order other than 3..5 in spl_reg / spl_per writes the record
// "wrong spline order" and leaves the table untouched (no stop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::spl_three_to_five_sub {

// Regular spline of order ns through n values with step h. splcoe holds at
// least (ns + 1) * n doubles in the layout above.
void spl_reg(std::int32_t ns, std::int32_t n, double h, std::span<double> splcoe);
// Periodic spline of order ns (same arguments, a(n) == a(1)).
void spl_per(std::int32_t ns, std::int32_t n, double h, std::span<double> splcoe);

// Strided forms for tables embedded in larger arrays: element (m, k) is at
// splcoe[m * power_stride + k * point_stride]. The contiguous form above is
// power_stride = 1, point_stride = ns + 1.
void spl_reg(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride);
void spl_per(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride);

// Work storage of the kernels. Passing one object to many calls (one per
// grid line of a multidimensional table) lets the work vectors be allocated
// once instead of on every call; the buffer grows to the largest need.
struct SplineWork {
  std::vector<double> buffer;
  // Elimination factors alpha(k) of the sweeps with constant diagonal: they
  // depend only on the diagonal and on k, so they are computed once per
  // diagonal and shared by every grid line.
  struct SweepFactors {
    double diag = 0.0;
    std::vector<double> alpha;
  };
  std::vector<SweepFactors> sweep_factors;
};
void spl_reg(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride, SplineWork& work);
void spl_per(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride, SplineWork& work);

// Regular splines of the same order, length and step on many grid lines at
// once: coefficient m of point k of line l sits at
//   splcoe[l * line_stride + k * point_stride + m * power_stride].
// The result is that of spl_reg on every line. The quintic lines are worked
// in groups side by side, so that the elimination chains of neighbouring
// lines overlap and the work runs in vector registers; the other orders go
// line by line.
void spl_reg_lines(std::int32_t ns, std::int32_t n, double h, double* splcoe,
                   std::ptrdiff_t power_stride, std::ptrdiff_t point_stride,
                   std::ptrdiff_t line_stride, std::int32_t lines, SplineWork& work);

// ---------------------------------------------------------------------------
// The kernels. All arrays have (at least) n elements, index 0..n-1 standing
// for grid points 1..n.
// ---------------------------------------------------------------------------

// Cubic with natural ends: c(1) = c(n) = 0, and b(n) = d(n) = 0.
void splreg(std::int32_t n, double h, std::span<const double> y, std::span<double> bi,
            std::span<double> ci, std::span<double> di);
// Cubic, periodic; factorises the cyclic matrix with spfper on every call.
void splper(std::int32_t n, double h, std::span<const double> y, std::span<double> bi,
            std::span<double> ci, std::span<double> di);
// Cholesky factor of the cyclic (n-1)x(n-1) matrix (diagonal 4, neighbours
// and corners 1): diagonal amx1, sub-diagonal amx2, last row amx3 (entries
// 0..n-2 are set).
void spfper(std::int32_t np1, std::span<double> amx1, std::span<double> amx2,
            std::span<double> amx3);

// Quartic, regular (reproduces polynomials of degree 4).
void spl_four_reg(std::int32_t n, double h, std::span<const double> a, std::span<double> b,
                  std::span<double> c, std::span<double> d, std::span<double> e);
// Quartic, periodic.
void spl_four_per(std::int32_t n, double h, std::span<const double> a, std::span<double> b,
                  std::span<double> c, std::span<double> d, std::span<double> e);
// Quintic, regular (reproduces polynomials of degree 5).
void spl_five_reg(std::int32_t n, double h, std::span<const double> a, std::span<double> b,
                  std::span<double> c, std::span<double> d, std::span<double> e,
                  std::span<double> f);
// Quintic, periodic.
void spl_five_per(std::int32_t n, double h, std::span<const double> a, std::span<double> b,
                  std::span<double> c, std::span<double> d, std::span<double> e,
                  std::span<double> f);

}  // namespace vorn::spl_three_to_five_sub
