/*
 * Tests a sink that appends audit events to a file as JSON lines and numbers each event one past
 * the largest sequence it could parse from the file at open. FaultyFile wraps the real file and
 * reads a Faults block that it shares with the fixture, so a test can switch size, read, append or
 * truncate failures on and off between calls to an already open sink. open_faulty builds the sink
 * over that wrapper, while reopen uses the path-based open. Every check reads the file back and
 * parses each line with parse_audit_line. The tests cover recovering the next number from damaged
 * files, rolling back partial appends, per-thread notes of the last event, poisoning after an
 * exception, and concurrent numbering.
 */
#include "core/audit/audit_sink.h"

#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/audit/audit_failure_recorder.h"
#include "core/audit/audit_line.h"
#include "core/audit/recorded_event.h"
#include "core/testing/temp_dir.h"

namespace core::audit {
namespace {

namespace fs = std::filesystem;

// Failures to inject into the next calls of a FaultyFile.
struct Faults {
  // When set, size() fails with io_error before the inner file is asked, during open or during
  // record alike.
  bool fail_size = false;
  std::uint64_t extra_size = 0;  // size() reports this many bytes more than the file holds
  // When set, every read_at fails, which makes an open that must scan the file fail.
  bool fail_read = false;
  // std::exchange clears this in append, so only one append is cut short; a later append writes
  // its bytes whole.
  std::optional<std::size_t> fail_append_after;  // the next append writes this many bytes, then fails
  // Counts down once per failed truncate; at zero, truncates reach the inner file again.
  int fail_truncates = 0;                        // how many truncates fail from now on
  // Throws out of append rather than returning an error, to see what the sink does when a call
  // leaves it by an exception.
  bool throw_on_append = false;
};

// The real file, with failures injected on request.
class FaultyFile final : public AuditFile {
 public:
  // The Faults pointer is shared with the fixture, so flags changed after open_faulty still reach
  // this wrapper.
  FaultyFile(std::unique_ptr<AuditFile> inner, std::shared_ptr<Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  std::expected<std::uint64_t, std::error_code> size() override {
    if (faults_->fail_size) return std::unexpected(std::make_error_code(std::errc::io_error));
    auto size = inner_->size();
    // extra_size is added only on success, so the sink sees a length beyond the real end; with 10,
    // a 200-byte file reports 210.
    if (size) *size += faults_->extra_size;
    return size;
  }
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> out) override {
    if (faults_->fail_read) return std::unexpected(std::make_error_code(std::errc::io_error));
    return inner_->read_at(offset, out);
  }
  std::expected<void, std::error_code> append(std::string_view bytes) override {
    if (faults_->throw_on_append) throw std::runtime_error("holder died");
    // With a value of 0, nothing is written and the append still fails; with 10, exactly the first
    // ten bytes reach the file.
    if (const auto after = std::exchange(faults_->fail_append_after, std::nullopt)) {
      // If the inner short write itself fails, its own error is returned instead of
      // no_space_on_device.
      if (auto r = inner_->append(bytes.substr(0, *after)); !r) return r;
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    return inner_->append(bytes);
  }
  std::expected<void, std::error_code> truncate(std::uint64_t length) override {
    if (faults_->fail_truncates > 0) {
      --faults_->fail_truncates;
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return inner_->truncate(length);
  }

 private:
  std::unique_ptr<AuditFile> inner_;
  std::shared_ptr<Faults> faults_;
};

// A parseable line holding only the required fields and no actor, so it differs from the line that
// query_event produces.
std::string line_of(std::uint64_t sequence) {
  return R"({"sequence":)" + std::to_string(sequence) + R"(,"operation":"query","outcome":"denied","metadata":{}})";
}

// The actor makes the written line carry "actor" between "outcome" and "metadata", as the exact
// text checked in FailedCutIsRetriedBeforeTheNextWrite shows.
AuditEvent query_event() {
  AuditEvent e(AuditOperation::Query, AuditOutcome::Denied);
  e.actor = "local-agent";
  return e;
}

class JsonlAuditSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() / "audit.jsonl"; }

