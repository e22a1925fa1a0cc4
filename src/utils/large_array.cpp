#include "utils/large_array.hpp"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace vorn::memory::detail {

namespace {
// Blocks from this size on are mapped directly.
constexpr std::size_t kMapThreshold = std::size_t{1} << 20;
}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes < kMapThreshold) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Fresh pages, zeroed by the system only when first written. (Asking for
  // huge pages here made the first load of a process slower: the system
  // compacts memory to find them.)
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void deallocate_large(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes < kMapThreshold) {
    std::free(p);
  } else {
    munmap(p, bytes);
  }
}

}  // namespace vorn::memory::detail

namespace vorn::memory {

void release_pages(const double* begin, const double* end) noexcept {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (end <= begin || page == 0) return;
  const auto lo = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto hi = reinterpret_cast<std::uintptr_t>(end) / page * page;
  // Private anonymous pages read as zeros after this; nothing reads them.
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace vorn::memory
