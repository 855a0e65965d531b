/*
 * Encodes a WalEntry, which is either one graph op or a Batch of them, into an archive payload,
 * and decodes it back. Encoding first writes each op's variable-length parts, then aligned zeroed
 * fixed-size slots that set_op fills with a tag and with references to those parts. The root slot
 * is written last, and decode reads it at payload.size() - kSize. A Batch root holds a vector
 * reference to a contiguous array of op slots written just before it. Decoding checks the whole
 * layout with ArchiveValidator before reading any op from its slots.
 */
#include "storage/wal/wal_entry.h"

#include <limits>
#include <type_traits>

#include "storage/archive/archive_validator.h"
#include "storage/archive/archive_writer.h"
#include "storage/archive/archived_records.h"
#include "wal/wal_entry_format.h"

namespace storage::wal {

namespace {

namespace format = entry_format;
using archive::ArchiveErrc;
using archive::ArchiveError;
using archive::ArchiveValidator;
using archive::ArchiveWriter;

constexpr ArchiveError kEncodeFailed{ArchiveErrc::EncodeFailed};
constexpr ArchiveError kInvalid{ArchiveErrc::InvalidArchive};

// Positions of a RecordIdempotency op's key and node ids, kept until its slot is filled.
struct IdempotencyParts {
  archive::StrPart key;
  archive::VecPart node_ids;
};

// The parts one op wrote, by op variant.
using OpParts = std::variant<archive::NodeParts, archive::EdgeParts, std::monostate, IdempotencyParts>;

// Writes one op's variable-length data and returns where it went, so the op's slot can refer to
// it. DeleteNode has none and yields monostate.
std::expected<OpParts, ArchiveError> put_op_parts(ArchiveWriter& w, const auto& op) {
  using T = std::decay_t<decltype(op)>;
  if constexpr (std::is_same_v<T, PutNode>) {
    auto parts = archive::put_node_parts(w, op.node);
    if (!parts) return std::unexpected(parts.error());
    return *parts;
  } else if constexpr (std::is_same_v<T, PutEdge>) {
    auto parts = archive::put_edge_parts(w, op.edge);
    if (!parts) return std::unexpected(parts.error());
    return *parts;
  } else if constexpr (std::is_same_v<T, DeleteNode>) {
    return std::monostate{};
  } else {
    static_assert(std::is_same_v<T, RecordIdempotency>);
    auto key = w.put_str(op.key);
    if (!key) return std::unexpected(key.error());
    auto ids = w.put_u64s(op.node_ids);  // pads to 8 even for an empty list
    if (!ids) return std::unexpected(ids.error());
    return IdempotencyParts{*key, *ids};
  }
}

// Fills the zeroed 48 bytes at `at` with `op`, whose parts are already written.
std::expected<void, ArchiveError> set_op(ArchiveWriter& w, std::uint64_t at, const auto& op,
                                         const OpParts& parts) {
  using T = std::decay_t<decltype(op)>;
  // Every slot carries its tag at kTag, and the rest of the slot is read according to that tag.
  if constexpr (std::is_same_v<T, PutNode>) {
    w.set_u8(at + format::kTag, static_cast<std::uint8_t>(format::Tag::PutNode));
    return archive::set_node(w, at + format::kRecord, op.node, std::get<archive::NodeParts>(parts));
  } else if constexpr (std::is_same_v<T, PutEdge>) {
    w.set_u8(at + format::kTag, static_cast<std::uint8_t>(format::Tag::PutEdge));
    return archive::set_edge(w, at + format::kRecord, op.edge, std::get<archive::EdgeParts>(parts));
  } else if constexpr (std::is_same_v<T, DeleteNode>) {
    w.set_u8(at + format::kTag, static_cast<std::uint8_t>(format::Tag::DeleteNode));
    w.set_u64(at + format::kDeleteId, op.id);
    return {};
  } else {
    w.set_u8(at + format::kTag, static_cast<std::uint8_t>(format::Tag::RecordIdempotency));
    const auto& p = std::get<IdempotencyParts>(parts);
    if (auto r = w.set_str(at + format::kKey, p.key); !r) return r;
    return w.set_vec(at + format::kNodeIds, p.node_ids);
  }
}

// All parts are written before any slot, so the slots form one contiguous array that a single
// vector can reference. With three ops, the slots sit at array, array + kSize and array + 2 *
// kSize, followed by the root.
std::expected<void, ArchiveError> encode_batch(ArchiveWriter& w, const Batch& batch) {
  // The op count must fit the 32-bit count of a VecPart.
  if (batch.ops.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(kEncodeFailed);
  std::vector<OpParts> parts;
  parts.reserve(batch.ops.size());
  for (const GraphOp& op : batch.ops) {
    auto written = std::visit([&](const auto& o) { return put_op_parts(w, o); }, op.body);
    if (!written) return std::unexpected(written.error());
    // Kept by index, because the slot for op i needs parts[i].
    parts.push_back(*written);
  }
  w.pad_to(format::kAlign);
  const std::uint64_t array = w.put_zeros(batch.ops.size() * format::kSize);
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    const std::uint64_t at = array + i * format::kSize;
    auto set = std::visit([&](const auto& o) { return set_op(w, at, o, parts[i]); }, batch.ops[i].body);
    if (!set) return set;
  }
  // The root starts at a multiple of kAlign, which decode's offset check requires.
  w.pad_to(format::kAlign);
  const std::uint64_t root = w.put_zeros(format::kSize);
  w.set_u8(root + format::kTag, static_cast<std::uint8_t>(format::Tag::Batch));
  return w.set_vec(root + format::kBatchOps,
                   archive::VecPart{array, static_cast<std::uint32_t>(batch.ops.size())});
}

// Checks the parts of the op with `tag` (0 to 3) at `at`.
bool check_op(ArchiveValidator& v, std::uint64_t at, std::uint8_t tag) noexcept {
  // Tags outside the enum match no case and fall through to false.
  switch (static_cast<format::Tag>(tag)) {
    case format::Tag::PutNode: return archive::check_node(v, at + format::kRecord);
    case format::Tag::PutEdge: return archive::check_edge(v, at + format::kRecord);
    case format::Tag::DeleteNode: return true;
    case format::Tag::RecordIdempotency:
      return v.check_str(at + format::kKey) &&
             v.check_vec(at + format::kNodeIds, sizeof(std::uint64_t), alignof(std::uint64_t));
    case format::Tag::Batch: return false;
  }
  return false;
}

// Called only after validation, which admits only tags below Batch, so falling out of the switch
// means RecordIdempotency.
GraphOp read_op(std::span<const std::byte> b, std::uint64_t at, const archive::KnownEmbeddings* known) {
  switch (static_cast<format::Tag>(archive::load<std::uint8_t>(b, at + format::kTag))) {
    case format::Tag::PutNode: return GraphOp{PutNode{archive::read_node(b, at + format::kRecord, known)}};
    case format::Tag::PutEdge: return GraphOp{PutEdge{archive::read_edge(b, at + format::kRecord)}};
    case format::Tag::DeleteNode: return GraphOp{DeleteNode{archive::load<std::uint64_t>(b, at + format::kDeleteId)}};
    case format::Tag::RecordIdempotency:
    case format::Tag::Batch:
      break;
  }
  return GraphOp{RecordIdempotency{std::string(archive::read_str(b, at + format::kKey)),
                                   archive::read_u64s(b, at + format::kNodeIds)}};
}

}  // namespace

// A Batch goes through encode_batch; any other body is one op whose slot is itself the root.
std::expected<std::vector<std::byte>, ArchiveError> WalEntry::encode() const {
  ArchiveWriter w;
  if (const auto* batch = std::get_if<Batch>(&body)) {
    if (auto r = encode_batch(w, *batch); !r) return std::unexpected(r.error());
    return w.finish();
  }
  auto written = std::visit(
      [&](const auto& op) -> std::expected<void, ArchiveError> {
        // Never taken, because a Batch body returned above; the branch lets the visit compile for
        // every alternative.
        if constexpr (std::is_same_v<std::decay_t<decltype(op)>, Batch>) {
          return {};
        } else {
          auto parts = put_op_parts(w, op);
          if (!parts) return std::unexpected(parts.error());
          w.pad_to(format::kAlign);
          const std::uint64_t root = w.put_zeros(format::kSize);
          return set_op(w, root, op, *parts);
        }
      },
      body);
  if (!written) return std::unexpected(written.error());
  return w.finish();
}

std::expected<WalEntry, ArchiveError> WalEntry::decode(std::span<const std::byte> payload,
                                                       const archive::KnownEmbeddings* known) {
  // The payload must hold at least one slot and place the root at a multiple of kAlign, as encode
  // leaves it; anything else is refused before any byte is read.
  if (payload.size() < format::kSize || (payload.size() - format::kSize) % format::kAlign != 0) {
    return std::unexpected(kInvalid);
  }
  const std::uint64_t root = payload.size() - format::kSize;
  const std::uint8_t tag = archive::load<std::uint8_t>(payload, root + format::kTag);
  ArchiveValidator v(payload, root);
  bool valid = false;
  // A tag equal to Batch marks a batch root, a tag below it a single op, and any higher tag leaves
  // valid false.
  if (tag == static_cast<std::uint8_t>(format::Tag::Batch)) {
    valid = v.check_vec_with_parts(root + format::kBatchOps, format::kSize, format::kAlign,
                                   [&](std::uint64_t at) {
                                     const auto op_tag = archive::load<std::uint8_t>(payload, at + format::kTag);
                                     // Each element must carry an op tag below Batch, so a batch
                                     // cannot contain another batch.
                                     return op_tag < static_cast<std::uint8_t>(format::Tag::Batch) &&
                                            check_op(v, at, op_tag);
                                   });
  } else if (tag < static_cast<std::uint8_t>(format::Tag::Batch)) {
    valid = check_op(v, root, tag);
  }
  if (!valid) return std::unexpected(kInvalid);

  if (tag != static_cast<std::uint8_t>(format::Tag::Batch)) {
    GraphOp op = read_op(payload, root, known);
    // Moves the op's alternative into a WalEntry that holds the same alternative.
    return std::visit([](auto&& o) { return WalEntry{std::move(o)}; }, std::move(op.body));
  }
  const archive::VecPart ops = archive::read_vec(payload, root + format::kBatchOps);
  Batch batch;
  // The count has passed the validator's vector check, so this reservation is bounded by the
  // payload.
  batch.ops.reserve(ops.count);
  for (std::uint64_t i = 0; i < ops.count; ++i) batch.ops.push_back(read_op(payload, ops.position + i * format::kSize, known));
  return WalEntry{std::move(batch)};
}

}  // namespace storage::wal
