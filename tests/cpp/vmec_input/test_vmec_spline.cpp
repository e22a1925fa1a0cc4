// Spline construction and evaluation of VMEC equilibria: grid sizes, axis
// healing, the vector potential, angular periodicity, metric tensors, and
// |B| against the file's own Fourier series of the field strength.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "interpolate/compact_spline.hpp"
#include "interpolate/interpolate.hpp"
#include "spline_vmec_data.hpp"
#include "vmec_test_support.hpp"

namespace {

namespace sv = vorn::spline_vmec_sub;
using vmec_test::read_var;
using vmec_test::shared_file;
using vorn::vmec::EquilibriumStore;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

std::unique_ptr<EquilibriumStore> load(const std::string& file, std::int32_t multharm,
                                       std::string* output = nullptr) {
  auto st = std::make_unique<EquilibriumStore>();
  st->netcdffile = shared_file(file);
  st->multharm = multharm;
  testing::internal::CaptureStdout();
  sv::spline_vmec_data(*st);
  const std::string out = testing::internal::GetCapturedStdout();
  if (output != nullptr) *output = out;
  return st;
}

// One load of each equilibrium for the whole test program.
EquilibriumStore& li383() {
  static auto st = load("wout_li383_low_res.nc", 5);
  return *st;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TEST(VmecSpline, GridSizesProgressRecordsAndReleasedFourierData) {
  const struct {
    const char* file;
    std::int32_t multharm, ns, m_max, n_max, nper;
  } cases[] = {
      {"wout_li383_low_res.nc", 5, 16, 3, 9, 3},
      {"wout_li383_low_res.nc", 3, 16, 3, 9, 3},
      {"wout_LandremanPaul2021_QA_lowres.nc", 3, 75, 7, 16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " multharm " + std::to_string(c.multharm));
    std::string out;
    const auto st = load(c.file, c.multharm, &out);
    EXPECT_EQ(st->ns, c.ns);
    EXPECT_EQ(st->n_theta, c.m_max * c.multharm + 1);
    EXPECT_EQ(st->n_phi, c.n_max * c.multharm + 1);
    EXPECT_DOUBLE_EQ(st->h_theta, kTwoPi / (c.m_max * c.multharm));
    EXPECT_DOUBLE_EQ(st->h_phi, kTwoPi / (c.n_max * c.multharm * c.nper));
    EXPECT_NEAR(st->hs, 1.0 / (c.ns - 1), 1e-14);
    const std::size_t points = static_cast<std::size_t>(st->ns) * st->n_theta * st->n_phi;
    // Three quantities, 3 x 3 x 3 Taylor coefficients per grid point.
    EXPECT_EQ(st->rzl.size(), 3 * 27 * points);
    EXPECT_EQ(st->sa_phi.size(), 6u * st->ns);
    EXPECT_TRUE(st->rmnc.empty() && st->almns.empty() && st->axm.empty() && st->s.empty());
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  " Splining VMEC data: ns_A =            5   ns_s =            5   ns_tp = "
                  "           5\n VMEC ns =  %11d  m_max =  %11d  n_max =  %11d\n",
                  c.ns, c.m_max, c.n_max);
    EXPECT_EQ(out, expected);
  }
}

// The compact storage is the tensor-product spline of the grid values with
// every cell polynomial in full (the power form of interpolate.hpp, built by
// the same kernels from the same samples): R, Z, lambda and their first
// derivatives agree to rounding (about 1e-12 of each one's largest magnitude),
// at points all over the volume, for the spline orders 3, 4 and 5.
TEST(VmecSpline, CompactStorageIsThePowerFormSpline) {
  const struct {
    const char* file;
    std::int32_t ns_s, ns_tp;
  } cases[] = {{"wout_li383_low_res.nc", 5, 5},
               {"wout_li383_low_res.nc", 3, 3},
               {"wout_li383_low_res.nc", 4, 5},
               {"wout_LandremanPaul2021_QA_lowres.nc", 5, 5},
               {"wout_10x10_asym.nc", 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " orders " << c.ns_s << ", " << c.ns_tp);
    EquilibriumStore st;
    st.netcdffile = shared_file(c.file);
    st.multharm = 3;
    st.ns_s = c.ns_s;
    st.ns_tp = c.ns_tp;
    testing::internal::CaptureStdout();
    sv::spline_vmec_data(st);
    testing::internal::GetCapturedStdout();
    const std::size_t npts = static_cast<std::size_t>(st.ns) * st.n_theta * st.n_phi;
    const std::array<std::int32_t, 3> n{st.ns, st.n_theta, st.n_phi};
    const std::array<double, 3> lo{0.0, 0.0, 0.0};
    const std::array<double, 3> hi{(st.ns - 1) * st.hs, (st.n_theta - 1) * st.h_theta,
                                   (st.n_phi - 1) * st.h_phi};
    // The samples: the kept values of the grid points; the last radial point
    // keeps the high coefficients of the last cell instead, its samples are
    // the values of the spline there (the boundary surface).
    std::vector<double> samples(3 * npts);
    for (std::size_t p = 0; p < npts; ++p) {
      const std::size_t i = p % static_cast<std::size_t>(st.ns);
      const std::size_t jk = p / static_cast<std::size_t>(st.ns);
      if (i + 1 < static_cast<std::size_t>(st.ns)) {
        for (int q = 0; q < 3; ++q) samples[p + npts * q] = st.rzl[q + st.data_per_point() * p];
      } else {
        sv::SplintVmecResult v;
        sv::splint_vmec_data(st, 1.0, (jk % st.n_theta) * st.h_theta, (jk / st.n_theta) * st.h_phi, v);
        samples[p] = v.R;
        samples[p + npts] = v.Z;
        samples[p + 2 * npts] = v.alam;
      }
    }
    vorn::interpolate::SplineData3D full[3];
    for (int q = 0; q < 3; ++q) {
      std::vector<double> y(samples.begin() + q * npts, samples.begin() + (q + 1) * npts);
      vorn::interpolate::construct_splines_3d(lo, hi, y, n, {st.ns_s, st.ns_tp, st.ns_tp},
                                              {false, true, true}, full[q]);
    }
    std::vector<std::array<double, 12>> got, want;
    for (int k = 0; k < 400; ++k) {
      const double rho = 0.05 + 0.95 * std::fmod(0.377 * k, 1.0);
      const double theta = 6.2 * std::fmod(0.618 * k + 0.1, 1.0);
      const double phi = 0.99 * hi[2] * std::fmod(0.271 * k + 0.3, 1.0);
      sv::SplintVmecResult v;
      sv::splint_vmec_data(st, rho * rho, theta, phi, v);
      const double drho_ds = 0.5 / rho;
      got.push_back({v.R, v.dR_ds, v.dR_dt, v.dR_dp, v.Z, v.dZ_ds, v.dZ_dt, v.dZ_dp, v.alam,
                     v.dl_ds, v.dl_dt, v.dl_dp});
      std::array<double, 12> w{};
      for (int q = 0; q < 3; ++q) {
        double y;
        std::array<double, 3> dy;
        vorn::interpolate::evaluate_splines_3d_der(full[q], {rho, theta, phi}, y, dy);
        w[4 * q] = y;
        w[4 * q + 1] = dy[0] * drho_ds;
        w[4 * q + 2] = dy[1];
        w[4 * q + 3] = dy[2];
      }
      want.push_back(w);
    }
    // Scale of each quantity and derivative: its largest magnitude, for a
    // derivative at least the quantity's over the coordinate's range (a
    // nearly constant direction has only rounding in its derivative).
    std::array<double, 12> scale{};
    for (const auto& w : want) {
      for (int j = 0; j < 12; ++j) scale[j] = std::max(scale[j], std::abs(w[j]));
    }
    const double range[4] = {1.0, 1.0, kTwoPi, kTwoPi / st.nper};
    for (int j = 0; j < 12; ++j) {
      if (j % 4 != 0) scale[j] = std::max(scale[j], scale[j - j % 4] / range[j % 4]);
    }
    for (int j = 0; j < 12; ++j) {
      double worst = 0.0;
      for (std::size_t k = 0; k < got.size(); ++k) {
        worst = std::max(worst, std::abs(got[k][j] - want[k][j]) / scale[j]);
      }
      // Values to 1e-12; derivatives to 2e-12 (the phi derivatives of the
      // nearly axisymmetric parts reach 1.8e-12).
      EXPECT_LT(worst, j % 4 == 0 ? 1e-12 : 2e-12) << "quantity " << j / 4 << " derivative " << j % 4;
    }
  }
}

// R and Z against the Fourier series of the file on its own surfaces: exact
// at grid angles on the boundary, which is a point of the rho grid as well;
// to spline accuracy inside (the surfaces s = j/15 lie between rho grid
// points) and between the angular grid points.
TEST(VmecSpline, ValuesAreTheFourierSeriesOfTheFile) {
  EquilibriumStore& st = li383();
  const std::string path = shared_file("wout_li383_low_res.nc");
  const auto xm = read_var(path, "xm"), xn = read_var(path, "xn");
  const auto rmnc = read_var(path, "rmnc"), zmns = read_var(path, "zmns");
  const std::size_t n = xm.size();
  const struct {
    int j;
    double tol;  // cm
  } surfaces[] = {{15, 1e-9}, {8, 1e-4}, {3, 1e-4}};
  constexpr double kOffGridTol = 1e-4;  // cm, about 1e-6 relative
  for (const auto& surf : surfaces) {
    for (const double theta : {0.0, 3 * st.h_theta, 2.1}) {
      for (const double phi : {0.0, 7 * st.h_phi, 0.93}) {
        const double tol = (theta == 2.1 || phi == 0.93) ? kOffGridTol : surf.tol;
        double r = 0, z = 0;
        for (std::size_t l = 0; l < n; ++l) {
          const double a = xm[l] * theta - xn[l] * phi;
          r += rmnc[l + n * surf.j] * std::cos(a);
          z += zmns[l + n * surf.j] * std::sin(a);
        }
        sv::SplintVmecResult p;
        sv::splint_vmec_data(st, surf.j / 15.0, theta, phi, p);
        EXPECT_NEAR(p.R, 100.0 * r, tol) << surf.j << " " << theta << " " << phi;
        EXPECT_NEAR(p.Z, 100.0 * z, tol) << surf.j << " " << theta << " " << phi;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Axis healing of single profiles
// ---------------------------------------------------------------------------

TEST(VmecHealing, ProfileRhoToTheMTimesLinearInSIsReproduced) {
  EquilibriumStore st;  // settings: spline order 5
  const std::int32_t n = 16;
  for (const bool quadratic : {true, false}) {
    st.old_axis_healing = quadratic;
    for (const std::int32_t m : {0, 1, 2, 3, 4, 6}) {
      SCOPED_TRACE("m = " + std::to_string(m) + (quadratic ? " quadratic" : " linear"));
      std::vector<double> in(n), out(n);
      for (std::int32_t i = 0; i < n; ++i) {
        const double s = double(i) / (n - 1);
        in[i] = std::pow(std::sqrt(s), m) * (0.7 - 1.3 * s);
      }
      sv::s_to_rho_healaxis(st, m, n, n, std::min(m, 4), in, out);
      for (std::int32_t j = 0; j < n; ++j) {
        const double rho = double(j) / (n - 1);
        EXPECT_NEAR(out[j], std::pow(rho, m) * (0.7 - 1.3 * rho * rho), 1e-13) << "j = " << j;
      }
    }
  }
}

TEST(VmecHealing, InnermostPointsAreReplaced) {
  EquilibriumStore st;
  const std::int32_t n = 12;
  auto heal = [&](std::int32_t m, const std::vector<double>& in) {
    std::vector<double> out(n);
    sv::s_to_rho_healaxis(st, m, n, n, std::min(m, 4), in, out);
    return out;
  };
  // m = 0: the axis value is the parabola through points 2, 3 and 4; for a
  // quadratic in s that is its exact axis value, whatever the file says.
  std::vector<double> quad(n);
  for (std::int32_t i = 0; i < n; ++i) {
    const double s = double(i) / (n - 1);
    quad[i] = 2.0 + 0.5 * s - 3.0 * s * s;
  }
  quad[0] = 1e6;
  EXPECT_NEAR(heal(0, quad)[0], 2.0, 1e-12);

  // m >= 4: the four innermost points do not matter, the fifth does.
  std::vector<double> prof(n);
  for (std::int32_t i = 0; i < n; ++i) prof[i] = std::pow(double(i) / (n - 1), 2.5) * (1.0 + i);
  const auto reference = heal(5, prof);
  auto changed = prof;
  for (int i = 0; i < 4; ++i) changed[i] = -42.0 * (i + 1);
  EXPECT_EQ(heal(5, changed), reference);
  changed[4] *= 1.5;
  EXPECT_NE(heal(5, changed), reference);
}

TEST(VmecHealing, SmoothnessTestFindsTheLastRoughPoint) {
  const std::int32_t n = 30;
  std::vector<double> a(n);
  for (std::int32_t i = 0; i < n; ++i) {
    const double s = double(i) / (n - 1);
    a[i] = std::pow(s, 1.5) * (1.0 + s);  // rho^3 (1 + s)
  }
  std::int32_t nheal = 0;
  sv::determine_nheal_for_axis(3, n, a, nheal);
  EXPECT_EQ(nheal, 2);  // smooth: nothing found
  for (const std::int32_t p : {3, 10, 18}) {
    auto spiked = a;
    spiked[p - 1] *= 5.0;  // point p (one-based)
    sv::determine_nheal_for_axis(3, n, spiked, nheal);
    EXPECT_EQ(nheal, p);
  }
  sv::determine_nheal_for_axis(3, 13, a, nheal);  // too few points to test
  EXPECT_EQ(nheal, 1);
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

std::vector<double> as_vector(const sv::SplintVmecResult& p) {
  return {p.A_phi, p.A_theta, p.dA_phi_ds, p.dA_theta_ds, p.aiota, p.R, p.Z, p.alam, p.dR_ds,
          p.dR_dt, p.dR_dp, p.dZ_ds, p.dZ_dt, p.dZ_dp, p.dl_ds, p.dl_dt, p.dl_dp};
}

void expect_same_point(EquilibriumStore& st, double s, double t1, double p1, double t2,
                       double p2) {
  sv::SplintVmecResult a, b;
  sv::splint_vmec_data(st, s, t1, p1, a);
  sv::splint_vmec_data(st, s, t2, p2, b);
  const auto va = as_vector(a), vb = as_vector(b);
  for (std::size_t q = 0; q < va.size(); ++q) {
    EXPECT_TRUE(std::isfinite(va[q]));
    EXPECT_NEAR(va[q], vb[q], 1e-9 * (1.0 + std::abs(va[q]))) << "output " << q;
  }
}

TEST(VmecEvaluation, PeriodicInBothAngles) {
  EquilibriumStore& st = li383();
  const double period = kTwoPi / st.nper;
  for (const double s : {0.05, 0.37, 1.0}) {
    SCOPED_TRACE(s);
    expect_same_point(st, s, -0.1, 0.2, kTwoPi - 0.1, 0.2);
    expect_same_point(st, s, 1.3, 0.2, 1.3 + 2 * kTwoPi, 0.2);
    expect_same_point(st, s, 1.3, 0.2, 1.3, 0.2 + period);
    expect_same_point(st, s, 1.3, -0.05, 1.3, period - 0.05);
    // A seam of the angular grid: the last cell against the first.
    expect_same_point(st, s, kTwoPi - 1e-12, 0.0, 0.0, period - 1e-12);
  }
}

// dA_phi/ds = -iota torflux: iota from the vector potential is the spline of
// the file's profile, equal to it on the grid; A_phi and its derivative are
// continuous across the grid points.
TEST(VmecEvaluation, IotaFromTheVectorPotential) {
  EquilibriumStore& st = li383();
  const auto iotaf = read_var(shared_file("wout_li383_low_res.nc"), "iotaf");
  sv::SplintVmecResult p, left, right;
  sv::splint_vmec_data(st, 1e-6, 0.0, 0.0, p);
  EXPECT_NEAR(p.A_phi, -st.torflux * 1e-6 * iotaf[0], 1e-9 * std::abs(st.torflux));
  for (std::size_t j = 1; j < iotaf.size(); ++j) {
    const double s = j * st.hs;
    sv::splint_vmec_data(st, s, 0.4, 0.1, p);
    EXPECT_NEAR(p.aiota, iotaf[j], 1e-12) << "surface " << j;
    EXPECT_DOUBLE_EQ(p.A_theta, s * st.torflux);
    EXPECT_EQ(p.dA_theta_ds, st.torflux);
    sv::splint_vmec_data(st, s * (1 - 1e-12), 0.4, 0.1, left);
    sv::splint_vmec_data(st, s * (1 + 1e-12), 0.4, 0.1, right);
    EXPECT_NEAR(left.A_phi, right.A_phi, 1e-9 * std::abs(st.torflux));
    EXPECT_NEAR(left.aiota, right.aiota, 1e-9);
  }
}

TEST(VmecEvaluation, BuildsTheSplinesOnFirstUse) {
  EquilibriumStore st;
  st.netcdffile = shared_file("wout_li383_low_res.nc");
  st.multharm = 3;
  sv::SplintVmecResult p;
  testing::internal::CaptureStdout();
  sv::splint_vmec_data(st, 0.5, 0.0, 0.0, p);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st.sa_phi.empty());
  EXPECT_GT(p.R, 100.0);  // cm
}

// Angular orders the kernels reject (they print "wrong spline order" and
// compute nothing) leave only the grid values: the evaluation must neither
// read uninitialised data, and the spline is constant on each angular cell.
TEST(VmecEvaluation, UnsupportedAngularOrderLeavesTheGridValues) {
  EquilibriumStore st;
  st.netcdffile = shared_file("wout_li383_low_res.nc");
  st.multharm = 2;
  st.ns_tp = 6;
  testing::internal::CaptureStdout();
  sv::spline_vmec_data(st);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" wrong spline order\n"), std::string::npos);
  // Three quantities, three radial Taylor coefficients, the grid value alone
  // in the angles.
  EXPECT_EQ(st.rzl.size(), 3u * 3 * st.ns * st.n_theta * st.n_phi);
  sv::SplintVmecResult corner, inside;
  const double theta = 2 * st.h_theta, phi = 3 * st.h_phi;
  sv::splint_vmec_data(st, 0.5, theta, phi, corner);
  sv::splint_vmec_data(st, 0.5, theta + 0.4 * st.h_theta, phi + 0.3 * st.h_phi, inside);
  EXPECT_TRUE(std::isfinite(corner.R) && corner.R > 100.0);
  EXPECT_EQ(inside.R, corner.R);
  EXPECT_EQ(inside.dR_dt, 0.0);
  EXPECT_EQ(inside.dZ_dp, 0.0);
}

TEST(VmecEvaluationDeathTest, NegativeOrderOrRefinementStops) {
  const struct {
    std::int32_t ns_a, ns_s, ns_tp, multharm;
  } cases[] = {{5, 5, -1, 3}, {5, -2, 5, 3}, {-1, 5, 5, 3},
               {5, 5, 5, -3}, {5, 5, 5, 0},  {5, 5, 2147483647, 3}};
  for (const auto& c : cases) {
    auto run = [&] {
      vorn_test::join_stdout_to_stderr();
      EquilibriumStore st;
      st.netcdffile = shared_file("wout_li383_low_res.nc");
      st.ns_a = c.ns_a;
      st.ns_s = c.ns_s;
      st.ns_tp = c.ns_tp;
      st.multharm = c.multharm;
      sv::spline_vmec_data(st);
      std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                "^ spline_vmec_data: spline order outside 0..64 or grid refinement below 1: [^\n]*\n"
                "ERROR STOP \n$");
  }
}

// ---------------------------------------------------------------------------
// Metric tensors
// ---------------------------------------------------------------------------

struct Geometry {
  double R, dR_ds, dR_dt, dR_dp, dZ_ds, dZ_dt, dZ_dp;
};
const Geometry kGeometries[] = {
    {142.0, 31.0, -12.5, 3.25, 4.0, 27.0, -1.5},
    {95.0, -8.0, 20.0, 0.0, 14.0, 2.0, 6.0},
};

TEST(VmecMetric, VmecMetricIsThatOfTheCylindricalEmbedding) {
  for (const auto& g : kGeometries) {
    sv::Matrix3 gV;
    double sqrtg = 0;
    sv::metric_tensor_vmec(g.R, g.dR_ds, g.dR_dt, g.dR_dp, g.dZ_ds, g.dZ_dt, g.dZ_dp, gV, sqrtg);
    // Covariant basis vectors in (R, R phi, Z) components.
    const double e[3][3] = {{g.dR_ds, 0.0, g.dZ_ds}, {g.dR_dt, 0.0, g.dZ_dt}, {g.dR_dp, g.R, g.dZ_dp}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(gV[i][j], e[i][0] * e[j][0] + e[i][1] * e[j][1] + e[i][2] * e[j][2], 1e-9);
    // Jacobian e_s . (e_theta x e_phi) in the right-handed (R, phi, Z) frame.
    const double triple = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                          e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                          e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
    EXPECT_NEAR(sqrtg, triple, 1e-9 * std::abs(triple));
  }
}

double det3(const sv::Matrix3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

sv::Matrix3 inverse3(const sv::Matrix3& m) {
  const double d = det3(m);
  sv::Matrix3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      r[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / d;
    }
  return r;
}

// The symmetry-flux metric against the gradient route: with
// vartheta = theta + lambda, grad vartheta = lambda_s grad s +
// (1 + lambda_theta) grad theta + lambda_phi grad phi, so the inverse metric
// is J gV^-1 J^T with J = d(s, vartheta, phi)/d(s, theta, phi).
TEST(VmecMetric, SymmetryFluxMetricMatchesTheGradients) {
  const double lambdas[][3] = {{0.0, 0.0, 0.0}, {0.3, -0.2, 0.7}, {-1.1, 0.45, -0.25}};
  for (const auto& g : kGeometries) {
    for (const auto& l : lambdas) {
      sv::Matrix3 gV, gS;
      double sqrtgV = 0, sqrtgS = 0;
      sv::metric_tensor_vmec(g.R, g.dR_ds, g.dR_dt, g.dR_dp, g.dZ_ds, g.dZ_dt, g.dZ_dp, gV,
                             sqrtgV);
      sv::metric_tensor_symflux(g.R, g.dR_ds, g.dR_dt, g.dR_dp, g.dZ_ds, g.dZ_dt, g.dZ_dp,
                                l[0], l[1], l[2], gS, sqrtgS);
      if (l[0] == 0.0 && l[1] == 0.0 && l[2] == 0.0) {
        EXPECT_EQ(gS, gV);
        EXPECT_EQ(sqrtgS, sqrtgV);
      }
      const sv::Matrix3 J = {{{1, 0, 0}, {l[0], 1 + l[1], l[2]}, {0, 0, 1}}};
      const sv::Matrix3 gVinv = inverse3(gV);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          double product = 0;  // (gS gS^-1)(i, j) with gS^-1 from the gradients
          for (int k = 0; k < 3; ++k) {
            double c = 0;
            for (int a = 0; a < 3; ++a)
              for (int b = 0; b < 3; ++b) c += J[k][a] * gVinv[a][b] * J[j][b];
            product += gS[i][k] * c;
          }
          EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-10) << i << j;
        }
      EXPECT_NEAR(sqrtgS * sqrtgS, det3(gS), 1e-9 * std::abs(det3(gS)));
      EXPECT_NEAR(sqrtgS * (1 + l[1]), sqrtgV, 1e-12 * std::abs(sqrtgV));
    }
  }
}

}  // namespace

namespace {

// The grid of the construction-stage tests: 9 radial points, 7 and 6 angular
// (both periodic), three quantities.
constexpr std::size_t kStageRadial = 9, kStageAngular = 7 * 6;
struct StageGrid {
  std::array<std::int32_t, 3> n;
  std::array<bool, 3> periodic;
  std::array<double, 3> h;
  std::int32_t nq;
  std::size_t npts;
};
const StageGrid kStageGrid{{9, 7, 6}, {false, true, true}, {0.125, kTwoPi / 6, kTwoPi / 15}, 3,
                           kStageRadial * kStageAngular};

// Layers first .. last-1 of `window` (laid out as a window of those layers)
// hold the numbers of the same layers of `full` bit for bit.
testing::AssertionResult window_matches(const std::vector<double>& window,
                                        const std::vector<double>& full, std::size_t block,
                                        int first, int last) {
  const std::size_t layers = static_cast<std::size_t>(last - first);
  for (std::size_t jk = 0; jk < kStageAngular; ++jk) {
    for (std::size_t i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last); ++i) {
      for (std::size_t m = 0; m < block; ++m) {
        const double got = window[m + block * ((i - first) + layers * jk)];
        const double want = full[m + block * (i + kStageRadial * jk)];
        if (got != want) {
          return testing::AssertionFailure() << "layer " << i << " point " << jk << " entry " << m
                                             << ": " << got << " != " << want;
        }
      }
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace

// The construction in two stages (angular passes, then the radial pass for a
// window of layers) gives the numbers of the one-stage construction bit for
// bit, for every order the kernels take and one they reject.
TEST(CompactSplineStages, LayersAreThoseOfTheFullConstruction) {
  namespace cs = vorn::compact_spline;
  const auto& [n, periodic, h, nq, npts] = kStageGrid;
  std::vector<double> values(npts * nq);
  for (std::size_t p = 0; p < values.size(); ++p) values[p] = std::sin(0.37 * p) + 0.01 * p;
  for (const std::array<std::int32_t, 3> order :
       {std::array<std::int32_t, 3>{5, 5, 5}, {3, 4, 5}, {4, 3, 3}, {5, 6, 5}}) {
    SCOPED_TRACE(order[0] * 100 + order[1] * 10 + order[2]);
    const std::size_t block = nq * cs::kept_per_point(order);
    std::vector<double> full(block * npts);
    testing::internal::CaptureStdout();  // a rejected order is reported
    cs::build_compact_3d(values.data(), n, order, periodic, h, nq, full.data());
    const std::size_t r1 = static_cast<std::size_t>(cs::kept_powers(order[1]));
    const std::size_t r2 = static_cast<std::size_t>(cs::kept_powers(order[2]));
    std::vector<double> angles(nq * r1 * r2 * npts);
    cs::build_compact_angles(values.data(), n, order, periodic, h, nq, angles.data());
    testing::internal::GetCapturedStdout();
    for (const auto& [first, last] : {std::pair{0, 9}, std::pair{0, 2}, std::pair{3, 6},
                                     std::pair{7, 9}}) {
      const std::size_t layers = static_cast<std::size_t>(last - first);
      std::vector<double> window(block * layers * 7 * 6);
      testing::internal::CaptureStdout();
      cs::build_compact_layers(angles.data(), n, order, periodic, h, nq, first, last,
                               window.data());
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(window_matches(window, full, block, first, last));
    }
  }
}

// The construction by windows for orders the kernels take runs the radial
// pass first and the angular passes per window: the same spline up to
// rounding (the passes are linear maps along different dimensions), and a
// window holds the numbers of the full window 0 .. N1 bit for bit.
TEST(CompactSplineStages, RadialFirstWindowsAgreeWithTheFullConstruction) {
  namespace cs = vorn::compact_spline;
  const auto& [n, periodic, h, nq, npts] = kStageGrid;
  // A smooth field, periodic in both angles (phi over 5 h3 = 2 pi / 3), like
  // R, Z and lambda of an equilibrium.
  std::vector<double> values(npts * nq);
  for (std::size_t q = 0; q < 3; ++q)
    for (std::size_t k = 0; k < 6; ++k)
      for (std::size_t j = 0; j < 7; ++j)
        for (std::size_t i = 0; i < 9; ++i) {
          const double rho = h[0] * i, theta = h[1] * j, phi = h[2] * k;
          values[i + 9 * (j + 7 * k) + npts * q] =
              (q + 1.0) + rho * rho * std::cos(theta + q) * (1.0 + 0.3 * std::sin(3 * phi - theta));
        }
  for (const std::array<std::int32_t, 3> order :
       {std::array<std::int32_t, 3>{5, 5, 5}, {3, 4, 5}, {4, 3, 3}, {5, 3, 4}}) {
    SCOPED_TRACE(order[0] * 100 + order[1] * 10 + order[2]);
    const std::size_t block = nq * cs::kept_per_point(order);
    std::vector<double> full(block * npts);
    cs::build_compact_3d(values.data(), n, order, periodic, h, nq, full.data());
    // A Taylor coefficient c(m1, m2, m3) adds c h1^m1 h2^m2 h3^m3 to the
    // values of its cells (the last radial point keeps the powers r1 + m1):
    // compared on that scale, relative to the largest value.
    const int r[3] = {cs::kept_powers(order[0]), cs::kept_powers(order[1]),
                      cs::kept_powers(order[2])};
    double fmax = 0.0;
    for (const double v : values) fmax = std::max(fmax, std::abs(v));
    auto weight = [&](std::size_t m) {
      const std::size_t e = m % block, i = (m / block) % 9;
      const int m1 = static_cast<int>(e / nq) % r[0], m2 = static_cast<int>(e / nq / r[0]) % r[1];
      const int m3 = static_cast<int>(e / nq / r[0] / r[1]);
      const int p1 = i == 8 ? r[0] + m1 : m1;
      return std::pow(h[0], p1) * std::pow(h[1], m2) * std::pow(h[2], m3);
    };
    std::vector<double> radial(nq * static_cast<std::size_t>(cs::kept_powers(order[0])) * npts);
    // In two parts, as a load does to give back the values it has used.
    cs::build_compact_first(values.data(), n, order, periodic, h, nq, 0, 17, radial.data());
    cs::build_compact_first(values.data(), n, order, periodic, h, nq, 17, 7 * 6, radial.data());
    std::vector<double> all(block * npts);
    cs::build_compact_window(radial.data(), n, order, periodic, h, nq, 0, 9, all.data());
    for (std::size_t m = 0; m < all.size(); ++m) {
      ASSERT_LT(std::abs(all[m] - full[m]) * weight(m), 1e-12 * fmax) << "entry " << m;
    }
    for (const auto& [first, last] : {std::pair{0, 2}, std::pair{3, 6}, std::pair{7, 9}}) {
      const std::size_t layers = static_cast<std::size_t>(last - first);
      std::vector<double> window(block * layers * 7 * 6);
      cs::build_compact_window(radial.data(), n, order, periodic, h, nq, first, last,
                               window.data());
      ASSERT_TRUE(window_matches(window, all, block, first, last));
    }
  }
}

// A store holding a window of layers evaluates like the full store inside
// the window and stops with a record outside it.
TEST(VmecEvaluationDeathTest, WindowOfLayersEvaluatesLikeTheFullStoreAndStopsOutside) {
  auto full = load("wout_li383_low_res.nc", 2);
  EquilibriumStore st;
  st.netcdffile = shared_file("wout_li383_low_res.nc");
  st.multharm = 2;
  testing::internal::CaptureStdout();
  sv::spline_vmec_data_by_layers(st);
  sv::spline_vmec_layers(st, 4, 8);
  testing::internal::GetCapturedStdout();
  for (const double s : {0.09, 0.15, 0.2}) {  // rho in cells 4..6 of 15
    ASSERT_GE(sv::radial_cell(st, s), 4);
    ASSERT_LE(sv::radial_cell(st, s), 6);
    sv::SplintVmecResult a, b;
    sv::splint_vmec_data(*full, s, 0.3, -0.2, a);
    sv::splint_vmec_data(st, s, 0.3, -0.2, b);
    EXPECT_EQ(a.R, b.R);
    EXPECT_EQ(a.dZ_ds, b.dZ_ds);
    EXPECT_EQ(a.dl_dp, b.dl_dp);
  }
  auto outside = [&] {
    vorn_test::join_stdout_to_stderr();
    sv::SplintVmecResult p;
    sv::splint_vmec_data(st, 0.8, 0.3, -0.2, p);
    std::exit(0);
  };
  EXPECT_EXIT(outside(), testing::ExitedWithCode(1),
              "^ splint_vmec_data: radial cell +13 +outside the built layers +4 +\\.\\. +7\n"
              "ERROR STOP \n$");
}
