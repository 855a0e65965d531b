/*
 * Tests the codec for job log records. encode_wal_record writes each operation as one compact JSON
 * object with a fixed key order. decode_wal_record, decode_written_form and decode_any_form turn
 * payload bytes back into records. The cases pin exact bytes, escaping and UTF-8 checks, the many
 * forms the reader accepts and the malformed inputs it refuses. They also check that the
 * written-form reader agrees with the general reader on mutated payloads. parse_wal_record is
 * checked as a replay callback that either appends to a record list or reports a corrupt entry.
 */
#include "jobs/durable/job_wal_record.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "durable/job_wal_reader.h"
#include "durable/queue_fixture.h"

namespace jobs::durable::testing {
namespace {

// The default version is kJobWalSchemaVersion, which the expected bytes below show written as
// "v":2.
JobWalRecord complete_of(std::uint64_t id, std::uint32_t v = kJobWalSchemaVersion) { return {v, {CompleteOp{id}}}; }

JobEnvelope sample_envelope() {
  // The negative enqueue time (-5) checks that signed times are written with their sign.
  return JobEnvelope{3, 1, -5, Job{ExtractEntities{42, "text", "model@1", "wal-lsn-9"}}};
}

// Wraps decode_wal_record so cases can pass text; the bytes are viewed, not copied, so the payload
// must outlive the call.
std::optional<JobWalRecord> decode(std::string_view payload) { return decode_wal_record(bytes_of(payload)); }

// Pins the exact written form: keys in declaration order, no white space, and a quote inside
// reason escaped as \". Each case also round-trips: decode, compare, re-encode.
TEST(JobWalRecord, EncodesEachKindByteForByte) {
  struct Case {
    const char* name;
    JobWalRecord record;
    std::string expected;
  };
  // The envelope's object form, shared by the Enqueue and DeadLetter cases so both embed identical
  // bytes.
  const std::string envelope =
      R"({"id":3,"attempt":1,"enqueued_at_ms":-5,"job":{"ExtractEntities":{"node_id":42,"content":"text",)"
      R"("model_id":"model@1","snapshot_id":"wal-lsn-9"}}})";
  const Case cases[] = {
      {"complete", complete_of(7), R"({"v":2,"op":{"Complete":{"id":7}}})"},
      {"enqueue", {2, {EnqueueOp{sample_envelope()}}}, R"({"v":2,"op":{"Enqueue":)" + envelope + "}}"},
      {"dead letter",
       {2, {DeadLetterOp{3, "no \"model\"", sample_envelope(), 1700000000000}}},
       R"({"v":2,"op":{"DeadLetter":{"id":3,"reason":"no \"model\"","envelope":)" + envelope +
           R"(,"dead_lettered_at_ms":1700000000000}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_wal_record(c.record);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.expected);
    // Reads back to an equal record, which encodes to the same bytes.
    auto back = decode(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.record);
    // Re-encoding the decoded record must give the same bytes, so the written form is a fixed
    // point of decode then encode.
    EXPECT_EQ(*encode_wal_record(*back), *bytes);
  }
  // Counted for complete_of(7): `{"v":2,` is 7 bytes, `"op":{` 13, `"Complete":{` 25, `"id":7` 31,
  // and `}}}` 34, which leaves no room for padding or spaces.
  EXPECT_EQ(encode_wal_record(complete_of(7))->size(), 34u);
}

TEST(JobWalRecord, EscapesOnlyQuotesBackslashesAndControls) {
  JobEnvelope e = sample_envelope();
  // The content mixes a quote, a backslash, a newline, a tab, byte 0x01, byte 0x7f, a slash and a
  // two-byte UTF-8 letter.
  std::get<ExtractEntities>(e.job.kind).content = "q\" b\\ n\n t\t c\x01 d\x7f s/ \xc3\xa9";
  auto bytes = encode_wal_record({2, {EnqueueOp{e}}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find(R"("content":"q\" b\\ n\n t\t c\u0001 d)" "\x7f" R"( s/ )" "\xc3\xa9" "\""),
            std::string::npos)
      << *bytes;
  // Decoding restores the original text, escapes included.
  EXPECT_EQ(decode(*bytes)->op, (JobWalOp{EnqueueOp{e}}));
}

TEST(JobWalRecord, TextThatIsNotUtf8IsASerializationError) {
  JobEnvelope e = sample_envelope();
  // The lone 0xff byte cannot start a UTF-8 sequence, so the encoder must refuse rather than write
  // text the reader would reject.
  std::get<ExtractEntities>(e.job.kind).content = "bad \xff byte";
  auto bytes = encode_wal_record({2, {EnqueueOp{e}}});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, JobQueueErrc::Serialization);
  // The error's message carries a fixed prefix before its detail.
  EXPECT_TRUE(message(bytes.error()).starts_with("Serialization error: ")) << message(bytes.error());
}

// The reader is lenient about layout. It takes keys in any order, white space around tokens, the
// positional array form of records, envelopes and jobs, and unknown keys of any type even when
// repeated. The version is stored as read, and the dead-letter time is optional.
TEST(JobWalRecord, ReaderAcceptsEveryFormOfARecord) {
  struct Case {
    const char* name;
    const char* payload;
    JobWalRecord expected;
  };
  // Shared by the array-form cases; its job is reused for the extreme-times case.
  const JobEnvelope plain{1, 0, 5, Job{ExtractEntities{10, "c", "m", "s"}}};
  const Case cases[] = {
      {"keys swapped", R"({"op":{"Complete":{"id":7}},"v":2})", complete_of(7)},
      {"white space and a final line feed", " {\"op\" :\t{\"Complete\":{ \"id\":7}},\r\n\"v\":2}\n", complete_of(7)},
      {"array forms", R"([2,{"Complete":[7]}])", complete_of(7)},
      {"unknown key holding an object", R"({"v":2,"op":{"Complete":{"id":7,"note":{"a":[1,{"b":null}]}}}})",
       complete_of(7)},
      {"unknown keys of every kind, twice", R"({"x":[true,1.5,-0,"s"],"v":2,"x":null,"op":{"Complete":{"id":7}}})",
       complete_of(7)},
      {"schema versions are read, not judged", R"({"v":3,"op":{"Complete":{"id":7}}})", complete_of(7, 3)},
      {"version 0", R"({"v":0,"op":{"Complete":{"id":7}}})", complete_of(7, 0)},
      {"largest id", R"({"v":2,"op":{"Complete":{"id":18446744073709551615}}})",
       complete_of(std::numeric_limits<std::uint64_t>::max())},
      {"envelope and job as arrays", R"({"v":2,"op":{"Enqueue":[1,0,5,{"ExtractEntities":[10,"c","m","s"]}]}})",
       {2, {EnqueueOp{plain}}}},
      {"negative and extreme times",
       R"({"v":2,"op":{"Enqueue":{"id":1,"attempt":4294967295,"enqueued_at_ms":-9223372036854775808,)"
       R"("job":{"ExtractEntities":{"node_id":10,"content":"c","model_id":"m","snapshot_id":"s"}}}}})",
       {2, {EnqueueOp{JobEnvelope{1, 4294967295u, std::numeric_limits<std::int64_t>::min(), plain.job}}}}},
      {"escapes and a surrogate pair",
       R"({"v":2,"op":{"Enqueue":[1,0,5,{"ExtractEntities":[10,"\u0063\ud83d\ude00\/","m","s"]}]}})",
       {2, {EnqueueOp{JobEnvelope{1, 0, 5, Job{ExtractEntities{10, "c\xf0\x9f\x98\x80/", "m", "s"}}}}}}},
      {"dead letter without its time", R"({"v":2,"op":{"DeadLetter":[1,"r",[1,0,5,{"ExtractEntities":[10,"c","m","s"]}]]}})",
       {2, {DeadLetterOp{1, "r", plain, kDeadLetteredAtNotGiven}}}},
      {"dead letter with the not-given time stated",
       R"({"v":2,"op":{"DeadLetter":{"dead_lettered_at_ms":-9223372036854775808,"id":1,"reason":"r",)"
       R"("envelope":[1,0,5,{"ExtractEntities":[10,"c","m","s"]}]}}})",
       {2, {DeadLetterOp{1, "r", plain, kDeadLetteredAtNotGiven}}}},
      {"dead letter with a time", R"({"v":2,"op":{"DeadLetter":[1,"r",[1,0,5,{"ExtractEntities":[10,"c","m","s"]}],9]}})",
       {2, {DeadLetterOp{1, "r", plain, 9}}}},
  };
  // Each case must decode and compare equal field by field, version included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = decode(c.payload);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, c.expected);
  }
}

// The reader is strict about content. It rejects anything but exactly one JSON value and a union
// object that does not hold exactly one member. It also rejects case-changed variant names, known
// keys given twice, wrong array lengths, an explicit null for an optional time, and numbers with a
// fraction, an exponent, a sign where none fits, -0, a leading zero or a value out of range.
TEST(JobWalRecord, ReaderRejectsWhatTheFormatDoesNotAllow) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const std::string job = R"({"ExtractEntities":{"node_id":1,"content":"c","model_id":"m","snapshot_id":"s"}})";
  // Builds an Enqueue payload whose envelope fields are supplied by the case, followed by a valid
  // job, so only those fields can make it fail.
  const auto envelope_with = [&](const std::string& fields) {
    return R"({"v":2,"op":{"Enqueue":{)" + fields + R"(,"job":)" + job + "}}}";
  };
  const Case cases[] = {
      {"empty payload", ""},
      {"only white space", " \n"},
      {"two records", R"({"v":2,"op":{"Complete":{"id":7}}}{"v":2,"op":{"Complete":{"id":8}}})"},
      {"trailing byte", R"({"v":2,"op":{"Complete":{"id":7}}}x)"},
      {"byte-order mark", "\xef\xbb\xbf" R"({"v":2,"op":{"Complete":{"id":7}}})"},
      {"comment", R"({"v":2,/*c*/"op":{"Complete":{"id":7}}})"},
      {"a bare number", "7"},
      {"two variants", R"({"v":2,"op":{"Complete":{"id":7},"Complete":{"id":8}}})"},
      {"a variant and an unknown member", R"({"v":2,"op":{"Complete":{"id":7},"x":1}})"},
      {"empty union", R"({"v":2,"op":{}})"},
      {"bare variant name", R"({"v":2,"op":"Complete"})"},
      {"variant name in another case", R"({"v":2,"op":{"complete":{"id":7}}})"},
      {"union as an array", R"({"v":2,"op":[{"id":7}]})"},
      {"job union as an array", R"({"v":2,"op":{"Enqueue":[1,0,5,[{"node_id":1}]]}})"},
      {"field twice", R"({"v":2,"op":{"Complete":{"id":7,"id":7}}})"},
      {"version twice", R"({"v":2,"v":2,"op":{"Complete":{"id":7}}})"},
      {"missing version", R"({"op":{"Complete":{"id":7}}})"},
      {"missing id", R"({"v":2,"op":{"Complete":{}}})"},
      {"missing job", R"({"v":2,"op":{"Enqueue":{"id":1,"attempt":0,"enqueued_at_ms":0}}})"},
      {"record array too short", "[2]"},
      {"record array too long", R"([2,{"Complete":[7]},1])"},
      {"complete array too long", R"([2,{"Complete":[7,8]}])"},
      {"dead letter array too short", R"([2,{"DeadLetter":[1,"r"]}])"},
      {"dead letter array too long", R"([2,{"DeadLetter":[1,"r",[1,0,5,)" + job + R"(],9,0]}])"},
      {"dead letter time null", R"([2,{"DeadLetter":[1,"r",[1,0,5,)" + job + R"(],null]}])"},
      {"attempt past 32 bits", envelope_with(R"("id":1,"attempt":4294967296,"enqueued_at_ms":0)")},
      {"id past 64 bits", R"({"v":2,"op":{"Complete":{"id":18446744073709551616}}})"},
      {"negative id", R"({"v":2,"op":{"Complete":{"id":-1}}})"},
      {"id with a fraction", R"({"v":2,"op":{"Complete":{"id":7.0}}})"},
      {"id with an exponent", R"({"v":2,"op":{"Complete":{"id":7e0}}})"},
      {"id as a string", R"({"v":2,"op":{"Complete":{"id":"7"}}})"},
      {"id minus zero", R"({"v":2,"op":{"Complete":{"id":-0}}})"},
      {"id true", R"({"v":2,"op":{"Complete":{"id":true}}})"},
      {"id null", R"({"v":2,"op":{"Complete":{"id":null}}})"},
      {"id with a leading zero", R"({"v":2,"op":{"Complete":{"id":07}}})"},
      {"id with a plus", R"({"v":2,"op":{"Complete":{"id":+7}}})"},
      {"time minus zero", envelope_with(R"("id":1,"attempt":0,"enqueued_at_ms":-0)")},
      {"time below the signed range", envelope_with(R"("id":1,"attempt":0,"enqueued_at_ms":-9223372036854775809)")},
      {"time above the signed range", envelope_with(R"("id":1,"attempt":0,"enqueued_at_ms":9223372036854775808)")},
      {"version negative", R"({"v":-2,"op":{"Complete":{"id":7}}})"},
      {"text null", R"([2,{"DeadLetter":[1,null,[1,0,5,)" + job + "]]}])"},
      {"text a number", R"([2,{"DeadLetter":[1,5,[1,0,5,)" + job + "]]}])"},
      {"raw control in a string", "[2,{\"DeadLetter\":[1,\"a\x01\",[1,0,5," + job + "]]}]"},
      {"invalid escape", R"([2,{"DeadLetter":[1,"\x41",[1,0,5,)" + job + "]]}])"},
      {"lone surrogate", R"([2,{"DeadLetter":[1,"\ud800",[1,0,5,)" + job + "]]}])"},
      {"invalid UTF-8", "[2,{\"DeadLetter\":[1,\"\xff\",[1,0,5," + job + "]]}]"},
      {"unknown value not JSON", R"({"v":2,"x":[1,},"op":{"Complete":{"id":7}}})"},
  };
  // Every case must yield no record; the payload is printed to identify the failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(c.payload).has_value()) << c.payload;
  }
}

