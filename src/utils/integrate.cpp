#include "utils/integrate.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/report.hpp"

namespace vorn::integrate {

namespace {

struct workspace_deleter {
  void operator()(gsl_integration_workspace* w) const { gsl_integration_workspace_free(w); }
};
using workspace_ptr = std::unique_ptr<gsl_integration_workspace, workspace_deleter>;

// GSL workspaces for the subinterval lists, allocated once per thread and
// kept for the life of that thread. There is one per nesting depth, so that
// an integrand that itself integrates gets a workspace of its own instead of
// overwriting the one its caller is still working in; threads of the
// parallel loop integrate in workspaces of their own.
class workspace_lease {
 public:
  workspace_lease() {
    if (depth_ == pool_.size()) {
      pool_.emplace_back(gsl_integration_workspace_alloc(subdivision_limit));
      if (!pool_.back()) {
        pool_.pop_back();
        report::fatal("Error in integrate_1d: cannot allocate the workspace.");
      }
    }
    workspace_ = pool_[depth_].get();
    ++depth_;
  }
  ~workspace_lease() { --depth_; }
  workspace_lease(const workspace_lease&) = delete;
  workspace_lease& operator=(const workspace_lease&) = delete;

  gsl_integration_workspace* get() const { return workspace_; }

 private:
  static inline thread_local std::vector<workspace_ptr> pool_;
  static inline thread_local std::size_t depth_ = 0;
  gsl_integration_workspace* workspace_;
};

// GSL's default error handler aborts the process; while any QAG runs it is
// off, so that a failing status comes back to us. The handler is one
// process-wide setting: the first integration to start switches it off, the
// last to end puts the caller's handler back, so that integrations running
// side by side on several threads never switch it on under each other.
class gsl_handler_off {
 public:
  gsl_handler_off() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (active_++ == 0) previous_ = gsl_set_error_handler_off();
  }
  ~gsl_handler_off() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ == 0) gsl_set_error_handler(previous_);
  }
  gsl_handler_off(const gsl_handler_off&) = delete;
  gsl_handler_off& operator=(const gsl_handler_off&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int active_ = 0;
  static inline gsl_error_handler_t* previous_ = nullptr;
};

// GSL status of gsl_integration_qag -> QUADPACK's ier of dqag.
std::int32_t quadpack_status(int gsl_status) {
  switch (gsl_status) {
    case GSL_SUCCESS: return 0;
    case GSL_EMAXITER: return 1;  // subdivision limit reached
    case GSL_EROUND: return 2;    // roundoff error detected
    case GSL_ESING: return 3;     // bad integrand behaviour
    case GSL_EDIVERGE: return 5;  // divergence or slow convergence
    case GSL_EINVAL:
    case GSL_EBADTOL: return 6;   // invalid input
    default: return 4;            // any other failure: no convergence
  }
}

double call_integrand(double x, void* params) {
  return (*static_cast<const integrand_t*>(params))(x);
}

}  // namespace

qag_result_t qag(integrand_t f, double a, double b) {
  workspace_lease workspace;
  gsl_handler_off handler_off;
  gsl_function adapter{&call_integrand, &f};
  qag_result_t out;
  const int status = gsl_integration_qag(&adapter, a, b, epsabs, epsrel, subdivision_limit,
                                         GSL_INTEG_GAUSS61, workspace.get(), &out.result,
                                         &out.abserr);
  out.ier = quadpack_status(status);
  return out;
}

double integrate_1d(integrand_t f, double a, double b) {
  if (std::isnan(a) || std::isnan(b)) {
    report::write("Integration limits must not be NaN!");
    report::fatal("a =", a, " b =", b);
  }

  const qag_result_t q = qag(f, a, b);

  const double required = std::abs(q.result) * epsrel + epsabs;
  bool warned = false;
  if (q.abserr > required) {
    report::warning("Integration warning: absolute error =", q.abserr);
    report::warning("bigger than required ", required);
    report::warning("relative error", q.abserr / std::abs(q.result));
    warned = true;
  }

  if (q.ier != 0) {
    report::warning("Integration warning: error =", q.ier);
    if (std::isnan(q.result)) report::write("Integration result is NaN!");
    report::error_stop();
  }
  if (std::isnan(q.result)) report::fatal("Integration result is NaN!");
  if (warned) report::error_stop();
  return q.result;
}

double integrate_1d_substituted(integrand_t f, double a, double b) {
  if (a > b) report::fatal("Error in integrate_1d_substituted: b < a");

  // x = a + t^2 and x = b - t^2 map t in [0, h] onto the two halves; the
  // Jacobian 2t cancels an inverse-square-root singularity at either end.
  const double h = std::sqrt((b - a) * 0.5);
  const auto lower = [f, a](double t) { return 2.0 * t * f(a + t * t); };
  const auto upper = [f, b](double t) { return 2.0 * t * f(b - t * t); };
  const double lower_half = integrate_1d(lower, 0.0, h);
  const double upper_half = integrate_1d(upper, 0.0, h);
  return lower_half + upper_half;
}

double sum_trapez_1d(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size()) {
    report::fatal("Error in sum_trapez_1d: x and y need to have same length!");
  }
  if (x.size() < 2) report::fatal("Error in sum_trapez_1d: len(x) must be at least 2!");
  double sum = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) sum += (x[i] - x[i - 1]) * (y[i] + y[i - 1]);
  return 0.5 * sum;
}

}  // namespace vorn::integrate
