// The Boozer field. One field, on wout_li383_low_res.nc, is shared by the
// tests of this process; everything that needs a process of its own (other
// files, stops, the state before loading) runs as a death test, re-executed
// in a fresh process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "boozer_validation.hpp"
#include "field/boozer_field.hpp"
#include "vmec/boozer_sub.hpp"
#include "support.hpp"

namespace {

using boozer_test::vmec_path;
using vorn::boozer_field::boozer_field_t;
namespace bs = vorn::boozer_sub;

// Each death test runs in a freshly started copy of this program, so that
// it sees the process state it sets up itself.
void fresh_process_death_tests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Standard output joins standard error, where death tests look.
void stdout_to_stderr() { vorn_test::join_stdout_to_stderr(); }

const char* const kLi383 = "wout_li383_low_res.nc";

class BoozerLi383 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (field_ != nullptr) return;
    wout_ = new boozer_test::WoutData(boozer_test::read_wout(vmec_path(kLi383)));
    auto kept = boozer_test::kept_points(wout_->ns);
    kept.push_back(1);
    field_ = new boozer_field_t();
    field_->keep_surface_tables(kept);
    field_->boozer_field_init(vmec_path(kLi383));
  }
  void SetUp() override { fresh_process_death_tests(); }

  static boozer_field_t* field_;
  static boozer_test::WoutData* wout_;
};
boozer_field_t* BoozerLi383::field_ = nullptr;
boozer_test::WoutData* BoozerLi383::wout_ = nullptr;

TEST_F(BoozerLi383, AgreesWithTheProfilesAndSpectrumOfTheFile) {
  EXPECT_EQ(field_->nfp, 3.0);
  EXPECT_EQ(field_->r, wout_->rmajor);
  // Boundary toroidal flux / 2 pi in Wb, with the sign of the file's "phi".
  EXPECT_NEAR(field_->psi_tor_edge, wout_->phi.back() / (2.0 * M_PI), 1e-14);
  EXPECT_FALSE(field_->fixed_to_surface);

  const auto f = boozer_test::validate(*field_, *wout_);
  EXPECT_LT(f.iota, 1e-12);
  EXPECT_LT(f.bcovar_theta, 1e-3);
  EXPECT_LT(f.bcovar_phi, 3e-3);
  EXPECT_LT(f.unit_vector, 1e-13);
  EXPECT_LT(f.periodicity, 1e-11);
  EXPECT_LT(f.bmod_extremes, 1.5e-2);
  // The force balance of this coarse, loosely converged equilibrium (force
  // residual 9e-7) holds only to about 10 %; it is checked on the other files.
}

TEST_F(BoozerLi383, TablesOfTheTransformation) {
  const auto& tables = field_->state().kept_tables;
  ASSERT_EQ(tables.size(), 4u);
  const auto& c = field_->state().coords;
  for (const auto& t : tables) {
    // The first radial point is taken just off the axis.
    const double rho = t.radial_index == 1 ? 0.001 : (t.radial_index - 1) * c.hs_B;
    EXPECT_DOUBLE_EQ(t.s, rho * rho);
    EXPECT_EQ(t.bcovar_theta, c.bcovar_theta(t.radial_index));
    EXPECT_EQ(t.bcovar_phi, c.bcovar_phi(t.radial_index));
    // The shifts vanish at the origin, and the potential is periodic.
    EXPECT_NEAR(t.dphi[0], 0.0, 1e-15);
    const auto nt = static_cast<std::size_t>(t.n_theta), np = static_cast<std::size_t>(t.n_phi);
    for (std::size_t j = 0; j < nt; ++j) {
      EXPECT_NEAR(t.potential[j + nt * (np - 1)], t.potential[j], 1e-9 * std::abs(t.bcovar_phi));
    }
    for (std::size_t k = 0; k < np; ++k) {
      EXPECT_NEAR(t.potential[nt - 1 + nt * k], t.potential[nt * k], 1e-9 * std::abs(t.bcovar_phi));
    }
  }
  EXPECT_EQ(c.n_theta_B, 10);  // m_max 3 times the refinement 3, plus 1
  EXPECT_EQ(c.n_phi_B, 28);    // n_max 9 times 3, plus 1
}

