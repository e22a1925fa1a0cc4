#include "vmec/boozer_sub.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "spl_three_to_five.hpp"
#include "spline_vmec_data.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/report.hpp"

namespace vorn::boozer_sub {

namespace {

using batch_interpolate::BatchSplineData1D;
using batch_interpolate::BatchSplineData3D;
using boozer_coordinates_mod::BoozerCoordinates;
using new_vmec_stuff_mod::EquilibriumStore;

// The angular periods as the VMEC evaluation reduces its angles (a 15-digit
// value of 2 pi); the Boozer evaluation reduces the same way.
constexpr double kTwoPi15 = 6.28318530717958;

// a modulo p into [0, p) for p > 0, with the rounding of fmod.
double modulo(double a, double p) {
  double r = std::fmod(a, p);
  if (r < 0.0) r += p;
  return r;
}

// Gives the storage of a vector back (clear() would keep it).
template <class Vector>
void release(Vector& v) {
  Vector().swap(v);
}

// The seven quantities carried through the inversion at each grid point.
enum Entry : int { kDtheta, kDphi, kBmod, kBs, kBvartheta, kBvarphi, kNablaS, kEntries };
using Tuple = std::array<double, kEntries>;

// Work space of the transformation, sized once per run.
struct Workspace {
  std::int32_t nt = 0, np = 0, order = 0, nstp = 0, nshift = 0;
  double ht = 0.0, hp = 0.0;
  std::vector<double> p_theta, p_phi;  // h^k / k, k = 1..order+1 (index k-1)
  // Per surface on the VMEC grid, (j, k) at j + nt*k.
  std::vector<Tuple> q;
  std::vector<double> lambda, dl_dt, dl_dp, bth_v, bph_v, w;
  // After the inversion along theta (Boozer theta, VMEC phi), then along phi.
  std::vector<Tuple> q1, q2;
  // Extended lines for the inversion.
  std::vector<Tuple> ext;
  std::vector<double> ext_angle;
  std::vector<double> spline_table;  // (order+1) x max(nt, np)
  std::vector<double> weights;

