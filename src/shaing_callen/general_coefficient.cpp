#include "shaing_callen/general_coefficient.hpp"

#include <fftw3.h>
#include <gsl/gsl_integration.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn::general_sc {
namespace {

using cplx = std::complex<double>;
constexpr double two_pi = 2.0 * std::numbers::pi;

// FFTW's planner is not re-entrant; executing a plan on new arrays is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// Real-to-complex and complex-to-real transforms of one grid size, with
// arrays owned by this object.
class transform_t {
 public:
  transform_t(int nt, int nz) : nt_(nt), nz_(nz), nh_(nz / 2 + 1) {
    real_ = fftw_alloc_real(static_cast<size_t>(nt) * nz);
    coef_ = fftw_alloc_complex(static_cast<size_t>(nt) * nh_);
    if (!real_ || !coef_) throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(planner_mutex());
    r2c_ = fftw_plan_dft_r2c_2d(nt, nz, real_, coef_, FFTW_ESTIMATE);
    c2r_ = fftw_plan_dft_c2r_2d(nt, nz, coef_, real_, FFTW_ESTIMATE);
  }
  ~transform_t() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftw_destroy_plan(r2c_);
    fftw_destroy_plan(c2r_);
    fftw_free(real_);
    fftw_free(coef_);
  }
  transform_t(const transform_t&) = delete;
  transform_t& operator=(const transform_t&) = delete;

  double* real() { return real_; }
  cplx* spectrum() { return reinterpret_cast<cplx*>(coef_); }
  // spectrum = transform of real / (nt nz): the Fourier coefficients.
  void forward() {
    fftw_execute(r2c_);
    const double scale = 1.0 / (static_cast<double>(nt_) * nz_);
    cplx* s = spectrum();
    for (size_t k = 0; k < static_cast<size_t>(nt_) * nh_; ++k) s[k] *= scale;
  }
  // real = sum of the coefficients in spectrum (destroys spectrum).
  void backward() { fftw_execute(c2r_); }

  int nt() const { return nt_; }
  int nz() const { return nz_; }
  int nh() const { return nh_; }

 private:
  int nt_, nz_, nh_;
  double* real_ = nullptr;
  fftw_complex* coef_ = nullptr;
  fftw_plan r2c_ = nullptr, c2r_ = nullptr;
};

int signed_index(int i, int n) { return i <= n / 2 ? i : i - n; }

// Weight of half-spectrum column j in a sum over the whole spectrum of a
// quantity even under k -> -k (the column and its mirror).
double column_weight(int j, int nz) { return (j == 0 || (nz % 2 == 0 && j == nz / 2)) ? 1.0 : 2.0; }

// |B| of the base spectrum (coefficients of the half spectrum, Nyquist bins
// removed) with its gradient and Hessian in (theta, zeta).
struct base_spectrum_t {
  int nt, nz, nh, nfp;
  std::vector<cplx> c;  // nt x nh

  void evaluate(double th, double ze, double& value, std::array<double, 2>& grad,
                std::array<double, 3>& hess) const {
    value = 0;
    grad = {0, 0};
    hess = {0, 0, 0};
    for (int a = 0; a < nt; ++a) {
      const int m = signed_index(a, nt);
      for (int j = 0; j < nh; ++j) {
        const cplx coef = c[static_cast<size_t>(a) * nh + j];
        if (coef == cplx(0, 0)) continue;
        const double n = static_cast<double>(j) * nfp;
        const double w = column_weight(j, nz);
        const cplx e = w * coef * std::polar(1.0, m * th + n * ze);
        value += e.real();
        grad[0] -= m * e.imag();
        grad[1] -= n * e.imag();
        hess[0] -= m * m * e.real();
        hess[1] -= m * n * e.real();
        hess[2] -= n * n * e.real();
      }
    }
  }
};

