// Batch splines in one and three dimensions: the per-quantity coefficients of
// the single-quantity construction, interleaved with the quantity fastest.
#include "interpolate/batch_interpolate.hpp"

#include <new>
#include <string>

#include "interpolate/spline_eval_detail.hpp"
#include "utils/report.hpp"

namespace vorn {

namespace {

namespace sd = spline_detail;

void require_size(const char* caller, const char* what, std::size_t have, std::size_t needed) {
  if (have < needed) {
    report::error_stop(std::string(caller) + ": " + what + " holds " + std::to_string(have) +
                       " values, needs " + std::to_string(needed));
  }
}

}  // namespace

// ===========================================================================
// One dimension
// ===========================================================================

namespace batch_interpolate_1d {

void construct_batch_splines_1d(double x_min, double x_max, std::span<const double> y_batch,
                                std::int32_t num_points, std::int32_t num_quantities,
                                std::int32_t order, bool periodic, BatchSplineData1D& spl) {
  std::vector<double>().swap(spl.coeff);
  if (num_points < 2) report::error_stop("construct_batch_splines_1d: Need at least 2 points");
  if (num_quantities < 1) {
    report::error_stop("construct_batch_splines_1d: Need at least 1 quantity");
  }
  if (order < 3 || order > 5) {
    report::error_stop("construct_batch_splines_1d: Order must be between 3 and 5");
  }
  const std::size_t n = static_cast<std::size_t>(num_points);
  const std::size_t nq = static_cast<std::size_t>(num_quantities);
  const std::size_t o = static_cast<std::size_t>(order) + 1;
  if (y_batch.size() != n * nq) {
    report::error_stop("construct_batch_splines_1d: y_batch holds " +
                       std::to_string(y_batch.size()) + " values, expected " +
                       std::to_string(n * nq));
  }

  spl.order = order;
  spl.num_points = num_points;
  spl.periodic = periodic;
  spl.num_quantities = num_quantities;
  spl.x_min = x_min;
  spl.h_step = (x_max - x_min) / static_cast<double>(num_points - 1);
  spl.inv_h_step = 1.0 / spl.h_step;
  spl.period = static_cast<double>(num_points - 1) * spl.h_step;

  try {
    spl.coeff.assign(nq * o * n, 0.0);
  } catch (const std::bad_alloc&) {
    report::error_stop("construct_batch_splines_1d: Allocation failed for coeff");
  }
  try {
    sd::build_tensor(y_batch, &spl.num_points, &spl.order, &spl.periodic, &spl.h_step, 1,
                     spl.coeff.data(), num_quantities);
  } catch (const std::bad_alloc&) {
    report::error_stop("construct_batch_splines_1d: Allocation failed for splcoe_temp");
  }
}

namespace {

template <int Der>
void evaluate_1d(const char* caller, const BatchSplineData1D& spl, double x, double* const* out,
                 const std::size_t* sizes) {
  if (spl.order < 3 || spl.order > 5) {
    report::error_stop(std::string(caller) + ": order must be between 3 and 5");
  }
  const std::int32_t nq = spl.num_quantities;
  const std::size_t needed_q = static_cast<std::size_t>(nq < 0 ? 0 : nq);
  require_size(caller, "coeff", spl.coeff.size(),
               needed_q * static_cast<std::size_t>(spl.order + 1) *
                   static_cast<std::size_t>(spl.num_points < 2 ? 2 : spl.num_points));
  for (int k = 0; k <= Der; ++k) require_size(caller, "an output array", sizes[k], needed_q);
  const auto loc = sd::locate(x, spl.x_min, spl.h_step, spl.num_points, spl.periodic);
  const double* c =
      spl.coeff.data() + static_cast<std::ptrdiff_t>(nq) * (spl.order + 1) * loc.cell;
  sd::horner_1d<Der>(c, spl.order, nq, loc.t, out);
}

}  // namespace

void evaluate_batch_splines_1d_der2(const BatchSplineData1D& spl, double x, std::span<double> y,
                                    std::span<double> dy, std::span<double> d2y) {
  double* const out[4] = {y.data(), dy.data(), d2y.data(), nullptr};
  const std::size_t sizes[3] = {y.size(), dy.size(), d2y.size()};
  evaluate_1d<2>("evaluate_batch_splines_1d_der2", spl, x, out, sizes);
}

void evaluate_batch_splines_1d_der3(const BatchSplineData1D& spl, double x, std::span<double> y,
                                    std::span<double> dy, std::span<double> d2y,
                                    std::span<double> d3y) {
  double* const out[4] = {y.data(), dy.data(), d2y.data(), d3y.data()};
  const std::size_t sizes[4] = {y.size(), dy.size(), d2y.size(), d3y.size()};
  evaluate_1d<3>("evaluate_batch_splines_1d_der3", spl, x, out, sizes);
}

void destroy_batch_splines_1d(BatchSplineData1D& spl) { std::vector<double>().swap(spl.coeff); }

}  // namespace batch_interpolate_1d

// ===========================================================================
// Three dimensions
// ===========================================================================

namespace batch_interpolate_3d {

void construct_batch_splines_3d(const std::array<double, 3>& x_min,
                                const std::array<double, 3>& x_max,
                                std::span<const double> y_batch,
                                const std::array<std::int32_t, 3>& num_points,
                                std::int32_t num_quantities,
                                const std::array<std::int32_t, 3>& order,
                                const std::array<bool, 3>& periodic, BatchSplineData3D& spl) {
  for (std::int32_t n : num_points) {
    if (n < 2) {
      report::error_stop("construct_batch_splines_3d: Need at least 2 points in each dimension");
    }
  }
  if (num_quantities < 1) {
    report::error_stop("construct_batch_splines_3d: Need at least 1 quantity");
  }
  for (std::int32_t o : order) {
    if (o < 3 || o > 5) {
      report::error_stop("construct_batch_splines_3d: Orders must be between 3 and 5");
    }
  }
  std::size_t npts = 1, block = 1;
  for (int d = 0; d < 3; ++d) {
    npts *= static_cast<std::size_t>(num_points[d]);
    block *= static_cast<std::size_t>(order[d] + 1);
  }
  const std::size_t nq = static_cast<std::size_t>(num_quantities);
  if (y_batch.size() != npts * nq) {
    report::error_stop("construct_batch_splines_3d: y_batch holds " +
                       std::to_string(y_batch.size()) + " values, expected " +
                       std::to_string(npts * nq));
  }

  spl.order = order;
  spl.num_points = num_points;
  spl.periodic = periodic;
  spl.x_min = x_min;
  for (int d = 0; d < 3; ++d) {
    spl.h_step[d] = (x_max[d] - x_min[d]) / static_cast<double>(num_points[d] - 1);
    spl.inv_h_step[d] = 1.0 / spl.h_step[d];
    spl.period[d] = static_cast<double>(num_points[d] - 1) * spl.h_step[d];
  }
  spl.num_quantities = num_quantities;

  // Storage of the same size is kept: building writes every element.
  const std::size_t total = nq * block * npts;
  if (spl.coeff.size() != total) {
    std::vector<double>().swap(spl.coeff);
    try {
      spl.coeff.resize(total);
    } catch (const std::bad_alloc&) {
      report::error_stop("construct_batch_splines_3d: Allocation failed for coeff");
    }
  }

  try {
    sd::build_tensor(y_batch, spl.num_points.data(), spl.order.data(), spl.periodic.data(),
                     spl.h_step.data(), 3, spl.coeff.data(), num_quantities);
  } catch (const std::bad_alloc&) {
    report::error_stop("construct_batch_splines_3d: Allocation failed for splcoe");
  }
}

namespace {

template <int Der>
void evaluate_3d(const char* caller, const BatchSplineData3D& spl, const std::array<double, 3>& x,
                 std::span<double> y, std::span<double> dy, std::span<double> d2y) {
  const auto fn = sd::tensor3d_for<Der>(spl.order, caller);
  const std::int32_t nq = spl.num_quantities;
  const std::size_t needed_q = static_cast<std::size_t>(nq < 0 ? 0 : nq);
  std::size_t needed_c = needed_q;
  for (int d = 0; d < 3; ++d) {
    needed_c *= static_cast<std::size_t>(spl.order[d] + 1) *
                static_cast<std::size_t>(spl.num_points[d] < 2 ? 2 : spl.num_points[d]);
  }
  require_size(caller, "coeff", spl.coeff.size(), needed_c);
  require_size(caller, "y", y.size(), needed_q);
  require_size(caller, "dy", dy.size(), 3 * needed_q);
  if constexpr (Der >= 2) require_size(caller, "d2y", d2y.size(), 6 * needed_q);

  std::array<sd::Location, 3> loc;
  for (int d = 0; d < 3; ++d) {
    loc[d] = sd::locate(x[d], spl.x_min[d], spl.h_step[d], spl.num_points[d], spl.periodic[d]);
  }
  const std::ptrdiff_t block = static_cast<std::ptrdiff_t>(nq) * (spl.order[0] + 1) *
                               (spl.order[1] + 1) * (spl.order[2] + 1);
  const std::ptrdiff_t n1 = spl.num_points[0], n2 = spl.num_points[1];
  const double* c =
      spl.coeff.data() + block * (loc[0].cell + n1 * (loc[1].cell + n2 * loc[2].cell));
  fn(c, nq, loc[0].t, loc[1].t, loc[2].t, y.data(), dy.data(), d2y.data());
}

}  // namespace

void evaluate_batch_splines_3d_der(const BatchSplineData3D& spl, const std::array<double, 3>& x,
                                   std::span<double> y, std::span<double> dy) {
  evaluate_3d<1>("evaluate_batch_splines_3d_der", spl, x, y, dy, {});
}

void evaluate_batch_splines_3d_der2(const BatchSplineData3D& spl, const std::array<double, 3>& x,
                                    std::span<double> y, std::span<double> dy,
                                    std::span<double> d2y) {
  evaluate_3d<2>("evaluate_batch_splines_3d_der2", spl, x, y, dy, d2y);
}

void destroy_batch_splines_3d(BatchSplineData3D& spl) { std::vector<double>().swap(spl.coeff); }

}  // namespace batch_interpolate_3d

}  // namespace vorn
