// Exact-output matching for the fatal stops: the records a stop writes to
// standard output and the ERROR STOP line on standard error, as one regular
// expression for EXPECT_EXIT. The death statement redirects standard output
// onto standard error first (see VORN_EXPECT_STOP), so both appear in order.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "utils/report.hpp"

namespace vorn_test {

inline std::string escape_regex(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// One record as the report module writes it.
inline std::string rec(std::initializer_list<vorn::report::Item> items) {
  return vorn::report::format_record(std::span<const vorn::report::Item>(items.begin(), items.size()));
}

// The whole output of a plain error stop after the given records.
inline std::string stop_after(std::initializer_list<std::string> records) {
  std::string all;
  for (const auto& r : records) all += r + "\n";
  all += "ERROR STOP \n";
  std::string regex = "^";
  regex += escape_regex(all);
  regex += '$';
  return regex;
}

}  // namespace vorn_test

// Runs the statement in a death test with standard output joined to standard
// error and expects exit status 1 with exactly the given output.
#define VORN_EXPECT_STOP(statement, regex)          \
  EXPECT_EXIT(                                      \
      {                                             \
        std::fflush(stdout);                        \
        dup2(2, 1);                                 \
        statement;                                  \
      },                                            \
      testing::ExitedWithCode(1), regex)
