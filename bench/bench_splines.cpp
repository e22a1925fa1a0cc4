// Timing of the spline evaluations on the library's hot paths:
//  - a periodic 2D spline of order (5, 5) with both first derivatives (|B| on
//    a flux surface),
//  - a 3D batch spline of 3 quantities at orders (5, 5, 5) with first and
//    with second derivatives (the Boozer field).
// Prints nanoseconds per evaluation through the report module: the best of
// several repetitions, in thread CPU time (the machine may be shared), and in
// wall-clock time for comparison.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <vector>

#include "interpolate/batch_interpolate.hpp"
#include "interpolate/interpolate.hpp"
#include "utils/report.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Pseudo-random points in [0, 1), reproducible.
std::vector<double> points(std::size_t count, std::uint64_t seed) {
  std::vector<double> out(count);
  for (auto& v : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<double>(seed >> 11) * 0x1.0p-53;
  }
  return out;
}

double cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Timing {
  double cpu;
  double wall;
};

template <class F>
Timing best_ns_per_call(std::size_t calls, F&& body) {
  Timing best{1e300, 1e300};
  for (int rep = 0; rep < 9; ++rep) {
    const auto w0 = Clock::now();
    const double c0 = cpu_ns();
    body();
    const double c1 = cpu_ns();
    const auto w1 = Clock::now();
    const double n = static_cast<double>(calls);
    best.cpu = std::min(best.cpu, (c1 - c0) / n);
    best.wall = std::min(best.wall, std::chrono::duration<double, std::nano>(w1 - w0).count() / n);
  }
  return best;
}

// Points (theta, phi) along a field line theta = theta0 + iota*phi, in small
// steps of phi over many field periods: the access pattern of the library.
std::vector<double> fieldline_points(std::size_t count, double dphi) {
  std::vector<double> out(2 * count);
  for (std::size_t k = 0; k < count; ++k) {
    const double phi = static_cast<double>(k) * dphi;
    out[2 * k] = 0.3 + 0.4142 * phi;
    out[2 * k + 1] = phi;
  }
  return out;
}

}  // namespace

