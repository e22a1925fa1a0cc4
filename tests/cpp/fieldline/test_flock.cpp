#include <cmath>
#include <string>
#include <vector>

#include "fieldline/fieldline_labels.hpp"
#include "fieldline/make_fieldline.hpp"
#include "fieldline/surface_average.hpp"
#include "test_support.hpp"
#include "utils/error_handling.hpp"

namespace mf = vorn::make_fieldline;
namespace eh = vorn::error_handling;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn_test::make_fourier_field;
using vorn_test::mode_field_t;
using vorn_test::pi;

namespace {

constexpr double kA = 0.2;  // modulation depth of the test wells

// Closed forms for B = 1 - a cos(u): over one period of u,
//   int du / B^2 = 2 pi / (1 - a^2)^(3/2),
// and the dphi/B^2-weighted average of B^2 over the surface is (1 - a^2)^(3/2).
double well_integral(double a) { return 2 * pi / std::pow(1 - a * a, 1.5); }

TEST(CheckIfValidInput, AcceptedHelicities) {
  const double accepted[][4] = {{0, 5, 5, 0.9}, {1, 0, 3, 0.4}, {2, 4, 4, 1.1}, {-1, 1, 1, 0.5}};
  for (const auto& c : accepted) mf::check_if_valid_input(c[0], c[1], c[2], c[3]);
}

struct RejectCase {
  double m_pol, n_tor, nfp, iota;
  const char* records;  // regex of the failed-test records before the summary
};

TEST(CheckIfValidInputDeathTest, RejectedHelicities) {
  const RejectCase cases[] = {
      {2, 0, 3, 0.4, "^ M_pol must be 1 if N_tor=0\n"},
      {0, 3, 5, 0.9, "^ nonzero N_tor must be equal nfp\n"},
      {0, 5, 2.5, 0.9, "^ nfp must be integer\n nonzero N_tor must be equal nfp\n"},
      {0.5, 5, 5, 0.9, "^ M_pol must be integer\n"},
      {1, 0, 0, 0.4, "^ nfp must be positiv\n"},
      {1, 1, 1, 1.0,
       "^ Error: \\(M_pol\\*iota - N_tor\\) must not be \\(close\\) zero.\n"
       " abs\\(M_pol\\*iota - N_tor\\) = +0.0+ *\n"},
  };
  for (const auto& c : cases) {
    VORN_EXPECT_STOP(mf::check_if_valid_input(c.m_pol, c.n_tor, c.nfp, c.iota),
                std::string(c.records) +
                    " Error: not valid input:\n M_pol: .*\n N_tor: .*\n nfp: .*\n iota: .*\n"
                    "ERROR STOP \n$")
        << c.m_pol << " " << c.n_tor << " " << c.nfp;
  }
}

TEST(IsNotInteger, Tolerance) {
  EXPECT_FALSE(mf::is_not_integer(3.0, 1e-15));
  EXPECT_FALSE(mf::is_not_integer(-2.0, 0.0));
  EXPECT_TRUE(mf::is_not_integer(2.5, 1e-15));
  EXPECT_TRUE(mf::is_not_integer(3.0 + 1e-12, 1e-15));
  EXPECT_FALSE(mf::is_not_integer(3.0 + 1e-12, 1e-11));
}

TEST(SymmetryViolation, ZeroForSymmetricFieldAndMeasuredOtherwise) {
  const mode_field_t symmetric({{0, 0, 1.0}, {1, 1, 0.1}, {0, 1, -0.2}}, 4);
  EXPECT_NEAR(mf::estimate_symmetry_violation(symmetric, 0.7, 4), 0.0, 1e-15);
  // B = 1 + 0.01 sin(nfp phi): |B(x) - B(-x)|/B peaks at 0.02/0.99.
  const mode_field_t broken({{0, 0, 1.0}, {0, 1, 0.0, -0.01}}, 4);
  EXPECT_NEAR(mf::estimate_symmetry_violation(broken, 0.7, 4), 0.02 / 0.99, 1e-4);
}

// The quasi-isodynamic well B = 1 - 0.2 cos(nfp phi), helicity (0, nfp),
// evaluated exactly: dB/dtheta vanishes identically, so the drift integral
// is exactly zero. (On a spline of this field dB/dtheta is rounding noise of
// order 1e-15, and the drift integral cannot meet a relative tolerance.)
class QuasiIsodynamicFlock : public testing::Test {
 protected:
  static constexpr std::int32_t kNfp = 5;
  QuasiIsodynamicFlock() : field_({{0, 0, 1.0}, {0, 1, -kA}}, kNfp, 0.1, 2.0) {}
  void SetUp() override {
    testing::internal::CaptureStdout();
    mf::make_flock_of_fieldlines(flock_, 16, 0.87, field_, 0, kNfp, kNfp, &split_);
    output_ = testing::internal::GetCapturedStdout();
  }
  mode_field_t field_;
  flock_of_fieldlines_t flock_;
  std::int32_t split_ = -1;
  std::string output_;
};

TEST_F(QuasiIsodynamicFlock, LinesStartOnMinimumContourBetweenTwoMaxima) {
  EXPECT_EQ(output_, "");
  EXPECT_EQ(split_, 0);
  std::vector<double> xi_0;
  double iota_r = 0.0;
  vorn::fieldline_labels::get_labels(16, 0.87, 0, kNfp, kNfp, xi_0, iota_r);
  ASSERT_EQ(flock_.fieldlines.size(), xi_0.size());
  EXPECT_EQ(flock_.iota, iota_r);
  EXPECT_NE(flock_.iota, 0.87);
  EXPECT_EQ(flock_.m_pol, 0.0);
  EXPECT_EQ(flock_.n_tor, 5.0);
  EXPECT_EQ(flock_.nfp, 5.0);
  EXPECT_NEAR(flock_.iota_p, pi * iota_r / kNfp, 1e-15);
  for (std::size_t k = 0; k < xi_0.size(); ++k) {
    const auto& line = flock_.fieldlines[k];
    EXPECT_EQ(line.xi_0, xi_0[k]);
    EXPECT_EQ(line.iota, iota_r);
    EXPECT_NEAR(line.theta_0, line.xi_0, 1e-15);  // xi_0 * N_tor / nfp
    EXPECT_EQ(line.phi_0, 0.0);
    EXPECT_NEAR(line.phi_max[0], -pi / kNfp, 1e-7);
    EXPECT_NEAR(line.phi_max[1], pi / kNfp, 1e-7);
    EXPECT_GT(line.phi_max[0], -pi / kNfp - 1e-15);  // nudged inward
    EXPECT_LT(line.phi_max[1], pi / kNfp + 1e-15);
  }
}

TEST_F(QuasiIsodynamicFlock, BoundaryPitchAndReferenceQuantities) {
  const double b_global = mf::get_global_b_max(flock_);
  EXPECT_EQ(flock_.eta_b, 0.9999999999999996 / b_global);
  for (const auto& line : flock_.fieldlines) {
    EXPECT_EQ(line.eta_b, flock_.eta_b);
    for (double b : line.b_max) EXPECT_LT(flock_.eta_b * b, 1.0);
    EXPECT_GT(line.delta_eta, 0.0);
    EXPECT_EQ(line.delta_eta, 1.0 / line.b_max[0] - line.eta_b);
    // Every line sees the same well: the bounce measures agree, so the
    // reference is their common value and no line deviates from it.
    const double i_j = (flock_.iota * 0.1 + 2.0) * line.integral_lambda_b_over_b_squared;
    EXPECT_NEAR(flock_.i_ref, i_j, 1e-12 * i_j);
    EXPECT_NEAR(line.delta_aspect_ratio, 0.0, 1e-12);
    // Closed forms over one period of u = nfp phi, less the two nudges of
    // the maxima (error estimates of a few 1e-8).
    EXPECT_NEAR(line.integral_one_over_b_squared, well_integral(kA) / kNfp, 2e-7);
    EXPECT_EQ(line.integral_nabla_s_over_b_squared, line.integral_one_over_b_squared);
    EXPECT_EQ(line.radial_drift, 0.0);  // no theta dependence
    EXPECT_LT(line.integral_lambda_b_over_b_squared, line.integral_one_over_b_squared);
  }
  // The line whose left maximum is the global one has delta_eta = 2^-51/B_max.
  bool found = false;
  for (const auto& line : flock_.fieldlines) {
    if (line.b_max[0] == b_global) {
      found = true;
      // Up to the rounding of 1/B_max (one unit in the last place).
      EXPECT_NEAR(line.delta_eta, std::ldexp(1.0, -51) / b_global, 1.2e-16);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(QuasiIsodynamicFlock, SurfaceAverages) {
  const auto avg = vorn::surface_average_mod::calc_surface_averages(flock_);
  const double n = static_cast<double>(flock_.fieldlines.size());
  const double dxi = 2 * pi / n;
  EXPECT_NEAR(avg.normalization, dxi * n * well_integral(kA) / kNfp, 1e-6);
  EXPECT_NEAR(avg.b_squared, std::pow(1 - kA * kA, 1.5), 1e-7);
  EXPECT_NEAR(avg.nabla_s, 1.0, 1e-14);
  EXPECT_GT(avg.lambda_b, 0.0);
  EXPECT_LT(avg.lambda_b, 1.0);
}

TEST(QuasiAxisymmetricFlock, LinesStartAtThetaZeroAndAveragesMatch) {
  // B = 1 - 0.2 cos(theta), helicity (1, 0).
  const auto field = make_fourier_field({0, 1}, {0, 0}, {1.0, -kA}, 3, 0.0, 1.0);
  flock_of_fieldlines_t flock;
  std::int32_t split = -1;
  mf::make_flock_of_fieldlines(flock, 24, 0.41, field, 1, 0, 3, &split);
  EXPECT_EQ(split, 0);
  ASSERT_GE(flock.fieldlines.size(), 2u);
  for (const auto& line : flock.fieldlines) {
    EXPECT_EQ(line.theta_0, 0.0);
    EXPECT_EQ(line.phi_0, line.xi_0 / 3);
    // Maxima where theta = -pi and +pi.
    EXPECT_NEAR(line.get_theta_scalar(line.phi_max[0]), -pi, 1e-6);
    EXPECT_NEAR(line.get_theta_scalar(line.phi_max[1]), pi, 1e-6);
    EXPECT_NEAR(line.radial_drift, 0.0, 1e-8);  // odd in theta around the start
  }
  const auto avg = vorn::surface_average_mod::calc_surface_averages(flock);
  EXPECT_NEAR(avg.b_squared, std::pow(1 - kA * kA, 1.5), 1e-7);
  EXPECT_NEAR(avg.nabla_s, 1.0, 1e-14);
}

TEST(FourierFieldFlock, AgreesWithExactFieldOfSameModes) {
  // A mirror of five periods with small helical modes, once as a Fourier
  // field (spline) and once evaluated exactly: the flocks must agree to the
  // spline accuracy and to the resolution of the flat maxima (about 1e-8 in
  // phi, which the nudge inward moves the ends by).
  const std::vector<std::int32_t> m{0, 0, 1, 1, 2, 1};
  const std::vector<std::int32_t> n{0, 1, 0, 1, 1, -1};
  const std::vector<double> b{1.0, -0.1, 0.002, 0.001, 0.0007, 0.0005};
  std::vector<vorn_test::mode_t> modes;
  for (std::size_t k = 0; k < m.size(); ++k) modes.push_back({m[k], n[k], b[k]});
  const auto spline_field = make_fourier_field(m, n, b, 5, 0.05, 1.2);
  const mode_field_t exact_field(modes, 5, 0.05, 1.2);

  flock_of_fieldlines_t spline_flock, exact_flock;
  std::int32_t split = -1;
  mf::make_flock_of_fieldlines(spline_flock, 64, 0.9375, spline_field, 0, 5, 5, &split);
  mf::make_flock_of_fieldlines(exact_flock, 64, 0.9375, exact_field, 0, 5, 5);
  EXPECT_EQ(split, 0);
  ASSERT_EQ(spline_flock.fieldlines.size(), 64u);  // iota_p/(2 pi) = 3/32
  ASSERT_EQ(exact_flock.fieldlines.size(), 64u);
  EXPECT_EQ(spline_flock.iota, 0.9375);
  EXPECT_NEAR(spline_flock.eta_b, exact_flock.eta_b, 1e-9);
  EXPECT_NEAR(spline_flock.i_ref, exact_flock.i_ref, 1e-8 * exact_flock.i_ref);
  for (std::size_t k = 0; k < 64; ++k) {
    const auto& s = spline_flock.fieldlines[k];
    const auto& e = exact_flock.fieldlines[k];
    EXPECT_NEAR(s.phi_max[0], e.phi_max[0], 1e-6);
    EXPECT_NEAR(s.phi_max[1], e.phi_max[1], 1e-6);
    EXPECT_NEAR(s.b_max[0], e.b_max[0], 1e-9);
    EXPECT_NEAR(s.integral_lambda_b_over_b_squared, e.integral_lambda_b_over_b_squared, 5e-7);
    EXPECT_NEAR(s.integral_one_over_b_squared, e.integral_one_over_b_squared, 5e-7);
    EXPECT_NEAR(s.radial_drift, e.radial_drift, 1e-7);
    EXPECT_NEAR(s.delta_aspect_ratio, e.delta_aspect_ratio, 1e-6);
    EXPECT_LT(s.eta_b * s.b_max[0], 1.0);
    EXPECT_LT(s.eta_b * s.b_max[1], 1.0);
  }
  const auto sa = vorn::surface_average_mod::calc_surface_averages(spline_flock);
  const auto ea = vorn::surface_average_mod::calc_surface_averages(exact_flock);
  EXPECT_NEAR(sa.b_squared, ea.b_squared, 1e-8);
  EXPECT_NEAR(sa.lambda_b, ea.lambda_b, 1e-8);
  EXPECT_NEAR(sa.normalization, ea.normalization, 1e-7);
  EXPECT_NEAR(sa.nabla_s, 1.0, 1e-14);
}

TEST(SplitMaxima, SecondaryMaximumIsPickedNearestAndWarned) {
  // B = 1 - 0.2 cos(u) - 0.1 cos(2u), u = nfp phi: a dip at u = pi splits
  // each bounding maximum into two equal ones at u = +-2pi/3, +-4pi/3.
  const mode_field_t field({{0, 0, 1.0}, {0, 1, -0.2}, {0, 2, -0.1}}, 2);
  flock_of_fieldlines_t flock;
  std::int32_t split = -1;
  testing::internal::CaptureStdout();
  mf::make_flock_of_fieldlines(flock, 8, 0.63, field, 0, 2, 2, &split);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(split, 1);
  const std::string dashes(57, '-');
  const std::string block = " " + dashes + "\n " + dashes + "\n " + dashes + "\n" +
                            " warning in make_flock_from_labels: \n"
                            " The provided field violates omnigeneity too strongly!\n"
                            " -> Found more than two local maxima per period for at least one "
                            "fieldline!\n"
                            " Calculation done with biggest maximum in each half period!\n"
                            " Final result for bootstrap deviation can not be trusted!\n" +
                            " " + dashes + "\n " + dashes + "\n " + dashes + "\n";
  EXPECT_EQ(out, block);
  for (const auto& line : flock.fieldlines) {
    EXPECT_NEAR(line.phi_max[0], -pi / 3, 1e-6);
    EXPECT_NEAR(line.phi_max[1], pi / 3, 1e-6);
  }
  // Without the out-parameter the flock is built the same way.
  flock_of_fieldlines_t again;
  testing::internal::CaptureStdout();
  mf::make_flock_of_fieldlines(again, 8, 0.63, field, 0, 2, 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(again.fieldlines.size(), flock.fieldlines.size());
}

TEST(FlockRebuild, ReplacesPreviousFieldlines) {
  const mode_field_t field({{0, 0, 1.0}, {0, 1, -kA}}, 5);
  flock_of_fieldlines_t flock;
  flock.fieldlines.resize(100);
  mf::make_flock_from_labels(flock, std::vector<double>{0.0, 1.0, 2.0}, 0.8, field, 0, 5, 5);
  ASSERT_EQ(flock.fieldlines.size(), 3u);
  EXPECT_EQ(flock.fieldlines[1].xi_0, 1.0);
  EXPECT_EQ(flock.iota, 0.8);
}

// B = 1 - 0.2 cos(5 phi) + 0.01 sin(theta): not stellarator symmetric.
mode_field_t asymmetric_field() { return mode_field_t({{0, 0, 1.0}, {0, 1, -kA}, {1, 0, 0.0, 0.01}}, 5); }

TEST(SymmetrySanityCheckDeathTest, StopsByDefault) {
  eh::set_unsafe_mode(false);
  const mode_field_t field = asymmetric_field();
  VORN_EXPECT_STOP(
      {
        flock_of_fieldlines_t flock;
        mf::make_flock_of_fieldlines(flock, 16, 0.87, field, 0, 5, 5);
      },
      "^ error: provided field violates stellarator symmetry too strongly!\n"
      " symmetry violation \\(max\\|B\\(theta, phi\\) - B\\(-theta, -phi\\)\\|/B\\): .*\n"
      "ERROR STOP \n$");
}

TEST(SymmetrySanityCheck, CountedInUnsafeMode) {
  eh::set_unsafe_mode(true);
  eh::reset_failed_check_counter();
  const mode_field_t field = asymmetric_field();
  flock_of_fieldlines_t flock;
  testing::internal::CaptureStdout();
  mf::make_flock_of_fieldlines(flock, 16, 0.87, field, 0, 5, 5);
  const std::string out = testing::internal::GetCapturedStdout();
  const int failed = eh::failed_check_count();
  eh::set_unsafe_mode(false);
  eh::reset_failed_check_counter();
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(out.rfind(" error: provided field violates stellarator symmetry too strongly!\n", 0),
            0u);
  EXPECT_GE(flock.fieldlines.size(), 2u);
  for (const auto& line : flock.fieldlines) EXPECT_GT(line.integral_one_over_b_squared, 0.0);
}

TEST(FlockDeathTest, OriginNotMinimumFailsSanityCheck) {
  eh::set_unsafe_mode(false);
  // B = 1 + 0.2 cos(theta) with helicity (1, 0): the origin is on the ridge,
  // and the probe window holds no minimum.
  const mode_field_t field({{0, 0, 1.0}, {1, 0, kA}}, 3);
  VORN_EXPECT_STOP(
      {
        flock_of_fieldlines_t flock;
        mf::make_flock_of_fieldlines(flock, 8, 0.41, field, 1, 0, 3);
      },
      " No local dB_dphifound in well around origin! \n"
      " error: The origin of the IDEAL omnigenous configuration\n"
      " \\(theta=phi=0\\) must be a global and local minimum!\n"
      " Origin of provided field suggests that this is not the case!\n"
      "ERROR STOP \n$");
}

TEST(FlockDeathTest, FewerThanTwoMaximaStops) {
  // In unsafe mode the ridge at the origin passes the sanity check, and the
  // window around it then holds a single maximum.
  const mode_field_t field({{0, 0, 1.0}, {0, 1, kA}}, 5);
  const std::string dashes = " -{57}\n";
  VORN_EXPECT_STOP(
      {
        eh::set_unsafe_mode(true);
        flock_of_fieldlines_t flock;
        mf::make_flock_of_fieldlines(flock, 16, 0.87, field, 0, 5, 5);
      },
      dashes + dashes + dashes + " Found less than two maxima in provided interval!\n" +
          " theta_0: .*\n phi_0: .*\n interval: .*\n phi_max: .*\n B_max: .*\n" + dashes +
          dashes + dashes + "ERROR STOP \n$");
}

TEST(FlockDeathTest, NonPositiveCovariantFactorStops) {
  const mode_field_t field({{0, 0, 1.0}, {0, 1, -kA}}, 5, 0.5, -1.0);
  VORN_EXPECT_STOP(
      {
        flock_of_fieldlines_t flock;
        mf::make_flock_of_fieldlines(flock, 16, 0.87, field, 0, 5, 5);
      },
      "^ error: covariant factor B_phi \\+ iota\\*B_theta must be positive.\n"
      " B_phi_covariant = +-1.0+ *\n B_theta_covariant = +0.50+ *\n iota = .*\n"
      "ERROR STOP \n$");
}

// |B| along phi only: three ripples left of the origin, a plain rise right
// of it, so a line starting at phi = 0 sees all its maxima on one side.
class one_sided_field_t : public mode_field_t {
 public:
  one_sided_field_t() : mode_field_t({}, 1) {}
  void compute_b_and_db_dx(double, double phi, double& b,
                           std::array<double, 3>& db_dx) const override {
    b = phi < 0 ? 2 - std::cos(4 * phi) : 1 + phi * phi;
    db_dx = {0.0, 0.0, phi < 0 ? 4 * std::sin(4 * phi) : 2 * phi};
  }
  void compute_b_mod(double theta, double phi, double& b) const override {
    std::array<double, 3> d{};
    compute_b_and_db_dx(theta, phi, b, d);
  }
};

TEST(FlockDeathTest, MaximaAllOnOneSideStops) {
  const one_sided_field_t field;
  const std::string dashes = " -{57}\n";
  VORN_EXPECT_STOP(
      {
        eh::set_unsafe_mode(true);
        flock_of_fieldlines_t flock;
        mf::make_flock_from_labels(flock, std::vector<double>{0.0, 3.0}, 0.63, field, 0, 1, 1);
      },
      dashes + dashes + dashes +
          " Found more than two maxima in provided interval, but not on both sides\n"
          " of the starting point! The field line cannot be cut into a well.\n"
          " theta_0: .*\n phi_0: .*\n interval: .*\n phi_max: .*\n B_max: .*\n" +
          dashes + dashes + dashes + "ERROR STOP \n$");
}

}  // namespace
