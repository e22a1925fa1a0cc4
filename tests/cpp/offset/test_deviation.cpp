#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "shaing_callen/test_support.hpp"
#include "fieldline/fieldline_labels.hpp"
#include "offset/deviation.hpp"
#include "offset/fit_functions.hpp"
#include "utils/error_handling.hpp"

namespace dev = vorn::deviation;
namespace eh = vorn::error_handling;
using vorn::fieldline_labels::modes_t;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn::fit_functions::s_a;
using vorn::fit_functions::s_b;
using vorn_test::record_line;

namespace {

constexpr double pi = std::numbers::pi;

TEST(FitFunctions, SquareWaveAndSawtooth) {
  struct Case {
    double x, s_a, s_b;
  };
  const Case cases[] = {
      {0.0, 0.0, 0.0},
      {pi, 0.0, 0.0},
      {-pi, 0.0, 0.0},
      {3.0 * pi, 0.0, 0.0},
      {pi / 2, 0.0, 2.0},
      {-pi / 2, 0.0, -2.0},
      {pi / 4, -0.075 * pi, 2.0},
      {3 * pi / 4, 0.075 * pi, 2.0},
      {-pi / 4, 0.075 * pi, -2.0},
      {5 * pi / 4, -0.075 * pi, -2.0},   // s_a has period pi, s_b period 2 pi
      {2 * pi + 0.1, 0.3 * (0.1 - pi / 2), 2.0},
      {-2 * pi - 0.1, -0.3 * (0.1 - pi / 2), -2.0},
      {1e-16, 0.0, 0.0},  // within 1e-15 of the jump at 0
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(s_a(c.x), c.s_a, 1e-14) << "x = " << c.x;
    EXPECT_EQ(s_b(c.x), c.s_b) << "x = " << c.x;
  }
  // Just below the jump at pi the zero test does not apply (the truncated
  // remainder is close to pi), and x + pi rounds to 2 pi, which folds to -pi.
  const double below_pi = std::nextafter(pi, 0.0);
  EXPECT_EQ(s_b(below_pi), -2.0);
  EXPECT_EQ(s_a(below_pi), -0.47123889803846897);
}

modes_t modes(std::vector<double> cos_coef, std::vector<double> sin_coef) {
  modes_t m;
  m.mode_numbers.resize(cos_coef.size());
  for (std::size_t k = 0; k < cos_coef.size(); ++k) m.mode_numbers[k] = static_cast<double>(k);
  m.cos_coef = std::move(cos_coef);
  m.sin_coef = std::move(sin_coef);
  return m;
}

TEST(HasSinModes, Thresholds) {
  struct Case {
    std::vector<double> c, s;
    bool expected;
  };
  const Case cases[] = {
      {{0.0, 1.0, 0.0}, {0.0, 2e-3, 0.0}, true},
      {{0.0, 1.0, 0.0}, {0.0, 5e-4, 0.0}, false},
      {{0.5, -0.5}, {0.0, -2e-3}, true},     // absolute values are summed
      {{1.0, 0.0}, {0.0, 1.00000002e-3}, false},  // ratio threshold is 1e-3 in single precision
      {{0.0, 0.0}, {0.0, 2e-8}, true},       // no cosine part: any sine part above 1e-8
      {{0.0, 0.0}, {0.0, 5e-9}, false},
      {{0.0, 9.999999995e-9}, {0.0, 5e-9}, true},  // cosine part above 1e-8 in single precision
      {{0.0, 5e-9}, {0.0, 8e-9}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dev::has_sin_modes(modes(c.c, c.s)), c.expected)
        << "cos[1] = " << c.c[1] << ", sin[1] = " << c.s[1];
  }
}

// Eight lines with B = 1 on each (length 2, bounce integral 1): normalization
// 4 pi, <B^2> = 1, <lambda_b> = 0.5. Per-line quantities are single modes
// over the label.
struct LineModes {
  double drift_sin = 0.2, drift_cos = 0.0;
  double aspect_cos = 0.01, aspect_sin = 0.0;
  double eta_cos = 0.03, eta_sin = 0.0;
};

flock_of_fieldlines_t deviation_flock(const LineModes& q, double iota_p = 0.7) {
  flock_of_fieldlines_t flock;
  flock.iota_p = iota_p;
  flock.eta_b = 0.81;
  flock.i_ref = 4.0;
  const int n = 8;
  for (int k = 0; k < n; ++k) {
    vorn::fieldline_mod::fieldline_t line;
    line.xi_0 = 2.0 * pi * k / n;
    line.phi_max = {-1.0, 1.0};
    line.b_max = {1.0, 1.0};
    line.integral_one_over_b_squared = 2.0;
    line.integral_lambda_b_over_b_squared = 1.0;
    line.integral_nabla_s_over_b_squared = 2.0;
    const double x = line.xi_0;
    line.radial_drift = q.drift_sin * std::sin(x) + q.drift_cos * std::cos(x);
    line.delta_aspect_ratio = q.aspect_cos * std::cos(x) + q.aspect_sin * std::sin(x);
    // delta_eta is expanded over xi_0 - iota_p.
    const double xe = x - iota_p;
    line.delta_eta = q.eta_cos * std::cos(xe) + q.eta_sin * std::sin(xe);
    flock.fieldlines.push_back(line);
  }
  return flock;
}

TEST(Deviation, SingleModeClosedForm) {
  const flock_of_fieldlines_t flock = deviation_flock({});
  double a = 0.0;
  double b = 0.0;
  testing::internal::CaptureStdout();
  dev::calc_deviation(flock, a, b);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A = pi s_a(iota_p) 0.2 * 0.01 * <B^2>/<lambda_b> sqrt(eta_b) sqrt(i_ref) / norm
  EXPECT_NEAR(a, pi * s_a(0.7) * 0.2 * 0.01 * 2.0 * 0.9 * 2.0 / (4.0 * pi), 1e-15);
  // B = <B^2> pi s_b(iota_p) 0.2 * 0.03 / <lambda_b> * 0.5 / norm
  EXPECT_NEAR(b, pi * 2.0 * 0.2 * 0.03 / 0.5 * 0.5 / (4.0 * pi), 1e-15);

  // A drift without sine part over the label gives no deviation.
  LineModes even;
  even.drift_sin = 0.0;
  even.drift_cos = 0.2;
  double a0 = 1.0;
  double b0 = 1.0;
  testing::internal::CaptureStdout();
  dev::calc_deviation(deviation_flock(even), a0, b0);
  testing::internal::GetCapturedStdout();
  EXPECT_NEAR(a0, 0.0, 1e-17);  // rounding of the transform only
  EXPECT_NEAR(b0, 0.0, 1e-17);
}

// The value after a label in a record such as " symmetric:    1.0E-003".
double value_after(const std::string& line, const std::string& label) {
  const auto pos = line.find(label);
  EXPECT_NE(pos, std::string::npos) << line;
  return std::strtod(line.c_str() + pos + label.size(), nullptr);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Deviation, SymmetricPartIsAWarning) {
  // Symmetric products: drift cosine times a small sine of the partner (below
  // the odd-part threshold of 1e-3).
  LineModes q;
  q.drift_cos = 0.1;
  q.aspect_sin = 5e-6;
  q.eta_sin = 1e-5;
  double a = 0.0;
  double b = 0.0;
  testing::internal::CaptureStdout();
  dev::calc_deviation(deviation_flock(q), a, b);
  const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], " warning: non-vanishing symmetric part of deviation A: ");
  const double q_a = pi * s_a(0.7) * 0.1 * 5e-6;
  const double p_a = pi * s_a(0.7) * 0.2 * 0.01;
  EXPECT_NEAR(value_after(out[1], " symmetric: "), q_a, 1e-12 * std::fabs(q_a));
  EXPECT_NEAR(value_after(out[2], " antisymmetric: "), p_a, 1e-12 * std::fabs(p_a));
  EXPECT_NEAR(value_after(out[3], " ratio: "), q_a / p_a, 1e-9 * std::fabs(q_a / p_a));
  EXPECT_EQ(out[4], " warning: non-vanishing symmetric part of deviation B: ");
  const double q_b = pi * 2.0 * 0.1 * 1e-5;
  const double p_b = pi * 2.0 * 0.2 * 0.03;
  EXPECT_NEAR(value_after(out[5], " symmetric: "), q_b, 1e-12 * q_b);
  EXPECT_NEAR(value_after(out[6], " antisymmetric: "), p_b, 1e-12 * p_b);
  EXPECT_NEAR(value_after(out[7], " ratio: "), q_b / p_b, 1e-9 * q_b / p_b);
  // The computation goes on with the antisymmetric sums.
  EXPECT_NEAR(b, 0.2 * 0.03 / 0.5 * 0.5 / 2.0, 1e-15);
}

