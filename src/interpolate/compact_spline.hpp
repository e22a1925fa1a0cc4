// Compact storage of tensor-product splines.
//
// A spline of order 3..5 built by the kernels of spl_three_to_five.hpp is a
// piecewise polynomial whose pieces join with continuous value and first
// derivative (cubic) or continuous value, first and second derivative
// (quartic, quintic). A piece is therefore fixed by a few Taylor
// coefficients at its two end points:
//   cubic    c0, c1 at both ends                       (2 per grid point)
//   quartic  c0, c1, c2 at the left end, c0, c1 at the right end
//                                                      (3 per grid point)
//   quintic  c0, c1, c2 at both ends (Hermite quintic)  (3 per grid point)
// where c_m = S^(m)(x_k)/m! is the m-th power coefficient of the piece
// starting at grid point k, exactly as the kernels compute it. In d
// dimensions a grid point keeps the products of these, 8 (cubic) or 27
// (quintic) numbers instead of the 64 or 216 power coefficients of its
// cell, and the cell polynomial is formed from the data of its 2^d corners
// when it is evaluated. Orders the kernels reject keep the sampled value
// only, and the spline is constant on each cell in that dimension.
//
// With u = t/h the offset in the cell in units of the step, the piece is
//   S(t) = sum_{e = 0, 1} sum_{m < r} c_m(x_{k+e}) h^m P_{e,m}(u)
// with fixed basis polynomials P_{e,m} (the Hermite basis of the order), so
// the evaluation is a weighted sum of the corner data with weights that
// depend on one coordinate each: the same number of multiplications as the
// power form, and no coefficient table of the full size is ever built.
//
// At the last point of a non-periodic dimension the kept data are instead
// the high power coefficients c_r, ..., c_order of the last piece, which is
// then evaluated in the power form: exactly the kernel's polynomial, whose
// end conditions give it large high coefficients that a reconstruction
// from Taylor data would lose digits on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::compact_spline {

// Largest number of Taylor coefficients kept per point and dimension, and
// the largest number of weights of one dimension (two corners).
inline constexpr int kMaxKept = 3;
inline constexpr int kMaxWeights = 2 * kMaxKept;

// Taylor coefficients kept per grid point for a spline order.
constexpr int kept_powers(std::int32_t order) {
  return order == 3 ? 2 : (order == 4 || order == 5) ? 3 : 1;
}

// Basis polynomials of one order: poly[j][p] is the coefficient of u^p of
// P_j, j = e*r + m (corner e, Taylor coefficient m).
struct Basis {
  int r = 1;       // Taylor coefficients per point
  int degree = 0;  // degree of the pieces
  double poly[kMaxWeights][6] = {};
};

// The Hermite basis of a spline order (orders outside 3..5: the constant
// piece through the left corner's value).
inline Basis make_basis(std::int32_t order) {
  Basis b;
  b.r = kept_powers(order);
  b.degree = (order >= 3 && order <= 5) ? order : 0;
  const int r = b.r;
  for (int j = 0; j < 2 * r; ++j) {
    const int e = j / r, m = j % r;
    double a[6] = {};
    if (b.degree == 0) {
      if (j == 0) a[0] = 1.0;
    } else {
      // Low coefficients from the left corner, high ones from the
      // conditions at the right corner: sum_p binom(p, n) a_p = R_n for the
      // right corner's Taylor coefficients n (scaled by h^n).
      double left[3] = {}, right[3] = {};
      (e == 0 ? left : right)[m] = 1.0;
      for (int p = 0; p < r; ++p) a[p] = left[p];
      double rhs[3] = {};
      const int right_conditions = b.degree + 1 - r;
      for (int n = 0; n < right_conditions; ++n) {
        double known = 0.0;
        for (int p = n; p < r; ++p) {
          double binom = 1.0;
          for (int i = 0; i < n; ++i) binom = binom * (p - i) / (i + 1);
          known += binom * a[p];
        }
        rhs[n] = right[n] - known;
      }
      if (b.degree == 3) {  // a2 + a3 = e0, 2 a2 + 3 a3 = e1
        a[2] = 3.0 * rhs[0] - rhs[1];
        a[3] = rhs[1] - 2.0 * rhs[0];
      } else if (b.degree == 4) {  // a3 + a4 = e0, 3 a3 + 4 a4 = e1
        a[3] = 4.0 * rhs[0] - rhs[1];
        a[4] = rhs[1] - 3.0 * rhs[0];
      } else {  // a3 + a4 + a5 = e0, 3 a3 + 4 a4 + 5 a5 = e1, 3 a3 + 6 a4 + 10 a5 = e2
        a[3] = 10.0 * rhs[0] - 4.0 * rhs[1] + rhs[2];
        a[4] = -15.0 * rhs[0] + 7.0 * rhs[1] - 2.0 * rhs[2];
        a[5] = 6.0 * rhs[0] - 3.0 * rhs[1] + rhs[2];
      }
    }
    for (int p = 0; p < 6; ++p) b.poly[j][p] = a[p];
  }
  return b;
}

