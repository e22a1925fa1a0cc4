/*
 * Pins down, character by character, the text that the report functions make of reals, integers,
 * logicals and strings, and the way the stop functions end the process. Formatting is checked on
 * returned strings, writing through a captured stdout or a temporary stream, and stopping in child
 * processes whose exit code and stderr are matched. The record stream, the unsafe mode and the
 * failed-check counter are set through free functions and outlive a test, so the tests that change
 * them put them back before they end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "utils/error_handling.hpp"
#include "utils/report.hpp"
#include "support.hpp"

using vorn::report::Item;
using vorn::report::format_record;

namespace {

struct RealCase {
  double x;
  const char* line;
};

// Lines as the reference compiler prints a single 8-byte real.
const RealCase kReals[] = {
    {0.0, "   0.0000000000000000     "},
    {-0.0, "  -0.0000000000000000     "},
    {1.0, "   1.0000000000000000     "},
    {-1.0, "  -1.0000000000000000     "},
    {0.1, "  0.10000000000000001     "},
    {0.5, "  0.50000000000000000     "},
    {3.141592653589793, "   3.1415926535897931     "},
    {0.099, "   9.9000000000000005E-002"},
    {1.5625e-8, "   1.5624999999999999E-008"},
    {1.2345678901234568e17, "   1.2345678901234568E+017"},
    {1e15, "   1000000000000000.0     "},
    {9.9999999999999e15, "   9999999999999900.0     "},
    {1e16, "   10000000000000000.     "},
    {1e-300, "   1.0000000000000000E-300"},
    {-2.5e-5, "  -2.5000000000000001E-005"},
    {2.220446049250313e-16, "   2.2204460492503131E-016"},
    {30.0, "   30.000000000000000     "},
    {1.7976931348623157e308, "   1.7976931348623157E+308"},
    {0.7235731408999975, "  0.72357314089999747     "},
    {std::numeric_limits<double>::quiet_NaN(), "                       NaN"},
    {std::numeric_limits<double>::infinity(), "                  Infinity"},
    {-std::numeric_limits<double>::infinity(), "                 -Infinity"},
    {-0.5, " -0.50000000000000000     "},
    {-0.1, " -0.10000000000000001     "},
    {-0.72357314089999747, " -0.72357314089999747     "},
    {0.25, "  0.25000000000000000     "},
    {100.5, "   100.50000000000000     "},
    {-123.456, "  -123.45600000000000     "},
    {0.09999999999999999, "   9.9999999999999992E-002"},
    {-9.99999999999e-2, "  -9.9999999999900002E-002"},
    {12345678.9, "   12345678.900000000     "},
    {-1e16, "  -10000000000000000.     "},
    {5e-324, "   4.9406564584124654E-324"},
};

// The table brackets the switch between notations: 0.1 and 1e16 print in fixed form,
// 0.09999999999999999 and 1.2345678901234568e17 with an exponent. Zero stays fixed and keeps its
// sign.
TEST(Report, RealsMatchTheReferenceCompiler) {
  for (const auto& c : kReals) {
    EXPECT_EQ(vorn_test::record({c.x}), c.line) << "value " << c.x;
  }
}

TEST(Report, IntegersLogicalsTextsAndSeparators) {
  // An integer takes 12 columns, right-aligned; the smallest 32-bit value needs 11 of them and
  // still leaves one blank in front.
  EXPECT_EQ(vorn_test::record({std::int32_t{5}}), "           5");
  EXPECT_EQ(vorn_test::record({std::numeric_limits<std::int32_t>::min()}), " -2147483648");
  EXPECT_EQ(vorn_test::record({std::int32_t{2147483647}}), "  2147483647");
  EXPECT_EQ(vorn_test::record({std::int32_t{-7}}), "          -7");
  EXPECT_EQ(vorn_test::record({true, false}), " T F");
  EXPECT_EQ(vorn_test::record({"R =", 2.5}), " R =   2.5000000000000000     ");
  // Neighbouring texts join without a blank, but a text after a number gets one, as the "y" below
  // shows.
  EXPECT_EQ(vorn_test::record({"abc", "def"}), " abcdef");
  EXPECT_EQ(vorn_test::record({"sign_sqrtg =", std::int32_t{2}}), " sign_sqrtg =           2");
  EXPECT_EQ(vorn_test::record({1.0, 2.0}), "   1.0000000000000000        2.0000000000000000     ");
  EXPECT_EQ(vorn_test::record({"x", std::int32_t{1}, "y"}), " x           1 y");
  // The gap before B_min is 7 blanks: 5 that end the real, 1 separator and 1 from the text itself.
  EXPECT_EQ(vorn_test::record({"B_max = ", 1.5, " B_min = ", 0.5}),
            " B_max =    1.5000000000000000       B_min =   0.50000000000000000     ");
  EXPECT_EQ(vorn_test::record({std::int32_t{1}, std::int32_t{2}}), "           1           2");
  EXPECT_EQ(vorn_test::record({"text"}), " text");
  EXPECT_EQ(vorn_test::record({""}), " ");
  EXPECT_EQ(vorn_test::record({"M_pol: ", 2.0}), " M_pol:    2.0000000000000000     ");
  EXPECT_EQ(vorn_test::record({"provided n: ", std::int32_t{2}}), " provided n:            2");
  EXPECT_EQ(vorn_test::record({"abs(M_pol*iota - N_tor) = ", 0.0}),
            " abs(M_pol*iota - N_tor) =    0.0000000000000000     ");
}

TEST(Report, ArraysGiveOneItemPerElement) {
  const std::vector<double> grid{0.0, 0.5, 1.0};
  // The label and the three elements become separate items, so the vector prints as if its values
  // had been passed one by one.
  const auto items = vorn::report::detail::items("eta_grid = ", grid);
  EXPECT_EQ(format_record(items),
            " eta_grid =    0.0000000000000000       0.50000000000000000        1.0000000000000000     ");
}

TEST(ReportDeathTest, PlainStopWritesRecordsThenErrorStop) {
  // The pattern sees only the child's stderr. Being anchored at both ends, it also fails if the
  // record lands there instead of on stdout.
  EXPECT_EXIT(
      {
        vorn::report::write("Error in linspace: n must be at least 2.");
        vorn::report::error_stop();
      },
      testing::ExitedWithCode(1), "^ERROR STOP \n$");
  // The text of a record is checked here in the parent process, where stdout can be captured; the
  // written line adds a newline.
  testing::internal::CaptureStdout();
  vorn::report::write("visible", std::int32_t{3});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " visible           3\n");
}

TEST(Report, RecordsGoToTheRecordStreamAndBackToStdout) {
  // A host's own stream takes the records; standard output keeps nothing of
  // them, and resetting the stream gives standard output back.
  std::FILE* own = std::tmpfile();
  ASSERT_NE(own, nullptr);
  // A null stream stands for standard output, and this must hold before the test changes it.
  EXPECT_EQ(vorn::report::record_stream(), nullptr);
  testing::internal::CaptureStdout();
  vorn::report::set_record_stream(own);
  vorn::report::write("to the host", std::int32_t{7});
  // The reset must come before the stream is closed below, or later records would go to a closed
  // file.
  vorn::report::set_record_stream(nullptr);
  vorn::report::write("to stdout");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " to stdout\n");
  // Going from writing to reading on one stream needs a repositioning call in between.
  std::rewind(own);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, own), nullptr);
  EXPECT_STREQ(line, " to the host           7\n");
  std::fclose(own);
}

TEST(ReportDeathTest, StopWithMessage) {
  EXPECT_EXIT(vorn::report::error_stop("max_denom must be positive"), testing::ExitedWithCode(1),
              "^ERROR STOP max_denom must be positive\n$");
}

// The pattern also fixes the order: the explanation, with the leading blank of a record, comes
// before the stop line.
TEST(ReportDeathTest, FatalWritesExplanationToStdout) {
  // The explanation goes to standard output, which a death test cannot see;
  // run it in a child that redirects stdout into stderr.
  EXPECT_EXIT(
      {
        vorn_test::join_stdout_to_stderr();
        vorn::report::fatal("Integration result is NaN!");
      },
      testing::ExitedWithCode(1), "^ Integration result is NaN!\nERROR STOP \n$");
}

TEST(ErrorHandling, UnsafeModeCountsFailedChecks) {
  using namespace vorn::error_handling;
  // Must precede the failed checks, which in the default mode would end the test process with code
  // 1.
  set_unsafe_mode(true);
  reset_failed_check_counter();
  EXPECT_FALSE(did_fail_any_sanity_check());
  failed_sanity_check();
  failed_sanity_check();
  EXPECT_TRUE(did_fail_any_sanity_check());
  EXPECT_EQ(failed_check_count(), 2);
  reset_failed_check_counter();
  EXPECT_FALSE(did_fail_any_sanity_check());
  set_unsafe_mode(false);
}

TEST(ErrorHandlingDeathTest, DefaultModeStops) {
  // Set explicitly so that the outcome does not depend on which tests ran before.
  vorn::error_handling::set_unsafe_mode(false);
  EXPECT_EXIT(vorn::error_handling::failed_sanity_check(), testing::ExitedWithCode(1),
              "^ERROR STOP \n$");
}

}  // namespace