TEST(Deviation, RoundingIsNoSymmetricPart) {
  // An omnigenous surface (a tokamak): every per-line quantity is rounding,
  // so both sums are products of rounding errors and their ratio is of order
  // one. Nothing is reported; a visible symmetric part still is (above).
  LineModes q;
  q.drift_sin = 1.4e-17;
  q.drift_cos = 2e-17;
  q.aspect_cos = 3e-16;
  q.aspect_sin = 2e-16;
  q.eta_cos = 8e-17;
  q.eta_sin = 5e-17;
  double a = 1.0;
  double b = 1.0;
  testing::internal::CaptureStdout();
  dev::calc_deviation(deviation_flock(q), a, b);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_LT(std::fabs(a), 1e-30);
  EXPECT_LT(std::fabs(b), 1e-30);

  // An odd part of delta_eta is the check's to report: the symmetric sum of B
  // it makes with the drift's cosine part is not reported again; A's is.
  LineModes odd;
  odd.drift_cos = 1e-3;
  odd.eta_sin = 2e-3 * odd.eta_cos;
  odd.aspect_sin = 1e-5;
  eh::set_unsafe_mode(true);
  eh::reset_failed_check_counter();
  testing::internal::CaptureStdout();
  dev::calc_deviation(deviation_flock(odd), a, b);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(eh::did_fail_any_sanity_check());
  eh::set_unsafe_mode(false);
  eh::reset_failed_check_counter();
  EXPECT_NE(out.find("non-vanishing sin part of delta eta"), std::string::npos) << out;
  EXPECT_NE(out.find("symmetric part of deviation A"), std::string::npos) << out;
  EXPECT_EQ(out.find("symmetric part of deviation B"), std::string::npos) << out;
}

