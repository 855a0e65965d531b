#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ingestion::processor {

enum class PolicyErrc : std::uint8_t {
  ForbiddenContent = 1,  // inner: the policy's reason
};

// The one table of fixed texts; each is the prefix before the inner text.
std::string_view text(PolicyErrc code) noexcept;

struct PolicyError {
  PolicyErrc code;
  std::string inner;

  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

// text(e.code) + e.inner, e.g. "Forbidden content detected: secrets".
std::string message(const PolicyError& e);

// Filters a document's text before it is chunked. Held by the ingestion processor and called from
// concurrent ingests: implementations must be thread-safe.
class ContentPolicy {
 public:
  virtual ~ContentPolicy() = default;
  // The text to chunk in place of `text` (borrowed for the call), or the reason for refusing it.
  [[nodiscard]] virtual std::expected<std::string, PolicyError> apply(std::string_view text) const = 0;
};

// The installed policy: every text passes unchanged.
class PassThroughContentPolicy final : public ContentPolicy {
 public:
  [[nodiscard]] std::expected<std::string, PolicyError> apply(std::string_view text) const override {
    return std::string(text);
  }
};

}  // namespace ingestion::processor
