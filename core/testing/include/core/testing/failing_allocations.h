#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

// Allocations that fail on purpose, for tests of code that must hold up when memory runs out. A test
// program that uses this class has operator new and delete replaced (every form, on malloc), C's
// aligned_alloc replaced (on posix_memalign), and OpenSSL's allocator set to one on malloc as the
// program starts (OpenSSL takes one only before its first allocation): while a FailingAllocations
// lives, `count` counted allocations from the `after`-th on (0 fails the first; every one after it
// by default), on every thread, throw std::bad_alloc, or return null for the nothrow forms,
// aligned_alloc and OpenSSL. Memory the C library allocates itself otherwise (malloc, the exception
// runtime) is never counted.
namespace core::testing {

// Which allocations a FailingAllocations counts.
enum class Counted : std::uint8_t {
  NewAndOpenSsl,  // operator new and OpenSSL's allocator
  AlignedAlloc,   // only C's aligned_alloc, through which usearch allocates its graph and buffers
};

class FailingAllocations {
 public:
  static constexpr std::size_t kEveryOneAfter = std::numeric_limits<std::size_t>::max();

  explicit FailingAllocations(std::size_t after, Counted counted = Counted::NewAndOpenSsl,
                              std::size_t count = kEveryOneAfter);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // The allocations asked for since it was made, those that failed included.
  [[nodiscard]] std::size_t asked() const;
  // Whether any of them failed.
  [[nodiscard]] bool failed_any() const;
};

}  // namespace core::testing