int main() {
  namespace ip = vorn::interpolate;
  namespace bi = vorn::batch_interpolate;
  const double two_pi = 2.0 * M_PI;
  const double nfp = 5.0;
  double sink = 0.0;

  // --- 2D, order (5, 5), periodic: |B| over (theta, phi) ------------------------
  const std::array<std::int32_t, 2> n2{101, 101};
  std::vector<double> y2(n2[0] * n2[1]);
  for (int j = 0; j < n2[1]; ++j)
    for (int i = 0; i < n2[0]; ++i) {
      const double th = two_pi * i / (n2[0] - 1), ph = two_pi / nfp * j / (n2[1] - 1);
      y2[i + n2[0] * j] = 1.0 + 0.1 * std::cos(th) + 0.05 * std::cos(2 * th - nfp * ph);
    }
  ip::SplineData2D spl2;
  ip::construct_splines_2d({0.0, 0.0}, {two_pi, two_pi / nfp}, y2, n2, {5, 5}, {true, true}, spl2);

  const std::size_t m = 200000;
  const auto line2 = fieldline_points(m, 1e-3);
  auto random2 = points(2 * m, 1);
  for (std::size_t k = 0; k < m; ++k) {
    random2[2 * k] *= two_pi;
    random2[2 * k + 1] *= two_pi / nfp;
  }
  auto time_2d = [&](const std::vector<double>& x) {
    return best_ns_per_call(m, [&] {
      double y;
      std::array<double, 2> dy;
      for (std::size_t k = 0; k < m; ++k) {
        ip::evaluate_splines_2d_der(spl2, {x[2 * k], x[2 * k + 1]}, y, dy);
        sink += y + dy[0] + dy[1];
      }
    });
  };
  const Timing ns2_line = time_2d(line2);
  const Timing ns2_random = time_2d(random2);

  // --- 3D batch, 3 quantities, order (5, 5, 5): Boozer-field kind ---------------
  const std::array<std::int32_t, 3> n3{32, 33, 33};
  const std::int32_t nq = 3;
  std::vector<double> y3(static_cast<std::size_t>(n3[0] * n3[1] * n3[2] * nq));
  std::size_t idx = 0;
  for (int q = 0; q < nq; ++q)
    for (int k = 0; k < n3[2]; ++k)
      for (int j = 0; j < n3[1]; ++j)
        for (int i = 0; i < n3[0]; ++i) {
          const double s = static_cast<double>(i) / (n3[0] - 1);
          const double th = two_pi * j / (n3[1] - 1), ph = two_pi / nfp * k / (n3[2] - 1);
          y3[idx++] = (1.0 + q) * (1.0 + 0.1 * s * std::cos(th - nfp * ph + q)) + 0.2 * s * s;
        }
  bi::BatchSplineData3D spl3;
  const double build_c0 = cpu_ns();
  bi::construct_batch_splines_3d({0.0, 0.0, 0.0}, {1.0, two_pi, two_pi / nfp}, y3, n3, nq,
                                 {5, 5, 5}, {false, true, true}, spl3);
  const double build_ms = (cpu_ns() - build_c0) * 1e-6;

  const std::size_t m3 = 50000;
  // On one flux surface (the Boozer field's use) and at random points.
  std::vector<double> line3(3 * m3), random3 = points(3 * m3, 2);
  const auto l2 = fieldline_points(m3, 1e-3);
  for (std::size_t k = 0; k < m3; ++k) {
    line3[3 * k] = 0.55;
    line3[3 * k + 1] = l2[2 * k];
    line3[3 * k + 2] = l2[2 * k + 1];
    random3[3 * k + 1] *= two_pi;
    random3[3 * k + 2] *= two_pi / nfp;
  }
  std::array<double, 3> yv{};
  std::array<double, 9> dyv{};
  std::array<double, 18> d2yv{};
  auto time_3d = [&](const std::vector<double>& x, bool second) {
    return best_ns_per_call(m3, [&] {
      for (std::size_t k = 0; k < m3; ++k) {
        const std::array<double, 3> xk{x[3 * k], x[3 * k + 1], x[3 * k + 2]};
        if (second) {
          bi::evaluate_batch_splines_3d_der2(spl3, xk, yv, dyv, d2yv);
          sink += yv[0] + d2yv[7];
        } else {
          bi::evaluate_batch_splines_3d_der(spl3, xk, yv, dyv);
          sink += yv[0] + dyv[4];
        }
      }
    });
  };
  const Timing ns3_der_line = time_3d(line3, false);
  const Timing ns3_der2_line = time_3d(line3, true);
  const Timing ns3_der_random = time_3d(random3, false);
  const Timing ns3_der2_random = time_3d(random3, true);

  using vorn::report::write;
  write("ns per evaluation (thread cpu time, wall time), best of 9");
  write("2D order (5,5) + 2 first derivatives, along a field line:", ns2_line.cpu, ns2_line.wall);
  write("2D order (5,5) + 2 first derivatives, random points:", ns2_random.cpu, ns2_random.wall);
  write("3D batch Q=3 order (5,5,5) der, along a field line:", ns3_der_line.cpu,
        ns3_der_line.wall);
  write("3D batch Q=3 order (5,5,5) der2, along a field line:", ns3_der2_line.cpu,
        ns3_der2_line.wall);
  write("3D batch Q=3 order (5,5,5) der, random points:", ns3_der_random.cpu,
        ns3_der_random.wall);
  write("3D batch Q=3 order (5,5,5) der2, random points:", ns3_der2_random.cpu,
        ns3_der2_random.wall);
  write("3D batch Q=3 order (5,5,5) on 32x33x33 points, construction in ms (cpu):", build_ms);
  write("checksum:", sink);
  return 0;
}
