#pragma once

namespace core::testing {

// Whether this build runs under the address or the thread sanitizer, which slow a test about
// tenfold: long histories run a sample of their seeds or steps there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace core::testing