  void init(const BoozerCoordinates& c) {
    nt = c.n_theta_B;
    np = c.n_phi_B;
    order = c.ns_tp_B;
    ht = c.h_theta_B;
    hp = c.h_phi_B;
    nstp = order + 1;
    nshift = (order + 1) / 2;
    p_theta.resize(static_cast<std::size_t>(order + 1));
    p_phi.resize(static_cast<std::size_t>(order + 1));
    for (std::int32_t k = 1; k <= order + 1; ++k) {
      p_theta[static_cast<std::size_t>(k - 1)] = std::pow(ht, k) / k;
      p_phi[static_cast<std::size_t>(k - 1)] = std::pow(hp, k) / k;
    }
    const auto n2 = static_cast<std::size_t>(nt) * static_cast<std::size_t>(np);
    q.assign(n2, Tuple{});
    q1.assign(n2, Tuple{});
    q2.assign(n2, Tuple{});
    for (auto* v : {&lambda, &dl_dt, &dl_dp, &bth_v, &bph_v, &w}) v->assign(n2, 0.0);
    const auto next = static_cast<std::size_t>(3 * std::max(nt, np) - 2);
    ext.assign(next, Tuple{});
    ext_angle.assign(next, 0.0);
    spline_table.assign(static_cast<std::size_t>(order + 1) *
                            static_cast<std::size_t>(std::max(nt, np)),
                        0.0);
    weights.assign(static_cast<std::size_t>(nstp), 0.0);
  }
};

// Exact integral of a periodic spline over each of its n-1 intervals,
// accumulated into out[0 .. (n-1)*stride] starting from out[0]. The table
// holds the coefficients in the layout of spl_per.
void accumulate_integrals(std::span<const double> table, std::int32_t order, std::int32_t n,
                          std::span<const double> pw, double* out, std::ptrdiff_t stride) {
  const auto o1 = static_cast<std::size_t>(order + 1);
  for (std::int32_t i = 0; i < n - 1; ++i) {
    double integral = 0.0;
    for (std::size_t m = 0; m < o1; ++m) integral += table[m + o1 * static_cast<std::size_t>(i)] * pw[m];
    out[(i + 1) * stride] = out[i * stride] + integral;
  }
}

// Periodic potential w of the VMEC covariant components on one surface:
// dw/dtheta = B_theta^V - I, dw/dphi = B_phi^V - G, with w = 0 at the origin.
// The integrals of the periodic splines are exact; removing the linear trend
// subtracts the mean of each component along its line, which makes w
// periodic in both angles.
void periodic_potential(Workspace& ws) {
  const std::int32_t nt = ws.nt, np = ws.np, order = ws.order;
  const auto o1 = static_cast<std::size_t>(order + 1);
  auto idx = [nt](std::int32_t j, std::int32_t k) {
    return static_cast<std::size_t>(j) + static_cast<std::size_t>(nt) * static_cast<std::size_t>(k);
  };
  std::span<double> table(ws.spline_table);

  // Along theta at phi = 0.
  std::fill(table.begin(), table.end(), 0.0);
  for (std::int32_t j = 0; j < nt; ++j) table[o1 * static_cast<std::size_t>(j)] = ws.bth_v[idx(j, 0)];
  spl_three_to_five_sub::spl_per(order, nt, ws.ht, table);
  ws.w[idx(0, 0)] = 0.0;
  accumulate_integrals(table, order, nt, ws.p_theta, &ws.w[idx(0, 0)], 1);
  const double total_theta = ws.w[idx(nt - 1, 0)];
  for (std::int32_t j = 1; j < nt; ++j) ws.w[idx(j, 0)] -= j * total_theta / (nt - 1);

  // Along phi from every theta point.
  for (std::int32_t j = 0; j < nt; ++j) {
    std::fill(table.begin(), table.end(), 0.0);
    for (std::int32_t k = 0; k < np; ++k) table[o1 * static_cast<std::size_t>(k)] = ws.bph_v[idx(j, k)];
    spl_three_to_five_sub::spl_per(order, np, ws.hp, table);
    accumulate_integrals(table, order, np, ws.p_phi, &ws.w[idx(j, 0)], nt);
    const double total_phi = ws.w[idx(j, np - 1)] - ws.w[idx(j, 0)];
    for (std::int32_t k = 1; k < np; ++k) ws.w[idx(j, k)] -= k * total_phi / (np - 1);
  }
}

// Interpolates one periodic line of tuples, given at the grid angles
// x_l = l*h (l = 0..n-1, last point repeating the first) and shifted to
// x_l + shift_l, onto the unshifted grid angles. The line is extended by one
// period on each side, the stencil of nstp points around each target is found
// by bisection. src(l) and dst(l) address the tuples of the line.
template <class Src, class Dst>
void invert_line(Workspace& ws, std::int32_t n, double h, Entry shift, Src src, Dst dst) {
  const std::int32_t next = 3 * n - 2;  // extended points, 1-based 2-n .. 2n-1
  const std::int32_t imin = 2 - n;
  for (std::int32_t e = 0; e < next; ++e) {
    std::int32_t jj = e + 1 - n;  // 0-based grid index of this extended point
    std::int32_t j0 = jj;
    if (jj < 0) {
      j0 = jj + n - 1;
    } else if (jj >= n) {
      j0 = jj - (n - 1);
    }
    const Tuple& t = src(j0);
    ws.ext[static_cast<std::size_t>(e)] = t;
    ws.ext_angle[static_cast<std::size_t>(e)] = jj * h + t[shift];
  }
  std::span<const double> angle(ws.ext_angle.data(), static_cast<std::size_t>(next));
  std::span<double> weights(ws.weights);
  for (std::int32_t i = 0; i < n; ++i) {
    const double target = i * h;
    const std::int32_t m = binsrc(angle, imin, imin + next - 1, target);
    // 0-based start of the stencil, nshift points below the bracket. The
    // shifted angles are not checked to increase; shifts beyond a grid period
    // (a strongly distorted equilibrium) give meaningless values, and the
    // clamp only keeps the stencil inside the extended line.
    std::int32_t b = m - ws.nshift - imin;
    b = std::clamp(b, 0, next - ws.nstp);
    plag_coeff(ws.nstp, 0, target, angle.subspan(static_cast<std::size_t>(b),
                                                 static_cast<std::size_t>(ws.nstp)),
               weights);
    Tuple r{};
    for (std::int32_t l = 0; l < ws.nstp; ++l) {
      const Tuple& t = ws.ext[static_cast<std::size_t>(b + l)];
      const double c = weights[static_cast<std::size_t>(l)];
      for (int q = 0; q < kEntries; ++q) r[q] += c * t[q];
    }
    dst(i) = r;
  }
}

// Radial data kept for the covariant radial component. Its radial
// derivatives take five neighbouring radial points, so the data are kept for
// the last `slots` radial points only, in a ring: radial point i (one-based)
// in slot (i - 1) % slots.
struct RadialData {
  std::vector<double> iota;  // per radial point
  std::size_t slots = 0;
  std::vector<double> dphi, bs, bvartheta, bvarphi;  // (slots, nt, np), slot fastest