  void write_file(const std::string& contents) {
    // Binary mode with trunc keeps "\r", invalid UTF-8 and a missing final newline exactly as
    // given.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << contents;
  }
  std::string read_file() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed open is reported through EXPECT and yields nullptr, so the test goes no further with
  // a usable sink.
  std::shared_ptr<JsonlAuditSink> reopen() {
    auto sink = JsonlAuditSink::open(path_);
    EXPECT_TRUE(sink.has_value());
    return sink ? *sink : nullptr;
  }
  std::expected<std::shared_ptr<JsonlAuditSink>, AuditError> open_faulty(
      std::size_t read_chunk_bytes = JsonlAuditSink::kOpenReadBytes) {
    // The real file is opened, or created, at path_ first, and then wrapped so that faults_
    // applies to it.
    auto file = open_audit_file(path_);
    EXPECT_TRUE(file.has_value());
    // read_chunk_bytes is the largest piece each read_at asks for while the sink scans the file at
    // open.
    return JsonlAuditSink::open_file(std::make_unique<FaultyFile>(std::move(*file), faults_), read_chunk_bytes);
  }
  // The sequence of each line of the file, or nullopt for a line that does not parse. The file
  // must end with "\n".
  std::vector<std::optional<std::uint64_t>> sequences() const {
    const std::string contents = read_file();
    // getline drops the last "\n", so an unterminated last line would look the same as a
    // terminated one; this check catches it.
    EXPECT_TRUE(contents.empty() || contents.back() == '\n');
    std::vector<std::optional<std::uint64_t>> out;
    std::istringstream in(contents);
    for (std::string line; std::getline(in, line);) {
      const auto event = parse_audit_line(line);
      // Unparseable lines stay in the list as nullopt so that tests can see a torn line's
      // position.
      out.push_back(event ? std::optional(event->sequence) : std::nullopt);
    }
    return out;
  }
  std::optional<std::uint64_t> last_sequence_in_file() const {
    const auto all = sequences();
    // The last entry can itself be nullopt when the final line does not parse.
    return all.empty() ? std::nullopt : all.back();
  }

