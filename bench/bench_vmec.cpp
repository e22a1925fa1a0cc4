// Spline construction of a realistic VMEC equilibrium with the settings of the
// Boozer field (radial and angular order 5, grid refinement 3): wall time,
// peak resident memory and the size of the tensor-product coefficients; then
// the cost of one field evaluation.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "spline_vmec_data.hpp"
#include "utils/report.hpp"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  const bool construction_only = argc > 1 && std::string(argv[1]) == "--construction-only";
  using clock = std::chrono::steady_clock;
  namespace sv = vorn::spline_vmec_sub;

  const double rss_before = peak_rss_mib();
  vorn::vmec::EquilibriumStore store;
  store.netcdffile = VORN_SHARED_DATA_DIR "/vmec/wout_LandremanPaul2021_QA_lowres.nc";
  store.ns_s = 5;
  store.ns_tp = 5;
  store.multharm = 3;

  const auto t0 = clock::now();
  sv::spline_vmec_data(store);
  const auto t1 = clock::now();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();

  const auto points = static_cast<std::int64_t>(store.ns) * store.n_theta * store.n_phi;
  const double coef_mib =
      3.0 * static_cast<double>(store.sr.size()) * sizeof(double) / (1024.0 * 1024.0);

  // Field evaluations on a grid, as the Boozer transformation does them.
  const int n_eval = construction_only ? 1 : 200000;
  double checksum = 0.0;
  sv::VmecFieldResult f{};
  const auto t2 = clock::now();
  for (int q = 0; q < n_eval; ++q) {
    const double s = 0.01 + 0.98 * (q % 97) / 96.0;
    sv::vmec_field(store, s, 0.031 * q, 0.017 * q, f);
    checksum += f.Bcovar_varphi;
  }
  const auto t3 = clock::now();
  const double per_eval = std::chrono::duration<double>(t3 - t2).count() / n_eval;

  std::printf("spline_vmec_data  file wout_LandremanPaul2021_QA_lowres.nc, orders 5/5, multharm 3\n");
  std::printf("  grid             ns = %d, n_theta = %d, n_phi = %d (%lld points)\n", store.ns,
              store.n_theta, store.n_phi, static_cast<long long>(points));
  std::printf("  coefficients     3 arrays x %zu reals per point = %.1f MiB\n",
              store.coefficients_per_cell(), coef_mib);
  std::printf("  time             %.3f s (target <= 0.3 s)\n", seconds);
  std::printf("  peak RSS         %.1f MiB (%.1f MiB before the load)\n", peak_rss_mib(),
              rss_before);
  std::printf("vmec_field         %.3f us per evaluation (checksum %.6e)\n", per_eval * 1e6,
              checksum);
  vorn::report::exit_process(0);
}
