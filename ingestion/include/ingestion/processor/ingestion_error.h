#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ingestion::processor {

// The error of every ingestion operation. Codes are in this order; the numbers are stable.
enum class IngestionErrc : std::uint8_t {
  Storage = 0,             // inner: the repository error's text
  UnsupportedContentType,  // inner: the declared MIME type, unchanged
  InvalidUtf8,             // no inner
  ContentExtraction,       // inner: what could not be extracted ("pdf", or the media hint text)
  Policy,                  // inner: the content policy error's text
  JobQueue,                // inner: the job queue's error text; no operation of this system produces it
  IdempotencyConflict,     // inner: the in-flight key
  Authorization,           // inner: the access error's text
  Authentication,          // inner: the authentication error's text; never produced here
  Governance,              // inner: the governance error's text
  AuditSink,               // inner: the audit error's text
  TooLarge,                // no inner: the metadata copied into every chunk would not fit one log frame
};

// The one table of fixed texts; each is the prefix before the inner text.
std::string_view text(IngestionErrc code) noexcept;

// Wrapped errors of other components (repository, access, governance, audit, job queue) are kept
// as their display text: callers only display them or write them to an audit event.
struct IngestionError {
  IngestionErrc code;
  std::string inner;

  friend bool operator==(const IngestionError&, const IngestionError&) = default;
};

// text(e.code) + e.inner, e.g. "Unsupported content type: application/zip".
std::string message(const IngestionError& e);

}  // namespace ingestion::processor
