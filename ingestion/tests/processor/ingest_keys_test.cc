/*
 * Tests tenant_scoped_key and chunk_node_id against SHA-256 computed with OpenSSL. Without a
 * tenant, the value is returned unchanged. With a tenant, the key is the lowercase hex SHA-256 of
 * a fixed prefix followed by tenant, scope and value, each preceded by its length as eight
 * little-endian bytes.
 */
#include "ingestion/processor/ingest_keys.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "core/hashing/sha256.h"
#include "core/model/ingestion_request.h"

namespace ingestion::processor {
namespace {

std::string openssl_sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return core::hashing::to_hex(digest);
}

// This is the content hash of a text request for "abc", as the first test asserts.
constexpr const char* kAbcContentKey = "079c78de91949fcda96e4e0c8427e71e4dc90fe78da365a3340a247df7053ff8";

TEST(IngestKeys, WithoutTenantTheValueIsTheKey) {
  core::model::IngestionRequest abc{core::model::TextRequest{.content = "abc"}};
  EXPECT_EQ(abc.content_hash(), kAbcContentKey);
  EXPECT_EQ(tenant_scoped_key(std::nullopt, "content", abc.content_hash()), kAbcContentKey);
  EXPECT_EQ(tenant_scoped_key(std::nullopt, "key", "caller-key-1"), "caller-key-1");
}

TEST(IngestKeys, TenantKeyHashesTheLengthPrefixedParts) {
  using namespace std::string_literals;
  // The lengths 5, 7 and 64 prefix "local", "content" and the 64-character key. That gives 19
  // prefix bytes + 13 + 15 + 72 = 119.
  const std::string input = "orbelanth-tenant-v1"s + "\x05\0\0\0\0\0\0\0"s + "local" + "\x07\0\0\0\0\0\0\0"s +
                            "content" + "\x40\0\0\0\0\0\0\0"s + kAbcContentKey;
  ASSERT_EQ(input.size(), 119u);
  const std::string key = tenant_scoped_key("local", "content", kAbcContentKey);
  EXPECT_EQ(key, openssl_sha256_hex(input));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // An empty tenant still writes its zero length and is hashed, unlike no tenant, which would
  // return "k" itself.
  const std::string empty_tenant = "orbelanth-tenant-v1"s + std::string(8, '\0') + "\x03\0\0\0\0\0\0\0"s + "key" +
                                   "\x01\0\0\0\0\0\0\0"s + "k";
  EXPECT_EQ(tenant_scoped_key("", "key", "k"), openssl_sha256_hex(empty_tenant));
}

TEST(IngestKeys, ScopesAndTenantsKeepKeysApart) {
  EXPECT_NE(tenant_scoped_key("local", "content", "x"), tenant_scoped_key("local", "key", "x"));
  EXPECT_NE(tenant_scoped_key("local", "content", "x"), tenant_scoped_key("other", "content", "x"));
  // The lengths keep a moved boundary between the parts from giving the same input.
  EXPECT_NE(tenant_scoped_key("ab", "c", "x"), tenant_scoped_key("a", "bc", "x"));
}

TEST(IngestKeys, ChunkNodeIdReadsTheDigestLittleEndian) {
  // Digest bytes c0 b1 55 51 21 00 f4 be.
  EXPECT_EQ(chunk_node_id(kAbcContentKey, 0), 13759622904622199232ull);
  EXPECT_NE(chunk_node_id(kAbcContentKey, 1), chunk_node_id(kAbcContentKey, 0));
}

}  // namespace
}  // namespace ingestion::processor
