// Definite integrals of one real variable: adaptive Gauss-Kronrod quadrature
// (61-point rule, relative tolerance 1e-6 in single precision widened to
// double) with every shortfall treated as fatal, the same with an endpoint
// substitution for integrands with inverse-square-root end behaviour, and the
// trapezoidal rule on tabulated values.
//
// Integrands are closures or function references taken through a
// non-owning function_ref; nothing is stored in process-wide slots and
// nothing is allocated per integrand evaluation. The GSL workspaces live as
// long as their thread (one per thread and nesting depth, so an integrand may
// itself integrate and threads may integrate side by side).
#pragma once

#include <cstdint>
#include <span>

#include "utils/function_ref.hpp"
#include "utils/single_precision.hpp"

namespace vorn::integrate {

using integrand_t = function_ref<double(double)>;

// Integration settings: absolute tolerance 0, relative tolerance 1e-6 as a
// single-precision constant, at most 500 subintervals.
inline constexpr double epsabs = 0.0;
inline constexpr double epsrel = single_precision::tol_1e_6;
inline constexpr std::int32_t subdivision_limit = 500;

// Raw outcome of one adaptive Gauss-Kronrod (QAG, 61-point rule) integration
// with the settings above. ier is QUADPACK's status: 0 success, 1 subdivision
// limit reached, 2 roundoff detected, 3 bad integrand behaviour, 4 no
// convergence, 5 divergence or slow convergence, 6 invalid input. Nothing is
// written and the process never stops here.
struct qag_result_t {
  double result = 0.0;
  double abserr = 0.0;
  std::int32_t ier = 0;
};
qag_result_t qag(integrand_t f, double a, double b);

// The integral of f from a to b (b < a allowed: the sign flips). Returns only
// a finite result whose error estimate meets the relative tolerance; NaN
// limits, a failing status, a NaN result or a too large error estimate write
// their records and stop the process.
double integrate_1d(integrand_t f, double a, double b);

// The integral of f over [a, b], a <= b, split at the midpoint, with
// x = a + t^2 on the lower half and x = b - t^2 on the upper half: an
// integrand that grows like 1/sqrt(distance) at either end becomes bounded in
// t, and f is never evaluated at a or b when a < b. a == b gives 0. Fatal when
// a > b, and on every failure of integrate_1d.
double integrate_1d_substituted(integrand_t f, double a, double b);

// Trapezoidal rule 0.5 * sum (x(i) - x(i-1)) * (y(i) + y(i-1)); x need not be
// equidistant or increasing. Fatal when the lengths differ or are below 2.
double sum_trapez_1d(std::span<const double> x, std::span<const double> y);

}  // namespace vorn::integrate
