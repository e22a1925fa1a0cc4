#include "offset/fit_functions.hpp"

#include <cmath>
#include <numbers>

namespace vorn::fit_functions {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;
// Arguments this close to a multiple of pi (in the truncated remainder) are
// taken as the jump itself, where both functions vanish.
constexpr double jump_tolerance = 1e-15;

// x folded into [-pi, pi) by periods of 2*pi.
double fold(double x) {
  const double t = x + pi;
  double r = std::fmod(t, two_pi);  // truncated remainder, sign of t
  if (r != 0.0 && t < 0.0) r += two_pi;
  return r - pi;
}

bool at_jump(double x) { return std::fabs(std::fmod(x, pi)) < jump_tolerance; }

}  // namespace

double s_a(double x) {
  if (at_jump(x)) return 0.0;
  const double w = fold(x);
  return std::signbit(w) ? 0.3 * (w + pi / 2.0) : 0.3 * (w - pi / 2.0);
}

double s_b(double x) {
  if (at_jump(x)) return 0.0;
  return std::signbit(fold(x)) ? -2.0 : 2.0;
}

}  // namespace vorn::fit_functions
