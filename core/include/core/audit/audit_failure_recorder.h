#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/audit/audit_error.h"

namespace core::audit {

// Where a producer reports that its audit sink refused an event. Each producer (an ingestion
// processor, a query engine) owns one. Thread-safe.
class AuditFailureRecorder {
 public:
  // Counts the failure, keeps its text as the last failure and logs an error event
  // "audit sink record failed" with the field "error". Cannot fail.
  void record_failure(const AuditError& error);

  // Diagnostic state: the number of failures recorded and the text of the last one.
  std::uint64_t failure_count() const noexcept { return failures_.load(std::memory_order_relaxed); }
  std::optional<std::string> last_failure() const;

 private:
  std::atomic<std::uint64_t> failures_{0};
  mutable std::mutex mu_;
  std::optional<std::string> last_failure_;  // Guarded by mu_.
};

}  // namespace core::audit
