// Periodic cubic and quintic splines as B-spline sums.
//
// The periodic kernels of spl_three_to_five.hpp build, for orders 3 and 5,
// the interpolating spline with continuous derivatives up to order p - 1 on
// the grid: the unique one of its space. That spline is also the sum
//   S(x) = sum_j a_j B_p(x/h - j + (p+1)/2)
// of the cardinal B-spline B_p (support [0, p+1], centred on node j), with
// one coefficient a_j per grid point, found from the node values by one
// circulant solve. In a cell i with offset u = t/h in [0, 1) the nodes
// j = i + s, s = -(p-1)/2 .. (p+1)/2, contribute with weights that are fixed
// polynomials of u (one piece of B_p each).
//
// The quartic periodic kernel is not of that kind for every point count, so
// it keeps the Taylor data of compact_spline.hpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::periodic_bspline {

inline constexpr int kMaxTerms = 6;  // p + 1 for the quintic

constexpr bool has_bspline_form(std::int32_t order) { return order == 3 || order == 5; }

// Pieces of the cardinal B-spline of degree p as polynomials in u:
// piece[k][a] is the coefficient of u^a of B_p(k + u), k = 0..p. From the
// truncated power form, B_p(x) = 1/p! sum_k (-1)^k C(p+1, k) (x - k)_+^p,
// summed in long double (the coefficients are rationals with denominator p!).
struct Pieces {
  int p = 0;
  double piece[kMaxTerms][kMaxTerms] = {};
};

inline Pieces make_pieces(int p) {
  Pieces out;
  out.p = p;
  long double fact = 1.0L;
  for (int i = 2; i <= p; ++i) fact *= i;
  for (int m = 0; m <= p; ++m) {
    long double c[kMaxTerms] = {};
    long double binom_k = 1.0L;  // C(p+1, k)
    for (int k = 0; k <= m; ++k) {
      if (k > 0) binom_k = binom_k * (p + 2 - k) / k;
      const long double sign = (k % 2 == 0) ? 1.0L : -1.0L;
      // (u + (m - k))^p expanded in u.
      const long double shift = static_cast<long double>(m - k);
      long double binom_a = 1.0L;  // C(p, a)
      for (int a = 0; a <= p; ++a) {
        if (a > 0) binom_a = binom_a * (p + 1 - a) / a;
        c[a] += sign * binom_k * binom_a * std::pow(shift, static_cast<long double>(p - a));
      }
    }
    for (int a = 0; a <= p; ++a) out.piece[m][a] = static_cast<double>(c[a] / fact);
  }
  return out;
}

inline const Pieces& pieces_for(std::int32_t order) {
  static const Pieces cubic = make_pieces(3), quintic = make_pieces(5);
  return order == 3 ? cubic : quintic;
}

// Offset of the first node of a cell's stencil from the cell's left node.
constexpr int first_offset(int p) { return -(p - 1) / 2; }

// Weights of the p + 1 stencil nodes i + first_offset + b, b = 0..p, at
// offset u (in steps) and their first and second derivatives with respect
// to x (step h). Node b reads piece p - b.
template <int Der>
inline void weights(const Pieces& pc, double u, double inv_h, double* w, double* d1, double* d2) {
  const int p = pc.p;
  for (int b = 0; b <= p; ++b) {
    const double* c = pc.piece[p - b];
    double v = c[p], v1 = 0.0, v2 = 0.0;
    for (int a = p - 1; a >= 0; --a) {
      if constexpr (Der >= 2) v2 = v2 * u + v1;
      if constexpr (Der >= 1) v1 = v1 * u + v;
      v = v * u + c[a];
    }
    w[b] = v;
    if constexpr (Der >= 1) d1[b] = v1 * inv_h;
    if constexpr (Der >= 2) d2[b] = 2.0 * v2 * inv_h * inv_h;
  }
}

// First row of the inverse of the circulant interpolation matrix of N
// periodic nodes: a_j = sum_k g[(j - k) mod N] v_k. From the discrete
// Fourier symbol of the node values of B_p (positive for p = 3, 5).
inline std::vector<double> inverse_row(int p, std::int32_t N) {
  const Pieces& pc = pieces_for(p);
  // Node values of B_p at integer offsets s from its centre, |s| <= (p-1)/2.
  const int half = (p - 1) / 2;
  long double b[kMaxTerms] = {};
  for (int s = -half; s <= half; ++s) {
    // B_p((p+1)/2 + s) = piece[(p+1)/2 + s][0]
    b[s + half] = pc.piece[(p + 1) / 2 + s][0];
  }
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<long double> inv_symbol(static_cast<std::size_t>(N));
  for (std::int32_t f = 0; f < N; ++f) {
    long double sym = 0.0L;
    for (int s = -half; s <= half; ++s) {
      sym += b[s + half] * std::cos(two_pi * static_cast<long double>(f) * s / N);
    }
    inv_symbol[static_cast<std::size_t>(f)] = 1.0L / sym;
  }
  std::vector<double> g(static_cast<std::size_t>(N));
  for (std::int32_t m = 0; m < N; ++m) {
    long double sum = 0.0L;
    for (std::int32_t f = 0; f < N; ++f) {
      const long long fm = (static_cast<long long>(f) * m) % N;
      sum += inv_symbol[static_cast<std::size_t>(f)] *
             std::cos(two_pi * static_cast<long double>(fm) / N);
    }
    g[static_cast<std::size_t>(m)] = static_cast<double>(sum / N);
  }
  return g;
}

// The row g of the inverse arranged for to_coefficients: coefficient j of a
// line is sum_k g[(j - k) mod N] v[k] = sum_k window[N - j + k] v[k] with
// window[x] = g[(N - x) mod N], x = 0 .. 2N-1, which every j reads
// contiguously.
inline std::vector<double> correlation_window(const std::vector<double>& g) {
  const std::size_t N = g.size();
  std::vector<double> window(2 * N);
  for (std::size_t x = 0; x < 2 * N; ++x) window[x] = g[(2 * N - x) % N];
  return window;
}

// Replaces the values of one periodic line (n points, the last a repeat of
// the first, at line[stride * k]) by its B-spline coefficients, the last
// again a repeat of the first. window comes from correlation_window; work
// holds at least n - 1 doubles.
inline void to_coefficients(const std::vector<double>& window, double* line,
                            std::ptrdiff_t stride, std::int32_t n, double* work) {
  const std::ptrdiff_t N = n - 1;
  for (std::ptrdiff_t k = 0; k < N; ++k) work[k] = line[stride * k];
  // Four coefficients at a time: each sums its products in the order of k,
  // as it would alone, so the grouping changes no digit; four independent
  // sums keep the adder busy where one would wait for each addition.
  std::ptrdiff_t j = 0;
  for (; j + 4 <= N; j += 4) {
    const double* w = window.data() + (N - j);  // coefficient j + t reads w[k - t]
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::ptrdiff_t k = 0; k < N; ++k) {
      const double v = work[k];
      s0 += w[k] * v;
      s1 += w[k - 1] * v;
      s2 += w[k - 2] * v;
      s3 += w[k - 3] * v;
    }
    line[stride * j] = s0;
    line[stride * (j + 1)] = s1;
    line[stride * (j + 2)] = s2;
    line[stride * (j + 3)] = s3;
  }
  for (; j < N; ++j) {
    const double* w = window.data() + (N - j);
    double sum = 0.0;
    for (std::ptrdiff_t k = 0; k < N; ++k) sum += w[k] * work[k];
    line[stride * j] = sum;
  }
  line[stride * N] = line[0];
}

}  // namespace vorn::periodic_bspline
