#include "core/text/decimal.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace core::text {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ASCII case-insensitive equality with a lower-case `word`.
bool equals_word(std::string_view text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// Whether `text` (sign removed) is digits with at most one ".", at least one digit, then an
// optional exponent with its own optional sign and at least one digit.
bool is_decimal_number(std::string_view text) noexcept {
  std::size_t at = 0;
  std::size_t digits = 0;
  const auto skip_digits = [&] {
    while (at < text.size() && is_digit(text[at])) {
      ++at;
      ++digits;
    }
  };
  skip_digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    skip_digits();
  }
  if (digits == 0) return false;
  if (at == text.size()) return true;
  if (text[at] != 'e' && text[at] != 'E') return false;
  ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t exponent_start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at > exponent_start && at == text.size();
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<float> parse_decimal_float(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto sign = [negative](float value) { return negative ? -value : value; };
  if (equals_word(text, "inf") || equals_word(text, "infinity")) {
    return sign(std::numeric_limits<float>::infinity());
  }
  if (equals_word(text, "nan")) return sign(std::numeric_limits<float>::quiet_NaN());
  if (!is_decimal_number(text)) return std::nullopt;

  // The grammar is checked above, so from_chars reads the whole unsigned text.
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset; strtof gives the infinity or the zero the text rounds to.
    const std::string copy(text);
    value = std::strtof(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign(value);
}

}  // namespace core::text
