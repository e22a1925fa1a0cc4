// Spline kernels of order 3, 4 and 5 on an equidistant grid.
//
// Inside the kernels arrays are addressed with the grid index k = 1..n of the
// formulas (work vectors carry an unused element 0), which keeps the index
// arithmetic of the recurrences readable; results are copied to the caller's
// 0-based spans at the end.
#include "spl_three_to_five.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "utils/report.hpp"

namespace vorn::spl_three_to_five_sub {

namespace {

// A work vector addressed with the 1-based grid index of the formulas.
struct Vec {
  double* p;
  double& operator[](std::int32_t k) const { return p[k]; }
};

// Forward differences of order 3 and 4 at point k, taken as differences of
// differences: for constant data every stage is an exact zero, so constant
// input gives exactly vanishing higher spline coefficients (a flat direction
// of a multi-dimensional spline then has exactly zero derivatives).
inline double diff3(Vec a, std::int32_t k) {
  const double d1 = a[k + 1] - a[k], d2 = a[k + 2] - a[k + 1], d3 = a[k + 3] - a[k + 2];
  return (d3 - d2) - (d2 - d1);
}
inline double diff4(Vec a, std::int32_t k) { return diff3(a, k + 1) - diff3(a, k); }

// alpha(1..last) of the sweep with diagonal `diag`: alpha(1) = 0,
// alpha(k) = -1 / (diag + alpha(k-1)). The same for every grid line, so kept
// in the caller's work storage.
double* spline_sweep_factors(SplineWork& work, double diag, std::int32_t last) {
  SplineWork::SweepFactors* f = nullptr;
  for (auto& candidate : work.sweep_factors) {
    if (candidate.diag == diag) f = &candidate;
  }
  if (f == nullptr) {
    work.sweep_factors.push_back({diag, {0.0, 0.0}});
    f = &work.sweep_factors.back();
  }
  const auto needed = static_cast<std::size_t>(last < 1 ? 1 : last) + 1;
  for (std::size_t k = f->alpha.size(); k < needed; ++k) {
    f->alpha.push_back(-1.0 / (diag + f->alpha[k - 1]));
  }
  return f->alpha.data();
}

// Work vectors of one kernel call, carved from a caller's SplineWork buffer:
// every vector is a slot of n + 8 elements (the longest vector, the
// periodically continued data, needs n + 4), cleared when taken. Helpers
// release what they took when they return.
class Work {
 public:
  static constexpr std::size_t kSlots = 40;
  Work(SplineWork& work, std::int32_t n)
      : work_(work), buf_(work.buffer), slot_(static_cast<std::size_t>(n < 0 ? 0 : n) + 8) {
    if (buf_.size() < kSlots * slot_) buf_.resize(kSlots * slot_);
  }
  double* sweep_factors(double diag, std::int32_t last) {
    return spline_sweep_factors(work_, diag, last);
  }
  Vec take() {
    if (used_ + slot_ > buf_.size()) report::error_stop("spline kernels: work storage exhausted");
    double* p = buf_.data() + used_;
    std::fill(p, p + slot_, 0.0);
    used_ += slot_;
    return Vec{p};
  }
  std::span<double> span(Vec v, std::int32_t n) const {
    return {v.p, static_cast<std::size_t>(n)};
  }
  std::size_t mark() const { return used_; }
  void release(std::size_t mark) { used_ = mark; }

