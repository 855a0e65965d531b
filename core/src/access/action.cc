/*
 * Gives each access action the name used in messages, with "Unknown" for a value outside the enum.
 */
#include "core/access/action.h"

namespace core::access {

std::string_view text(Action action) noexcept {
  switch (action) {
    case Action::Ingest: return "Ingest";
    case Action::Query: return "Query";
    case Action::Admin: return "Admin";
  }
  return "Unknown";
}

}  // namespace core::access
