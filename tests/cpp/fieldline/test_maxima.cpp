/*
 * Checks the search for maxima of |B| along a field line, the choice among the maxima found, and
 * the test that the origin sits at a minimum. The fields are sums of a few cosines, so the
 * expected positions and values follow by hand. The tests take the steps one at a time: sample B
 * on a line, find its maxima, pick one overall or one on each side, pull the pair inward, take the
 * largest over all lines. Warnings are checked through captured stdout, and refusals through the
 * text printed before the stop.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <limits>
#include <vector>

#include "fieldline/field_along_fieldline.hpp"
#include "fieldline/field_checks.hpp"
#include "fieldline/make_fieldline.hpp"
#include "test_support.hpp"

namespace mf = vorn::make_fieldline;
using vorn::fieldline_mod::fieldline_t;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn_test::mode_field_t;
using vorn_test::pi;

namespace {

// Marks an entry that must not take part in a choice. Every ordered comparison with it is false,
// so its effect on a running maximum depends on how the comparison is written.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The line is theta = theta_0 + iota * (phi - phi_0).
TEST(FieldlineTheta, ScalarAndArrayAgree) {
  fieldline_t line;
  line.theta_0 = 0.3;
  line.phi_0 = -1.1;
  line.iota = 0.77;
  // At phi_0 the iota term is exactly zero, so theta_0 must come back without rounding.
  EXPECT_EQ(line.get_theta_scalar(line.phi_0), line.theta_0);
  const std::vector<double> phi{-2.0, 0.0, 0.5, 3.0};
  const std::vector<double> theta = line.get_theta_array(phi);
  for (std::size_t i = 0; i < phi.size(); ++i) {
    // Exact equality holds only while the array version rounds in the same order as this
    // expression. For phi = -2 it is 0.3 + 0.77 * (-0.9) = -0.393.
    EXPECT_EQ(theta[i], 0.3 + 0.77 * (phi[i] + 1.1));
  }
}

TEST(FieldAlongFieldline, ValueAndSlopeFollowTheLine) {
  // Modes in theta, in phi and in both make the slope along the line depend on iota * dB/dtheta as
  // well as dB/dphi; dropping either term fails the test.
  const mode_field_t field({{0, 0, 1.0}, {1, 0, -0.1}, {0, 1, -0.2}, {1, 1, 0.03}}, 4);
  fieldline_t line;
  line.theta_0 = 0.4;
  line.phi_0 = 0.1;
  line.iota = 0.61;
  const std::vector<double> phi{-0.5, 0.0, 0.3, 1.2};
  // Both outputs already have one slot per phi before the calls.
  std::vector<double> b(4), db(4);
  vorn::field_along_fieldline::b_mod_along_fieldline(field, line, phi, b);
  vorn::field_along_fieldline::db_dphi_along_fieldline(field, line, phi, db);
  // With this step the central difference has a truncation error near 1e-11 or less and a rounding
  // error near 1e-10, both well inside the 1e-8 tolerance.
  const double h = 1e-6;
  for (std::size_t i = 0; i < phi.size(); ++i) {
    double expected = 0.0, bp = 0.0, bm = 0.0;
    field.compute_b_mod(line.get_theta_scalar(phi[i]), phi[i], expected);
    // Theta is recomputed at the shifted phi, so the difference is taken along the line and not at
    // fixed theta.
    field.compute_b_mod(line.get_theta_scalar(phi[i] + h), phi[i] + h, bp);
    field.compute_b_mod(line.get_theta_scalar(phi[i] - h), phi[i] - h, bm);
    EXPECT_EQ(b[i], expected);
    EXPECT_NEAR(db[i], (bp - bm) / (2 * h), 1e-8);
  }
}

TEST(FindMaxima, TwoMaximaOnAWell) {
  // B = 1 - 0.2 cos(5 phi): maxima at phi = +-pi/5 on every line.
  const mode_field_t field({{0, 0, 1.0}, {0, 1, -0.2}}, 5);
  fieldline_t line;
  line.theta_0 = 1.0;
  line.iota = 0.9;
  // The window reaches to 0.942. The maxima at +-0.628 lie inside, and the next ones at +-3 pi/5 =
  // +-1.885 stay out, hence exactly two.
  const double half = 1.5 * pi / 5;
  mf::maxima_t maxima;
  maxima.phi = {9.0, 9.0, 9.0};  // earlier contents are replaced
  mf::find_maxima_along_fieldline(field, line, {-half, half}, maxima);
  ASSERT_EQ(maxima.n, 2);
  ASSERT_EQ(maxima.phi.size(), 2u);
  EXPECT_NEAR(maxima.phi[0], -pi / 5, 1e-7);
  EXPECT_NEAR(maxima.phi[1], pi / 5, 1e-7);
  for (int i = 0; i < 2; ++i) {
    // B is flat at a maximum, so its value is far more accurate than its position: with curvature
    // 0.2 * 25 = 5, an offset of 1e-8 in phi lowers B by only 2.5e-16.
    EXPECT_NEAR(maxima.b[i], 1.2, 1e-14);
    EXPECT_GT(maxima.phi_error[i], 0.0);
    EXPECT_LT(maxima.phi_error[i], 1e-7);
    // |dB/dphi| * phi_error, with |dB/dphi| <= 1 * |phi - phi_max| here.
    EXPECT_GE(maxima.b_error[i], 0.0);
    EXPECT_LE(maxima.b_error[i], maxima.phi_error[i]);
  }
}

// One row of the table. The vectors of a row have equal length, and expected is an index into
// them.
struct PickCase {
  const char* what;
  std::vector<double> phi, b, b_error;
  std::vector<bool> mask;
  double rel_tol;
  int expected;
};

TEST(PickMaximum, Table) {
  // In the first row the error bars 1.20 +- 0.006 and 1.19 +- 0.006 overlap, so distance decides.
  // In the tolerance row 0.005 * 1.20 = 0.006 alone does not bridge the gap of 0.01, but the
  // tolerances of both values together, 0.006 + 0.00595, do.
  const PickCase cases[] = {
      {"indistinguishable: nearest wins even if smaller",
       {-3.0, -1.0}, {1.20, 1.19}, {0.006, 0.006}, {true, true}, 0.0, 1},
      {"exact: biggest wins", {-3.0, -1.0}, {1.20, 1.19}, {0.0, 0.0}, {true, true}, 0.0, 0},
      {"relative tolerance widens the choice",
       {-3.0, -1.0}, {1.20, 1.19}, {0.0, 0.0}, {true, true}, 0.005, 1},
      {"mask excludes the nearest", {-3.0, -1.0, -0.5}, {1.2, 1.2, 1.2}, {0.0, 0.0, 0.0},
       {true, true, false}, 0.0, 1},
      {"NaN value is skipped", {-3.0, -1.0}, {1.2, kNan}, {0.0, 0.0}, {true, true}, 0.0, 0},
      {"ties go to the first index", {-1.0, 1.0}, {1.2, 1.2}, {0.0, 0.0}, {true, true}, 0.0, 0},
  };
  for (const auto& c : cases) {
    // std::vector<bool> packs its bits and cannot be viewed as a span of bool, so the mask is
    // copied to a plain array. A row with more than 8 entries needs a larger array.
    bool mask[8];
    for (std::size_t k = 0; k < c.mask.size(); ++k) mask[k] = c.mask[k];
    EXPECT_EQ(mf::pick_maximum(c.phi, c.b, 0.0, c.b_error, c.rel_tol,
                               std::span<const bool>(mask, c.mask.size())),
              c.expected)
        << c.what;
  }
}

TEST(PickMaximumDeathTest, EmptyMaskStops) {
  const std::vector<double> phi{1.0, 2.0}, b{1.0, 1.1}, err{0.0, 0.0};
  // With every candidate masked out there is no valid index to return, so a stop is expected.
  const bool mask[2] = {false, false};
  VORN_EXPECT_STOP(mf::pick_maximum(phi, b, 0.0, err, 0.0, mask),
              "^ Error in pick_maximum: no maximum to choose from \\(empty mask\\).\nERROR STOP \n$");
}

TEST(PickMaximumOnEachSide, NearestIndistinguishableOnEachSideNeverAtReference) {
  mf::maxima_t maxima;
  // The entry at 0.0 lies on the reference and has by far the largest B, 5.0, so it would win on
  // either side if it were not excluded.
  maxima.phi = {-2.0, -1.0, 0.0, 0.5, 2.0};
  maxima.b = {1.3, 1.2999, 5.0, 1.1, 1.3};
  maxima.b_error = {0.0, 0.0, 0.0, 0.0, 0.0};
  // The errors are all different, so err_out shows that position and error were taken from the
  // same maximum.
  maxima.phi_error = {0.1, 0.2, 0.3, 0.4, 0.5};
  maxima.n = 5;
  // Slot 0 receives the left side and slot 1 the right.
  std::array<double, 2> phi_out{}, err_out{};
  mf::pick_maximum_on_each_side(maxima, 0.0, 1e-3, phi_out, err_out);
  EXPECT_EQ(phi_out[0], -1.0);  // indistinguishable from -2 within rel_tol, nearer
  EXPECT_EQ(err_out[0], 0.2);
  EXPECT_EQ(phi_out[1], 2.0);  // 0.5 is clearly lower
  EXPECT_EQ(err_out[1], 0.5);
  // With no tolerance and no errors, 1.3 beats 1.2999 although it is farther away.
  mf::pick_maximum_on_each_side(maxima, 0.0, 0.0, phi_out, err_out);
  EXPECT_EQ(phi_out[0], -2.0);
}

TEST(PickMaximumOnEachSideDeathTest, NoMaximumOnOneSideStops) {
  mf::maxima_t maxima;
  // All maxima lie to the right of the reference 0.0. Their equal B values leave the empty left
  // side as the only reason to stop.
  maxima.phi = {0.5, 1.0, 2.0};
  maxima.b = {1.0, 1.0, 1.0};
  maxima.b_error = {0.0, 0.0, 0.0};
  maxima.phi_error = {0.0, 0.0, 0.0};
  maxima.n = 3;
  std::array<double, 2> phi_out{}, err_out{};
  VORN_EXPECT_STOP(mf::pick_maximum_on_each_side(maxima, 0.0, 0.0, phi_out, err_out),
              "no maximum on the left side of phi_ref = .*\n phi_max: .*\nERROR STOP \n$");
}

TEST(NudgeMaximaInward, ShrinksByErrorsAndResamplesB) {
  const mode_field_t field({{0, 0, 1.0}, {1, 0, -0.1}, {0, 1, -0.2}}, 3);
  fieldline_t line;
  line.theta_0 = 0.5;
  line.iota = 0.4;
  line.phi_max = {-1.0, 1.0};
  // Unequal errors show that each end moves by its own amount: -1 + 0.01 = -0.99 and 1 - 0.03 =
  // 0.97.
  line.phi_max_error = {0.01, 0.03};
  mf::nudge_maxima_inward(field, line);
  EXPECT_EQ(line.phi_max[0], -0.99);
  EXPECT_EQ(line.phi_max[1], 0.97);
  for (int i = 0; i < 2; ++i) {
    double b = 0.0;
    field.compute_b_mod(line.get_theta_scalar(line.phi_max[i]), line.phi_max[i], b);
    // b_max was not set before the call, so a match shows that B was evaluated at the moved
    // positions.
    EXPECT_EQ(line.b_max[i], b);
  }
}

TEST(GlobalBMax, LargestOverAllLinesSkippingNaN) {
  flock_of_fieldlines_t flock;
  flock.fieldlines.resize(3);
  // NaN appears after a finite value here and before one in the last line, so it must neither
  // replace the running maximum nor hide what follows it.
  flock.fieldlines[0].b_max = {1.0, kNan};
  flock.fieldlines[1].b_max = {1.5, 1.2};
  flock.fieldlines[2].b_max = {kNan, 1.49};
  EXPECT_EQ(mf::get_global_b_max(flock), 1.5);
}

TEST(OriginCheck, MinimumAtOriginIsSilent) {
  const mode_field_t qi({{0, 0, 1.0}, {0, 1, -0.2}, {1, 1, 0.02}}, 5);
  const mode_field_t qa({{0, 0, 1.0}, {1, 0, -0.2}}, 3);
  // The pairs hold pointers, so the fields are not copied. The last number already includes the
  // field periods: n = 1 with nfp = 5 is passed as 5.
  for (auto [field, m, n] : {std::tuple{&qi, 0.0, 5.0}, std::tuple{&qa, 1.0, 0.0}}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vorn::field_checks::suspect_omnigenous_origin_not_minimum(*field, m, n));
    EXPECT_FALSE(vorn::field_checks::suspect_omnigenous_origin_not_minimum(*field, m, n, 1e-3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(OriginCheck, NoMinimumAlongProbeLineWarns) {
  // The origin on the top of the contours: the minima of the one-period
  // window lie at its two ends, so no interior minimum exists.
  const mode_field_t qi({{0, 0, 1.0}, {0, 1, 0.1}}, 5);
  const mode_field_t qa({{0, 0, 1.0}, {1, 0, 0.2}}, 3);
  for (auto [field, m, n] : {std::tuple{&qi, 0.0, 5.0}, std::tuple{&qa, 1.0, 0.0}}) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(vorn::field_checks::suspect_omnigenous_origin_not_minimum(*field, m, n));
    // The text is compared character by character, so a change of wording or spacing in the
    // warning must be repeated here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Warning in suspect_omnigenous_origin_not_minimum: No local dB_dphifound in well "
              "around origin! \n");
  }
}

// Helical profile f(chi) = -cos(chi) + c cos(2 chi) of the |B| contours,
// chi = M theta - N phi. For c > 1/4 the origin is a small local maximum
// between two minima at cos(chi) = 1/(4c); B(0) - B_min = 2c - 1 + 1/(8c)
// of a range 1 + c + 1/(8c) + c.
std::vector<vorn_test::mode_t> helical_well(int m, int n, double c) {
  // The second harmonic doubles both mode numbers, so both cosines depend on the same chi. The
  // mean 3.0 keeps B positive and cancels in the differences that are checked.
  return {{0, 0, 3.0}, {m, n, -1.0}, {2 * m, 2 * n, c}};
}

TEST(OriginCheck, WindowSpansOneHelicalPeriod) {
  // c = 0.3: the origin sits 0.8 % of the range above the minima at
  // chi = +-0.59. The window |phi| < pi/|M pi - N| covers chi in (-pi, pi)
  // for every accepted helicity, so the minima are found and the origin
  // passes; a window of N pi - M would cover only |chi| < 0.23 for the
  // quasi-helical fields (no minimum, reported as suspect).
  struct Case {
    // m and nfp build the field, while m_pol and n_tor are the helicity handed to the check; the
    // two must describe the same contours.
    int m, nfp;
    double m_pol, n_tor;
  };
  // The half width in phi varies with the helicity: pi/|pi - 4| = 3.66 for M = 1, N = 4, but pi/5
  // = 0.63 for M = 0, N = 5.
  for (const Case c : {Case{1, 4, 1.0, 4.0}, Case{-1, 4, -1.0, 4.0}, Case{1, 5, 1.0, 5.0},
                       Case{1, 3, 1.0, 0.0}, Case{0, 5, 0.0, 5.0}}) {
    // mode_field_t multiplies n by nfp, so n = 1 gives N = nfp, and N = 0 needs n = 0.
    const int n = c.n_tor == 0.0 ? 0 : 1;
    const mode_field_t field(helical_well(c.m, n, 0.3), c.nfp);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vorn::field_checks::suspect_omnigenous_origin_not_minimum(field, c.m_pol, c.n_tor,
                                                                           1e-10))
        << "M=" << c.m_pol << " N=" << c.n_tor;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(OriginCheck, OriginAboveTheMinimumIsReported) {
  // c = 1: minima at cos(chi) = 1/4, the origin 36 % of the range above them.
  for (auto [m, n, nfp, m_pol, n_tor] :
       {std::tuple{1, 1, 4, 1.0, 4.0}, std::tuple{1, 0, 3, 1.0, 0.0}}) {
    const mode_field_t field(helical_well(m, n, 1.0), nfp);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(vorn::field_checks::suspect_omnigenous_origin_not_minimum(field, m_pol, n_tor));
    const std::string out = testing::internal::GetCapturedStdout();
    // For c = 1 the difference is 2 - 1 + 1/8 = 1.125 and the range 3.125, a ratio of 0.36 against
    // the limit of 30 %. The pattern also accepts 1.124999, since rounding may fall just below.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        out,
        testing::internal::RE("^ Detected that B at origin of provided field is\n"
                              " significantly above the minimum B i.e. difference > \n"
                              " +30.0+ +% of the total B range!\n"
                              " \\(B_at_origin - B_min\\) = +1\\.12(4999|5000)")))
        << out;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(out, testing::internal::RE(
        " \\(B_max-B_min\\) = +3\\.12(4999|5000)")))
        << out;
    // The line count catches extra output that the two partial matches would let through.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
  }
}

TEST(OriginCheckDeathTest, ResonantHelicityStops) {
  // M = N = 0 makes M pi - N vanish, and the window pi/|M pi - N| would have no finite width.
  const mode_field_t field({{0, 0, 1.0}}, 1);
  VORN_EXPECT_STOP(vorn::field_checks::suspect_omnigenous_origin_not_minimum(field, 0.0, 0.0),
              "^ Error: \\(M_pol\\*pi - N_tor\\) must not be \\(close\\) zero.\n"
              " abs\\(M_pol\\*iota - N_tor\\) = +0.0+ *\nERROR STOP \n$");
}

}  // namespace