  std::size_t at(std::int32_t i, std::size_t angular_point) const {
    return static_cast<std::size_t>(i - 1) % slots + slots * angular_point;
  }
};

// The transformation on radial point i (one-based). It reads the VMEC
// splines and writes only the entries of point i in the Boozer tables, so
// radial points run on separate threads; the intermediate tables asked for
// are returned in `kept` instead of being appended to the state.
void transform_surface(BoozerState& st, Workspace& ws, std::int32_t i, double rho,
                       BatchSplineData3D* samples, RadialData* radial,
                       std::optional<SurfaceTables>& kept) {
  EquilibriumStore& store = st.store;
  BoozerCoordinates& c = st.coords;
  const std::int32_t nt = ws.nt, np = ws.np;
  const double s = rho * rho;
  auto idx = [nt](std::int32_t j, std::int32_t k) {
    return static_cast<std::size_t>(j) + static_cast<std::size_t>(nt) * static_cast<std::size_t>(k);
  };

  // 1. Field on the VMEC grid.
  double aiota = 0.0;
  for (std::int32_t k = 0; k < np; ++k) {
    const double varphi = k * ws.hp;
    for (std::int32_t j = 0; j < nt; ++j) {
      const double theta = j * ws.ht;
      spline_vmec_sub::SplintVmecResult v;
      spline_vmec_sub::splint_vmec_data(store, s, theta, varphi, v);
      spline_vmec_sub::FieldComponents f;
      spline_vmec_sub::compute_field_components(v.R, v.dR_ds, v.dR_dt, v.dR_dp, v.dZ_ds,
                                                v.dZ_dt, v.dZ_dp, v.dA_theta_ds, v.dA_phi_ds,
                                                v.dl_ds, v.dl_dt, v.dl_dp, f);
      spline_vmec_sub::Matrix3 gV;
      double sqrtgV = 0.0;
      spline_vmec_sub::metric_tensor_vmec(v.R, v.dR_ds, v.dR_dt, v.dR_dp, v.dZ_ds, v.dZ_dt,
                                          v.dZ_dp, gV, sqrtgV);
      aiota = v.aiota;
      const auto p = idx(j, k);
      Tuple& t = ws.q[p];
      t[kDtheta] = 0.0;
      t[kDphi] = 0.0;
      t[kBmod] = std::sqrt(f.Bctrvr_vartheta * f.Bcovar_vartheta +
                           f.Bctrvr_varphi * f.Bcovar_varphi);
      t[kBs] = f.Bcovar_r;
      t[kBvartheta] = f.Bcovar_vartheta;
      t[kBvarphi] = f.Bcovar_varphi;
      t[kNablaS] = std::sqrt(gV[1][1] * gV[2][2] - gV[1][2] * gV[1][2]) / std::abs(sqrtgV);
      ws.lambda[p] = v.alam;
      ws.dl_dt[p] = v.dl_dt;
      ws.dl_dp[p] = v.dl_dp;
      // Covariant components in the VMEC angles (s, theta, phi).
      ws.bth_v[p] = (1.0 + v.dl_dt) * f.Bcovar_vartheta;
      ws.bph_v[p] = f.Bcovar_varphi + v.dl_dp * f.Bcovar_vartheta;
    }
  }

  // 2. Flux functions: means over one period (the repeated last points left out).
  double sum_th = 0.0, sum_ph = 0.0;
  for (std::int32_t k = 1; k < np; ++k) {
    for (std::int32_t j = 1; j < nt; ++j) {
      sum_th += ws.bth_v[idx(j, k)];
      sum_ph += ws.bph_v[idx(j, k)];
    }
  }
  const double cells = static_cast<double>(nt - 1) * static_cast<double>(np - 1);
  const double bcovar_i = sum_th / cells;
  const double bcovar_g = sum_ph / cells;
  c.s_Bcovar_tp_B[c.bcovar_offset(1, i)] = bcovar_i;
  c.s_Bcovar_tp_B[c.bcovar_offset(2, i)] = bcovar_g;

  // 3. Periodic potential.
  periodic_potential(ws);

  // 4. Angle shifts. With theta_B = theta + lambda + iota*p and phi_B = phi + p,
  // the covariant components in VMEC angles read
  //   B_theta^V - I = I dlambda/dtheta + (G + iota I) dp/dtheta,
  //   B_phi^V   - G = I dlambda/dphi   + (G + iota I) dp/dphi,
  // so the potential is w = I (lambda - lambda_0) + (G + iota I) p, with
  // lambda_0 = lambda at the origin where p and w vanish. The local lambda
  // must therefore be taken out of w before dividing; it carries the
  // toroidal current (I != 0) and would otherwise shift phi_B by
  // I lambda / (G + iota I).
  const double lambda0 = ws.lambda[idx(0, 0)];
  const double denom = bcovar_g + aiota * bcovar_i;
  for (std::size_t p = 0; p < ws.q.size(); ++p) {
    const double dphi = (ws.w[p] - bcovar_i * ws.lambda[p] + bcovar_i * lambda0) / denom;
    ws.q[p][kDphi] = dphi;
    ws.q[p][kDtheta] = ws.lambda[p] + aiota * dphi;
  }

  // 5. Inversion along theta for every VMEC phi: Boozer theta, VMEC phi.
  for (std::int32_t k = 0; k < np; ++k) {
    invert_line(
        ws, nt, ws.ht, kDtheta, [&](std::int32_t j) -> const Tuple& { return ws.q[idx(j, k)]; },
        [&](std::int32_t j) -> Tuple& { return ws.q1[idx(j, k)]; });
  }
  // 6. Inversion along phi for every Boozer theta: Boozer theta, Boozer phi.
  for (std::int32_t j = 0; j < nt; ++j) {
    invert_line(
        ws, np, ws.hp, kDphi, [&](std::int32_t k) -> const Tuple& { return ws.q1[idx(j, k)]; },
        [&](std::int32_t k) -> Tuple& { return ws.q2[idx(j, k)]; });
  }

  // 7. Store the samples of this radial point.
  const auto layer = static_cast<std::size_t>(i - 1);
  for (std::int32_t k = 0; k < np; ++k) {
    for (std::int32_t j = 0; j < nt; ++j) {
      const Tuple& t = ws.q2[idx(j, k)];
      if (samples != nullptr) {
        samples->data[batch_interpolate::sample_index(*samples, 0, layer, idx(j, k))] = t[kBmod];
        samples->data[batch_interpolate::sample_index(*samples, 1, layer, idx(j, k))] = t[kNablaS];
      }
      if (radial != nullptr) {
        const std::size_t r = radial->at(i, idx(j, k));
        radial->dphi[r] = t[kDphi];
        radial->bs[r] = t[kBs];
        radial->bvartheta[r] = t[kBvartheta];
        radial->bvarphi[r] = t[kBvarphi];
      }
    }
  }
  if (radial != nullptr) radial->iota[static_cast<std::size_t>(i - 1)] = aiota;

  if (std::find(st.kept_radial_indices.begin(), st.kept_radial_indices.end(), i) !=
      st.kept_radial_indices.end()) {
    SurfaceTables tab;
    tab.radial_index = i;
    tab.s = s;
    tab.iota = aiota;
    tab.bcovar_theta = bcovar_i;
    tab.bcovar_phi = bcovar_g;
    tab.n_theta = nt;
    tab.n_phi = np;
    tab.h_theta = ws.ht;
    tab.h_phi = ws.hp;
    tab.lambda = ws.lambda;
    tab.dlambda_dtheta = ws.dl_dt;
    tab.dlambda_dphi = ws.dl_dp;
    tab.bcovar_theta_vmec = ws.bth_v;
    tab.bcovar_phi_vmec = ws.bph_v;
    tab.potential = ws.w;
    for (std::size_t p = 0; p < ws.q.size(); ++p) {
      tab.dtheta.push_back(ws.q[p][kDtheta]);
      tab.dphi.push_back(ws.q[p][kDphi]);
      tab.bmod.push_back(ws.q[p][kBmod]);
      tab.boozer_dtheta.push_back(ws.q2[p][kDtheta]);
      tab.boozer_dphi.push_back(ws.q2[p][kDphi]);
      tab.boozer_bmod.push_back(ws.q2[p][kBmod]);
    }
    kept = std::move(tab);
  }
}

// Covariant radial component at fixed Boozer angles,
//   B_rho = B_s ds/drho - B_vartheta d(iota dphi)/drho - B_phi d(dphi)/drho,
// since vartheta = theta_B - iota dphi and phi = phi_B - dphi along a radial
// line of fixed Boozer angles. The radial derivatives come from five-point
// Lagrange stencils, one-sided at the ends.
struct RadialStencils {
  std::int32_t npts = 0;
  std::vector<std::int32_t> first;             // one-based first point, per radial point
  std::vector<std::array<double, 10>> coef;    // plag_coeff layout, per radial point

