#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace storage::archive
