// Tensor-product spline data objects in one to three dimensions.
#include "interpolate/interpolate.hpp"

#include <algorithm>
#include <string>

#include "interpolate/spline_eval_detail.hpp"
#include "spl_three_to_five.hpp"
#include "utils/interrupt.hpp"
#include "utils/report.hpp"

namespace vorn::spline_detail {

// Copies the samples into the power-zero slots of the coefficient table, then turns them into
// spline coefficients in place, one dimension at a time. out must hold num_quantities times the
// product of (order[d] + 1) * num_points[d] doubles. Nothing is validated here: the constructors
// below run check_grid first and size the table.
void build_tensor(std::span<const double> values, const std::int32_t* num_points,
                  const std::int32_t* order, const bool* periodic, const double* h_step, int dims,
                  double* out, std::ptrdiff_t num_quantities) {
  // Pad to three dimensions with single-point, single-power dimensions.
  std::array<std::ptrdiff_t, 3> o{1, 1, 1}, n{1, 1, 1};
  for (int d = 0; d < dims; ++d) {
    o[d] = order[d] + 1;
    n[d] = num_points[d];
  }
  // block is the number of coefficients stored per grid point. For two dimensions of orders 3 and
  // 4 on a 10 x 20 grid with one quantity, o is {4, 5, 1}, block is 20, power_stride is {1, 4, 20}
  // and point_stride is {20, 200, 4000}.
  const std::ptrdiff_t block = o[0] * o[1] * o[2];
  const std::ptrdiff_t qs = num_quantities;
  const std::array<std::ptrdiff_t, 3> power_stride{qs, qs * o[0], qs * o[0] * o[1]};
  const std::array<std::ptrdiff_t, 3> point_stride{qs * block, qs * block * n[0],
                                                   qs * block * n[0] * n[1]};

  const std::ptrdiff_t npts = n[0] * n[1] * n[2];
  for (std::ptrdiff_t q = 0; q < qs; ++q) {
    // The quantity is the slowest index in values but the fastest in out, so this also transposes.
    // Only the slot with all powers zero is filled for each point; the passes below start from it.
    for (std::ptrdiff_t i = 0; i < npts; ++i) out[q + qs * block * i] = values[q * npts + i];
  }

  // One pass per dimension, last first: every grid line along dimension d
  // (all other grid points, all powers already built in the dimensions after
  // d) becomes a one-dimensional spline whose powers go into index k_d. The
  // three passes together write every coefficient, so the table needs no
  // clearing beforehand. The quantities and the powers of one grid point are
  // neighbours in memory, so they are the innermost loops: the lines built one
  // after the other then share their cache lines, which matters for tables far
  // larger than the cache.
  spl_three_to_five_sub::SplineWork kernel_work;
  // The descending order matters, because each pass needs the powers of the later dimensions as
  // its input. With three dimensions of order 3 and one quantity, pass 2 splines one line per pair
  // (i1, i2), pass 1 splines 4 lines per pair of other grid indices and pass 0 splines 16.
  for (int d = dims - 1; d >= 0; --d) {
    // The extent of the dimension being splined is set to 1, so its own index stays 0 and each
    // line starts at its first grid point. The kernel then walks along the line with
    // point_stride[d].
    const std::ptrdiff_t n3 = d == 2 ? 1 : n[2], n2 = d == 1 ? 1 : n[1], n1 = d == 0 ? 1 : n[0];
    // Powers are looped over only in dimensions after d. The earlier ones still have nothing but
    // their power-zero slot filled.
    const std::ptrdiff_t o3 = d < 2 ? o[2] : 1, o2 = d < 1 ? o[1] : 1;
    // A periodic first dimension does not take this shortcut; it goes line by line through spl_per
    // below.
    if (d == 0 && !periodic[0]) {
      // Along the first dimension the lines of one grid point and quantity,
      // one per power (k2, k3), are evenly spaced and are splined together.
      for (std::ptrdiff_t i3 = 0; i3 < n3; ++i3)
        for (std::ptrdiff_t i2 = 0; i2 < n2; ++i2)
          for (std::ptrdiff_t q = 0; q < qs; ++q) {
            interrupt::poll();  // between spline lines
            double* first = out + q + qs * block * n[0] * (i2 + n[1] * i3);
            // Consecutive k2 lie qs * o[0] apart, and k3 continues that sequence without a gap, so
            // one stride covers all o2 * o3 lines. With three orders of 3 and one quantity, the 16
            // lines start at offsets 0, 4, 8 up to 60 from first.
            spl_three_to_five_sub::spl_reg_lines(order[0], num_points[0], h_step[0], first,
                                                 power_stride[0], point_stride[0], qs * o[0],
                                                 static_cast<std::int32_t>(o2 * o3), kernel_work);
          }
      continue;
    }
    for (std::ptrdiff_t i3 = 0; i3 < n3; ++i3)
      for (std::ptrdiff_t i2 = 0; i2 < n2; ++i2)
        for (std::ptrdiff_t i1 = 0; i1 < n1; ++i1)
          for (std::ptrdiff_t k3 = 0; k3 < o3; ++k3)
            for (std::ptrdiff_t k2 = 0; k2 < o2; ++k2)
              for (std::ptrdiff_t q = 0; q < qs; ++q) {
                interrupt::poll();  // between spline lines
                // Start of the line: grid point 0 and power 0 along d, at fixed powers of the
                // later dimensions. The term in k2 and k3 vanishes for dimensions not yet built,
                // since their loops run once.
                double* line = out + q +
                               qs * (o[0] * (k2 + o[1] * k3) + block * (i1 + n[0] * (i2 + n[1] * i3)));
                if (periodic[d]) {
                  spl_three_to_five_sub::spl_per(order[d], num_points[d], h_step[d], line,
                                                 power_stride[d], point_stride[d], kernel_work);
                } else {
                  spl_three_to_five_sub::spl_reg(order[d], num_points[d], h_step[d], line,
                                                 power_stride[d], point_stride[d], kernel_work);
                }
              }
  }
}

}  // namespace vorn::spline_detail

