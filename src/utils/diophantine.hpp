// Rational approximation of a real number by its continued fraction, and the
// integer helpers around it. This is what turns a measured rotational
// transform into the integer helicity of a field-line family.
#pragma once

#include <cstdint>

namespace vorn::diophantine {

struct fraction_t {
  std::int32_t p = 0;  // numerator, carries the sign of x
  std::int32_t q = 1;  // denominator, >= 1
};

// The last convergent p/q of the continued fraction of |x| whose denominator
// does not exceed max_denom (or the exact fraction when the expansion
// terminates within 1e-12 first); p carries the sign of x (-0.0 counts as
// negative). Stops the process with "max_denom must be positive" when
// max_denom < 1.
void rational_approx(double x, std::int32_t max_denom, std::int32_t& p, std::int32_t& q);
fraction_t rational_approx(double x, std::int32_t max_denom);

// Greatest common divisor of |a| and |b|; gcd(a, 0) = |a|, gcd(0, 0) = 0.
std::int32_t gcd(std::int32_t a, std::int32_t b);

// Least common multiple |(a / gcd(a, b)) * b|; lcm(0, 0) = 0.
std::int32_t lcm(std::int32_t a, std::int32_t b);

}  // namespace vorn::diophantine
