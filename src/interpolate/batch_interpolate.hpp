// Batch splines: several quantities sampled on one common equidistant grid,
// evaluated together with their derivatives in one call. Each quantity is
// exactly the spline the one-quantity objects of interpolate.hpp build from
// the same samples, orders and periodicity; the coefficients of all
// quantities are interleaved with the quantity index fastest, so that an
// evaluation reads one contiguous block per cell.
//
// Storage (0-based, Q quantities):
//   1D: power coefficients, coeff[q + Q*(m + o*i)], o = order + 1, m the
//       power of the offset t from the cell's lower end (caller's units);
//   3D: compact Taylor data of every grid point (interpolate/compact_spline.hpp),
//       data[q + Q*(m1 + r1*(m2 + r2*m3)) + Q*r1*r2*r3*(i1 + N1*(i2 + N2*i3))],
//       r_d = 2 (order 3) or 3 (orders 4, 5), m_d the Taylor index; each cell's
//       polynomial is formed from its eight corners when it is evaluated, so
//       the storage is 8 (cubic) to 27 (quintic) numbers per grid point and
//       quantity instead of the 64 to 216 power coefficients of a cell.
//       With both angles (dimensions 2 and 3) periodic of order 3 or 5 the
//       angular Taylor data are not kept: each of the r1 radial Taylor
//       coefficients is stored as the coefficient of a periodic B-spline
//       sum in the angles, 2 or 3 numbers per grid point and quantity
//       (see BatchSplineData3D::angular_bspline).
//
// Sampled input is column-major with the quantity index last:
//   1D: y_batch[i + N*q],  3D: y_batch[i1 + N1*(i2 + N2*(i3 + N3*q))].
//
// Evaluation: a periodic coordinate is reduced into [x_min, x_min + P),
// P = (N-1)*h_step; u = (x - x_min)/h_step; cell = trunc(u) limited to
// 0..N-2; t = (u - cell)*h_step. Non-periodic coordinates outside the grid
// extrapolate the end cell. Output arrays hold at least Q quantities:
//   y[q], dy[d + 3*q] = dS_q/dx_d, d2y[j + 6*q] with j in the order
//   (11, 12, 13, 22, 23, 33). The evaluators allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/large_array.hpp"

namespace vorn::batch_interpolate_1d {

struct BatchSplineData1D {
  std::int32_t order = 0;
  std::int32_t num_points = 0;
  bool periodic = false;
  double x_min = 0.0;
  double h_step = 0.0;
  double inv_h_step = 0.0;
  double period = 0.0;
  std::int32_t num_quantities = 0;
  std::vector<double> coeff;  // Q * (order+1) * N
};

// y_batch holds num_points * num_quantities values (see layout above).
// Stops: "construct_batch_splines_1d: Need at least 2 points",
// "construct_batch_splines_1d: Need at least 1 quantity",
// "construct_batch_splines_1d: Order must be between 3 and 5"; also when the
// size of y_batch does not match, or the kernel needs more points.
// An existing object is rebuilt.
void construct_batch_splines_1d(double x_min, double x_max, std::span<const double> y_batch,
                                std::int32_t num_points, std::int32_t num_quantities,
                                std::int32_t order, bool periodic, BatchSplineData1D& spl);

// Values, first and second derivatives of all quantities at x. These read
// only order, num_points, periodic, x_min, h_step, num_quantities and coeff,
// so a record filled directly from existing coefficients works too.
void evaluate_batch_splines_1d_der2(const BatchSplineData1D& spl, double x, std::span<double> y,
                                    std::span<double> dy, std::span<double> d2y);
// ... and third derivatives.
void evaluate_batch_splines_1d_der3(const BatchSplineData1D& spl, double x, std::span<double> y,
                                    std::span<double> dy, std::span<double> d2y,
                                    std::span<double> d3y);

// Releases the coefficients; the scalars stay.
void destroy_batch_splines_1d(BatchSplineData1D& spl);

}  // namespace vorn::batch_interpolate_1d