// Every derivative of splint_boozer_coord against central differences of the
// quantity (or of its first derivatives) it differentiates.
TEST_F(BoozerLi383, DerivativesMatchFiniteDifferences) {
  auto at = [](double s, double th, double ph) {
    bs::BoozerPoint p;
    bs::splint_boozer_coord(field_->state(), s, th, ph, bs::DerivativeMode::second, p);
    return p;
  };
  struct Quantity {
    const char* name;
    std::function<double(const bs::BoozerPoint&)> value;
    std::function<std::array<double, 3>(const bs::BoozerPoint&)> first;
    std::function<std::array<double, 6>(const bs::BoozerPoint&)> second;
  };
  auto radial = [](double dv, double d2v) {
    return std::pair{std::array<double, 3>{dv, 0.0, 0.0}, std::array<double, 6>{d2v, 0, 0, 0, 0, 0}};
  };
  const Quantity quantities[] = {
      {"Bmod", [](const auto& p) { return p.Bmod; }, [](const auto& p) { return p.dBmod; },
       [](const auto& p) { return p.d2Bmod; }},
      {"B_s", [](const auto& p) { return p.Br; }, [](const auto& p) { return p.dBr; },
       [](const auto& p) { return p.d2Br; }},
      {"I", [](const auto& p) { return p.Bth; },
       [&](const auto& p) { return radial(p.dBth, p.d2Bth).first; },
       [&](const auto& p) { return radial(p.dBth, p.d2Bth).second; }},
      {"G", [](const auto& p) { return p.Bph; },
       [&](const auto& p) { return radial(p.dBph, p.d2Bph).first; },
       [&](const auto& p) { return radial(p.dBph, p.d2Bph).second; }},
      {"A_phi", [](const auto& p) { return p.A_phi; },
       [&](const auto& p) { return radial(p.dA_phi_ds, p.d2A_phi_ds2).first; },
       [&](const auto& p) { return radial(p.dA_phi_ds, p.d2A_phi_ds2).second; }},
  };
  const std::array<double, 3> h{1e-5, 1e-5, 1e-5};
  // (derivative index pair) -> position in the six second derivatives
  const int pos[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  for (const std::array<double, 3> x : {std::array<double, 3>{0.31, 0.4, 0.7},
                                        std::array<double, 3>{0.77, 5.2, 1.9},
                                        std::array<double, 3>{0.12, -2.0, 0.05}}) {
    const auto p0 = at(x[0], x[1], x[2]);
    for (const auto& q : quantities) {
      const auto d1 = q.first(p0);
      const auto d2 = q.second(p0);
      for (int d = 0; d < 3; ++d) {
        auto xp = x, xm = x;
        xp[d] += h[d];
        xm[d] -= h[d];
        const auto pp = at(xp[0], xp[1], xp[2]), pm = at(xm[0], xm[1], xm[2]);
        const double fd = (q.value(pp) - q.value(pm)) / (2 * h[d]);
        EXPECT_NEAR(d1[d], fd, 1e-6 * (std::abs(fd) + std::abs(q.value(p0))))
            << q.name << " d/dx" << d << " at " << x[0];
        const auto dp = q.first(pp), dm = q.first(pm);
        for (int e = 0; e < 3; ++e) {
          const double fd2 = (dp[e] - dm[e]) / (2 * h[d]);
          EXPECT_NEAR(d2[pos[d][e]], fd2, 1e-5 * (std::abs(fd2) + std::abs(d1[e]) + std::abs(q.value(p0))))
              << q.name << " d2/dx" << d << "dx" << e << " at " << x[0];
        }
      }
    }
    // The iota of the outputs is the file's profile.
    EXPECT_NEAR(-p0.dA_phi_ds / p0.dA_theta_ds, field_->get_iota(x[0]), 1e-15);

    // Mode 0 computes first derivatives only, mode 1 adds the s-s entries.
    bs::BoozerPoint p1, pz;
    bs::splint_boozer_coord(field_->state(), x[0], x[1], x[2], bs::DerivativeMode::second_ss, p1);
    bs::splint_boozer_coord(field_->state(), x[0], x[1], x[2], bs::DerivativeMode::first, pz);
    for (const auto* p : {&p1, &pz}) {
      EXPECT_DOUBLE_EQ(p->Bmod, p0.Bmod);
      EXPECT_DOUBLE_EQ(p->Br, p0.Br);
      for (int d = 0; d < 3; ++d) EXPECT_NEAR(p->dBmod[d], p0.dBmod[d], 1e-12 * std::abs(p0.Bmod));
    }
    EXPECT_EQ(pz.d3A_phi_ds3, 0.0);
    EXPECT_EQ(pz.d2Bth, 0.0);
    EXPECT_EQ(pz.d2Bph, 0.0);
    EXPECT_NE(p1.d3A_phi_ds3, 0.0);
    EXPECT_DOUBLE_EQ(p1.d2Bth, p0.d2Bth);
    EXPECT_DOUBLE_EQ(p1.d2Bmod[0], p0.d2Bmod[0]);
    EXPECT_DOUBLE_EQ(p1.d2Br[0], p0.d2Br[0]);
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(pz.d2Bmod[j], 0.0);
      EXPECT_EQ(pz.d2Br[j], 0.0);
      if (j > 0) {
        EXPECT_EQ(p1.d2Bmod[j], 0.0);
        EXPECT_EQ(p1.d2Br[j], 0.0);
      }
    }
  }
}

