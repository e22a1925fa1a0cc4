// Helpers shared by every C++ test folder: where the test data lives, the
// records as the report module writes them, exact expectations on fatal
// stops (standard output joined to standard error inside a death test), and
// a run of a piece of code in a child process with its whole output kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>

#include "utils/report.hpp"

namespace vorn_test {

// A file of the repository's test data, e.g. data_path("vmec/wout_x.nc").
inline std::string data_path(const std::string& relative) {
  return std::string(VORN_TEST_DATA_DIR) + "/" + relative;
}

// One record as the report module writes it, without its line feed.
inline std::string record(std::initializer_list<vorn::report::Item> items) {
  return vorn::report::format_record(
      std::span<const vorn::report::Item>(items.begin(), items.size()));
}

// The same with its line feed, to be joined into a whole output.
inline std::string record_line(std::initializer_list<vorn::report::Item> items) {
  return record(items) + "\n";
}

// Text matched literally inside a regular expression.
inline std::string escape_regex(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The whole output of a plain error stop after the given records (lines
// without their line feeds), as an anchored regular expression.
inline std::string stop_after(std::initializer_list<std::string> records) {
  std::string all;
  for (const auto& r : records) all += r + "\n";
  all += "ERROR STOP \n";
  std::string regex = "^";
  regex += escape_regex(all);
  regex += '$';
  return regex;
}

// Inside a death test: standard output onto standard error, so that the
// records written before a stop and the stop line are seen in order.
inline void join_stdout_to_stderr() {
  std::fflush(stdout);
  dup2(2, 1);
}

// Matches exactly the given output (whole records with their line feeds)
// followed by the plain stop line.
inline testing::Matcher<const std::string&> output_then_stop(const std::string& records) {
  return testing::Matcher<const std::string&>(records + "ERROR STOP \n");
}

// What a child process left: its exit status (-1 when it did not exit
// normally) and its standard output and standard error, joined in order.
struct child_output {
  int exit_status = -1;
  std::string output;
};

// Runs f in a forked child with standard output and standard error sent to
// one pipe; a child that returns from f exits with status 0. Lets a test
// compare the complete output of two runs that each end the process.
template <class F>
child_output run_in_child(F f) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  close(fds[1]);
  child_output out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.output.append(buffer, got);
  close(fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    out.exit_status = WEXITSTATUS(status);
  }
  return out;
}

}  // namespace vorn_test

// The statement must end the process with exit status 1, standard output
// and standard error together matching the regular expression.
#define VORN_EXPECT_STOP(statement, regex)   \
  EXPECT_EXIT(                               \
      {                                      \
        vorn_test::join_stdout_to_stderr();  \
        statement;                           \
      },                                     \
      testing::ExitedWithCode(1), regex)

// The statement (commas allowed) must end the process with exit status 1
// after writing exactly the given records (record_line(...) joined).
#define VORN_EXPECT_STOP_EXACTLY(records, ...)                                          \
  EXPECT_EXIT(                                                                          \
      {                                                                                 \
        vorn_test::join_stdout_to_stderr();                                             \
        __VA_ARGS__;                                                                    \
      },                                                                                \
      testing::ExitedWithCode(1), vorn_test::output_then_stop(records))
