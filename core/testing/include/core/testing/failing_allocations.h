#pragma once

#include <cstddef>

// Allocations that fail on purpose, for tests of code that must hold up when memory runs out. A test
// program that uses this class has operator new and delete replaced (every form, on malloc): while
// a FailingAllocations lives, every allocation through operator new from the `after`-th on (0
// fails the first) throws std::bad_alloc, or returns null for the nothrow forms, on every thread.
// Memory the C library allocates itself (malloc, the exception runtime) is not counted.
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