namespace vorn::interpolate {

namespace sd = spline_detail;

namespace {

// Stops the process unless the grid can be splined and y fits it. The checks run before a
// constructor changes spl, so the fields and the table are only written for accepted input.
template <std::size_t D>
void check_grid(const char* caller, std::span<const double> y,
                const std::array<std::int32_t, D>& num_points,
                const std::array<std::int32_t, D>& order) {
  std::size_t total = 1;
  for (std::size_t d = 0; d < D; ++d) {
    // This also keeps the divisor num_points - 1 in the constructors from being zero, and keeps a
    // zero or negative extent out of the unsigned product. An empty y in 1D ends here, as its
    // extent is 0.
    if (num_points[d] < 2) {
      report::error_stop(std::string(caller) + (D == 1 ? ": Need at least 2 points"
                                                       : ": Need at least 2 points in each dimension"));
    }
    total *= static_cast<std::size_t>(num_points[d]);
  }
  for (std::size_t d = 0; d < D; ++d) {
    if (order[d] < 3 || order[d] > 5) {
      report::error_stop(std::string(caller) + (D == 1 ? ": Order must be between 3 and 5"
                                                       : ": Orders must be between 3 and 5"));
    }
  }
  // In two and three dimensions the extents and the values arrive separately. build_tensor reads
  // exactly total values, so a shorter y would be read past its end.
  if (y.size() != total) {
    report::error_stop(std::string(caller) + ": number of values " + std::to_string(y.size()) +
                       " does not match the grid of " + std::to_string(total) + " points");
  }
}

// Evaluation-side check of the stored order. It catches a default object, whose order is 0, before
// the order is used to pick a kernel or a stride.
void check_order(const char* caller, std::int32_t order) {
  if (order < 3 || order > 5) {
    report::error_stop(std::string(caller) + ": order must be between 3 and 5");
  }
}

// Needed besides the order check: the destroy functions release the coefficients but leave order
// and num_points in place, so a destroyed object still looks valid by its scalar fields.
void require_coefficients(const char* caller, const std::vector<double>& coeff) {
  if (coeff.empty()) report::error_stop(std::string(caller) + ": spline has no coefficients");
}

// Only too short an output is refused. A longer one is accepted, and its entries beyond the last
// point are left as they were.
void check_points(const char* caller, std::size_t needed, std::size_t have) {
  if (have < needed) {
    report::error_stop(std::string(caller) + ": output array too short for " +
                       std::to_string(needed) + " values");
  }
}

// --- 1D -------------------------------------------------------------------

template <int Der>
void eval_1d(const SplineData1D& spl, double x, double* out0, double* out1, double* out2) {
  check_order("evaluate_splines_1d", spl.order);
  require_coefficients("evaluate_splines_1d", spl.coeff);
  const auto loc = sd::locate(x, spl.x_min, spl.h_step, spl.num_points, spl.periodic);
  // Each grid point owns order + 1 neighbouring coefficients, so for order 3 the coefficients of
  // cell 7 start at index 28.
  const double* c = spl.coeff.data() + static_cast<std::ptrdiff_t>(spl.order + 1) * loc.cell;
  // Slot k takes the k-th derivative. Slots above Der are null, so each caller must pass as many
  // real pointers as its template argument asks for.
  double* out[4] = {out0, out1, out2, nullptr};
  sd::horner_1d<Der>(c, spl.order, 1, loc.t, out);
}

// --- 2D -------------------------------------------------------------------

// Horner along dimension 2 for all powers k1 at once (for fixed k2 the O1
// coefficients are contiguous, so these steps run on short vectors), then
// along dimension 1. The tensor-product sum is the same as summing along
// dimension 1 first; only the rounding differs.
template <int O1, int O2, bool Der>
void horner_2d(const double* c, double t1, double t2, double& y, double* dy) {
  // After the t2 steps, v[k1] is the coefficient of t1^k1 in the value and d[k1] the same
  // coefficient in the derivative along t2.
  double v[O1], d[O1];
  {
    // O1 and O2 are coefficient counts, order + 1, not orders. For O2 = 4 this step uses rows 3
    // and 2, and the loop below adds rows 1 and 0.
    const double* top = c + O1 * (O2 - 1);
    const double* s1 = c + O1 * (O2 - 2);
    for (int k1 = 0; k1 < O1; ++k1) {  // first step written out: d starts at zero
      if constexpr (Der) d[k1] = top[k1];
      v[k1] = top[k1] * t2 + s1[k1];
    }
  }
  for (int k2 = O2 - 3; k2 >= 0; --k2) {
    const double* ck = c + O1 * k2;
    for (int k1 = 0; k1 < O1; ++k1) {
      // d must be updated before v, because the derivative step needs the previous v. For
      // coefficients 1, 2, 3 at t2 = 2 the first step gives v = 8 and d = 3; this step then gives
      // d = 3 * 2 + 8 = 14 and v = 8 * 2 + 1 = 17.
      if constexpr (Der) d[k1] = d[k1] * t2 + v[k1];
      v[k1] = v[k1] * t2 + ck[k1];
    }
  }
  // w collects the value, w1 its derivative along t1 and w2 the derivative along t2.
  double w = v[O1 - 1], w1 = 0.0, w2 = 0.0;
  if constexpr (Der) w2 = d[O1 - 1];
  for (int k1 = O1 - 2; k1 >= 0; --k1) {
    if constexpr (Der) {
      // Uses w from before this step's update, as in the loop above. w2 needs no such product-rule
      // term, since d is already differentiated along t2 and is merely summed over t1.
      w1 = w1 * t1 + w;
      w2 = w2 * t1 + d[k1];
    }
    w = w * t1 + v[k1];
  }
  y = w;
  // Without derivatives dy is never touched, which is why the value-only callers may pass null.
  if constexpr (Der) {
    dy[0] = w1;
    dy[1] = w2;
  }
}

using Horner2dFn = void (*)(const double*, double, double, double&, double*);

// Picks the instance compiled for the two orders, so the loops in horner_2d have fixed lengths.
// Orders {3, 5} select table[0][2], which is horner_2d<4, 6>. The many-point functions call this
// once and reuse the pointer for all points.
template <bool Der>
Horner2dFn horner_2d_for(const std::array<std::int32_t, 2>& order) {
  static constexpr Horner2dFn table[3][3] = {
      {horner_2d<4, 4, Der>, horner_2d<4, 5, Der>, horner_2d<4, 6, Der>},
      {horner_2d<5, 4, Der>, horner_2d<5, 5, Der>, horner_2d<5, 6, Der>},
      {horner_2d<6, 4, Der>, horner_2d<6, 5, Der>, horner_2d<6, 6, Der>},
  };
  // Both orders must be checked before the lookup, since order - 3 is used directly as an index
  // into a 3 x 3 table.
  check_order("evaluate_splines_2d", order[0]);
  check_order("evaluate_splines_2d", order[1]);
  return table[order[0] - 3][order[1] - 3];
}

// fn must come from horner_2d_for with the same Der and this spline's orders. It has the row
// length compiled in and would otherwise read the coefficient block with the wrong layout.
template <bool Der>
inline void eval_2d(const SplineData2D& spl, Horner2dFn fn, double x1, double x2, double& y,
                    double* dy) {
  require_coefficients("evaluate_splines_2d", spl.coeff);
  const auto l1 = sd::locate(x1, spl.x_min[0], spl.h_step[0], spl.num_points[0], spl.periodic[0]);
  const auto l2 = sd::locate(x2, spl.x_min[1], spl.h_step[1], spl.num_points[1], spl.periodic[1]);
  const std::ptrdiff_t block = static_cast<std::ptrdiff_t>(spl.order[0] + 1) * (spl.order[1] + 1);
  // The row stride is num_points[0], not the number of cells, because the table keeps a block for
  // every grid point, the last included. With orders 3 and 3, 10 points along the first dimension
  // and cells (2, 3), the offset is 16 * (2 + 10 * 3) = 512.
  const double* c = spl.coeff.data() + block * (l1.cell + static_cast<std::ptrdiff_t>(
                                                              spl.num_points[0]) * l2.cell);
  fn(c, l1.t, l2.t, y, dy);
}

// --- 3D -------------------------------------------------------------------

template <int Der>
inline void eval_3d(const SplineData3D& spl, sd::Tensor3dFn fn, const double* x, double* y,
                    double* dy, double* d2y) {
  // Checked per point, so a many-point call with no points does not report missing coefficients.
  require_coefficients("evaluate_splines_3d", spl.coeff);
  std::array<sd::Location, 3> loc;
  for (int d = 0; d < 3; ++d) {
    loc[d] = sd::locate(x[d], spl.x_min[d], spl.h_step[d], spl.num_points[d], spl.periodic[d]);
  }
  const std::ptrdiff_t block = static_cast<std::ptrdiff_t>(spl.order[0] + 1) *
                               (spl.order[1] + 1) * (spl.order[2] + 1);
  const std::ptrdiff_t n1 = spl.num_points[0], n2 = spl.num_points[1];
  // Same nesting as in build_tensor, first dimension fastest. The products are formed in
  // std::ptrdiff_t, so large tables do not overflow 32-bit arithmetic.
  const double* c =
      spl.coeff.data() + block * (loc[0].cell + n1 * (loc[1].cell + n2 * loc[2].cell));
  fn(c, 1, loc[0].t, loc[1].t, loc[2].t, y, dy, d2y);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

void construct_splines_1d(double x_min, double x_max, std::span<const double> y,
                          std::int32_t order, bool periodic, SplineData1D& spl) {
  // In 1D the extent is taken from y itself, so there is no separate grid size to pass.
  const std::array<std::int32_t, 1> n{static_cast<std::int32_t>(y.size())};
  check_grid<1>("construct_splines_1d", y, n, {order});
  spl.order = order;
  spl.num_points = n[0];
  spl.periodic = periodic;
  spl.x_min = x_min;
  // N points enclose N - 1 intervals: 11 points from 0 to 1 give a step of 0.1. This holds for
  // periodic data too, because the repeated end sample is counted in N.
  spl.h_step = (x_max - x_min) / static_cast<double>(n[0] - 1);
  // Resizes the table and discards earlier coefficients. y must therefore not view spl.coeff, as
  // it would be overwritten or released before build_tensor reads it.
  spl.coeff.assign(static_cast<std::size_t>(order + 1) * y.size(), 0.0);
  // The scalar members are passed by address as arrays of length one, matching dims = 1.
  sd::build_tensor(y, &spl.num_points, &spl.order, &spl.periodic, &spl.h_step, 1,
                   spl.coeff.data(), 1);
}

void construct_splines_2d(const std::array<double, 2>& x_min, const std::array<double, 2>& x_max,
                          std::span<const double> y, const std::array<std::int32_t, 2>& num_points,
                          const std::array<std::int32_t, 2>& order,
                          const std::array<bool, 2>& periodic, SplineData2D& spl) {
  check_grid<2>("construct_splines_2d", y, num_points, order);
  spl.order = order;
  spl.num_points = num_points;
  spl.periodic = periodic;
  spl.x_min = x_min;
  for (int d = 0; d < 2; ++d) {
    // Only the step is stored, not x_max; the upper end follows from x_min, h_step and num_points.
    spl.h_step[d] = (x_max[d] - x_min[d]) / static_cast<double>(num_points[d] - 1);
  }
  // y.size() equals the number of grid points after check_grid. Orders 3 and 3 on a 10 x 20 grid
  // need 16 * 200 = 3200 coefficients.
  spl.coeff.assign(static_cast<std::size_t>((order[0] + 1) * (order[1] + 1)) * y.size(), 0.0);
  sd::build_tensor(y, spl.num_points.data(), spl.order.data(), spl.periodic.data(),
                   spl.h_step.data(), 2, spl.coeff.data(), 1);
}

void construct_splines_3d(const std::array<double, 3>& x_min, const std::array<double, 3>& x_max,
                          std::span<const double> y, const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic, SplineData3D& spl) {
  // Must come first: it bounds each order to 5, so the int product of the three counts below is at
  // most 6 * 6 * 6 = 216.
  check_grid<3>("construct_splines_3d", y, num_points, order);
  spl.order = order;
  spl.num_points = num_points;
  spl.periodic = periodic;
  spl.x_min = x_min;
  for (int d = 0; d < 3; ++d) {
    spl.h_step[d] = (x_max[d] - x_min[d]) / static_cast<double>(num_points[d] - 1);
  }
  spl.coeff.assign(
      static_cast<std::size_t>((order[0] + 1) * (order[1] + 1) * (order[2] + 1)) * y.size(), 0.0);
  sd::build_tensor(y, spl.num_points.data(), spl.order.data(), spl.periodic.data(),
                   spl.h_step.data(), 3, spl.coeff.data(), 1);
}

// ---------------------------------------------------------------------------
// Single-point evaluation
// ---------------------------------------------------------------------------

void evaluate_splines_1d(const SplineData1D& spl, double x, double& y) {
  eval_1d<0>(spl, x, &y, nullptr, nullptr);
}

void evaluate_splines_1d_der(const SplineData1D& spl, double x, double& y, double& dy) {
  eval_1d<1>(spl, x, &y, &dy, nullptr);
}

void evaluate_splines_1d_der2(const SplineData1D& spl, double x, double& y, double& dy,
                              double& d2y) {
  eval_1d<2>(spl, x, &y, &dy, &d2y);
}

void evaluate_splines_2d(const SplineData2D& spl, const std::array<double, 2>& x, double& y) {
  // The kernel is looked up on every call. For many points evaluate_splines_2d_many does the
  // lookup once.
  eval_2d<false>(spl, horner_2d_for<false>(spl.order), x[0], x[1], y, nullptr);
}

void evaluate_splines_2d_der(const SplineData2D& spl, const std::array<double, 2>& x, double& y,
                             std::array<double, 2>& dy) {
  eval_2d<true>(spl, horner_2d_for<true>(spl.order), x[0], x[1], y, dy.data());
}

void evaluate_splines_3d(const SplineData3D& spl, const std::array<double, 3>& x, double& y) {
  eval_3d<0>(spl, sd::tensor3d_for<0>(spl.order, "evaluate_splines_3d"), x.data(), &y, nullptr,
             nullptr);
}

void evaluate_splines_3d_der(const SplineData3D& spl, const std::array<double, 3>& x, double& y,
                             std::array<double, 3>& dy) {
  eval_3d<1>(spl, sd::tensor3d_for<1>(spl.order, "evaluate_splines_3d"), x.data(), &y, dy.data(),
             nullptr);
}

void evaluate_splines_3d_der2(const SplineData3D& spl, const std::array<double, 3>& x, double& y,
                              std::array<double, 3>& dy, std::array<double, 6>& d2y) {
  eval_3d<2>(spl, sd::tensor3d_for<2>(spl.order, "evaluate_splines_3d"), x.data(), &y, dy.data(),
             d2y.data());
}

// ---------------------------------------------------------------------------
// Many-point evaluation
// ---------------------------------------------------------------------------

void evaluate_splines_1d_many(const SplineData1D& spl, std::span<const double> x,
                              std::span<double> y) {
  check_points("evaluate_splines_1d_many", x.size(), y.size());
  // Order and coefficients are checked inside eval_1d for each point, so an empty x returns
  // without looking at the spline.
  for (std::size_t j = 0; j < x.size(); ++j) eval_1d<0>(spl, x[j], &y[j], nullptr, nullptr);
}

void evaluate_splines_1d_many_der(const SplineData1D& spl, std::span<const double> x,
                                  std::span<double> y, std::span<double> dy) {
  check_points("evaluate_splines_1d_many_der", x.size(), y.size());
  check_points("evaluate_splines_1d_many_der", x.size(), dy.size());
  for (std::size_t j = 0; j < x.size(); ++j) eval_1d<1>(spl, x[j], &y[j], &dy[j], nullptr);
}

void evaluate_splines_1d_many_der2(const SplineData1D& spl, std::span<const double> x,
                                   std::span<double> y, std::span<double> dy,
                                   std::span<double> d2y) {
  check_points("evaluate_splines_1d_many_der2", x.size(), y.size());
  check_points("evaluate_splines_1d_many_der2", x.size(), dy.size());
  check_points("evaluate_splines_1d_many_der2", x.size(), d2y.size());
  for (std::size_t j = 0; j < x.size(); ++j) eval_1d<2>(spl, x[j], &y[j], &dy[j], &d2y[j]);
}

void evaluate_splines_2d_many(const SplineData2D& spl, std::span<const double> x,
                              std::span<double> y) {
  // Integer division drops an incomplete last point: 7 values give 3 points and the seventh is
  // ignored.
  const std::size_t m = x.size() / 2;
  check_points("evaluate_splines_2d_many", m, y.size());
  // Runs before the loop, so an invalid order stops the process even when there are no points.
  const auto fn = horner_2d_for<false>(spl.order);
  for (std::size_t j = 0; j < m; ++j) {
    eval_2d<false>(spl, fn, x[2 * j], x[2 * j + 1], y[j], nullptr);
  }
}

void evaluate_splines_2d_many_der(const SplineData2D& spl, std::span<const double> x,
                                  std::span<double> y, std::span<double> dy) {
  const std::size_t m = x.size() / 2;
  check_points("evaluate_splines_2d_many_der", m, y.size());
  check_points("evaluate_splines_2d_many_der", 2 * m, dy.size());
  const auto fn = horner_2d_for<true>(spl.order);
  for (std::size_t j = 0; j < m; ++j) {
    // dy is interleaved like x: entries 2 * j and 2 * j + 1 are the derivatives of point j along
    // the first and second dimension.
    eval_2d<true>(spl, fn, x[2 * j], x[2 * j + 1], y[j], &dy[2 * j]);
  }
}

void evaluate_splines_3d_many(const SplineData3D& spl, std::span<const double> x,
                              std::span<double> y) {
  // A remainder of one or two values is ignored, so 8 values are treated as 2 points.
  const std::size_t m = x.size() / 3;
  check_points("evaluate_splines_3d_many", m, y.size());
  const auto fn = sd::tensor3d_for<0>(spl.order, "evaluate_splines_3d_many");
  for (std::size_t j = 0; j < m; ++j) eval_3d<0>(spl, fn, &x[3 * j], &y[j], nullptr, nullptr);
}

void evaluate_splines_3d_many_der(const SplineData3D& spl, std::span<const double> x,
                                  std::span<double> y, std::span<double> dy) {
  const std::size_t m = x.size() / 3;
  check_points("evaluate_splines_3d_many_der", m, y.size());
  check_points("evaluate_splines_3d_many_der", 3 * m, dy.size());
  const auto fn = sd::tensor3d_for<1>(spl.order, "evaluate_splines_3d_many_der");
  for (std::size_t j = 0; j < m; ++j) eval_3d<1>(spl, fn, &x[3 * j], &y[j], &dy[3 * j], nullptr);
}

void evaluate_splines_3d_many_der2(const SplineData3D& spl, std::span<const double> x,
                                   std::span<double> y, std::span<double> dy,
                                   std::span<double> d2y) {
  const std::size_t m = x.size() / 3;
  check_points("evaluate_splines_3d_many_der2", m, y.size());
  check_points("evaluate_splines_3d_many_der2", 3 * m, dy.size());
  // Six values per point, because the symmetric 3 x 3 matrix of second derivatives has six
  // distinct entries.
  check_points("evaluate_splines_3d_many_der2", 6 * m, d2y.size());
  const auto fn = sd::tensor3d_for<2>(spl.order, "evaluate_splines_3d_many_der2");
  for (std::size_t j = 0; j < m; ++j) {
    // The three strides differ: point 2 reads x from index 6, and writes y at 2, dy from 6 and d2y
    // from 12.
    eval_3d<2>(spl, fn, &x[3 * j], &y[j], &dy[3 * j], &d2y[6 * j]);
  }
}

// ---------------------------------------------------------------------------
// Destruction and display
// ---------------------------------------------------------------------------

void destroy_splines_1d(SplineData1D& spl) { std::vector<double>().swap(spl.coeff); }
// Swapping with an empty temporary hands the storage to that temporary, which frees it at the end
// of the statement. clear() would empty the vector but keep its capacity. Calling this twice is
// harmless.
void destroy_splines_2d(SplineData2D& spl) { std::vector<double>().swap(spl.coeff); }
void destroy_splines_3d(SplineData3D& spl) { std::vector<double>().swap(spl.coeff); }

// Reads only the scalar fields, so it also works on an object whose coefficients have been
// released.
void disp_3d(const SplineData3D& spl) {
  std::array<double, 3> x_max{};
  for (int d = 0; d < 3; ++d) {
    // Recomputed from the step, so it can differ by rounding from the x_max given at construction.
    x_max[d] = spl.x_min[d] + static_cast<double>(spl.num_points[d] - 1) * spl.h_step[d];
  }
  report::write("SplineData3D");
  report::write("  order = ", spl.order[0], spl.order[1], spl.order[2]);
  report::write("  num_points = ", spl.num_points[0], spl.num_points[1], spl.num_points[2]);
  report::write("  periodic = ", spl.periodic[0], spl.periodic[1], spl.periodic[2]);
  report::write("  x_min = ", spl.x_min[0], spl.x_min[1], spl.x_min[2]);
  report::write("  x_max = ", x_max[0], x_max[1], x_max[2]);
  report::write("  h_step = ", spl.h_step[0], spl.h_step[1], spl.h_step[2]);
}

}  // namespace vorn::interpolate
