// Cost of a Fourier field's initialisation (default 200 x 200 grid, 20 modes)
// and of a 64-line flock built on it. Reports wall times (best of several
// runs) and the number of |B| evaluations per field line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "field/fourier_field.hpp"
#include "fieldline/make_fieldline.hpp"
#include "utils/report.hpp"

#include "bench_support.hpp"

using vorn::bench::counting_field_t;
using vorn::bench::seconds_since;
using clock_type = vorn::bench::clock_type;

int main() {
  // A five-period mirror field (minimum at the origin, maxima at
  // phi = +-pi/5) with 18 small helical modes: 20 modes in all.
  const auto [m, n, b_mn] = vorn::bench::twenty_mode_field(0.003);
  constexpr int runs = 5;

  double t_init = 1e300;
  vorn::fourier_field::fourier_field_t field;
  for (int r = 0; r < runs; ++r) {
    const auto start = clock_type::now();
    vorn::fourier_field::fourier_field_init(field, m, n, b_mn, 0.05, 1.2, 5);
    t_init = std::min(t_init, seconds_since(start));
  }

  // iota_p/(2 pi) = iota/10 = 3/32: all 64 labels are used.
  const double iota = 0.9375;
  constexpr std::int32_t n_lines = 64;
  double t_flock = 1e300;
  std::int64_t evaluations = 0;
  std::size_t lines = 0;
  std::int32_t split = 0;
  for (int r = 0; r < runs; ++r) {
    counting_field_t counting(field);
    vorn::fieldline_mod::flock_of_fieldlines_t flock;
    const auto start = clock_type::now();
    vorn::make_fieldline::make_flock_of_fieldlines(flock, n_lines, iota, counting, 0, 5, 5, &split);
    t_flock = std::min(t_flock, seconds_since(start));
    evaluations = counting.count();
    lines = flock.fieldlines.size();
  }

  vorn::report::write("bench_flock: Fourier field with modes: ",
                      static_cast<std::int32_t>(b_mn.size()), " n_grid: ", field.n_grid);
  vorn::report::write("field initialisation [ms]: ", t_init * 1e3, " (target <= 50)");
  vorn::report::write("flock of lines: ", static_cast<std::int32_t>(lines),
                      " split_maxima: ", split);
  vorn::report::write("flock construction [ms]: ", t_flock * 1e3, " (target <= 100)");
  vorn::report::write("|B| evaluations per line: ",
                      static_cast<double>(evaluations) / static_cast<double>(lines));
  return 0;
}
