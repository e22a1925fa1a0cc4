// Spline construction of a realistic VMEC equilibrium with the settings of the
// Boozer field (radial and angular order 5, grid refinement 3): wall and CPU
// time, peak resident memory and the size of the tensor-product coefficients;
// then the cost of one field evaluation.
//
// The construction runs several times in one process: the first run also
// pays for the operating system handing out fresh memory, the later ones
// reuse it.
//
// Usage: bench_vmec [runs]   (default 3)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "spline_vmec_data.hpp"
#include "utils/report.hpp"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

template <class... Args>
void line(const char* format, Args... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  vorn::report::write(std::string(buffer));
}

}  // namespace

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  namespace sv = vorn::spline_vmec_sub;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  const double rss_before = peak_rss_mib();
  std::unique_ptr<vorn::vmec::EquilibriumStore> store;
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    store.reset();
    store = std::make_unique<vorn::vmec::EquilibriumStore>();
    store->netcdffile = VORN_TEST_DATA_DIR "/vmec/wout_LandremanPaul2021_QA_lowres.nc";
    store->ns_s = 5;
    store->ns_tp = 5;
    store->multharm = 3;
    const double cpu0 = cpu_seconds();
    const auto t0 = clock::now();
    sv::spline_vmec_data(*store);
    const double wall = std::chrono::duration<double>(clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    best = std::min(best, wall);
    line("run %d: spline_vmec_data %.3f s wall, %.3f s CPU", run + 1, wall, cpu);
  }

  const auto points = static_cast<long long>(store->ns) * store->n_theta * store->n_phi;
  const double coef_mib =
      static_cast<double>(store->rzl.size()) * sizeof(double) / (1024.0 * 1024.0);

  // Field evaluations spread over the volume, as the Boozer transformation
  // does them.
  constexpr int n_eval = 200000;
  double checksum = 0.0;
  sv::VmecFieldResult f{};
  const auto t2 = clock::now();
  for (int q = 0; q < n_eval; ++q) {
    const double s = 0.01 + 0.98 * (q % 97) / 96.0;
    sv::vmec_field(*store, s, 0.031 * q, 0.017 * q, f);
    checksum += f.Bcovar_varphi;
  }
  const double per_eval = std::chrono::duration<double>(clock::now() - t2).count() / n_eval;

  line("file wout_LandremanPaul2021_QA_lowres.nc, orders 5/5, multharm 3");
  line("grid: ns = %d, n_theta = %d, n_phi = %d (%lld points)", store->ns, store->n_theta,
       store->n_phi, points);
  line("spline data: %zu reals per point (R, Z, lambda) = %.1f MiB", store->data_per_point(),
       coef_mib);
  line("spline_vmec_data best of %d: %.3f s (target <= 0.3 s)", runs, best);
  line("peak RSS %.1f MiB (%.1f MiB before the first load)", peak_rss_mib(), rss_before);
  line("vmec_field: %.3f us per evaluation (checksum %.6e)", per_eval * 1e6, checksum);
  vorn::report::exit_process(0);
}
