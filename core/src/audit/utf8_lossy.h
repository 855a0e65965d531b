#pragma once

#include <string>
#include <string_view>

namespace core::audit {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence is replaced by U+FFFD (EF BF BD), as
// Unicode's "substitution of maximal subparts" says; valid text is copied unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace core::audit
