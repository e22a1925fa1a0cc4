// Extrema of a function of one real variable that is evaluated on a whole
// grid at once (the field-line code evaluates |B| on a grid along a line).
// Local maxima come from a 1001-point coarse scan followed by repeated
// refinement of a bracket on an 11-point grid, down to the resolution of
// double precision or until neighbouring values can no longer be told apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/function_ref.hpp"

namespace vorn::find_extrema {

// Grid function: fills y(0..m-1) with the function values at x(0..m-1)
// (y.size() == x.size()). Called with m = 1001 (coarse scan), 11 (refinement)
// or the size of the global scan.
using grid_function_t = function_ref<void(std::span<const double> x, std::span<double> y)>;

// Search interval (first abscissa, last abscissa). The first may exceed the
// last: the grids then run downwards and error estimates are negative.
using x_range_t = std::array<double, 2>;

inline constexpr std::int32_t coarse_points = 1001;
inline constexpr std::int32_t refinement_points = 11;
inline constexpr std::int32_t global_scan_points = 1000;
inline constexpr double relative_bracket_limit = 2.220446049250313e-16;  // 2^-52
inline constexpr double resolution_atol = 4.440892098500626e-16;         // 2^-51

// Interior local extrema in increasing order of the coarse-grid index.
struct local_extrema_t {
  std::vector<double> location;  // abscissas of the extrema
  std::vector<double> value;     // function value at each location
  std::vector<double> errors;    // signed width of the last bracket
};

// Interior local maxima. Stops the process (" error in find_local_maxima:
// NaN in location" / "... NaN in errors") when a refinement ends in NaN.
local_extrema_t find_local_maxima(grid_function_t func, x_range_t x_range);
// Same, into caller-owned vectors: location is cleared first (earlier
// contents are released), errors is filled when given.
void find_local_maxima(grid_function_t func, x_range_t x_range, std::vector<double>& location,
                       std::vector<double>* errors = nullptr);

// Interior local minima: the maxima of -func. `value` holds func itself.
local_extrema_t find_local_minima(grid_function_t func, x_range_t x_range);
void find_local_minima(grid_function_t func, x_range_t x_range, std::vector<double>& location,
                       std::vector<double>* errors = nullptr);

// Abscissas of the largest (first element) and the smallest (second) value on
// a grid over x_range: 1000 points, or trunc(|x2 - x1| / dx) + 2 points when
// dx is given. First index wins ties; NaN values are skipped; all NaN gives
// x(1) for both. No refinement.
std::array<double, 2> find_global_extrema(grid_function_t func, x_range_t x_range,
                                          std::optional<double> dx = std::nullopt);

// Resolution tests: values count as equal when they agree to 2^-51 absolute
// (NaN equals nothing). At the edge: y1 == y2. Interior: y1 == y2 or y3 == y2.
bool cannot_resolve(double y1, double y2, double y3);
bool cannot_resolve_at_edge(double y1, double y2);

// Resolution of a bracket end v: the spacing of doubles near v,
// 2^max(e - 53, -1022) for v = f * 2^e with 0.5 <= f < 1; the smallest
// normal number for v = 0; NaN for an infinite or NaN v.
double spacing(double v);

}  // namespace vorn::find_extrema
