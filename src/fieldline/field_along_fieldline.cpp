/*
 * Samples |B| and its slope along a field line: each phi is turned into theta by the line, and the
 * field is evaluated at that point. Both loops check the output length before writing anything.
 */
#include "fieldline/field_along_fieldline.hpp"

#include "utils/report.hpp"

namespace vorn::field_along_fieldline {

namespace {
// A longer output is accepted; entries past phi.size() keep their old values.
void check_sizes(std::span<const double> phi, std::span<double> out) {
  if (out.size() < phi.size()) {
    report::fatal("Error in field_along_fieldline: output must be at least as long as phi.");
  }
}
}  // namespace

void b_mod_along_fieldline(const field_base::field_t& field,
                           const fieldline_mod::fieldline_t& fieldline,
                           std::span<const double> phi, std::span<double> b) {
  check_sizes(phi, b);
  for (std::size_t i = 0; i < phi.size(); ++i) {
    field.compute_b_mod(fieldline.get_theta_scalar(phi[i]), phi[i], b[i]);
  }
}

void db_dphi_along_fieldline(const field_base::field_t& field,
                             const fieldline_mod::fieldline_t& fieldline,
                             std::span<const double> phi, std::span<double> db) {
  check_sizes(phi, db);
  std::array<double, 3> db_dx{};
  double b = 0.0;
  for (std::size_t i = 0; i < phi.size(); ++i) {
    field.compute_b_and_db_dx(fieldline.get_theta_scalar(phi[i]), phi[i], b, db_dx);
    // Chain rule with dtheta/dphi = iota: for iota = 0.5, slopes of 2 in theta and 1 in phi give
    // 2.
    db[i] = fieldline.iota * db_dx[1] + db_dx[2];
  }
}

}  // namespace vorn::field_along_fieldline
