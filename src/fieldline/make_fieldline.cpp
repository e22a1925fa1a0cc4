/*
 * Builds a flock in stages: checks on the input and the field, starting points, a search for the
 * |B| maxima bounding each line, then bounce integrals and reference values for the flock.
 * make_flock_from_labels drives these stages, and make_flock_of_fieldlines only supplies it with
 * labels and an adjusted iota. The work per line runs in two parallel passes, because the boundary
 * pitch eta_b depends on the maxima of all lines and has to be known before the integrals are
 * taken. Problems are reported through the report and error_handling calls, not through a return
 * value.
 */
#include "fieldline/make_fieldline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "fieldline/field_along_fieldline.hpp"
#include "fieldline/field_checks.hpp"
#include "fieldline/fieldline_integrals.hpp"
#include "fieldline/fieldline_labels.hpp"
#include "utils/interrupt.hpp"
#include "utils/error_handling.hpp"
#include "utils/find_extrema.hpp"
#include "utils/parallel.hpp"
#include "utils/report.hpp"
#include "utils/single_precision.hpp"
#include "utils/utils.hpp"

namespace vorn::make_fieldline {

using fieldline_mod::fieldline_t;
using fieldline_mod::flock_of_fieldlines_t;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double tol15 = single_precision::tol_1e_15;
constexpr double machine_epsilon = 2.220446049250313e-16;
// 1 - 2^-51: keeps 1 - eta_b*B strictly positive at every maximum.
constexpr double eta_b_factor = 0.9999999999999996;
constexpr std::int32_t n_symmetry_samples = 1000;
constexpr const char* dash_line = "---------------------------------------------------------";

void write_dash_lines() {
  for (int i = 0; i < 3; ++i) report::write(dash_line);
}

// Nearest integer with halves rounded away from zero: 2.5 gives 3 and -2.5 gives -3. The result
// must fit in 32 bits.
std::int32_t nint(double x) { return static_cast<std::int32_t>(std::lround(x)); }

// Maxima bounding the well of one line, with the sample of what was found,
// for the stop records.
void write_line_context(const fieldline_t& line, const std::array<double, 2>& interval,
                        const maxima_t& maxima) {
  report::write("theta_0: ", line.theta_0);
  report::write("phi_0: ", line.phi_0);
  report::write("interval: ", interval[0], interval[1]);
  report::write("phi_max: ", maxima.phi);
  report::write("B_max: ", maxima.b);
}

}  // namespace

// Wraps |B| along the line as a function of phi alone for the extremum search, then evaluates |B|
// and its slope at the positions found.
void find_maxima_along_fieldline(const field_base::field_t& field, const fieldline_t& fieldline,
                                 std::array<double, 2> interval, maxima_t& maxima) {
  // Clears results of an earlier search, so a reused maxima_t carries nothing over.
  maxima = maxima_t{};
  const auto b_of_phi = [&](std::span<const double> phi, std::span<double> b) {
    field_along_fieldline::b_mod_along_fieldline(field, fieldline, phi, b);
  };
  find_extrema::find_local_maxima(b_of_phi, interval, maxima.phi, &maxima.phi_error);
  const std::size_t n = maxima.phi.size();
  maxima.n = static_cast<std::int32_t>(n);

  maxima.b.resize(n);
  field_along_fieldline::b_mod_along_fieldline(field, fieldline, maxima.phi, maxima.b);
  std::vector<double> db(n);
  field_along_fieldline::db_dphi_along_fieldline(field, fieldline, maxima.phi, db);
  maxima.b_error.resize(n);
  // First-order error propagation: a slope of 0.02 with a position error of 1e-3 gives 2e-5. At an
  // exact maximum the slope vanishes, so this error is normally tiny.
  for (std::size_t i = 0; i < n; ++i) maxima.b_error[i] = std::abs(db[i]) * maxima.phi_error[i];
}

