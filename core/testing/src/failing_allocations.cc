/*
 * Replaces the program's allocators so that a living FailingAllocations can make chosen
 * allocations fail. The constructor stores its settings in process-wide atomics and arms them
 * last. Every replaced operator new, aligned_alloc and the OpenSSL hooks ask should_fail, which
 * counts an allocation only while armed and only when it is of the kind being counted. They then
 * allocate through malloc or posix_memalign, so every delete form and OpenSSL's free release with
 * free. As the state is global, a second object made while one lives replaces its settings, and
 * either destructor disarms counting.
 */
#include "core/testing/failing_allocations.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

namespace core::testing {

namespace {

std::atomic<bool> armed{false};
std::atomic<Counted> counted_kind{Counted::NewAndOpenSsl};
std::atomic<std::size_t> asked_so_far{0};
std::atomic<std::size_t> fail_from{0};
std::atomic<std::size_t> fail_count{0};

bool should_fail(Counted kind) noexcept {
  // The acquire load pairs with the constructor's release store, so a thread that sees armed also
  // sees that object's from, count and kind.
  if (!armed.load(std::memory_order_acquire) || counted_kind.load(std::memory_order_relaxed) != kind) return false;
  const std::size_t asked = asked_so_far.fetch_add(1, std::memory_order_relaxed);
  const std::size_t from = fail_from.load(std::memory_order_relaxed);
  // Each counted call takes the next index: with after 2 and count 1, calls 0 and 1 succeed, call
  // 2 fails, and calls 3 onward succeed again.
  return asked >= from && asked - from < fail_count.load(std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (should_fail(Counted::NewAndOpenSsl)) return nullptr;
  // Size 0 becomes 1 so that a zero-byte new still gets a distinct non-null block; malloc may
  // return null for 0, which allocate_or_throw would turn into bad_alloc.
  if (size == 0) size = 1;
  // The plain forms pass alignment 0, which malloc already meets; only over-aligned requests go to
  // posix_memalign.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* out = nullptr;
  return ::posix_memalign(&out, alignment, size) == 0 ? out : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* out = allocate(size, alignment);
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

void* openssl_malloc(std::size_t size, const char*, int) { return allocate(size, 0); }

void* openssl_realloc(void* p, std::size_t size, const char*, int) {
  // A null pointer is a fresh allocation and is counted there; size 0 frees the block without
  // counting.
  if (p == nullptr) return allocate(size, 0);
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  // A failure leaves p untouched and still owned by the caller, as a failed realloc does.
  return should_fail(Counted::NewAndOpenSsl) ? nullptr : std::realloc(p, size);
}

void openssl_free(void* p, const char*, int) { std::free(p); }

void* aligned_allocate(std::size_t alignment, std::size_t size) noexcept {
  if (should_fail(Counted::AlignedAlloc)) return nullptr;
  void* out = nullptr;
  // posix_memalign rejects an alignment smaller than a pointer, so the alignment is raised to
  // sizeof(void*).
  return ::posix_memalign(&out, std::max(alignment, sizeof(void*)), size == 0 ? 1 : size) == 0 ? out : nullptr;
}

// Set as the test program starts, before OpenSSL's first allocation.
struct OpenSslAllocator {
  // A namespace-scope object, so the hooks are set during static initialisation, before main runs.
  OpenSslAllocator() { static_cast<void>(CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free)); }
} openssl_allocator;

}  // namespace

FailingAllocations::FailingAllocations(std::size_t after, Counted counted, std::size_t count) {
  fail_from.store(after);
  fail_count.store(count);
  counted_kind.store(counted);
  // Resetting the counter makes `after` count from this construction; arming last publishes the
  // other stores.
  asked_so_far.store(0);
  armed.store(true, std::memory_order_release);
}

FailingAllocations::~FailingAllocations() { armed.store(false, std::memory_order_release); }

std::size_t FailingAllocations::asked() const { return asked_so_far.load(); }

// True once a counted allocation reached index `after`: with after 2, three allocations asked
// gives true.
bool FailingAllocations::failed_any() const { return asked_so_far.load() > fail_from.load(); }

}  // namespace core::testing

using core::testing::aligned_allocate;
using core::testing::allocate;
using core::testing::allocate_or_throw;

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return aligned_allocate(alignment, size);
}

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
// Every form frees with free because every new form above allocates with malloc or posix_memalign.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