// Newton's method on the trigonometric interpolant from (th, ze); along a
// direction of vanishing curvature (a line of extrema, as in a tokamak) it
// does not move.
double refine_extremum(const base_spectrum_t& s, double& th, double& ze, std::array<double, 3>& hess) {
  const double step_limit = two_pi / s.nt;
  double value = 0;
  std::array<double, 2> grad{};
  for (int it = 0; it < 50; ++it) {
    s.evaluate(th, ze, value, grad, hess);
    // Eigen-decomposition of the symmetric 2x2 Hessian.
    const double a = hess[0], b = hess[1], d = hess[2];
    const double mean = 0.5 * (a + d), diff = 0.5 * (a - d);
    const double rad = std::hypot(diff, b);
    const std::array<double, 2> lam{mean + rad, mean - rad};
    const double scale = std::max(std::abs(lam[0]), std::abs(lam[1]));
    if (scale == 0) break;
    const double angle = 0.5 * std::atan2(2 * b, a - d);
    const std::array<std::array<double, 2>, 2> v{{{std::cos(angle), std::sin(angle)},
                                                  {-std::sin(angle), std::cos(angle)}}};
    double dth = 0, dze = 0;
    for (int k = 0; k < 2; ++k) {
      if (std::abs(lam[k]) <= 1e-10 * scale) continue;
      const double proj = (v[k][0] * grad[0] + v[k][1] * grad[1]) / lam[k];
      dth -= proj * v[k][0];
      dze -= proj * v[k][1];
    }
    const double len = std::hypot(dth, dze);
    if (len > step_limit) {
      dth *= step_limit / len;
      dze *= step_limit / len;
    }
    th += dth;
    ze += dze;
    if (len < 1e-14) break;
  }
  s.evaluate(th, ze, value, grad, hess);
  return value;
}

