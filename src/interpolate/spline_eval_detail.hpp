// Internal building blocks shared by the spline data objects and the batch
// splines: locating a point in the grid, building tensor-product
// coefficients, and the Horner schemes of evaluation. A single-quantity object
// has exactly the layout of a batch of one quantity, so both use the same
// code with Q = 1.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/report.hpp"

namespace vorn::spline_detail {

// Most coefficients per dimension (order 5).
inline constexpr int kMaxPowers = 6;

struct Location {
  std::int32_t cell;  // 0-based, 0..n-2
  double t;           // offset from the cell's lower end, in the caller's units
};

// Remainder with the sign of the period (a zero remainder stays zero).
inline double modulo(double a, double p) {
  double r = std::fmod(a, p);
  if (r != 0.0 && ((r < 0.0) != (p < 0.0))) r += p;
  return r;
}

// Cell and offset of coordinate x in a grid of n points from x_min with step
// h. A periodic coordinate outside [x_min, x_min + P) is first reduced into
// it. The cell is trunc(u) limited to 0..n-2, so points beyond either end use
// the end cells (extrapolation); a NaN coordinate lands in cell 0 and gives
// NaN results instead of an undefined conversion.
inline Location locate(double x, double x_min, double h, std::int32_t n, bool periodic) {
  if (periodic) {
    const double p = static_cast<double>(n - 1) * h;
    if (x < x_min || x >= x_min + p) x = x_min + modulo(x - x_min, p);
  }
  const double u = (x - x_min) / h;
  const std::int32_t last = n - 2;
  std::int32_t cell = 0;
  if (u >= 1.0) cell = u < static_cast<double>(last) ? static_cast<std::int32_t>(u) : last;
  return {cell, (u - static_cast<double>(cell)) * h};
}

// ---------------------------------------------------------------------------
// Construction of the tensor-product coefficients of Q quantities, in place:
// coefficient (k1, k2, k3) of quantity q at grid point (i1, i2, i3) goes to
//   out[q + Q * (k1 + o1*(k2 + o2*(k3 + o3*(i1 + N1*(i2 + N2*i3)))))]
// (2D: o3 = N3 = 1; a single spline object has Q = 1). values hold the
// quantities one after the other, each column-major (i1 fastest).
// ---------------------------------------------------------------------------
void build_tensor(std::span<const double> values, const std::int32_t* num_points,
                  const std::int32_t* order, const bool* periodic, const double* h_step, int dims,
                  double* out, std::ptrdiff_t num_quantities);

// ---------------------------------------------------------------------------
// One-dimensional batch evaluation in cell `c` (coefficients
// c[q + nq*m], m = 0..order): value and derivatives up to `Der` of every
// quantity, written to out[0..Der][q].
// ---------------------------------------------------------------------------
template <int Der>
inline void horner_1d(const double* c, std::int32_t order, std::int32_t nq, double t,
                      double* const* out) {
  for (std::int32_t q = 0; q < nq; ++q) {
    double v = c[q + nq * order];
    double d1 = 0.0, d2 = 0.0, d3 = 0.0;
    for (std::int32_t m = order - 1; m >= 0; --m) {
      if constexpr (Der >= 3) d3 = d3 * t + 3.0 * d2;
      if constexpr (Der >= 2) d2 = d2 * t + 2.0 * d1;
      if constexpr (Der >= 1) d1 = d1 * t + v;
      v = v * t + c[q + nq * m];
    }
    out[0][q] = v;
    if constexpr (Der >= 1) out[1][q] = d1;
    if constexpr (Der >= 2) out[2][q] = d2;
    if constexpr (Der >= 3) out[3][q] = d3;
  }
}

// ---------------------------------------------------------------------------
// Three-dimensional evaluation of one quantity of a cell block whose
// coefficients are c[Q*(k1 + O1*(k2 + O2*k3))] (c already offset by the
// quantity). Der is 0, 1 or 2. Horner along dimension 1 for every (k2, k3),
// then along dimension 2 for every k3, then along dimension 3, carrying the
// derivative sums. All sizes are compile-time, so the partial sums live in
// fixed local storage independent of the number of quantities.
// Results: y, dy[0..2], d2y[0..5] in the order (11, 12, 13, 22, 23, 33).
// ---------------------------------------------------------------------------
template <int O1, int O2, int O3, int Der>
inline void tensor3d_one(const double* c, std::ptrdiff_t Q, double t1, double t2, double t3,
                         double* y, double* dy, double* d2y) {
  // Stage 1: p, p1 = d/dx1, p11 = d2/dx1^2 for every j = k2 + O2*k3.
  constexpr int J = O2 * O3;
  double p[J], p1[J], p11[J];
  for (int j = 0; j < J; ++j) {
    const double* cj = c + Q * O1 * j;
    double v = cj[Q * (O1 - 1)], d1 = 0.0, d2 = 0.0;
    for (int k1 = O1 - 2; k1 >= 0; --k1) {
      if constexpr (Der >= 2) d2 = d2 * t1 + 2.0 * d1;
      if constexpr (Der >= 1) d1 = d1 * t1 + v;
      v = v * t1 + cj[Q * k1];
    }
    p[j] = v;
    p1[j] = d1;
    p11[j] = d2;
  }
  // Stage 2, for every k3. From p: s (value), s2, s22; from p1: s1, s12;
  // from p11: s11.
  double s[O3], s1[O3], s2[O3], s11[O3], s12[O3], s22[O3];
  for (int k3 = 0; k3 < O3; ++k3) {
    const int top = O2 - 1 + O2 * k3;
    double v = p[top], v1 = p1[top], v2 = 0.0, v11 = p11[top], v12 = 0.0, v22 = 0.0;
    for (int k2 = O2 - 2; k2 >= 0; --k2) {
      const int j = k2 + O2 * k3;
      if constexpr (Der >= 2) {
        v22 = v22 * t2 + 2.0 * v2;
        v12 = v12 * t2 + v1;
        v11 = v11 * t2 + p11[j];
      }
      if constexpr (Der >= 1) {
        v2 = v2 * t2 + v;
        v1 = v1 * t2 + p1[j];
      }
      v = v * t2 + p[j];
    }
    s[k3] = v;
    s1[k3] = v1;
    s2[k3] = v2;
    s11[k3] = v11;
    s12[k3] = v12;
    s22[k3] = v22;
  }
  // Stage 3.
  double v = s[O3 - 1], v1 = s1[O3 - 1], v2 = s2[O3 - 1], v3 = 0.0;
  double v11 = s11[O3 - 1], v12 = s12[O3 - 1], v22 = s22[O3 - 1], v13 = 0.0, v23 = 0.0,
         v33 = 0.0;
  for (int k3 = O3 - 2; k3 >= 0; --k3) {
    if constexpr (Der >= 2) {
      v33 = v33 * t3 + 2.0 * v3;
      v23 = v23 * t3 + v2;
      v13 = v13 * t3 + v1;
      v11 = v11 * t3 + s11[k3];
      v12 = v12 * t3 + s12[k3];
      v22 = v22 * t3 + s22[k3];
    }
    if constexpr (Der >= 1) {
      v3 = v3 * t3 + v;
      v1 = v1 * t3 + s1[k3];
      v2 = v2 * t3 + s2[k3];
    }
    v = v * t3 + s[k3];
  }
  *y = v;
  if constexpr (Der >= 1) {
    dy[0] = v1;
    dy[1] = v2;
    dy[2] = v3;
  }
  if constexpr (Der >= 2) {
    d2y[0] = v11;
    d2y[1] = v12;
    d2y[2] = v13;
    d2y[3] = v22;
    d2y[4] = v23;
    d2y[5] = v33;
  }
}

// Largest batch evaluated by the vectorised path below; larger batches are
// evaluated quantity by quantity with tensor3d_one.
inline constexpr int kMaxVectorQ = 8;

// Evaluation of all Q <= kMaxVectorQ quantities of a cell block
// c[q + Q*(k1 + O1*(k2 + O2*k3))] at once. The block is contracted along
// dimension 3 first: for fixed k3 the Q*O1*O2 coefficients are contiguous, so
// the Horner steps of the largest stage run over contiguous vectors (the
// quantity index fastest) and vectorise. Then dimension 2 (contiguous runs of
// Q*O1) and finally dimension 1 (runs of Q). Results as for tensor3d_one.
template <int O1, int O2, int O3, int Der>
inline void tensor3d_vector(const double* c, std::int32_t Q, double t1, double t2, double t3,
                            double* y, double* dy, double* d2y) {
  constexpr int kL = kMaxVectorQ * O1 * O2;
  const int L = Q * O1 * O2;  // one k3 slice
  const int M = Q * O1;       // one k2 slice of a stage-A result
  // Stage A, along dimension 3: a (value), a3 = d/dx3, a33 = d2/dx3^2. The
  // first two Horner steps are written out (orders >= 3 give at least three
  // steps): they start from a zero derivative, so no array needs clearing or
  // copying before the loop.
  double a[kL], a3[kL], a33[kL];
  {
    const double* top = c + (O3 - 1) * L;
    const double* s1 = c + (O3 - 2) * L;
    const double* s2 = c + (O3 - 3) * L;
    for (int i = 0; i < L; ++i) {
      const double v1 = top[i] * t3 + s1[i];
      if constexpr (Der >= 2) a33[i] = 2.0 * top[i];
      if constexpr (Der >= 1) a3[i] = top[i] * t3 + v1;
      a[i] = v1 * t3 + s2[i];
    }
    for (int k3 = O3 - 4; k3 >= 0; --k3) {
      const double* slice = c + k3 * L;
      for (int i = 0; i < L; ++i) {
        if constexpr (Der >= 2) a33[i] = a33[i] * t3 + 2.0 * a3[i];
        if constexpr (Der >= 1) a3[i] = a3[i] * t3 + a[i];
        a[i] = a[i] * t3 + slice[i];
      }
    }
  }
  // Stage B, along dimension 2. From a: b, b2, b22; from a3: b3, b23; from
  // a33: b33. Again the first two steps are written out.
  constexpr int kM = kMaxVectorQ * O1;
  double b[kM], b2[kM], b22[kM], b3[kM], b23[kM], b33[kM];
  {
    const int top = (O2 - 1) * M, m1 = (O2 - 2) * M, m2 = (O2 - 3) * M;
    for (int i = 0; i < M; ++i) {
      const double v1 = a[top + i] * t2 + a[m1 + i];
      if constexpr (Der >= 2) {
        b22[i] = 2.0 * a[top + i];
        const double w1 = a3[top + i] * t2 + a3[m1 + i];
        b23[i] = a3[top + i] * t2 + w1;
        const double u1 = a33[top + i] * t2 + a33[m1 + i];
        b33[i] = u1 * t2 + a33[m2 + i];
      }
      if constexpr (Der >= 1) {
        b2[i] = a[top + i] * t2 + v1;
        const double w1 = a3[top + i] * t2 + a3[m1 + i];
        b3[i] = w1 * t2 + a3[m2 + i];
      }
      b[i] = v1 * t2 + a[m2 + i];
    }
    for (int k2 = O2 - 4; k2 >= 0; --k2) {
      const int off = k2 * M;
      for (int i = 0; i < M; ++i) {
        if constexpr (Der >= 2) {
          b22[i] = b22[i] * t2 + 2.0 * b2[i];
          b23[i] = b23[i] * t2 + b3[i];
          b33[i] = b33[i] * t2 + a33[off + i];
        }
        if constexpr (Der >= 1) {
          b2[i] = b2[i] * t2 + b[i];
          b3[i] = b3[i] * t2 + a3[off + i];
        }
        b[i] = b[i] * t2 + a[off + i];
      }
    }
  }
  // Stage C, along dimension 1, per quantity.
  for (std::int32_t q = 0; q < Q; ++q) {
    const int top = q + Q * (O1 - 1);
    double v = b[top], v1 = 0.0, v11 = 0.0;
    double w2 = 0.0, w12 = 0.0, w22 = 0.0, w3 = 0.0, w13 = 0.0, w23 = 0.0, w33 = 0.0;
    if constexpr (Der >= 1) {
      w2 = b2[top];
      w3 = b3[top];
    }
    if constexpr (Der >= 2) {
      w22 = b22[top];
      w23 = b23[top];
      w33 = b33[top];
    }
    for (int k1 = O1 - 2; k1 >= 0; --k1) {
      const int i = q + Q * k1;
      if constexpr (Der >= 2) {
        v11 = v11 * t1 + 2.0 * v1;
        w12 = w12 * t1 + w2;
        w13 = w13 * t1 + w3;
        w22 = w22 * t1 + b22[i];
        w23 = w23 * t1 + b23[i];
        w33 = w33 * t1 + b33[i];
      }
      if constexpr (Der >= 1) {
        v1 = v1 * t1 + v;
        w2 = w2 * t1 + b2[i];
        w3 = w3 * t1 + b3[i];
      }
      v = v * t1 + b[i];
    }
    y[q] = v;
    if constexpr (Der >= 1) {
      dy[3 * q] = v1;
      dy[3 * q + 1] = w2;
      dy[3 * q + 2] = w3;
    }
    if constexpr (Der >= 2) {
      double* d = d2y + 6 * q;
      d[0] = v11;
      d[1] = w12;
      d[2] = w13;
      d[3] = w22;
      d[4] = w23;
      d[5] = w33;
    }
  }
}

template <int O1, int O2, int O3, int Der>
void tensor3d_all(const double* c, std::int32_t Q, double t1, double t2, double t3, double* y,
                  double* dy, double* d2y) {
  if (Q <= kMaxVectorQ) {
    tensor3d_vector<O1, O2, O3, Der>(c, Q, t1, t2, t3, y, dy, d2y);
    return;
  }
  for (std::int32_t q = 0; q < Q; ++q) {
    tensor3d_one<O1, O2, O3, Der>(c + q, Q, t1, t2, t3, y + q, Der >= 1 ? dy + 3 * q : nullptr,
                                  Der >= 2 ? d2y + 6 * q : nullptr);
  }
}

using Tensor3dFn = void (*)(const double*, std::int32_t, double, double, double, double*, double*,
                            double*);

// The evaluator for orders (o1, o2, o3), each 3..5; stops for other orders.
template <int Der>
Tensor3dFn tensor3d_for(const std::array<std::int32_t, 3>& order, const char* caller) {
  static constexpr Tensor3dFn table[3][3][3] = {
#define VORN_T3(a, b) \
  {tensor3d_all<a, b, 4, Der>, tensor3d_all<a, b, 5, Der>, tensor3d_all<a, b, 6, Der>}
      {VORN_T3(4, 4), VORN_T3(4, 5), VORN_T3(4, 6)},
      {VORN_T3(5, 4), VORN_T3(5, 5), VORN_T3(5, 6)},
      {VORN_T3(6, 4), VORN_T3(6, 5), VORN_T3(6, 6)},
#undef VORN_T3
  };
  for (std::int32_t o : order) {
    if (o < 3 || o > 5) {
      report::error_stop(std::string(caller) + ": orders must be between 3 and 5");
    }
  }
  return table[order[0] - 3][order[1] - 3][order[2] - 3];
}

}  // namespace vorn::spline_detail