 private:
  SplineWork& work_;
  std::vector<double>& buf_;
  std::size_t slot_;
  std::size_t used_ = 0;
};

// Diagonals of the tridiagonal operators of the quintic kernels:
// rho_plus * rho_minus = 64, so (1, rho_plus, 1)(1, rho_minus, 1) is the
// five-band operator (1, 26, 66, 26, 1).
constexpr double kRhoPlus = 23.246950765959596;   // 13 + sqrt(105)
constexpr double kRhoMinus = 2.753049234040402;   // 13 - sqrt(105)
// Roots |q| < 1 of q^2 + D q + 1 = 0 for D = 10, rho_plus, rho_minus.
constexpr double kQ10 = -0.10102051443364424;
constexpr double kQPlus = -0.043096288203264166;
constexpr double kQMinus = -0.4305753470999737;

void require_points(const char* kernel, std::int32_t n, std::int32_t minimum) {
  if (n < minimum) {
    report::error_stop(std::string(kernel) + ": need at least " + std::to_string(minimum) +
                       " points, got " + std::to_string(n));
  }
}

void require_length(const char* kernel, std::int32_t n, std::size_t length) {
  if (length < static_cast<std::size_t>(n)) {
    report::error_stop(std::string(kernel) + ": array shorter than the number of points " +
                       std::to_string(n));
  }
}

// 1-based copy of the first n values.
Vec one_based(std::span<const double> a, std::int32_t n, Work& ws) {
  Vec out = ws.take();
  for (std::int32_t k = 1; k <= n; ++k) out[k] = a[k - 1];
  return out;
}

void copy_out(Vec from, std::span<double> to, std::int32_t n) {
  for (std::int32_t k = 1; k <= n; ++k) to[k - 1] = from[k];
}

// Solves x(k-1) + D*x(k) + x(k+1) = r(k) for k = 2..last-1 given x(1) and
// x(last) (both already stored in x), by forward elimination and back
// substitution.
void sweep(double diag, Vec r, std::int32_t last, Vec x, Work& ws) {
  // -alpha(k) = 1 / (diag + alpha(k-1)) is the inverse pivot, so the forward
  // elimination of the right-hand side is one multiplication per row.
  const Vec alpha{ws.sweep_factors(diag, last)};
  const auto mark = ws.mark();
  Vec beta = ws.take();
  beta[1] = x[1];
  for (std::int32_t k = 2; k <= last - 1; ++k) beta[k] = (r[k] - beta[k - 1]) * -alpha[k];
  for (std::int32_t k = last - 1; k >= 2; --k) x[k] = alpha[k] * x[k + 1] + beta[k];
  ws.release(mark);
}

// Periodic solution z(1..n), z(n) = z(1), of z(k-1) + D z(k) + z(k+1) = r(k),
// k = 2..n (z(n+1) meaning z(2)), in closed form: a particular solution u with
// u(1) = 0 and u(n+1) = 0 from one sweep, corrected by the two homogeneous
// solutions q^(n-k) and q^(k-1) so that both periodicity conditions hold.
void periodic_solve(double diag, double q, Vec r, std::int32_t n, Vec z, Work& ws) {
  const Vec alpha{ws.sweep_factors(diag, n)};
  const auto mark = ws.mark();
  Vec beta = ws.take();
  for (std::int32_t k = 2; k <= n; ++k) beta[k] = (r[k] - beta[k - 1]) * -alpha[k];
  Vec u = ws.take();
  u[n] = beta[n];
  for (std::int32_t k = n - 1; k >= 1; --k) u[k] = alpha[k] * u[k + 1] + beta[k];

  Vec qpow = ws.take();  // qpow[j] = q^j, j = 0..n-1
  qpow[0] = 1.0;
  for (std::int32_t j = 1; j < n; ++j) qpow[j] = qpow[j - 1] * q;
  const double s = 1.0 / q - q;
  const double g = 1.0 - qpow[n - 1];
  const double p_coef = (q * u[n] + u[2]) / (s * g);
  const double q_coef = (u[n] / q + u[2]) / (s * g);
  for (std::int32_t k = 1; k <= n; ++k) {
    z[k] = u[k] + p_coef * qpow[n - k] + q_coef * qpow[k - 1];
  }
  ws.release(mark);
}

// Index k >= 1 of a periodic sequence with period n - 1 (point n repeats 1).
inline std::int32_t wrap(std::int32_t k, std::int32_t n) { return (k - 1) % (n - 1) + 1; }

// Multiplies the unit-step coefficients by the powers of 1/h.
void scale(Vec b, Vec c, Vec d, Vec e, Vec* f, std::int32_t n, double h) {
  const double r1 = 1.0 / h;
  const double r2 = r1 / h;
  const double r3 = r2 / h;
  const double r4 = r3 / h;
  const double r5 = r4 / h;
  for (std::int32_t k = 1; k <= n; ++k) {
    b[k] *= r1;
    c[k] *= r2;
    d[k] *= r3;
    e[k] *= r4;
    if (f != nullptr) (*f)[k] *= r5;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Cubic kernels.
// ---------------------------------------------------------------------------

static void splreg_body(std::int32_t n, double h, std::span<const double> y,
                        std::span<double> bi, std::span<double> ci, std::span<double> di,
                        Work& ws) {
  require_points("splreg", n, 2);
  for (std::size_t len : {y.size(), bi.size(), ci.size(), di.size()}) {
    require_length("splreg", n, len);
  }
  const Vec a = one_based(y, n, ws);
  Vec b = ws.take();
  Vec c = ws.take();
  Vec d = ws.take();
  Vec r = ws.take();
  // Natural ends c(1) = c(n) = 0; rows j = 2..n-1 of
  // c(j-1) + 4 c(j) + c(j+1) = 3 (a(j+1) - 2 a(j) + a(j-1)) / h^2.
  for (std::int32_t j = 2; j <= n - 1; ++j) {
    r[j] = 3.0 * (a[j + 1] - 2.0 * a[j] + a[j - 1]) / (h * h);
  }
  sweep(4.0, r, n, c, ws);
  for (std::int32_t k = 1; k <= n - 1; ++k) {
    b[k] = (a[k + 1] - a[k]) / h - h * (c[k + 1] + 2.0 * c[k]) / 3.0;
    d[k] = (c[k + 1] - c[k]) / (3.0 * h);
  }
  b[n] = 0.0;
  c[n] = 0.0;
  d[n] = 0.0;
  copy_out(b, bi, n);
  copy_out(c, ci, n);
  copy_out(d, di, n);
}

void spfper(std::int32_t np1, std::span<double> amx1, std::span<double> amx2,
            std::span<double> amx3) {
  const std::int32_t n = np1;
  require_points("spfper", n, 3);
  for (std::size_t len : {amx1.size(), amx2.size(), amx3.size()}) {
    require_length("spfper", n - 1, len);
  }
  // 1-based views: element k is amxX[k-1].
  auto m1 = [&](std::int32_t k) -> double& { return amx1[k - 1]; };
  auto m2 = [&](std::int32_t k) -> double& { return amx2[k - 1]; };
  auto m3 = [&](std::int32_t k) -> double& { return amx3[k - 1]; };
  m1(1) = 2.0;
  m2(1) = 0.5;
  m3(1) = 0.5;
  double p = 4.0;
  for (std::int32_t k = 2; k <= n - 2; ++k) {
    p = 4.0 - 1.0 / p;
    m1(k) = std::sqrt(p);
    m2(k) = 1.0 / m1(k);
    m3(k) = -m3(k - 1) / (m1(k - 1) * m1(k));
  }
  m3(n - 2) += 1.0 / m1(n - 2);
  m2(n - 2) = m3(n - 2);
  double sum = 0.0;
  for (std::int32_t k = 1; k <= n - 2; ++k) sum += m3(k) * m3(k);
  m1(n - 1) = std::sqrt(4.0 - sum);
}

static void splper_body(std::int32_t n, double h, std::span<const double> y,
                        std::span<double> bi, std::span<double> ci, std::span<double> di,
                        Work& ws) {
  require_points("splper", n, 3);
  for (std::size_t len : {y.size(), bi.size(), ci.size(), di.size()}) {
    require_length("splper", n, len);
  }
  const Vec a = one_based(y, n, ws);
  Vec b = ws.take();
  Vec c = ws.take();
  Vec d = ws.take();
  Vec rhs = ws.take();
  Vec w = ws.take();
  Vec amx1 = ws.take();
  Vec amx2 = ws.take();
  Vec amx3 = ws.take();
  spfper(n, ws.span(amx1, n), ws.span(amx2, n), ws.span(amx3, n));
  auto m1 = [&](std::int32_t k) { return amx1[k - 1]; };
  auto m2 = [&](std::int32_t k) { return amx2[k - 1]; };
  auto m3 = [&](std::int32_t k) { return amx3[k - 1]; };

  const double scale3 = 3.0 / (h * h);
  rhs[1] = (a[2] - a[1] - a[n] + a[n - 1]) * scale3;
  for (std::int32_t k = 2; k <= n - 1; ++k) rhs[k] = (a[k + 1] - 2.0 * a[k] + a[k - 1]) * scale3;

  // Forward substitution with the Cholesky factor (w holds its result).
  w[1] = rhs[1] / m1(1);
  double sum = m3(1) * w[1];
  for (std::int32_t k = 2; k <= n - 2; ++k) {
    w[k] = (rhs[k] - m2(k - 1) * w[k - 1]) / m1(k);
    sum += m3(k) * w[k];
  }
  w[n - 1] = (rhs[n - 1] - sum) / m1(n - 1);
  // Back substitution with its transpose.
  c[n - 1] = w[n - 1] / m1(n - 1);
  c[n - 2] = (w[n - 2] - m2(n - 2) * c[n - 1]) / m1(n - 2);
  for (std::int32_t k = n - 3; k >= 1; --k) {
    c[k] = (w[k] - m3(k) * c[n - 1] - m2(k) * c[k + 1]) / m1(k);
  }
  c[n] = c[1];
  for (std::int32_t k = 1; k <= n - 1; ++k) {
    b[k] = (a[k + 1] - a[k]) / h - h * (c[k + 1] + 2.0 * c[k]) / 3.0;
    d[k] = (c[k + 1] - c[k]) / (3.0 * h);
  }
  b[n] = b[1];
  d[n] = d[1];
  copy_out(b, bi, n);
  copy_out(c, ci, n);
  copy_out(d, di, n);
}

// ---------------------------------------------------------------------------
// Quartic kernels (computed for unit step, scaled at the end). The work
// vector z(k) = d(k) + d(k+1) satisfies the tridiagonal system
// z(k-1) + 10 z(k) + z(k+1) = 4 Delta^3 a(k-1).
// ---------------------------------------------------------------------------

namespace {

// Rows k = first..last of the quartic: e, c, b from a and d (a and d must be
// readable at k+2).
void quartic_rows(Vec a, Vec d, std::int32_t first, std::int32_t last, Vec b, Vec c, Vec e) {
  for (std::int32_t k = first; k <= last; ++k) {
    e[k] = (d[k + 1] - d[k]) / 4.0;
    c[k] = (a[k] + a[k + 2]) / 2.0 - a[k + 1] - (11.0 * d[k] + 12.0 * d[k + 1] + d[k + 2]) / 8.0;
    b[k] = a[k + 1] - a[k] - c[k] - (3.0 * d[k] + d[k + 1]) / 4.0;
  }
}

}  // namespace

static void spl_four_reg_body(std::int32_t n, double h, std::span<const double> a_in,
                              std::span<double> b_out, std::span<double> c_out,
                              std::span<double> d_out, std::span<double> e_out, Work& ws) {
  require_points("spl_four_reg", n, 5);
  for (std::size_t len :
       {a_in.size(), b_out.size(), c_out.size(), d_out.size(), e_out.size()}) {
    require_length("spl_four_reg", n, len);
  }
  const Vec a = one_based(a_in, n, ws);
  Vec b = ws.take();
  Vec c = ws.take();
  Vec d = ws.take();
  Vec e = ws.take();
  Vec z = ws.take();
  Vec r = ws.take();

  // Start: third and fourth coefficients of the quartic through a(1..5).
  const double d3 = ((a[5] - a[1]) / 2.0 - (a[4] - a[2])) / 6.0;
  const double e3 = diff4(a, 1) / 24.0;
  z[1] = (d3 - 8.0 * e3) + (d3 - 4.0 * e3);
  // End: the same through a(n-4..n).
  const double dn = ((a[n] - a[n - 4]) / 2.0 - (a[n - 1] - a[n - 3])) / 6.0;
  const double en = diff4(a, n - 4) / 24.0;
  d[n - 1] = dn + 4.0 * en;
  d[n] = dn + 8.0 * en;
  z[n - 1] = d[n - 1] + d[n];

  for (std::int32_t k = 2; k <= n - 2; ++k) {
    r[k] = 4.0 * diff3(a, k - 1);
  }
  sweep(10.0, r, n - 1, z, ws);
  for (std::int32_t k = n - 2; k >= 1; --k) d[k] = z[k] - d[k + 1];

  quartic_rows(a, d, 1, n - 2, b, c, e);
  // The last piece continues the one before and interpolates a(n).
  b[n - 1] = b[n - 2] + 2.0 * c[n - 2] + 3.0 * d[n - 2] + 4.0 * e[n - 2];
  c[n - 1] = c[n - 2] + 3.0 * d[n - 2] + 6.0 * e[n - 2];
  e[n - 1] = a[n] - a[n - 1] - b[n - 1] - c[n - 1] - d[n - 1];
  e[n] = e[n - 1];
  b[n] = b[n - 1] + 2.0 * c[n - 1] + 3.0 * d[n - 1] + 4.0 * e[n - 1];
  c[n] = c[n - 1] + 3.0 * d[n - 1] + 6.0 * e[n - 1];

  scale(b, c, d, e, nullptr, n, h);
  copy_out(b, b_out, n);
  copy_out(c, c_out, n);
  copy_out(d, d_out, n);
  copy_out(e, e_out, n);
}

static void spl_four_per_body(std::int32_t n, double h, std::span<const double> a_in,
                              std::span<double> b_out, std::span<double> c_out,
                              std::span<double> d_out, std::span<double> e_out, Work& ws) {
  require_points("spl_four_per", n, 3);
  for (std::size_t len :
       {a_in.size(), b_out.size(), c_out.size(), d_out.size(), e_out.size()}) {
    require_length("spl_four_per", n, len);
  }
  // Values continued periodically up to a(n+2).
  Vec a = ws.take();
  for (std::int32_t k = 1; k <= n + 2; ++k) a[k] = a_in[wrap(k, n) - 1];
  Vec b = ws.take();
  Vec c = ws.take();
  Vec e = ws.take();
  Vec z = ws.take();
  Vec r = ws.take();
  Vec d = ws.take();

  for (std::int32_t k = 2; k <= n; ++k) {
    r[k] = 4.0 * diff3(a, k - 1);
  }
  periodic_solve(10.0, kQ10, r, n, z, ws);

  // d(k) + d(k+1) = z(k) leaves one alternating mode free; start from d(n) = 0
  // and split the resulting d(1) evenly between both ends of the alternation.
  d[n] = 0.0;
  for (std::int32_t k = n - 1; k >= 1; --k) d[k] = z[k] - d[k + 1];
  const double half = d[1] / 2.0;
  for (std::int32_t k = 1; k <= n; ++k) d[k] += (k % 2 == 0 ? half : -half);

  quartic_rows(a, d, 1, n - 2, b, c, e);
  // Rows n-1 and n read d past the end from the start of the next period.
  const double d1 = d[1], d2 = d[2], d3 = d[3];
  e[n - 1] = (d1 - d[n - 1]) / 4.0;
  c[n - 1] = (a[n - 1] + a[2]) / 2.0 - a[1] - (11.0 * d[n - 1] + 12.0 * d1 + d2) / 8.0;
  b[n - 1] = a[1] - a[n - 1] - c[n - 1] - (3.0 * d[n - 1] + d1) / 4.0;
  e[n] = (d2 - d[n]) / 4.0;
  c[n] = (a[n] + a[3]) / 2.0 - a[2] - (11.0 * d[n] + 12.0 * d2 + d3) / 8.0;
  b[n] = a[2] - a[n] - c[n] - (3.0 * d[n] + d2) / 4.0;

  scale(b, c, d, e, nullptr, n, h);
  copy_out(b, b_out, n);
  copy_out(c, c_out, n);
  copy_out(d, d_out, n);
  copy_out(e, e_out, n);
}

// ---------------------------------------------------------------------------
// Quintic kernels (unit step, scaled at the end). The fourth-order
// coefficients e solve the five-band system (1, 26, 66, 26, 1) e = 5 Delta^4 a,
// split into two tridiagonal sweeps with diagonals rho_plus (for z) and
// rho_minus (for e).
// ---------------------------------------------------------------------------

namespace {

inline double quintic_d(Vec a, Vec e, std::int32_t k) {
  const double third = diff3(a, k);
  return third / 6.0 - (59.0 * e[k] + 93.0 * e[k + 1] + 27.0 * e[k + 2] + e[k + 3]) / 30.0;
}

inline void quintic_fcb(Vec a, Vec d, Vec e, std::int32_t k, Vec b, Vec c, Vec f) {
  f[k] = (e[k + 1] - e[k]) / 5.0;
  c[k] = (a[k] + a[k + 2]) / 2.0 - a[k + 1] - d[k + 1] / 2.0 - 5.0 * d[k] / 2.0 -
         (31.0 * e[k] + 18.0 * e[k + 1] + e[k + 2]) / 10.0;
  b[k] = a[k + 1] - a[k] - c[k] - d[k] - (4.0 * e[k] + e[k + 1]) / 5.0;
}

}  // namespace

static void spl_five_reg_body(std::int32_t n, double h, std::span<const double> a_in,
                              std::span<double> b_out, std::span<double> c_out,
                              std::span<double> d_out, std::span<double> e_out,
                              std::span<double> f_out, Work& ws) {
  require_points("spl_five_reg", n, 6);
  for (std::size_t len :
       {a_in.size(), b_out.size(), c_out.size(), d_out.size(), e_out.size(), f_out.size()}) {
    require_length("spl_five_reg", n, len);
  }
  const Vec a = one_based(a_in, n, ws);
  Vec b = ws.take();
  Vec c = ws.take();
  Vec d = ws.take();
  Vec e = ws.take();
  Vec f = ws.take();
  Vec z = ws.take();
  Vec r = ws.take();
  constexpr double two_plus_rho_minus = 2.0 + kRhoMinus;

  // Fourth- and fifth-order coefficients of the quintic through six points,
  // about their centre, fix the start and the end.
  auto c4 = [&](std::int32_t i) {
    // (a1 + a6) - 3 (a2 + a5) + 2 (a3 + a4), grouped so that it is exact for constant data.
    return (((a[i] + a[i + 5]) - (a[i + 1] + a[i + 4])) -
            2.0 * ((a[i + 1] + a[i + 4]) - (a[i + 2] + a[i + 3]))) /
           48.0;
  };
  auto c5 = [&](std::int32_t i) {
    return ((a[i + 5] - a[i]) - 5.0 * (a[i + 4] - a[i + 1]) + 10.0 * (a[i + 3] - a[i + 2])) /
           120.0;
  };
  const double c4s = c4(1), c5s = c5(1);
  e[1] = c4s - 12.5 * c5s;
  z[1] = two_plus_rho_minus * (c4s - 7.5 * c5s);
  const double c4e = c4(n - 5), c5e = c5(n - 5);
  e[n] = c4e + 12.5 * c5e;
  z[n - 2] = two_plus_rho_minus * (c4e + 7.5 * c5e);

  for (std::int32_t k = 2; k <= n - 3; ++k) {
    r[k] = 5.0 * diff4(a, k - 1);
  }
  sweep(kRhoPlus, r, n - 2, z, ws);
  for (std::int32_t k = 2; k <= n - 1; ++k) r[k] = z[k - 1];
  sweep(kRhoMinus, r, n, e, ws);

  for (std::int32_t k = n - 3; k >= 1; --k) d[k] = quintic_d(a, e, k);
  for (std::int32_t k = n - 4; k >= 1; --k) quintic_fcb(a, d, e, k, b, c, f);
  // The last pieces continue the previous ones and interpolate a(k+1).
  for (std::int32_t k = n - 3; k <= n; ++k) {
    b[k] = b[k - 1] + 2.0 * c[k - 1] + 3.0 * d[k - 1] + 4.0 * e[k - 1] + 5.0 * f[k - 1];
    c[k] = c[k - 1] + 3.0 * d[k - 1] + 6.0 * e[k - 1] + 10.0 * f[k - 1];
    d[k] = d[k - 1] + 4.0 * e[k - 1] + 10.0 * f[k - 1];
    if (k <= n - 1) f[k] = a[k + 1] - a[k] - b[k] - c[k] - d[k] - e[k];
  }
  f[n] = f[n - 1];

  scale(b, c, d, e, &f, n, h);
  copy_out(b, b_out, n);
  copy_out(c, c_out, n);
  copy_out(d, d_out, n);
  copy_out(e, e_out, n);
  copy_out(f, f_out, n);
}

static void spl_five_per_body(std::int32_t n, double h, std::span<const double> a_in,
                              std::span<double> b_out, std::span<double> c_out,
                              std::span<double> d_out, std::span<double> e_out,
                              std::span<double> f_out, Work& ws) {
  require_points("spl_five_per", n, 3);
  for (std::size_t len :
       {a_in.size(), b_out.size(), c_out.size(), d_out.size(), e_out.size(), f_out.size()}) {
    require_length("spl_five_per", n, len);
  }
  // Values continued periodically up to a(n+3).
  Vec a = ws.take();
  for (std::int32_t k = 1; k <= n + 3; ++k) a[k] = a_in[wrap(k, n) - 1];
  Vec b = ws.take();
  Vec c = ws.take();
  Vec f = ws.take();
  Vec z = ws.take();
  Vec r = ws.take();
  Vec d = ws.take();
  Vec e = ws.take();

  for (std::int32_t k = 2; k <= n; ++k) {
    r[k] = 5.0 * diff4(a, k - 1);
  }
  periodic_solve(kRhoPlus, kQPlus, r, n, z, ws);
  for (std::int32_t k = 2; k <= n; ++k) r[k] = z[k - 1];
  periodic_solve(kRhoMinus, kQMinus, r, n, e, ws);
  // e continued past the end from the start of the period.
  for (std::int32_t k = n + 1; k <= n + 2; ++k) e[k] = e[wrap(k, n)];

  for (std::int32_t k = 1; k <= n - 1; ++k) f[k] = (e[k + 1] - e[k]) / 5.0;
  f[n] = f[1];
  for (std::int32_t k = 1; k <= n - 1; ++k) d[k] = quintic_d(a, e, k);
  d[n] = d[1];
  d[n + 1] = d[wrap(n + 1, n)];
  for (std::int32_t k = 1; k <= n - 1; ++k) {
    c[k] = (a[k] + a[k + 2]) / 2.0 - a[k + 1] - d[k + 1] / 2.0 - 5.0 * d[k] / 2.0 -
           (31.0 * e[k] + 18.0 * e[k + 1] + e[k + 2]) / 10.0;
    b[k] = a[k + 1] - a[k] - c[k] - d[k] - (4.0 * e[k] + e[k + 1]) / 5.0;
  }
  c[n] = c[1];
  b[n] = b[1];

  scale(b, c, d, e, &f, n, h);
  copy_out(b, b_out, n);
  copy_out(c, c_out, n);
  copy_out(d, d_out, n);
  copy_out(e, e_out, n);
  copy_out(f, f_out, n);
}

// ---------------------------------------------------------------------------
// Dispatch by order.
// ---------------------------------------------------------------------------

namespace {

void dispatch(bool periodic, std::int32_t ns, std::int32_t n, double h, double* splcoe,
              std::ptrdiff_t power_stride, std::ptrdiff_t point_stride, SplineWork& work) {
  if (ns < 3 || ns > 5) {
    report::write("wrong spline order");
    return;
  }
  if (n < 1) {
    report::error_stop(std::string(periodic ? "spl_per" : "spl_reg") +
                       ": need at least one point, got " + std::to_string(n));
  }
  Work ws(work, n);
  Vec a = ws.take(), b = ws.take(), c = ws.take(), d = ws.take(), e = ws.take(), f = ws.take();
  for (std::int32_t k = 0; k < n; ++k) a[k] = splcoe[static_cast<std::ptrdiff_t>(k) * point_stride];
  const auto A = ws.span(a, n), B = ws.span(b, n), C = ws.span(c, n), D = ws.span(d, n),
             E = ws.span(e, n), F = ws.span(f, n);
  switch (ns) {
    case 3:
      if (periodic) {
        splper_body(n, h, A, B, C, D, ws);
      } else {
        splreg_body(n, h, A, B, C, D, ws);
      }
      break;
    case 4:
      if (periodic) {
        spl_four_per_body(n, h, A, B, C, D, E, ws);
      } else {
        spl_four_reg_body(n, h, A, B, C, D, E, ws);
      }
      break;
    default:
      if (periodic) {
        spl_five_per_body(n, h, A, B, C, D, E, F, ws);
      } else {
        spl_five_reg_body(n, h, A, B, C, D, E, F, ws);
      }
      break;
  }
  const Vec rows[] = {b, c, d, e, f};
  for (std::int32_t k = 0; k < n; ++k) {
    double* point = splcoe + static_cast<std::ptrdiff_t>(k) * point_stride;
    for (std::int32_t m = 1; m <= ns; ++m) point[m * power_stride] = rows[m - 1][k];
  }
}

void check_table(const char* name, std::int32_t ns, std::int32_t n, std::size_t size) {
  if (ns < 3 || ns > 5 || n < 1) return;  // reported by the dispatch
  const std::size_t needed = static_cast<std::size_t>(ns + 1) * static_cast<std::size_t>(n);
  if (size < needed) {
    report::error_stop(std::string(name) + ": coefficient table too small for " +
                       std::to_string(n) + " points");
  }
}

}  // namespace

namespace {

// Quintic regular kernel for kLines grid lines side by side: the same
// operations as spl_five_reg_body in the same order, with the line index
// innermost. Arrays are [k * kLines + l] with the 1-based point index k.
constexpr std::int32_t kLines = 8;

void spl_five_reg_group(std::int32_t n, double h, double* splcoe, std::ptrdiff_t power_stride,
                        std::ptrdiff_t point_stride, std::ptrdiff_t line_stride,
                        std::int32_t lines, SplineWork& work) {
  constexpr std::int32_t L = kLines;
  const std::size_t len = static_cast<std::size_t>(n + 8) * L;
  if (work.buffer.size() < 8 * len) work.buffer.resize(8 * len);
  double* base = work.buffer.data();
  double *a = base, *b = a + len, *c = b + len, *d = c + len, *e = d + len, *f = e + len,
         *z = f + len, *r = z + len;
  // Every entry that is read below is written first, so no clearing is needed.
  auto at = [](double* v, std::int32_t k, std::int32_t l) -> double& { return v[k * L + l]; };

  for (std::int32_t l = 0; l < L; ++l) {
    // Lines beyond the last one repeat it, so the group stays well defined.
    const double* line = splcoe + (l < lines ? l : lines - 1) * line_stride;
    for (std::int32_t k = 1; k <= n; ++k) at(a, k, l) = line[(k - 1) * point_stride];
  }
  auto diff3 = [&](std::int32_t k, std::int32_t l) {
    const double d1 = at(a, k + 1, l) - at(a, k, l), d2 = at(a, k + 2, l) - at(a, k + 1, l),
                 d3 = at(a, k + 3, l) - at(a, k + 2, l);
    return (d3 - d2) - (d2 - d1);
  };
  auto c4 = [&](std::int32_t i, std::int32_t l) {
    return (((at(a, i, l) + at(a, i + 5, l)) - (at(a, i + 1, l) + at(a, i + 4, l))) -
            2.0 * ((at(a, i + 1, l) + at(a, i + 4, l)) - (at(a, i + 2, l) + at(a, i + 3, l)))) /
           48.0;
  };
  auto c5 = [&](std::int32_t i, std::int32_t l) {
    return ((at(a, i + 5, l) - at(a, i, l)) - 5.0 * (at(a, i + 4, l) - at(a, i + 1, l)) +
            10.0 * (at(a, i + 3, l) - at(a, i + 2, l))) /
           120.0;
  };
  constexpr double two_plus_rho_minus = 2.0 + kRhoMinus;
  for (std::int32_t l = 0; l < L; ++l) {
    const double c4s = c4(1, l), c5s = c5(1, l);
    at(e, 1, l) = c4s - 12.5 * c5s;
    at(z, 1, l) = two_plus_rho_minus * (c4s - 7.5 * c5s);
    const double c4e = c4(n - 5, l), c5e = c5(n - 5, l);
    at(e, n, l) = c4e + 12.5 * c5e;
    at(z, n - 2, l) = two_plus_rho_minus * (c4e + 7.5 * c5e);
  }
  for (std::int32_t k = 2; k <= n - 3; ++k) {
    for (std::int32_t l = 0; l < L; ++l) at(r, k, l) = 5.0 * (diff3(k, l) - diff3(k - 1, l));
  }
  // Two sweeps with constant diagonal; beta is kept in the right-hand side.
  auto group_sweep = [&](double diag, std::int32_t last, double* x) {
    const double* alpha = spline_sweep_factors(work, diag, last);
    for (std::int32_t l = 0; l < L; ++l) at(r, 1, l) = at(x, 1, l);
    for (std::int32_t k = 2; k <= last - 1; ++k) {
      const double inv = -alpha[k];
      for (std::int32_t l = 0; l < L; ++l) at(r, k, l) = (at(r, k, l) - at(r, k - 1, l)) * inv;
    }
    for (std::int32_t k = last - 1; k >= 2; --k) {
      for (std::int32_t l = 0; l < L; ++l) at(x, k, l) = alpha[k] * at(x, k + 1, l) + at(r, k, l);
    }
  };
  group_sweep(kRhoPlus, n - 2, z);
  for (std::int32_t k = 2; k <= n - 1; ++k) {
    for (std::int32_t l = 0; l < L; ++l) at(r, k, l) = at(z, k - 1, l);
  }
  group_sweep(kRhoMinus, n, e);

  for (std::int32_t k = n - 3; k >= 1; --k) {
    for (std::int32_t l = 0; l < L; ++l) {
      at(d, k, l) = diff3(k, l) / 6.0 - (59.0 * at(e, k, l) + 93.0 * at(e, k + 1, l) +
                                         27.0 * at(e, k + 2, l) + at(e, k + 3, l)) /
                                            30.0;
    }
  }
  for (std::int32_t k = n - 4; k >= 1; --k) {
    for (std::int32_t l = 0; l < L; ++l) {
      at(f, k, l) = (at(e, k + 1, l) - at(e, k, l)) / 5.0;
      at(c, k, l) = (at(a, k, l) + at(a, k + 2, l)) / 2.0 - at(a, k + 1, l) -
                    at(d, k + 1, l) / 2.0 - 5.0 * at(d, k, l) / 2.0 -
                    (31.0 * at(e, k, l) + 18.0 * at(e, k + 1, l) + at(e, k + 2, l)) / 10.0;
      at(b, k, l) = at(a, k + 1, l) - at(a, k, l) - at(c, k, l) - at(d, k, l) -
                    (4.0 * at(e, k, l) + at(e, k + 1, l)) / 5.0;
    }
  }
  for (std::int32_t k = n - 3; k <= n; ++k) {
    for (std::int32_t l = 0; l < L; ++l) {
      at(b, k, l) = at(b, k - 1, l) + 2.0 * at(c, k - 1, l) + 3.0 * at(d, k - 1, l) +
                    4.0 * at(e, k - 1, l) + 5.0 * at(f, k - 1, l);
      at(c, k, l) = at(c, k - 1, l) + 3.0 * at(d, k - 1, l) + 6.0 * at(e, k - 1, l) +
                    10.0 * at(f, k - 1, l);
      at(d, k, l) = at(d, k - 1, l) + 4.0 * at(e, k - 1, l) + 10.0 * at(f, k - 1, l);
      if (k <= n - 1) {
        at(f, k, l) = at(a, k + 1, l) - at(a, k, l) - at(b, k, l) - at(c, k, l) - at(d, k, l) -
                      at(e, k, l);
      }
    }
  }
  for (std::int32_t l = 0; l < L; ++l) at(f, n, l) = at(f, n - 1, l);

  const double r1 = 1.0 / h;
  const double r2 = r1 / h;
  const double r3 = r2 / h;
  const double r4 = r3 / h;
  const double r5 = r4 / h;
  const double scales[5] = {r1, r2, r3, r4, r5};
  double* const rows[5] = {b, c, d, e, f};
  for (std::int32_t l = 0; l < lines && l < L; ++l) {
    double* line = splcoe + l * line_stride;
    for (std::int32_t k = 1; k <= n; ++k) {
      double* point = line + (k - 1) * point_stride;
      for (std::int32_t m = 1; m <= 5; ++m) point[m * power_stride] = at(rows[m - 1], k, l) * scales[m - 1];
    }
  }
}

}  // namespace

void spl_reg_lines(std::int32_t ns, std::int32_t n, double h, double* splcoe,
                   std::ptrdiff_t power_stride, std::ptrdiff_t point_stride,
                   std::ptrdiff_t line_stride, std::int32_t lines, SplineWork& work) {
  if (ns != 5 || n < 6) {
    // Other orders, and the stops for too few points, line by line.
    for (std::int32_t l = 0; l < lines; ++l) {
      spl_reg(ns, n, h, splcoe + l * line_stride, power_stride, point_stride, work);
    }
    return;
  }
  for (std::int32_t first = 0; first < lines; first += kLines) {
    spl_five_reg_group(n, h, splcoe + first * line_stride, power_stride, point_stride, line_stride,
                       lines - first, work);
  }
}

void spl_reg(std::int32_t ns, std::int32_t n, double h, std::span<double> splcoe) {
  check_table("spl_reg", ns, n, splcoe.size());
  SplineWork work;
  dispatch(false, ns, n, h, splcoe.data(), 1, ns + 1, work);
}

void spl_per(std::int32_t ns, std::int32_t n, double h, std::span<double> splcoe) {
  check_table("spl_per", ns, n, splcoe.size());
  SplineWork work;
  dispatch(true, ns, n, h, splcoe.data(), 1, ns + 1, work);
}

void spl_reg(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride, SplineWork& work) {
  dispatch(false, ns, n, h, splcoe, power_stride, point_stride, work);
}

void spl_per(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride, SplineWork& work) {
  dispatch(true, ns, n, h, splcoe, power_stride, point_stride, work);
}

void spl_reg(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride) {
  SplineWork work;
  dispatch(false, ns, n, h, splcoe, power_stride, point_stride, work);
}

void spl_per(std::int32_t ns, std::int32_t n, double h, double* splcoe,
             std::ptrdiff_t power_stride, std::ptrdiff_t point_stride) {
  SplineWork work;
  dispatch(true, ns, n, h, splcoe, power_stride, point_stride, work);
}

// ---------------------------------------------------------------------------
// The kernels as entry points of their own.
// ---------------------------------------------------------------------------

void splreg(std::int32_t n, double h, std::span<const double> y, std::span<double> bi,
            std::span<double> ci, std::span<double> di) {
  SplineWork work;
  Work ws(work, n);
  splreg_body(n, h, y, bi, ci, di, ws);
}

void splper(std::int32_t n, double h, std::span<const double> y, std::span<double> bi,
            std::span<double> ci, std::span<double> di) {
  SplineWork work;
  Work ws(work, n);
  splper_body(n, h, y, bi, ci, di, ws);
}

void spl_four_reg(std::int32_t n, double h, std::span<const double> a_in, std::span<double> b_out,
                  std::span<double> c_out, std::span<double> d_out, std::span<double> e_out) {
  SplineWork work;
  Work ws(work, n);
  spl_four_reg_body(n, h, a_in, b_out, c_out, d_out, e_out, ws);
}

void spl_four_per(std::int32_t n, double h, std::span<const double> a_in, std::span<double> b_out,
                  std::span<double> c_out, std::span<double> d_out, std::span<double> e_out) {
  SplineWork work;
  Work ws(work, n);
  spl_four_per_body(n, h, a_in, b_out, c_out, d_out, e_out, ws);
}

void spl_five_reg(std::int32_t n, double h, std::span<const double> a_in, std::span<double> b_out,
                  std::span<double> c_out, std::span<double> d_out, std::span<double> e_out,
                  std::span<double> f_out) {
  SplineWork work;
  Work ws(work, n);
  spl_five_reg_body(n, h, a_in, b_out, c_out, d_out, e_out, f_out, ws);
}

void spl_five_per(std::int32_t n, double h, std::span<const double> a_in, std::span<double> b_out,
                  std::span<double> c_out, std::span<double> d_out, std::span<double> e_out,
                  std::span<double> f_out) {
  SplineWork work;
  Work ws(work, n);
  spl_five_per_body(n, h, a_in, b_out, c_out, d_out, e_out, f_out, ws);
}

}  // namespace vorn::spl_three_to_five_sub