namespace vorn::batch_interpolate_3d {

struct BatchSplineData3D {
  std::array<std::int32_t, 3> order{};
  std::array<std::int32_t, 3> num_points{};
  std::array<bool, 3> periodic{};
  std::array<double, 3> h_step{};
  std::array<double, 3> x_min{};
  std::array<double, 3> inv_h_step{};
  std::array<double, 3> period{};
  std::int32_t num_quantities = 0;
  // Angular form: with both angles periodic of order 3 or 5, a grid point
  // keeps only the r1 Taylor coefficients of the first dimension, each as
  // the coefficient of a periodic B-spline sum in the two angles
  // (interpolate/periodic_bspline.hpp), layer by layer of the first
  // dimension:
  //   data[q + Q*m1 + Q*r1*(i2 + N2*i3 + N2*N3*i1)];
  // otherwise the Taylor data of all three dimensions (layout above).
  bool angular_bspline = false;
  std::size_t block = 0;     // numbers per grid point: Q * r1, or Q * prod(r_d)
  memory::LargeArray data;   // block * prod(N_d)
};

// The first dimension of a 3D batch spline contracted at a fixed x1 (a flux
// surface), kept as the power coefficients of every cell of dimensions 2
// and 3: for quantity q the surface function (part 0) and its derivative
// along x1 (part 1) on cell (i2, i3) are
//   sum_{a, b} coeff[a + A*(b + B*(q + Q*part)) + 2*Q*A*B*(i2 + (N2-1)*i3)] u2^a u3^b
// with u_d = t_d/h_d the offset in the cell in steps, A = order2 + 1,
// B = order3 + 1 (A = 1 for an order without a compact form). Evaluating it
// is a two-dimensional Horner scheme; it agrees with the three-dimensional
// evaluation at x1 up to rounding.
struct BatchSliceData2D {
  double x1 = 0.0;
  std::array<std::int32_t, 2> order{};
  std::array<std::int32_t, 2> num_points{};
  std::array<bool, 2> periodic{};
  std::array<double, 2> h_step{};
  std::array<double, 2> x_min{};
  std::int32_t num_quantities = 0;
  std::int32_t powers2 = 0, powers3 = 0;  // A and B above
  std::vector<double> coeff;
};

// y_batch holds N1*N2*N3*Q values (see layout above).
// Stops: "construct_batch_splines_3d: Need at least 2 points in each dimension",
// "construct_batch_splines_3d: Need at least 1 quantity",
// "construct_batch_splines_3d: Orders must be between 3 and 5"; also when the
// size of y_batch does not match, or a kernel needs more points.
// Storage of an existing object of the same shape is reused.
void construct_batch_splines_3d(const std::array<double, 3>& x_min,
                                const std::array<double, 3>& x_max,
                                std::span<const double> y_batch,
                                const std::array<std::int32_t, 3>& num_points,
                                std::int32_t num_quantities,
                                const std::array<std::int32_t, 3>& order,
                                const std::array<bool, 3>& periodic, BatchSplineData3D& spl);

// The same in three steps, for a caller that computes the samples itself and
// writes them straight into the spline data: prepare_batch_splines_3d checks
// the arguments (the stops above, but for the size of y_batch), sets the grid
// and sizes the data; the caller writes the sample of quantity q at grid
// point i1 of dimension 1 and angular point p = i2 + N2*i3 to
// spl.data[sample_index(spl, q, i1, p)]; finish_batch_splines_3d then runs
// the passes along the grid lines in place. The result is that of
// construct_batch_splines_3d bit for bit. In the angular form the samples
// of one layer i1 lie together, and the data take memory from the system
// only as they are written.
void prepare_batch_splines_3d(const std::array<double, 3>& x_min,
                              const std::array<double, 3>& x_max,
                              const std::array<std::int32_t, 3>& num_points,
                              std::int32_t num_quantities, const std::array<std::int32_t, 3>& order,
                              const std::array<bool, 3>& periodic, BatchSplineData3D& spl);
inline std::size_t sample_index(const BatchSplineData3D& spl, std::size_t q, std::size_t i1,
                                std::size_t p) {
  const auto n1 = static_cast<std::size_t>(spl.num_points[0]);
  const std::size_t n23 =
      static_cast<std::size_t>(spl.num_points[1]) * static_cast<std::size_t>(spl.num_points[2]);
  return q + spl.block * (spl.angular_bspline ? p + n23 * i1 : i1 + n1 * p);
}
void finish_batch_splines_3d(BatchSplineData3D& spl);

// Values y[q] and first derivatives dy[d + 3*q].
void evaluate_batch_splines_3d_der(const BatchSplineData3D& spl, const std::array<double, 3>& x,
                                   std::span<double> y, std::span<double> dy);
// ... and second derivatives d2y[j + 6*q], j = (11, 12, 13, 22, 23, 33).
void evaluate_batch_splines_3d_der2(const BatchSplineData3D& spl, const std::array<double, 3>& x,
                                    std::span<double> y, std::span<double> dy,
                                    std::span<double> d2y);

// Releases the coefficients; the scalars stay.
void destroy_batch_splines_3d(BatchSplineData3D& spl);

// Builds (or rebuilds) the slice of spl at x1.
void slice_batch_splines_3d(const BatchSplineData3D& spl, double x1, BatchSliceData2D& slice);
// Values y[q], and with `derivatives` the derivatives dy[2q] = d/dx2,
// dy[2q+1] = d/dx3 and dy1[q] along x1, on the slice at (x2, x3), for the
// first `quantities` quantities (all when negative).
void evaluate_batch_slice_2d(const BatchSliceData2D& slice, double x2, double x3,
                             std::span<double> y, std::span<double> dy, std::span<double> dy1,
                             std::int32_t quantities = -1, bool derivatives = true);

}  // namespace vorn::batch_interpolate_3d

// Both batch modules under one name.
namespace vorn::batch_interpolate {
using batch_interpolate_1d::BatchSplineData1D;
using batch_interpolate_1d::construct_batch_splines_1d;
using batch_interpolate_1d::destroy_batch_splines_1d;
using batch_interpolate_1d::evaluate_batch_splines_1d_der2;
using batch_interpolate_1d::evaluate_batch_splines_1d_der3;
using batch_interpolate_3d::BatchSliceData2D;
using batch_interpolate_3d::BatchSplineData3D;
using batch_interpolate_3d::evaluate_batch_slice_2d;
using batch_interpolate_3d::slice_batch_splines_3d;
using batch_interpolate_3d::construct_batch_splines_3d;
using batch_interpolate_3d::finish_batch_splines_3d;
using batch_interpolate_3d::prepare_batch_splines_3d;
using batch_interpolate_3d::sample_index;
using batch_interpolate_3d::destroy_batch_splines_3d;
using batch_interpolate_3d::evaluate_batch_splines_3d_der;
using batch_interpolate_3d::evaluate_batch_splines_3d_der2;
}  // namespace vorn::batch_interpolate