  core::testing::TempDir dir_;
  fs::path path_;
  // One Faults block per test, shared by every FaultyFile that open_faulty makes.
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

TEST_F(JsonlAuditSinkTest, MissingFileInNewDirectoryStartsAtOneWithTheExactLine) {
  // The parent directories do not exist yet; opening creates them.
  path_ = dir_.path() / "a" / "b" / "audit.jsonl";
  auto sink = reopen();
  ASSERT_TRUE(sink->record(AuditEvent(AuditOperation::Ingest, AuditOutcome::Succeeded)).has_value());
  // Unset optional fields are left out, while "metadata" appears even when it is empty.
  EXPECT_EQ(read_file(), "{\"sequence\":1,\"operation\":\"ingest\",\"outcome\":\"succeeded\",\"metadata\":{}}\n");
}

// Fields are written in a fixed order (sequence, operation, outcome, actor, tenant, model_id,
// snapshot_id, metadata), whatever order they were set in.
TEST_F(JsonlAuditSinkTest, LineKeepsFieldOrderAndEscapesOnlyWhatJsonNeeds) {
  AuditEvent e(AuditOperation::Query, AuditOutcome::Failed);
  e.snapshot_id = "wal-lsn-4";
  e.actor = "agent";
  e.tenant = "t\xC3\xA9";
  e.model_id = "m@1";
  e.metadata = {{"error", "a\nb\"c\\d\x01\x7F\t\b\f\r"}};
  auto sink = reopen();
  ASSERT_TRUE(sink->record(e).has_value());
  EXPECT_EQ(read_file(),
            "{\"sequence\":1,\"operation\":\"query\",\"outcome\":\"failed\",\"actor\":\"agent\",\"tenant\":"
            "\"t\xC3\xA9\",\"model_id\":\"m@1\",\"snapshot_id\":\"wal-lsn-4\",\"metadata\":{\"error\":"
            "\"a\\nb\\\"c\\\\d\\u0001\x7F\\t\\b\\f\\r\"}}\n");
  // The written line parses back to the same event, with the assigned sequence filled in.
  e.sequence = 1;
  EXPECT_EQ(parse_audit_line(read_file()), e);
}

TEST_F(JsonlAuditSinkTest, InvalidUtf8IsASerializationErrorAndTakesNoNumber) {
  auto sink = reopen();
  AuditEvent bad = query_event();
  // 0xFF cannot begin a UTF-8 sequence, so the event is rejected before any byte is written or any
  // number taken.
  bad.metadata["error"] = "\xFF";
  const auto r = sink->record(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, AuditErrc::Serialization);
  EXPECT_TRUE(message(r.error()).starts_with("audit serialization error: ")) << message(r.error());
  EXPECT_EQ(read_file(), "");
  ASSERT_TRUE(sink->record(query_event()).has_value());
  // The rejected event used no number, so the first good event still gets 1.
  EXPECT_EQ(last_sequence_in_file(), 1u);
}

TEST_F(JsonlAuditSinkTest, RecoversTheLargestSequenceOfTheLinesThatParse) {
  struct Case {
    std::string name;
    std::string contents;
    // The sequence that the event recorded after opening must get.
    std::uint64_t next;
  };
  const std::string one = line_of(1) + "\n";
  // Inside the line's own object these make 128 levels of nesting, which is accepted, and 129,
  // which is rejected.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  const Case cases[] = {
      {"empty file", "", 1},
      {"largest, not last", line_of(5) + "\n" + line_of(9) + "\n" + line_of(7) + "\n", 10},
      {"garbage among valid lines", line_of(5) + "\nnot json\n\n" + line_of(6) + "\n", 7},
      {"only invalid lines", "x\n{}\n[1]\n", 1},
      {"crlf line ends", line_of(4) + "\r\n" + line_of(3) + "\r\n", 5},
      {"last line without newline counts", line_of(3) + "\n" + line_of(8), 9},
      {"descending and mixed lines", line_of(9) + "\n" + line_of(3) + "\n" + line_of(5) + "\n", 10},
      {"unparseable larger line after the largest", line_of(5) + "\n" + R"({"sequence":9,"outcome":"denied"})" + "\n", 6},
      {"unparseable larger line before the largest", R"({"sequence":9,"outcome":"denied"})" "\n" + line_of(5) + "\n", 6},
      {"crlf before a smaller last line", line_of(7) + "\r\n" + line_of(2) + "\r\n", 8},
      // Variants of one line with sequence 50 after a first line with sequence 1.
      {"null optionals", one + R"({"sequence":50,"operation":"ingest","outcome":"failed","actor":null,"tenant":null,"model_id":null,"snapshot_id":null})", 51},
      {"all optionals", one + R"({"sequence":50,"operation":"query","outcome":"succeeded","actor":"a","tenant":"t","model_id":"m","snapshot_id":"s","metadata":{"k":"v"}})", 51},
      {"unknown keys ignored", one + R"({"extra":[1,{"x":null}],"sequence":50,"operation":"query","outcome":"denied"})", 51},
      {"white space around", one + " \t" + R"({ "sequence" : 50 , "operation" : "query" , "outcome" : "denied" })" + " ", 51},
      {"128 levels deep", one + R"({"sequence":50,"operation":"query","outcome":"denied","x":)" + deep_ok + "}", 51},
      {"invalid utf-8 in metadata", one + R"({"sequence":50,"operation":"query","outcome":"denied","metadata":{"e":")" "\xFF\xE2\x82" R"("}})", 51},
      {"invalid utf-8 in an unknown key", one + R"({"sequence":50,"operation":"query","outcome":"denied","x)" "\xC3" R"(":1})" "\n" + line_of(2) + "\n", 51},
      {"invalid utf-8 before a crlf", one + R"({"sequence":50,"operation":"query","outcome":"denied","actor":"a)" "\xE2\x82" "\"}\r\n", 51},
      {"invalid utf-8 outside strings", one + R"({"sequence":50,"operation":"query","outcome":"denied"})" "\xE2\x82\n", 2},
      {"out of order with a larger line early", line_of(3) + "\n" + line_of(40) + "\n" + line_of(9) + "\n" + line_of(12) + "\n", 41},
      {"lines of many lengths", line_of(1) + "\n\n" + line_of(100000) + "\r\n" + line_of(22) + "\n" + std::string(300, 'x') + "\n", 100001},
      {"129 levels deep", one + R"({"sequence":50,"operation":"query","outcome":"denied","x":)" + deep_bad + "}", 2},
      {"sequence as text", one + R"({"sequence":"50","operation":"query","outcome":"denied"})", 2},
      {"negative sequence", one + R"({"sequence":-50,"operation":"query","outcome":"denied"})", 2},
      {"fractional sequence", one + R"({"sequence":50.0,"operation":"query","outcome":"denied"})", 2},
      {"exponent sequence", one + R"({"sequence":5e1,"operation":"query","outcome":"denied"})", 2},
      {"sequence with leading zeros", one + R"({"sequence":050,"operation":"query","outcome":"denied"})", 2},
      {"sequence beyond 64 bits", one + R"({"sequence":18446744073709551616,"operation":"query","outcome":"denied"})", 2},
      {"no sequence", one + R"({"operation":"query","outcome":"denied"})", 2},
      {"no operation", one + R"({"sequence":50,"outcome":"denied"})", 2},
      {"unknown operation", one + R"({"sequence":50,"operation":"delete","outcome":"denied"})", 2},
      {"outcome in other case", one + R"({"sequence":50,"operation":"query","outcome":"Denied"})", 2},
      {"actor not a string", one + R"({"sequence":50,"operation":"query","outcome":"denied","actor":7})", 2},
      {"metadata null", one + R"({"sequence":50,"operation":"query","outcome":"denied","metadata":null})", 2},
      {"metadata value not a string", one + R"({"sequence":50,"operation":"query","outcome":"denied","metadata":{"k":1}})", 2},
      {"key given twice", one + R"({"sequence":50,"sequence":50,"operation":"query","outcome":"denied"})", 2},
      {"unknown key given twice", one + R"({"x":1,"sequence":50,"operation":"query","outcome":"denied","x":1})", 2},
      {"text after the object", one + R"({"sequence":50,"operation":"query","outcome":"denied"} x)", 2},
      {"two objects", one + R"({"sequence":50,"operation":"query","outcome":"denied"}{})", 2},
      {"truncated object", one + R"({"sequence":50,"operation":"query","outcome":"den)", 2},
  };
  // Read in pieces that split lines, "\r\n" pairs and UTF-8 sequences at every place.
  const std::size_t read_sizes[] = {JsonlAuditSink::kOpenReadBytes, 1, 2, 3, 7, 64};
  // Every case runs at every chunk size; a size of 1 splits each line, each "\r\n" pair and each
  // multi-byte character.
  for (const auto& c : cases) {
    for (const std::size_t read_size : read_sizes) {
      SCOPED_TRACE(c.name + ", reading " + std::to_string(read_size) + " bytes at a time");
      write_file(c.contents);
      auto sink = open_faulty(read_size);
      ASSERT_TRUE(sink.has_value());
      ASSERT_TRUE((*sink)->record(query_event()).has_value());
      // For example, "largest, not last" holds 5, 9 and 7, so the event takes 10. Lines that fail
      // to parse add nothing even when they hold a larger number, and invalid UTF-8 is tolerated
      // inside strings but rejects the line outside them.
      EXPECT_EQ(last_sequence_in_file(), c.next);
    }
  }
}

TEST_F(JsonlAuditSinkTest, FileCutAtEveryByteOfTheLastLineLosesOnlyThatLine) {
  {
    auto sink = reopen();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink->record(query_event()).has_value());
  }
  const std::string whole = read_file();
  const std::size_t third = whole.rfind('\n', whole.size() - 2) + 1;
  for (std::size_t cut = third; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(whole.substr(0, cut));
    auto sink = reopen();
    ASSERT_TRUE(sink->record(query_event()).has_value());
    const auto seqs = sequences();
    // Only the third line can be lost; it survives when merely its "\n" was cut.
    const bool third_whole = cut == whole.size() - 1;
    const bool torn = cut != third && !third_whole;
    ASSERT_EQ(seqs.size(), torn || third_whole ? 4u : 3u);
    EXPECT_EQ(seqs[0], 1u);
    EXPECT_EQ(seqs[1], 2u);
    if (torn) {
      EXPECT_EQ(seqs[2], std::nullopt);
    }
    EXPECT_EQ(seqs.back(), third_whole ? 4u : 3u);
    // Earlier bytes are never rewritten: the sink only appends, after adding a missing newline.
    EXPECT_TRUE(read_file().starts_with(whole.substr(0, cut)));
  }
}

