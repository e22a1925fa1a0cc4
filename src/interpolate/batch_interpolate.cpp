// Batch splines in one and three dimensions: the per-quantity coefficients of
// the single-quantity construction, interleaved with the quantity fastest.
#include "interpolate/batch_interpolate.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "interpolate/compact_spline.hpp"
#include "interpolate/periodic_bspline.hpp"
#include "interpolate/spline_eval_detail.hpp"
#include "spl_three_to_five.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/report.hpp"

namespace vorn {

namespace {

namespace sd = spline_detail;

void require_size(const char* caller, const char* what, std::size_t have, std::size_t needed) {
  if (have < needed) {
    report::error_stop(std::string(caller) + ": " + what + " holds " + std::to_string(have) +
                       " values, needs " + std::to_string(needed));
  }
}

// Runs line(l, scratch) for every line l in [0, lines): the lines are
// independent and are done in up to 256 blocks on the threads of the
// parallel loop, each block with a scratch of its own from make_scratch().
// Every line is the same computation on any thread, so the data are those
// of the serial loop bit for bit.
template <class MakeScratch, class Line>
void for_each_line(std::ptrdiff_t lines, MakeScratch make_scratch, Line line) {
  const std::ptrdiff_t blocks = std::min<std::ptrdiff_t>(lines, 256);
  parallel::for_each_index(static_cast<std::size_t>(blocks), [&](std::size_t blk) {
    interrupt::poll();  // between blocks of spline lines
    auto scratch = make_scratch();
    const std::ptrdiff_t lo = lines * static_cast<std::ptrdiff_t>(blk) / blocks;
    const std::ptrdiff_t hi = lines * (static_cast<std::ptrdiff_t>(blk) + 1) / blocks;
    for (std::ptrdiff_t l = lo; l < hi; ++l) line(l, scratch);
  });
}

// Places Q quantities given one table after the other (values[p + npts*q])
// at the start of every point's block of `block` numbers, the quantity
// fastest: out[q + block*p].
void place_samples(const double* values, std::size_t npts, std::size_t Q, std::size_t block,
                   double* out) {
  for (std::size_t p = 0; p < npts; ++p) {
    for (std::size_t q = 0; q < Q; ++q) out[q + block * p] = values[p + npts * q];
  }
}

}  // namespace

// ===========================================================================
// Compact tensor-product data
// ===========================================================================

namespace compact_spline {

namespace {

// Scratch of one grid line: the kernel's power table and its work vectors.
struct LineScratch {
  std::vector<double> table;
  spl_three_to_five_sub::SplineWork work;
};

// Splines one grid line of n points whose kept coefficient m of point k sits
// at line[k*point_stride + m*power_stride] (m = 0 holds the samples on entry)
// and writes back the kept coefficients m = 1..r-1.
void spline_line(double* line, std::ptrdiff_t point_stride, std::ptrdiff_t power_stride,
                 std::int32_t order, std::int32_t n, double h, bool periodic, LineScratch& ls) {
  const auto o = static_cast<std::size_t>(order < 0 ? 1 : order + 1);
  const int r = kept_powers(order);
  ls.table.resize(o * static_cast<std::size_t>(n));
  double* t = ls.table.data();
  for (std::int32_t k = 0; k < n; ++k) t[o * static_cast<std::size_t>(k)] = line[k * point_stride];
  const auto oo = static_cast<std::ptrdiff_t>(o);
  if (periodic) {
    spl_three_to_five_sub::spl_per(order, n, h, t, 1, oo, ls.work);
  } else {
    spl_three_to_five_sub::spl_reg(order, n, h, t, 1, oo, ls.work);
  }
  if (r == 1) return;
  for (std::int32_t k = 0; k < n; ++k) {
    for (int m = 1; m < r; ++m) {
      line[k * point_stride + m * power_stride] = t[static_cast<std::size_t>(m) + o * static_cast<std::size_t>(k)];
    }
  }
  if (!periodic) {
    // The last point holds the high power coefficients of the last piece, so
    // that the last cell is exactly the kernel's polynomial (its end
    // conditions leave that piece with larger high coefficients, whose
    // rounding a Hermite reconstruction would amplify).
    const int degree = basis_for(order).degree;
    for (int m = 0; m < r; ++m) {
      const int p = r + m;
      line[(n - 1) * point_stride + m * power_stride] =
          p <= degree ? t[static_cast<std::size_t>(p) + o * static_cast<std::size_t>(n - 2)] : 0.0;
    }
  }
}

// A line scratch with room for the kept coefficients of n points.
struct GatherScratch {
  LineScratch ls;
  std::vector<double> line;
};
GatherScratch gather_scratch(std::int32_t order, std::int32_t n) {
  return {{}, std::vector<double>(static_cast<std::size_t>(kept_powers(order)) *
                                  static_cast<std::size_t>(n))};
}

// Splines one grid line whose points lie far apart: its samples
// src[src_stride*k] are gathered into the scratch, splined there, and the
// kept coefficients m of point k written to dst[dst_stride*k + power_stride*m]
// (src may be dst). The numbers are those of spline_line on the line in place.
void spline_gathered(const double* src, std::ptrdiff_t src_stride, double* dst,
                     std::ptrdiff_t dst_stride, std::ptrdiff_t power_stride, std::int32_t order,
                     std::int32_t n, double h, bool periodic, GatherScratch& sc) {
  const std::ptrdiff_t r = kept_powers(order);
  double* line = sc.line.data();
  for (std::ptrdiff_t k = 0; k < n; ++k) line[r * k] = src[src_stride * k];
  spline_line(line, r, 1, order, n, h, periodic, sc.ls);
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    for (std::ptrdiff_t m = 0; m < r; ++m) dst[dst_stride * k + power_stride * m] = line[r * k + m];
  }
}

}  // namespace

void build_compact_3d(const double* values, const std::array<std::int32_t, 3>& num_points,
                      const std::array<std::int32_t, 3>& order,
                      const std::array<bool, 3>& periodic, const std::array<double, 3>& h_step,
                      std::int32_t num_quantities, double* out) {
  const std::array<std::ptrdiff_t, 3> r{kept_powers(order[0]), kept_powers(order[1]),
                                        kept_powers(order[2])};
  const std::array<std::ptrdiff_t, 3> n{num_points[0], num_points[1], num_points[2]};
  const std::ptrdiff_t Q = num_quantities;
  const std::ptrdiff_t block = Q * r[0] * r[1] * r[2];
  place_samples(values, static_cast<std::size_t>(n[0] * n[1] * n[2]),
                static_cast<std::size_t>(Q), static_cast<std::size_t>(block), out);
  spline_compact_3d(num_points, order, periodic, h_step, num_quantities, out);
}

void spline_compact_3d(const std::array<std::int32_t, 3>& num_points,
                       const std::array<std::int32_t, 3>& order,
                       const std::array<bool, 3>& periodic, const std::array<double, 3>& h_step,
                       std::int32_t num_quantities, double* out) {
  const std::array<std::ptrdiff_t, 3> r{kept_powers(order[0]), kept_powers(order[1]),
                                        kept_powers(order[2])};
  const std::array<std::ptrdiff_t, 3> n{num_points[0], num_points[1], num_points[2]};
  const std::ptrdiff_t Q = num_quantities;
  const std::ptrdiff_t block = Q * r[0] * r[1] * r[2];
  const std::array<std::ptrdiff_t, 3> power_stride{Q, Q * r[0], Q * r[0] * r[1]};
  const std::array<std::ptrdiff_t, 3> point_stride{block, block * n[0], block * n[0] * n[1]};

  for (int d = 2; d >= 0; --d) {
    // Lines along d: every grid point of the other two dimensions, every kept
    // power of the dimensions already splined (those after d), every quantity.
    const int a = d == 0 ? 1 : 0, b = d == 2 ? 1 : 2;  // the other two dimensions
    std::ptrdiff_t powers_done = 1;
    for (int e = d + 1; e < 3; ++e) powers_done *= r[e];
    const std::ptrdiff_t lines = n[a] * n[b] * powers_done * Q;
    for_each_line(lines, [] { return LineScratch{}; }, [&](std::ptrdiff_t l, LineScratch& ls) {
      std::ptrdiff_t rest = l;
      const std::ptrdiff_t q = rest % Q;
      rest /= Q;
      const std::ptrdiff_t pw = rest % powers_done;  // combined powers of dims d+1..2
      rest /= powers_done;
      const std::ptrdiff_t ia = rest % n[a];
      const std::ptrdiff_t ib = rest / n[a];
      double* line = out + q + ia * point_stride[a] + ib * point_stride[b];
      if (d + 1 < 3) line += pw * power_stride[d + 1];
      spline_line(line, point_stride[d], power_stride[d], order[d], num_points[d], h_step[d],
                  periodic[d], ls);
    });
  }
}

void build_compact_angles(const double* values, const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic,
                          const std::array<double, 3>& h_step, std::int32_t num_quantities,
                          double* angles) {
  const std::array<std::ptrdiff_t, 3> r{1, kept_powers(order[1]), kept_powers(order[2])};
  const std::array<std::ptrdiff_t, 3> n{num_points[0], num_points[1], num_points[2]};
  const std::ptrdiff_t Q = num_quantities;
  const std::ptrdiff_t block = Q * r[1] * r[2];
  place_samples(values, static_cast<std::size_t>(n[0] * n[1] * n[2]),
                static_cast<std::size_t>(Q), static_cast<std::size_t>(block), angles);
  const std::array<std::ptrdiff_t, 3> power_stride{Q, Q, Q * r[1]};
  const std::array<std::ptrdiff_t, 3> point_stride{block, block * n[0], block * n[0] * n[1]};
  for (int d = 2; d >= 1; --d) {
    const int b = d == 2 ? 1 : 2;  // the other angular dimension
    const std::ptrdiff_t powers_done = d == 2 ? 1 : r[2];
    const std::ptrdiff_t lines = n[0] * n[b] * powers_done * Q;
    for_each_line(lines, [] { return LineScratch{}; }, [&](std::ptrdiff_t l, LineScratch& ls) {
      std::ptrdiff_t rest = l;
      const std::ptrdiff_t q = rest % Q;
      rest /= Q;
      const std::ptrdiff_t pw = rest % powers_done;
      rest /= powers_done;
      const std::ptrdiff_t i0 = rest % n[0];
      const std::ptrdiff_t ib = rest / n[0];
      double* line = angles + q + i0 * point_stride[0] + ib * point_stride[b] +
                     pw * power_stride[2];
      spline_line(line, point_stride[d], power_stride[d], order[d], num_points[d], h_step[d],
                  periodic[d], ls);
    });
  }
}

void build_compact_layers(const double* angles, const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic,
                          const std::array<double, 3>& h_step, std::int32_t num_quantities,
                          std::int32_t first, std::int32_t last, double* out) {
  const std::ptrdiff_t r0 = kept_powers(order[0]);
  const std::ptrdiff_t n0 = num_points[0], n1 = num_points[1], n2 = num_points[2];
  const std::ptrdiff_t Q = num_quantities;
  const std::ptrdiff_t pws = static_cast<std::ptrdiff_t>(kept_powers(order[1])) *
                             kept_powers(order[2]);
  const std::ptrdiff_t block_a = Q * pws;       // per point of the angular data
  const std::ptrdiff_t block = Q * r0 * pws;    // per point of the full data
  const std::ptrdiff_t layers = last - first;
  const std::ptrdiff_t lines = n1 * n2 * pws * Q;
  struct Scratch {
    LineScratch ls;
    std::vector<double> line;
  };
  for_each_line(
      lines, [&] { return Scratch{{}, std::vector<double>(static_cast<std::size_t>(r0 * n0))}; },
      [&](std::ptrdiff_t l, Scratch& sc) {
        std::ptrdiff_t rest = l;
        const std::ptrdiff_t q = rest % Q;
        rest /= Q;
        const std::ptrdiff_t pw = rest % pws;
        const std::ptrdiff_t jk = rest / pws;  // angular grid point j + N2*k
        const double* src = angles + q + Q * pw + block_a * n0 * jk;
        std::vector<double>& line = sc.line;
        for (std::ptrdiff_t i = 0; i < n0; ++i) line[static_cast<std::size_t>(r0 * i)] = src[block_a * i];
        spline_line(line.data(), r0, 1, order[0], num_points[0], h_step[0], periodic[0], sc.ls);
        double* dst = out + q + Q * r0 * pw + block * layers * jk;
        for (std::ptrdiff_t i = first; i < last; ++i) {
          for (std::ptrdiff_t m = 0; m < r0; ++m) {
            dst[block * (i - first) + Q * m] = line[static_cast<std::size_t>(r0 * i + m)];
          }
        }
      });
}

void build_compact_first(const double* values, const std::array<std::int32_t, 3>& num_points,
                         const std::array<std::int32_t, 3>& order,
                         const std::array<bool, 3>& periodic,
                         const std::array<double, 3>& h_step, std::int32_t num_quantities,
                         std::ptrdiff_t jk_begin, std::ptrdiff_t jk_end, double* first_data) {
  const std::ptrdiff_t r0 = kept_powers(order[0]);
  const std::ptrdiff_t n0 = num_points[0];
  const std::ptrdiff_t Q = num_quantities;
  const std::ptrdiff_t n12 = static_cast<std::ptrdiff_t>(num_points[1]) * num_points[2];
  const std::ptrdiff_t npts = n0 * n12;
  const std::ptrdiff_t layer = Q * r0 * n12;  // numbers per radial layer
  const std::ptrdiff_t lines = Q * (jk_end - jk_begin);
  // The layers lie far apart: a line is splined in a scratch and written to
  // its layers once.
  for_each_line(
      lines, [&] { return gather_scratch(order[0], num_points[0]); },
      [&](std::ptrdiff_t l, GatherScratch& sc) {
        const std::ptrdiff_t q = l % Q, jk = jk_begin + l / Q;  // angular grid point j + N2*k
        spline_gathered(values + npts * q + n0 * jk, 1, first_data + q + Q * r0 * jk, layer, Q,
                        order[0], num_points[0], h_step[0], periodic[0], sc);
      });
}

void build_compact_window(const double* first_data,
                          const std::array<std::int32_t, 3>& num_points,
                          const std::array<std::int32_t, 3>& order,
                          const std::array<bool, 3>& periodic,
                          const std::array<double, 3>& h_step, std::int32_t num_quantities,
                          std::int32_t first, std::int32_t last, double* out) {
  const std::ptrdiff_t r0 = kept_powers(order[0]), r1 = kept_powers(order[1]);
  const std::ptrdiff_t r2 = kept_powers(order[2]);
  const std::ptrdiff_t n1 = num_points[1], n2 = num_points[2];
  const std::ptrdiff_t Q = num_quantities;
  const std::ptrdiff_t block_f = Q * r0;             // per point of first_data
  const std::ptrdiff_t block = Q * r0 * r1 * r2;     // per point of out
  const std::ptrdiff_t layers = last - first;
  const std::ptrdiff_t n12 = n1 * n2;
  // A layer's data are gathered into a scratch of their own (a layer is
  // small enough for a core's cache, where the window is not), splined along
  // dimension 3 and then 2 there, and written to the window. The layers go
  // in a few runs of consecutive layers per thread, each run with one
  // scratch: a scratch per layer would be mapped and unmapped by the C
  // library every time, which stalls every thread of the process.
  const std::ptrdiff_t runs =
      std::min<std::ptrdiff_t>(layers, 2 * static_cast<std::ptrdiff_t>(parallel::num_threads()));
  parallel::for_each_index(static_cast<std::size_t>(runs), [&](std::size_t run) {
    std::vector<double> layer(static_cast<std::size_t>(block * n12));
    LineScratch ls;
    const std::ptrdiff_t lo = first + layers * static_cast<std::ptrdiff_t>(run) / runs;
    const std::ptrdiff_t hi = first + layers * (static_cast<std::ptrdiff_t>(run) + 1) / runs;
    for (std::ptrdiff_t i = lo; i < hi; ++i) {
      interrupt::poll();  // between layers
      for (std::ptrdiff_t p = 0; p < n12; ++p) {
        const double* src = first_data + block_f * (p + n12 * i);
        double* dst = layer.data() + block * p;
        for (std::ptrdiff_t m = 0; m < block_f; ++m) dst[m] = src[m];
      }
      // Along dimension 3: a line per point of dimension 2, first dimension's
      // power and quantity.
      for (std::ptrdiff_t j = 0; j < n1; ++j) {
        for (std::ptrdiff_t qm = 0; qm < block_f; ++qm) {
          spline_line(layer.data() + qm + block * j, block * n1, Q * r0 * r1, order[2],
                      num_points[2], h_step[2], periodic[2], ls);
        }
      }
      // Along dimension 2: a line per point of dimension 3, power of
      // dimension 3, first dimension's power and quantity.
      for (std::ptrdiff_t k = 0; k < n2; ++k) {
        for (std::ptrdiff_t m3 = 0; m3 < r2; ++m3) {
          for (std::ptrdiff_t qm = 0; qm < block_f; ++qm) {
            spline_line(layer.data() + qm + Q * r0 * r1 * m3 + block * n1 * k, block, Q * r0,
                        order[1], num_points[1], h_step[1], periodic[1], ls);
          }
        }
      }
      for (std::ptrdiff_t p = 0; p < n12; ++p) {
        double* dst = out + block * ((i - first) + layers * p);
        const double* src = layer.data() + block * p;
        for (std::ptrdiff_t m = 0; m < block; ++m) dst[m] = src[m];
      }
    }
  });
}

}  // namespace compact_spline

