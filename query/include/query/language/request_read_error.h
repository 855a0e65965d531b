#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace query::language {

// Why a JSON value is not a query request.
enum class RequestReadErrc : std::uint8_t {
  InvalidType = 1,  // a known key holds the wrong JSON type, or the request is neither object nor array
  InvalidValue,     // a number out of its range
  MissingField,     // "query", "time_range.from" or "time_range.to" is absent
  UnknownVariant,   // a mode name that names no variant
  InvalidLength,    // an array form with too many (or too few) elements
};

// The one table of fixed texts; each is the prefix before the field's name.
std::string_view text(RequestReadErrc code) noexcept;

struct RequestReadError {
  RequestReadErrc code;
  std::string field;  // the field's path, such as "filters.time_range.from" or "top_k"

  friend bool operator==(const RequestReadError&, const RequestReadError&) = default;
};

// text(e.code) + e.field, e.g. "invalid type: top_k".
std::string message(const RequestReadError& e);

}  // namespace query::language
