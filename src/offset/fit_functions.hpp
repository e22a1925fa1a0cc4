// Periodic weight functions of the deviation sums over label modes.
//
// s_b is the square wave of period 2*pi that is +2 on (0, pi) and -2 on
// (pi, 2*pi); s_a is the sawtooth of period pi equal to 0.3*(x - pi/2) on
// (0, pi). Both are odd and vanish at the jumps, the multiples of pi.
#pragma once

namespace vorn::fit_functions {

double s_a(double x);
double s_b(double x);

}  // namespace vorn::fit_functions
