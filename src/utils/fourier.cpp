#include "utils/fourier.hpp"

#include <cmath>
#include <complex>

#include "utils/report.hpp"
#include "utils/single_precision.hpp"

namespace vorn::fourier {

namespace {

constexpr double kRelativeTolerance = single_precision::tol_1e_13;
constexpr double kAbsoluteTolerance = single_precision::tol_1e_14;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

void check_is_equidistant(std::span<const double> x) {
  if (x.size() < 2) return;
  const double d1 = x[1] - x[0];
  const double tolerance = kRelativeTolerance * d1 + kAbsoluteTolerance;
  bool equidistant = true;
  double largest = 0.0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const double deviation = std::abs((x[i + 1] - x[i]) - d1);
    // The signed first step sets the scale, so a decreasing grid never passes.
    if (!(deviation < tolerance)) equidistant = false;
    if (deviation > largest || std::isnan(deviation)) largest = deviation;
  }
  if (!equidistant) {
    report::write("Input x has to be equidistant!");
    report::fatal("violation by ", largest);
  }
}

void check_has_correct_endpoints(std::span<const double> x) {
  if (x.empty()) report::fatal("Input x has wrong endpoints!");
  const double n = static_cast<double>(x.size());
  // One period without its end point: N steps of 2*pi/N span (N - 1) steps.
  const double length = (1.0 - 1.0 / n) * kTwoPi;
  const double first = x.front();
  const double last = x.back();
  if (kRelativeTolerance * length > std::abs(length - (last - first))) return;
  report::write("Input x has wrong endpoints!");
  report::write("actual: ", first, last);
  report::fatal("required: ", first, first + length);
}

void real_ft(std::span<const double> x, std::span<const double> y, std::span<double> a,
             std::span<double> b) {
  check_is_equidistant(x);
  check_has_correct_endpoints(x);
  if (x.size() != y.size()) report::fatal("Error in real_ft: x and y need to have same length!");
  const std::size_t n_samples = y.size();
  const std::size_t n = n_samples / 2;
  if (a.size() < n + 1 || b.size() < n + 1) {
    report::fatal("Error in real_ft: a and b need at least len(y)/2 + 1 elements!");
  }

  const double x0 = x[0];
  const double h = x[1] - x[0];
  for (std::size_t k = 0; k <= n; ++k) {
    const double kd = static_cast<double>(k);
    // Phase exp(-i k x_j), advanced sample by sample by exp(-i k h) instead
    // of one exponential per sample.
    // The complex products are written out: the library-call form of
    // complex multiplication (with its infinity recovery) is not needed here.
    const std::complex<double> start = std::exp(std::complex<double>(0.0, -kd * x0));
    const std::complex<double> step = std::exp(std::complex<double>(0.0, -kd * h));
    double phase_re = start.real(), phase_im = start.imag();
    const double step_re = step.real(), step_im = step.imag();
    double c_re = 0.0, c_im = 0.0;
    for (std::size_t j = 0; j < n_samples; ++j) {
      c_re += y[j] * phase_re;
      c_im += y[j] * phase_im;
      const double next_re = phase_re * step_re - phase_im * step_im;
      phase_im = phase_re * step_im + phase_im * step_re;
      phase_re = next_re;
    }
    const std::complex<double> c(c_re, c_im);
    if (k == 0) {
      a[0] = c.real();
      b[0] = 0.0;
    } else {
      a[k] = 2.0 * c.real();
      b[k] = -2.0 * c.imag();
    }
  }
  // For even N the highest mode is the alternating one: its cosine amplitude
  // is counted once, and its sine vanishes on the grid.
  if (n_samples % 2 == 0) {
    a[n] /= 2.0;
    b[n] = 0.0;
  }
  const double count = static_cast<double>(n_samples);
  for (std::size_t k = 0; k <= n; ++k) {
    a[k] /= count;
    b[k] /= count;
  }
}

fourier_coefficients_t real_ft(std::span<const double> x, std::span<const double> y) {
  fourier_coefficients_t out;
  out.a.assign(y.size() / 2 + 1, 0.0);
  out.b.assign(y.size() / 2 + 1, 0.0);
  real_ft(x, y, out.a, out.b);
  return out;
}

}  // namespace vorn::fourier
