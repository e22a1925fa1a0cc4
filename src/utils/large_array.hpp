// Storage for the large numerical tables (spline data of whole grids).
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace vorn::memory {

// Storage of the large coefficient tables: fresh pages straight from the
// operating system for large blocks, and resize() leaves the
// elements uninitialised, because the spline construction writes every
// coefficient anyway. This saves one full pass over hundreds of megabytes.
namespace detail {
void* allocate_large(std::size_t bytes);
void deallocate_large(void* p, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::deallocate_large(p, n * sizeof(T)); }

  // Default-initialisation (no zero fill) for resize(n).
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeArrayAllocator<U>&) const noexcept {
    return true;
  }
};

// A large table of doubles; use assign(n, 0.0) for zeros, resize(n) for
// storage that is written completely afterwards.
using LargeArray = std::vector<double, LargeArrayAllocator<double>>;

// Gives the whole pages inside [begin, end) of an array back to the operating
// system while the array stays allocated: for the parts of a large table
// that a computation has passed and will not read again (they read as zeros
// afterwards). Pages the range only partly covers are kept.
void release_pages(const double* begin, const double* end) noexcept;

}  // namespace vorn::memory
