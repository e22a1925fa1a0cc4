// Plausibility checks of a field before a flock is built on it.
#pragma once

#include <optional>

#include "field/field_base.hpp"

namespace vorn::field_checks {

// True when the origin (theta = phi = 0) is suspected not to be the bottom
// of a magnetic well: along the probe line theta = pi * phi through the
// origin, B at the origin lies more than 30 % of the B range above the
// smallest local minimum, or no local minimum exists at all. The records
// explaining a true result are written here; the caller decides what it
// means. rel_accuracy, when given, widens the error allowance by
// B_origin * rel_accuracy. Stops when M_pol*pi - N_tor is (close to) zero.
bool suspect_omnigenous_origin_not_minimum(const field_base::field_t& field, double m_pol,
                                           double n_tor,
                                           std::optional<double> rel_accuracy = std::nullopt);

}  // namespace vorn::field_checks
