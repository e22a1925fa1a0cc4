#include "utils/report.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorn::report {

namespace {

std::function<void()>& flush_hook() {
  static std::function<void()> hook;
  return hook;
}

void run_flush_hook() {
  auto& hook = flush_hook();
  if (hook) hook();
}

std::string right_justify(std::string_view s, std::size_t width) {
  if (s.size() >= width) return std::string(s);
  return std::string(width - s.size(), ' ') + std::string(s);
}

thread_local captured_output* t_capture = nullptr;

// The host's record stream, or nullptr for standard output.
std::atomic<std::FILE*> g_record_stream{nullptr};

std::FILE* records_out() {
  std::FILE* stream = g_record_stream.load(std::memory_order_acquire);
  return stream != nullptr ? stream : stdout;
}

// The text of one or more records, written with the host's buffered output
// flushed first.
void put_records(const std::string& text) {
  if (t_capture) {
    t_capture->records += text;
    return;
  }
  run_flush_hook();
  std::FILE* out = records_out();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Everything written so far, before a stop text or the end of the process.
void flush_all() {
  std::fflush(records_out());
  std::fflush(stdout);
}

// A stop while capturing: remembered with what it would have written, and
// thrown to the parallel loop that owns the capture.
[[noreturn]] void capture_stop(int status, std::string stderr_text) {
  t_capture->stopped = true;
  t_capture->exit_status = status;
  t_capture->stop_text += stderr_text;
  throw stop_request{};
}

}  // namespace

std::string format_real(double x) {
  constexpr int kDigits = 17;  // significant digits of an 8-byte real
  if (std::isnan(x)) return right_justify("NaN", 25);
  if (std::isinf(x)) return right_justify(x > 0 ? "Infinity" : "-Infinity", 25);

  char buf[64];
  // The decimal exponent after rounding to 17 significant digits decides
  // between fixed and exponent form (0.1 <= |x| < 1e17 is fixed).
  int exponent = 0;
  if (x != 0.0) {
    std::snprintf(buf, sizeof buf, "%.*e", kDigits - 1, x);
    const char* e = std::strchr(buf, 'e');
    exponent = std::atoi(e + 1);
  }
  if (exponent >= -1 && exponent < kDigits) {
    std::snprintf(buf, sizeof buf, "%.*f", kDigits - 1 - exponent, x);
    std::string s = buf;
    if (s.find('.') == std::string::npos) s += '.';
    return right_justify(s, 20) + "     ";
  }
  std::snprintf(buf, sizeof buf, "%.*e", kDigits - 1, x);
  std::string s = buf;
  const auto epos = s.find('e');
  std::string mantissa = s.substr(0, epos);
  const char sign = s[epos + 1];
  int magnitude = std::abs(std::atoi(s.c_str() + epos + 1));
  std::snprintf(buf, sizeof buf, "E%c%03d", sign, magnitude);
  return right_justify(mantissa + buf, 25);
}

std::string format_integer(std::int32_t i) {
  return right_justify(std::to_string(i), 11);
}

std::string format_record(std::span<const Item> items) {
  std::string line = " ";
  bool first = true;
  bool previous_text = false;
  for (const Item& item : items) {
    const bool text = item.kind == Item::Kind::text;
    if (!first && !(text && previous_text)) line += ' ';
    switch (item.kind) {
      case Item::Kind::text: line += item.text; break;
      case Item::Kind::real: line += format_real(item.real); break;
      case Item::Kind::integer: line += format_integer(item.integer); break;
      case Item::Kind::logical: line += item.logical ? 'T' : 'F'; break;
    }
    first = false;
    previous_text = text;
  }
  return line;
}

void write_record(std::span<const Item> items) {
  std::string line = format_record(items);
  line += '\n';
  put_records(line);
}

void set_record_stream(std::FILE* stream) { g_record_stream.store(stream, std::memory_order_release); }

std::FILE* record_stream() { return g_record_stream.load(std::memory_order_acquire); }

[[noreturn]] void exit_process(int status) {
  if (t_capture) capture_stop(status, "");
  run_flush_hook();
  flush_all();
  std::fflush(stderr);
  // _Exit: no static destructors or atexit handlers of a host interpreter
  // run on a half-finished computation.
  std::_Exit(status);
}

[[noreturn]] void error_stop() { error_stop(""); }

[[noreturn]] void error_stop(std::string_view message) {
  std::string line = "ERROR STOP ";
  line += message;
  line += '\n';
  if (t_capture) capture_stop(1, line);
  run_flush_hook();
  flush_all();
  std::fwrite(line.data(), 1, line.size(), stderr);
  exit_process(1);
}

void set_flush_hook(std::function<void()> hook) { flush_hook() = std::move(hook); }

capture_scope::capture_scope(captured_output& out) : previous_(t_capture) { t_capture = &out; }
capture_scope::~capture_scope() { t_capture = previous_; }

captured_output* active_capture() { return t_capture; }

void release(const captured_output& out) {
  if (!out.records.empty()) put_records(out.records);
  if (!out.stopped) return;
  if (t_capture) capture_stop(out.exit_status, out.stop_text);
  run_flush_hook();
  flush_all();
  if (!out.stop_text.empty()) {
    std::fwrite(out.stop_text.data(), 1, out.stop_text.size(), stderr);
  }
  exit_process(out.exit_status);
}

}  // namespace vorn::report
