#include <cmath>
#include <cstdint>
#include <vector>

#include "fieldline/fieldline_labels.hpp"
#include "test_support.hpp"

namespace fl = vorn::fieldline_labels;
using vorn::fieldline_mod::fieldline_t;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn_test::pi;

namespace {

struct HelicityCase {
  double iota, m_pol, n_tor, nfp;
};

TEST(CalcIota, InvertsCalcIotaPForBothSigns) {
  // (0, 5, 5): iota*M - N < 0, the second branch of calc_iota;
  // (1, 0, 3): iota*M - N > 0.
  const HelicityCase cases[] = {
      {0.9, 0, 5, 5}, {0.4, 1, 0, 3}, {0.3, 0, 3, 3}, {0.6, 1, 0, 2}, {0.45, -1, 3, 3}};
  for (const auto& c : cases) {
    const double iota_p = fl::calc_iota_p(c.iota, c.m_pol, c.n_tor, c.nfp);
    EXPECT_NEAR(fl::calc_iota(iota_p, c.m_pol, c.n_tor, c.nfp), c.iota, 1e-13)
        << "M=" << c.m_pol << " N=" << c.n_tor << " iota=" << c.iota;
  }
}

TEST(CalcIota, SignedInverseKeepsTheBranchOfNegativeIota) {
  // M = 1, N = 0, iota < 0: the positive branch already gives M*iota - N > 0,
  // so the sign-free inverse answers with a positive iota of another
  // magnitude; the inverse on the known branch returns the iota itself.
  for (double nfp : {2.0, 3.0, 5.0}) {
    const double iota_p = fl::calc_iota_p(-0.309, 1, 0, nfp);
    EXPECT_GT(fl::calc_iota(iota_p, 1, 0, nfp), 0.0) << "nfp=" << nfp;
    EXPECT_NEAR(fl::calc_iota(iota_p, 1, 0, nfp, -1.0), -0.309, 1e-13) << "nfp=" << nfp;
  }
  // Where the sign-free rule is right, the signed inverse agrees with it.
  const HelicityCase cases[] = {{0.9, 0, 5, 5},   {0.4, 1, 0, 3},    {0.45, -1, 3, 3},
                                {-1.2, 1, 4, 4},  {1.3, 1, 4, 4},    {-0.8, -1, 4, 4}};
  for (const auto& c : cases) {
    const double iota_p = fl::calc_iota_p(c.iota, c.m_pol, c.n_tor, c.nfp);
    const double sign = c.iota * c.m_pol - c.n_tor;
    EXPECT_NEAR(fl::calc_iota(iota_p, c.m_pol, c.n_tor, c.nfp, sign), c.iota, 1e-12);
    EXPECT_EQ(fl::calc_iota(iota_p, c.m_pol, c.n_tor, c.nfp, sign),
              fl::calc_iota(iota_p, c.m_pol, c.n_tor, c.nfp))
        << "M=" << c.m_pol << " N=" << c.n_tor << " iota=" << c.iota;
  }
}

TEST(GetLabels, NegativeIotaKeepsItsSign) {
  // The rational adjustment moves iota only a little, never across zero.
  for (double iota : {-0.309, -0.42, -0.9}) {
    for (double nfp : {2.0, 3.0}) {
      std::vector<double> xi_0;
      double iota_r = 0.0;
      fl::get_labels(64, iota, 1, 0, nfp, xi_0, iota_r);
      EXPECT_NEAR(iota_r, iota, 0.02) << "iota=" << iota << " nfp=" << nfp;
      // iota_p of the adjusted iota is the rational value the labels use.
      const double steps = fl::calc_iota_p(iota_r, 1, 0, nfp) / (2 * pi) * xi_0.size();
      EXPECT_NEAR(steps, std::round(steps), 1e-9);
    }
  }
}

TEST(CalcIotaP, QuasiIsodynamicIsHalfPeriodAdvance) {
  for (double nfp : {1.0, 3.0, 5.0}) {
    EXPECT_NEAR(fl::calc_iota_p(0.87, 0, nfp, nfp), pi * 0.87 / nfp, 1e-15);
  }
}

TEST(CalcIotaPDeathTest, ResonanceAndZeroHelicityStop) {
  EXPECT_EXIT(fl::calc_iota_p(1.0, 1, 1, 1), testing::ExitedWithCode(1),
              "^ERROR STOP iota\\*M_pol - N_tor must not be zero \\(resonant\\)!\n$");
  EXPECT_EXIT(fl::calc_iota_p(0.5, 1e-6, 0, 1), testing::ExitedWithCode(1),
              "^ERROR STOP M_pol\\*\\*2 \\+ N_tor\\*\\*2 must not be zero!\n$");
}

TEST(GetLabels, CountIsMultipleOfDenominatorAndIotaIsRational) {
  struct Case {
    std::int32_t n;
    HelicityCase h;
  };
  const Case cases[] = {{16, {0.9, 0, 5, 5}},  {64, {0.9, 0, 5, 5}}, {10, {0.4, 1, 0, 3}},
                        {33, {1.23, 0, 4, 4}}, {7, {0.41, 1, 0, 1}}, {50, {0.3, 1, 0, 2}}};
  for (const auto& c : cases) {
    std::vector<double> xi_0;
    double iota_r = 0.0;
    fl::get_labels(c.n, c.h.iota, c.h.m_pol, c.h.n_tor, c.h.nfp, xi_0, iota_r);
    const auto n_lab = static_cast<std::int32_t>(xi_0.size());
    ASSERT_GE(n_lab, 2);
    EXPECT_LE(n_lab, c.n);
    // Shifting the labels by iota_p of the adjusted iota is a whole number of
    // label steps.
    const double iota_p = fl::calc_iota_p(iota_r, c.h.m_pol, c.h.n_tor, c.h.nfp);
    const double steps = iota_p / (2 * pi) * n_lab;
    EXPECT_NEAR(steps, std::round(steps), 1e-9) << "n=" << c.n;
    // The adjusted iota stays close to the given one.
    EXPECT_NEAR(iota_r, c.h.iota, 0.2) << "n=" << c.n;
    EXPECT_EQ(xi_0.front(), 0.0);
    for (std::int32_t k = 0; k < n_lab; ++k) {
      EXPECT_NEAR(xi_0[k], 2 * pi * k / n_lab, 1e-14);
    }
  }
}

TEST(GetLabels, RationalDenominatorDividesCount) {
  // iota_p/(2 pi) = iota/(2 nfp) = 0.09 = 9/100 with these values; with at
  // most 16 labels the approximation is 1/11, so 11 labels.
  std::vector<double> xi_0;
  double iota_r = 0.0;
  fl::get_labels(16, 0.9, 0, 5, 5, xi_0, iota_r);
  EXPECT_EQ(xi_0.size(), 11u);
  EXPECT_NEAR(iota_r, 10.0 / 11.0, 1e-14);
}

flock_of_fieldlines_t flock_with(std::int32_t n, double iota_p) {
  flock_of_fieldlines_t flock;
  flock.iota_p = iota_p;
  for (std::int32_t k = 0; k < n; ++k) {
    fieldline_t line;
    line.xi_0 = 2 * pi * k / n;
    line.radial_drift = 0.25;
    line.delta_aspect_ratio = 0.5 + std::cos(line.xi_0);
    line.delta_eta = std::sin(2 * (line.xi_0 - iota_p));
    flock.fieldlines.push_back(line);
  }
  return flock;
}

TEST(FourierTransformOverLabel, ModesOfEachQuantity) {
  const double iota_p = 2 * pi * 3 / 8;
  const fl::fieldline_modes_t modes = fl::fourier_transform_over_label(flock_with(8, iota_p));
  ASSERT_EQ(modes.radial_drift.cos_coef.size(), 5u);
  // Constant: only the mode-0 cosine.
  EXPECT_NEAR(modes.radial_drift.cos_coef[0], 0.25, 1e-15);
  for (std::size_t k = 1; k < 5; ++k) {
    EXPECT_NEAR(modes.radial_drift.cos_coef[k], 0.0, 1e-15);
    EXPECT_NEAR(modes.radial_drift.sin_coef[k], 0.0, 1e-15);
  }
  EXPECT_NEAR(modes.delta_aspect_ratio.cos_coef[0], 0.5, 1e-15);
  EXPECT_NEAR(modes.delta_aspect_ratio.cos_coef[1], 1.0, 1e-14);
  // delta_eta is transformed over xi_0 - iota_p.
  EXPECT_NEAR(modes.delta_eta.sin_coef[2], 1.0, 1e-14);
  EXPECT_NEAR(modes.delta_eta.cos_coef[2], 0.0, 1e-14);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(modes.delta_eta.mode_numbers[k], static_cast<double>(k));
  }
}

TEST(FourierTransformOverLabel, ModeCountIsHalfPlusOne) {
  for (auto [n, k] : {std::pair{4, 3u}, {5, 3u}, {2, 2u}, {9, 5u}}) {
    fl::fieldline_modes_t modes;
    fl::allocate_modes(modes.delta_eta, 17);  // earlier contents are replaced
    fl::fourier_transform_over_label(flock_with(n, 0.0), modes);
    EXPECT_EQ(modes.radial_drift.cos_coef.size(), k);
    EXPECT_EQ(modes.delta_eta.sin_coef.size(), k);
    EXPECT_EQ(modes.delta_aspect_ratio.mode_numbers.size(), k);
  }
}

TEST(IsMultipleOf2Pi, DefaultTolerance) {
  const std::pair<double, bool> cases[] = {
      {0.0, true},  {2 * pi, true},       {-2 * pi + 0.01, true}, {4 * pi - 0.02, true},
      {pi, false},  {0.05, false},        {-0.029, true},        {6 * pi + 0.031, false}};
  for (auto [x, expected] : cases) EXPECT_EQ(fl::is_multiple_of_2pi(x), expected) << x;
  EXPECT_TRUE(fl::is_multiple_of_2pi(0.05, 0.1));
}

}  // namespace
