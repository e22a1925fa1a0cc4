// Shared helpers of the Shaing-Callen and offset tests: small hand-made
// flocks with known line integrals.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <numbers>
#include <string>

#include "fieldline/fieldline_mod.hpp"
#include "support.hpp"

namespace vorn_test {

// A flock of n lines with equidistant labels on a field that is constant
// along every line (|B| = b0): each line spans `length` in phi around its
// starting point, and its integrals are those of the constant field with
// |grad s| = 1 at the boundary pitch eta_b.
inline vorn::fieldline_mod::flock_of_fieldlines_t constant_flock(int n, double b0, double eta_b,
                                                                double length, double m_pol,
                                                                double n_tor, double nfp,
                                                                double iota) {
  vorn::fieldline_mod::flock_of_fieldlines_t flock;
  flock.iota = iota;
  flock.m_pol = m_pol;
  flock.n_tor = n_tor;
  flock.nfp = nfp;
  flock.eta_b = eta_b;
  const double lambda_b = std::sqrt(1.0 - eta_b * b0);
  flock.i_ref = length * lambda_b / (b0 * b0);
  for (int k = 0; k < n; ++k) {
    vorn::fieldline_mod::fieldline_t line;
    line.xi_0 = 2.0 * std::numbers::pi * k / n;
    line.theta_0 = line.xi_0 * n_tor / nfp;
    line.phi_0 = line.xi_0 * m_pol / nfp;
    line.iota = iota;
    line.phi_max = {line.phi_0 - 0.5 * length, line.phi_0 + 0.5 * length};
    line.b_max = {b0, b0};
    line.eta_b = eta_b;
    line.delta_eta = 1.0 / b0 - eta_b;
    line.integral_one_over_b_squared = length / (b0 * b0);
    line.integral_lambda_b_over_b_squared = length * lambda_b / (b0 * b0);
    line.integral_nabla_s_over_b_squared = length / (b0 * b0);
    flock.fieldlines.push_back(line);
  }
  return flock;
}

}  // namespace vorn_test
