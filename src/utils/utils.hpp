// Small numerical tools shared by the field, field-line and coefficient code:
// NaN detection, the library's tolerance comparison of reals, and equidistant
// grids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::utils {

// True when any element is NaN; false for an empty array.
bool contains_nan(std::span<const double> x);

// The library's tolerance test: true when a or b is NaN, or when
//   |a - b| > |a| * rtol + atol.
// rtol defaults to 0; atol defaults to rtol as chosen (so with only rtol
// given, both tolerances equal rtol). The scale is |a| alone, so the test is
// not symmetric in a and b.
bool not_same_scalar(double a, double b, std::optional<double> rtol = std::nullopt,
                     std::optional<double> atol = std::nullopt);

// The same test element by element over the length of a (b must be at least
// as long; a shorter b is a fatal error). True as soon as either array holds
// a NaN or any element pair differs; false for an empty a without NaN in b.
bool not_same_array(std::span<const double> a, std::span<const double> b,
                    std::optional<double> rtol = std::nullopt,
                    std::optional<double> atol = std::nullopt);

// Fills x(0..n-1) with start + i*step, step = (stop - start)/(n - 1), or
// (stop - start)/n when endpoint is false. Elements after the n-th are left
// unchanged; the last value is not forced to equal stop.
// Fatal when n < 2 or when x holds fewer than n elements.
void linspace(double start, double stop, std::int32_t n, std::span<double> x,
              bool endpoint = true);

// The same grid as a new vector of n elements.
std::vector<double> linspace(double start, double stop, std::int32_t n, bool endpoint = true);

// Stops with an explanation when `n_doubles` reals (the storage a grid or a
// flock of the requested size needs) exceed the physical memory of the
// machine. Called before such storage is allocated and filled, so that a
// size far beyond any sensible computation ends with a record instead of
// being killed by the system after it filled all memory.
void check_storage(const char* what, double n_doubles);

}  // namespace vorn::utils
