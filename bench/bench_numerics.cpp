// Throughput of the numerical foundations on cheap functions, where the cost
// is the library's own overhead:
//   - integrate_1d_substituted of a smooth integrand with inverse-square-root
//     end behaviour (converges on the first Gauss-Kronrod rule in t);
//   - find_local_maxima of a cheap function with one interior maximum.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

#include "utils/find_extrema.hpp"
#include "utils/integrate.hpp"
#include "utils/report.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Runs body repeatedly for about the given time; returns calls per second.
template <class Body>
double calls_per_second(Body body, double seconds) {
  std::int64_t calls = 0;
  const auto start = clock_type::now();
  double elapsed = 0.0;
  do {
    for (int i = 0; i < 100; ++i) body();
    calls += 100;
    elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(calls) / elapsed;
}

volatile double sink = 0.0;

}  // namespace

int main() {
  using namespace vorn;

  // 1 / sqrt((x - a)(b - x)) times a smooth factor; the substitution turns it
  // into a smooth function of t on each half.
  const double a = 0.2, b = 1.7;
  const auto integrand = [a, b](double x) {
    return (1.0 + 0.1 * x) / std::sqrt((x - a) * (b - x));
  };
  const double exact = std::numbers::pi * (1.0 + 0.1 * 0.5 * (a + b));
  const double value = integrate::integrate_1d_substituted(integrand, a, b);
  const double integrations = calls_per_second(
      [&] { sink = sink + integrate::integrate_1d_substituted(integrand, a, b); }, 1.0);
  report::write("integrate_1d_substituted, relative error:", std::abs(value - exact) / exact);
  report::write("integrate_1d_substituted, integrations per second:", integrations,
                " (target 200000)");

  const auto grid_function = [](std::span<const double> x, std::span<double> y) {
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = -(x[i] - 0.3) * (x[i] - 0.3);
  };
  const double maxima_calls = calls_per_second(
      [&] {
        const auto found = find_extrema::find_local_maxima(grid_function, {-1.0, 2.0});
        sink = sink + found.location[0];
      },
      1.0);
  report::write("find_local_maxima, calls per second:", maxima_calls, " (target 2000)");
  return 0;
}