// The field operations against evaluate, and evaluate's derived outputs
// against differences of its own outputs.
TEST_F(BoozerLi383, FieldOperationsAndEvaluate) {
  boozer_field_t f = *field_;
  const double s = 0.43;
  f.fix_to_surface(s);
  EXPECT_TRUE(f.fixed_to_surface);
  EXPECT_EQ(f.fixed_stor, s);
  EXPECT_EQ(f.rel_accuracy_b(), 1e-9);
  const auto copy = f.clone();
  ASSERT_NE(dynamic_cast<boozer_field_t*>(copy.get()), nullptr);
  EXPECT_EQ(dynamic_cast<boozer_field_t&>(*copy).fixed_stor, s);

  struct Out {
    double bmod, sqrtg;
    std::array<double, 3> bder, hcovar, hctrvr, hcurl;
  };
  auto ev = [&](double ss, double th, double ph) {
    Out o{};
    f.evaluate({ss, th, ph}, o.bmod, o.sqrtg, o.bder, o.hcovar, o.hctrvr, o.hcurl);
    return o;
  };
  const double iota = f.get_iota(s);
  double bt = 0.0, bp = 0.0;
  f.get_covariant_components(bt, bp);
  for (const auto& [th, ph] : {std::pair{0.3, 0.2}, std::pair{2.9, -1.4}, std::pair{-4.0, 7.5}}) {
    const Out o = ev(s, th, ph);
    double b1 = 0.0, b2 = 0.0, b3 = 0.0, sqrtg = 0.0, ns = 0.0;
    std::array<double, 3> db2{}, db3{};
    f.compute_b_mod(th, ph, b1);
    f.compute_b_and_db_dx(th, ph, b2, db2);
    f.compute_b_sqrtg_db_dx(th, ph, b3, sqrtg, db3);
    f.compute_nabla_s(th, ph, ns);
    // The surface operations evaluate the slice of the splines at s: the
    // full evaluation up to rounding (1e-13 relative; the derivatives
    // relative to |B| over the angular and radial ranges).
    auto same = [](double a, double b, double scale) { EXPECT_NEAR(a, b, 1e-13 * scale); };
    same(b1, o.bmod, o.bmod);
    EXPECT_EQ(b2, b1);
    EXPECT_EQ(b3, b1);
    same(sqrtg, o.sqrtg, std::abs(o.sqrtg));
    for (int d = 0; d < 3; ++d) {
      same(db2[d], o.bmod * o.bder[d], std::max(std::abs(o.bmod * o.bder[d]), o.bmod));
      EXPECT_EQ(db3[d], db2[d]);
    }
    bs::BoozerPoint p;
    bs::splint_boozer_coord(field_->state(), s, th, ph, bs::DerivativeMode::first, p);
    same(ns, p.sqrt_g_ss / 0.01, ns);
    EXPECT_EQ(o.bmod, p.Bmod * 1e-4);
    // Covariant components of b = B/|B| in m: (B_s, I, G)/|B|.
    EXPECT_NEAR(o.hcovar[1] * o.bmod, bt, 1e-14);
    EXPECT_NEAR(o.hcovar[2] * o.bmod, bp, 1e-14);

    // Along a field line the derivative is iota dB/dtheta + dB/dphi.
    const double h = 1e-5;
    double bplus = 0.0, bminus = 0.0;
    f.compute_b_mod(th + iota * h, ph + h, bplus);
    f.compute_b_mod(th - iota * h, ph - h, bminus);
    EXPECT_NEAR(iota * db2[1] + db2[2], (bplus - bminus) / (2 * h), 1e-6 * o.bmod);

    // Radial derivative of |B| and the curl of b, from differences of
    // evaluate: (curl b)^i = eps^{ijk} d_j b_k / sqrt(g).
    std::array<std::array<double, 3>, 3> dcov{};  // dcov[j][k] = d_j hcovar_k
    for (int j = 0; j < 3; ++j) {
      std::array<double, 3> xp{s, th, ph}, xm{s, th, ph};
      xp[j] += h;
      xm[j] -= h;
      const Out op = ev(xp[0], xp[1], xp[2]), om = ev(xm[0], xm[1], xm[2]);
      EXPECT_NEAR(o.bder[j], (op.bmod - om.bmod) / (2 * h) / o.bmod, 1e-6) << "bder " << j;
      for (int k = 0; k < 3; ++k) dcov[j][k] = (op.hcovar[k] - om.hcovar[k]) / (2 * h);
    }
    const std::array<double, 3> curl{(dcov[1][2] - dcov[2][1]) / o.sqrtg,
                                     (dcov[2][0] - dcov[0][2]) / o.sqrtg,
                                     (dcov[0][1] - dcov[1][0]) / o.sqrtg};
    const double scale = std::abs(o.hcurl[0]) + std::abs(o.hcurl[1]) + std::abs(o.hcurl[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(o.hcurl[i], curl[i], 1e-5 * scale) << "hcurl " << i;
  }

  // Moving the surface redoes the slice; a surface set directly through
  // fixed_stor (no slice of it) is evaluated in full.
  for (const double s2 : {0.61, 0.02, 1.0}) {
    f.fix_to_surface(s2);
    const Out o = ev(s2, 1.1, 0.4);
    double b = 0.0;
    std::array<double, 3> db{};
    f.compute_b_and_db_dx(1.1, 0.4, b, db);
    EXPECT_NEAR(b, o.bmod, 1e-13 * o.bmod) << s2;
    for (int d = 0; d < 3; ++d) {
      EXPECT_NEAR(db[d], o.bmod * o.bder[d], 1e-13 * std::max(std::abs(db[d]), o.bmod)) << s2;
    }
  }
  f.fixed_stor = 0.27;
  double b = 0.0;
  f.compute_b_mod(1.1, 0.4, b);
  EXPECT_EQ(b, ev(0.27, 1.1, 0.4).bmod);
}

TEST_F(BoozerLi383, EvaluationsAllocateNothing) {
  boozer_field_t f = *field_;
  f.fix_to_surface(0.37);
  double b = 0.0, sqrtg = 0.0, sum = 0.0;
  std::array<double, 3> db{}, h1{}, h2{}, h3{};
  const long before = boozer_test::allocation_count();
  for (int i = 0; i < 100; ++i) {
    const double th = 0.1 * i, ph = 0.07 * i;
    f.compute_b_mod(th, ph, b);
    f.compute_b_and_db_dx(th, ph, b, db);
    f.compute_b_sqrtg_db_dx(th, ph, b, sqrtg, db);
    f.compute_nabla_s(th, ph, b);
    f.get_covariant_components(b, sqrtg);
    f.evaluate({0.2, th, ph}, b, sqrtg, db, h1, h2, h3);
    sum += b + f.get_iota(0.01 * i + 0.001);
    for (const int mode : {0, 1, 2}) {
      bs::BoozerPoint p;
      bs::splint_boozer_coord(field_->state(), 0.5, th, ph, mode, p);
      sum += p.Bmod;
    }
  }
  EXPECT_EQ(boozer_test::allocation_count() - before, 0);
  EXPECT_TRUE(std::isfinite(sum));
  // The counter does see allocations.
  const auto probe = std::make_unique<double>(sum);
  EXPECT_EQ(boozer_test::allocation_count() - before, 1);
}

// The end of the radial range is the last cell of every spline.
TEST_F(BoozerLi383, BoundarySurfaceIsFinite) {
  for (const int mode : {0, 1, 2}) {
    bs::BoozerPoint p;
    bs::splint_boozer_coord(field_->state(), 1.0, 0.7, 0.3, mode, p);
    for (const double v : {p.A_phi, p.dA_phi_ds, p.d2A_phi_ds2, p.d3A_phi_ds3, p.Bth, p.dBth,
                           p.d2Bth, p.Bph, p.dBph, p.d2Bph, p.Bmod, p.sqrt_g_ss, p.Br}) {
      EXPECT_TRUE(std::isfinite(v));
    }
    for (const double v : p.dBmod) EXPECT_TRUE(std::isfinite(v));
    for (const double v : p.d2Bmod) EXPECT_TRUE(std::isfinite(v));
    for (const double v : p.dBr) EXPECT_TRUE(std::isfinite(v));
    for (const double v : p.d2Br) EXPECT_TRUE(std::isfinite(v));
  }
  EXPECT_NEAR(field_->get_iota(1.0), wout_->iotaf.back(), 1e-12);
}

// ---------------------------------------------------------------------------
// Stops of a loaded field.

// After the reset the evaluation finds no splines, as before the load.
TEST_F(BoozerLi383, ResetReleasesTheSplines) {
  EXPECT_EXIT(
      {
        bs::BoozerState st;
        st.coords.use_B_r = true;
        bs::get_boozer_coordinates(st, vmec_path(kLi383));
        bs::reset_boozer_batch_splines(st);
        if (!st.field3d_batch_spline.data.empty()) std::exit(2);
        bs::BoozerPoint p;
        bs::splint_boozer_coord(st, 0.5, 0.0, 0.0, bs::DerivativeMode::first, p);
      },
      ::testing::ExitedWithCode(1), "ERROR STOP splint_boozer_coord: Aphi batch spline not initialized");
}

TEST_F(BoozerLi383, SecondInitialisationIsRefused) {
  for (const char* file : {kLi383, "no_such_file.nc"}) {
    EXPECT_EXIT(
        {
          boozer_field_t other;
          other.boozer_field_init(vmec_path(file));
        },
        ::testing::ExitedWithCode(1),
        "ERROR STOP boozer_field_init: a Boozer field is already loaded; only one can be "
        "active at a time \\(singleton\\)\\.");
  }
}

TEST_F(BoozerLi383, SurfaceOperationsNeedASurface) {
  const boozer_field_t f;  // initialised process, no surface chosen
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  double b = 0.0, sqrtg = 0.0, x = 0.0;
  std::array<double, 3> db{};
  const Case cases[] = {
      {[&] { f.compute_b_mod(0.1, 0.2, b); }, "compute_B_mod: call fix_stor first"},
      {[&] { f.compute_b_and_db_dx(0.1, 0.2, b, db); }, "compute_B_and_dB_dx: call fix_stor first"},
      {[&] { f.compute_b_sqrtg_db_dx(0.1, 0.2, b, sqrtg, db); },
       "compute_B_sqrtg_dB_dx: call fix_stor first"},
      {[&] { f.get_covariant_components(b, x); }, "get_covariant_components: call fix_stor first"},
      {[&] { f.compute_nabla_s(0.1, 0.2, x); }, "compute_nabla_s: call fix_to_surface first"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), std::string("ERROR STOP ") + c.message);
  }
}

// ---------------------------------------------------------------------------
// Processes of their own.

class BoozerOwnProcess : public ::testing::Test {
 protected:
  void SetUp() override { fresh_process_death_tests(); }
};

TEST_F(BoozerOwnProcess, EvaluationBeforeInitialisationStops) {
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const char* const not_loaded = "boozer_field_evaluate: field not initialized. Call boozer_field_init first!";
  const char* const no_aphi = "splint_boozer_coord: Aphi batch spline not initialized";
  auto fixed = [] {
    boozer_field_t f;
    f.fix_to_surface(0.5);
    return f;
  };
  const Case cases[] = {
      {[] {
         boozer_field_t f;
         double b = 0.0, g = 0.0;
         std::array<double, 3> a{}, c{}, d{}, e{};
         f.evaluate({0.5, 0.1, 0.2}, b, g, a, c, d, e);
       },
       not_loaded},
      {[&] {
         double b = 0.0;
         fixed().compute_b_mod(0.1, 0.2, b);
       },
       not_loaded},
      {[] {  // the surface is checked before the initialisation
         double b = 0.0;
         boozer_field_t().compute_b_mod(0.1, 0.2, b);
       },
       "compute_B_mod: call fix_stor first"},
      {[] { boozer_field_t().get_iota(0.5); }, no_aphi},
      {[&] {
         double b = 0.0, c = 0.0;
         fixed().get_covariant_components(b, c);
       },
       no_aphi},
      {[&] {
         double n = 0.0;
         fixed().compute_nabla_s(0.1, 0.2, n);
       },
       no_aphi},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), std::string("ERROR STOP ") + c.message);
  }
}

