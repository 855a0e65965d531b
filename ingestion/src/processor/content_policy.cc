/*
 * Builds a policy error's message from a prefix chosen by the code, then the error's inner detail;
 * a code the switch does not name gets a fallback prefix.
 */
#include "ingestion/processor/content_policy.h"

namespace ingestion::processor {

std::string_view text(PolicyErrc code) noexcept {
  switch (code) {
    case PolicyErrc::ForbiddenContent: return "Forbidden content detected: ";
  }
  return "unknown policy error: ";
}

std::string message(const PolicyError& e) {
  std::string out(text(e.code));
  out += e.inner;
  return out;
}

}  // namespace ingestion::processor
