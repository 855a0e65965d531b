#pragma once

#include <cstddef>

// Allocations that fail on purpose, for tests of code that must hold up when memory runs out. A test
// program that uses this class has operator new and delete replaced (every form, on malloc), and
// OpenSSL's allocator set to one on malloc as the program starts (OpenSSL takes one only before its
// first allocation): while a FailingAllocations lives, every allocation through operator new or
// OpenSSL's allocator from the `after`-th on (0 fails the first), on every thread, throws
// std::bad_alloc, or returns null for the nothrow forms and OpenSSL. Memory the C library allocates
// itself (malloc, the exception runtime) is not counted.
namespace core::testing {

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t after);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // The allocations asked for since it was made, those that failed included.
  [[nodiscard]] std::size_t asked() const;
  // Whether any of them failed.
  [[nodiscard]] bool failed_any() const;
};

}  // namespace core::testing
