// Deviation of a flock from omnigeneity.
//
// On an omnigenous surface the per-line quantities radial_drift, delta_eta
// and delta_aspect_ratio do not vary with the field-line label. Their Fourier
// modes over the label are combined, weighted by the periodic functions of
// fit_functions at iota_p times the mode number, into deviation A (from
// delta_aspect_ratio) and deviation B (from delta_eta), from which the offset
// coefficients Lambda_A and Lambda_B follow.
#pragma once

#include "fieldline/fieldline_labels.hpp"
#include "fieldline/fieldline_mod.hpp"

namespace vorn::deviation {

// True when the sine coefficients are not negligible against the cosine
// coefficients: with S, C the sums of their absolute values, S/C > 1e-3 when
// C > 1e-8, otherwise S > 1e-8 (single-precision constants).
bool has_sin_modes(const fieldline_labels::modes_t& modes);

// Deviations A and B of the flock. A non-vanishing sine part of
// delta_aspect_ratio or delta_eta fails one sanity check (at most one per
// call); a non-vanishing symmetric part of either sum is a warning, unless it
// is within 1e-12 of the sizes of its factors (the drift's spectrum, and the
// natural size of the partner: one for delta_aspect_ratio, eta_b for
// delta_eta), where it is rounding, or its partner has an odd part (then
// reported by the check).
void calc_deviation(const fieldline_mod::flock_of_fieldlines_t& flock, double& deviation_a,
                    double& deviation_b);

}  // namespace vorn::deviation