// Works in two passes: the first finds the biggest masked value, the second picks the nearest of
// those that count as equal to it.
std::int32_t pick_maximum(std::span<const double> phi, std::span<const double> b,
                          double phi_ref, std::span<const double> b_error, double rel_tol,
                          std::span<const bool> mask) {
  const std::size_t n = mask.size();
  if (phi.size() != n || b.size() != n || b_error.size() != n) {
    report::fatal("Error in pick_maximum: phi, b, b_error and mask must have the same length.");
  }
  std::size_t i_big = n;
  std::size_t first_masked = n;
  for (std::size_t k = 0; k < n; ++k) {
    if (!mask[k]) continue;
    if (first_masked == n) first_masked = k;
    // A NaN must not become the reference value, since every later comparison with it would be
    // false.
    if (std::isnan(b[k])) continue;
    if (i_big == n || b[k] > b[i_big]) i_big = k;
  }
  if (first_masked == n) {
    report::fatal("Error in pick_maximum: no maximum to choose from (empty mask).");
  }
  if (i_big == n) i_big = first_masked;  // every masked value is NaN

  // Candidates cannot be told apart from the biggest maximum within both
  // error estimates and the relative tolerance; take the nearest to phi_ref.
  std::size_t i_pick = n;
  double best_distance = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!mask[k]) continue;
    // The tolerance scales with b[k]. With zero errors and rel_tol = 0.002, 4.99 is a candidate
    // beside 5.00, as 2 * 0.002 * 4.99 = 0.01996 exceeds the difference of 0.01; with rel_tol =
    // 0.0005 it is not. A NaN makes the comparison false and so drops out.
    const bool candidate =
        b_error[k] + b_error[i_big] + 2.0 * rel_tol * b[k] >= std::abs(b[k] - b[i_big]);
    if (!candidate) continue;
    const double distance = std::abs(phi[k] - phi_ref);
    if (i_pick == n || distance < best_distance) {
      i_pick = k;
      best_distance = distance;
    }
  }
  // Reached when no entry passed the comparison, for instance when all masked values are NaN; the
  // first masked index is then returned.
  if (i_pick == n) i_pick = i_big;
  return static_cast<std::int32_t>(i_pick);
}

void pick_maximum_on_each_side(const maxima_t& maxima, double phi_ref, double rel_tol,
                               std::array<double, 2>& phi_out,
                               std::array<double, 2>& phi_error_out) {
  const std::size_t n = maxima.phi.size();
  // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  const auto mask = std::make_unique<bool[]>(n);
  for (int side = 0; side < 2; ++side) {
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
      // Both comparisons are strict, so a maximum exactly at phi_ref belongs to neither side.
      mask[k] = side == 0 ? maxima.phi[k] < phi_ref : maxima.phi[k] > phi_ref;
      any = any || mask[k];
    }
    if (!any) {
      report::write("Error in pick_maximum_on_each_side: no maximum on the ",
                    side == 0 ? "left" : "right", " side of phi_ref = ", phi_ref);
      report::write("phi_max: ", maxima.phi);
      report::error_stop();
    }
    const std::int32_t i = pick_maximum(maxima.phi, maxima.b, phi_ref, maxima.b_error, rel_tol,
                                        std::span<const bool>(mask.get(), n));
    phi_out[side] = maxima.phi[i];
    phi_error_out[side] = maxima.phi_error[i];
  }
}

void nudge_maxima_inward(const field_base::field_t& field, fieldline_t& fieldline) {
  // Each maximum is known only to within its error estimate; moving it
  // inward by that much keeps the line's ends inside the well.
  fieldline.phi_max[0] = fieldline.phi_max[0] + fieldline.phi_max_error[0];
  fieldline.phi_max[1] = fieldline.phi_max[1] - fieldline.phi_max_error[1];
  // b_max is evaluated after the shift, so it belongs to the stored end points and not to the
  // maxima first found. The global maximum, eta_b and delta_eta all build on these values.
  for (int i = 0; i < 2; ++i) {
    const double theta = fieldline.get_theta_scalar(fieldline.phi_max[i]);
    field.compute_b_mod(theta, fieldline.phi_max[i], fieldline.b_max[i]);
  }
}

