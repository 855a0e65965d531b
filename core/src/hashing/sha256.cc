#include "core/hashing/sha256.h"

#include <atomic>
#include <new>

// The one-shot digests use OpenSSL's direct SHA-256 functions, deprecated in OpenSSL 3 in favour of
// EVP. Motivation: an EVP digest of a short text costs about twice the hashing itself in context
// set-up and provider dispatch, and query embeddings hash short texts on every query. Both paths run
// the same block function, so the digests are identical.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace core::hashing {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

// Fetched once and kept: an implicit fetch on every init costs a lookup per digest. A failed fetch
// is not kept, so that the next digest tries again.
std::atomic<EVP_MD*> fetched{nullptr};

const EVP_MD* sha256_md() {
  if (const EVP_MD* md = fetched.load(std::memory_order_acquire)) return md;
  // A default library context whose set-up ran out of memory has no locks, which OpenSSL's fetch
  // would use all the same; asking for the context first reports that failure instead.
  if (OSSL_LIB_CTX_get0_global_default() == nullptr) throw std::bad_alloc();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  // Of two threads that fetch at once, the first to store keeps its fetch.
  EVP_MD* stored = nullptr;
  if (!fetched.compare_exchange_strong(stored, md, std::memory_order_acq_rel)) {
    EVP_MD_free(md);
    return stored;
  }
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  const EVP_MD* md = sha256_md();
  ctx_->md = EVP_MD_CTX_new();
  // With the digest fetched, only an allocation can fail here.
  if (ctx_->md == nullptr || EVP_DigestInit_ex2(ctx_->md, md, nullptr) != 1) throw std::bad_alloc();
}

void set_up_sha256() { static_cast<void>(sha256_md()); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  if (!text.empty()) EVP_DigestUpdate(ctx_->md, text.data(), text.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(bytes, {}); }

Sha256Digest sha256(std::string_view first, std::string_view second) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, first.data(), first.size());
  SHA256_Update(&ctx, second.data(), second.size());
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace core::hashing