TEST_F(JsonlAuditSinkTest, FailedAppendIsCutBackAndTheNextEventTakesItsNumber) {
  write_file(line_of(1) + "\n" + line_of(2) + "\n");
  const std::string before = read_file();
  auto sink = open_faulty();
  ASSERT_TRUE(sink.has_value());
  // Ten bytes of the new line reach the file before the append fails; the sink must truncate them
  // away.
  faults_->fail_append_after = 10;
  const auto failed = (*sink)->record(query_event());
  ASSERT_FALSE(failed.has_value());
  // Io errors read "audit io error: " followed by the error_code's message.
  EXPECT_EQ(message(failed.error()), "audit io error: " + std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(read_file(), before);

  ASSERT_TRUE((*sink)->record(query_event()).has_value());
  // Number 3, taken by the failed event, is given to the next event.
  EXPECT_EQ(sequences(), (std::vector<std::optional<std::uint64_t>>{1, 2, 3}));
  // Releasing this sink lets reopen scan the file afresh and find 3 as the largest.
  sink->reset();
  ASSERT_TRUE(reopen()->record(query_event()).has_value());
  EXPECT_EQ(last_sequence_in_file(), 4u);
}

// Each thread learns the number of the last line written for it, and only of its own lines; a
// failed write notes nothing.
TEST_F(JsonlAuditSinkTest, EachThreadKnowsItsLastWrittenEvent) {
  write_file(line_of(1) + "\n");
  auto sink = open_faulty();
  ASSERT_TRUE(sink.has_value());
  // Clears any note this thread was left with earlier, so the first check starts from nothing.
  forget_recorded_event();
  EXPECT_FALSE(last_recorded_event().has_value());

  AuditEvent failed(AuditOperation::Query, AuditOutcome::Failed);
  failed.metadata.emplace("error", "top_k must be positive");
  ASSERT_TRUE((*sink)->record(failed).has_value());
  std::thread other([&sink] {
    forget_recorded_event();
    // The new thread clears its own note first; its event is 3, and the main thread's note must
    // not see it.
    EXPECT_TRUE((*sink)->record(query_event()).has_value());
    EXPECT_EQ(last_recorded_event()->sequence, 3u);
  });
  other.join();
  auto noted = last_recorded_event();
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->sequence, 2u);
  EXPECT_EQ(noted->outcome, AuditOutcome::Failed);
  // The note carries the outcome and the metadata "error" text, along with the number.
  EXPECT_EQ(noted->error, "top_k must be positive");

  // A value of 0 makes the append fail before any byte is written.
  faults_->fail_append_after = 0;
  EXPECT_FALSE((*sink)->record(query_event()).has_value());
  // The failed write leaves the earlier note in place.
  EXPECT_EQ(last_recorded_event()->sequence, 2u);
  forget_recorded_event();
  EXPECT_FALSE(last_recorded_event().has_value());
}

