#include "utils/find_extrema.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/report.hpp"
#include "utils/utils.hpp"

namespace vorn::find_extrema {

namespace {

constexpr std::size_t kCoarse = static_cast<std::size_t>(coarse_points);
constexpr std::size_t kFine = static_cast<std::size_t>(refinement_points);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Backstop for the refinement loop. Each step narrows the bracket at least
// five-fold, so the relative bracket limit ends it after at most 23 steps;
// this only matters for brackets that stop shrinking in floating point.
constexpr int kMaxRefinementSteps = 200;

// Index of the first largest value; NaN values are skipped, all NaN gives 0.
std::size_t first_largest(std::span<const double> y) {
  std::size_t best = y.size();
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(y[i])) continue;
    if (best == y.size() || y[i] > y[best]) best = i;
  }
  return best == y.size() ? 0 : best;
}

std::size_t first_smallest(std::span<const double> y) {
  std::size_t best = y.size();
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(y[i])) continue;
    if (best == y.size() || y[i] < y[best]) best = i;
  }
  return best == y.size() ? 0 : best;
}

bool same_value(double a, double b) {
  return !utils::not_same_scalar(a, b, 0.0, resolution_atol);
}

// Refines the bracket [lo, hi] around one coarse-grid candidate until the
// maximum is resolved to double precision or the neighbouring values can no
// longer be told apart. Writes the best fine-grid point, its value and the
// signed width of the last bracket.
void refine_maximum(grid_function_t func, double lo, double hi, double& location,
                    double& value, double& error) {
  std::array<double, kFine> x;
  std::array<double, kFine> y;
  const double w0 = std::abs(hi - lo);
  error = hi - lo;
  for (int step = 0;; ++step) {
    utils::linspace(lo, hi, refinement_points, x);
    func(x, y);
    const std::size_t k = first_largest(y);
    const double s = spacing(std::max(std::abs(lo), std::abs(hi)));

    // The new bracket always holds the best fine-grid point: one fine step
    // on the side of an edge maximum, one on each side of an interior one.
    std::size_t left, right;
    bool finished;
    if (k == 0) {
      left = 0;
      right = 1;
      finished = cannot_resolve_at_edge(y[0], y[1]);
    } else if (k == kFine - 1) {
      left = kFine - 2;
      right = kFine - 1;
      finished = cannot_resolve_at_edge(y[kFine - 2], y[kFine - 1]);
    } else {
      left = k - 1;
      right = k + 1;
      finished = cannot_resolve(y[k - 1], y[k], y[k + 1]);
    }
    error = x[right] - x[left];
    // Both width tests use the signed width, so a downward bracket finishes
    // after its first step. A NaN width (a NaN range) cannot shrink and ends
    // the refinement too.
    if (!finished) {
      finished = error <= s || !(error / w0 > relative_bracket_limit) ||
                 step + 1 >= kMaxRefinementSteps;
    }
    if (finished) {
      location = x[k];
      value = y[k];
      return;
    }
    lo = x[left];
    hi = x[right];
  }
}

}  // namespace

double spacing(double v) {
  if (std::isnan(v) || std::isinf(v)) return kNaN;
  if (v == 0.0) return std::numeric_limits<double>::min();
  int e = 0;
  std::frexp(v, &e);
  return std::ldexp(1.0, std::max(e - std::numeric_limits<double>::digits, -1022));
}

bool cannot_resolve_at_edge(double y1, double y2) { return same_value(y1, y2); }

bool cannot_resolve(double y1, double y2, double y3) {
  return same_value(y1, y2) || same_value(y3, y2);
}

local_extrema_t find_local_maxima(grid_function_t func, x_range_t x_range) {
  // Coarse scan, both ends included.
  std::array<double, kCoarse> x;
  std::array<double, kCoarse> y;
  utils::linspace(x_range[0], x_range[1], coarse_points, x);
  func(x, y);

  // Interior points not below either neighbour. Every point of a flat top is
  // a candidate; a NaN value or neighbour is none.
  std::size_t count = 0;
  for (std::size_t m = 1; m + 1 < kCoarse; ++m) {
    if (y[m - 1] <= y[m] && y[m + 1] <= y[m]) ++count;
  }

  local_extrema_t out;
  out.location.assign(count, kNaN);
  out.value.assign(count, kNaN);
  out.errors.assign(count, kNaN);
  std::size_t j = 0;
  for (std::size_t m = 1; m + 1 < kCoarse; ++m) {
    if (!(y[m - 1] <= y[m] && y[m + 1] <= y[m])) continue;
    refine_maximum(func, x[m - 1], x[m + 1], out.location[j], out.value[j], out.errors[j]);
    ++j;
  }

  if (utils::contains_nan(out.location)) {
    report::fatal("error in find_local_maxima: NaN in location");
  }
  if (utils::contains_nan(out.errors)) report::fatal("error in find_local_maxima: NaN in errors");
  return out;
}

void find_local_maxima(grid_function_t func, x_range_t x_range, std::vector<double>& location,
                       std::vector<double>* errors) {
  location.clear();
  local_extrema_t found = find_local_maxima(func, x_range);
  location = std::move(found.location);
  if (errors != nullptr) *errors = std::move(found.errors);
}

local_extrema_t find_local_minima(grid_function_t func, x_range_t x_range) {
  // The minima of func are the maxima of -func.
  const auto negative_func = [func](std::span<const double> x, std::span<double> y) {
    func(x, y);
    for (double& v : y) v = -v;
  };
  local_extrema_t out = find_local_maxima(negative_func, x_range);
  for (double& v : out.value) v = -v;
  return out;
}

void find_local_minima(grid_function_t func, x_range_t x_range, std::vector<double>& location,
                       std::vector<double>* errors) {
  location.clear();
  if (errors != nullptr) errors->clear();
  local_extrema_t found = find_local_minima(func, x_range);
  location = std::move(found.location);
  if (errors != nullptr) *errors = std::move(found.errors);
}

std::array<double, 2> find_global_extrema(grid_function_t func, x_range_t x_range,
                                          std::optional<double> dx) {
  std::int32_t n = global_scan_points;
  if (dx) {
    const double steps = std::abs(x_range[1] - x_range[0]) / *dx;
    // A zero, NaN or vanishingly small step would ask for more points than
    // any grid can hold.
    if (!(std::abs(steps) < static_cast<double>(std::numeric_limits<std::int32_t>::max() - 2))) {
      report::fatal("Error in find_global_extrema: dx gives no valid number of grid points.");
    }
    n = static_cast<std::int32_t>(steps) + 2;
  }
  std::vector<double> x = utils::linspace(x_range[0], x_range[1], n);
  std::vector<double> y(x.size());
  func(x, y);
  return {x[first_largest(y)], x[first_smallest(y)]};
}

}  // namespace vorn::find_extrema
