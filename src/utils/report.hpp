// The library's only channel to the outside world: message records on the
// record stream (standard output unless the host sets another), fatal stops,
// and the process exit. No other code prints or ends the process.
//
// A message record is written the way a list-directed PRINT of the reference
// Fortran compiler writes it: the record starts with one blank, texts are
// written as they are, every other item is preceded by one separator blank
// and written in its fixed field:
//   - 8-byte reals in a 25-character field with 17 significant digits, in
//     fixed form for 0.1 <= |x| < 1e17 (the last 5 characters blank) and in
//     exponent form (E+ddd) otherwise; NaN and +-Infinity right-justified;
//   - 32-bit integers right-justified in 11 characters;
//   - logicals as T or F.
// Two texts in a row are joined without a separator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn::report {

// One item of a record.
struct Item {
  enum class Kind { text, real, integer, logical };
  Kind kind;
  std::string_view text{};
  double real = 0.0;
  std::int32_t integer = 0;
  bool logical = false;

  Item(const char* t) : kind(Kind::text), text(t) {}
  Item(std::string_view t) : kind(Kind::text), text(t) {}
  Item(const std::string& t) : kind(Kind::text), text(t) {}
  Item(double x) : kind(Kind::real), real(x) {}
  Item(std::int32_t i) : kind(Kind::integer), integer(i) {}
  Item(bool b) : kind(Kind::logical), logical(b) {}
  // Other arithmetic types must be converted explicitly, so that a record
  // never silently prints a size_t or a float in the wrong field.
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, double> &&
             !std::is_same_v<T, std::int32_t> && !std::is_same_v<T, bool>)
  Item(T) = delete;
};

// Formatting of single items and whole records (no output).
std::string format_real(double x);        // the 25-character field
std::string format_integer(std::int32_t i);  // the 11-character field
std::string format_record(std::span<const Item> items);

// Builds the items of a record from a mixed argument list; arrays of reals
// or integers (std::vector or std::span) contribute one item per element.
namespace detail {
inline void append(std::vector<Item>& out, const Item& item) { out.push_back(item); }
inline void append(std::vector<Item>& out, std::span<const double> xs) {
  for (double x : xs) out.emplace_back(x);
}
inline void append(std::vector<Item>& out, const std::vector<double>& xs) {
  append(out, std::span<const double>(xs));
}
inline void append(std::vector<Item>& out, std::span<const std::int32_t> xs) {
  for (std::int32_t x : xs) out.emplace_back(x);
}
inline void append(std::vector<Item>& out, const std::vector<std::int32_t>& xs) {
  append(out, std::span<const std::int32_t>(xs));
}
template <class... Args>
std::vector<Item> items(const Args&... args) {
  std::vector<Item> out;
  out.reserve(sizeof...(Args));
  (append(out, args), ...);
  return out;
}
}  // namespace detail

// Writes one record (a line) to the record stream and flushes it.
void write_record(std::span<const Item> items);

// The stream the records go to; nullptr (the default) is standard output.
// A host that keeps the records apart from the process's own output (the
// Python extension, which relays them to its logger) points it at a stream
// of its own around its calls: other threads and libraries that write to
// standard output meanwhile keep their output. The stream must stay open
// while it is set; it is read once per record, so a record never splits.
void set_record_stream(std::FILE* stream);
std::FILE* record_stream();

template <class... Args>
void write(const Args&... args) {
  const auto list = detail::items(args...);
  write_record(list);
}

// A warning is a record whose text starts with "warning" or "Warning"; the
// computation goes on.
template <class... Args>
void warning(const Args&... args) {
  write(args...);
}

// Plain error stop: "ERROR STOP " and a line feed on standard error, exit
// status 1.
[[noreturn]] void error_stop();
// Error stop with its own message: "ERROR STOP <message>" on standard error.
[[noreturn]] void error_stop(std::string_view message);

// Explanation record, then the plain error stop.
template <class... Args>
[[noreturn]] void fatal(const Args&... args) {
  write(args...);
  error_stop();
}

// Ends the process with the given exit status after flushing every stream.
[[noreturn]] void exit_process(int status);

// A hook run before any record is written and before the process ends, so
// that a host (the Python interpreter) can flush its own buffered output
// first and the order of everything the user sees is kept.
void set_flush_hook(std::function<void()> hook);

// Output held back for the parallel loop. While a capture is active on a
// thread, the records written on that thread go into it instead of the record
// stream, and a stop (error_stop, exit_process, fatal) is recorded there and
// thrown as stop_request instead of ending the process, so that the calling
// thread can write everything in the serial order and then stop itself.
struct captured_output {
  std::string records;    // the text the records would have put on the record stream
  bool stopped = false;   // a stop was reached
  int exit_status = 0;    // its exit status
  std::string stop_text;  // and what it would have put on standard error
  int failed_checks = 0;  // sanity checks failed in unsafe mode
};

// Thrown by a stop while a capture is active. Not derived from
// std::exception, so that no handler for ordinary errors takes it.
struct stop_request {};

// Makes `out` the active capture of the calling thread for its lifetime.
class capture_scope {
 public:
  explicit capture_scope(captured_output& out);
  ~capture_scope();
  capture_scope(const capture_scope&) = delete;
  capture_scope& operator=(const capture_scope&) = delete;

 private:
  captured_output* previous_;
};

// The active capture of the calling thread, or nullptr.
captured_output* active_capture();

// Writes held-back records as write_record would have (flush hook first);
// when the capture holds a stop, performs it. Runs on the calling thread,
// which may itself be capturing (a nested loop).
void release(const captured_output& out);

}  // namespace vorn::report