// The bases of orders 0..5 (orders above 5 behave as rejected ones).
inline const Basis& basis_for(std::int32_t order) {
  static const std::array<Basis, 7> table = {make_basis(0), make_basis(1), make_basis(2),
                                             make_basis(3), make_basis(4), make_basis(5),
                                             make_basis(6)};
  return table[static_cast<std::size_t>(order >= 0 && order <= 5 ? order : 6)];
}

// Weights of one dimension at offset t (caller's units) in a cell of step h:
// w[j], d1[j] = dw/dt, d2[j] = d2w/dt2 for the data j = e*r + m of the two
// corners (raw Taylor coefficients, not scaled by h).
struct AxisWeights {
  int r = 1;
  double w[kMaxWeights] = {}, d1[kMaxWeights] = {}, d2[kMaxWeights] = {};
};

// The weights of the last cell of a non-periodic dimension: the power form
// with c_0..c_{r-1} at the left corner and c_r..c_order at the right one.
template <int Der>
inline void axis_weights_last_cell(const Basis& b, double t, AxisWeights& out) {
  out.r = b.r;
  for (int j = 0; j < 2 * b.r; ++j) {
    const int p = j;  // power of the datum: m at the left corner, r + m at the right one
    out.w[j] = out.d1[j] = out.d2[j] = 0.0;
    if (p > b.degree) continue;
    double tp = 1.0, tp1 = 0.0, tp2 = 0.0;  // t^p and its derivatives
    for (int i = 0; i < p; ++i) {
      tp2 = tp2 * t + 2.0 * tp1;
      tp1 = tp1 * t + tp;
      tp = tp * t;
    }
    out.w[j] = tp;
    if constexpr (Der >= 1) out.d1[j] = tp1;
    if constexpr (Der >= 2) out.d2[j] = tp2;
  }
}

template <int Der>
inline void axis_weights(const Basis& b, double h, double t, AxisWeights& out) {
  out.r = b.r;
  const double inv_h = 1.0 / h;
  const double u = t * inv_h;
  for (int j = 0; j < 2 * b.r; ++j) {
    const int m = j % b.r;
    double hm = 1.0;
    for (int i = 0; i < m; ++i) hm *= h;
    const double* c = b.poly[j];
    double v = c[b.degree], dv = 0.0, d2v = 0.0;
    for (int p = b.degree - 1; p >= 0; --p) {
      if constexpr (Der >= 2) d2v = d2v * u + 2.0 * dv;
      if constexpr (Der >= 1) dv = dv * u + v;
      v = v * u + c[p];
    }
    out.w[j] = hm * v;
    if constexpr (Der >= 1) out.d1[j] = hm * dv * inv_h;
    if constexpr (Der >= 2) out.d2[j] = hm * d2v * inv_h * inv_h;
  }
}

