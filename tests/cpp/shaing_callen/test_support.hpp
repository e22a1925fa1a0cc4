// Shared helpers of the Shaing-Callen and offset tests: exact expectations on
// fatal stops and small hand-made flocks with known line integrals.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <numbers>
#include <string>

#include "fieldline/fieldline_mod.hpp"
#include "utils/report.hpp"

namespace vorn_test {

// One record as the report module writes it, with its line feed.
inline std::string rec(std::initializer_list<vorn::report::Item> items) {
  return vorn::report::format_record(std::span<const vorn::report::Item>(items.begin(), items.size())) +
         "\n";
}

// Everything a plain error stop leaves on standard error when standard output
// has been joined to it: the explanation records, then the stop line.
inline testing::Matcher<const std::string&> stops_after(const std::string& records) {
  return testing::Matcher<const std::string&>(records + "ERROR STOP \n");
}

// Joins standard output to standard error, so that a death test sees the
// explanation records and the stop line in order, then runs the statement.
template <class F>
void run_joined(F statement) {
  std::fflush(stdout);
  dup2(2, 1);
  statement();
}

}  // namespace vorn_test

// The statement must end the process with exit status 1 after writing
// exactly the given records (a std::string of rec(...) lines).
#define EXPECT_STOP(records, ...)                                                 \
  EXPECT_EXIT(vorn_test::run_joined([&] { __VA_ARGS__; }), testing::ExitedWithCode(1), \
              vorn_test::stops_after(records))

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
