// Which field lines make up a flock, and Fourier series of per-line results
// over the field-line label.
//
// A flock is labelled by equidistant xi_0 in [0, 2*pi). The helicity
// (M_pol, N_tor) of the |B| contours and the number of field periods relate
// iota to a second transform iota_p (pi*iota/nfp for M_pol = 0, N_tor = nfp).
// The label count is chosen so that iota_p/(2*pi) is a rational p/q whose
// denominator divides the count; shifting the labels by iota_p then maps the
// label grid onto itself.
#pragma once

#include <cstdint>
#include <vector>

#include "fieldline/fieldline_mod.hpp"
#include "utils/single_precision.hpp"

namespace vorn::fieldline_labels {

// Fourier coefficients of one quantity over the label; entry k holds mode
// number k (0-based here, so mode_numbers[k] == k).
struct modes_t {
  std::vector<double> cos_coef;
  std::vector<double> sin_coef;
  std::vector<double> mode_numbers;
};

// Modes of the three per-line quantities used by the deviation from
// omnigeneity. delta_eta is transformed over xi_0 - iota_p, the others over
// xi_0.
struct fieldline_modes_t {
  modes_t radial_drift;
  modes_t delta_eta;
  modes_t delta_aspect_ratio;
};

// iota_p = sign(d) * pi / (M^2 + N^2) * (M + nfp * (N*iota + M) / d),
// d = iota*M - N. Stops on resonance (|d| < 1e-10) and on M = N = 0.
double calc_iota_p(double iota, double m_pol, double n_tor, double nfp);

// Inverse of calc_iota_p on the branch whose iota*M - N has the sign of
// `sign`; no resonance check.
double calc_iota(double iota_p, double m_pol, double n_tor, double nfp, double sign);

// Inverse of calc_iota_p when the sign of iota*M - N is unknown: the
// positive branch unless its result has iota*M - N < 0. Ambiguous for
// M = 1, N = 0 and iota < 0, where both branches pass; get_labels therefore
// passes the sign of the iota it started from.
double calc_iota(double iota_p, double m_pol, double n_tor, double nfp);

// Labels xi_0 = 2*pi*k/n_lab, k = 0..n_lab-1, with n_lab the largest multiple
// of the denominator q of the rational approximation (q <= n) of
// iota_p/(2*pi) not above n, and iota_out the rotational transform belonging
// to that rational iota_p. xi_0 is replaced.
void get_labels(std::int32_t n, double iota, double m_pol, double n_tor, double nfp,
                std::vector<double>& xi_0, double& iota_out);

// n entries per array; cos and sin coefficients zero, mode_numbers[k] = k.
void allocate_modes(modes_t& modes, std::int32_t n);

// Real Fourier transform over the label of radial_drift, delta_aspect_ratio
// (abscissa xi_0) and delta_eta (abscissa xi_0 - iota_p), each with
// n/2 + 1 entries for n field lines.
void fourier_transform_over_label(const fieldline_mod::flock_of_fieldlines_t& flock,
                                  fieldline_modes_t& modes);
fieldline_modes_t fourier_transform_over_label(const fieldline_mod::flock_of_fieldlines_t& flock);

// True when x lies within tol of a multiple of 2*pi (default: 0.03 as a
// single-precision constant).
bool is_multiple_of_2pi(double x, double tol = single_precision::tol_3e_2);

}  // namespace vorn::fieldline_labels
