// The magnetic field from the splined equilibrium against the file's own
// Fourier series of |B|, the side file of the axis healing, and the stop for
// an axisymmetric file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "spline_vmec_data.hpp"
#include "vmec_test_support.hpp"

namespace {

namespace sv = vorn::spline_vmec_sub;
using vmec_test::read_var;
using vmec_test::shared_file;
using vorn::vmec::EquilibriumStore;

void quiet_load(EquilibriumStore& st) {
  testing::internal::CaptureStdout();
  sv::spline_vmec_data(st);
  testing::internal::GetCapturedStdout();
}

// |B| of the file: VMEC's "bmnc" (and "bmns") on the half radial grid, entry
// j at s = (j - 1/2)/(ns - 1), in the VMEC angles, in tesla.
struct FileFieldStrength {
  std::vector<double> xm, xn, bmnc, bmns;
  std::size_t nmodes = 0, ns = 0;

  explicit FileFieldStrength(const std::string& path)
      : xm(read_var(path, "xm_nyq")), xn(read_var(path, "xn_nyq")), bmnc(read_var(path, "bmnc")) {
    nmodes = xm.size();
    ns = bmnc.size() / nmodes;
    if (read_var(path, "lasym__logical__")[0] == 1.0) bmns = read_var(path, "bmns");
  }
  double s(std::size_t j) const { return (j - 0.5) / static_cast<double>(ns - 1); }
  double operator()(std::size_t j, double theta, double phi) const {
    double b = 0;
    for (std::size_t l = 0; l < nmodes; ++l) {
      const double a = xm[l] * theta - xn[l] * phi;
      b += bmnc[l + nmodes * j] * std::cos(a);
      if (!bmns.empty()) b += bmns[l + nmodes * j] * std::sin(a);
    }
    return b;
  }
};

// |B| = sqrt(B^vartheta B_vartheta + B^phi B_phi) from vmec_field, in tesla.
double spline_field_strength(EquilibriumStore& st, double s, double theta, double phi) {
  sv::VmecFieldResult f;
  sv::vmec_field(st, s, theta, phi, f);
  return std::sqrt(f.Bctrvr_vartheta * f.Bcovar_vartheta + f.Bctrvr_varphi * f.Bcovar_varphi) *
         1e-4;
}

// Largest relative deviation of |B| between vmec_field and the file's series
// over the half-grid surfaces in [s_min, s_max] and a 9 x 9 grid of angles.
double worst_deviation(EquilibriumStore& st, const FileFieldStrength& file, double s_min,
                       double s_max) {
  const double period = 2.0 * std::numbers::pi / st.nper;
  double worst = 0;
  for (std::size_t j = 1; j < file.ns; ++j) {
    if (file.s(j) < s_min || file.s(j) > s_max) continue;
    for (int it = 0; it < 9; ++it) {
      for (int ip = 0; ip < 9; ++ip) {
        const double theta = 0.3 + it * 0.7, phi = (0.05 + ip * 0.11) * period;
        const double expected = file(j, theta, phi);
        const double actual = spline_field_strength(st, file.s(j), theta, phi);
        worst = std::max(worst, std::abs(actual / expected - 1.0));
      }
    }
  }
  return worst;
}

std::unique_ptr<EquilibriumStore> load(const std::string& path, std::int32_t multharm) {
  auto st = std::make_unique<EquilibriumStore>();
  st->netcdffile = path;
  st->multharm = multharm;
  quiet_load(*st);
  return st;
}

// The splined geometry and vector potential reproduce VMEC's own |B| (which
// VMEC computes on its half grid from its discrete force balance) to the
// accuracy of the interpolation and of the file. Largest relative deviations
// measured (tolerances about twice these):
//   LandremanPaul QA (ns = 75, multharm 3), s >= 0.05     7.9e-5
//   li383 (ns = 16, mpol 4, multharm 5), s >= 0.1         7.8e-3 (a coarse
//                                                          low-resolution run)
//   10x10 asym (ns = 81, multharm 3), 0.2 <= s <= 0.6     6.6e-4
// Near the boundary of the asymmetric file the deviation grows to 1.5e-3
// (multharm 3), limited by the angular grid.
TEST(VmecField, FieldStrengthAgainstTheFileSeries) {
  const struct {
    const char* file;
    std::int32_t multharm;
    double s_min, s_max, tol;
  } cases[] = {
      {"wout_LandremanPaul2021_QA_lowres.nc", 3, 0.05, 1.0, 2e-4},
      {"wout_li383_low_res.nc", 5, 0.1, 1.0, 1.5e-2},
      {"wout_10x10_asym.nc", 3, 0.2, 0.6, 1.2e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = shared_file(c.file);
    const FileFieldStrength file(path);
    const auto st = load(path, c.multharm);
    EXPECT_LT(worst_deviation(*st, file, c.s_min, c.s_max), c.tol);

    if (!file.bmns.empty()) {
      // The comparison resolves the non-symmetric part of the field: without
      // the file's sine series of |B| the deviation is well above the
      // tolerance (3.2e-3 measured).
      FileFieldStrength symmetric_part = file;
      symmetric_part.bmns.clear();
      EXPECT_GT(worst_deviation(*st, symmetric_part, c.s_min, c.s_max), 2.0 * c.tol);
    }
  }
}

// The VMEC covariant components B_theta = (1 + lambda_theta) B_vartheta and
// B_phi = B_phi^S + lambda_phi B_vartheta (the Boozer I and G are their
// surface averages) and the contravariant B^phi, against the file's
// "bsubumnc", "bsubvmnc" and "bsupvmnc" (half grid, T m and T/m). Largest
// deviations measured for s >= 0.1 on a 5 x 5 grid of angles: B_theta
// 8.1e-6 of |B_phi|, B_phi 7.7e-5 and B^phi 7.0e-5 relative.
TEST(VmecField, FieldComponentsAgainstTheFileSeries) {
  const std::string path = shared_file("wout_LandremanPaul2021_QA_lowres.nc");
  const auto xm = read_var(path, "xm_nyq"), xn = read_var(path, "xn_nyq");
  const auto bsubu = read_var(path, "bsubumnc"), bsubv = read_var(path, "bsubvmnc");
  const auto bsupv = read_var(path, "bsupvmnc");
  const std::size_t n = xm.size(), ns = bsubu.size() / n;
  const auto st = load(path, 3);
  const double period = 2.0 * std::numbers::pi / st->nper;
  double worst_u = 0, worst_v = 0, worst_sup = 0;
  for (std::size_t j = 1; j < ns; ++j) {
    const double s = (j - 0.5) / static_cast<double>(ns - 1);
    if (s < 0.1) continue;
    for (int it = 0; it < 5; ++it) {
      for (int ip = 0; ip < 5; ++ip) {
        const double theta = 0.3 + it * 1.1, phi = (0.05 + ip * 0.2) * period;
        double u = 0, v = 0, sup = 0;
        for (std::size_t l = 0; l < n; ++l) {
          const double c = std::cos(xm[l] * theta - xn[l] * phi);
          u += bsubu[l + n * j] * c;
          v += bsubv[l + n * j] * c;
          sup += bsupv[l + n * j] * c;
        }
        sv::VmecFieldResult f;
        sv::vmec_field(*st, s, theta, phi, f);
        const double b_theta = (1.0 + f.dl_dt) * f.Bcovar_vartheta * 1e-6;  // G cm -> T m
        const double b_phi = (f.Bcovar_varphi + f.dl_dp * f.Bcovar_vartheta) * 1e-6;
        const double b_sup_phi = f.Bctrvr_varphi * 1e-2;  // G/cm -> T/m
        worst_u = std::max(worst_u, std::abs(b_theta - u) / std::abs(v));
        worst_v = std::max(worst_v, std::abs(b_phi / v - 1.0));
        worst_sup = std::max(worst_sup, std::abs(b_sup_phi / sup - 1.0));
      }
    }
  }
  EXPECT_LT(worst_u, 2e-5);
  EXPECT_LT(worst_v, 1.5e-4);
  EXPECT_LT(worst_sup, 1.5e-4);
}

// The boundary surface uses the last radial interval and gives finite values.
TEST(VmecField, BoundarySurfaceIsFinite) {
  const auto st = load(shared_file("wout_li383_low_res.nc"), 3);
  sv::VmecFieldResult f;
  sv::vmec_field(*st, 1.0, 0.7, 0.2, f);
  for (const double x : {f.A_theta, f.A_phi, f.dA_theta_ds, f.dA_phi_ds, f.aiota, f.sqg, f.alam,
                         f.dl_ds, f.dl_dt, f.dl_dp, f.Bctrvr_vartheta, f.Bctrvr_varphi,
                         f.Bcovar_r, f.Bcovar_vartheta, f.Bcovar_varphi}) {
    EXPECT_TRUE(std::isfinite(x));
  }
  EXPECT_EQ(f.A_theta, st->torflux);
}

// ---------------------------------------------------------------------------
// The side file "healaxis.dat" of the axis healing
// ---------------------------------------------------------------------------

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writable(const std::filesystem::path& dir) {
  const auto probe = dir / "vorn_probe";
  std::ofstream out(probe);
  if (!out) return false;
  out.close();
  std::filesystem::remove(probe);
  return true;
}

TEST(VmecHealaxisFile, DefaultHealingLeavesTheWorkingDirectoryAlone) {
  const std::string path = shared_file("wout_li383_low_res.nc");
  {
    // A user's own file of that name survives a load and the clean-up.
    vmec_test::TempDir dir;
    { std::ofstream(dir.file("healaxis.dat")) << "my own notes\n"; }
    vmec_test::CwdGuard cwd(dir.path());
    auto st = load(path, 3);
    EXPECT_FALSE(st->created_healaxis_file);
    sv::remove_healaxis_file(*st);
    EXPECT_EQ(contents(dir.path() / "healaxis.dat"), "my own notes\n");
  }
  {
    // Nothing is created.
    vmec_test::TempDir dir;
    vmec_test::CwdGuard cwd(dir.path());
    auto st = load(path, 3);
    sv::remove_healaxis_file(*st);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(VmecHealaxisFile, LoadWorksInAnUnwritableDirectory) {
  vmec_test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_exec);
  // The superuser may write anywhere on a normal file system; /proc is not
  // writable for anyone.
  const std::filesystem::path where = writable(dir.path()) ? "/proc" : dir.path();
  if (writable(where)) GTEST_SKIP() << "no unwritable directory available";
  vmec_test::CwdGuard cwd(where);
  auto st = load(shared_file("wout_li383_low_res.nc"), 3);
  EXPECT_FALSE(st->rzl.empty());
  sv::remove_healaxis_file(*st);
}

// With the smoothness test the side file is written, one record per mode,
// and kept for the user; a file of that name is then replaced.
TEST(VmecHealaxisFile, SmoothnessTestWritesOneRecordPerMode) {
  vmec_test::TempDir dir;
  vmec_test::CwdGuard cwd(dir.path());
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    if (existed) std::ofstream("healaxis.dat") << "old\n";
    EquilibriumStore st;
    st.netcdffile = shared_file("wout_li383_low_res.nc");
    st.multharm = 3;
    st.old_axis_healing_boundary = false;
    quiet_load(st);
    EXPECT_EQ(st.created_healaxis_file, !existed);
    const std::string text = contents("healaxis.dat");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
    // The first mode is (0, 0); its profile is smooth, so nothing is found
    // and the default of two healed points applies.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              " m =            0  n =            0  skipped            2  /           16");
    sv::remove_healaxis_file(st);
    EXPECT_TRUE(std::filesystem::exists("healaxis.dat"));
  }
}

// The clean-up removes the file only when this load created it (and only
// for the default healing, as the smoothness-test records are meant to stay).
TEST(VmecHealaxisFile, CleanUpRemovesOnlyAFileThisLoadCreated) {
  vmec_test::TempDir dir;
  vmec_test::CwdGuard cwd(dir.path());
  const struct {
    bool created, default_healing, removed;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    std::ofstream("healaxis.dat") << "x\n";
    EquilibriumStore st;
    st.created_healaxis_file = c.created;
    st.old_axis_healing_boundary = c.default_healing;
    sv::remove_healaxis_file(st);
    EXPECT_EQ(std::filesystem::exists("healaxis.dat"), !c.removed);
  }
}

// ---------------------------------------------------------------------------
// An axisymmetric file has a single toroidal grid point: exit code -1.
// ---------------------------------------------------------------------------

TEST(VmecFieldDeathTest, SingleToroidalGridPointEndsTheProcess) {
  auto run = [] {
    vorn_test::join_stdout_to_stderr();
    EquilibriumStore st;
    st.netcdffile = shared_file("wout_circular_tokamak.nc");
    sv::spline_vmec_data(st);
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(255),
              "VMEC ns = +17 +m_max = +7 +n_max = +0\n"
              " Spline not supported for a Phi period of 1, exiting...\n$");
}

}  // namespace
