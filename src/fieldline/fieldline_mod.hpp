// Field lines on one flux surface and the flock of them that covers the
// surface.
//
// A field line follows theta(phi) = theta_0 + iota * (phi - phi_0) in the
// straight-field-line angles. Each line of a flock is cut between the two
// |B| maxima that bound the magnetic well around its starting point, and
// carries the bounce integrals taken between them.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

namespace vorn::fieldline_mod {

// One field line. A plain record of 17 doubles (the Python extension views
// it in place), so it is copied by value and needs no destructor.
struct fieldline_t {
  double xi_0 = 0.0;     // field-line label in [0, 2*pi)
  double theta_0 = 0.0;  // poloidal angle of the starting point
  double phi_0 = 0.0;    // toroidal angle of the starting point
  double iota = 0.0;     // rotational transform used to follow the line
  std::array<double, 2> phi_max{};        // left / right bounding maxima
  std::array<double, 2> phi_max_error{};  // error estimates of phi_max
  std::array<double, 2> b_max{};          // |B| at phi_max
  double eta_b = 0.0;                     // boundary pitch of the flock
  double delta_eta = 0.0;                 // 1/b_max(left) - eta_b
  double integral_lambda_b_over_b_squared = 0.0;  // int sqrt(1 - eta_b B)/B^2 dphi
  double delta_aspect_ratio = 0.0;        // deviation of the bounce measure
  double integral_one_over_b_squared = 0.0;       // int 1/B^2 dphi
  double radial_drift = 0.0;                      // int of the local radial drift
  double integral_nabla_s_over_b_squared = 0.0;   // int |grad s|/B^2 dphi

  // theta(i) = theta_0 + iota * (phi(i) - phi_0), evaluated in exactly this
  // order (subtract, multiply, add). theta must be as long as phi.
  void get_theta_array(std::span<const double> phi, std::span<double> theta) const;
  std::vector<double> get_theta_array(std::span<const double> phi) const;
  double get_theta_scalar(double phi) const { return theta_0 + iota * (phi - phi_0); }
};

static_assert(std::is_standard_layout_v<fieldline_t>);
static_assert(sizeof(fieldline_t) == 17 * sizeof(double));

// A result kept with a flock for later computations on it (the bounce
// integrals of its lines on a pitch grid). The entry carries what it was
// computed from and is checked against the flock and field of every use, so
// a changed flock or field is never served a stale entry. Safe to use from
// several threads. A copy of a flock starts without an entry.
class flock_cache_t {
 public:
  flock_cache_t() = default;
  flock_cache_t(const flock_cache_t&) noexcept {}
  flock_cache_t& operator=(const flock_cache_t&) noexcept {
    clear();
    return *this;
  }

  std::shared_ptr<const void> get() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entry_;
  }
  void set(std::shared_ptr<const void> entry) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    entry_ = std::move(entry);
  }
  void clear() const { set(nullptr); }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const void> entry_;
};

// The field lines covering a flux surface, in label order, with the helicity
// and rotational-transform data they were built from. M_pol, N_tor and nfp
// are integer values held as reals.
struct flock_of_fieldlines_t {
  std::vector<fieldline_t> fieldlines;
  double iota = 0.0;    // rotational transform after rational adjustment
  double m_pol = 0.0;   // poloidal helicity number
  double n_tor = 0.0;   // toroidal helicity number
  double nfp = 0.0;     // number of field periods
  double iota_p = 0.0;  // second rotational transform of the helicity
  double i_ref = 0.0;   // reference bounce measure
  double eta_b = 0.0;   // boundary pitch, just below 1/B_max of the flock
  flock_cache_t cache;  // bounce integrals of the last pitch grid (shaing_callen_mod)
};

}  // namespace vorn::fieldline_mod