// Without a usable value (no lines, or NaN throughout) the result is the lowest finite double.
double get_global_b_max(const flock_of_fieldlines_t& flock) {
  double b_max = -std::numeric_limits<double>::max();
  for (const auto& line : flock.fieldlines) {
    for (double b : line.b_max) {
      if (!std::isnan(b) && b > b_max) b_max = b;
    }
  }
  return b_max;
}

void make_flock_of_fieldlines(flock_of_fieldlines_t& flock, std::int32_t max_n_fieldlines,
                              double iota, const field_base::field_t& field, double m_pol,
                              double n_tor, double nfp, std::int32_t* split_maxima) {
  std::vector<double> xi_0;
  double iota_rational = 0.0;
  fieldline_labels::get_labels(max_n_fieldlines, iota, m_pol, n_tor, nfp, xi_0, iota_rational);
  // The rational iota, not the caller's, is passed on, so labels and lines rest on the same
  // transform.
  make_flock_from_labels(flock, xi_0, iota_rational, field, m_pol, n_tor, nfp, split_maxima);
}

void make_flock_from_labels(flock_of_fieldlines_t& flock, std::span<const double> xi_0,
                            double iota, const field_base::field_t& field, double m_pol,
                            double n_tor, double nfp, std::int32_t* split_maxima) {
  // Set before the checks, so the caller's flag is defined even if one of them stops the
  // construction.
  if (split_maxima) *split_maxima = 0;
  check_if_valid_input(m_pol, n_tor, nfp, iota);

  const std::size_t n = xi_0.size();
  // Fresh records replace the old ones, so no integrals from an earlier build survive in a reused
  // flock.
  flock.fieldlines.assign(n, fieldline_t{});
  flock.iota = iota;
  flock.m_pol = m_pol;
  flock.n_tor = n_tor;
  flock.nfp = nfp;
  for (std::size_t k = 0; k < n; ++k) {
    flock.fieldlines[k].xi_0 = xi_0[k];
    flock.fieldlines[k].iota = iota;
  }

  // A stellarator-symmetric field shows a small violation through its
  // representation alone; symmetry_tolerance says how much.
  const double sym = estimate_symmetry_violation(field, iota, nfp);
  if (sym > field.symmetry_tolerance()) {
    report::write("error: provided field violates stellarator symmetry too strongly!");
    report::write("symmetry violation (max|B(theta, phi) - B(-theta, -phi)|/B): ", sym);
    error_handling::failed_sanity_check();
  }

  if (field_checks::suspect_omnigenous_origin_not_minimum(field, m_pol, n_tor, sym)) {
    report::write("error: The origin of the IDEAL omnigenous configuration");
    report::write("(theta=phi=0) must be a global and local minimum!");
    report::write("Origin of provided field suggests that this is not the case!");
    error_handling::failed_sanity_check();
  }

  // Starting points on the minimum contour through the origin,
  // M_pol*theta_0 - N_tor*phi_0 = 0.
  for (auto& line : flock.fieldlines) {
    // For M_pol = 1, N_tor = nfp = 5 and xi_0 = pi this gives theta_0 = pi and phi_0 = pi/5, and
    // pi - 5 * pi/5 = 0 as required. For N_tor = 0 all lines start at theta_0 = 0.
    line.theta_0 = line.xi_0 * n_tor / nfp;
    line.phi_0 = line.xi_0 * m_pol / nfp;
  }

  flock.iota_p = fieldline_labels::calc_iota_p(iota, m_pol, n_tor, nfp);

  // Three quarters of the phi distance over which the helical angle
  // M_pol*theta - N_tor*phi advances by 2*pi along a line: the window holds
  // the well around the start and both maxima bounding it.
  const double half = (3.0 * pi / 2.0) / std::abs(n_tor - iota * m_pol);
  // The lines are independent: each is cut on its own (in parallel when
  // threads are available) and remembers whether it showed split maxima.
  std::vector<char> line_split(n, 0);
  // Each pass of the loop writes only its own line and its own flag. The flags are chars because
  // neighbouring elements of std::vector<bool> share storage, and writing them from several
  // threads would be a data race. The field is evaluated from these threads at the same time.
  parallel::for_each_index(n, [&](std::size_t k) {
    interrupt::poll();  // between field lines
    fieldline_t& line = flock.fieldlines[k];
    maxima_t maxima;
    // The window spans 1.5 helical periods. With the minimum at its centre, the bounding maxima
    // lie about half a period away, inside the 0.75 on either side, while the next ones at 1.5
    // fall outside; two maxima are therefore the normal case.
    const std::array<double, 2> interval{line.phi_0 - half, line.phi_0 + half};
    find_maxima_along_fieldline(field, line, interval, maxima);
    if (maxima.n < 2) {
      write_dash_lines();
      report::write("Found less than two maxima in provided interval!");
      write_line_context(line, interval, maxima);
      write_dash_lines();
      report::error_stop();
    }
    if (maxima.n == 2) {
      // The maxima come in increasing phi, so the first is the left end.
      line.phi_max = {maxima.phi[0], maxima.phi[1]};
      line.phi_max_error = {maxima.phi_error[0], maxima.phi_error[1]};
    } else {
      line_split[k] = 1;
      bool left = false;
      bool right = false;
      for (double phi : maxima.phi) {
        left = left || phi < line.phi_0;
        right = right || phi > line.phi_0;
      }
      // Tested here, ahead of the similar test in pick_maximum_on_each_side, so that the report
      // can include the line's starting point and window.
      if (!left || !right) {
        // Without a maximum on each side no well around the start is
        // bounded: the line cannot be cut.
        write_dash_lines();
        report::write("Found more than two maxima in provided interval, but not on both sides");
        report::write("of the starting point! The field line cannot be cut into a well.");
        write_line_context(line, interval, maxima);
        write_dash_lines();
        report::error_stop();
      }
      // The measured symmetry violation serves as relative tolerance: height differences the
      // field's representation can cause by itself do not decide between maxima.
      pick_maximum_on_each_side(maxima, line.phi_0, sym, line.phi_max, line.phi_max_error);
    }
    nudge_maxima_inward(field, line);
  });
  // Combined after the loop, so the warning appears once for the flock and not once per line.
  const bool found_split_maxima =
      std::find(line_split.begin(), line_split.end(), 1) != line_split.end();

  if (found_split_maxima) {
    write_dash_lines();
    report::warning("warning in make_flock_from_labels: ");
    report::write("The provided field violates omnigeneity too strongly!");
    report::write("-> Found more than two local maxima per period", " for at least one fieldline!");
    report::write("Calculation done with biggest maximum in each half period!");
    report::write("Final result for bootstrap deviation can not be trusted!");
    write_dash_lines();
    if (split_maxima) *split_maxima = 1;
  }

  // Needs b_max of all lines, hence after the first pass. A global maximum of 2.5 gives a pitch
  // just below 0.4.
  flock.eta_b = eta_b_factor / get_global_b_max(flock);
  for (auto& line : flock.fieldlines) line.eta_b = flock.eta_b;

  // The integrals get only the field and the line, so eta_b must already be stored in each line.
  parallel::for_each_index(n, [&](std::size_t k) {
    interrupt::poll();  // between field lines
    fieldline_integrals::calc_fieldline_integrals(field, flock.fieldlines[k]);
  });

  // With 2.0 at the left end and a global maximum of 2.5 this is 0.5 - 0.4 = 0.1. It is close to
  // zero for a line whose left end holds the global maximum.
  for (auto& line : flock.fieldlines) line.delta_eta = 1.0 / line.b_max[0] - line.eta_b;

  double b_theta = 0.0;
  double b_phi = 0.0;
  field.get_covariant_components(b_theta, b_phi);
  // Along a field line dl/B = (B_phi + iota * B_theta) / B^2 dphi, so this factor turns the dphi
  // integrals into integrals over arc length.
  const double covariant_factor = flock.iota * b_theta + b_phi;
  // A factor of zero or below would make the inverse square roots further down infinite or NaN.
  if (covariant_factor <= machine_epsilon) {
    report::write("error: covariant factor B_phi + iota*B_theta must be positive.");
    report::write("B_phi_covariant = ", b_phi);
    report::write("B_theta_covariant = ", b_theta);
    report::write("iota = ", flock.iota);
    report::error_stop();
  }

  // Bounce measure of each line and its harmonic-type reference over the
  // flock: i_ref = (n / sum_k i_j(k)^(-1/2))^2.
  std::vector<double> i_j(n);
  double sum_inv_sqrt = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    i_j[k] = covariant_factor * flock.fieldlines[k].integral_lambda_b_over_b_squared;
    sum_inv_sqrt += std::pow(i_j[k], -0.5);
  }
  const double ratio = static_cast<double>(n) / sum_inv_sqrt;
  flock.i_ref = ratio * ratio;
  for (std::size_t k = 0; k < n; ++k) {
    // For i_j = 1 and 4 the sum is 1.5, i_ref = (2 / 1.5)^2 = 1.78, and the deviations are +1/3
    // and -1/3. This choice of i_ref makes the deviations of a flock sum to zero, up to rounding.
    flock.fieldlines[k].delta_aspect_ratio = std::sqrt(flock.i_ref / i_j[k]) - 1.0;
  }
}