// The weights of one cell as polynomials in u = t/h: weight_j(u) =
// sum_p U[j][p] u^p, p = 0..degree (the h^m scaling of the data included).
// Used to form the power coefficients of a cell once (surface slices).
struct CellBasis {
  int r = 1, degree = 0;
  double U[kMaxWeights][6] = {};
};
inline CellBasis cell_basis(const Basis& b, double h, std::int32_t cell, std::int32_t n,
                            bool periodic) {
  CellBasis cb;
  cb.r = b.r;
  cb.degree = b.degree;
  const bool last = !periodic && cell == n - 2;
  for (int j = 0; j < 2 * b.r; ++j) {
    if (last) {
      // Power form: datum j is the coefficient of t^j = h^j u^j.
      if (j <= b.degree) {
        double hp = 1.0;
        for (int i = 0; i < j; ++i) hp *= h;
        cb.U[j][j] = hp;
      }
      continue;
    }
    double hm = 1.0;
    for (int i = 0; i < j % b.r; ++i) hm *= h;
    for (int p = 0; p <= b.degree; ++p) cb.U[j][p] = hm * b.poly[j][p];
  }
  return cb;
}

// Weights of a coordinate in cell `cell` of a dimension with n points.
template <int Der>
inline void cell_weights(const Basis& b, double h, double t, std::int32_t cell, std::int32_t n,
                         bool periodic, AxisWeights& out) {
  if (!periodic && cell == n - 2) {
    axis_weights_last_cell<Der>(b, t, out);
  } else {
    axis_weights<Der>(b, h, t, out);
  }
}

// ---------------------------------------------------------------------------
// Construction. values hold the Q quantities one after the other, each
// column-major on the grid (values[p + npts*q], p = i1 + N1*(i2 + N2*i3)).
// out receives Q*r1*r2*r3 numbers per grid point, point after point:
//   out[q + Q*(m1 + r1*(m2 + r2*m3)) + Q*r1*r2*r3*p].
// One pass per dimension, the last first; every grid line is splined by the
// kernel in a small scratch table and only its kept Taylor coefficients are
// written back, so nothing of the size of the full power table is allocated.
// The kernels' records (a rejected order) appear as they write them.
// ---------------------------------------------------------------------------
void build_compact_3d(const double* values, const std::array<std::int32_t, 3>& num_points,
                      const std::array<std::int32_t, 3>& order,
                      const std::array<bool, 3>& periodic, const std::array<double, 3>& h_step,
                      std::int32_t num_quantities, double* out);

// The passes of build_compact_3d alone, on data whose samples are already in
// place (out[q + Q*r1*r2*r3*p] = value of quantity q at point p).
void spline_compact_3d(const std::array<std::int32_t, 3>& num_points,
                       const std::array<std::int32_t, 3>& order,
                       const std::array<bool, 3>& periodic, const std::array<double, 3>& h_step,
                       std::int32_t num_quantities, double* out);

// The same construction in two stages, so that the full table need not exist
// at once when only a few layers of the first dimension are read at a time.
// build_compact_angles runs the passes along dimensions 3 and 2 and keeps
// Q*r2*r3 numbers per grid point (those of m1 = 0),
//   angles[q + Q*(m2 + r2*m3) + Q*r2*r3*p];
// build_compact_layers then splines every line along dimension 1 (the whole
// line, as the kernel needs it) and writes the full data of the layers
// i1 = first .. last-1 only, in the layout of build_compact_3d with layer
// `first` at out[0] (p = (i1 - first) + (last - first)*(i2 + N2*i3)).
// Every line goes through the same kernel calls as in build_compact_3d, so
// the numbers are those of the one-stage construction bit for bit.
void build_compact_angles(const double* values, const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic,
                          const std::array<double, 3>& h_step, std::int32_t num_quantities,
                          double* angles);
void build_compact_layers(const double* angles, const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic,
                          const std::array<double, 3>& h_step, std::int32_t num_quantities,
                          std::int32_t first, std::int32_t last, double* out);

