// |B| and its derivative along one field line as functions of phi alone, in
// the grid-function form of the extremum finders. Callers bind the field and
// the line in a closure, e.g.
//   auto b_of_phi = [&](std::span<const double> x, std::span<double> y) {
//     field_along_fieldline::b_mod_along_fieldline(field, line, x, y);
//   };
// No allocation per call.
#pragma once

#include <span>

#include "field/field_base.hpp"
#include "fieldline/fieldline_mod.hpp"

namespace vorn::field_along_fieldline {

// b(i) = |B| at (theta(phi(i)), phi(i)) on the line; b as long as phi.
void b_mod_along_fieldline(const field_base::field_t& field,
                           const fieldline_mod::fieldline_t& fieldline,
                           std::span<const double> phi, std::span<double> b);

// db(i) = d|B|/dphi along the line = iota * dB/dtheta + dB/dphi.
void db_dphi_along_fieldline(const field_base::field_t& field,
                             const fieldline_mod::fieldline_t& fieldline,
                             std::span<const double> phi, std::span<double> db);

}  // namespace vorn::field_along_fieldline
