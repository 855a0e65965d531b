#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Byte-level helpers over UTF-8 text. A character is one Unicode scalar value: a lead byte and the
// continuation bytes after it. On ill-formed text every helper stays within bounds and treats each
// byte that is not a continuation byte as the start of one character.
namespace core::text {

inline bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::span<const std::byte> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` as UTF-8 text, each ill-formed sequence (its maximal valid prefix, or one byte) replaced by
// U+FFFD; well-formed input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Number of characters: the bytes that are not continuation bytes.
std::size_t count_chars(std::string_view text) noexcept;

// The position `count` characters after `pos`, or text.size() when the text ends first.
std::size_t advance_chars(std::string_view text, std::size_t pos, std::size_t count) noexcept;

// The position where the last `count` characters of `text` begin (0 when it has fewer).
std::size_t last_chars_begin(std::string_view text, std::size_t count) noexcept;

}  // namespace core::text