// The same data built the other way round, for the construction by windows
// of layers when the orders are ones the kernels take: the passes are linear
// maps along different dimensions, so their order changes the numbers only
// by rounding.
// build_compact_first runs the pass along dimension 1 alone on the grid
// lines through the angular points jk = i2 + N2*i3 in [jk_begin, jk_end)
// and keeps Q*r1 numbers per grid point, radial layer by radial layer,
//   first_data[q + Q*m1 + Q*r1*(jk + N2*N3*i1)],
// so that the layers a transformation has passed can be given back whole.
// build_compact_window then copies the layers i1 = first .. last-1 of it into
// out (the layout of build_compact_layers) and runs the passes along
// dimensions 3 and 2 on those layers only. Each layer is computed the same
// way whatever the window, so a window's numbers are those of the window
// 0 .. N1 bit for bit.
void build_compact_first(const double* values, const std::array<std::int32_t, 3>& num_points,
                         const std::array<std::int32_t, 3>& order,
                         const std::array<bool, 3>& periodic,
                         const std::array<double, 3>& h_step, std::int32_t num_quantities,
                         std::ptrdiff_t jk_begin, std::ptrdiff_t jk_end, double* first_data);
void build_compact_window(const double* first_data,
                          const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic,
                          const std::array<double, 3>& h_step, std::int32_t num_quantities,
                          std::int32_t first, std::int32_t last, double* out);

// Numbers kept per grid point and quantity.
inline std::size_t kept_per_point(const std::array<std::int32_t, 3>& order) {
  return static_cast<std::size_t>(kept_powers(order[0]) * kept_powers(order[1]) *
                                   kept_powers(order[2]));
}

// ---------------------------------------------------------------------------
// Evaluation of nq <= kMaxQ quantities in three dimensions. The data of grid
// point (i1, i2, i3) form one block of Q*r1*r2*r3 numbers,
//   data[q + Q*(m1 + r1*(m2 + r2*m3))],
// and corner[e1 + 2*(e2 + 2*e3)] points at quantity q0 of the block of
// corner (i1+e1, i2+e2, i3+e3) of the cell. The corners are contracted along
// dimension 3, then 2, then 1, carrying the derivative sums. Der is 0, 1 or
// 2; results y[q], dy[d + 3q], d2y[j + 6q] (q = 0..nq-1 of this chunk) with
// j = (11, 12, 13, 22, 23, 33).
// ---------------------------------------------------------------------------
inline constexpr int kMaxQ = 4;

