// Real Fourier transform of samples on one period of an equidistant grid, by
// direct summation (no FFT), and the two grid checks that its callers rely on.
#pragma once

#include <span>
#include <vector>

namespace vorn::fourier {

// Stops the process (" Input x has to be equidistant!", " violation by " d)
// unless all steps agree with the first one to 1e-13 relative and 1e-14
// absolute (single-precision constants); only increasing grids pass. Grids of
// fewer than 2 points pass.
void check_is_equidistant(std::span<const double> x);

// Stops the process (" Input x has wrong endpoints!" and the actual and
// required ends) unless x(N) - x(1) equals (1 - 1/N) * 2*pi to 1e-13
// relative: N points of one period of length 2*pi without the end point.
void check_has_correct_endpoints(std::span<const double> x);

// Cosine coefficients a(0..N/2) and sine coefficients b(0..N/2) of the N
// samples y on the grid x (same length), such that
//   y(j) = sum_k a(k) cos(k x_j) + b(k) sin(k x_j)
// at the sample points; a(0) is the mean, b(0) = 0 and, for even N, b(N/2) = 0.
// The phases use the actual abscissas x_j. a and b must hold at least
// N/2 + 1 elements; only the first N/2 + 1 are written. Both grid checks run
// first.
void real_ft(std::span<const double> x, std::span<const double> y, std::span<double> a,
             std::span<double> b);

struct fourier_coefficients_t {
  std::vector<double> a;  // cosine coefficients, index 0..N/2
  std::vector<double> b;  // sine coefficients, index 0..N/2
};
fourier_coefficients_t real_ft(std::span<const double> x, std::span<const double> y);

}  // namespace vorn::fourier