// Mutates each written record one byte at a time. Wherever the written-form reader accepts a
// variant, its result must equal the general reader's. decode_wal_record must match the general
// reader on every variant, accepted or not.
TEST(JobWalRecord, WrittenFormIsReadAsTheGeneralReaderReadsIt) {
  constexpr auto kMaxId = std::numeric_limits<std::uint64_t>::max();
  // Puts every numeric field at its type's limit and uses empty and non-ASCII text.
  const JobEnvelope edges{kMaxId, std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int64_t>::min(),
                          Job{ExtractEntities{0, "", "mod\xc3\xa9l@1 \x7f/", "wal-lsn-0"}}};
  const JobWalRecord records[] = {
      complete_of(0),
      complete_of(kMaxId, 1),
      {2, {EnqueueOp{sample_envelope()}}},
      {2, {EnqueueOp{edges}}},
      {2, {DeadLetterOp{3, "r", sample_envelope(), kDeadLetteredAtNotGiven}}},
      {std::numeric_limits<std::uint32_t>::max(), {DeadLetterOp{kMaxId, "", edges, std::numeric_limits<std::int64_t>::max()}}},
  };
  // Bytes that make a payload another valid record, another form, or no record at all.
  const std::string substitutes = std::string("019-+.e\"\\ },:[x\x01\x7f\xc3\xff") + '\0';
  for (const auto& record : records) {
    const std::string written = *encode_wal_record(record);
    SCOPED_TRACE(written);
    // The unmutated bytes must be accepted by the written-form reader itself, not only by the
    // general one.
    ASSERT_EQ(decode_written_form(bytes_of(written)), record);
    std::vector<std::string> variants;
    // The loop runs to i == size so insertions can land after the last byte. A form of n bytes
    // with k substitutes gives n deletions, (n+1)·k insertions and n·k replacements. The trailing
    // '\0' is appended separately because constructing a std::string from a char pointer stops at
    // the first NUL.
    for (std::size_t i = 0; i <= written.size(); ++i) {
      if (i < written.size()) variants.push_back(std::string(written).erase(i, 1));
      for (const char b : substitutes) {
        variants.push_back(std::string(written).insert(i, 1, b));
        if (i < written.size()) variants.push_back(std::string(written).replace(i, 1, 1, b));
      }
    }
    // Counts variants the written-form reader accepted, so the check below can fail if that reader
    // rejected everything.
    std::size_t read_by_both = 0;
    for (const std::string& variant : variants) {
      const auto fast = decode_written_form(bytes_of(variant));
      const auto general = decode_any_form(bytes_of(variant));
      if (fast) {
        ++read_by_both;
        ASSERT_EQ(fast, general) << variant;
      }
      // Compares optionals, so agreement is required on rejection as well as on acceptance.
      ASSERT_EQ(decode(variant), general) << variant;
    }
    EXPECT_GT(read_by_both, 0u) << "some variants are other records in the written form";
  }
}

