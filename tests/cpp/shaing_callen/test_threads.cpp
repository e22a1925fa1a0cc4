// The per-line work of flock construction, lambda_LC and the non-omnigenous
// remainder on several threads: results bit for bit those of the serial
// run, and a stop in a line ends the process with the serial run's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support.hpp"
#include "field/fourier_field.hpp"
#include "fieldline/make_fieldline.hpp"
#include "shaing_callen/shaing_callen.hpp"
#include "test_support.hpp"
#include "utils/parallel.hpp"

namespace sc = vorn::shaing_callen_mod;
namespace mf = vorn::make_fieldline;
using vorn::fieldline_mod::flock_of_fieldlines_t;

namespace {

// Everything the three computations produce.
struct results_t {
  flock_of_fieldlines_t flock;
  std::int32_t split = -1;
  double lambda_lc = 0.0;
  double remainder = 0.0;
};

// A five-period mirror with small helical modes that break omnigeneity, so
// that every line differs and the remainder is not zero.
results_t compute(int threads) {
  const vorn::parallel::scoped_num_threads use(threads);
  vorn::fourier_field::fourier_field_t field;
  vorn::fourier_field::fourier_field_init(field, std::vector<std::int32_t>{0, 0, 1, 1, 2, 1},
                                          std::vector<std::int32_t>{0, 1, 0, 1, 1, -1},
                                          std::vector<double>{1.0, -0.1, 0.002, 0.001, 0.0007,
                                                              0.0005},
                                          0.05, 1.2, 5);
  results_t r;
  mf::make_flock_of_fieldlines(r.flock, 64, 0.9375, field, 0, 5, 5, &r.split);
  r.lambda_lc = sc::calc_lambda_lc(r.flock, field, 40, 0.7);
  r.remainder = sc::get_non_omnigenous_remainder(r.flock, field, 40, 0.7);
  return r;
}

void expect_identical(const results_t& a, const results_t& b) {
  ASSERT_EQ(a.flock.fieldlines.size(), b.flock.fieldlines.size());
  for (std::size_t k = 0; k < a.flock.fieldlines.size(); ++k) {
    // The line record is 17 doubles: compare every bit of it.
    EXPECT_EQ(std::memcmp(&a.flock.fieldlines[k], &b.flock.fieldlines[k],
                          sizeof(a.flock.fieldlines[k])),
              0)
        << "line " << k;
  }
  EXPECT_EQ(a.flock.eta_b, b.flock.eta_b);
  EXPECT_EQ(a.flock.i_ref, b.flock.i_ref);
  EXPECT_EQ(a.split, b.split);
  EXPECT_EQ(a.lambda_lc, b.lambda_lc);
  EXPECT_EQ(a.remainder, b.remainder);
}

TEST(PerLineThreads, ResultsBitIdenticalToSerial) {
  const results_t serial = compute(1);
  ASSERT_EQ(serial.flock.fieldlines.size(), 64u);
  ASSERT_NE(serial.remainder, 0.0);
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    expect_identical(compute(threads), serial);
  }
}

// A flock whose left maxima rise from line 5 on, beyond 1/eta at the top of
// the pitch grid: the remainder stops in line 5 with its records, in the
// serial run. Later lines fail too, with other records, and may finish first
// on other threads; the output must still be that of line 5.
void stop_in_remainder() {
  vorn::fourier_field::fourier_field_t field;
  vorn::fourier_field::fourier_field_init(field, std::vector<std::int32_t>{0},
                                          std::vector<std::int32_t>{0},
                                          std::vector<double>{2.0}, 0.1, 1.5, 1);
  flock_of_fieldlines_t flock = vorn_test::constant_flock(24, 2.0, 0.45, 2.0, 0.0, 1.0, 1.0, 0.42);
  for (std::size_t k = 5; k < flock.fieldlines.size(); ++k) {
    flock.fieldlines[k].b_max[0] = 2.5 + 0.01 * static_cast<double>(k);
  }
  sc::get_non_omnigenous_remainder(flock, field, 20, 0.7);
}

TEST(PerLineThreads, StopInALineGivesTheSerialOutput) {
  const auto serial = vorn_test::run_in_child([] {
    const vorn::parallel::scoped_num_threads use(1);
    stop_in_remainder();
  });
  EXPECT_EQ(serial.exit_status, 1);
  EXPECT_NE(serial.output.find(vorn_test::record_line({"B: ", 2.55})), std::string::npos)
      << serial.output;
  EXPECT_EQ(serial.output.substr(serial.output.size() - 12), "ERROR STOP \n");
  for (int round = 0; round < 40; ++round) {
    const auto threaded = vorn_test::run_in_child([round] {
      const vorn::parallel::scoped_num_threads use(2 + round % 3);
      stop_in_remainder();
    });
    ASSERT_EQ(threaded.exit_status, serial.exit_status) << "round " << round;
    ASSERT_EQ(threaded.output, serial.output) << "round " << round;
  }
}

}  // namespace
