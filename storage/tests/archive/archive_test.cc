#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hashing/sha256.h"
#include "storage/archive/archive_validator.h"
#include "storage/archive/archive_writer.h"

namespace storage::archive {
namespace {

// A list of 24-byte records (a text, two u64) under an 8-byte VecField root: the shape of files
// other than log entries, built only from the shared blocks.
std::vector<std::byte> write_records(const std::vector<std::string>& texts) {
  ArchiveWriter w;
  std::vector<StrPart> parts;
  for (const auto& t : texts) parts.push_back(*w.put_str(t));
  w.pad_to(8);
  const std::uint64_t array = w.put_zeros(24 * texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(w.set_str(array + 24 * i, parts[i]).has_value());
    w.set_u64(array + 24 * i + 8, i + 7);
  }
  const std::uint64_t root = w.put_zeros(VecField::kSize);
  EXPECT_TRUE(w.set_vec(root, VecPart{array, static_cast<std::uint32_t>(texts.size())}).has_value());
  return w.finish();
}

bool check_records(std::span<const std::byte> bytes) {
  if (bytes.size() < VecField::kSize) return false;
  const std::uint64_t root = bytes.size() - VecField::kSize;
  ArchiveValidator v(bytes, root);
  return v.check_vec_with_parts(root, 24, 8, [&](std::uint64_t at) { return v.check_str(at); });
}

TEST(ArchiveBlocks, RecordListLayout) {
  const auto one = write_records({"wal-lsn-7"});
  ASSERT_EQ(one.size(), 48u);
  EXPECT_EQ(load<std::uint32_t>(one, 16), 0x89u);  // out-of-line length 9
  EXPECT_EQ(load<std::int32_t>(one, 20), -16);     // measured from the field's first byte
  EXPECT_EQ(load<std::uint64_t>(one, 24), 7u);
  EXPECT_EQ(load<std::int32_t>(one, 40), -24);
  EXPECT_EQ(load<std::uint32_t>(one, 44), 1u);
  EXPECT_TRUE(check_records(one));
  EXPECT_EQ(read_str(one, 16), "wal-lsn-7");

  // An empty list points at the root's own position.
  const auto empty = write_records({});
  EXPECT_EQ(empty, std::vector<std::byte>(8, std::byte{0}));
  EXPECT_TRUE(check_records(empty));
}

TEST(ArchiveBlocks, TextsMustLieInOrderBeforeTheirRecords) {
  auto two = write_records({"wal-lsn-10", "wal-lsn-11"});
  ASSERT_TRUE(check_records(two));
  // Point the second record's text at the first one's bytes: an overlap.
  const std::uint64_t array = two.size() - 8 - 48;
  store(std::span<std::byte>(two), array + 24 + 4, static_cast<std::int32_t>(0 - static_cast<std::int64_t>(array + 24)));
  EXPECT_FALSE(check_records(two));
}

TEST(ArchiveBlocks, Utf8Validation) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "plain text", true},
      {"two to four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"nul", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "abcdefgh\xE2\x82", false},
      {"0xFF", "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(std::as_bytes(std::span(c.text.data(), c.text.size()))), c.valid);
  }
}

TEST(ArchiveBlocks, WriterRefusesEveryTextTheReaderRefuses) {
  // Inline (up to 8 bytes) and out of line; a written text the validator then refused would leave
  // a record nothing can read.
  const std::string bad[] = {"\xFF", "ok \xC3\x28", "\x80" "abc", "a longer text \xED\xA0\x80 with a surrogate",
                             std::string("nine byte") + "\xC0"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    ArchiveWriter w;
    w.put_zeros(4);
    EXPECT_EQ(w.put_str(text), std::unexpected(ArchiveError{ArchiveErrc::EncodeFailed}));
    EXPECT_EQ(w.put_map({{"key", text}}), std::unexpected(ArchiveError{ArchiveErrc::EncodeFailed}));
    EXPECT_EQ(w.put_map({{text, "value"}, {"other", "value"}}), std::unexpected(ArchiveError{ArchiveErrc::EncodeFailed}));
    EXPECT_EQ(w.position(), 4u) << "nothing written";
  }
  const auto good = write_records({"ok \xC3\xA9", "a longer text \xE2\x82\xAC and more"});
  EXPECT_TRUE(check_records(good));
}

// Maps of several sizes whose keys compete for slots: short, 8-to-16-byte and long keys.
core::model::StringMap map_of(int n) {
  core::model::StringMap map;
  for (int i = 0; i < n; ++i) {
    std::string key = i % 3 == 0   ? std::string(1, static_cast<char>('!' + i % 90)) + std::to_string(i)
                      : i % 3 == 1 ? "property_" + std::to_string(i)
                                   : "a rather longer property key " + std::to_string(i);
    map[key] = std::string(static_cast<std::size_t>(i % 20), 'v');
  }
  return map;
}

TEST(ArchiveBlocks, MapLayoutsStayTheSame) {
  // Fingerprints (first 16 hex digits of the SHA-256) of each map's SlotTable and MapField, as the
  // slot placement wrote them before it was optimized. A change here is a change of file format.
  const struct {
    int n;
    const char* sha256_prefix;
  } cases[] = {
      {1, "780041d2381c68e2"},   {2, "731970e52da2a61f"},   {3, "0670f1b257c3702a"},   {7, "e750c831555a5e51"},
      {8, "9e87c55dbd5819e2"},   {12, "d262b56563cc788c"},  {13, "d797e06b39dbd8e9"},  {14, "017624b309f87e22"},
      {15, "2efc6702e320c504"},  {16, "47fdc99afb9eadf2"},  {17, "6f505e1a778db396"},  {30, "a9a1b9ee2bc987a8"},
      {64, "3b3bce1cfe37d5ac"},  {100, "95c676c4496474a8"}, {112, "e9901cacf7db1cde"}, {113, "1791084693990de5"},
      {200, "13ffcc7adc4f9d1b"}, {1000, "f377c0e3f345bfe9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const core::model::StringMap map = map_of(c.n);
    ArchiveWriter w;
    auto part = w.put_map(map);
    ASSERT_TRUE(part.has_value());
    const std::uint64_t root = w.put_zeros(MapField::kSize);
    ASSERT_TRUE(w.set_map(root, *part).has_value());
    const auto bytes = w.finish();
    const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(core::hashing::sha256_hex(chars).substr(0, 16), c.sha256_prefix);

    ArchiveValidator v(bytes, root);
    ASSERT_TRUE(v.check_map(root));
    EXPECT_EQ(read_map(bytes, root), map);
  }
}

TEST(ArchiveBlocks, KeyHashAtRunTimeMatchesItsConstantForm) {
  static constexpr std::string_view kText = "0123456789abcdefghij";
  constexpr auto kAtCompileTime = [] {
    std::array<std::uint64_t, kText.size() + 1> hashes{};
    for (std::size_t n = 0; n <= kText.size(); ++n) hashes[n] = key_hash(kText.substr(0, n));
    return hashes;
  }();
  for (std::size_t n = 0; n <= kText.size(); ++n) {
    const std::string key(kText.substr(0, n));
    EXPECT_EQ(key_hash(key), kAtCompileTime[n]) << n;
  }
}

TEST(ArchiveBlocks, MapsReadBackInKeyOrderWhateverTheirKeys) {
  // Keys that order differently by their first 16 bytes, their length and their tails, bytes
  // above 0x7F and NULs, and two keys equal in their first 16 bytes.
  const core::model::StringMap map = {
      {"", "empty"},
      {std::string("a\0", 2), "nul"},
      {"a", "1"},
      {"ab", "2"},
      {"abcdefgh", "8"},
      {"abcdefgh\xC3\xA9", "9"},
      {"abcdefghijklmnop", "16"},
      {"abcdefghijklmnopq", "17"},
      {"abcdefghijklmnopr", "17 later"},
      {"abcdefghijklmnop0123456789", "26"},
      {"\xC3\xA9", "high"},
      {"zzzzzzzzz", "9 z"},
  };
  ArchiveWriter w;
  auto part = w.put_map(map);
  ASSERT_TRUE(part.has_value());
  const std::uint64_t root = w.put_zeros(MapField::kSize);
  ASSERT_TRUE(w.set_map(root, *part).has_value());
  const auto bytes = w.finish();
  ArchiveValidator v(bytes, root);
  ASSERT_TRUE(v.check_map(root));
  const core::model::StringMap read = read_map(bytes, root);
  EXPECT_EQ(read, map);
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
}

}  // namespace
}  // namespace storage::archive
