// Tensor-product splines of order 3..5 on equidistant grids in one, two and
// three dimensions, built from sampled values with the kernels of
// spl_three_to_five.hpp.
//
// Coefficients. Inside grid cell (i1, i2) (0-based, cell i spans
// [x_min + i*h, x_min + (i+1)*h]) the 2D spline is
//   S(x1, x2) = sum_{k1, k2} coeff(k1, k2, i1, i2) * t1^k1 * t2^k2,
// t_d the offset from the cell's lower corner in the caller's units. The
// power indices run fastest, then the grid points (first dimension first):
//   1D: coeff[k  + (o)*i]
//   2D: coeff[k1 + o1*(k2 + o2*(i1 + N1*i2))]
//   3D: coeff[k1 + o1*(k2 + o2*(k3 + o3*(i1 + N1*(i2 + N2*i3))))]
// with o_d = order_d + 1, so the coefficients of one cell are contiguous.
//
// Sampled input y is column-major (first index fastest): y[i1 + N1*i2] is the
// value at (x_min(1) + i1*h(1), x_min(2) + i2*h(2)). Both grid ends are sample
// points; a periodic dimension repeats its first sample at the end and
// x_max - x_min is its period.
//
// Evaluation, per dimension: a periodic coordinate is first reduced into
// [x_min, x_min + P), P = (N - 1)*h; then u = (x - x_min)/h, the cell is
// trunc(u) limited to 0..N-2 and t = (u - cell)*h. A non-periodic coordinate
// outside the grid extrapolates the polynomial of the first or last cell.
//
// The objects are values: copying copies the coefficients, destroying (or
// leaving scope) releases them. A default object has every component zero and
// no coefficients.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::interpolate {

struct SplineData1D {
  std::int32_t order = 0;
  std::int32_t num_points = 0;
  bool periodic = false;
  double x_min = 0.0;
  double h_step = 0.0;
  std::vector<double> coeff;  // (order+1) * num_points
};

struct SplineData2D {
  std::array<std::int32_t, 2> order{};
  std::array<std::int32_t, 2> num_points{};
  std::array<bool, 2> periodic{};
  std::array<double, 2> h_step{};
  std::array<double, 2> x_min{};
  std::vector<double> coeff;  // (order1+1)*(order2+1)*N1*N2
};

struct SplineData3D {
  std::array<std::int32_t, 3> order{};
  std::array<std::int32_t, 3> num_points{};
  std::array<bool, 3> periodic{};
  std::array<double, 3> h_step{};
  std::array<double, 3> x_min{};
  std::vector<double> coeff;  // prod (order_d+1) * prod N_d
};

// ---------------------------------------------------------------------------
// Construction. Constructing into an object that already holds coefficients
// replaces them. The grid needs at least 2 points per dimension and an order
// of 3..5 (otherwise the process stops); the kernels may need more points
// (see spl_three_to_five.hpp). y.size() must equal the product of the
// extents.
// ---------------------------------------------------------------------------
void construct_splines_1d(double x_min, double x_max, std::span<const double> y,
                          std::int32_t order, bool periodic, SplineData1D& spl);
void construct_splines_2d(const std::array<double, 2>& x_min, const std::array<double, 2>& x_max,
                          std::span<const double> y, const std::array<std::int32_t, 2>& num_points,
                          const std::array<std::int32_t, 2>& order,
                          const std::array<bool, 2>& periodic, SplineData2D& spl);
void construct_splines_3d(const std::array<double, 3>& x_min, const std::array<double, 3>& x_max,
                          std::span<const double> y, const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic, SplineData3D& spl);

// ---------------------------------------------------------------------------
// Single-point evaluation. The object must hold coefficients.
// ---------------------------------------------------------------------------
void evaluate_splines_1d(const SplineData1D& spl, double x, double& y);
void evaluate_splines_1d_der(const SplineData1D& spl, double x, double& y, double& dy);
void evaluate_splines_1d_der2(const SplineData1D& spl, double x, double& y, double& dy,
                              double& d2y);

void evaluate_splines_2d(const SplineData2D& spl, const std::array<double, 2>& x, double& y);
// y = S(x1, x2), dy = (dS/dx1, dS/dx2).
void evaluate_splines_2d_der(const SplineData2D& spl, const std::array<double, 2>& x, double& y,
                             std::array<double, 2>& dy);

void evaluate_splines_3d(const SplineData3D& spl, const std::array<double, 3>& x, double& y);
void evaluate_splines_3d_der(const SplineData3D& spl, const std::array<double, 3>& x, double& y,
                             std::array<double, 3>& dy);
// Second derivatives in the order (11, 12, 13, 22, 23, 33).
void evaluate_splines_3d_der2(const SplineData3D& spl, const std::array<double, 3>& x, double& y,
                              std::array<double, 3>& dy, std::array<double, 6>& d2y);

// ---------------------------------------------------------------------------
// Many-point evaluation. Points are stored with the dimension index first:
// x[d + dim*j] is coordinate d of point j, so the number of points is
// x.size()/dim. Outputs must hold at least that many points (dy: dim values
// per point, d2y: 6 values per point in 3D); shorter outputs stop the process.
// ---------------------------------------------------------------------------
void evaluate_splines_1d_many(const SplineData1D& spl, std::span<const double> x,
                              std::span<double> y);
void evaluate_splines_1d_many_der(const SplineData1D& spl, std::span<const double> x,
                                  std::span<double> y, std::span<double> dy);
void evaluate_splines_1d_many_der2(const SplineData1D& spl, std::span<const double> x,
                                   std::span<double> y, std::span<double> dy,
                                   std::span<double> d2y);
void evaluate_splines_2d_many(const SplineData2D& spl, std::span<const double> x,
                              std::span<double> y);
void evaluate_splines_2d_many_der(const SplineData2D& spl, std::span<const double> x,
                                  std::span<double> y, std::span<double> dy);
void evaluate_splines_3d_many(const SplineData3D& spl, std::span<const double> x,
                              std::span<double> y);
void evaluate_splines_3d_many_der(const SplineData3D& spl, std::span<const double> x,
                                  std::span<double> y, std::span<double> dy);
void evaluate_splines_3d_many_der2(const SplineData3D& spl, std::span<const double> x,
                                   std::span<double> y, std::span<double> dy,
                                   std::span<double> d2y);

// ---------------------------------------------------------------------------
// Destruction releases the coefficients; the scalar components stay.
// ---------------------------------------------------------------------------
void destroy_splines_1d(SplineData1D& spl);
void destroy_splines_2d(SplineData2D& spl);
void destroy_splines_3d(SplineData3D& spl);

// Writes the grid description of a 3D object (seven records).
void disp_3d(const SplineData3D& spl);

}  // namespace vorn::interpolate
