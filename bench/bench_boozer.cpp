// Time and peak memory of loading a Boozer field from a VMEC file with the
// default spline orders and grid refinement.
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>

#include "field/boozer_field.hpp"
#include "new_vmec_stuff_mod.hpp"
#include "spline_vmec_data.hpp"
#include "utils/report.hpp"

int main(int argc, char** argv) {
  const std::string path =
      argc > 1 ? std::string(argv[1])
               : std::string(VORN_TEST_DATA_DIR) + "/vmec/wout_LandremanPaul2021_QA_lowres.nc";
  vorn::boozer_field::boozer_field_t field;
  // CPU time as well as wall time: on a shared machine the wall time of the
  // load also counts the time other processes hold the cores.
  auto cpu_seconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  field.boozer_field_init(path);
  const auto t1 = std::chrono::steady_clock::now();
  const double init_cpu = cpu_seconds() - c0;

  // A few evaluations, so that the figures include a working field.
  field.fix_to_surface(0.5);
  const auto t2 = std::chrono::steady_clock::now();
  const std::int32_t n = 200000;
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    double b = 0.0;
    field.compute_b_mod(0.001 * i, 0.0007 * i, b);
    sum += b;
  }
  const auto t3 = std::chrono::steady_clock::now();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Resident memory once loaded (pages, second field of /proc/self/statm).
  double resident_gb = 0.0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2) {
      resident_gb = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1.0e9;
    }
    std::fclose(statm);
  }

  // The VMEC stage on its own (after the peak memory of the load was taken):
  // reading and splining the file, which the load does before transforming.
  double vmec_cpu = 0.0;
  {
    vorn::new_vmec_stuff_mod::EquilibriumStore store;
    store.netcdffile = path;
    store.multharm = 3;
    const double v0 = cpu_seconds();
    vorn::spline_vmec_sub::spline_vmec_data(store);
    vmec_cpu = cpu_seconds() - v0;
    vorn::spline_vmec_sub::remove_healaxis_file(store);
  }
  const double init_s = std::chrono::duration<double>(t1 - t0).count();
  const double eval_us = std::chrono::duration<double, std::micro>(t3 - t2).count() / n;
  vorn::report::write("bench_boozer: file ", path);
  vorn::report::write("boozer_field_init wall time [s]:", init_s, " (target at most 1 s)");
  vorn::report::write("boozer_field_init CPU time [s]:", init_cpu);
  vorn::report::write("  of which reading and splining the VMEC file (CPU, separate run) [s]:",
                      vmec_cpu);
  vorn::report::write("  of which transformation and Boozer batch splines (CPU) [s]:",
                      init_cpu - vmec_cpu);
  vorn::report::write("peak resident memory [GB]:", static_cast<double>(usage.ru_maxrss) / 1.0e6,
                      " (target at most 0.6 GB)");
  vorn::report::write("resident memory after the load [GB]:", resident_gb);
  vorn::report::write("compute_b_mod time per call [us]:", eval_us, " mean B [T]:", sum / n);
  vorn::report::exit_process(0);
}