// ===========================================================================
// One dimension
// ===========================================================================

namespace batch_interpolate_1d {

void construct_batch_splines_1d(double x_min, double x_max, std::span<const double> y_batch,
                                std::int32_t num_points, std::int32_t num_quantities,
                                std::int32_t order, bool periodic, BatchSplineData1D& spl) {
  std::vector<double>().swap(spl.coeff);
  if (num_points < 2) report::error_stop("construct_batch_splines_1d: Need at least 2 points");
  if (num_quantities < 1) {
    report::error_stop("construct_batch_splines_1d: Need at least 1 quantity");
  }
  if (order < 3 || order > 5) {
    report::error_stop("construct_batch_splines_1d: Order must be between 3 and 5");
  }
  const std::size_t n = static_cast<std::size_t>(num_points);
  const std::size_t nq = static_cast<std::size_t>(num_quantities);
  const std::size_t o = static_cast<std::size_t>(order) + 1;
  if (y_batch.size() != n * nq) {
    report::error_stop("construct_batch_splines_1d: y_batch holds " +
                       std::to_string(y_batch.size()) + " values, expected " +
                       std::to_string(n * nq));
  }

  spl.order = order;
  spl.num_points = num_points;
  spl.periodic = periodic;
  spl.num_quantities = num_quantities;
  spl.x_min = x_min;
  spl.h_step = (x_max - x_min) / static_cast<double>(num_points - 1);
  spl.inv_h_step = 1.0 / spl.h_step;
  spl.period = static_cast<double>(num_points - 1) * spl.h_step;

  try {
    spl.coeff.assign(nq * o * n, 0.0);
  } catch (const std::bad_alloc&) {
    report::error_stop("construct_batch_splines_1d: Allocation failed for coeff");
  }
  try {
    sd::build_tensor(y_batch, &spl.num_points, &spl.order, &spl.periodic, &spl.h_step, 1,
                     spl.coeff.data(), num_quantities);
  } catch (const std::bad_alloc&) {
    report::error_stop("construct_batch_splines_1d: Allocation failed for splcoe_temp");
  }
}

namespace {

template <int Der>
void evaluate_1d(const char* caller, const BatchSplineData1D& spl, double x, double* const* out,
                 const std::size_t* sizes) {
  if (spl.order < 3 || spl.order > 5) {
    report::error_stop(std::string(caller) + ": order must be between 3 and 5");
  }
  const std::int32_t nq = spl.num_quantities;
  const std::size_t needed_q = static_cast<std::size_t>(nq < 0 ? 0 : nq);
  require_size(caller, "coeff", spl.coeff.size(),
               needed_q * static_cast<std::size_t>(spl.order + 1) *
                   static_cast<std::size_t>(spl.num_points < 2 ? 2 : spl.num_points));
  for (int k = 0; k <= Der; ++k) require_size(caller, "an output array", sizes[k], needed_q);
  const auto loc = sd::locate(x, spl.x_min, spl.h_step, spl.num_points, spl.periodic);
  const double* c =
      spl.coeff.data() + static_cast<std::ptrdiff_t>(nq) * (spl.order + 1) * loc.cell;
  sd::horner_1d<Der>(c, spl.order, nq, loc.t, out);
}

}  // namespace

void evaluate_batch_splines_1d_der2(const BatchSplineData1D& spl, double x, std::span<double> y,
                                    std::span<double> dy, std::span<double> d2y) {
  double* const out[4] = {y.data(), dy.data(), d2y.data(), nullptr};
  const std::size_t sizes[3] = {y.size(), dy.size(), d2y.size()};
  evaluate_1d<2>("evaluate_batch_splines_1d_der2", spl, x, out, sizes);
}

void evaluate_batch_splines_1d_der3(const BatchSplineData1D& spl, double x, std::span<double> y,
                                    std::span<double> dy, std::span<double> d2y,
                                    std::span<double> d3y) {
  double* const out[4] = {y.data(), dy.data(), d2y.data(), d3y.data()};
  const std::size_t sizes[4] = {y.size(), dy.size(), d2y.size(), d3y.size()};
  evaluate_1d<3>("evaluate_batch_splines_1d_der3", spl, x, out, sizes);
}

void destroy_batch_splines_1d(BatchSplineData1D& spl) { std::vector<double>().swap(spl.coeff); }

}  // namespace batch_interpolate_1d