TEST_F(JsonlAuditSinkTest, FailedCutIsRetriedBeforeTheNextWrite) {
  write_file(line_of(1) + "\n");
  const std::string before = read_file();
  auto sink = open_faulty();
  ASSERT_TRUE(sink.has_value());
  faults_->fail_append_after = 5;
  // The first two truncates fail: one in the rollback of the failed record and one in the retry at
  // the next record.
  faults_->fail_truncates = 2;
  EXPECT_FALSE((*sink)->record(query_event()).has_value());  // partial bytes stay: the cut failed
  EXPECT_EQ(read_file().size(), before.size() + 5);
  // Before writing, the sink retries cutting back the stray 5 bytes; that truncate fails too, so
  // it returns Io and appends nothing.
  const auto again = (*sink)->record(query_event());  // the cut fails again: nothing is written
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, AuditErrc::Io);
  EXPECT_EQ(read_file().size(), before.size() + 5);
  // The third truncate succeeds, the file returns to its old length, and the line reuses number 2.
  ASSERT_TRUE((*sink)->record(query_event()).has_value());
  EXPECT_EQ(read_file(),
            before + R"({"sequence":2,"operation":"query","outcome":"denied","actor":"local-agent","metadata":{}})" "\n");
}

TEST_F(JsonlAuditSinkTest, UnterminatedFileGetsItsNewlineOnlyWithASuccessfulLine) {
  write_file(line_of(1) + "\n" + line_of(6));
  auto sink = open_faulty();
  ASSERT_TRUE(sink.has_value());
  // The missing "\n" goes out in the same append as the new line, so failing after one byte writes
  // only that newline, and the rollback removes it.
  faults_->fail_append_after = 1;  // just the missing "\n"
  EXPECT_FALSE((*sink)->record(query_event()).has_value());
  EXPECT_EQ(read_file(), line_of(1) + "\n" + line_of(6));
  ASSERT_TRUE((*sink)->record(query_event()).has_value());
  EXPECT_EQ(sequences(), (std::vector<std::optional<std::uint64_t>>{1, 6, 7}));
}