// Sums of |sin| and |cos| as the odd-part records print them.
std::string sin_part_records(const char* quantity, const modes_t& m) {
  double s = 0.0;
  double c = 0.0;
  for (double v : m.sin_coef) s += std::fabs(v);
  for (double v : m.cos_coef) c += std::fabs(v);
  return record_line({"error: non-vanishing sin part of ", quantity, ": "}) + record_line({"sin part: ", s}) +
         record_line({"cos part: ", c});
}

class OddPart : public testing::Test {
 protected:
  void TearDown() override {
    eh::set_unsafe_mode(false);
    eh::reset_failed_check_counter();
  }
  static flock_of_fieldlines_t odd_flock(bool odd_aspect, bool odd_eta) {
    LineModes q;
    if (odd_aspect) q.aspect_sin = 2e-3 * q.aspect_cos;
    if (odd_eta) q.eta_sin = 2e-3 * q.eta_cos;
    return deviation_flock(q);
  }
};

TEST_F(OddPart, BothExplanationsOneCount) {
  eh::set_unsafe_mode(true);
  eh::reset_failed_check_counter();
  for (const auto& [odd_aspect, odd_eta] : {std::pair{true, true}, {true, false}, {false, true}}) {
    const flock_of_fieldlines_t flock = odd_flock(odd_aspect, odd_eta);
    const auto modes = vorn::fieldline_labels::fourier_transform_over_label(flock);
    std::string expected;
    if (odd_aspect) expected += sin_part_records("delta aspect ratio", modes.delta_aspect_ratio);
    if (odd_eta) expected += sin_part_records("delta eta", modes.delta_eta);
    double a = 0.0;
    double b = 0.0;
    const int before = eh::failed_check_count();
    testing::internal::CaptureStdout();
    dev::calc_deviation(flock, a, b);
    const std::string out = testing::internal::GetCapturedStdout();
    // Odd parts of the partners also make small symmetric sums; only the
    // explanations of the odd parts are checked here.
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(eh::failed_check_count(), before + 1);
  }
}

using OddPartDeathTest = OddPart;

TEST_F(OddPartDeathTest, StopsInDefaultMode) {
  const flock_of_fieldlines_t flock = odd_flock(true, true);
  const auto modes = vorn::fieldline_labels::fourier_transform_over_label(flock);
  double a = 0.0;
  double b = 0.0;
  VORN_EXPECT_STOP_EXACTLY(sin_part_records("delta aspect ratio", modes.delta_aspect_ratio) +
                  sin_part_records("delta eta", modes.delta_eta),
              dev::calc_deviation(flock, a, b));
}

}  // namespace
