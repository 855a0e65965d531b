/*
 * Turns an ingestion error into its message: a prefix chosen by the code, then the error's inner
 * detail; a code the switch does not name gets a fallback prefix.
 */
#include "ingestion/processor/ingestion_error.h"

namespace ingestion::processor {

std::string_view text(IngestionErrc code) noexcept {
  switch (code) {
    case IngestionErrc::Storage: return "Storage error: ";
    case IngestionErrc::UnsupportedContentType: return "Unsupported content type: ";
    // This prefix has no trailing separator; like TooLarge, the places shown that raise it give an
    // empty inner text.
    case IngestionErrc::InvalidUtf8: return "Invalid UTF-8 content";
    case IngestionErrc::ContentExtraction: return "Content extraction failed: ";
    case IngestionErrc::Policy: return "Policy error: ";
    case IngestionErrc::JobQueue: return "Job Queue error: ";
    // The inner text of this error is the conflicting key, so the message ends with that key.
    case IngestionErrc::IdempotencyConflict: return "Idempotency conflict: processing already in progress for key ";
    case IngestionErrc::Authorization: return "Authorization error: ";
    case IngestionErrc::Authentication: return "Authentication error: ";
    case IngestionErrc::Governance: return "Governance error: ";
    case IngestionErrc::AuditSink: return "Audit sink record failed: ";
    case IngestionErrc::TooLarge: return "Request too large: its metadata repeated in every chunk exceeds the log frame size limit";
  }
  return "unknown ingestion error: ";
}

std::string message(const IngestionError& e) {
  std::string out(text(e.code));
  out += e.inner;
  return out;
}

}  // namespace ingestion::processor
