#include "utils/diophantine.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "utils/report.hpp"

namespace vorn::diophantine {

namespace {

constexpr double kTerminationTolerance = 1e-12;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// 2^31: the first partial quotient that no longer fits a 32-bit integer.
constexpr double kQuotientLimit = 2147483648.0;

}  // namespace

void rational_approx(double x, std::int32_t max_denom, std::int32_t& p, std::int32_t& q) {
  if (max_denom < 1) report::error_stop("max_denom must be positive");
  if (std::isnan(x)) report::fatal("Error in rational_approx: x must not be NaN.");

  const bool negative = std::signbit(x);
  double y = std::abs(x);
  // The convergents are kept in 64 bits, so that one step beyond the 32-bit
  // range can be formed and compared before it is rejected.
  std::int64_t h, k = 1, h_prev = 1, k_prev = 0;
  if (!(y < kQuotientLimit)) {
    // Beyond the 32-bit range the integer part itself cannot be represented;
    // the nearest representable fraction is returned.
    h = kInt32Max;
  } else {
    std::int64_t a = static_cast<std::int64_t>(y);
    h = a;
    while (std::abs(y - static_cast<double>(a)) >= kTerminationTolerance) {
      y = 1.0 / (y - static_cast<double>(a));
      // A fractional part below about 4.7e-10 gives a quotient of 2^31 or
      // more; the next denominator would then exceed every 32-bit bound.
      if (!(y < kQuotientLimit)) break;
      a = static_cast<std::int64_t>(y);
      const std::int64_t h_next = a * h + h_prev;
      const std::int64_t k_next = a * k + k_prev;
      if (k_next > max_denom || h_next > kInt32Max) break;
      h_prev = h;
      k_prev = k;
      h = h_next;
      k = k_next;
    }
  }
  q = static_cast<std::int32_t>(k);
  p = static_cast<std::int32_t>(negative ? -h : h);
}

fraction_t rational_approx(double x, std::int32_t max_denom) {
  fraction_t f;
  rational_approx(x, max_denom, f.p, f.q);
  return f;
}

std::int32_t gcd(std::int32_t a, std::int32_t b) {
  // Euclid on the magnitudes, in 64 bits so that |INT32_MIN| is representable.
  std::int64_t u = std::abs(static_cast<std::int64_t>(a));
  std::int64_t v = std::abs(static_cast<std::int64_t>(b));
  while (v != 0) {
    const std::int64_t r = u % v;
    u = v;
    v = r;
  }
  return static_cast<std::int32_t>(u);
}

std::int32_t lcm(std::int32_t a, std::int32_t b) {
  const std::int32_t g = gcd(a, b);
  if (g == 0) return 0;  // both zero: the only common multiple is 0
  const std::int64_t m = (static_cast<std::int64_t>(a) / g) * static_cast<std::int64_t>(b);
  return static_cast<std::int32_t>(std::abs(m));
}

}  // namespace vorn::diophantine
