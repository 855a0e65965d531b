#pragma once

#include <string_view>

namespace core::text {

// `s` without its leading and trailing Unicode White_Space characters (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8. Bytes
// that are not valid UTF-8 count as text, never as white space. Borrows from `s`; cannot fail.
std::string_view trim_white_space(std::string_view s) noexcept;

}  // namespace core::text
