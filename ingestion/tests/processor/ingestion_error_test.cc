/*
 * Tests the message each IngestionErrc code produces, which is a fixed prefix followed by the
 * inner text. It also pins the integer values of the last two codes.
 */
#include "ingestion/processor/ingestion_error.h"

#include <gtest/gtest.h>

namespace ingestion::processor {
namespace {

TEST(IngestionError, EveryCodeHasItsText) {
  struct Case {
    IngestionErrc code;
    const char* inner;
    const char* text;
  };
  // InvalidUtf8 and TooLarge are given an empty inner text and print fixed sentences.
  // IdempotencyConflict places its inner text, the key, at the end of its sentence.
  constexpr Case kCases[] = {
      {IngestionErrc::Storage, "repository error: x", "Storage error: repository error: x"},
      {IngestionErrc::UnsupportedContentType, "application/zip", "Unsupported content type: application/zip"},
      {IngestionErrc::InvalidUtf8, "", "Invalid UTF-8 content"},
      {IngestionErrc::ContentExtraction, "pdf", "Content extraction failed: pdf"},
      {IngestionErrc::Policy, "Forbidden content detected: x", "Policy error: Forbidden content detected: x"},
      {IngestionErrc::JobQueue, "closed", "Job Queue error: closed"},
      {IngestionErrc::IdempotencyConflict, "k1", "Idempotency conflict: processing already in progress for key k1"},
      {IngestionErrc::Authorization, "denied", "Authorization error: denied"},
      {IngestionErrc::Authentication, "missing bearer token", "Authentication error: missing bearer token"},
      {IngestionErrc::Governance, "residency", "Governance error: residency"},
      {IngestionErrc::AuditSink, "io", "Audit sink record failed: io"},
      {IngestionErrc::TooLarge, "",
       "Request too large: its metadata repeated in every chunk exceeds the log frame size limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message(IngestionError{c.code, c.inner}), c.text);
  }
  // These asserts fail if codes are inserted or reordered ahead of AuditSink and TooLarge.
  EXPECT_EQ(static_cast<int>(IngestionErrc::AuditSink), 10);
  EXPECT_EQ(static_cast<int>(IngestionErrc::TooLarge), 11);
}

}  // namespace
}  // namespace ingestion::processor
