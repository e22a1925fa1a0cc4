#include "shaing_callen/shaing_callen.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>

#include "fieldline/b_memo.hpp"
#include "fieldline/fieldline_integrands.hpp"
#include "shaing_callen/shaing_callen_integration.hpp"
#include "utils/fourier.hpp"
#include "utils/fp_guard.hpp"
#include "utils/integrate.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/report.hpp"

namespace vorn::shaing_callen_mod {

namespace {

using field_base::field_t;
using fieldline_mod::fieldline_t;
using fieldline_mod::flock_of_fieldlines_t;

// d phi_max(1) / d xi_0 for every line of the flock. The left maximum moves
// with the starting angle phi_0 = xi_0 * M/nfp; that linear part is taken
// out before differencing so that the remainder is periodic in the label.
std::vector<double> calc_dphimax_dxi0(const flock_of_fieldlines_t& flock) {
  const double slope = flock.m_pol / flock.nfp;
  const std::size_t n = flock.fieldlines.size();
  std::vector<double> xi_0(n);
  std::vector<double> u(n);
  for (std::size_t k = 0; k < n; ++k) {
    const fieldline_t& line = flock.fieldlines[k];
    xi_0[k] = line.xi_0;
    u[k] = line.phi_max[0] - line.xi_0 * slope;
  }
  std::vector<double> d = calc_periodic_dydx(xi_0, u);
  for (double& d_k : d) d_k += slope;
  return d;
}

double sum_integral_one_over_b_squared(const flock_of_fieldlines_t& flock) {
  double sum = 0.0;
  for (const fieldline_t& line : flock.fieldlines) sum += line.integral_one_over_b_squared;
  return sum;
}

}  // namespace

namespace {

// |B| along the line of the thread's last calc_avg_lambda_over_b_squared:
// evaluated once per distinct phi and remembered for the following pitch
// values (one memo per thread, reused from line to line).
fieldline_mod::b_memo_t& remembered_b_along_line() {
  thread_local fieldline_mod::b_memo_t memo;
  return memo;
}

}  // namespace

void calc_avg_lambda_over_b_squared(const field_t& field, std::span<const double> eta,
                                    const fieldline_t& fieldline, std::span<double> result) {
  fieldline_mod::b_memo_t& b_along_line = remembered_b_along_line();
  b_along_line.reset(field, fieldline);
  double eta_i = 0.0;
  // sqrt(1 - eta B)/B^2 along the line.
  auto integrand = [&b_along_line, &eta_i](double phi) {
    return fieldline_integrands::lambda_over_b_squared(b_along_line(phi), eta_i);
  };
  for (std::size_t i = 0; i < result.size(); ++i) {
    interrupt::poll();  // between eta values, outside the integrator
    eta_i = eta[i];
    // lambda vanishes like a square root at a maximum for eta close to
    // 1/b_max; the endpoint substitution keeps the integrand smooth there.
    result[i] = integrate::integrate_1d_substituted(integrand, fieldline.phi_max[0],
                                                    fieldline.phi_max[1]);
  }
}

namespace {

// Sets the exception flags `flags` on top of the current ones without
// raising them (an enabled trap does not fire).
void set_exception_flags(int flags) {
  if (!flags) return;
  std::fenv_t env;
  std::feholdexcept(&env);  // non-stop mode while the flags are made
  std::feraiseexcept(flags);
  std::fexcept_t held;
  std::fegetexceptflag(&held, flags);
  std::fesetenv(&env);
  std::fesetexceptflag(&held, flags);
}

// The flags that fn raises. The caller's flags are kept, and the ones fn
// raised are set on top of them, also when fn throws.
template <class F>
int exception_flags_raised_by(F&& fn) {
  struct restore_t {
    std::fexcept_t caller;
    restore_t() {
      std::fegetexceptflag(&caller, FE_ALL_EXCEPT);
      std::feclearexcept(FE_ALL_EXCEPT);
    }
    ~restore_t() {
      const int raised = std::fetestexcept(FE_ALL_EXCEPT);
      std::fesetexceptflag(&caller, FE_ALL_EXCEPT);
      set_exception_flags(raised);
    }
    restore_t(const restore_t&) = delete;
    restore_t& operator=(const restore_t&) = delete;
  };
  const restore_t restore;
  fn();
  return std::fetestexcept(FE_ALL_EXCEPT);
}

bool same_records(std::span<const fieldline_t> a, std::span<const fieldline_t> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

bool same_values(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// True when the entry was computed on this grid and these lines, and the
// field gives the remembered |B| bit for bit at every remembered phi.
bool still_valid(const bounce_integrals_t& entry, const field_t& field,
                 const flock_of_fieldlines_t& flock, std::span<const double> eta) {
  if (!same_values(entry.eta, eta) || !same_records(entry.lines, flock.fieldlines)) return false;
  const std::size_t n_lines = entry.lines.size();
  std::vector<char> differs(n_lines, 0);
  const std::unique_ptr<field_t> private_field = field.clone();
  parallel::for_each_index(n_lines, [&](std::size_t k) {
    const fieldline_t& line = entry.lines[k];
    for (std::size_t j = entry.node_start[k]; j < entry.node_start[k + 1]; ++j) {
      const double phi = entry.node_phi[j];
      double b = 0.0;
      private_field->compute_b_mod(line.get_theta_scalar(phi), phi, b);
      if (std::memcmp(&b, &entry.node_b[j], sizeof b) != 0) {
        differs[k] = 1;
        return;
      }
    }
  });
  return std::find(differs.begin(), differs.end(), 1) == differs.end();
}

std::shared_ptr<const bounce_integrals_t> integrate_bounce_integrals(
    const field_t& field, const flock_of_fieldlines_t& flock, std::span<const double> eta) {
  auto entry = std::make_shared<bounce_integrals_t>();
  entry->eta.assign(eta.begin(), eta.end());
  entry->lines = flock.fieldlines;
  const std::size_t n_eta = eta.size();
  const std::size_t n_lines = flock.fieldlines.size();
  entry->table.resize(n_lines * n_eta);
  std::vector<std::vector<double>> nodes(n_lines);  // phi, b interleaved
  // The lines are integrated in parallel when threads are available, all on
  // one private clone of the field (evaluation only reads it); each writes
  // its own row.
  entry->raised_flags = exception_flags_raised_by([&] {
    const std::unique_ptr<field_t> private_field = field.clone();
    parallel::for_each_index(n_lines, [&](std::size_t k) {
      calc_avg_lambda_over_b_squared(*private_field, eta, flock.fieldlines[k],
                                     std::span<double>(entry->table.data() + k * n_eta, n_eta));
      remembered_b_along_line().for_each([&](double phi, double b) {
        nodes[k].push_back(phi);
        nodes[k].push_back(b);
      });
    });
  });
  entry->node_start.resize(n_lines + 1, 0);
  for (std::size_t k = 0; k < n_lines; ++k) {
    entry->node_start[k + 1] = entry->node_start[k] + nodes[k].size() / 2;
  }
  entry->node_phi.reserve(entry->node_start[n_lines]);
  entry->node_b.reserve(entry->node_start[n_lines]);
  for (const auto& line_nodes : nodes) {
    for (std::size_t j = 0; j < line_nodes.size(); j += 2) {
      entry->node_phi.push_back(line_nodes[j]);
      entry->node_b.push_back(line_nodes[j + 1]);
    }
  }
  return entry;
}

}  // namespace

std::shared_ptr<const bounce_integrals_t> bounce_integrals(const field_t& field,
                                                           const flock_of_fieldlines_t& flock,
                                                           std::span<const double> eta) {
  if (auto kept = std::static_pointer_cast<const bounce_integrals_t>(flock.cache.get())) {
    if (still_valid(*kept, field, flock, eta)) {
      set_exception_flags(kept->raised_flags);
      return kept;
    }
  }
  std::shared_ptr<const bounce_integrals_t> entry = integrate_bounce_integrals(field, flock, eta);
  flock.cache.set(entry);
  return entry;
}

namespace {

std::vector<double> avg_b_squared_over_avg_lambda_from_table(
    const flock_of_fieldlines_t& flock, std::span<const double> eta,
    std::span<const double> table) {
  const std::size_t n_eta = eta.size();
  const std::size_t n_lines = flock.fieldlines.size();
  // The rows are summed in line order.
  std::vector<double> avg_lambda_over_b_squared(n_eta, 0.0);
  double total = 0.0;
  for (std::size_t k = 0; k < n_lines; ++k) {
    const fieldline_t& line = flock.fieldlines[k];
    for (std::size_t i = 0; i < n_eta; ++i) {
      avg_lambda_over_b_squared[i] += table[k * n_eta + i];
    }
    total += line.phi_max[1] - line.phi_max[0];
  }

  for (double value : avg_lambda_over_b_squared) {
    if (value <= 0.0) {
      report::write("Error in calc_avg_B_squared_over_avg_lambda: ",
                    "average lambda/B^2 is not positiv");
      report::fatal("avg_lambda_over_B_squared: ", avg_lambda_over_b_squared);
    }
  }

  // The label step is the same for every line and cancels in the ratio of
  // the two surface averages <B^2> and <lambda>.
  std::vector<double> result(n_eta);
  for (std::size_t i = 0; i < n_eta; ++i) result[i] = total / avg_lambda_over_b_squared[i];
  return result;
}

}  // namespace

std::vector<double> calc_avg_b_squared_over_avg_lambda(const field_t& field,
                                                       const flock_of_fieldlines_t& flock,
                                                       std::span<const double> eta) {
  return avg_b_squared_over_avg_lambda_from_table(flock, eta,
                                                  bounce_integrals(field, flock, eta)->table);
}

double calc_trapped_fraction(const flock_of_fieldlines_t& flock, const field_t& field,
                             std::int32_t n_eta) {
  const std::vector<double> eta_grid =
      shaing_callen_integration::get_eta_integration_grid(flock.eta_b, n_eta);
  const std::vector<double> avg_b_squared_over_avg_lambda =
      calc_avg_b_squared_over_avg_lambda(field, flock, eta_grid);
  std::vector<double> integrand(eta_grid.size());
  for (std::size_t i = 0; i < eta_grid.size(); ++i) {
    integrand[i] = eta_grid[i] * avg_b_squared_over_avg_lambda[i];
  }
  return 1.0 - 0.75 * shaing_callen_integration::integrate_over_eta_grid(eta_grid, integrand);
}

double calc_lambda_lc(const flock_of_fieldlines_t& flock, const field_t& field,
                      std::int32_t n_eta, double dr_datheta) {
  const double f_t = calc_trapped_fraction(flock, field, n_eta);
  double b_theta = 0.0;
  double b_phi = 0.0;
  field.get_covariant_components(b_theta, b_phi);
  // iota*M - N != 0 is guaranteed by the flock construction.
  return f_t * dr_datheta * (flock.m_pol * b_phi + flock.n_tor * b_theta) /
         (flock.iota * flock.m_pol - flock.n_tor);
}

std::vector<double> calc_periodic_dydx(std::span<const double> x, std::span<const double> y) {
  fourier::check_is_equidistant(x);
  fourier::check_has_correct_endpoints(x);
  const std::size_t n = x.size();
  if (n < 3) {
    report::write("calc_periodic_dydx needs n > 3 points!");
    report::fatal("provided n: ", static_cast<std::int32_t>(n));
  }
  const double h = x[1] - x[0];
  std::vector<double> dydx(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double y_next = (i + 1 < n) ? y[i + 1] : y[0];
    const double y_prev = (i > 0) ? y[i - 1] : y[n - 1];
    dydx[i] = (y_next - y_prev) * 0.5 / h;
  }
  return dydx;
}

double calc_avg_normalized_b_squared_dphimax_dxi0(const flock_of_fieldlines_t& flock) {
  const std::vector<double> d = calc_dphimax_dxi0(flock);
  double sum = 0.0;
  for (std::size_t k = 0; k < d.size(); ++k) {
    const fieldline_t& line = flock.fieldlines[k];
    sum += (line.phi_max[1] - line.phi_max[0]) * d[k] / (line.b_max[0] * line.b_max[0]);
  }
  return sum / sum_integral_one_over_b_squared(flock);
}

namespace {

std::vector<double> avg_normalized_lambda_dphimax_dxi0_from_table(
    const flock_of_fieldlines_t& flock, std::span<const double> eta,
    std::span<const double> table) {
  const std::vector<double> d = calc_dphimax_dxi0(flock);
  const std::size_t n_eta = eta.size();
  // Per line: lambda at the left maximum (it may stop), then the line's
  // terms; summed over the lines in line order.
  std::vector<double> result(n_eta, 0.0);
  std::vector<double> lambda_at_left_max(n_eta);
  for (std::size_t k = 0; k < d.size(); ++k) {
    const fieldline_t& line = flock.fieldlines[k];
    for (std::size_t i = 0; i < n_eta; ++i) {
      lambda_at_left_max[i] =
          std::sqrt(fieldline_integrands::calc_lambda_squared(line.b_max[0], eta[i]));
    }
    for (std::size_t i = 0; i < n_eta; ++i) {
      result[i] += table[k * n_eta + i] * d[k] / lambda_at_left_max[i];
    }
  }
  const double normalization = sum_integral_one_over_b_squared(flock);
  for (double& value : result) value /= normalization;
  return result;
}

}  // namespace

std::vector<double> calc_avg_normalized_lambda_dphimax_dxi0(const field_t& field,
                                                            const flock_of_fieldlines_t& flock,
                                                            std::span<const double> eta) {
  return avg_normalized_lambda_dphimax_dxi0_from_table(
      flock, eta, bounce_integrals(field, flock, eta)->table);
}

double get_non_omnigenous_remainder(const flock_of_fieldlines_t& flock, const field_t& field,
                                    std::int32_t n_eta, double dr_datheta) {
  const FloatingPointGuard fp_guard;
  const std::vector<double> eta_grid =
      shaing_callen_integration::get_eta_integration_grid(flock.eta_b, n_eta);
  // One table of bounce integrals serves both averages.
  const std::shared_ptr<const bounce_integrals_t> bounce =
      bounce_integrals(field, flock, eta_grid);
  const std::vector<double> avg_b_squared_over_avg_lambda =
      avg_b_squared_over_avg_lambda_from_table(flock, eta_grid, bounce->table);
  const std::vector<double> a =
      avg_normalized_lambda_dphimax_dxi0_from_table(flock, eta_grid, bounce->table);
  std::vector<double> integrand(eta_grid.size());
  for (std::size_t i = 0; i < eta_grid.size(); ++i) {
    integrand[i] = a[i] * avg_b_squared_over_avg_lambda[i] * eta_grid[i];
  }
  const double b2 = calc_avg_normalized_b_squared_dphimax_dxi0(flock);
  const double integral = shaing_callen_integration::integrate_over_eta_grid(eta_grid, integrand);
  const double x = -(b2 - 0.75 * integral);

  double b_theta = 0.0;
  double b_phi = 0.0;
  field.get_covariant_components(b_theta, b_phi);
  return x * flock.nfp / (flock.iota * flock.m_pol - flock.n_tor) *
         (flock.iota * b_theta + b_phi) * dr_datheta;
}

}  // namespace vorn::shaing_callen_mod
