#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text/utf8.h"
#include "core/audit/audit_line.h"
#include "core/audit/audit_sink.h"
#include "core/audit/recorded_event.h"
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

// Keeps the largest sequence among the lines that parse, taking the lines of a file from the last
// to the first. The sink writes rising numbers, so the largest is found at once, and an earlier
// line whose leading number is not above it cannot change the result, parsed or not, so it is
// passed over unparsed: opening a long log costs one look at each line's first bytes.
class LargestSequence {
 public:
  // Takes one line as split at "\n"; `ended_by_newline` when a "\n" followed it, which drops a
  // "\r" before it.
  void take(std::string_view line, bool ended_by_newline) {
    if (ended_by_newline && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    // Replacing invalid UTF-8 by U+FFFD changes no ASCII byte, so the leading number reads the
    // same on the raw line. Nor does a replacement reach past a "\n", which is never part of a
    // multi-byte sequence: repairing one line gives what repairing the whole file gives there.
    const std::optional<std::uint64_t> leading = leading_sequence(line);
    if (leading && *leading <= largest_) return;
    const auto event = text::is_valid_utf8(line) ? parse_audit_line(line) : parse_audit_line(text::to_valid_utf8(line));
    if (event) largest_ = std::max(largest_, event->sequence);
  }

  std::uint64_t value() const { return largest_; }

 private:
  std::uint64_t largest_ = 0;
};

// Hands the lines of `bytes` that end inside it to `largest`, from the last to the first, and
// returns the piece before its first "\n" (all of `bytes` when it holds none): the end of a line
// that may begin before `bytes`. `ended_by_newline` says whether a "\n" follows `bytes`' last
// piece, and is updated for the piece returned.
std::string_view take_lines_backwards(std::string_view bytes, bool& ended_by_newline, LargestSequence& largest) {
  // memrchr rather than rfind, which looks at one byte at a time.
  for (;;) {
    const void* found = bytes.empty() ? nullptr : ::memrchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) break;
    const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    largest.take(bytes.substr(newline + 1), ended_by_newline);
    ended_by_newline = true;
    bytes = bytes.substr(0, newline);
  }
  return bytes;
}

// What the file holds for a sink that opens it.
struct Recovered {
  std::uint64_t last_sequence = 0;
  bool ends_with_newline = true;
};

// Reads a file of `length` bytes from its end to its start, `chunk_bytes` at a time (a line longer
// than that widens the read to its length, so carrying it over costs no more than reading it), and
// takes its lines. nullopt when the file ended before `length`: it shrank since its length was
// taken. Error: the I/O error of a read.
std::expected<std::optional<Recovered>, std::error_code> recover_backwards(AuditFile& file, std::uint64_t length,
                                                                           std::size_t chunk_bytes) {
  Recovered out;
  LargestSequence largest;
  bool ended_by_newline = false;
  std::string buffer;
  std::string carry;  // the end of a line whose start lies before `position`
  for (std::uint64_t position = length; position > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(position, std::max(chunk_bytes, carry.size())));
    buffer.resize(n + carry.size());
    const auto read = file.read_at(position - n, std::span(buffer.data(), n));
    if (!read) return std::unexpected(read.error());
    if (*read != n) return std::nullopt;
    if (position == length) out.ends_with_newline = buffer[n - 1] == '\n';
    std::copy(carry.begin(), carry.end(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    position -= n;
    carry.assign(take_lines_backwards(buffer, ended_by_newline, largest));
  }
  largest.take(carry, ended_by_newline);
  out.last_sequence = largest.value();
  return out;
}

// Reads the file from its start to its end, `chunk_bytes` at a time, for when its length is not
// known, and takes its lines. Error: the I/O error of a read.
std::expected<Recovered, std::error_code> recover_whole(AuditFile& file, std::size_t chunk_bytes) {
  std::string contents;
  for (;;) {
    const std::size_t start = contents.size();
    contents.resize(start + chunk_bytes);
    const auto read = file.read_at(start, std::span(contents.data() + start, chunk_bytes));
    if (!read) return std::unexpected(read.error());
    contents.resize(start + *read);
    if (*read < chunk_bytes) break;
  }
  Recovered out;
  out.ends_with_newline = contents.empty() || contents.back() == '\n';
  LargestSequence largest;
  bool ended_by_newline = false;
  largest.take(take_lines_backwards(contents, ended_by_newline, largest), ended_by_newline);
  out.last_sequence = largest.value();
  return out;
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

std::expected<std::shared_ptr<JsonlAuditSink>, AuditError> JsonlAuditSink::open_file(std::unique_ptr<AuditFile> file,
                                                                                 std::size_t read_chunk_bytes) {
  read_chunk_bytes = std::max<std::size_t>(read_chunk_bytes, 1);
  const auto size = file->size();
  if (size && *size == 0) return std::make_shared<JsonlAuditSink>(std::move(file), 0, true);
  std::expected<std::optional<Recovered>, std::error_code> found{std::nullopt};
  if (size) {
    found = recover_backwards(*file, *size, read_chunk_bytes);
  } else {
    // Without a known length the file is still read to its end: starting over at 0 would hand out
    // sequence numbers that the file already holds.
    log::swallow(kTarget, "cannot read audit log length; reading it whole", size.error().message());
  }
  if (found && !*found) {
    auto whole = recover_whole(*file, read_chunk_bytes);
    if (whole) {
      found = *whole;
    } else {
      found = std::unexpected(whole.error());
    }
  }
  if (!found) {
    log::error(kTarget, "cannot read audit log", {{"errno", found.error().value()}});
    return std::unexpected(AuditError::from_io(found.error()));
  }
  return std::make_shared<JsonlAuditSink>(std::move(file), (*found)->last_sequence, (*found)->ends_with_newline);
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
  note_recorded_event(sequence, event);
  return {};
}

}  // namespace core::audit
