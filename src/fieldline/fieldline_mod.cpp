/*
 * Applies the line's scalar phi-to-theta mapping to whole arrays; the allocating overload sizes
 * its result and delegates to the span one.
 */
#include "fieldline/fieldline_mod.hpp"

#include "utils/report.hpp"

namespace vorn::fieldline_mod {

void fieldline_t::get_theta_array(std::span<const double> phi, std::span<double> theta) const {
  // A longer theta is accepted; its tail is left unchanged.
  if (theta.size() < phi.size()) {
    report::fatal("Error in get_theta_array: theta must be at least as long as phi.");
  }
  for (std::size_t i = 0; i < phi.size(); ++i) theta[i] = get_theta_scalar(phi[i]);
}

std::vector<double> fieldline_t::get_theta_array(std::span<const double> phi) const {
  std::vector<double> theta(phi.size());
  get_theta_array(phi, theta);
  return theta;
}

}  // namespace vorn::fieldline_mod