// The largest (sign = +1) or smallest (sign = -1) |B|: Newton from the four
// most extreme grid points, the most extreme result kept.
double find_extremum(const base_spectrum_t& s, std::span<const double> b, int sign, double& th, double& ze,
                     std::array<double, 3>& hess) {
  std::vector<size_t> order(b.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  const size_t n_start = std::min<size_t>(4, order.size());
  std::partial_sort(order.begin(), order.begin() + n_start, order.end(),
                    [&](size_t x, size_t y) { return sign * b[x] > sign * b[y]; });
  double best = -sign * HUGE_VAL;
  for (size_t k = 0; k < n_start; ++k) {
    double t = two_pi * static_cast<double>(order[k] / s.nz) / s.nt;
    double z = two_pi / s.nfp * static_cast<double>(order[k] % s.nz) / s.nz;
    std::array<double, 3> h{};
    const double v = refine_extremum(s, t, z, h);
    if (sign * v > sign * best) {
      best = v;
      th = t;
      ze = z;
      hess = h;
    }
  }
  return best;
}

int fft_size_at_least(double need, int minimum) {
  int n = 16;
  while (n < need && n < (1 << 20)) n *= 2;
  return std::max(n, minimum);
}

struct problem_t {
  base_spectrum_t base;
  double g, i, iota;
  double b_max, b_min, eta_b;
  double th_max, ze_max;
  std::array<double, 2> curvature;  // eta_b * (-1/2) d^2 B / d theta^2, d zeta^2 at the maximum
  double sigma_local;
  double resonance_detuning;
  double resonance_width;
};

// The terms on one grid: |B| shifted so that its maximum is at the node
// (0, 0), B^-2, and the multiplier sigma on the half spectrum.
struct grid_t {
  transform_t tf;
  std::vector<double> b, u;
  std::vector<double> sigma;  // nt x nh, 0 at (0, 0) and at exact resonances
  double mean_u = 0;
  grid_t(const problem_t& p, int nt, int nz) : tf(nt, nz), b(static_cast<size_t>(nt) * nz), u(b.size()) {
    const auto& s = p.base;
    const int nh = tf.nh();
    cplx* coeffs = tf.spectrum();
    std::fill(coeffs, coeffs + static_cast<size_t>(nt) * nh, cplx(0, 0));
    for (int a = 0; a < s.nt; ++a) {
      const int m = signed_index(a, s.nt);
      for (int j = 0; j < s.nh; ++j) {
        const cplx coef = s.c[static_cast<size_t>(a) * s.nh + j];
        const int row = ((m % nt) + nt) % nt;
        coeffs[static_cast<size_t>(row) * nh + j] = coef * std::polar(1.0, m * p.th_max + j * s.nfp * p.ze_max);
      }
    }
    tf.backward();
    std::copy(tf.real(), tf.real() + b.size(), b.begin());
    double sum = 0;
    for (size_t k = 0; k < b.size(); ++k) {
      u[k] = 1.0 / (b[k] * b[k]);
      sum += u[k];
    }
    mean_u = sum / static_cast<double>(u.size());
    sigma.assign(static_cast<size_t>(nt) * nh, 0.0);
    for (int a = 0; a < nt; ++a) {
      const double m = signed_index(a, nt);
      for (int j = 0; j < nh; ++j) {
        const double n = static_cast<double>(j) * s.nfp;
        const double den = p.iota * m + n;
        if (p.resonance_width > 0) {
          sigma[static_cast<size_t>(a) * nh + j] =
              (p.g * m - p.i * n) * den / (den * den + p.resonance_width * p.resonance_width);
          continue;
        }
        if (std::abs(den) <= 1e-12 * (std::abs(p.iota * m) + std::abs(n))) continue;
        sigma[static_cast<size_t>(a) * nh + j] = (p.g * m - p.i * n) / den;
      }
    }
  }
};

// Contributions of individual modes (|m| <= m_window, 0 <= j <= j_window) to lambda_bB.
struct mode_ledger_t {
  int m_window, j_window;
  std::vector<double> c;
  mode_ledger_t(int mw, int jw) : m_window(mw), j_window(jw), c(static_cast<size_t>(2 * mw + 1) * (jw + 1), 0.0) {}
  void add(int m, int j, double v) {
    if (std::abs(m) > m_window || j > j_window) return;
    c[static_cast<size_t>(m + m_window) * (j_window + 1) + j] += v;
  }
};

struct pass_result_t {
  double y_part, w_part, f_t, avg_b2, avg_inv_b, t_res;
  int nt, nz, n_pitch;
};

pass_result_t run(const problem_t& p, const options_t& opt, int max_grid, mode_ledger_t* ledger) {
  const auto& s = p.base;
  const int base_t = 2 * s.nt, base_z = 2 * s.nz;
  auto need = [&](double t, int k) {
    const double period = k == 0 ? two_pi : two_pi / s.nfp;
    return opt.points_per_width * period * std::sqrt(std::max(p.curvature[k], 0.0)) / t;
  };
  std::vector<double> edges{1.0};
  while (edges.back() / 2 >= opt.t_floor) {
    const double t = edges.back() / 2;
    if (need(t, 0) > max_grid || need(t, 1) > max_grid) break;
    edges.push_back(t);
  }
  const int ng = std::max(2, opt.gauss_points);
  // Gauss-Legendre nodes and weights on [-1, 1] (GSL's fixed-order table).
  std::vector<double> x(ng), w(ng);
  {
    gsl_integration_glfixed_table* table = gsl_integration_glfixed_table_alloc(static_cast<size_t>(ng));
    if (!table) throw std::bad_alloc();
    for (int k = 0; k < ng; ++k) gsl_integration_glfixed_point(-1.0, 1.0, static_cast<size_t>(k), &x[k], &w[k], table);
    gsl_integration_glfixed_table_free(table);
  }

  const double eta_b = p.eta_b;
  std::map<std::pair<int, int>, std::unique_ptr<grid_t>> grids;
  auto grid_for = [&](int nt, int nz) -> grid_t& {
    auto& slot = grids[{nt, nz}];
    if (!slot) slot = std::make_unique<grid_t>(p, nt, nz);
    return *slot;
  };

  pass_result_t r{};
  // 2 <B^2 y> = -2 y(x_max) / <B^-2>_grid with y = sum sigma/2 (B^-2)_k e^{ik x}.
  {
    grid_t& gr = grid_for(fft_size_at_least(base_t, base_t), fft_size_at_least(base_z, base_z));
    std::copy(gr.u.begin(), gr.u.end(), gr.tf.real());
    gr.tf.forward();
    const cplx* coeffs = gr.tf.spectrum();
    double sum = 0, sum_inv_b = 0;
    for (int a = 0; a < gr.tf.nt(); ++a)
      for (int j = 0; j < gr.tf.nh(); ++j) {
        const size_t k = static_cast<size_t>(a) * gr.tf.nh() + j;
        const double v = column_weight(j, gr.tf.nz()) * gr.sigma[k] * coeffs[k].real();
        sum += v;
        if (ledger) ledger->add(signed_index(a, gr.tf.nt()), j, -v / gr.mean_u);
      }
    for (size_t k = 0; k < gr.u.size(); ++k) sum_inv_b += gr.u[k] / gr.b[k];
    r.y_part = -sum / gr.mean_u;
    r.avg_b2 = 1.0 / gr.mean_u;
    r.avg_inv_b = sum_inv_b / static_cast<double>(gr.u.size()) / gr.mean_u;
  }

  // The pitch integrand t g(t) (g the bracket of the w part without its
  // closed-form sigma_local / t) and the integrand of f_t, on one grid.
  std::vector<double> lam, f1;
  auto integrand = [&](grid_t& gr, double t, bool with_w, double weight, double& tg, double& ft) {
    const size_t npts = gr.b.size();
    const double eta = eta_b * (1 - t * t);
    lam.resize(npts);
    double sum_l = 0;
    for (size_t k = 0; k < npts; ++k) {
      const double l2 = 1 - eta * gr.b[k];
      // Spectral interpolation may put a node a rounding above B_max.
      lam[k] = std::max(std::sqrt(std::max(l2, 0.0)), 0.5 * t);
      sum_l += lam[k] * gr.u[k];
    }
    lam[0] = t;  // the maximum sits at the node (0, 0): lambda = t exactly
    sum_l += (t - std::max(std::sqrt(std::max(1 - eta * gr.b[0], 0.0)), 0.5 * t)) * gr.u[0];
    const double mean_l = sum_l / static_cast<double>(npts);
    ft = eta * gr.mean_u / mean_l;
    tg = 0;
    if (!with_w) return;
    const int nt = gr.tf.nt(), nh = gr.tf.nh(), nz = gr.tf.nz();
    for (size_t k = 0; k < npts; ++k) gr.tf.real()[k] = lam[k] * gr.u[k];
    gr.tf.forward();
    f1.assign(reinterpret_cast<double*>(gr.tf.spectrum()),
              reinterpret_cast<double*>(gr.tf.spectrum()) + 2 * static_cast<size_t>(nt) * nh);
    for (size_t k = 0; k < npts; ++k) gr.tf.real()[k] = 1.0 / lam[k];
    gr.tf.forward();
    const cplx* f2 = gr.tf.spectrum();
    const cplx* f1c = reinterpret_cast<const cplx*>(f1.data());
    double s1 = 0, s2 = 0;
    const double scale = -0.75 * r.avg_b2 * weight * 2 * eta_b * t * eta;
    for (int a = 0; a < nt; ++a)
      for (int j = 0; j < nh; ++j) {
        const size_t k = static_cast<size_t>(a) * nh + j;
        const double sg = gr.sigma[k];
        if (sg == 0) continue;
        const double cw = column_weight(j, nz);
        const double t1 = cw * sg * (std::conj(f1c[k]) * f2[k]).real();
        const double t2 = cw * sg * f2[k].real();
        s1 += t1;
        s2 += t2;
        if (ledger) {
          const double corr = cw * p.sigma_local * f2[k].real();
          ledger->add(signed_index(a, nt), j, scale * (t1 / mean_l - t2 + corr));
        }
      }
    tg = t * eta * (s1 / mean_l - s2 + p.sigma_local / t);
  };

  double w_int = 0, ft_int = 0;
  std::vector<std::pair<double, double>> finest;  // (t, g / eta) on the last panel
  grid_t* last = nullptr;
  for (size_t e = 0; e + 1 < edges.size(); ++e) {
    const double tb = edges[e], ta = edges[e + 1];
    const int nt = fft_size_at_least(need(ta, 0), base_t);
    const int nz = fft_size_at_least(need(ta, 1), base_z);
    grid_t& gr = grid_for(nt, nz);
    last = &gr;
    finest.clear();
    for (int q = 0; q < ng; ++q) {
      const double t = 0.5 * (tb - ta) * x[q] + 0.5 * (tb + ta);
      const double wq = 0.5 * (tb - ta) * w[q];
      double tg = 0, ft = 0;
      integrand(gr, t, true, wq, tg, ft);
      w_int += wq * 2 * eta_b * tg;
      ft_int += wq * 2 * eta_b * t * ft;
      finest.emplace_back(t, tg / (t * eta_b * (1 - t * t)));
      ++r.n_pitch;
    }
    r.nt = std::max(r.nt, nt);
    r.nz = std::max(r.nz, nz);
  }
  const double a = edges.back();
  r.t_res = a;
  // [0, a]: g = (t g) / (t eta) fitted by alpha + beta ln t on the finest
  // panel (bounded, or logarithmic where the maximum is a point) and
  // integrated in closed form; f_t's integrand is smooth and evaluated.
  {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto [t, y] : finest) {
      const double lt = std::log(t);
      sx += lt;
      sy += y;
      sxx += lt * lt;
      sxy += lt * y;
    }
    const double n = static_cast<double>(finest.size());
    const double det = n * sxx - sx * sx;
    const double beta = det != 0 ? (n * sxy - sx * sy) / det : 0.0;
    const double alpha = (sy - beta * sx) / n;
    const double la = std::log(a), a2 = a * a, a4 = a2 * a2;
    // int_0^a 2 eta_b eta(t) t (alpha + beta ln t) dt with eta = eta_b (1 - t^2).
    w_int += 2 * eta_b * eta_b *
             (alpha * (a2 / 2 - a4 / 4) + beta * (a2 / 2 * la - a2 / 4 - a4 / 4 * la + a4 / 16));
    for (int q = 0; q < ng; ++q) {
      const double t = 0.5 * a * (x[q] + 1), wq = 0.5 * a * w[q];
      double tg = 0, ft = 0;
      integrand(*last, t, false, wq, tg, ft);
      ft_int += wq * 2 * eta_b * t * ft;
      ++r.n_pitch;
    }
  }
  // sigma_local int_0^eta_b eta / sqrt(1 - eta B_max) d eta = sigma_local (4/3) eta_b^2.
  r.w_part = -0.75 * r.avg_b2 * (w_int - p.sigma_local * 4.0 / 3.0 * eta_b * eta_b);
  r.f_t = 1 - 0.75 * r.avg_b2 * ft_int;
  return r;
}

}  // namespace

