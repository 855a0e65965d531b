/*
 * Builds read-error messages by joining a fixed prefix for each error code with the name of the
 * offending field.
 */
#include "query/language/request_read_error.h"

#include <string>

namespace query::language {

// Every prefix ends in ": " so message can append the field directly: MissingField with field
// "query" gives "missing field: query".
std::string_view text(RequestReadErrc code) noexcept {
  switch (code) {
    case RequestReadErrc::InvalidType: return "invalid type: ";
    case RequestReadErrc::InvalidValue: return "invalid value: ";
    case RequestReadErrc::MissingField: return "missing field: ";
    case RequestReadErrc::UnknownVariant: return "unknown variant: ";
    case RequestReadErrc::InvalidLength: return "invalid length: ";
  }
  return "invalid request: ";
}

// An empty field leaves only the prefix, such as "invalid value: ".
std::string message(const RequestReadError& e) { return std::string(text(e.code)) + e.field; }

}  // namespace query::language