TEST(JobWalRecord, SkipsDeeplyNestedUnknownValues) {
  // The closing loop runs i downward from kDepth-1, so each closer matches its opener. Even i
  // closes "[" with "]", and odd i closes {"k": with "}".
  constexpr std::size_t kDepth = 200'000;
  std::string deep = R"({"v":2,"deep":)";
  for (std::size_t i = 0; i < kDepth; ++i) deep += i % 2 == 0 ? "[" : R"({"k":)";
  deep += "1";
  for (std::size_t i = kDepth; i-- > 0;) deep += i % 2 == 0 ? "]" : "}";
  deep += R"(,"op":{"Complete":{"id":7}}})";
  // The whole nested value sits under the unknown key "deep" and must be skipped at this depth,
  // with the record after it still read.
  auto record = decode(deep);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, complete_of(7));
}

TEST(JobWalRecord, ParseAppendsOrReportsACorruptEntry) {
  std::vector<JobWalRecord> records;
  const std::string good = R"({"v":2,"op":{"Complete":{"id":7}}})";
  // The first argument is the entry's log sequence number; the payload is copied into a byte
  // vector, as replay passes it.
  ASSERT_TRUE(parse_wal_record(1, {bytes_of(good).begin(), bytes_of(good).end()}, records).has_value());
  const std::string bad = R"({"v":2,"op":{"Complete":{"id":"7"}}})";
  auto failed = parse_wal_record(2, {bytes_of(bad).begin(), bytes_of(bad).end()}, records);
  ASSERT_FALSE(failed.has_value());
  // A bad field maps to the log's CorruptEntry code, not a queue error.
  EXPECT_EQ(failed.error().code, storage::wal::WalErrc::CorruptEntry);
  EXPECT_EQ(message(failed.error()), "Corrupt entry");
  // The failed parse leaves the list holding only the first record.
  EXPECT_EQ(records, std::vector<JobWalRecord>{complete_of(7)});
}

}  // namespace
}  // namespace jobs::durable::testing
