/*
 * Writes JSON values compactly, with no spaces, recursing through arrays and objects. Strings and
 * keys go through the library's own dump with invalid UTF-8 replaced. Doubles take the shortest
 * to_chars form with the exponent trimmed. Both JSON flavours share one template, so ordered
 * objects keep their insertion order.
 */
#include "core/json/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace core::json {

namespace {

// nlohmann's own number writer pads exponents to two digits and keeps their "+" ("1e-07",
// "3.4028234663852886e+38"); std::to_chars gives the shortest digits, which are kept, and only
// the exponent is rewritten.
void append_double(std::string& out, double value) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  // 32 bytes hold every double's shortest form (at most 24), so to_chars cannot run out of room.
  if (ec != std::errc{}) {
    out += "null";
    return;
  }
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // A whole double still reads as floating point: to_chars gives "3" for 3.0, which is written
    // as "3.0".
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // The mantissa and "e" are kept, then the exponent loses its "+" and leading zeros, with at
  // least one digit staying: "1e-07" becomes "1e-7" and "1e+22" becomes "1e22".
  out += text.substr(0, e + 1);
  std::string_view exponent = text.substr(e + 1);
  if (exponent.starts_with('+')) {
    exponent.remove_prefix(1);
  } else if (exponent.starts_with('-')) {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

template <typename Json>
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded: out += "null"; return;
    case nlohmann::detail::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float: append_double(out, value.template get<double>()); return;
    case nlohmann::detail::value_t::string:
      // The string is wrapped as a new JSON value so that dump quotes and escapes it; with
      // ensure_ascii off, non-ASCII text stays as UTF-8.
      out += Json(value.template get_ref<const std::string&>())
                 .dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
      return;
    case nlohmann::detail::value_t::binary:
      // Binary values are left entirely to the library's own dump.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      // Keys are escaped the same way as strings, and members come in the container's iteration
      // order.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string write_compact(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write_compact(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace core::json
