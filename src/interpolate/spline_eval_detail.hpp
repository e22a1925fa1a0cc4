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
// Quantities handled together by the 3D batch evaluators; larger batches are
// evaluated chunk by chunk, so the stack storage does not depend on Q.
inline constexpr int kChunk = 8;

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
// Construction of tensor-product coefficients for one quantity.
// work has the layout [k1 + o1*(k2 + o2*(k3 + o3*(i1 + N1*(i2 + N2*i3))))]
// (2D: o3 = N3 = 1). values are column-major (i1 fastest).
// ---------------------------------------------------------------------------
void build_tensor(std::span<const double> values, const std::int32_t* num_points,
                  const std::int32_t* order, const bool* periodic, const double* h_step, int dims,
                  std::span<double> work);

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
// Three-dimensional evaluation of quantities [q0, q0 + nq) (nq <= kChunk) of
// a cell block c[q + Q*(k1 + O1*(k2 + O2*k3))]. Der is 0, 1 or 2.
// Results: y[q], dy[d + 3q], d2y[j + 6q] with j = (11, 12, 13, 22, 23, 33).
// ---------------------------------------------------------------------------
template <int O1, int O2, int O3, int Der>
inline void tensor3d_chunk(const double* c, std::int32_t Q, std::int32_t q0, std::int32_t nq,
                           double t1, double t2, double t3, double* y, double* dy, double* d2y) {
  // Stage 1: along dimension 1 for every (k2, k3): p, p1 = d/dx1, p11.
  constexpr int J = O2 * O3;
  double p[J][kChunk], p1[J][kChunk], p11[J][kChunk];
  for (int j = 0; j < J; ++j) {
    const double* cj = c + static_cast<std::ptrdiff_t>(Q) * O1 * j + q0;
    for (std::int32_t q = 0; q < nq; ++q) {
      p[j][q] = cj[q + Q * (O1 - 1)];
      if constexpr (Der >= 1) p1[j][q] = 0.0;
      if constexpr (Der >= 2) p11[j][q] = 0.0;
    }
    for (int k1 = O1 - 2; k1 >= 0; --k1) {
      for (std::int32_t q = 0; q < nq; ++q) {
        if constexpr (Der >= 2) p11[j][q] = p11[j][q] * t1 + 2.0 * p1[j][q];
        if constexpr (Der >= 1) p1[j][q] = p1[j][q] * t1 + p[j][q];
        p[j][q] = p[j][q] * t1 + cj[q + Q * k1];
      }
    }
  }
  // Stage 2: along dimension 2 for every k3.
  // From p: s (value), s2, s22; from p1: s1, s12; from p11: s11.
  double s[O3][kChunk], s1[O3][kChunk], s2[O3][kChunk], s11[O3][kChunk], s12[O3][kChunk],
      s22[O3][kChunk];
  for (int k3 = 0; k3 < O3; ++k3) {
    const int top = O2 - 1 + O2 * k3;
    for (std::int32_t q = 0; q < nq; ++q) {
      s[k3][q] = p[top][q];
      if constexpr (Der >= 1) {
        s1[k3][q] = p1[top][q];
        s2[k3][q] = 0.0;
      }
      if constexpr (Der >= 2) {
        s11[k3][q] = p11[top][q];
        s12[k3][q] = 0.0;
        s22[k3][q] = 0.0;
      }
    }
    for (int k2 = O2 - 2; k2 >= 0; --k2) {
      const int j = k2 + O2 * k3;
      for (std::int32_t q = 0; q < nq; ++q) {
        if constexpr (Der >= 2) {
          s22[k3][q] = s22[k3][q] * t2 + 2.0 * s2[k3][q];
          s12[k3][q] = s12[k3][q] * t2 + s1[k3][q];
          s11[k3][q] = s11[k3][q] * t2 + p11[j][q];
        }
        if constexpr (Der >= 1) {
          s2[k3][q] = s2[k3][q] * t2 + s[k3][q];
          s1[k3][q] = s1[k3][q] * t2 + p1[j][q];
        }
        s[k3][q] = s[k3][q] * t2 + p[j][q];
      }
    }
  }
  // Stage 3: along dimension 3.
  for (std::int32_t q = 0; q < nq; ++q) {
    double v = s[O3 - 1][q];
    double v1 = 0, v2 = 0, v3 = 0, v11 = 0, v12 = 0, v13 = 0, v22 = 0, v23 = 0, v33 = 0;
    if constexpr (Der >= 1) {
      v1 = s1[O3 - 1][q];
      v2 = s2[O3 - 1][q];
    }
    if constexpr (Der >= 2) {
      v11 = s11[O3 - 1][q];
      v12 = s12[O3 - 1][q];
      v22 = s22[O3 - 1][q];
    }
    for (int k3 = O3 - 2; k3 >= 0; --k3) {
      if constexpr (Der >= 2) {
        v33 = v33 * t3 + 2.0 * v3;
        v23 = v23 * t3 + v2;
        v13 = v13 * t3 + v1;
        v11 = v11 * t3 + s11[k3][q];
        v12 = v12 * t3 + s12[k3][q];
        v22 = v22 * t3 + s22[k3][q];
      }
      if constexpr (Der >= 1) {
        v3 = v3 * t3 + v;
        v1 = v1 * t3 + s1[k3][q];
        v2 = v2 * t3 + s2[k3][q];
      }
      v = v * t3 + s[k3][q];
    }
    const std::int32_t qq = q0 + q;
    y[qq] = v;
    if constexpr (Der >= 1) {
      dy[3 * qq] = v1;
      dy[3 * qq + 1] = v2;
      dy[3 * qq + 2] = v3;
    }
    if constexpr (Der >= 2) {
      double* d = d2y + 6 * qq;
      d[0] = v11;
      d[1] = v12;
      d[2] = v13;
      d[3] = v22;
      d[4] = v23;
      d[5] = v33;
    }
  }
}

template <int O1, int O2, int O3, int Der>
void tensor3d_all(const double* c, std::int32_t Q, double t1, double t2, double t3, double* y,
                  double* dy, double* d2y) {
  for (std::int32_t q0 = 0; q0 < Q; q0 += kChunk) {
    const std::int32_t nq = Q - q0 < kChunk ? Q - q0 : kChunk;
    tensor3d_chunk<O1, O2, O3, Der>(c, Q, q0, nq, t1, t2, t3, y, dy, d2y);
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
    if (o < 3 || o > 5) report::error_stop(std::string(caller) + ": orders must be between 3 and 5");
  }
  return table[order[0] - 3][order[1] - 3][order[2] - 3];
}

}  // namespace vorn::spline_detail
