// The index's serialized form: saving it, loading it back with the sharing it leaves out, and
// checking it against the vectors it should hold.
#include "storage/index/hnsw/hnsw_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/concurrency/join_handle.h"
#include "core/concurrency/parallel_for.h"
#include "core/log/log.h"
#include "index/hnsw/entries.h"
#include "index/hnsw/log_events.h"

namespace storage::index::hnsw {

namespace {

// Runs `body(begin, end)` over [0, count) in pieces of 1024 positions, each piece by one worker of
// the calling thread and the shared pool, so that the pool's shared counter is not the cost.
// `body` must not throw.
template <typename Body>
void for_each_piece(std::size_t count, const Body& body) {
  constexpr std::size_t kPiece = 1024;
  const std::size_t pieces = (count + kPiece - 1) / kPiece;
  const std::size_t workers = std::min(std::max<std::size_t>(1, std::thread::hardware_concurrency()), pieces);
  core::concurrency::parallel_for(core::concurrency::shared_pool(), pieces, workers,
                                  [&](std::size_t p, std::size_t) noexcept {
                                    body(p * kPiece, std::min(count, (p + 1) * kPiece));
                                  });
}

}  // namespace

bool HnswIndex::holds_exactly(std::span<const std::pair<std::uint64_t, std::span<const float>>> vectors) const {
  std::shared_lock lock(mu_);
  if (deferred_ || len_ != vectors.size()) return false;
  if (vectors.empty()) return true;
  if (!entries_) return false;
  const NativeIndex& native = entries_->native;
  const SharedVectors& shared = entries_->shared;
  const std::size_t dims = *dimension_;
  std::atomic<bool> equal{true};
  for_each_piece(vectors.size(), [&](std::size_t begin, std::size_t end) noexcept {
    auto same = call_native([&]() -> NativeIndex::Result<bool> {
      std::vector<float> held(dims);
      for (std::size_t i = begin; i < end && equal.load(std::memory_order_relaxed); ++i) {
        const auto [id, vector] = vectors[i];
        // A key usearch cannot hold is never held, and the count then cannot match.
        if (vector.size() != dims || id == kReservedId || !native.get(shared.key_of(id), held) ||
            std::memcmp(held.data(), vector.data(), dims * sizeof(float)) != 0) {
          return false;
        }
      }
      return true;
    });
    if (!same || !*same) equal.store(false, std::memory_order_relaxed);
  });
  return equal.load();
}

bool HnswIndex::save(const std::function<bool(std::span<const std::byte>)>& output) const {
  std::shared_lock lock(mu_);
  if (!entries_ || len_ == 0) return false;
  if (auto saved = entries_->native.save(output); !saved) {
    core::log::error(kTarget, fmt::format(kSaveFailed, saved.error()));
    return false;
  }
  return true;
}

std::unique_ptr<HnswIndex> HnswIndex::load(std::span<const std::byte> serialized) {
  auto loaded = std::make_unique<HnswIndex>();
  auto native = NativeIndex::load(serialized, loaded->thread_slots_);
  if (!native) {
    core::log::error(kTarget, fmt::format(kLoadFailed, native.error()));
    return nullptr;
  }
  auto entries = std::make_unique<Entries>(Entries{std::move(*native), {}});
  if (!index_stored_vectors(*entries)) {
    core::log::error(kTarget, fmt::format(kLoadFailed, "a vector is stored under two ids"));
    return nullptr;
  }
  loaded->dimension_ = entries->native.dimensions();
  loaded->len_ = entries->native.size();
  loaded->entries_ = std::move(entries);
  return loaded;
}

bool HnswIndex::index_stored_vectors(Entries& entries) {
  const NativeIndex& native = entries.native;
  const std::vector<std::uint64_t> keys = native.keys();
  const std::size_t dimensions = native.dimensions();
  // (content hash, key) of every stored vector, hashed on the shared pool.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hashed(keys.size());
  std::atomic<bool> short_of_memory{false};
  for_each_piece(keys.size(), [&](std::size_t begin, std::size_t end) noexcept {
    try {
      std::vector<float> held(dimensions);
      for (std::size_t i = begin; i < end; ++i) {
        // A key whose vector cannot be read gets a hash no vector has, and the check below fails.
        hashed[i] = {native.get(keys[i], held) ? SharedVectors::content_hash(held) : 0, keys[i]};
      }
    } catch (const std::bad_alloc&) {
      short_of_memory = true;  // a piece may not throw: the calling thread does
    }
  });
  if (short_of_memory) throw std::bad_alloc();
  std::ranges::sort(hashed);
  std::vector<float> a(dimensions);
  std::vector<float> b(dimensions);
  for (std::size_t i = 1; i < hashed.size(); ++i) {
    if (hashed[i].first != hashed[i - 1].first) continue;
    if (!native.get(hashed[i].second, a) || !native.get(hashed[i - 1].second, b) ||
        std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) {
      return false;
    }
  }
  entries.shared.reserve(hashed.size());
  for (const auto& [hash, key] : hashed) entries.shared.store(hash, key);
  return true;
}

void HnswIndex::insert_copies(std::span<const std::pair<std::uint64_t, std::span<const float>>> items) {
  std::unique_lock lock(mu_);
  if (!entries_ || deferred_) return;
  const NativeIndex& native = entries_->native;
  SharedVectors& shared = entries_->shared;
  for (const auto& [id, vector] : items) {
    if (vector.size() != *dimension_ || id == kReservedId || native.contains(id) || shared.shared(id)) continue;
    const std::uint64_t hash = SharedVectors::content_hash(vector);
    if (const auto key = find_stored_locked(hash, vector)) {
      shared.join(*key, hash, id);
      ++len_;
    }
  }
  settle_locked();
}

}  // namespace storage::index::hnsw
