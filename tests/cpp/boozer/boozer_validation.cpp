/*
 * Measures how well a loaded Boozer field reproduces the profiles and |B| spectrum stored in a
 * VMEC file, and counts heap allocations for the whole test program. read_wout loads the file
 * data, which validate then compares with the field's own evaluations. covariant_identity works
 * instead from the surface tables the transformation kept, so they must be requested before the
 * field is loaded. Both keep the largest deviation found and leave the choice of tolerance to the
 * caller.
 */
#include "boozer_validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

#include "nctools_module.hpp"
#include "spl_three_to_five.hpp"
#include "vmec/boozer_sub.hpp"

namespace {
// Grows with each counted allocation and is not lowered by a delete, so callers compare two
// readings instead of using the absolute value.
long g_allocations = 0;
}  // namespace

// Global allocation functions of the test program, counting calls.
void* operator new(std::size_t n) {
  ++g_allocations;
  // malloc(0) may return null, so one byte is requested instead and null can only mean failure.
  // The standard operator new[] forwards here, so array allocations are counted too.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc, so both forms of delete have to return
// it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace boozer_test {

long allocation_count() { return g_allocations; }

namespace nc = vorn::nctools_module;
using vorn::boozer_field::boozer_field_t;

WoutData read_wout(const std::string& path) {
  WoutData w;
  int ncid = 0;
  nc::nc_open(path, ncid);
  std::int32_t lasym = 0;
  nc::nc_get_int_0(ncid, "ns", w.ns);
  nc::nc_get_int_0(ncid, "nfp", w.nfp);
  nc::nc_get_int_0(ncid, "lasym__logical__", lasym);
  nc::nc_get_double_0(ncid, "Rmajor_p", w.rmajor);
  const auto ns = static_cast<std::size_t>(w.ns);
  // These profiles share the radial length ns, which therefore has to be read first.
  for (auto [name, v] : {std::pair{"iotaf", &w.iotaf}, std::pair{"buco", &w.buco},
                         std::pair{"bvco", &w.bvco}, std::pair{"phi", &w.phi}, std::pair{"presf", &w.presf}}) {
    v->resize(ns);
    nc::nc_get_double_1(ncid, name, *v);
  }
  // The first dimension is the mode count and the fastest index: mode l on surface j sits at l +
  // nm * j.
  std::array<std::int32_t, 2> dims{};
  nc::nc_inq_dim_2(ncid, "bmnc", dims);
  w.mnmax_nyq = dims[0];
  const auto nm = static_cast<std::size_t>(w.mnmax_nyq);
  w.xm_nyq.resize(nm);
  w.xn_nyq.resize(nm);
  nc::nc_get_double_1(ncid, "xm_nyq", w.xm_nyq);
  nc::nc_get_double_1(ncid, "xn_nyq", w.xn_nyq);
  w.bmnc.resize(nm * ns);
  // Zeros stay in place unless lasym is 1, so wout_bmod can add the sine terms without asking
  // about symmetry.
  w.bmns.assign(nm * ns, 0.0);
  nc::nc_get_double_2(ncid, "bmnc", w.bmnc, dims[0], dims[1]);
  if (lasym == 1) nc::nc_get_double_2(ncid, "bmns", w.bmns, dims[0], dims[1]);
  nc::nc_close(ncid);
  return w;
}

// xn_nyq multiplies phi directly, with no factor nfp, so phi is the full toroidal angle and not
// the angle within one period.
double wout_bmod(const WoutData& w, std::int32_t j, double theta, double phi) {
  const auto nm = static_cast<std::size_t>(w.mnmax_nyq);
  double b = 0.0;
  for (std::size_t l = 0; l < nm; ++l) {
    const double arg = w.xm_nyq[l] * theta - w.xn_nyq[l] * phi;
    b += w.bmnc[l + nm * static_cast<std::size_t>(j)] * std::cos(arg) +
         w.bmns[l + nm * static_cast<std::size_t>(j)] * std::sin(arg);
  }
  return b;
}

// One-based points near the axis, at mid-radius and just inside the boundary: ns = 51 gives 2, 25
// and 50.
std::vector<std::int32_t> kept_points(std::int32_t ns) { return {2, ns / 2, ns - 1}; }

namespace {

// Derivative at the grid points of the periodic quintic spline through
// f(0), f(stride), ..., the last point repeating the first.
std::vector<double> periodic_derivative(const std::vector<double>& f, std::int32_t n, double h,
                                        std::size_t offset, std::size_t stride) {
  // Each point has six spline coefficients. The function value goes into slot 0, and after spl_per
  // slot 1 holds the first derivative at that point.
  std::vector<double> table(6 * static_cast<std::size_t>(n), 0.0);
  for (std::int32_t i = 0; i < n; ++i) table[6 * static_cast<std::size_t>(i)] = f[offset + stride * static_cast<std::size_t>(i)];
  vorn::spl_three_to_five_sub::spl_per(5, n, h, table);
  std::vector<double> d(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = table[1 + 6 * static_cast<std::size_t>(i)];
  return d;
}

struct Eval {
  double bmod, sqrtg;
  std::array<double, 3> bder, hcovar, hctrvr, hcurl;
};

Eval eval(const boozer_field_t& f, double s, double theta, double phi) {
  Eval e{};
  f.evaluate({s, theta, phi}, e.bmod, e.sqrtg, e.bder, e.hcovar, e.hctrvr, e.hcurl);
  return e;
}

// Scales by the largest component of either vector, so a component near zero does not inflate the
// result: (0, 2, 4) against (0, 2, 3) gives 1/4. Two zero vectors give 0.
double vector_difference(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  double scale = 0.0, diff = 0.0;
  for (int i = 0; i < 3; ++i) {
    scale = std::max({scale, std::abs(a[i]), std::abs(b[i])});
    diff = std::max(diff, std::abs(a[i] - b[i]));
  }
  return scale > 0.0 ? diff / scale : 0.0;
}

// The first argument is the reference: its bmod and sqrtg are divisors and must not be zero.
double eval_difference(const Eval& a, const Eval& b) {
  return std::max({std::abs(a.bmod - b.bmod) / std::abs(a.bmod),
                   std::abs(a.sqrtg - b.sqrtg) / std::abs(a.sqrtg), vector_difference(a.bder, b.bder),
                   vector_difference(a.hcovar, b.hcovar), vector_difference(a.hctrvr, b.hctrvr),
                   vector_difference(a.hcurl, b.hcurl)});
}

}  // namespace

Identity covariant_identity(const vorn::boozer_sub::BoozerState& st) {
  Identity id;
  for (const auto& t : st.kept_tables) {
    const std::int32_t nt = t.n_theta, np = t.n_phi;
    const double i_ = t.bcovar_theta, g_ = t.bcovar_phi, iota = t.iota;
    const double scale = std::abs(g_);
    for (std::int32_t k = 0; k < np; ++k) {
      // Along theta the values are contiguous, starting at nt * k.
      const auto dp = periodic_derivative(t.dphi, nt, t.h_theta, static_cast<std::size_t>(nt * k), 1);
      for (std::int32_t j = 0; j < nt; ++j) {
        const auto p = static_cast<std::size_t>(j + nt * k);
        const double d = dp[static_cast<std::size_t>(j)];
        const double rebuilt = i_ * (1.0 + t.dlambda_dtheta[p] + iota * d) + g_ * d;
        id.theta = std::max(id.theta, std::abs(t.bcovar_theta_vmec[p] - rebuilt) / scale);
        id.theta_signal = std::max(id.theta_signal, std::abs(i_ * t.dlambda_dtheta[p]) / scale);
      }
    }
    for (std::int32_t j = 0; j < nt; ++j) {
      // A toroidal line takes every nt-th value: with nt = 10 and j = 3 the indices are 3, 13, 23
      // and so on.
      const auto dp = periodic_derivative(t.dphi, np, t.h_phi, static_cast<std::size_t>(j),
                                          static_cast<std::size_t>(nt));
      // Mean of B_phi^V along this toroidal line (the repeated last point
      // left out); it differs from G by the equilibrium's own radial current.
      double mean = 0.0;
      for (std::int32_t k = 0; k < np - 1; ++k) mean += t.bcovar_phi_vmec[static_cast<std::size_t>(j + nt * k)];
      mean /= (np - 1);
      for (std::int32_t k = 0; k < np; ++k) {
        const auto p = static_cast<std::size_t>(j + nt * k);
        const double d = dp[static_cast<std::size_t>(k)];
        const double rebuilt = g_ * (1.0 + d) + i_ * (t.dlambda_dphi[p] + iota * d);
        // Derivatives of periodic functions average to zero, so the rebuilt component has mean G.
        // Replacing the line's own mean by G leaves only the variation along the line to compare.
        id.phi = std::max(id.phi, std::abs(t.bcovar_phi_vmec[p] - mean + g_ - rebuilt) / scale);
        id.phi_signal = std::max(id.phi_signal, std::abs(i_ * t.dlambda_dphi[p]) / scale);
        id.line_mean = std::max(id.line_mean, std::abs(mean - g_) / scale);
      }
    }
  }
  return id;
}

Figures validate(const boozer_field_t& field, const WoutData& w) {
  Figures fig;
  const std::int32_t ns = w.ns;
  const double period = 2.0 * M_PI / w.nfp;

  // Index 0 is the axis and is skipped. Dividing by the last phi gives s = 1 at the boundary,
  // whatever the sign of the flux.
  for (std::int32_t j = 1; j < ns; ++j) {
    const double s = w.phi[static_cast<std::size_t>(j)] / w.phi.back();
    fig.iota = std::max(fig.iota, std::abs(field.get_iota(s) - w.iotaf[static_cast<std::size_t>(j)]));
  }

  // fix_to_surface changes the object, so it is applied to a copy and the caller's field stays as
  // it is.
  boozer_field_t surface = field;
  double gscale = 0.0;
  for (double g : w.bvco) gscale = std::max(gscale, std::abs(g));
  for (std::int32_t j = 1; j < ns; ++j) {
    // Half-grid surface j lies midway between full-grid points j - 1 and j: for ns = 11, j = 1
    // gives s = 0.05 and j = 10 gives 0.95.
    surface.fix_to_surface((j - 0.5) / (ns - 1));
    double bt = 0.0, bp = 0.0;
    surface.get_covariant_components(bt, bp);
    fig.bcovar_theta = std::max(fig.bcovar_theta, std::abs(bt - w.buco[static_cast<std::size_t>(j)]) / gscale);
    fig.bcovar_phi = std::max(fig.bcovar_phi, std::abs(bp - w.bvco[static_cast<std::size_t>(j)]) / gscale);
  }

  // The fixed seed repeats the same points on each run. The angles span more than one turn, and s
  // stays off the axis.
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> us(0.02, 1.0), ua(-10.0, 10.0);
  for (int n = 0; n < 200; ++n) {
    const double s = us(gen), th = ua(gen), ph = ua(gen);
    const Eval e = eval(field, s, th, ph);
    double dot = 0.0;
    for (int i = 0; i < 3; ++i) dot += e.hcovar[i] * e.hctrvr[i];
    fig.unit_vector = std::max(fig.unit_vector, std::abs(dot - 1.0));
    // The field lies in the flux surfaces, so its contravariant radial component must be exactly
    // zero. Any other value sets the figure to 1, far above a rounding tolerance.
    if (e.hctrvr[0] != 0.0) fig.unit_vector = 1.0;
    fig.periodicity = std::max({fig.periodicity, eval_difference(e, eval(field, s, th + 2.0 * M_PI, ph)),
                                eval_difference(e, eval(field, s, th, ph + period)),
                                eval_difference(e, eval(field, -s, th, ph))});
  }

  const int n = 120;
  // The two |B| functions use different angles and cannot be compared point by point, but their
  // extremes over a surface do not depend on the angles. Sampling one field period is enough.
  for (std::int32_t j : {ns / 4, ns / 2, ns - 1}) {
    surface.fix_to_surface((j - 0.5) / (ns - 1));
    double wmax = -1e300, wmin = 1e300, bmax = -1e300, bmin = 1e300;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const double th = 2.0 * M_PI * a / n, ph = period * b / n;
        const double bw = wout_bmod(w, j, th, ph);
        double bb = 0.0;
        surface.compute_b_mod(th, ph, bb);
        wmax = std::max(wmax, bw);
        wmin = std::min(wmin, bw);
        bmax = std::max(bmax, bb);
        bmin = std::min(bmin, bb);
      }
    }
    fig.bmod_extremes = std::max({fig.bmod_extremes, std::abs(bmax - wmax) / wmax, std::abs(bmin - wmin) / wmax});
  }

  // Force balance on half-grid surfaces, where the central difference of the
  // full-grid pressure is taken.
  constexpr double mu0 = 4e-7 * M_PI;
  // ns must be at least 4, otherwise j - 1 would be negative for the first surface.
  for (std::int32_t j : {ns / 4, ns / 2, 3 * ns / 4}) {
    const double s0 = w.phi[static_cast<std::size_t>(j - 1)] / w.phi.back();
    const double s1 = w.phi[static_cast<std::size_t>(j)] / w.phi.back();
    const double s = 0.5 * (s0 + s1);
    const double dp_ds = (w.presf[static_cast<std::size_t>(j)] - w.presf[static_cast<std::size_t>(j - 1)]) / (s1 - s0);
    const double iota = field.get_iota(s);
    double worst = 0.0, scale = 0.0;  // scale: largest |G|
    for (int a = 0; a < 24; ++a) {
      for (int b = 0; b < 24; ++b) {
        vorn::boozer_sub::BoozerPoint p;
        vorn::boozer_sub::splint_boozer_coord(field.state(), s, 2.0 * M_PI * a / 24, period * b / 24,
                                              vorn::boozer_sub::DerivativeMode::first, p);
        // Internal units G cm and G; SI: T m and T.
        const double lhs = (p.dBr[2] + iota * p.dBr[1]) * 1e-6;
        const double b_si = p.Bmod * 1e-4;
        // 1 G cm is 1e-4 T times 1e-2 m, hence 1e-6. The pressure stays in SI units, so |B| has to
        // be in tesla here.
        const double rhs = (p.dBph + iota * p.dBth) * 1e-6 +
                           mu0 * dp_ds * (p.Bph + iota * p.Bth) * 1e-6 / (b_si * b_si);
        worst = std::max(worst, std::abs(lhs - rhs));
        scale = std::max(scale, std::abs(p.Bph * 1e-6));
      }
    }
    fig.force_balance = std::max(fig.force_balance, worst / scale);
  }
  return fig;
}

}  // namespace boozer_test
