#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/utf8.h"
#include "core/audit/audit_line.h"
#include "core/audit/audit_sink.h"
#include "core/log/log.h"

namespace core::audit {

namespace {

constexpr std::string_view kTarget = "core::audit";

// The number a line starts with when it begins as the sink writes its lines: {"sequence": and
// decimal digits followed by "," or "}". A line that parses holds exactly this sequence, since a
// key given twice makes a line unparseable; other beginnings give nothing.
std::optional<std::uint64_t> leading_sequence(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"sequence":)";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc{} || end == line.data() + line.size() || (*end != ',' && *end != '}')) return std::nullopt;
  return value;
}

// The largest sequence among the lines of `contents` that parse, or 0. The lines are taken from
// the last to the first: the sink writes rising numbers, so the largest is found at once, and an
// earlier line whose leading number is not above it cannot change the result, parsed or not, so
// it is passed over unparsed. That keeps an open of a long log to one scan of its bytes.
std::uint64_t largest_sequence(std::string_view contents) {
  std::uint64_t largest = 0;
  bool ended_by_newline = false;  // a line followed by "\n" loses a "\r" before it
  for (;;) {
    const std::size_t newline = contents.rfind('\n');
    std::string_view line = contents.substr(newline == std::string_view::npos ? 0 : newline + 1);
    if (ended_by_newline && line.ends_with('\r')) line.remove_suffix(1);
    const std::optional<std::uint64_t> leading = leading_sequence(line);
    if (!line.empty() && !(leading && *leading <= largest)) {
      if (const auto event = parse_audit_line(line)) largest = std::max(largest, event->sequence);
    }
    if (newline == std::string_view::npos) break;
    contents = contents.substr(0, newline);
    ended_by_newline = true;
  }
  return largest;
}

// Marks the sink poisoned when a `record` is left by an exception (a failed allocation, or a
// throwing file in a test), as a lock whose holder died mid-change: the file may hold part of a
// line and the sequence state is not trusted any more.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > unwinding_at_entry_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  int unwinding_at_entry_ = std::uncaught_exceptions();
};

}  // namespace

std::expected<std::shared_ptr<JsonlAuditSink>, AuditError> JsonlAuditSink::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      log::error(kTarget, "cannot create audit log directory", {{"path", path.parent_path().string()}, {"errno", ec.value()}});
      return std::unexpected(AuditError::from_io(ec));
    }
  }
  auto file = open_audit_file(path);
  if (!file) {
    log::error(kTarget, "cannot open audit log", {{"path", path.string()}, {"errno", file.error().value()}});
    return std::unexpected(AuditError::from_io(file.error()));
  }
  return open_file(std::move(*file));
}

std::expected<std::shared_ptr<JsonlAuditSink>, AuditError> JsonlAuditSink::open_file(std::unique_ptr<AuditFile> file) {
  const auto size = file->size();
  if (size && *size == 0) return std::make_shared<JsonlAuditSink>(std::move(file), 0, true);
  // Without a known length the file is still read to its end: starting over at 0 would hand out
  // sequence numbers that the file already holds.
  if (!size) log::swallow(kTarget, "cannot read audit log length; reading it whole", size.error().message());

  auto contents = file->read_all();
  if (!contents) {
    log::error(kTarget, "cannot read audit log", {{"errno", contents.error().value()}});
    return std::unexpected(AuditError::from_io(contents.error()));
  }
  const std::uint64_t last = largest_sequence(text::to_valid_utf8(*contents));
  const bool ends_with_newline = contents->empty() || contents->back() == '\n';
  return std::make_shared<JsonlAuditSink>(std::move(file), last, ends_with_newline);
}

std::expected<void, AuditError> JsonlAuditSink::restore_line_boundary_locked() {
  if (!cut_pending_) return {};
  if (auto cut = file_->truncate(*cut_pending_); !cut) {
    log::error(kTarget, "cannot cut failed audit line", {{"offset", *cut_pending_}, {"errno", cut.error().value()}});
    return std::unexpected(AuditError::from_io(cut.error()));
  }
  cut_pending_.reset();
  return {};
}

std::expected<void, AuditError> JsonlAuditSink::record(AuditEvent event) {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::unexpected(AuditError{AuditErrc::LockPoisoned, {}, {}});
  PoisonOnUnwind poison_on_unwind(poisoned_);

  if (last_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    // The next number would wrap to 0 and repeat the file's numbers.
    log::error(kTarget, "audit sequence exhausted", {{"last_sequence", last_sequence_}});
    return std::unexpected(AuditError::from_io(std::make_error_code(std::errc::value_too_large)));
  }
  const std::uint64_t sequence = last_sequence_ + 1;
  event.sequence = sequence;
  auto line = serialize_audit_line(event);
  if (!line) return std::unexpected(std::move(line.error()));

  if (auto restored = restore_line_boundary_locked(); !restored) return restored;
  const auto start = file_->size();
  if (!start) {
    log::error(kTarget, "cannot read audit log length", {{"errno", start.error().value()}});
    return std::unexpected(AuditError::from_io(start.error()));
  }

  // One append per event, "\n" included, so that a failure leaves at most one partial line,
  // which is cut off again below. A file left unterminated before this process opened it gets
  // its "\n" first, so the new line never continues the old one.
  std::string bytes;
  bytes.reserve(line->size() + 2);
  if (!ends_with_newline_) bytes.push_back('\n');
  bytes.append(*line);
  bytes.push_back('\n');
  if (auto written = file_->append(bytes); !written) {
    log::error(kTarget, "cannot append audit line",
               {{"sequence", sequence}, {"offset", *start}, {"errno", written.error().value()}});
    cut_pending_ = *start;
    // When the cut fails too, the next record tries it again before writing anything.
    if (auto restored = restore_line_boundary_locked(); !restored) {
      log::swallow(kTarget, "audit line cut deferred", message(restored.error()));
    }
    return std::unexpected(AuditError::from_io(written.error()));
  }
  ends_with_newline_ = true;
  last_sequence_ = sequence;
  return {};
}

}  // namespace core::audit