// Failures are collected and reported together before the single stop. For nfp = 5, (M_pol, N_tor)
// = (2, 5) and (1, 0) pass, while (2, 0) and (1, 10) fail.
void check_if_valid_input(double m_pol, double n_tor, double nfp, double iota) {
  bool valid = true;
  const auto fail = [&](const char* record) {
    report::write(record);
    valid = false;
  };
  if (is_not_integer(m_pol, tol15)) fail("M_pol must be integer");
  if (is_not_integer(n_tor, tol15)) fail("N_tor must be integer");
  if (is_not_integer(nfp, tol15)) fail("nfp must be integer");
  if (nint(nfp) <= 0) fail("nfp must be positiv");
  if (nint(n_tor) != 0) {
    if (utils::not_same_scalar(n_tor, nfp, tol15, 0.0)) fail("nonzero N_tor must be equal nfp");
  } else {
    if (nint(m_pol) != 1) fail("M_pol must be 1 if N_tor=0");
  }
  // At zero the helical angle stays constant along a line, and the search window, which divides by
  // this quantity, would be infinite.
  const double resonance = std::abs(m_pol * iota - n_tor);
  if (resonance < tol15) {
    report::write("Error: (M_pol*iota - N_tor) must not be (close) zero.");
    report::write("abs(M_pol*iota - N_tor) = ", resonance);
    valid = false;
  }
  if (!valid) {
    report::write("Error: not valid input:");
    report::write("M_pol: ", m_pol);
    report::write("N_tor: ", n_tor);
    report::write("nfp: ", nfp);
    report::write("iota: ", iota);
    report::error_stop();
  }
}

double estimate_symmetry_violation(const field_base::field_t& field, double iota, double nfp) {
  // One field period of the line through the origin against its image under
  // the stellarator-symmetry reflection (theta, phi) -> (-theta, -phi).
  const std::vector<double> phi = utils::linspace(0.0, 2.0 * pi / nfp, n_symmetry_samples);
  double violation = -std::numeric_limits<double>::max();
  for (double p : phi) {
    const double theta = iota * p;
    double b1 = 0.0;
    double b2 = 0.0;
    field.compute_b_mod(theta, p, b1);
    field.compute_b_mod(-theta, -p, b2);
    // Relative to the unreflected value: 2.0 against 2.002 gives 0.001. NaN samples are left out
    // of the maximum.
    const double v = std::abs(b1 - b2) / b1;
    if (!std::isnan(v) && v > violation) violation = v;
  }
  return violation;
}

bool is_not_integer(double x, double tol) {
  return std::abs(x - static_cast<double>(nint(x))) > tol;
}

}  // namespace vorn::make_fieldline
