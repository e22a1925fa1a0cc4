// Flock construction: field lines starting on the |B|-minimum contour through
// the origin, each cut between the two |B| maxima that bound its well, with
// their bounce integrals and the flock's reference quantities.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "field/field_base.hpp"
#include "fieldline/fieldline_mod.hpp"

namespace vorn::make_fieldline {

// The |B| maxima found along one field line, in increasing phi.
struct maxima_t {
  std::int32_t n = 0;              // number of maxima
  std::vector<double> phi;         // positions
  std::vector<double> b;           // |B| there
  std::vector<double> b_error;     // |dB/dphi| * phi_error
  std::vector<double> phi_error;   // error estimates of phi
};

// All interior |B| maxima of the line over interval = (first, last phi).
void find_maxima_along_fieldline(const field_base::field_t& field,
                                 const fieldline_mod::fieldline_t& fieldline,
                                 std::array<double, 2> interval, maxima_t& maxima);

// Among the entries with mask true, the maxima that cannot be told apart from
// the biggest one (b_error(k) + b_error(big) + 2*rel_tol*b(k) >=
// |b(k) - b(big)|), the one nearest to phi_ref; first index on ties.
// Returns a 0-based index. All arrays have the same length. Stops with an
// explanation when no entry is masked.
std::int32_t pick_maximum(std::span<const double> phi, std::span<const double> b,
                          double phi_ref, std::span<const double> b_error, double rel_tol,
                          std::span<const bool> mask);

// One maximum strictly left (phi_out[0]) and one strictly right (phi_out[1])
// of phi_ref, chosen by pick_maximum. Stops with an explanation when one side
// holds no maximum.
void pick_maximum_on_each_side(const maxima_t& maxima, double phi_ref, double rel_tol,
                               std::array<double, 2>& phi_out,
                               std::array<double, 2>& phi_error_out);

// Moves both maxima inward by their error estimates and sets b_max there.
void nudge_maxima_inward(const field_base::field_t& field, fieldline_mod::fieldline_t& fieldline);

// Largest b_max over all lines of the flock (NaN skipped).
double get_global_b_max(const fieldline_mod::flock_of_fieldlines_t& flock);

// Builds the flock for at most max_n_fieldlines labels. iota is adjusted to
// the nearest rational iota_p first: the flock's iota is the adjusted value,
// not the one passed.
// split_maxima, when given, is set to 1 when some line showed more than two
// maxima and 0 otherwise.
void make_flock_of_fieldlines(fieldline_mod::flock_of_fieldlines_t& flock,
                              std::int32_t max_n_fieldlines, double iota,
                              const field_base::field_t& field, double m_pol, double n_tor,
                              double nfp, std::int32_t* split_maxima = nullptr);

// The same for given labels xi_0 and the iota to use as it is.
void make_flock_from_labels(fieldline_mod::flock_of_fieldlines_t& flock,
                            std::span<const double> xi_0, double iota,
                            const field_base::field_t& field, double m_pol, double n_tor,
                            double nfp, std::int32_t* split_maxima = nullptr);

// Stops with a summary unless (M_pol, N_tor, nfp) are integers with
// N_tor = nfp > 0, or (M_pol, N_tor) = (1, 0), and M_pol*iota - N_tor != 0.
void check_if_valid_input(double m_pol, double n_tor, double nfp, double iota);

// Largest |B(theta, phi) - B(-theta, -phi)| / B(theta, phi) over one field
// period of the line theta = iota*phi through the origin.
double estimate_symmetry_violation(const field_base::field_t& field, double iota, double nfp);

// |x - nint(x)| > tol.
bool is_not_integer(double x, double tol);

}  // namespace vorn::make_fieldline