template <int R1, int R2, int R3, int Der>
inline void evaluate_3d(const double* const* corner, int Q, int nq, const AxisWeights& w1,
                        const AxisWeights& w2, const AxisWeights& w3, double* y, double* dy,
                        double* d2y) {
  constexpr int L = R1 * R2;  // (m1, m2) pairs of one m3 slice
  // Stage A: along dimension 3, for each of the four (e1, e2) corner columns;
  // local index qi + nq*l.
  double a[4][kMaxQ * L], a3[4][kMaxQ * L], a33[4][kMaxQ * L];
  const int QL = nq * L;
  for (int col = 0; col < 4; ++col) {
    for (int i = 0; i < QL; ++i) {
      a[col][i] = 0.0;
      if constexpr (Der >= 1) a3[col][i] = 0.0;
      if constexpr (Der >= 2) a33[col][i] = 0.0;
    }
    for (int e3 = 0; e3 < 2; ++e3) {
      const double* c = corner[col + 4 * e3];
      for (int m3 = 0; m3 < R3; ++m3) {
        const int j = e3 * R3 + m3;
        const double w = w3.w[j];
        const double dw = Der >= 1 ? w3.d1[j] : 0.0;
        const double ddw = Der >= 2 ? w3.d2[j] : 0.0;
        const double* s = c + Q * L * m3;
        for (int l = 0; l < L; ++l) {
          for (int qi = 0; qi < nq; ++qi) {
            const double v = s[qi + Q * l];
            const int i = qi + nq * l;
            a[col][i] += w * v;
            if constexpr (Der >= 1) a3[col][i] += dw * v;
            if constexpr (Der >= 2) a33[col][i] += ddw * v;
          }
        }
      }
    }
  }
  // Stage B: along dimension 2, for each e1; local index qi + nq*m1.
  constexpr int M = R1;
  const int QM = nq * M;
  double b[2][kMaxQ * M], b2[2][kMaxQ * M], b22[2][kMaxQ * M], b3[2][kMaxQ * M],
      b23[2][kMaxQ * M], b33[2][kMaxQ * M];
  for (int e1 = 0; e1 < 2; ++e1) {
    for (int i = 0; i < QM; ++i) {
      b[e1][i] = 0.0;
      if constexpr (Der >= 1) b2[e1][i] = b3[e1][i] = 0.0;
      if constexpr (Der >= 2) b22[e1][i] = b23[e1][i] = b33[e1][i] = 0.0;
    }
    for (int e2 = 0; e2 < 2; ++e2) {
      const int col = e1 + 2 * e2;
      for (int m2 = 0; m2 < R2; ++m2) {
        const int j = e2 * R2 + m2;
        const double w = w2.w[j];
        const double dw = Der >= 1 ? w2.d1[j] : 0.0;
        const double ddw = Der >= 2 ? w2.d2[j] : 0.0;
        const int off = QM * m2;
        for (int i = 0; i < QM; ++i) {
          const double v = a[col][off + i];
          b[e1][i] += w * v;
          if constexpr (Der >= 1) {
            const double v3 = a3[col][off + i];
            b2[e1][i] += dw * v;
            b3[e1][i] += w * v3;
            if constexpr (Der >= 2) {
              b22[e1][i] += ddw * v;
              b23[e1][i] += dw * v3;
              b33[e1][i] += w * a33[col][off + i];
            }
          }
        }
      }
    }
  }
  // Stage C: along dimension 1, per quantity.
  for (int q = 0; q < nq; ++q) {
    double v = 0.0, v1 = 0.0, v11 = 0.0, v2 = 0.0, v12 = 0.0, v22 = 0.0, v3 = 0.0, v13 = 0.0,
           v23 = 0.0, v33 = 0.0;
    for (int e1 = 0; e1 < 2; ++e1) {
      for (int m1 = 0; m1 < R1; ++m1) {
        const int j = e1 * R1 + m1;
        const int i = q + nq * m1;
        const double w = w1.w[j];
        v += w * b[e1][i];
        if constexpr (Der >= 1) {
          const double dw = w1.d1[j];
          v1 += dw * b[e1][i];
          v2 += w * b2[e1][i];
          v3 += w * b3[e1][i];
          if constexpr (Der >= 2) {
            const double ddw = w1.d2[j];
            v11 += ddw * b[e1][i];
            v12 += dw * b2[e1][i];
            v13 += dw * b3[e1][i];
            v22 += w * b22[e1][i];
            v23 += w * b23[e1][i];
            v33 += w * b33[e1][i];
          }
        }
      }
    }
    y[q] = v;
    if constexpr (Der >= 1) {
      dy[3 * q] = v1;
      dy[3 * q + 1] = v2;
      dy[3 * q + 2] = v3;
    }
    if constexpr (Der >= 2) {
      double* d = d2y + 6 * q;
      d[0] = v11;
      d[1] = v12;
      d[2] = v13;
      d[3] = v22;
      d[4] = v23;
      d[5] = v33;
    }
  }
}

using Evaluate3dFn = void (*)(const double* const*, int, int, const AxisWeights&,
                              const AxisWeights&, const AxisWeights&, double*, double*, double*);

// The evaluator for kept counts (r1, r2, r3), each 1..3.
template <int Der>
inline Evaluate3dFn evaluator_3d(int r1, int r2, int r3) {
  static constexpr Evaluate3dFn table[3][3][3] = {
#define VORN_C3(a, b) {evaluate_3d<a, b, 1, Der>, evaluate_3d<a, b, 2, Der>, evaluate_3d<a, b, 3, Der>}
      {VORN_C3(1, 1), VORN_C3(1, 2), VORN_C3(1, 3)},
      {VORN_C3(2, 1), VORN_C3(2, 2), VORN_C3(2, 3)},
      {VORN_C3(3, 1), VORN_C3(3, 2), VORN_C3(3, 3)},
#undef VORN_C3
  };
  return table[r1 - 1][r2 - 1][r3 - 1];
}

}  // namespace vorn::compact_spline
