// Tolerances that are single-precision constants used in double-precision
// arithmetic. The tolerance is the float nearest to the decimal value,
// widened to double (1e-15f is 1.0000000036274937e-15), and the comparisons
// that use it depend on those exact bits; writing the float literal keeps
// that visible instead of a long decimal that looks like a typo.
#pragma once

namespace vorn::single_precision {

// The double value of a single-precision constant.
constexpr double widened(float x) { return static_cast<double>(x); }

inline constexpr double tol_1e_3 = widened(1e-3f);    // 0.0010000000474974513
inline constexpr double tol_3e_2 = widened(0.03f);    // 0.029999999329447746
inline constexpr double tol_1e_6 = widened(1e-6f);    // 9.999999974752427e-07
inline constexpr double tol_1e_8 = widened(1e-8f);    // 9.99999993922529e-09
inline constexpr double tol_1e_12 = widened(1e-12f);  // 9.999999960041972e-13
inline constexpr double tol_1e_13 = widened(1e-13f);  // 9.9999998245167e-14
inline constexpr double tol_1e_14 = widened(1e-14f);  // 9.9999998245167e-15
inline constexpr double tol_1e_15 = widened(1e-15f);  // 1.0000000036274937e-15

}  // namespace vorn::single_precision
