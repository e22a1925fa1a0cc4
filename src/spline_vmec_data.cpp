#include "spline_vmec_data.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

#include "interpolate/compact_spline.hpp"
#include "new_vmec_allocation_stuff.hpp"
#include "spl_three_to_five.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/report.hpp"
#include "utils/utils.hpp"

namespace vorn::spline_vmec_sub {

namespace {

using spl_three_to_five_sub::spl_per;
using spl_three_to_five_sub::spl_reg;

// The value of 2 pi that the VMEC input uses for reducing angles.
constexpr double kTwoPi15 = 6.28318530717958;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr const char* kHealaxisFile = "healaxis.dat";

std::int32_t nearest_int(double x) { return static_cast<std::int32_t>(std::lround(x)); }

// Spline orders the kernels compute (others only make them print a record).
bool kernels_take(std::int32_t order) { return order >= 3 && order <= 5; }

std::size_t sz(std::int32_t n) { return static_cast<std::size_t>(n); }

// Stops with a record when the file has fewer radial surfaces than a step of
// the construction needs.
void require_surfaces(std::int32_t ns, std::int32_t needed) {
  if (ns < needed) {
    report::fatal("spline_vmec_data: too few radial surfaces in the VMEC file, ns = ", ns,
                  " < ", needed);
  }
}

// ---------------------------------------------------------------------------
// Construction stages
// ---------------------------------------------------------------------------

void initialize_vmec_data_and_arrays(EquilibriumStore& store) {
  report::write("Splining VMEC data: ns_A = ", store.ns_a, "  ns_s = ", store.ns_s,
                "  ns_tp = ", store.ns_tp);
  vmecin_sub::vmecin(store);
  store.ns = store.kpar + 1;
  // The radial step is taken between surfaces 1 and 2 (the axis is 0).
  require_surfaces(store.ns, 3);
  store.hs = store.s[2] - store.s[1];
}

// A_phi(s) = -torflux * integral_0^s iota ds': spline iota with one order
// less, integrate each interval polynomial and chain the integration
// constants from the axis outwards, so that dA_phi/ds = -iota * torflux.
void setup_poloidal_flux_splines(EquilibriumStore& store) {
  const std::int32_t ns_a = store.ns_a;
  const std::size_t rows = sz(ns_a + 1);
  const std::size_t ns = sz(store.ns);
  std::vector<double> c(rows * ns, 0.0);
  for (std::size_t j = 0; j < ns; ++j) c[rows * j] = store.aiota[j];
  spl_reg(ns_a - 1, store.ns, store.hs, c.data(), 1, static_cast<std::ptrdiff_t>(rows));

  for (std::size_t j = 0; j < ns; ++j) {
    for (std::int32_t k = ns_a; k >= 1; --k) {
      c[sz(k) + rows * j] = c[sz(k - 1) + rows * j] / static_cast<double>(k);
    }
  }
  c[0] = 0.0;
  for (std::size_t j = 1; j < ns; ++j) {
    double sum = c[sz(ns_a) + rows * (j - 1)];
    for (std::int32_t k = ns_a - 1; k >= 0; --k) sum = sum * store.hs + c[sz(k) + rows * (j - 1)];
    c[rows * j] = sum;
  }

  store.sa_phi.assign(rows * ns, 0.0);
  for (std::size_t q = 0; q < rows * ns; ++q) store.sa_phi[q] = -store.torflux * c[q];
}

// Healed Fourier profiles on the rho grid, element (mode l, point i) at
// l*ns + i (the radial index fastest, as the synthesis runs over it).
struct HealedProfiles {
  std::vector<double> almnc, rmnc, zmnc, almns, rmns, zmns;
};

// The side file of the smoothness-test healing. It is opened (created or
// truncated) only when the first record is written, so that the default
// healing leaves the current directory alone.
class HealaxisWriter {
 public:
  explicit HealaxisWriter(EquilibriumStore& store) : store_(store) {}

