#pragma once

#include <cstddef>
#include <string_view>

// White space is the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, matched by their UTF-8 encodings.
// Bytes that are not valid UTF-8 count as text, never as white space. None of these can fail.
namespace core::text {

// The byte length of the White_Space character at `pos`, or 0 when there is none there (also when
// `pos` is at or past the end).
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept;

// The byte length of the White_Space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept;

// The first position at or after `pos` that does not start a White_Space character.
std::size_t skip_white_space(std::string_view text, std::size_t pos) noexcept;

// `s` without its leading and trailing White_Space characters. Borrows from `s`.
std::string_view trim_white_space(std::string_view s) noexcept;

// True when `s` is empty once its leading and trailing White_Space characters are removed.
inline bool is_blank(std::string_view s) noexcept { return skip_white_space(s, 0) == s.size(); }

}  // namespace core::text