TEST_F(BoozerOwnProcess, AxisymmetricFileEndsTheProcessWithMinusOne) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        boozer_field_t().boozer_field_init(vmec_path("wout_circular_tokamak.nc"));
      },
      ::testing::ExitedWithCode(255), "Spline not supported for a Phi period of 1, exiting...");
}

TEST_F(BoozerOwnProcess, MissingFileIsReportedAndStops) {
  const std::string path = vmec_path("wout_does_not_exist.nc");
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        boozer_field_t().boozer_field_init(path);
      },
      ::testing::ExitedWithCode(1),
      "^ new_allocate_vmec_stuff: could not find VMEC NetCDF file\n [^\n]+\n " + path +
          "\nERROR STOP");
}

// The A_phi spline is taken over after the transformation; its order is
// checked there.
TEST_F(BoozerOwnProcess, AphiOrderOutsideRangeStopsAfterTheTransformation) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        bs::BoozerState st;
        st.store.ns_a = 6;
        bs::get_boozer_coordinates(st, vmec_path(kLi383));
      },
      ::testing::ExitedWithCode(1),
      " done\nERROR STOP build_boozer_aphi_batch_spline: spline order must be 3\\.\\.5");
}

// The side file of the axis healing is cleaned up, and only when the load
// made it: a user's own file of that name stays as it was.
TEST_F(BoozerOwnProcess, HealaxisSideFile) {
  for (const bool users_file : {false, true}) {
    EXPECT_EXIT(
        {
          const auto dir = std::filesystem::temp_directory_path() /
                           ("vorn_boozer_heal_" + std::to_string(getpid()));
          std::filesystem::create_directories(dir);
          std::filesystem::current_path(dir);
          if (users_file) std::ofstream("healaxis.dat") << "kept\n";
          boozer_field_t().boozer_field_init(vmec_path(kLi383));
          std::string content;
          const bool exists = std::filesystem::exists("healaxis.dat");
          if (exists) std::getline(std::ifstream("healaxis.dat"), content);
          std::filesystem::remove_all(dir);
          if (exists != users_file || (users_file && content != "kept")) {
            std::fprintf(stderr, "healaxis.dat exists %d content '%s'\n", exists, content.c_str());
            std::exit(2);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << (users_file ? "with" : "without") << " a file of the user";
  }
}

// Other spline orders and grid refinements: the Lagrange stencil, the
// integration weights and the spline orders of the tables follow them.
// (Angular order 4 is left out: periodic quartic splines already represent
// the VMEC geometry of this file several times worse than orders 3 and 5,
// and not at all on grids with an odd number of points.)
TEST_F(BoozerOwnProcess, OtherOrdersAndRefinements) {
  struct Setting {
    std::int32_t radial, angular, refinement;
  };
  for (const Setting c : {Setting{3, 3, 4}, Setting{4, 5, 3}, Setting{5, 5, 6}}) {
    EXPECT_EXIT(
        {
          const auto wout = boozer_test::read_wout(vmec_path(kLi383));
          boozer_field_t field;
          field.boozer_field_init(vmec_path(kLi383), c.radial, c.angular, c.refinement);
          const auto& st = field.state();
          const auto f = boozer_test::validate(field, wout);
          std::fprintf(stderr, "iota %.2e I %.2e G %.2e unit %.2e periodic %.2e extremes %.2e\n",
                       f.iota, f.bcovar_theta, f.bcovar_phi, f.unit_vector, f.periodicity,
                       f.bmod_extremes);
          const bool ok = st.coords.ns_s_B == c.radial && st.coords.ns_tp_B == c.angular &&
                          st.coords.n_theta_B == 3 * c.refinement + 1 && f.iota < 1e-12 &&
                          f.bcovar_theta < 1e-3 && f.bcovar_phi < 3e-3 && f.unit_vector < 1e-13 &&
                          f.periodicity < 1e-11 && f.bmod_extremes < 1.5e-2;
          std::exit(ok && !std::getenv("BOOZER_SHOW") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << "orders " << c.radial << ", " << c.angular << ", refinement " << c.refinement;
  }
}

struct FileCase {
  const char* file;
  double bcovar_theta, bcovar_phi, bmod_extremes;  // tolerances
  bool carries_current;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.file; }

class BoozerOtherFiles : public ::testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override { fresh_process_death_tests(); }
};

// The validation of the li383 field, on files of higher resolution, and the
// identity the Boozer angle shifts rest on. wout_10x10_asym.nc carries a
// toroidal current, so the term I lambda of the shift is visible there.
TEST_P(BoozerOtherFiles, AgreesWithTheFileAndTheBoozerIdentity) {
  const FileCase c = GetParam();
  EXPECT_EXIT(
      {
        const auto wout = boozer_test::read_wout(vmec_path(c.file));
        boozer_field_t field;
        field.keep_surface_tables(boozer_test::kept_points(wout.ns));
        field.boozer_field_init(vmec_path(c.file));
        const auto f = boozer_test::validate(field, wout);
        const auto id = boozer_test::covariant_identity(field.state());
        std::fprintf(stderr,
                     "iota %.2e I %.2e G %.2e unit %.2e periodic %.2e extremes %.2e "
                     "identity theta %.2e (signal %.2e) phi %.2e (signal %.2e) line mean %.2e force %.2e\n",
                     f.iota, f.bcovar_theta, f.bcovar_phi, f.unit_vector, f.periodicity,
                     f.bmod_extremes, id.theta, id.theta_signal, id.phi, id.phi_signal,
                     id.line_mean, f.force_balance);
        const bool ok = f.iota < 1e-12 && f.bcovar_theta < c.bcovar_theta &&
                        f.bcovar_phi < c.bcovar_phi && f.unit_vector < 1e-13 &&
                        f.periodicity < 1e-11 && f.bmod_extremes < c.bmod_extremes &&
                        f.force_balance < 5e-3 && id.theta < 1e-3 && id.phi < 1e-3 &&
                        (!c.carries_current || (id.theta_signal > 10 * id.theta &&
                                                id.phi_signal > 10 * id.phi));
        // With BOOZER_SHOW set the figures are shown as a failure.
        std::exit(ok && !std::getenv("BOOZER_SHOW") ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BoozerOtherFiles,
    ::testing::Values(FileCase{"wout_10x10_asym.nc", 1e-4, 3e-3, 3e-3, true},
                      FileCase{"wout_LandremanPaul2021_QA_lowres.nc", 1e-4, 1e-4, 3e-4, false}),
    [](const auto& info) {
      return std::string(info.param.file).find("asym") != std::string::npos ? "asym" : "qa";
    });

}  // namespace

namespace {

// The symmetry check of flock construction compares max|B(theta, phi) -
// B(-theta, -phi)|/B along the line through the origin with the field's
// symmetry_tolerance. A symmetric file must pass on every surface up to the
// boundary, where the representation's own asymmetry is largest (about 1e-9:
// more than rel_accuracy_b on some files); the non-symmetric file must fail.
// The tolerance follows the grid: 2.5e-3 for li383 at the library's default
// refinement 3 (where |B| itself is 5e-2 off), 2e-6 for the QA file.
struct SymmetryCase {
  const char* file;
  bool symmetric;
};

class BoozerSymmetryTolerance : public ::testing::TestWithParam<SymmetryCase> {
 protected:
  void SetUp() override { fresh_process_death_tests(); }
};

double line_symmetry_violation(const boozer_field_t& field, double iota) {
  double worst = 0.0;
  const double period = 2.0 * M_PI / field.nfp;
  for (int k = 0; k <= 1000; ++k) {
    const double phi = period * k / 1000.0;
    double b1 = 0.0, b2 = 0.0;
    field.compute_b_mod(iota * phi, phi, b1);
    field.compute_b_mod(-iota * phi, -phi, b2);
    worst = std::max(worst, std::abs(b1 - b2) / b1);
  }
  return worst;
}

TEST_P(BoozerSymmetryTolerance, SymmetricFilesPassUpToTheBoundary) {
  const SymmetryCase c = GetParam();
  EXPECT_EXIT(
      {
        boozer_field_t field;
        field.boozer_field_init(vmec_path(c.file));
        bool ok = field.rel_accuracy_b() == 1e-9;
        for (const double s : {0.25, 0.5, 0.9, 0.99, 1.0}) {
          field.fix_to_surface(s);
          const double sym = line_symmetry_violation(field, field.get_iota(s));
          const double tol = field.symmetry_tolerance();
          std::fprintf(stderr, "s %.2f violation %.2e tolerance %.2e\n", s, sym, tol);
          ok = ok && std::isfinite(tol) && tol >= field.rel_accuracy_b() && tol < 1e-2 &&
               (c.symmetric ? sym < tol : sym > 10.0 * tol);
        }
        std::exit(ok && !std::getenv("BOOZER_SHOW") ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, BoozerSymmetryTolerance,
    ::testing::Values(SymmetryCase{"wout_li383_low_res.nc", true},
                      SymmetryCase{"wout_LandremanPaul2021_QA_lowres.nc", true},
                      SymmetryCase{"wout_W7X_standard_vmecpp.nc", true},
                      SymmetryCase{"wout_10x10_asym.nc", false}),
    [](const auto& info) {
      std::string name(info.param.file);
      name = name.substr(5, name.find('.') - 5);
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
