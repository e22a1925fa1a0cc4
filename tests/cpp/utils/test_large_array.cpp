// Large tables: storage that is only taken from the system when written, and
// whose passed parts can be given back while the table stays in use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "utils/large_array.hpp"

namespace {

using vorn::memory::LargeArray;
using vorn::memory::release_pages;

// Given back are exactly the whole pages inside the range: they read as
// zeros afterwards, and every number outside them keeps its value, also
// those sharing a page with the range's ends. Tables from both sources of
// storage (the C library below 1 MiB, fresh pages above).
TEST(LargeArray, ReleasedPagesAreTheWholePagesInsideTheRange) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const std::size_t n : {std::size_t{20000}, std::size_t{400000}}) {
    SCOPED_TRACE(n);
    LargeArray table(n);
    for (std::size_t k = 0; k < n; ++k) table[k] = 1.0 + static_cast<double>(k);
    const std::size_t begin = 1001, end = n - 777;
    release_pages(table.data() + begin, table.data() + end);
    const auto lo = (reinterpret_cast<std::uintptr_t>(table.data() + begin) + page - 1) / page * page;
    const auto hi = reinterpret_cast<std::uintptr_t>(table.data() + end) / page * page;
    ASSERT_GT(hi, lo);
    std::size_t zeros = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto at = reinterpret_cast<std::uintptr_t>(table.data() + k);
      if (at >= lo && at < hi) {
        ASSERT_EQ(table[k], 0.0) << k;
        ++zeros;
      } else {
        ASSERT_EQ(table[k], 1.0 + static_cast<double>(k)) << k;
      }
    }
    EXPECT_EQ(zeros * sizeof(double), hi - lo);
    // An empty or reversed range gives back nothing.
    table[5] = 7.0;
    release_pages(table.data() + 6000, table.data() + 10);
    release_pages(table.data() + 5, table.data() + 5);
    EXPECT_EQ(table[5], 7.0);
    EXPECT_EQ(table[500], 501.0);
  }
}

}  // namespace