// ===========================================================================
// Three dimensions
// ===========================================================================

namespace batch_interpolate_3d {

namespace {

// Sizes the data of spl (set up by check_and_set_grid) for npts grid points.
void size_storage(std::size_t npts, BatchSplineData3D& spl) {
  const std::size_t per_point =
      spl.angular_bspline ? static_cast<std::size_t>(compact_spline::kept_powers(spl.order[0]))
                          : compact_spline::kept_per_point(spl.order);
  spl.block = static_cast<std::size_t>(spl.num_quantities) * per_point;
  const std::size_t total = spl.block * npts;
  if (spl.data.size() != total) {
    memory::LargeArray().swap(spl.data);
    try {
      // The angular form's construction writes every number; the pages of
      // fresh storage are only taken from the system as they are written,
      // so that samples written layer by layer fill it layer by layer.
      spl.data.resize(total);
    } catch (const std::bad_alloc&) {
      report::error_stop("construct_batch_splines_3d: Allocation failed for the spline data");
    }
  }
  if (!spl.angular_bspline) std::fill(spl.data.begin(), spl.data.end(), 0.0);
}

// Checks the arguments and sets the grid of spl; returns the number of grid
// points.
std::size_t check_and_set_grid(const std::array<double, 3>& x_min,
                               const std::array<double, 3>& x_max,
                               std::optional<std::size_t> num_values,
                               const std::array<std::int32_t, 3>& num_points,
                               std::int32_t num_quantities, const std::array<std::int32_t, 3>& order,
                               const std::array<bool, 3>& periodic, BatchSplineData3D& spl) {
  for (std::int32_t n : num_points) {
    if (n < 2) {
      report::error_stop("construct_batch_splines_3d: Need at least 2 points in each dimension");
    }
  }
  if (num_quantities < 1) {
    report::error_stop("construct_batch_splines_3d: Need at least 1 quantity");
  }
  for (std::int32_t o : order) {
    if (o < 3 || o > 5) {
      report::error_stop("construct_batch_splines_3d: Orders must be between 3 and 5");
    }
  }
  std::size_t npts = 1;
  for (int d = 0; d < 3; ++d) npts *= static_cast<std::size_t>(num_points[d]);
  const std::size_t nq = static_cast<std::size_t>(num_quantities);
  if (num_values && *num_values != npts * nq) {
    report::error_stop("construct_batch_splines_3d: y_batch holds " +
                       std::to_string(*num_values) + " values, expected " +
                       std::to_string(npts * nq));
  }

  spl.order = order;
  spl.num_points = num_points;
  spl.periodic = periodic;
  spl.x_min = x_min;
  for (int d = 0; d < 3; ++d) {
    spl.h_step[d] = (x_max[d] - x_min[d]) / static_cast<double>(num_points[d] - 1);
    spl.inv_h_step[d] = 1.0 / spl.h_step[d];
    spl.period[d] = static_cast<double>(num_points[d] - 1) * spl.h_step[d];
  }
  spl.num_quantities = num_quantities;
  spl.angular_bspline = periodic[1] && periodic[2] &&
                        periodic_bspline::has_bspline_form(order[1]) &&
                        periodic_bspline::has_bspline_form(order[2]) && num_points[1] >= 3 &&
                        num_points[2] >= 3;
  return npts;
}

// The angular form, in place, from the samples at the sample indices: the
// first dimension's Taylor data of every grid line along it, then each
// periodic angle's values turned into B-spline coefficients, line by line.
// Every line goes through the same kernel calls whatever the layout.
void build_angular_bspline(BatchSplineData3D& spl) {
  const std::ptrdiff_t Q = spl.num_quantities;
  const std::ptrdiff_t r1 = compact_spline::kept_powers(spl.order[0]);
  const std::ptrdiff_t n1 = spl.num_points[0], n2 = spl.num_points[1], n3 = spl.num_points[2];
  const std::ptrdiff_t block = Q * r1;
  const std::ptrdiff_t layer = block * n2 * n3;  // numbers per layer of dimension 1
  double* data = spl.data.data();
  for_each_line(
      Q * n2 * n3, [&] { return compact_spline::gather_scratch(spl.order[0], spl.num_points[0]); },
      [&](std::ptrdiff_t l, compact_spline::GatherScratch& sc) {
        const std::ptrdiff_t q = l % Q, p = l / Q;  // angular point i2 + N2*i3
        double* base = data + q + block * p;
        compact_spline::spline_gathered(base, layer, base, layer, Q, spl.order[0],
                                        spl.num_points[0], spl.h_step[0], spl.periodic[0], sc);
      });
  for (int d = 1; d < 3; ++d) {
    const std::int32_t n = spl.num_points[d];
    const std::vector<double> window =
        periodic_bspline::correlation_window(periodic_bspline::inverse_row(spl.order[d], n - 1));
    const std::ptrdiff_t other = d == 1 ? n3 : n2;
    const std::ptrdiff_t stride = d == 1 ? block : block * n2;
    const std::ptrdiff_t other_stride = d == 1 ? block * n2 : block;
    for_each_line(
        block * other * n1, [n] { return std::vector<double>(static_cast<std::size_t>(n)); },
        [&](std::ptrdiff_t l, std::vector<double>& work) {
          const std::ptrdiff_t qm = l % block, rest = l / block;
          const std::ptrdiff_t k = rest % other, i1 = rest / other;
          double* line = data + qm + other_stride * k + layer * i1;
          periodic_bspline::to_coefficients(window, line, stride, n, work.data());
        });
  }
}

}  // namespace

void prepare_batch_splines_3d(const std::array<double, 3>& x_min,
                              const std::array<double, 3>& x_max,
                              const std::array<std::int32_t, 3>& num_points,
                              std::int32_t num_quantities, const std::array<std::int32_t, 3>& order,
                              const std::array<bool, 3>& periodic, BatchSplineData3D& spl) {
  const std::size_t npts = check_and_set_grid(x_min, x_max, std::nullopt, num_points,
                                              num_quantities, order, periodic, spl);
  size_storage(npts, spl);
}

void finish_batch_splines_3d(BatchSplineData3D& spl) {
  if (spl.angular_bspline) {
    build_angular_bspline(spl);
  } else {
    compact_spline::spline_compact_3d(spl.num_points, spl.order, spl.periodic, spl.h_step,
                                      spl.num_quantities, spl.data.data());
  }
}

void construct_batch_splines_3d(const std::array<double, 3>& x_min,
                                const std::array<double, 3>& x_max,
                                std::span<const double> y_batch,
                                const std::array<std::int32_t, 3>& num_points,
                                std::int32_t num_quantities,
                                const std::array<std::int32_t, 3>& order,
                                const std::array<bool, 3>& periodic, BatchSplineData3D& spl) {
  const std::size_t npts = check_and_set_grid(x_min, x_max, y_batch.size(), num_points,
                                              num_quantities, order, periodic, spl);
  size_storage(npts, spl);
  const auto n1 = static_cast<std::size_t>(num_points[0]);
  const std::size_t n23 = npts / n1;
  const auto nq = static_cast<std::size_t>(num_quantities);
  for (std::size_t q = 0; q < nq; ++q) {
    const double* values = y_batch.data() + npts * q;
    for (std::size_t p = 0; p < n23; ++p) {
      for (std::size_t i1 = 0; i1 < n1; ++i1) {
        spl.data[sample_index(spl, q, i1, p)] = values[i1 + n1 * p];
      }
    }
  }
  finish_batch_splines_3d(spl);
}

namespace {

namespace cs = compact_spline;

// Cell and weights of one coordinate. A periodic coordinate past the last
// cell (reduced exactly onto the period's end) lies in the last cell.
template <int Der>
std::int32_t axis_cell(const BatchSplineData3D& spl, int d, double x, cs::AxisWeights& w) {
  const auto loc = sd::locate(x, spl.x_min[d], spl.h_step[d], spl.num_points[d], spl.periodic[d]);
  cs::cell_weights<Der>(cs::basis_for(spl.order[d]), spl.h_step[d], loc.t, loc.cell,
                        spl.num_points[d], spl.periodic[d], w);
  return loc.cell;
}

namespace pb = periodic_bspline;

// Stencil of one periodic angle in the angular form: the p + 1 nodes
// (wrapped into the period) and their weights.
template <int Der>
int angle_stencil(const BatchSplineData3D& spl, int d, double x, std::ptrdiff_t* node,
                  double* w, double* d1, double* d2) {
  const auto loc = sd::locate(x, spl.x_min[d], spl.h_step[d], spl.num_points[d], true);
  const pb::Pieces& pc = pb::pieces_for(spl.order[d]);
  pb::weights<Der>(pc, loc.t * spl.inv_h_step[d], spl.inv_h_step[d], w, d1, d2);
  const std::ptrdiff_t N = spl.num_points[d] - 1;
  for (int b = 0; b <= pc.p; ++b) {
    std::ptrdiff_t j = (loc.cell + pb::first_offset(pc.p) + b) % N;
    if (j < 0) j += N;
    node[b] = j;
  }
  return pc.p + 1;
}

// Evaluation of the angular form: the radial weights of the cell's 2*r1
// data, times the B-spline weights of the two angles.
template <int Der>
void evaluate_angular(const BatchSplineData3D& spl, const std::array<double, 3>& x, double* y,
                      double* dy, double* d2y) {
  cs::AxisWeights w1;
  const std::int32_t cell = axis_cell<Der>(spl, 0, x[0], w1);
  const int r1 = w1.r;
  std::ptrdiff_t node2[pb::kMaxTerms], node3[pb::kMaxTerms];
  double w2[pb::kMaxTerms], a2[pb::kMaxTerms], b2[pb::kMaxTerms];
  double w3[pb::kMaxTerms], a3[pb::kMaxTerms], b3[pb::kMaxTerms];
  const int k2 = angle_stencil<Der>(spl, 1, x[1], node2, w2, a2, b2);
  const int k3 = angle_stencil<Der>(spl, 2, x[2], node3, w3, a3, b3);
  const std::ptrdiff_t Q = spl.num_quantities;
  const std::ptrdiff_t block = Q * r1, n2 = spl.num_points[1];
  const std::ptrdiff_t layer = block * n2 * spl.num_points[2];
  // Inside a Hermite cell the right corner's value enters as the difference
  // to the left one (whose weight is then the constant 1): the derivatives
  // along the first dimension are then sums of small numbers, with no
  // cancellation between the large values. The last cell of a non-periodic
  // first dimension keeps power coefficients at its right corner instead.
  const bool diff = spl.periodic[0] || cell + 2 < spl.num_points[0];
  if (diff) {
    w1.w[0] = 1.0;
    w1.d1[0] = 0.0;
    w1.d2[0] = 0.0;
  }
  for (std::ptrdiff_t q = 0; q < Q; ++q) {
    // Angular sums for every radial datum j = e*r1 + m1:
    // f, f_2, f_3, f_22, f_23, f_33.
    double f[cs::kMaxWeights][6] = {};
    for (int e = 0; e < 2; ++e) {
      for (int m = 0; m < r1; ++m) {
        double* fj = f[e * r1 + m];
        const double* base = spl.data.data() + q + Q * m + layer * (cell + e);
        const bool difference = diff && e == 1 && m == 0;
        // The coefficients enter as differences to the one of the cell's
        // node (the weights of each angle sum to 1, their derivatives to
        // 0): the angular derivatives are then sums of small numbers, as
        // for a field whose |B| hardly varies along one angle.
        auto coefficient = [&](std::ptrdiff_t b2, std::ptrdiff_t b3) {
          const double* at = base + block * (b2 + n2 * b3);
          return difference ? at[0] - at[-layer] : at[0];
        };
        const double ref = coefficient(node2[-pb::first_offset(k2 - 1)],
                                       node3[-pb::first_offset(k3 - 1)]);
        fj[0] = ref;
        for (int c3 = 0; c3 < k3; ++c3) {
          double s = 0.0, s2 = 0.0, s22 = 0.0;
          for (int c2 = 0; c2 < k2; ++c2) {
            const double v = coefficient(node2[c2], node3[c3]) - ref;
            s += w2[c2] * v;
            if constexpr (Der >= 1) s2 += a2[c2] * v;
            if constexpr (Der >= 2) s22 += b2[c2] * v;
          }
          fj[0] += w3[c3] * s;
          if constexpr (Der >= 1) {
            fj[1] += w3[c3] * s2;
            fj[2] += a3[c3] * s;
          }
          if constexpr (Der >= 2) {
            fj[3] += w3[c3] * s22;
            fj[4] += a3[c3] * s2;
            fj[5] += b3[c3] * s;
          }
        }
      }
    }
    double v = 0.0, d[3] = {}, h[6] = {};
    for (int j = 0; j < 2 * r1; ++j) {
      v += w1.w[j] * f[j][0];
      if constexpr (Der >= 1) {
        d[0] += w1.d1[j] * f[j][0];
        d[1] += w1.w[j] * f[j][1];
        d[2] += w1.w[j] * f[j][2];
      }
      if constexpr (Der >= 2) {
        h[0] += w1.d2[j] * f[j][0];
        h[1] += w1.d1[j] * f[j][1];
        h[2] += w1.d1[j] * f[j][2];
        h[3] += w1.w[j] * f[j][3];
        h[4] += w1.w[j] * f[j][4];
        h[5] += w1.w[j] * f[j][5];
      }
    }
    y[q] = v;
    if constexpr (Der >= 1) {
      for (int i = 0; i < 3; ++i) dy[3 * q + i] = d[i];
    }
    if constexpr (Der >= 2) {
      for (int i = 0; i < 6; ++i) d2y[6 * q + i] = h[i];
    }
  }
}

template <int Der>
void evaluate_3d(const char* caller, const BatchSplineData3D& spl, const std::array<double, 3>& x,
                 std::span<double> y, std::span<double> dy, std::span<double> d2y) {
  for (std::int32_t o : spl.order) {
    if (o < 3 || o > 5) {
      report::error_stop(std::string(caller) + ": orders must be between 3 and 5");
    }
  }
  const std::int32_t nq = spl.num_quantities;
  const std::size_t needed_q = static_cast<std::size_t>(nq < 0 ? 0 : nq);
  std::size_t needed_c =
      needed_q * (spl.angular_bspline ? static_cast<std::size_t>(cs::kept_powers(spl.order[0]))
                                      : cs::kept_per_point(spl.order));
  for (int d = 0; d < 3; ++d) {
    needed_c *= static_cast<std::size_t>(spl.num_points[d] < 2 ? 2 : spl.num_points[d]);
  }
  require_size(caller, "data", spl.data.size(), needed_c);
  require_size(caller, "y", y.size(), needed_q);
  require_size(caller, "dy", dy.size(), 3 * needed_q);
  if constexpr (Der >= 2) require_size(caller, "d2y", d2y.size(), 6 * needed_q);
  if (spl.angular_bspline) {
    evaluate_angular<Der>(spl, x, y.data(), Der >= 1 ? dy.data() : nullptr,
                          Der >= 2 ? d2y.data() : nullptr);
    return;
  }

  std::array<cs::AxisWeights, 3> w;
  std::array<std::int32_t, 3> cell{};
  for (int d = 0; d < 3; ++d) cell[d] = axis_cell<Der>(spl, d, x[d], w[d]);
  const std::ptrdiff_t block =
      static_cast<std::ptrdiff_t>(nq) * static_cast<std::ptrdiff_t>(cs::kept_per_point(spl.order));
  const std::ptrdiff_t n1 = spl.num_points[0], n2 = spl.num_points[1];
  const double* corner[8];
  for (int e = 0; e < 8; ++e) {
    const std::ptrdiff_t i1 = cell[0] + (e & 1), i2 = cell[1] + ((e >> 1) & 1),
                         i3 = cell[2] + ((e >> 2) & 1);
    corner[e] = spl.data.data() + block * (i1 + n1 * (i2 + n2 * i3));
  }
  const auto fn = cs::evaluator_3d<Der>(w[0].r, w[1].r, w[2].r);
  for (std::int32_t q0 = 0; q0 < nq; q0 += cs::kMaxQ) {
    const int chunk = std::min<std::int32_t>(cs::kMaxQ, nq - q0);
    const double* shifted[8];
    for (int e = 0; e < 8; ++e) shifted[e] = corner[e] + q0;
    fn(shifted, nq, chunk, w[0], w[1], w[2], y.data() + q0,
       Der >= 1 ? dy.data() + 3 * q0 : nullptr, Der >= 2 ? d2y.data() + 6 * q0 : nullptr);
  }
}

}  // namespace

void evaluate_batch_splines_3d_der(const BatchSplineData3D& spl, const std::array<double, 3>& x,
                                   std::span<double> y, std::span<double> dy) {
  evaluate_3d<1>("evaluate_batch_splines_3d_der", spl, x, y, dy, {});
}

void evaluate_batch_splines_3d_der2(const BatchSplineData3D& spl, const std::array<double, 3>& x,
                                    std::span<double> y, std::span<double> dy,
                                    std::span<double> d2y) {
  evaluate_3d<2>("evaluate_batch_splines_3d_der2", spl, x, y, dy, d2y);
}

namespace {

// The slice of the angular form: the radial contraction at x1 gives the
// B-spline coefficients of the surface function and of its x1-derivative;
// each angular cell's power coefficients are then sums of the pieces of its
// stencil. The coefficients enter as differences to the cell's left node
// (the pieces sum to 1), so that the powers >= 1 are built from small
// numbers and the derivatives keep their digits.
void slice_angular(const BatchSplineData3D& spl, double x1, BatchSliceData2D& slice) {
  const std::ptrdiff_t Q = spl.num_quantities;
  const int r1 = cs::kept_powers(spl.order[0]);
  const std::ptrdiff_t block = Q * r1;
  const std::ptrdiff_t n2 = spl.num_points[1], n3 = spl.num_points[2];
  cs::AxisWeights w;
  const std::int32_t cell = axis_cell<1>(spl, 0, x1, w);
  const pb::Pieces& pc2 = pb::pieces_for(spl.order[1]);
  const pb::Pieces& pc3 = pb::pieces_for(spl.order[2]);
  const int A = pc2.p + 1, B = pc3.p + 1;
  slice.powers2 = A;
  slice.powers3 = B;
  const std::size_t cell_block = 2 * static_cast<std::size_t>(Q) * A * B;
  slice.coeff.assign(cell_block * static_cast<std::size_t>(n2 - 1) * static_cast<std::size_t>(n3 - 1),
                     0.0);
  // rad[q + Q*(part + 2*(i2 + n2*i3))]
  std::vector<double> rad(2 * static_cast<std::size_t>(Q * n2 * n3), 0.0);
  for (std::ptrdiff_t p = 0; p < n2 * n3; ++p) {
    double* v = rad.data() + 2 * Q * p;
    for (int e = 0; e < 2; ++e) {
      const double* c = spl.data.data() + block * (p + n2 * n3 * (cell + e));
      for (int m = 0; m < r1; ++m) {
        const int j = e * r1 + m;
        for (std::ptrdiff_t q = 0; q < Q; ++q) {
          v[q] += w.w[j] * c[q + Q * m];
          v[Q + q] += w.d1[j] * c[q + Q * m];
        }
      }
    }
  }
  const std::ptrdiff_t N2 = n2 - 1, N3 = n3 - 1;
  std::vector<double> t(static_cast<std::size_t>(A) * B);
  for (std::ptrdiff_t i3 = 0; i3 < N3; ++i3) {
    for (std::ptrdiff_t i2 = 0; i2 < N2; ++i2) {
      double* out = slice.coeff.data() + cell_block * static_cast<std::size_t>(i2 + N2 * i3);
      for (int part = 0; part < 2; ++part) {
        for (std::ptrdiff_t q = 0; q < Q; ++q) {
          const double ref = rad[static_cast<std::size_t>(q + Q * (part + 2 * (i2 + n2 * i3)))];
          double* c = out + static_cast<std::size_t>(A) * B * static_cast<std::size_t>(q + Q * part);
          for (int b3 = 0; b3 < B; ++b3) {
            std::ptrdiff_t j3 = (i3 + pb::first_offset(pc3.p) + b3) % N3;
            if (j3 < 0) j3 += N3;
            for (int b2 = 0; b2 < A; ++b2) {
              std::ptrdiff_t j2 = (i2 + pb::first_offset(pc2.p) + b2) % N2;
              if (j2 < 0) j2 += N2;
              const double d = rad[static_cast<std::size_t>(q + Q * (part + 2 * (j2 + n2 * j3)))] - ref;
              if (d == 0.0) continue;
              const double* u2 = pc2.piece[pc2.p - b2];
              const double* u3 = pc3.piece[pc3.p - b3];
              for (int bb = 0; bb < B; ++bb) {
                const double f = d * u3[bb];
                for (int aa = 0; aa < A; ++aa) c[aa + A * bb] += f * u2[aa];
              }
            }
          }
          c[0] += ref;
        }
      }
    }
  }
}

}  // namespace

void slice_batch_splines_3d(const BatchSplineData3D& spl, double x1, BatchSliceData2D& slice) {
  if (spl.data.empty()) report::error_stop("slice_batch_splines_3d: spline data not built");
  if (spl.angular_bspline) {
    slice.x1 = x1;
    slice.num_quantities = spl.num_quantities;
    for (int d = 0; d < 2; ++d) {
      slice.order[d] = spl.order[d + 1];
      slice.num_points[d] = spl.num_points[d + 1];
      slice.periodic[d] = spl.periodic[d + 1];
      slice.h_step[d] = spl.h_step[d + 1];
      slice.x_min[d] = spl.x_min[d + 1];
    }
    slice_angular(spl, x1, slice);
    return;
  }
  const std::int32_t nq = spl.num_quantities;
  const int r1 = cs::kept_powers(spl.order[0]);
  const int r2 = cs::kept_powers(spl.order[1]), r3 = cs::kept_powers(spl.order[2]);
  const std::ptrdiff_t block = static_cast<std::ptrdiff_t>(nq) * r1 * r2 * r3;
  const std::int32_t n1 = spl.num_points[0], n2 = spl.num_points[1], n3 = spl.num_points[2];
  cs::AxisWeights w;
  const std::int32_t cell = axis_cell<1>(spl, 0, x1, w);

  slice.x1 = x1;
  slice.num_quantities = nq;
  for (int d = 0; d < 2; ++d) {
    slice.order[d] = spl.order[d + 1];
    slice.num_points[d] = spl.num_points[d + 1];
    slice.periodic[d] = spl.periodic[d + 1];
    slice.h_step[d] = spl.h_step[d + 1];
    slice.x_min[d] = spl.x_min[d + 1];
  }
  const cs::Basis& b2 = cs::basis_for(spl.order[1]);
  const cs::Basis& b3 = cs::basis_for(spl.order[2]);
  const int A = b2.degree + 1, B = b3.degree + 1;
  slice.powers2 = A;
  slice.powers3 = B;
  const std::size_t cell_block = 2 * static_cast<std::size_t>(nq) * A * B;
  slice.coeff.assign(cell_block * static_cast<std::size_t>(n2 - 1) * static_cast<std::size_t>(n3 - 1),
                     0.0);
  // The radial contraction at every angular grid point: Taylor data of the
  // surface function and of its x1-derivative, rad[part][q + nq*(m2 + r2*m3)].
  const std::size_t per_point = static_cast<std::size_t>(nq) * r2 * r3;
  std::vector<double> rad(2 * per_point * static_cast<std::size_t>(n2) * static_cast<std::size_t>(n3), 0.0);
  for (std::ptrdiff_t p = 0; p < static_cast<std::ptrdiff_t>(n2) * n3; ++p) {
    double* v = rad.data() + 2 * per_point * static_cast<std::size_t>(p);
    double* dv = v + per_point;
    for (int e = 0; e < 2; ++e) {
      const double* c = spl.data.data() + block * (cell + e + static_cast<std::ptrdiff_t>(n1) * p);
      for (int m1 = 0; m1 < r1; ++m1) {
        const int j = e * r1 + m1;
        for (std::size_t rest = 0; rest < per_point / static_cast<std::size_t>(nq); ++rest) {
          for (std::int32_t q = 0; q < nq; ++q) {
            const double x = c[q + nq * (m1 + static_cast<std::size_t>(r1) * rest)];
            v[q + nq * rest] += w.w[j] * x;
            dv[q + nq * rest] += w.d1[j] * x;
          }
        }
      }
    }
  }
  // The power coefficients (in the cell offsets u2, u3) of every angular
  // cell from the data of its four corners. The values at the right corner
  // of a Hermite cell enter as differences to the left corner's (with the
  // left value's basis polynomial then the constant 1, since the two value
  // polynomials sum to 1): the coefficients of the powers >= 1 are then
  // built from small numbers, with no cancellation between the large
  // values that would cost digits in the derivatives.
  const int k2 = 2 * r2, k3 = 2 * r3;
  std::vector<double> t(static_cast<std::size_t>(k2) * k3);
  for (std::int32_t i3 = 0; i3 + 1 < n3; ++i3) {
    cs::CellBasis u3 = cs::cell_basis(b3, spl.h_step[2], i3, n3, spl.periodic[2]);
    const bool diff3 = spl.periodic[2] || i3 + 2 < n3;
    if (diff3) {
      for (int p = 0; p < 6; ++p) u3.U[0][p] = p == 0 ? 1.0 : 0.0;
    }
    for (std::int32_t i2 = 0; i2 + 1 < n2; ++i2) {
      cs::CellBasis u2 = cs::cell_basis(b2, spl.h_step[1], i2, n2, spl.periodic[1]);
      const bool diff2 = spl.periodic[1] || i2 + 2 < n2;
      if (diff2) {
        for (int p = 0; p < 6; ++p) u2.U[0][p] = p == 0 ? 1.0 : 0.0;
      }
      double* out = slice.coeff.data() + cell_block * (static_cast<std::size_t>(i2) +
                                                       static_cast<std::size_t>(n2 - 1) * i3);
      for (int part = 0; part < 2; ++part) {
        for (std::int32_t q = 0; q < nq; ++q) {
          // t[j2 + k2*j3] with j = e*r + m: the data of the four corners.
          for (int e3 = 0; e3 < 2; ++e3) {
            for (int e2 = 0; e2 < 2; ++e2) {
              const double* corner =
                  rad.data() + 2 * per_point * (static_cast<std::size_t>(i2 + e2) +
                                                static_cast<std::size_t>(n2) * (i3 + e3)) +
                  part * per_point;
              for (int m3 = 0; m3 < r3; ++m3) {
                for (int m2 = 0; m2 < r2; ++m2) {
                  t[static_cast<std::size_t>(e2 * r2 + m2 + k2 * (e3 * r3 + m3))] =
                      corner[q + nq * (m2 + r2 * m3)];
                }
              }
            }
          }
          if (diff2) {
            for (int j3 = 0; j3 < k3; ++j3) t[static_cast<std::size_t>(r2 + k2 * j3)] -= t[static_cast<std::size_t>(k2 * j3)];
          }
          if (diff3) {
            for (int j2 = 0; j2 < k2; ++j2) t[static_cast<std::size_t>(j2 + k2 * r3)] -= t[static_cast<std::size_t>(j2)];
          }
          double* c = out + static_cast<std::size_t>(A) * B * (q + nq * part);
          for (int j3 = 0; j3 < k3; ++j3) {
            for (int j2 = 0; j2 < k2; ++j2) {
              const double d = t[static_cast<std::size_t>(j2 + k2 * j3)];
              if (d == 0.0) continue;
              for (int bb = 0; bb < B; ++bb) {
                const double f = d * u3.U[j3][bb];
                if (f == 0.0) continue;
                for (int aa = 0; aa < A; ++aa) c[aa + A * bb] += f * u2.U[j2][aa];
              }
            }
          }
        }
      }
    }
  }
}

void evaluate_batch_slice_2d(const BatchSliceData2D& slice, double x2, double x3,
                             std::span<double> y, std::span<double> dy, std::span<double> dy1,
                             std::int32_t quantities, bool derivatives) {
  const std::int32_t nq_all = slice.num_quantities;
  const std::int32_t nq = quantities < 0 ? nq_all : std::min(quantities, nq_all);
  if (slice.coeff.empty()) report::error_stop("evaluate_batch_slice_2d: no slice built");
  require_size("evaluate_batch_slice_2d", "y", y.size(), static_cast<std::size_t>(nq));
  if (derivatives) {
    require_size("evaluate_batch_slice_2d", "dy", dy.size(), 2 * static_cast<std::size_t>(nq));
    require_size("evaluate_batch_slice_2d", "dy1", dy1.size(), static_cast<std::size_t>(nq));
  }
  const auto l2 = sd::locate(x2, slice.x_min[0], slice.h_step[0], slice.num_points[0],
                             slice.periodic[0]);
  const auto l3 = sd::locate(x3, slice.x_min[1], slice.h_step[1], slice.num_points[1],
                             slice.periodic[1]);
  const int A = slice.powers2, B = slice.powers3;
  const double inv2 = 1.0 / slice.h_step[0], inv3 = 1.0 / slice.h_step[1];
  const double u2 = l2.t * inv2, u3 = l3.t * inv3;
  const double* base =
      slice.coeff.data() + 2 * static_cast<std::size_t>(nq_all) * A * B *
                               (static_cast<std::size_t>(l2.cell) +
                                static_cast<std::size_t>(slice.num_points[0] - 1) * l3.cell);
  for (std::int32_t q = 0; q < nq; ++q) {
    const double* c = base + static_cast<std::size_t>(A) * B * q;
    if (!derivatives) {
      double v = 0.0;
      for (int bb = B - 1; bb >= 0; --bb) {
        const double* row = c + A * bb;
        double s = row[A - 1];
        for (int aa = A - 2; aa >= 0; --aa) s = s * u2 + row[aa];
        v = v * u3 + s;
      }
      y[static_cast<std::size_t>(q)] = v;
      continue;
    }
    double v = 0.0, v2 = 0.0, v3 = 0.0;
    for (int bb = B - 1; bb >= 0; --bb) {
      const double* row = c + A * bb;
      double s = row[A - 1], s2 = 0.0;
      for (int aa = A - 2; aa >= 0; --aa) {
        s2 = s2 * u2 + s;
        s = s * u2 + row[aa];
      }
      v3 = v3 * u3 + v;
      v = v * u3 + s;
      v2 = v2 * u3 + s2;
    }
    const double* cd = c + static_cast<std::size_t>(A) * B * nq_all;
    double w = 0.0;
    for (int bb = B - 1; bb >= 0; --bb) {
      const double* row = cd + A * bb;
      double s = row[A - 1];
      for (int aa = A - 2; aa >= 0; --aa) s = s * u2 + row[aa];
      w = w * u3 + s;
    }
    y[static_cast<std::size_t>(q)] = v;
    dy[2 * static_cast<std::size_t>(q)] = v2 * inv2;
    dy[2 * static_cast<std::size_t>(q) + 1] = v3 * inv3;
    dy1[static_cast<std::size_t>(q)] = w;
  }
}

void destroy_batch_splines_3d(BatchSplineData3D& spl) { memory::LargeArray().swap(spl.data); }

}  // namespace batch_interpolate_3d

}  // namespace vorn