  RadialStencils(std::int32_t ns, std::span<const double> rho)
      : npts(std::min<std::int32_t>(5, ns)),
        first(static_cast<std::size_t>(ns)),
        coef(static_cast<std::size_t>(ns)) {
    for (std::int32_t i = 1; i <= ns; ++i) {
      std::int32_t f = i - 2;
      if (i - 2 < 1) {
        f = 1;
      } else if (i + 2 > ns) {
        f = ns - npts + 1;
      }
      const auto iu = static_cast<std::size_t>(i - 1);
      first[iu] = f;
      plag_coeff(npts, 1, rho[iu],
                 rho.subspan(static_cast<std::size_t>(f - 1), static_cast<std::size_t>(npts)),
                 std::span<double>(coef[iu].data(), static_cast<std::size_t>(2 * npts)));
    }
  }
  // The last radial point the stencil of point i reads.
  std::int32_t last(std::int32_t i) const {
    return first[static_cast<std::size_t>(i - 1)] + npts - 1;
  }
};

// B_rho of radial points i_from..i_to (one-based), whose stencils must lie in
// the ring of `radial`. One task per block of angular points, which writes
// their own entries of the samples.
void compute_br(const BoozerCoordinates& c, BatchSplineData3D* samples, const RadialData& radial,
                const RadialStencils& stencils, std::span<const double> rho, std::int32_t i_from,
                std::int32_t i_to) {
  const std::int32_t npts = stencils.npts;
  const std::size_t nang =
      static_cast<std::size_t>(c.n_theta_B) * static_cast<std::size_t>(c.n_phi_B);
  auto one_point = [&](std::size_t a) {
    for (std::int32_t i = i_from; i <= i_to; ++i) {
      const auto iu = static_cast<std::size_t>(i - 1);
      const double two_rho = 2.0 * rho[iu];
      double d_iota_dphi = 0.0, d_dphi = 0.0;
      for (std::int32_t l = 0; l < npts; ++l) {
        const std::int32_t il = stencils.first[iu] + l;
        const double dl = stencils.coef[iu][static_cast<std::size_t>(1 + 2 * l)];
        const double dphi = radial.dphi[radial.at(il, a)];
        d_iota_dphi += dl * radial.iota[static_cast<std::size_t>(il - 1)] * dphi;
        d_dphi += dl * dphi;
      }
      const std::size_t r = radial.at(i, a);
      const double br = radial.bs[r] * two_rho - radial.bvartheta[r] * d_iota_dphi -
                        radial.bvarphi[r] * d_dphi;
      if (samples != nullptr) {
        samples->data[batch_interpolate::sample_index(*samples, 2, iu, a)] = br;
      }
    }
  };
  // A point is a few dozen operations: the tasks are blocks of points.
  constexpr std::size_t kBlock = 64;
  parallel::for_each_index((nang + kBlock - 1) / kBlock, [&](std::size_t blk) {
    interrupt::poll();  // between blocks of angular points
    for (std::size_t a = blk * kBlock; a < std::min(nang, (blk + 1) * kBlock); ++a) one_point(a);
  });
}

void build_boozer_aphi_batch_spline(BoozerState& st) {
  auto& spl = st.aphi_batch_spline;
  if (st.aphi_batch_spline_ready) {
    batch_interpolate::destroy_batch_splines_1d(spl);
    st.aphi_batch_spline_ready = false;
  }
  const EquilibriumStore& store = st.store;
  const std::int32_t order = store.ns_a;
  if (order < 3 || order > 5) {
    report::error_stop("build_boozer_aphi_batch_spline: spline order must be 3..5");
  }
  // The coefficients of the A_phi spline of the VMEC stage are taken over as
  // they are (one quantity, so the layouts coincide).
  spl.order = order;
  spl.num_points = store.ns;
  spl.periodic = false;
  spl.x_min = 0.0;
  spl.h_step = store.hs;
  spl.inv_h_step = 1.0 / store.hs;
  spl.period = (store.ns - 1) * store.hs;
  spl.num_quantities = 1;
  spl.coeff.assign(store.sa_phi.begin(),
                   store.sa_phi.begin() + static_cast<std::ptrdiff_t>(order + 1) * store.ns);
  st.aphi_batch_spline_ready = true;
}

void build_boozer_bcovar_tp_batch_spline(BoozerState& st) {
  auto& spl = st.bcovar_tp_batch_spline;
  if (st.bcovar_tp_batch_spline_ready) {
    batch_interpolate::destroy_batch_splines_1d(spl);
    st.bcovar_tp_batch_spline_ready = false;
  }
  const BoozerCoordinates& c = st.coords;
  if (c.ns_s_B < 3 || c.ns_s_B > 5) {
    report::error_stop("build_boozer_bcovar_tp_batch_spline: spline order must be 3..5");
  }
  const auto n = static_cast<std::size_t>(c.ns_B);
  std::vector<double> y(2 * n);
  for (std::int32_t i = 1; i <= c.ns_B; ++i) {
    y[static_cast<std::size_t>(i - 1)] = c.bcovar_theta(i);
    y[n + static_cast<std::size_t>(i - 1)] = c.bcovar_phi(i);
  }
  batch_interpolate::construct_batch_splines_1d(0.0, (c.ns_B - 1) * c.hs_B, y, c.ns_B, 2,
                                                c.ns_s_B, false, spl);
  st.bcovar_tp_batch_spline_ready = true;
}

// Whether the field spline takes the grid and orders of the transformation;
// if not, its construction stops with the record that says why, after the
// transformation.
bool field_spline_takes(const BoozerCoordinates& c) {
  const auto order_ok = [](std::int32_t o) { return o >= 3 && o <= 5; };
  return order_ok(c.ns_s_B) && order_ok(c.ns_tp_B) && c.ns_B >= 2 && c.n_theta_B >= 2 &&
         c.n_phi_B >= 2;
}

void prepare_field3d_batch_spline(BoozerState& st) {
  const BoozerCoordinates& c = st.coords;
  const std::array<double, 3> x_min{0.0, 0.0, 0.0};
  const std::array<double, 3> x_max{(c.ns_B - 1) * c.hs_B, (c.n_theta_B - 1) * c.h_theta_B,
                                    (c.n_phi_B - 1) * c.h_phi_B};
  batch_interpolate::prepare_batch_splines_3d(
      x_min, x_max, {c.ns_B, c.n_theta_B, c.n_phi_B}, c.use_B_r ? 3 : 2,
      {c.ns_s_B, c.ns_tp_B, c.ns_tp_B}, {false, true, true}, st.field3d_batch_spline);
}

void build_boozer_field3d_batch_spline(BoozerState& st) {
  const BoozerCoordinates& c = st.coords;
  if (c.ns_s_B < 3 || c.ns_s_B > 5 || c.ns_tp_B < 3 || c.ns_tp_B > 5) {
    report::error_stop("build_boozer_field3d_batch_spline: spline order must be 3..5");
  }
  if (!st.field3d_samples_written) {
    // The grid checks of the construction, with their records.
    prepare_field3d_batch_spline(st);
    report::error_stop("build_boozer_field3d_batch_spline: no samples of the transformation");
  }
  batch_interpolate::finish_batch_splines_3d(st.field3d_batch_spline);
  st.field3d_samples_written = false;
  st.field3d_num_quantities = c.use_B_r ? 3 : 2;
  st.field3d_batch_spline_ready = true;
}

// Hands the memory freed by the VMEC stage back to the operating system
// before the batch splines are built: the C library keeps freed heap blocks
// for reuse, and the resident size would otherwise carry them on top of the
// batch spline data.
void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void reset_state(BoozerState& st) {
  if (st.aphi_batch_spline_ready) {
    batch_interpolate::destroy_batch_splines_1d(st.aphi_batch_spline);
    st.aphi_batch_spline_ready = false;
  }
  if (st.bcovar_tp_batch_spline_ready) {
    batch_interpolate::destroy_batch_splines_1d(st.bcovar_tp_batch_spline);
    st.bcovar_tp_batch_spline_ready = false;
  }
  batch_interpolate::destroy_batch_splines_3d(st.field3d_batch_spline);
  st.field3d_samples_written = false;
  st.field3d_batch_spline_ready = false;
  st.field3d_num_quantities = 0;
}

}  // namespace

std::int32_t binsrc(std::span<const double> p, std::int32_t imin, std::int32_t imax, double x) {
  std::int32_t n1 = imin, n2 = imax;
  while (n2 - n1 > 1) {
    const std::int32_t n = (n1 + n2) / 2;
    if (p[static_cast<std::size_t>(n - imin)] > x) {
      n2 = n;
    } else {
      n1 = n;
    }
  }
  return n2;
}

void plag_coeff(std::int32_t npoi, std::int32_t nder, double x, std::span<const double> xp,
                std::span<double> coef) {
  const auto stride = static_cast<std::size_t>(nder + 1);
  for (std::int32_t i = 0; i < npoi; ++i) {
    const double xi = xp[static_cast<std::size_t>(i)];
    double value = 1.0;
    for (std::int32_t j = 0; j < npoi; ++j) {
      if (j != i) value *= (x - xp[static_cast<std::size_t>(j)]) / (xi - xp[static_cast<std::size_t>(j)]);
    }
    coef[stride * static_cast<std::size_t>(i)] = value;
    if (nder >= 1) {
      double derivative = 0.0;
      for (std::int32_t l = 0; l < npoi; ++l) {
        if (l == i) continue;
        double term = 1.0 / (xi - xp[static_cast<std::size_t>(l)]);
        for (std::int32_t k = 0; k < npoi; ++k) {
          if (k != i && k != l) {
            term *= (x - xp[static_cast<std::size_t>(k)]) / (xi - xp[static_cast<std::size_t>(k)]);
          }
        }
        derivative += term;
      }
      coef[1 + stride * static_cast<std::size_t>(i)] = derivative;
    }
  }
}

void reset_boozer_batch_splines(BoozerState& st) { reset_state(st); }

void get_boozer_coordinates(BoozerState& st, const std::string& vmec_file,
                            std::optional<std::int32_t> ns_s, std::optional<std::int32_t> ns_tp,
                            std::optional<std::int32_t> multharm) {
  EquilibriumStore& store = st.store;

  // Set-up: read and spline the equilibrium.
  store.netcdffile = vmec_file;
  store.ns_s = ns_s.value_or(5);
  store.ns_tp = ns_tp.value_or(5);
  store.multharm = multharm.value_or(3);
  // The radial pass of the R, Z, lambda splines is run window by window below,
  // for the radial layers the next surfaces read.
  spline_vmec_sub::spline_vmec_data_by_layers(store);
  if (store.ns_s < 3 || store.ns_s > 5) {
    // A radial order the kernels reject is reported by every radial line;
    // built at once, the records come where a plain construction has them.
    spline_vmec_sub::spline_vmec_layers(store, 0, store.ns);
  }
  spline_vmec_sub::remove_healaxis_file(store);
  reset_state(st);

  BoozerCoordinates& c = st.coords;
  c.ns_s_B = store.ns_s;
  c.ns_tp_B = store.ns_tp;
  c.ns_B = store.ns;
  c.n_theta_B = store.n_theta;
  c.n_phi_B = store.n_phi;
  c.hs_B = store.hs * (store.ns - 1) / (c.ns_B - 1);
  c.h_theta_B = store.h_theta * (store.n_theta - 1) / (c.n_theta_B - 1);
  c.h_phi_B = store.h_phi * (store.n_phi - 1) / (c.n_phi_B - 1);

  report::write("Transforming to Boozer coordinates");
  report::write(c.use_B_r ? "B_r is computed" : "B_r is not computed");

  const auto bcovar_size = 2 * static_cast<std::size_t>(c.ns_s_B + 1) * static_cast<std::size_t>(c.ns_B);
  if (c.s_Bcovar_tp_B.size() != bcovar_size) c.s_Bcovar_tp_B.assign(bcovar_size, 0.0);
  const std::size_t ngrid = static_cast<std::size_t>(c.ns_B) *
                            static_cast<std::size_t>(c.n_theta_B) *
                            static_cast<std::size_t>(c.n_phi_B);
  // The samples of the field spline go straight into its data, radial point
  // by radial point; in the angular form a radial point's samples lie
  // together, so that the data fill up as the radial data of the VMEC
  // splines are given back.
  BatchSplineData3D* samples = nullptr;
  if (field_spline_takes(c)) {
    prepare_field3d_batch_spline(st);
    samples = &st.field3d_batch_spline;
  }
  st.kept_tables.clear();

  {
    std::vector<double> rho(static_cast<std::size_t>(c.ns_B));
    for (std::int32_t i = 1; i <= c.ns_B; ++i) {
      // The axis itself is singular for the s-derivatives; the first row is
      // computed just off it (the splines still place it at rho = 0).
      rho[static_cast<std::size_t>(i - 1)] = std::max((i - 1) * c.hs_B, 0.001);
    }
    // The surfaces go in windows of consecutive radial points; for each, only
    // the radial layers of the VMEC splines that its points read are built
    // (the full table would be the largest array of the whole load).
    const auto nsurf = static_cast<std::size_t>(c.ns_B);
    const std::size_t per_window = static_cast<std::size_t>(std::max(1, st.points_per_window));
    // B_r of a radial point is computed as soon as the window that
    // completes its stencil is done. The stencils still to come then start
    // at most four points below the last point done, so a ring of four
    // points more than a window holds every point they read while the next
    // window is written.
    RadialData radial;
    const std::optional<RadialStencils> stencils =
        c.use_B_r ? std::optional<RadialStencils>(std::in_place, c.ns_B, rho) : std::nullopt;
    std::int32_t br_done = 0;  // B_r is computed for radial points 1..br_done
    if (c.use_B_r) {
      radial.iota.assign(nsurf, 0.0);
      radial.slots = std::min(nsurf, per_window + 4);
      const std::size_t nang = ngrid / nsurf;
      for (auto* v : {&radial.dphi, &radial.bs, &radial.bvartheta, &radial.bvarphi}) {
        v->assign(radial.slots * nang, 0.0);
      }
    }
    // The radial points are independent: one task each on the parallel
    // loop, with a work space of its own (also in a serial run, so that no
    // point sees what an earlier one left in it). The kept tables are
    // collected in radial order.
    std::vector<std::optional<SurfaceTables>> kept(static_cast<std::size_t>(c.ns_B));
    for (std::size_t a = 0; a < nsurf; a += per_window) {
      const std::size_t b = std::min(nsurf, a + per_window);
      std::int32_t first = store.ns, last = 0;
      for (std::size_t k = a; k < b; ++k) {
        const std::int32_t ir = spline_vmec_sub::radial_cell(store, rho[k] * rho[k]);
        first = std::min(first, ir);
        last = std::max(last, ir + 2);
      }
      if (first < store.rzl_first || last > store.rzl_first + store.rzl_layers) {
        spline_vmec_sub::spline_vmec_layers(store, first, last);
        // The windows go outwards: the radial data below this one are done
        // with, and their memory goes back while the field samples fill up.
        spline_vmec_sub::release_layers_below(store, first);
      }
      parallel::for_each_index(b - a, [&](std::size_t kk) {
        const std::size_t k = a + kk;
        interrupt::poll();  // between radial points
        Workspace ws;
        ws.init(c);
        const auto i = static_cast<std::int32_t>(k + 1);
        transform_surface(st, ws, i, rho[k], samples, c.use_B_r ? &radial : nullptr, kept[k]);
      });
      if (stencils) {
        const auto done = static_cast<std::int32_t>(b);
        std::int32_t ready = br_done;
        while (ready < c.ns_B && stencils->last(ready + 1) <= done) ++ready;
        if (ready > br_done) compute_br(c, samples, radial, *stencils, rho, br_done + 1, ready);
        br_done = ready;
      }
    }
    release(store.rzl_radial);
    release(store.rzl_angles);
    for (auto& t : kept) {
      if (t) st.kept_tables.push_back(std::move(*t));
    }
    st.field3d_samples_written = samples != nullptr;
  }  // work arrays released here
  report::write("done");

  // The tensor-product splines of R, Z and lambda are not needed any more;
  // releasing them before the three-dimensional batch spline is built keeps
  // the peak memory near one copy of the coefficient arrays.
  release(store.rzl);
  store.rzl_first = store.rzl_layers = 0;
  return_free_memory();

  build_boozer_aphi_batch_spline(st);
  build_boozer_bcovar_tp_batch_spline(st);
  build_boozer_field3d_batch_spline(st);
  return_free_memory();
}

namespace {

// A_phi and its s-derivatives.
void aphi_part(const BoozerState* st, double s, DerivativeMode mode, BoozerPoint& out) {
  // Modes below 1 give first derivatives of the radial profiles only.
  const bool radial_second = static_cast<std::int32_t>(mode) >= 1;
  const double torflux = st != nullptr ? st->store.torflux : 0.0;
  out.A_theta = torflux * s;
  out.dA_theta_ds = torflux;
  if (st == nullptr || !st->aphi_batch_spline_ready) {
    report::error_stop("splint_boozer_coord: Aphi batch spline not initialized");
  }
  std::array<double, 1> y{}, dy{}, d2y{}, d3y{};
  if (!radial_second) {
    batch_interpolate::evaluate_batch_splines_1d_der2(st->aphi_batch_spline, s, y, dy, d2y);
    d3y[0] = 0.0;
  } else {
    batch_interpolate::evaluate_batch_splines_1d_der3(st->aphi_batch_spline, s, y, dy, d2y, d3y);
  }
  out.A_phi = y[0];
  out.dA_phi_ds = dy[0];
  out.d2A_phi_ds2 = d2y[0];
  out.d3A_phi_ds3 = d3y[0];
}

// The radial chain rule: the three-dimensional splines and the I, G splines
// run over rho = sqrt(s), d/ds = a d/drho with a = 1/(2 rho),
// d2/ds2 = a2 d2/drho2 - a3 d/drho with a2 = a^2 and a3 = a^2/rho (= -da/ds).
struct RadialChain {
  double rho, a, a2, a3;
  explicit RadialChain(double s)
      : rho(std::sqrt(s)), a(0.5 / rho), a2(a * a), a3(a2 / rho) {}
};

// I and G and their s-derivatives.
void bcovar_part(const BoozerState* st, const RadialChain& rc, DerivativeMode mode,
                 BoozerPoint& out) {
  const bool radial_second = static_cast<std::int32_t>(mode) >= 1;
  if (!st->bcovar_tp_batch_spline_ready) {
    report::error_stop("splint_boozer_coord: Bcovar_tp batch spline not initialized");
  }
  std::array<double, 2> y{}, dy{}, d2y{};
  batch_interpolate::evaluate_batch_splines_1d_der2(st->bcovar_tp_batch_spline, rc.rho, y, dy,
                                                    d2y);
  out.Bth = y[0];
  out.Bph = y[1];
  out.dBth = rc.a * dy[0];
  out.dBph = rc.a * dy[1];
  if (radial_second) {
    out.d2Bth = rc.a2 * d2y[0] - rc.a3 * dy[0];
    out.d2Bph = rc.a2 * d2y[1] - rc.a3 * dy[1];
  } else {
    out.d2Bth = 0.0;
    out.d2Bph = 0.0;
  }
}

// |B|, |grad s| and B_s from the values y[q], the (rho, theta, phi)
// derivatives dy[d + 3q] and second derivatives d2y[j + 6q] of the
// three-dimensional quantities.
void field_part(const BoozerState* st, double s, const RadialChain& rc, DerivativeMode mode,
                const double* y, const double* dy, const double* d2y, BoozerPoint& out) {
  const double a = rc.a, a2 = rc.a2, a3 = rc.a3;
  out.Bmod = y[0];
  out.dBmod = {a * dy[0], dy[1], dy[2]};
  out.d2Bmod = {};
  if (mode == DerivativeMode::second) {
    out.d2Bmod = {a2 * d2y[0] - a3 * dy[0], a * d2y[1], a * d2y[2], d2y[3], d2y[4], d2y[5]};
  } else if (mode == DerivativeMode::second_ss) {
    out.d2Bmod[0] = a2 * d2y[0] - a3 * dy[0];
  }
  out.sqrt_g_ss = y[1];

  out.dBr = {};
  out.d2Br = {};
  if (st->coords.use_B_r) {
    // B_s = a(s) y3(rho(s)) and its exact chain-rule derivatives.
    const double y3 = y[2];
    const double* dy3 = &dy[6];
    const double* d2y3 = &d2y[12];
    out.Br = a * y3;
    out.dBr = {a2 * dy3[0] - a3 * y3, a * dy3[1], a * dy3[2]};
    if (mode == DerivativeMode::second) {
      out.d2Br = {a * (a2 * d2y3[0] - a3 * dy3[0]) - 2.0 * a * a3 * dy3[0] +
                      0.75 * a * y3 / (s * s),
                  a2 * d2y3[1] - a3 * dy3[1],
                  a2 * d2y3[2] - a3 * dy3[2],
                  a * d2y3[3],
                  a * d2y3[4],
                  a * d2y3[5]};
    } else if (mode == DerivativeMode::second_ss) {
      out.d2Br[0] = a * (a2 * d2y3[0] - a3 * dy3[0]) - 2.0 * a * a3 * dy3[0] +
                    0.75 * a * y3 / (s * s);
    }
  } else {
    out.Br = 0.0;
  }
}

}  // namespace

void splint_boozer_coord(const BoozerState& state, double s, double theta_b, double phi_b,
                         DerivativeMode mode, BoozerPoint& out) {
  const BoozerState* st = &state;
  if (s <= 0.0) s = std::abs(s);
  aphi_part(st, s, mode, out);

  const RadialChain rc(s);
  const double theta = modulo(theta_b, kTwoPi15);
  const double phi = modulo(phi_b, kTwoPi15 / st->store.nper);
  if (!st->field3d_batch_spline_ready) {
    report::error_stop("splint_boozer_coord: Bmod/Br batch spline not initialized");
  }
  {
    std::array<double, 3> y{};
    std::array<double, 9> dy{};
    std::array<double, 18> d2y{};
    const std::array<double, 3> x{rc.rho, theta, phi};
    const std::size_t nq = static_cast<std::size_t>(st->field3d_num_quantities);
    std::span<double> ys(y.data(), nq), dys(dy.data(), 3 * nq), d2ys(d2y.data(), 6 * nq);
    const bool second = mode == DerivativeMode::second || mode == DerivativeMode::second_ss;
    if (second) {
      // One evaluation gives the values and first derivatives as well.
      batch_interpolate::evaluate_batch_splines_3d_der2(st->field3d_batch_spline, x, ys, dys,
                                                        d2ys);
    } else {
      batch_interpolate::evaluate_batch_splines_3d_der(st->field3d_batch_spline, x, ys, dys);
    }
    field_part(st, s, rc, mode, y.data(), dy.data(), d2y.data(), out);
  }
  bcovar_part(st, rc, mode, out);
}

void splint_boozer_profiles(const BoozerState& st, double s, DerivativeMode mode,
                            BoozerPoint& out) {
  if (s <= 0.0) s = std::abs(s);
  aphi_part(&st, s, mode, out);
  bcovar_part(&st, RadialChain(s), mode, out);
}

void slice_boozer_surface(const BoozerState& st, double s, SurfaceSlice& slice) {
  if (s <= 0.0) s = std::abs(s);
  slice.s = s;
  splint_boozer_profiles(st, s, DerivativeMode::first, slice.profiles);
  if (!st.field3d_batch_spline_ready) {
    report::error_stop("splint_boozer_coord: Bmod/Br batch spline not initialized");
  }
  batch_interpolate::slice_batch_splines_3d(st.field3d_batch_spline, std::sqrt(s), slice.field);
}

void splint_boozer_surface(const BoozerState& st, const SurfaceSlice& slice, double theta_b,
                           double phi_b, BoozerPoint& out, SurfaceNeeds needs) {
  const BoozerPoint& p = slice.profiles;
  out.A_theta = p.A_theta;
  out.A_phi = p.A_phi;
  out.dA_theta_ds = p.dA_theta_ds;
  out.dA_phi_ds = p.dA_phi_ds;
  out.d2A_phi_ds2 = p.d2A_phi_ds2;
  out.d3A_phi_ds3 = p.d3A_phi_ds3;
  out.Bth = p.Bth;
  out.dBth = p.dBth;
  out.d2Bth = p.d2Bth;
  out.Bph = p.Bph;
  out.dBph = p.dBph;
  out.d2Bph = p.d2Bph;
  const double theta = modulo(theta_b, kTwoPi15);
  const double phi = modulo(phi_b, kTwoPi15 / st.store.nper);
  const std::size_t nq = static_cast<std::size_t>(slice.field.num_quantities);
  std::array<double, 3> y{}, dy1{};
  std::array<double, 6> dang{};
  const std::int32_t quantities = needs == SurfaceNeeds::bmod || needs == SurfaceNeeds::bmod_derivatives
                                      ? 1
                                      : needs == SurfaceNeeds::bmod_nabla_s ? 2 : -1;
  const bool derivatives = needs == SurfaceNeeds::bmod_derivatives || needs == SurfaceNeeds::all;
  batch_interpolate::evaluate_batch_slice_2d(slice.field, theta, phi, std::span(y.data(), nq),
                                             std::span(dang.data(), 2 * nq),
                                             std::span(dy1.data(), nq), quantities, derivatives);
  std::array<double, 9> dy{};
  for (std::size_t q = 0; q < nq; ++q) {
    dy[3 * q] = dy1[q];
    dy[3 * q + 1] = dang[2 * q];
    dy[3 * q + 2] = dang[2 * q + 1];
  }
  field_part(&st, slice.s, RadialChain(slice.s), DerivativeMode::first, y.data(), dy.data(),
             nullptr, out);
}

}  // namespace vorn::boozer_sub