result_t compute(std::span<const double> b, int n_theta, int n_zeta, int nfp, double g, double i, double iota,
                 const options_t& options) {
  if (n_theta < 8 || n_zeta < 4)
    throw std::invalid_argument("the |B| grid needs at least 8 x 4 points, got " + std::to_string(n_theta) +
                                " x " + std::to_string(n_zeta));
  if (b.size() != static_cast<size_t>(n_theta) * n_zeta)
    throw std::invalid_argument("the |B| grid holds " + std::to_string(b.size()) + " values, not " +
                                std::to_string(n_theta) + " x " + std::to_string(n_zeta));
  if (nfp < 1) throw std::invalid_argument("nfp must be at least 1, got " + std::to_string(nfp));
  if (!std::isfinite(g) || !std::isfinite(i) || !std::isfinite(iota))
    throw std::invalid_argument("G, I and iota must be finite");
  if (g * g + i * i == 0) throw std::invalid_argument("G and I are both zero");
  for (double v : b)
    if (!std::isfinite(v) || v <= 0) throw std::invalid_argument("|B| must be positive and finite on the grid");
  if (options.max_grid < 16 || options.gauss_points < 2 || !(options.points_per_width > 0) ||
      !(options.t_floor > 0 && options.t_floor < 1) || !(options.resonance_width >= 0))
    throw std::invalid_argument("invalid resolution options");

  problem_t p{};
  p.g = g;
  p.i = i;
  p.iota = iota;
  p.resonance_detuning = options.resonance_detuning;
  p.resonance_width = options.resonance_width;
  auto& s = p.base;
  s.nt = n_theta;
  s.nz = n_zeta;
  s.nh = n_zeta / 2 + 1;
  s.nfp = nfp;
  {
    transform_t tf(n_theta, n_zeta);
    std::copy(b.begin(), b.end(), tf.real());
    tf.forward();
    s.c.assign(tf.spectrum(), tf.spectrum() + static_cast<size_t>(n_theta) * s.nh);
    // Nyquist bins have no partner: drop them (they hold the grid's tail only).
    if (n_theta % 2 == 0)
      for (int j = 0; j < s.nh; ++j) s.c[static_cast<size_t>(n_theta / 2) * s.nh + j] = 0;
    if (n_zeta % 2 == 0)
      for (int a = 0; a < n_theta; ++a) s.c[static_cast<size_t>(a) * s.nh + n_zeta / 2] = 0;
  }
  std::array<double, 3> hess{}, hess_min{};
  p.b_max = find_extremum(s, b, +1, p.th_max, p.ze_max, hess);
  double th_min = 0, ze_min = 0;
  p.b_min = find_extremum(s, b, -1, th_min, ze_min, hess_min);
  if (!(p.b_min > 0)) throw std::invalid_argument("|B| interpolated on the surface is not positive");
  p.eta_b = 1.0 / p.b_max;
  // A = -(eta_b/2) Hessian: eta_b (B_max - B) ~ x^T A x near the maximum.
  const double a_tt = -0.5 * p.eta_b * hess[0], a_tz = -0.5 * p.eta_b * hess[1], a_zz = -0.5 * p.eta_b * hess[2];
  p.curvature = {a_tt, a_zz};
  // Direction average of sigma(k) = (a.k)/(b.k), a = (G, -I), b = (iota, 1),
  // over the peak 1/sqrt(t^2 + x^T A x): a^T A b / b^T A b.
  const double ab = g * (a_tt * iota + a_tz) - i * (a_tz * iota + a_zz);
  const double bb = iota * (a_tt * iota + a_tz) + (a_tz * iota + a_zz);
  p.sigma_local = bb > 0 ? ab / bb : 0.0;

  mode_ledger_t ledger(n_theta, n_zeta);
  const pass_result_t fine = run(p, options, options.max_grid, &ledger);
  result_t r;
  r.y_part = fine.y_part;
  r.w_part = fine.w_part;
  r.lambda_bb = fine.y_part + fine.w_part;
  r.trapped_fraction = fine.f_t;
  r.avg_b_squared = fine.avg_b2;
  r.avg_inv_b = fine.avg_inv_b;
  r.b_max = p.b_max;
  r.b_min = p.b_min;
  r.theta_max = p.th_max;
  r.zeta_max = p.ze_max;
  r.theta_min = th_min;
  r.zeta_min = ze_min;
  r.sigma_local = p.sigma_local;
  r.n_theta = fine.nt;
  r.n_zeta = fine.nz;
  r.n_pitch = fine.n_pitch;
  r.t_resolved = fine.t_res;
  if (options.estimate_error && options.max_grid / 2 >= 16) {
    const pass_result_t coarse = run(p, options, options.max_grid / 2, nullptr);
    r.error = std::abs(r.lambda_bb - (coarse.y_part + coarse.w_part));
  }
  double total = 0, best = 0;
  for (int m = -ledger.m_window; m <= ledger.m_window; ++m)
    for (int j = 0; j <= ledger.j_window; ++j) {
      const double c = ledger.c[static_cast<size_t>(m + ledger.m_window) * (ledger.j_window + 1) + j];
      total += std::abs(c);
      if (m == 0) continue;
      const double n = static_cast<double>(j) * nfp;
      if (std::abs(iota + n / m) > options.resonance_detuning * std::max(std::abs(iota), 1e-3)) continue;
      if (std::abs(c) > std::abs(best)) {
        best = c;
        // (m, n) and (-m, -n) are one real mode: report it with m > 0.
        r.resonance_m = std::abs(m);
        r.resonance_n = static_cast<int>(m > 0 ? n : -n);
      }
    }
  r.resonance_contribution = best;
  r.resonance_share = total > 0 ? std::abs(best) / total : 0.0;
  return r;
}

}  // namespace vorn::general_sc