  void write_line(std::int32_t m, std::int32_t n, std::int32_t nheal, std::int32_t ns) {
    if (failed_) return;
    if (!out_.is_open()) {
      std::error_code ec;
      const bool existed = std::filesystem::exists(kHealaxisFile, ec);
      out_.open(kHealaxisFile, std::ios::out | std::ios::trunc);
      if (!out_) {
        failed_ = true;
        report::warning("Warning: cannot write the axis healing record file ", kHealaxisFile);
        return;
      }
      store_.created_healaxis_file = !existed;
    }
    const report::Item items[] = {"m = ", m, " n = ", n, " skipped ", nheal, " / ", ns};
    out_ << report::format_record(items) << '\n';
  }

 private:
  EquilibriumStore& store_;
  std::ofstream out_;
  bool failed_ = false;
};

HealedProfiles perform_axis_healing(EquilibriumStore& store) {
  const std::int32_t ns = store.ns;
  const std::size_t nstrm = sz(store.nstrm);
  HealedProfiles h;
  for (auto* a : {&h.almnc, &h.rmnc, &h.zmnc, &h.almns, &h.rmns, &h.zmns}) {
    a->assign(nstrm * sz(ns), 0.0);
  }

  store.created_healaxis_file = false;
  HealaxisWriter side_file(store);
  std::vector<double> profile(sz(ns));

  const std::vector<double>* inputs[] = {&store.rmnc, &store.zmnc, &store.almnc,
                                         &store.rmns, &store.zmns, &store.almns};
  std::vector<double>* outputs[] = {&h.rmnc, &h.zmnc, &h.almnc, &h.rmns, &h.zmns, &h.almns};

  // The six profiles of mode l, healed over nheal points near the axis
  // (line: scratch of ns numbers).
  auto heal_mode = [&](std::size_t l, std::int32_t m, std::int32_t nheal,
                       std::vector<double>& line) {
    for (std::size_t q = 0; q < 6; ++q) {
      const auto& in = *inputs[q];
      for (std::size_t j = 0; j < sz(ns); ++j) line[j] = in[l + nstrm * j];
      s_to_rho_healaxis(store, m, ns, ns, nheal, line,
                        std::span<double>(outputs[q]->data() + l * sz(ns), sz(ns)));
    }
  };

  if (store.old_axis_healing_boundary) {
    // The number of healed points follows from m alone: the modes are
    // independent tasks, each writing its own profiles.
    parallel::for_each_index(nstrm, [&](std::size_t l) {
      const std::int32_t m = nearest_int(std::abs(store.axm[l]));
      std::vector<double> line(sz(ns));
      heal_mode(l, m, std::min(m, 4), line);
    });
    return h;
  }
  // The smoothness test writes a line per mode to the side file, in mode
  // order.
  for (std::size_t l = 0; l < nstrm; ++l) {
    const std::int32_t m = nearest_int(std::abs(store.axm[l]));
    std::int32_t nheal = 0;
    for (std::size_t j = 0; j < sz(ns); ++j) profile[j] = store.rmnc[l + nstrm * j];
    determine_nheal_for_axis(m, ns, profile, nheal);
    side_file.write_line(m, nearest_int(std::abs(store.axn[l])), nheal, ns);
    heal_mode(l, m, nheal, profile);
  }
  return h;
}

// Values of R, Z and lambda on the (rho, theta, phi) grid, one table after
// the other: element (i, j, k) of quantity q at i + ns*(j + n_theta*k) +
// npoints*q.
struct GridValues {
  std::vector<double> rzl;
};

GridValues setup_angular_grid_and_fourier_synthesis(EquilibriumStore& store) {
  const HealedProfiles h = perform_axis_healing(store);

  const std::size_t nstrm = sz(store.nstrm);
  double axm_max = store.axm[0], axn_max = store.axn[0];
  double abs_m = 0.0, abs_n = 0.0;
  for (std::size_t l = 0; l < nstrm; ++l) {
    axm_max = std::max(axm_max, store.axm[l]);
    axn_max = std::max(axn_max, store.axn[l]);
    abs_m = std::max(abs_m, std::abs(store.axm[l]));
    abs_n = std::max(abs_n, std::abs(store.axn[l]));
  }
  const std::int32_t m_max = nearest_int(axm_max);
  const std::int32_t n_max = nearest_int(axn_max);
  report::write("VMEC ns = ", store.ns, " m_max = ", m_max, " n_max = ", n_max);

  store.n_theta = m_max * store.multharm + 1;
  store.n_phi = n_max * store.multharm + 1;
  store.h_theta = kTwoPi / static_cast<double>(m_max * store.multharm);
  store.h_phi = kTwoPi / static_cast<double>(n_max * store.multharm * store.nper);

  const std::int32_t ns = store.ns;
  const std::int32_t n_theta = store.n_theta;
  const std::int32_t n_phi = store.n_phi;

  // Tables of exp(i k h) built by repeated multiplication, so that the
  // synthesis evaluates no trigonometric function. They cover every |m| and
  // |n| of the file (VMEC's m >= 0 and |n| <= n_max, but nothing relies on it).
  const std::int32_t kt = nearest_int(abs_m) * (n_theta - 1);
  const std::int32_t kp = nearest_int(abs_n) * (n_phi - 1);
  std::vector<std::complex<double>> table_theta(sz(2 * kt + 1));
  std::vector<std::complex<double>> table_phi(sz(2 * kp + 1));
  auto fill_table = [](std::vector<std::complex<double>>& t, std::int32_t kmax, double step) {
    const std::complex<double> up(std::cos(step), std::sin(step));
    const std::complex<double> down = std::complex<double>(1.0, 0.0) / up;
    t[sz(kmax)] = 1.0;
    for (std::int32_t k = 1; k <= kmax; ++k) {
      t[sz(kmax + k)] = t[sz(kmax + k - 1)] * up;
      t[sz(kmax - k)] = t[sz(kmax - k + 1)] * down;
    }
  };
  fill_table(table_theta, kt, store.h_theta);
  fill_table(table_phi, kp, store.h_phi);

  std::vector<std::int32_t> mode_m(nstrm), mode_n(nstrm);
  for (std::size_t l = 0; l < nstrm; ++l) {
    mode_m[l] = nearest_int(store.axm[l]);
    mode_n[l] = nearest_int(store.axn[l]);
  }

  GridValues v;
  const std::size_t npoints = sz(ns) * sz(n_theta) * sz(n_phi);
  v.rzl.assign(3 * npoints, 0.0);

  // Every toroidal grid plane is an independent sum over the modes, written
  // to its own part of the tables: one task of the parallel loop each.
  // Within a plane the radial points go in blocks, and for each mode its six
  // healed profiles on the block are added to every theta point of the block
  // at once: the block's sums and the mode's profiles stay in the core's
  // first-level cache. Every grid value still sums its modes in their order.
  constexpr std::int32_t kRadialBlock = 32;
  parallel::for_each_index(sz(n_phi), [&](std::size_t kk) {
    const auto k = static_cast<std::int32_t>(kk);
    interrupt::poll();  // between toroidal grid planes
    for (std::int32_t i0 = 0; i0 < ns; i0 += kRadialBlock) {
      const std::int32_t i1 = std::min(ns, i0 + kRadialBlock);
      for (std::size_t l = 0; l < nstrm; ++l) {
        const double* rc = h.rmnc.data() + l * sz(ns);
        const double* rs = h.rmns.data() + l * sz(ns);
        const double* zc = h.zmnc.data() + l * sz(ns);
        const double* zs = h.zmns.data() + l * sz(ns);
        const double* lc = h.almnc.data() + l * sz(ns);
        const double* ls = h.almns.data() + l * sz(ns);
        for (std::int32_t j = 0; j < n_theta; ++j) {
          // exp(i (m theta_j - n phi_k))
          const std::complex<double> e =
              table_theta[sz(kt + mode_m[l] * j)] * table_phi[sz(kp - mode_n[l] * k)];
          const double c = e.real();
          const double s = e.imag();
          double* r = v.rzl.data() + sz(ns) * (sz(j) + sz(n_theta) * sz(k));
          double* z = r + npoints;
          double* lam = z + npoints;
          for (std::int32_t i = i0; i < i1; ++i) {
            r[i] += rc[i] * c + rs[i] * s;
            z[i] += zc[i] * c + zs[i] * s;
            lam[i] += lc[i] * c + ls[i] * s;
          }
        }
      }
    }
  });
  return v;
}

// Tensor-product splines of R, Z and lambda over (rho, theta, phi): periodic
// over phi, then periodic over theta, then regular over rho, kept in the
// compact form of interpolate/compact_spline.hpp with the three quantities
// side by side at every grid point.
void spline_over_angles(EquilibriumStore& store, GridValues& v) {
  if (store.n_phi == 1) {
    report::write("Spline not supported for a Phi period of 1, exiting...");
    report::exit_process(-1);
  }
  const std::size_t npts = sz(store.ns) * sz(store.n_theta) * sz(store.n_phi);
  // Orders far above the kernels' (which they only report) must end with a
  // record, not with the system killing a process that filled the memory.
  utils::check_storage("VMEC spline tables",
                       static_cast<double>(store.data_per_point()) * static_cast<double>(npts));
  new_vmec_stuff_mod::release(store.rzl);
  store.rzl_first = store.rzl_layers = 0;
  new_vmec_stuff_mod::release(store.rzl_radial);
  new_vmec_stuff_mod::release(store.rzl_angles);
  const std::array<std::int32_t, 3> points{store.ns, store.n_theta, store.n_phi};
  const std::array<std::int32_t, 3> orders{store.ns_s, store.ns_tp, store.ns_tp};
  const std::array<double, 3> steps{store.hs, store.h_theta, store.h_phi};
  if (kernels_take(store.ns_s) && kernels_take(store.ns_tp)) {
    // The radial pass first, kept for all points (r_s numbers per point and
    // quantity); the windows run the angular passes of their own layers. The
    // full table is never needed at once, and the data kept between windows
    // are a third of what the angular passes alone would leave.
    const std::size_t r_s = sz(compact_spline::kept_powers(store.ns_s));
    store.rzl_radial.resize(3 * r_s * npts);  // every element is written
    // The pass goes over the angular points in a few parts; the values of
    // the parts done are given back as it goes, so that the values and the
    // radial data do not both stay whole.
    const std::size_t n_angular = sz(store.n_theta) * sz(store.n_phi);
    const std::size_t parts =
        std::clamp<std::size_t>(v.rzl.size() * sizeof(double) >> 20, 1, 8);
    for (std::size_t part = 0; part < parts; ++part) {
      const std::size_t jk_begin = n_angular * part / parts;
      const std::size_t jk_end = n_angular * (part + 1) / parts;
      compact_spline::build_compact_first(
          v.rzl.data(), points, orders, {false, true, true}, steps, 3,
          static_cast<std::ptrdiff_t>(jk_begin), static_cast<std::ptrdiff_t>(jk_end),
          store.rzl_radial.data());
      for (std::size_t q = 0; q < 3; ++q) {
        const double* quantity = v.rzl.data() + npts * q;
        new_vmec_stuff_mod::release_pages(quantity, quantity + sz(store.ns) * jk_end);
      }
    }
  } else {
    // A rejected order is reported once per spline line: the passes run in
    // the order phi, theta, rho, so that the records are those of that order.
    const std::size_t r_tp = sz(compact_spline::kept_powers(store.ns_tp));
    store.rzl_angles.resize(3 * r_tp * r_tp * npts);  // every element is written
    compact_spline::build_compact_angles(v.rzl.data(), points, orders, {false, true, true}, steps,
                                         3, store.rzl_angles.data());
  }
  std::vector<double>().swap(v.rzl);
}

// ---------------------------------------------------------------------------
// Evaluation stages
// ---------------------------------------------------------------------------

// Integer part of x limited to lo..hi (NaN gives lo).
std::int32_t limited_index(double x, std::int32_t lo, std::int32_t hi) {
  const double t = std::trunc(x);
  if (!(t > static_cast<double>(lo))) return lo;
  if (t >= static_cast<double>(hi)) return hi;
  return static_cast<std::int32_t>(t);
}

// x modulo p with the sign of p, as for reducing an angle to one period.
double modulo(double x, double p) {
  const double r = std::fmod(x, p);
  return (r != 0.0 && r < 0.0) ? r + p : r;
}

struct Cell {
  std::int32_t is;  // radial interval of the s grid (0-based)
  double ds;
  std::int32_t it, ip;  // angular cells (0-based)
  double dt, dp;
};

struct PointValue {
  double f, df_drho, df_dt, df_dp;
};

Cell normalize_coordinates(const EquilibriumStore& store, double s, double theta,
                           double varphi) {
  Cell c{};
  const double x = s / store.hs;
  c.is = limited_index(x, 0, store.ns - 1);
  c.ds = (x - c.is) * store.hs;

  const double xt = modulo(theta, kTwoPi15) / store.h_theta;
  c.it = limited_index(xt, 0, store.n_theta - 1);
  c.dt = (xt - c.it) * store.h_theta;

  const double xp = modulo(varphi, kTwoPi15 / store.nper) / store.h_phi;
  c.ip = limited_index(xp, 0, store.n_phi - 1);
  c.dp = (xp - c.ip) * store.h_phi;
  return c;
}

void interpolate_vector_potential(EquilibriumStore& store, double s, const Cell& c,
                                  SplintVmecResult& out) {
  if (store.sa_phi.empty()) spline_vmec_data(store);
  out.A_theta = s * store.torflux;
  out.dA_theta_ds = store.torflux;

  const std::int32_t ns_a = store.ns_a;
  const double* a = store.sa_phi.data() + sz(ns_a + 1) * sz(c.is);
  double value = a[ns_a];
  double deriv = 0.0;
  for (std::int32_t k = ns_a; k >= 1; --k) {
    deriv = deriv * c.ds + k * a[k];
    value = value * c.ds + a[k - 1];
  }
  out.A_phi = value;
  out.dA_phi_ds = deriv;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public interface
// ---------------------------------------------------------------------------

namespace {

void build_up_to_radial_pass(EquilibriumStore& store) {
  // Orders outside 3..5 only make the kernels print "wrong spline order",
  // but a negative order or refinement would size arrays negatively, a huge
  // order would overflow the table sizes, and a refinement of 0 leaves a
  // single angular grid point.
  constexpr std::int32_t kMaxOrder = 64;
  const auto bad_order = [](std::int32_t order) { return order < 0 || order > kMaxOrder; };
  if (bad_order(store.ns_a) || bad_order(store.ns_s) || bad_order(store.ns_tp) ||
      store.multharm < 1) {
    report::fatal("spline_vmec_data: spline order outside 0..64 or grid refinement below 1: ns_A = ",
                  store.ns_a, "  ns_s = ", store.ns_s, "  ns_tp = ", store.ns_tp,
                  "  multharm = ", store.multharm);
  }
  vmec_alloc_sub::new_allocate_vmec_stuff(store);
  initialize_vmec_data_and_arrays(store);
  setup_poloidal_flux_splines(store);
  GridValues values = setup_angular_grid_and_fourier_synthesis(store);
  vmec_alloc_sub::new_deallocate_vmec_stuff(store);
  spline_over_angles(store, values);
}

}  // namespace

void spline_vmec_data(EquilibriumStore& store) {
  spline_vmec_data_by_layers(store);
  spline_vmec_layers(store, 0, store.ns);
  new_vmec_stuff_mod::release(store.rzl_radial);
  new_vmec_stuff_mod::release(store.rzl_angles);
}

void spline_vmec_data_by_layers(EquilibriumStore& store) { build_up_to_radial_pass(store); }

void spline_vmec_layers(EquilibriumStore& store, std::int32_t first, std::int32_t last) {
  if ((store.rzl_radial.empty() && store.rzl_angles.empty()) || first < 0 || last > store.ns ||
      first >= last) {
    report::fatal("spline_vmec_layers: no angular data or layers ", first, " .. ", last - 1,
                  " outside 0 .. ", store.ns - 1);
  }
  // Windows of a transformation have the same size but for the last: the
  // storage of the previous one is reused when it is large enough, so that
  // its pages are not handed back and faulted in again for every window.
  const std::size_t size =
      store.data_per_point() * sz(last - first) * sz(store.n_theta) * sz(store.n_phi);
  if (store.rzl.capacity() < size) new_vmec_stuff_mod::release(store.rzl);
  store.rzl_first = first;
  store.rzl_layers = last - first;
  store.rzl.resize(size);  // every element is written
  const std::array<std::int32_t, 3> points{store.ns, store.n_theta, store.n_phi};
  const std::array<std::int32_t, 3> orders{store.ns_s, store.ns_tp, store.ns_tp};
  const std::array<double, 3> steps{store.hs, store.h_theta, store.h_phi};
  if (!store.rzl_radial.empty()) {
    compact_spline::build_compact_window(store.rzl_radial.data(), points, orders,
                                         {false, true, true}, steps, 3, first, last,
                                         store.rzl.data());
  } else {
    compact_spline::build_compact_layers(store.rzl_angles.data(), points, orders,
                                         {false, true, true}, steps, 3, first, last,
                                         store.rzl.data());
  }
}

void release_layers_below(EquilibriumStore& store, std::int32_t below) {
  if (store.rzl_radial.empty() || below <= 0) return;
  const std::size_t layer = store.rzl_radial.size() / sz(store.ns);
  const double* data = store.rzl_radial.data();
  new_vmec_stuff_mod::release_pages(data, data + layer * sz(std::min(below, store.ns)));
}

std::int32_t radial_cell(const EquilibriumStore& store, double s) {
  return limited_index(std::sqrt(s) / store.hs, 0, store.ns - 2);
}

void remove_healaxis_file(EquilibriumStore& store) {
  if (store.created_healaxis_file && store.old_axis_healing_boundary) {
    std::error_code ec;
    std::filesystem::remove(kHealaxisFile, ec);
    store.created_healaxis_file = false;
  }
}

void determine_nheal_for_axis(std::int32_t m, std::int32_t n, std::span<const double> values,
                              std::int32_t& nheal) {
  if (n - 12 <= 1) {
    nheal = 1;
    return;
  }
  // f(i), i = 2..n, at f[i-1]; the leading rho^m behaviour divided out.
  std::vector<double> f(sz(n), 0.0);
  for (std::int32_t i = 2; i <= n; ++i) {
    double y = values[sz(i - 1)];
    if (m != 0) {
      const double rho = std::sqrt(static_cast<double>(i - 1) / static_cast<double>(n - 1));
      y /= std::max(std::pow(rho, m), 1e-200);
    }
    f[sz(i - 1)] = y;
  }
  nheal = 2;
  for (std::int32_t i = n - 12; i >= 2; --i) {
    const double* w = f.data() + (i - 1);
    double mag = 0.0;
    for (int q = 0; q < 5; ++q) mag = std::max(mag, std::abs(w[q]));
    mag *= 0.3;
    const double d4 = std::abs(w[0] - 4.0 * w[1] + 6.0 * w[2] - 4.0 * w[3] + w[4]);
    if (d4 > mag) {
      nheal = i;
      return;
    }
  }
}

void s_to_rho_healaxis(const EquilibriumStore& store, std::int32_t m, std::int32_t n,
                       std::int32_t nrho, std::int32_t nheal, std::span<const double> y_in,
                       std::span<double> y_out) {
  const std::int32_t b = std::max(nheal, 1);
  // The extrapolation reads the three points after the healed ones.
  require_surfaces(n, b + 3);
  const double h = 1.0 / static_cast<double>(n - 1);
  const double hrho = 1.0 / static_cast<double>(nrho - 1);
  const std::int32_t order = store.ns_s;
  const std::size_t rows = sz(order + 1);

  // Spline table; row 0 holds y with its rho^m factor divided out.
  std::vector<double> c(rows * sz(n), 0.0);
  auto y = [&](std::int32_t i) -> double& { return c[rows * sz(i - 1)]; };
  for (std::int32_t i = b + 1; i <= n; ++i) {
    y(i) = y_in[sz(i - 1)];
    if (m != 0) y(i) /= std::pow(std::sqrt(static_cast<double>(i - 1) * h), m);
  }
  // Near the axis the profile is replaced by the parabola (or line) through
  // the first trusted points; the axis value itself is never used.
  const double e = y(b + 1), d = y(b + 2), f = y(b + 3);
  for (std::int32_t i = 1; i <= b; ++i) {
    const double g = static_cast<double>(i - (b + 1));
    if (store.old_axis_healing) {
      y(i) = e + g * 0.5 * (4.0 * d - 3.0 * e - f) + g * g * 0.5 * (f + e - 2.0 * d);
    } else {
      y(i) = e + g * (d - e);
    }
  }

  spl_reg(order, n, h, c.data(), 1, static_cast<std::ptrdiff_t>(rows));

  for (std::int32_t j = 1; j <= nrho; ++j) {
    const double rho = static_cast<double>(j - 1) * hrho;
    const double x = rho * rho / h;
    const std::int32_t q = limited_index(x, 0, n - 1);
    const double t = (x - q) * h;
    const double* a = c.data() + rows * sz(q);
    double v = a[order];
    for (std::int32_t k = order - 1; k >= 0; --k) v = v * t + a[k];
    if (m > 0) v *= std::pow(rho, m);
    y_out[sz(j - 1)] = v;
  }
}

void splint_vmec_data(EquilibriumStore& store, double s, double theta, double varphi,
                      SplintVmecResult& out) {
  if (store.sa_phi.empty()) spline_vmec_data(store);
  const Cell c = normalize_coordinates(store, s, theta, varphi);
  interpolate_vector_potential(store, s, c, out);
  out.aiota = -out.dA_phi_ds / out.dA_theta_ds;

  const double rho = std::sqrt(s);
  const double xr = rho / store.hs;
  const std::int32_t ir = limited_index(xr, 0, store.ns - 2);
  const double dr = (xr - ir) * store.hs;
  if (ir < store.rzl_first || ir + 1 >= store.rzl_first + store.rzl_layers) {
    report::fatal("splint_vmec_data: radial cell ", ir, " outside the built layers ",
                  store.rzl_first, " .. ", store.rzl_first + store.rzl_layers - 1);
  }

  // Cells of the compact tables; a periodic cell starting at the last grid
  // point is the first cell of the next period.
  namespace cs = compact_spline;
  const std::int32_t it = c.it < store.n_theta - 1 ? c.it : 0;
  const std::int32_t ip = c.ip < store.n_phi - 1 ? c.ip : 0;
  cs::AxisWeights w[3];
  cs::cell_weights<1>(cs::basis_for(store.ns_s), store.hs, dr, ir, store.ns, false, w[0]);
  cs::axis_weights<1>(cs::basis_for(store.ns_tp), store.h_theta, c.dt, w[1]);
  cs::axis_weights<1>(cs::basis_for(store.ns_tp), store.h_phi, c.dp, w[2]);
  const double* corner[8];
  for (int e = 0; e < 8; ++e) {
    corner[e] = store.rzl.data() + store.point_offset(ir + (e & 1), it + ((e >> 1) & 1),
                                                       ip + ((e >> 2) & 1));
  }
  double y[3], dy[9];
  cs::evaluator_3d<1>(w[0].r, w[1].r, w[2].r)(corner, 3, 3, w[0], w[1], w[2], y, dy, nullptr);
  const PointValue r{y[0], dy[0], dy[1], dy[2]};
  const PointValue z{y[1], dy[3], dy[4], dy[5]};
  const PointValue l{y[2], dy[6], dy[7], dy[8]};

  // d/ds = d/drho * drho/ds with rho = sqrt(s).
  const double drho_ds = 0.5 / rho;
  out.R = r.f;
  out.dR_ds = r.df_drho * drho_ds;
  out.dR_dt = r.df_dt;
  out.dR_dp = r.df_dp;
  out.Z = z.f;
  out.dZ_ds = z.df_drho * drho_ds;
  out.dZ_dt = z.df_dt;
  out.dZ_dp = z.df_dp;
  out.alam = l.f;
  out.dl_ds = l.df_drho * drho_ds;
  out.dl_dt = l.df_dt;
  out.dl_dp = l.df_dp;
}

void metric_tensor_vmec(double R, double dR_ds, double dR_dt, double dR_dp, double dZ_ds,
                        double dZ_dt, double dZ_dp, Matrix3& gV, double& sqrtgV) {
  gV[0][0] = dR_ds * dR_ds + dZ_ds * dZ_ds;
  gV[0][1] = dR_ds * dR_dt + dZ_ds * dZ_dt;
  gV[0][2] = dR_ds * dR_dp + dZ_ds * dZ_dp;
  gV[1][1] = dR_dt * dR_dt + dZ_dt * dZ_dt;
  gV[1][2] = dR_dt * dR_dp + dZ_dt * dZ_dp;
  gV[2][2] = dR_dp * dR_dp + R * R + dZ_dp * dZ_dp;
  gV[1][0] = gV[0][1];
  gV[2][0] = gV[0][2];
  gV[2][1] = gV[1][2];
  sqrtgV = R * (dR_dt * dZ_ds - dR_ds * dZ_dt);
}

void metric_tensor_symflux(double R, double dR_ds, double dR_dt, double dR_dp, double dZ_ds,
                           double dZ_dt, double dZ_dp, double dl_ds, double dl_dt,
                           double dl_dp, Matrix3& gS, double& sqrtgS) {
  Matrix3 gV;
  double sqrtgV = 0.0;
  metric_tensor_vmec(R, dR_ds, dR_dt, dR_dp, dZ_ds, dZ_dt, dZ_dp, gV, sqrtgV);

  // C(i, j) = d(s, theta, phi)^i / d(s, vartheta, phi)^j with
  // vartheta = theta + lambda(s, theta, phi).
  const double inv = 1.0 / (1.0 + dl_dt);
  Matrix3 C{};
  C[0][0] = 1.0;
  C[2][2] = 1.0;
  C[1][0] = -dl_ds * inv;
  C[1][1] = inv;
  C[1][2] = -dl_dp * inv;

  // gS = C^T gV C
  Matrix3 gVC{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += gV[i][k] * C[k][j];
      gVC[i][j] = sum;
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += C[k][i] * gVC[k][j];
      gS[i][j] = sum;
    }
  }
  sqrtgS = sqrtgV * inv;
}

void compute_field_components(double R, double dR_ds, double dR_dt, double dR_dp,
                              double dZ_ds, double dZ_dt, double dZ_dp, double dA_theta_ds,
                              double dA_phi_ds, double dl_ds, double dl_dt, double dl_dp,
                              FieldComponents& out) {
  Matrix3 gS;
  double sqrtg = 0.0;
  metric_tensor_symflux(R, dR_ds, dR_dt, dR_dp, dZ_ds, dZ_dt, dZ_dp, dl_ds, dl_dt, dl_dp, gS,
                        sqrtg);
  // B = grad A_phi x grad phi + grad A_theta x grad vartheta in the straight
  // field line coordinates (s, vartheta, phi).
  out.sqg = sqrtg;
  out.Bctrvr_vartheta = -dA_phi_ds / sqrtg;
  out.Bctrvr_varphi = dA_theta_ds / sqrtg;
  out.Bcovar_r = gS[0][1] * out.Bctrvr_vartheta + gS[0][2] * out.Bctrvr_varphi;
  out.Bcovar_vartheta = gS[1][1] * out.Bctrvr_vartheta + gS[1][2] * out.Bctrvr_varphi;
  out.Bcovar_varphi = gS[2][1] * out.Bctrvr_vartheta + gS[2][2] * out.Bctrvr_varphi;
}

void vmec_field(EquilibriumStore& store, double s, double theta, double varphi,
                VmecFieldResult& out) {
  SplintVmecResult p;
  splint_vmec_data(store, s, theta, varphi, p);
  FieldComponents f;
  compute_field_components(p.R, p.dR_ds, p.dR_dt, p.dR_dp, p.dZ_ds, p.dZ_dt, p.dZ_dp,
                           p.dA_theta_ds, p.dA_phi_ds, p.dl_ds, p.dl_dt, p.dl_dp, f);
  out.A_theta = p.A_theta;
  out.A_phi = p.A_phi;
  out.dA_theta_ds = p.dA_theta_ds;
  out.dA_phi_ds = p.dA_phi_ds;
  out.aiota = p.aiota;
  out.sqg = f.sqg;
  out.alam = p.alam;
  out.dl_ds = p.dl_ds;
  out.dl_dt = p.dl_dt;
  out.dl_dp = p.dl_dp;
  out.Bctrvr_vartheta = f.Bctrvr_vartheta;
  out.Bctrvr_varphi = f.Bctrvr_varphi;
  out.Bcovar_r = f.Bcovar_r;
  out.Bcovar_vartheta = f.Bcovar_vartheta;
  out.Bcovar_varphi = f.Bcovar_varphi;
}

}  // namespace vorn::spline_vmec_sub
