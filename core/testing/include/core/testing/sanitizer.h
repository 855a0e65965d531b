#pragma once

#include <cstdint>

namespace core::testing {

// Whether this build runs under the address or the thread sanitizer, which slow a test about
// tenfold: long histories run a sample of their seeds or steps there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// The bytes of the largest file the program's runtime writes while it starts, before main: the
// thread sanitizer's writes a file of its own of 512 KiB (its shadow of read-only data), so a
// file-size limit below that ends the program by SIGXFSZ before main can ignore the signal.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t kFileBytesWrittenBeforeMain = 512 * 1024;
#else
inline constexpr std::uint64_t kFileBytesWrittenBeforeMain = 0;
#endif

}  // namespace core::testing
