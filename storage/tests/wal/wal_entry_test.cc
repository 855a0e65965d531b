/*
 * Checks the byte layout that WalEntry::encode produces by comparing it with hand-built byte
 * strings, then checks that WalEntry::decode restores an equal entry. The expected layouts show a
 * fixed 48-byte root at the end of the buffer. Offsets are relative 32-bit values that point back
 * toward earlier bytes. Further tests round-trip every variant and maps of 1 to 64 entries. A
 * table of damaged payloads must each fail to decode with InvalidArchive, while the undamaged
 * originals still decode.
 */
#include "storage/wal/wal_entry.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/archive/archive_format.h"

namespace storage::wal {
namespace {

using Bytes = std::vector<std::byte>;

// Builds a byte array from runs written as in a hex dump.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  // Each int is narrowed to one byte, so callers pass values 0 to 255 only.
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}
Bytes zeros(std::size_t n) { return Bytes(n, std::byte{0}); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes le32(std::int64_t v) {
  // Taking int64 lets negative relative offsets be written directly: -52 becomes 0xFFFFFFCC,
  // written as CC FF FF FF.
  const auto u = static_cast<std::uint32_t>(v);
  return bytes({static_cast<int>(u & 0xFF), static_cast<int>((u >> 8) & 0xFF), static_cast<int>((u >> 16) & 0xFF),
                static_cast<int>(u >> 24)});
}
Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  return out;
}
Bytes text(std::string_view s) {
  Bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}
// An inline StrField: the text, then 0xFF up to 8 bytes.
Bytes inline_str(std::string_view s) {
  Bytes out = text(s);
  // Pads the text with 0xFF up to 8 bytes; a text of exactly 8 bytes gets no padding.
  out.resize(8, std::byte{0xFF});
  return out;
}

WalEntry batch(std::vector<GraphOp> ops) { return WalEntry{Batch{std::move(ops)}}; }

Bytes encode(const WalEntry& entry) {
  auto encoded = entry.encode();
  // EXPECT rather than ASSERT keeps the test running, and the empty result then makes the byte
  // comparison fail visibly.
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or(Bytes{});
}

void expect_round_trip(const WalEntry& entry) {
  const Bytes encoded = encode(entry);
  auto decoded = WalEntry::decode(encoded);
  // ASSERT here returns only from this helper, so the calling test goes on to its later checks.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, entry);
}

TEST(WalEntryLayout, BatchOfOneDeleteNode) {
  // The GraphOp takes 8+8+32 = 48 bytes at 0 and the root takes 48 at 48. The root's word at 52
  // holds -52, which reaches back to 0, and the next word gives 1 op.
  const Bytes expected = concat({bytes({2}), zeros(7), le64(7), zeros(32),             // GraphOp
                                 bytes({4}), zeros(3), le32(-52), le32(1), zeros(36)});  // root
  ASSERT_EQ(expected.size(), 96u);
  const WalEntry entry = batch({GraphOp{DeleteNode{7}}});
  EXPECT_EQ(encode(entry), expected);
  expect_round_trip(entry);
}

TEST(WalEntryLayout, BatchOfOnePutEdgeWithOneProperty) {
  Bytes control(31, std::byte{0xFF});
  // 0x1A (26) equals key_hash("k") >> 57, as KeyHashOfOneByteKey checks. The same byte sits at
  // index 0 and at index 2, so it appears to be mirrored at index capacity.
  control[0] = control[2] = std::byte{0x1A};
  // Offsets traced: slots 0..32, control bytes 32..63, op at 64, properties words at 100 (-68
  // reaches 32, n=1, c=2), root at 112 whose -52 reaches the op at 64.
  const Bytes expected = concat({
      zeros(16),                                  // slot 1, empty
      inline_str("k"), inline_str("v"),           // slot 0
      control, zeros(1),                          // 31 control bytes, padding to 64
      bytes({1}), zeros(7),                       // GraphOp tag PutEdge
      le64(1), le64(2), text("mentions"),         // source, target, relation (8 bytes, no 0xFF)
      bytes({0x00, 0x00, 0x80, 0x3F}),            // weight 1.0
      le32(-68), le32(1), le32(2),                // properties: offset, n, c
      bytes({4}), zeros(3), le32(-52), le32(1), zeros(36),  // root
  });
  ASSERT_EQ(expected.size(), 160u);
  const WalEntry entry = batch({GraphOp{PutEdge{core::model::Edge{1, 2, "mentions", 1.0f, {{"k", "v"}}}}}});
  EXPECT_EQ(encode(entry), expected);
  expect_round_trip(entry);
}

TEST(WalEntryLayout, EmptyBatchIsOnlyTheRoot) {
  // With no ops the root starts at 0, and its offset -4 from position 4 points back at 0 with a
  // count of 0.
  const Bytes expected = concat({bytes({4}), zeros(3), le32(-4), le32(0), zeros(36)});
  EXPECT_EQ(encode(batch({})), expected);
  expect_round_trip(batch({}));
}

TEST(WalEntryLayout, SmallPutNodeFillsExactlyTheRoot) {
  // The whole node fits in the 48-byte root: the embedding offset -16, written at position 16,
  // points at 0 with count 0.
  const Bytes expected = concat({bytes({0}), zeros(7), le64(42),  // tag, id
                                 le32(-16), le32(0),              // empty embedding
                                 inline_str("node"),              // text
                                 le32(1), le32(0), le32(0),       // empty properties
                                 zeros(4)});
  const WalEntry entry{PutNode{core::model::Node{42, {}, "node", {}}}};
  EXPECT_EQ(encode(entry), expected);
  expect_round_trip(entry);
}

TEST(WalEntryLayout, TextsOfEightBytesStayInlineAndLongerOnesMoveOut) {
  const WalEntry eight{PutNode{core::model::Node{1, {}, "12345678", {}}}};
  EXPECT_EQ(encode(eight),
            concat({zeros(8), le64(1), le32(-16), le32(0), text("12345678"), le32(1), zeros(12)}));

  const WalEntry nine{PutNode{core::model::Node{1, {}, "123456789", {}}}};
  // Nine bytes no longer fit inline, so they move ahead of the root, which then starts at 16 after
  // padding to a multiple of 8.
  EXPECT_EQ(encode(nine), concat({text("123456789"), zeros(7),   // text bytes, padding to 16
                                  zeros(8), le64(1),             // root at 16
                                  le32(-32), le32(0),            // embedding at 16, field at 32
                                  le32(0x89), le32(-40),         // text field at 40 points at 0
                                  le32(1), zeros(12)}));
  expect_round_trip(nine);

  const std::string hundred(100, 'x');
  const Bytes long_text = encode(WalEntry{PutNode{core::model::Node{1, {}, hundred, {}}}});
  // The root is the last 48 bytes, and the text field sits at offset 24 inside it.
  const std::size_t field = long_text.size() - 48 + 24;
  EXPECT_EQ(Bytes(long_text.begin() + field, long_text.begin() + field + 4), le32(0x1A4));
}

TEST(WalEntryLayout, KeyHashOfOneByteKey) {
  EXPECT_EQ(archive::key_hash("k"), 0x3406ce46cd6d6576ull);
  // The top 7 bits give the control byte 26 (0x1A); the low bit being 0 is consistent with "k"
  // occupying slot 0 of the two-slot map.
  EXPECT_EQ(archive::key_hash("k") >> 57, 26u);
  EXPECT_EQ(archive::key_hash("k") % 2, 0u);
}

TEST(WalEntryRoundTrip, EveryVariantAndLargeMaps) {
  core::model::StringMap many;
  for (int i = 0; i < 100; ++i) many["key-" + std::to_string(i)] = std::string(static_cast<std::size_t>(i % 13), 'v');
  // The inputs cover multi-byte UTF-8, texts past 8 bytes, the largest id, an empty key and a
  // default Node.
  const core::model::Node node{9, {0.5f, -1.25f, 3.0f}, "a chunk of text longer than eight", many};
  const core::model::Edge edge{9, 10, "a relation longer than eight", 0.25f, {{"long property key", "é"}}};
  const std::vector<WalEntry> entries = {
      WalEntry{PutNode{node}},
      WalEntry{PutEdge{edge}},
      WalEntry{DeleteNode{~std::uint64_t{0}}},
      WalEntry{RecordIdempotency{"tenant:a rather long idempotency key", {1, 2, 3}}},
      WalEntry{RecordIdempotency{"", {}}},
      batch({GraphOp{PutNode{node}}, GraphOp{RecordIdempotency{"k", {}}}, GraphOp{PutEdge{edge}},
             GraphOp{DeleteNode{3}}, GraphOp{PutNode{core::model::Node{}}}}),
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    expect_round_trip(entries[i]);
  }
  // A map of 100 entries has capacity 114.
  const Bytes encoded = encode(WalEntry{PutNode{node}});
  std::uint32_t capacity = 0;
  // The root starts 48 bytes before the end, and root+32 is the properties field, so root+40 is
  // its third word, c.
  std::memcpy(&capacity, encoded.data() + encoded.size() - 48 + 8 + 24 + 8, 4);
  EXPECT_EQ(capacity, 114u);
}

TEST(WalEntryRoundTrip, MapsOfEverySizeKeepEveryEntry) {
  // Keys compete for slots; no placement may lose one.
  for (int n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    core::model::StringMap map;
    // Single-character keys from '!' upward give n distinct keys for each map size.
    for (int i = 0; i < n; ++i) map[std::string(1, static_cast<char>('!' + i))] = std::to_string(i);
    expect_round_trip(WalEntry{PutEdge{core::model::Edge{1, 2, "r", 1.0f, map}}});
  }
}

// Damage applied to a valid payload, which the decoder must then reject.
struct Damage {
  const char* name;
  Bytes payload;
  std::size_t offset;  // where to write `value`; npos for none
  Bytes value;
};

Bytes with(Bytes payload, std::size_t offset, const Bytes& value) {
  // at() throws on an offset past the end instead of writing out of bounds.
  for (std::size_t i = 0; i < value.size(); ++i) payload.at(offset + i) = value[i];
  return payload;
}

TEST(WalEntryDecode, RejectsDamagedPayloads) {
  const Bytes delete7 = encode(batch({GraphOp{DeleteNode{7}}}));
  const Bytes edge = encode(batch({GraphOp{PutEdge{core::model::Edge{1, 2, "mentions", 1.0f, {{"k", "v"}}}}}}));
  // Embedding 'AAAA' at 0, text bytes at 4, padding to 16, root at 16 (text field at 40).
  const float aaaa = std::bit_cast<float>(0x41414141u);
  const Bytes node = encode(WalEntry{PutNode{core::model::Node{1, {aaaa}, "123456789", {}}}});
  // Ids at 0, root at 16 (ids field at 28); moved to position 4 with one id they fit the window
  // but not the alignment.
  const Bytes ids = encode(WalEntry{RecordIdempotency{"key", {5, 6}}});
  // The ids field is at 28, so -24 there points at 4, and a count of 1 makes one 8-byte id fill
  // 4..12. That lies before the root at 16 but is not 8-aligned.
  const Bytes misaligned_ids = with(with(ids, 28, le32(-24)), 32, le32(1));
  // Marks control byte 1 and its mirror at 3 as occupied, so two slots are used while n stays 1.
  Bytes both_slots = with(edge, 33, bytes({0x10}));
  both_slots = with(both_slots, 35, bytes({0x10}));

  const Damage cases[] = {
      {"shorter than the root", zeros(40), 0, {}},
      {"length minus root not a multiple of 8", concat({delete7, zeros(4)}), 0, {}},
      {"root tag 5", encode(batch({})), 0, bytes({5})},
      {"op tag 4", delete7, 0, bytes({4})},
      {"op array past the root", delete7, 56, le32(2)},
      {"op array before the buffer", delete7, 52, le32(-60)},
      {"out-of-line length below 9", node, 40, bytes({0x88})},
      {"invalid UTF-8 out of line", node, 4, bytes({0xFF})},
      {"invalid UTF-8 inline", edge, 88, bytes({0xC0, 0x80})},
      {"surrogate in a map value", edge, 24, bytes({0xED, 0xA0, 0x80})},
      {"map with n equal to c", edge, 104, le32(2)},
      {"occupied slots differ from n", both_slots, 0, {}},
      {"mirrored control byte differs", edge, 34, bytes({0x1B})},
      {"text overlaps the embedding", node, 44, le32(-40)},
      {"text inside the root", node, 44, le32(0)},
      {"embedding before the buffer", node, 32, le32(-1000)},
      {"node ids misaligned", misaligned_ids, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty value means the payload itself is the damage, as in the short buffers, the
    // misaligned ids or the doubled slots.
    const Bytes payload = c.value.empty() ? c.payload : with(c.payload, c.offset, c.value);
    auto decoded = WalEntry::decode(payload);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code, archive::ArchiveErrc::InvalidArchive);
  }
  // The undamaged inputs decode.
  for (const Bytes* good : {&delete7, &edge, &node, &ids}) EXPECT_TRUE(WalEntry::decode(*good).has_value());
}

}  // namespace
}  // namespace storage::wal
