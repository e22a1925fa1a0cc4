// The Shaing-Callen coefficient lambda_LC of the 1/nu regime and a proxy for
// its deviation in non-omnigenous fields.
//
// lambda_LC follows from the trapped-particle fraction
//   f_t = 1 - 3/4 <B^2> int_0^eta_b eta d eta / <sqrt(1 - eta B)>,
// with the surface averages formed from bounce integrals along every field
// line of a flock, tabulated on the clustered eta grid of
// shaing_callen_integration.
//
// Every computation that integrates along field lines works on a private
// clone of the caller's field, alive for that computation only; the
// integrand is a closure over the clone, the line and the pitch.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "field/field_base.hpp"
#include "fieldline/fieldline_mod.hpp"

namespace vorn::shaing_callen_mod {

// result(i) = int sqrt(1 - eta(i) B)/B^2 dphi between the two maxima of the
// line, for i over the length of result (eta must be at least as long).
// field is the clone held by the calling computation.
void calc_avg_lambda_over_b_squared(const field_base::field_t& field,
                                    std::span<const double> eta,
                                    const fieldline_mod::fieldline_t& fieldline,
                                    std::span<double> result);

// The bounce integrals of every line of a flock on one pitch grid,
// table[k * n_eta + i] = int sqrt(1 - eta(i) B)/B^2 dphi of line k, with what
// they were computed from: the grid, the line records, and for every line the
// distinct phi at which |B| was evaluated with the values found there.
struct bounce_integrals_t {
  std::vector<double> eta;
  std::vector<fieldline_mod::fieldline_t> lines;
  std::vector<double> table;
  std::vector<std::size_t> node_start;  // line k: nodes node_start[k] .. node_start[k+1]-1
  std::vector<double> node_phi;
  std::vector<double> node_b;
  int raised_flags = 0;  // floating-point exception flags the integration raised
};

// The bounce integrals of the flock's lines on the grid eta, integrated line
// by line (in parallel when threads are available) on a private clone of the
// field. The flock keeps the last table it was given: a later call with the
// same grid on an unchanged flock whose field gives, at every evaluated phi,
// the same |B| bit for bit, returns that table (and raises the flags its
// integration raised) instead of integrating again; the integration, being
// a deterministic function of those values, would give the same table. The
// records and stops of a fresh integration are those of
// calc_avg_lambda_over_b_squared line by line in line order; a completed
// one writes none.
std::shared_ptr<const bounce_integrals_t> bounce_integrals(
    const field_base::field_t& field, const fieldline_mod::flock_of_fieldlines_t& flock,
    std::span<const double> eta);

// <B^2> / <sqrt(1 - eta(i) B)> for every eta(i), from the bounce integrals of
// all lines of the flock. Stops when a summed bounce integral is not positive.
std::vector<double> calc_avg_b_squared_over_avg_lambda(
    const field_base::field_t& field, const fieldline_mod::flock_of_fieldlines_t& flock,
    std::span<const double> eta);

// Trapped-particle fraction f_t on n_eta pitch values.
double calc_trapped_fraction(const fieldline_mod::flock_of_fieldlines_t& flock,
                             const field_base::field_t& field, std::int32_t n_eta);

// lambda_LC = f_t * dr_datheta * (M B_phi + N B_theta) / (iota M - N).
double calc_lambda_lc(const fieldline_mod::flock_of_fieldlines_t& flock,
                      const field_base::field_t& field, std::int32_t n_eta,
                      double dr_datheta);

// Periodic central differences dy/dx on one period of an equidistant grid
// without its end point (y as long as x). Stops on a grid that is not such a
// period and for fewer than 3 points.
std::vector<double> calc_periodic_dydx(std::span<const double> x, std::span<const double> y);

// sum_k (phi_max(2) - phi_max(1)) d_k / b_max(1)^2 / sum_k int dphi/B^2, with
// d_k = d phi_max(1) / d xi_0 of line k.
double calc_avg_normalized_b_squared_dphimax_dxi0(
    const fieldline_mod::flock_of_fieldlines_t& flock);

// result(i) = sum_k int sqrt(1 - eta(i) B)/B^2 dphi * d_k / lambda(b_max(1), eta(i))
// / sum_k int dphi/B^2.
std::vector<double> calc_avg_normalized_lambda_dphimax_dxi0(
    const field_base::field_t& field, const fieldline_mod::flock_of_fieldlines_t& flock,
    std::span<const double> eta);

// Preliminary proxy for the deviation of lambda_LC from the true Shaing-Callen
// coefficient caused by non-omnigeneity. The caller's floating-point
// environment is kept; flags raised here are raised again on exit.
double get_non_omnigenous_remainder(const fieldline_mod::flock_of_fieldlines_t& flock,
                                    const field_base::field_t& field, std::int32_t n_eta,
                                    double dr_datheta);

}  // namespace vorn::shaing_callen_mod