TEST_F(JsonlAuditSinkTest, UnreadableLengthAtOpenStillResumesAfterTheFile) {
  for (const std::size_t read_size : {JsonlAuditSink::kOpenReadBytes, std::size_t{4}}) {
    SCOPED_TRACE(read_size);
    write_file(line_of(7) + "\n");
    faults_->fail_size = true;
    auto sink = open_faulty(read_size);
    ASSERT_TRUE(sink.has_value());
    faults_->fail_size = false;
    ASSERT_TRUE((*sink)->record(query_event()).has_value());
    EXPECT_EQ(sequences(), (std::vector<std::optional<std::uint64_t>>{7, 8}));
  }
}

TEST_F(JsonlAuditSinkTest, FileShorterThanItsLengthIsReadWhole) {
  write_file(line_of(3) + "\n" + line_of(9) + "\n" + line_of(4));
  for (const std::size_t read_size : {JsonlAuditSink::kOpenReadBytes, std::size_t{5}}) {
    SCOPED_TRACE(read_size);
    // The file seems 10 bytes longer than it is; reading stops at its real end, without error.
    faults_->extra_size = 10;
    auto sink = open_faulty(read_size);
    ASSERT_TRUE(sink.has_value());
    faults_->extra_size = 0;
    ASSERT_TRUE((*sink)->record(query_event()).has_value());
    sink->reset();
    // The largest number is 9, in the middle line, so the event is 10 whatever the length claimed.
    EXPECT_EQ(sequences().back(), 10u);
    // The record appended a line, so the file is restored for the next chunk size.
    write_file(line_of(3) + "\n" + line_of(9) + "\n" + line_of(4));
  }
}

TEST_F(JsonlAuditSinkTest, UnreadableLengthAtRecordWritesNothing) {
  auto sink = open_faulty();
  ASSERT_TRUE(sink.has_value());
  faults_->fail_size = true;
  // If the length cannot be read when recording, the sink writes nothing and takes no number, so
  // the next good event still gets 1.
  const auto r = (*sink)->record(query_event());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, AuditErrc::Io);
  EXPECT_EQ(read_file(), "");
  faults_->fail_size = false;
  ASSERT_TRUE((*sink)->record(query_event()).has_value());
  EXPECT_EQ(last_sequence_in_file(), 1u);
}

