/*
 * Scans arrays for NaN, compares reals within a tolerance, fills equidistant grids and rejects
 * storage beyond physical memory. The scalar and array comparisons settle NaN first, then share
 * one tolerance choice and one difference test. Failed checks end in report::fatal, which does not
 * return, so the code after them relies on valid sizes.
 */
#include "utils/utils.hpp"

#include <cmath>

#include <unistd.h>

#include "utils/report.hpp"

namespace vorn::utils {

bool contains_nan(std::span<const double> x) {
  for (double v : x) {
    if (std::isnan(v)) return true;
  }
  return false;
}

namespace {

struct tolerances_t {
  double rel;
  double abs;
};

tolerances_t choose_tolerances(std::optional<double> rtol, std::optional<double> atol) {
  const double rel = rtol.value_or(0.0);
  return {rel, atol.value_or(rel)};
}

bool differs(double a, double b, const tolerances_t& tol) {
  // Strict, so equal finite values pass even with zero tolerances; a = 100 with rel = abs = 0.01
  // allows a difference of 1.01.
  return std::abs(a - b) > std::abs(a) * tol.rel + tol.abs;
}

}  // namespace

bool not_same_scalar(double a, double b, std::optional<double> rtol, std::optional<double> atol) {
  // Needed first: a NaN makes the comparison in differs false, which would read as "same".
  if (std::isnan(a) || std::isnan(b)) return true;
  return differs(a, b, choose_tolerances(rtol, atol));
}

bool not_same_array(std::span<const double> a, std::span<const double> b,
                    std::optional<double> rtol, std::optional<double> atol) {
  if (b.size() < a.size()) {
    report::fatal("Error in not_same_array: b must have at least as many elements as a.");
  }
  if (contains_nan(a) || contains_nan(b)) return true;
  const tolerances_t tol = choose_tolerances(rtol, atol);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (differs(a[i], b[i], tol)) return true;
  }
  return false;
}

void linspace(double start, double stop, std::int32_t n, std::span<double> x, bool endpoint) {
  if (n < 2) report::fatal("Error in linspace: n must be at least 2.");
  if (x.size() < static_cast<std::size_t>(n)) {
    report::fatal("Error in linspace: output array size must be at least n.");
  }
  // From 0 to 1 with n = 5 the step is 0.25, or 0.2 without the endpoint.
  const double step = (stop - start) / static_cast<double>(endpoint ? n - 1 : n);
  for (std::int32_t i = 0; i < n; ++i) x[i] = static_cast<double>(i) * step + start;
}

std::vector<double> linspace(double start, double stop, std::int32_t n, bool endpoint) {
  // Checked before the allocation, since a negative n would convert to a huge size.
  if (n < 2) report::fatal("Error in linspace: n must be at least 2.");
  std::vector<double> x(static_cast<std::size_t>(n));
  linspace(start, stop, n, x, endpoint);
  return x;
}

void check_storage(const char* what, double n_doubles) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return;  // unknown: let the allocation decide
  const double memory = static_cast<double>(pages) * static_cast<double>(page_size);
  const double bytes = n_doubles * static_cast<double>(sizeof(double));
  // The negated form also stops on a NaN size.
  if (!(bytes <= memory)) {
    report::write("Error: ", what, " too large: it needs ", bytes, " bytes,");
    report::fatal("more than the memory of this machine: ", memory, " bytes.");
  }
}

}  // namespace vorn::utils