TEST_F(JsonlAuditSinkTest, OpenFailuresAreIo) {
  write_file(line_of(1) + "\n");
  // A read failing during the open scan makes open fail with Io.
  faults_->fail_read = true;
  const auto unreadable = open_faulty();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, AuditErrc::Io);

  // audit.jsonl is a regular file, so no directory or file can be made beneath it; that too is Io.
  const auto under_a_file = JsonlAuditSink::open(path_ / "audit.jsonl");
  ASSERT_FALSE(under_a_file.has_value());
  EXPECT_EQ(under_a_file.error().code, AuditErrc::Io);
  EXPECT_TRUE(message(under_a_file.error()).starts_with("audit io error: "));
}

TEST_F(JsonlAuditSinkTest, ExhaustedSequenceIsRefusedRatherThanWrapped) {
  // The largest uint64_t; one more would wrap to 0, so the sink refuses with Io and leaves the
  // file as it was.
  write_file(line_of(18446744073709551615u) + "\n");
  const std::string before = read_file();
  const auto r = reopen()->record(query_event());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, AuditErrc::Io);
  EXPECT_EQ(read_file(), before);
}

TEST_F(JsonlAuditSinkTest, RecordLeftByAnExceptionPoisonsTheSink) {
  auto sink = open_faulty();
  ASSERT_TRUE(sink.has_value());
  faults_->throw_on_append = true;
  // The exception leaves record while the sink is held, which poisons it.
  EXPECT_THROW((void)(*sink)->record(query_event()), std::runtime_error);
  faults_->throw_on_append = false;
  // Once poisoned, the sink refuses every later record, even with the fault switched off, and
  // writes nothing.
  const auto r = (*sink)->record(query_event());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message(r.error()), "audit sink lock poisoned");
  EXPECT_EQ(read_file(), "");
}

TEST_F(JsonlAuditSinkTest, ConcurrentRecordsGetDistinctConsecutiveNumbers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  auto sink = reopen();
  // The latch releases all four threads at once so that their records overlap.
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sink->record(query_event()).has_value());
    });
  }
  // Clearing the vector joins each jthread before the file is read.
  threads.clear();
  const auto seqs = sequences();
  ASSERT_EQ(seqs.size(), std::size_t{kThreads * kEach});
  // 200 lines numbered 1 to 200 in file order, so each number is taken and its line appended
  // without another thread's line coming between.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

TEST(AuditError, Texts) {
  const AuditError io = AuditError::from_io(std::make_error_code(std::errc::io_error));
  // A LockPoisoned error has fixed text, and Serialization appends its detail after "audit
  // serialization error: ".
  EXPECT_EQ(message(AuditError{AuditErrc::LockPoisoned, {}, {}}), "audit sink lock poisoned");
  EXPECT_EQ(message(io), "audit io error: " + io.io.message());
  EXPECT_EQ(message(AuditError{AuditErrc::Serialization, "bad", {}}), "audit serialization error: bad");
  EXPECT_EQ(debug_form(AuditError{AuditErrc::LockPoisoned, {}, {}}), "LockPoisoned");
  EXPECT_EQ(debug_form(AuditError{AuditErrc::Serialization, "bad", {}}), "Serialization(bad)");
  EXPECT_EQ(debug_form(io), R"(Io(Os { code: 5, kind: Uncategorized, message: "Input/output error" }))");
}

// Each failure increments the count, and last_failure keeps the message() text of the latest one,
// replacing the earlier text.
TEST(AuditFailureRecorder, CountsFailuresAndKeepsTheLastText) {
  AuditFailureRecorder recorder;
  EXPECT_EQ(recorder.last_failure(), std::nullopt);
  recorder.record_failure(AuditError{AuditErrc::LockPoisoned, {}, {}});
  recorder.record_failure(AuditError{AuditErrc::Serialization, "bad", {}});
  EXPECT_EQ(recorder.failure_count(), 2u);
  EXPECT_EQ(recorder.last_failure(), "audit serialization error: bad");
}

}  // namespace
}  // namespace core::audit
