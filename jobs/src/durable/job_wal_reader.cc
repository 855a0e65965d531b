#include "job_wal_reader.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/utf8.h"

namespace jobs::durable {

namespace {

using Json = nlohmann::json;

// The levels of a record, each read into its own target below.
enum class Shape : std::uint8_t { Record, Op, Complete, DeadLetter, Envelope, Job, ExtractEntities };

enum class Kind : std::uint8_t { U64, U32, I64, Text, Nested };

// A field of a named record, or a variant of a tagged union (always Nested).
struct Field {
  std::string_view name;
  Kind kind;
  Shape nested = Shape::Record;  // Kind::Nested only
};

struct ShapeSpec {
  bool is_union;
  std::span<const Field> fields;  // declaration order; for a union its variants
  std::size_t required;           // the first `required` fields must be given
};

constexpr Field kRecordFields[] = {{"v", Kind::U32}, {"op", Kind::Nested, Shape::Op}};
constexpr Field kOpVariants[] = {{"Enqueue", Kind::Nested, Shape::Envelope},
                                 {"Complete", Kind::Nested, Shape::Complete},
                                 {"DeadLetter", Kind::Nested, Shape::DeadLetter}};
constexpr Field kCompleteFields[] = {{"id", Kind::U64}};
constexpr Field kDeadLetterFields[] = {{"id", Kind::U64},
                                       {"reason", Kind::Text},
                                       {"envelope", Kind::Nested, Shape::Envelope},
                                       {"dead_lettered_at_ms", Kind::I64}};
constexpr Field kEnvelopeFields[] = {{"id", Kind::U64},
                                     {"attempt", Kind::U32},
                                     {"enqueued_at_ms", Kind::I64},
                                     {"job", Kind::Nested, Shape::Job}};
constexpr Field kJobVariants[] = {{"ExtractEntities", Kind::Nested, Shape::ExtractEntities}};
constexpr Field kExtractFields[] = {{"node_id", Kind::U64},
                                    {"content", Kind::Text},
                                    {"model_id", Kind::Text},
                                    {"snapshot_id", Kind::Text}};

ShapeSpec spec_of(Shape shape) {
  switch (shape) {
    case Shape::Record: return {false, kRecordFields, 2};
    case Shape::Op: return {true, kOpVariants, 1};
    case Shape::Complete: return {false, kCompleteFields, 1};
    case Shape::DeadLetter: return {false, kDeadLetterFields, 3};
    case Shape::Envelope: return {false, kEnvelopeFields, 4};
    case Shape::Job: return {true, kJobVariants, 1};
    case Shape::ExtractEntities: return {false, kExtractFields, 4};
  }
  return {false, {}, 0};
}

// Where the values of one level go.
using Target = std::variant<JobWalRecord*, JobWalOp*, JobWalOp::Complete*, JobWalOp::DeadLetter*, JobEnvelope*,
                            Job*, Job::ExtractEntities*>;

// A scalar that passed its field's type check.
using Scalar = std::variant<std::uint64_t, std::int64_t, std::string>;

// One open object or array of the record.
struct Level {
  Shape shape;
  Target target;
  bool is_array;
  std::size_t next_element = 0;  // array form: index of the next value
  int field = -1;                // object form: the field whose key was just read
  bool skip_next = false;        // object form: the key just read names no field
  std::uint32_t seen = 0;        // bit i: field i given
};

// Reads the record from nlohmann's SAX events, checking every value against the shape it fills.
// Any event that breaks the rules returns false, which stops the parser. Unknown values are skipped
// by counting their open brackets; the parser itself keeps its own stack, so no depth recurses.
class RecordReader {
 public:
  explicit RecordReader(JobWalRecord& out) : out_(out) {}

  [[nodiscard]] bool complete() const { return finished_; }

  bool null() { return scalar_event(std::nullopt); }
  bool boolean(bool) { return scalar_event(std::nullopt); }
  bool number_integer(Json::number_integer_t value) {
    // Non-negative integers arrive as number_unsigned; a 0 here was written "-0", a float.
    if (value == 0) return scalar_event(std::nullopt);
    return scalar_event(Scalar{static_cast<std::int64_t>(value)});
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar_event(Scalar{static_cast<std::uint64_t>(value)});
  }
  bool number_float(Json::number_float_t, const std::string&) {
    return scalar_event(std::nullopt);
  }
  bool string(std::string& value) { return scalar_event(Scalar{std::move(value)}); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return start(/*is_array=*/false); }
  bool start_array(std::size_t) { return start(/*is_array=*/true); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    Level& level = levels_.back();
    const ShapeSpec spec = spec_of(level.shape);
    const int index = field_index(spec, name);
    if (spec.is_union) {
      // Exactly one member, named for a variant.
      if (level.seen != 0 || index < 0) return false;
    } else if (index < 0) {
      level.skip_next = true;
      return true;
    }
    const std::uint32_t bit = 1u << index;
    if (level.seen & bit) return false;  // a field given twice
    level.seen |= bit;
    level.field = index;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  static int field_index(const ShapeSpec& spec, std::string_view name) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  // The field the next value fills, or nullopt when the value is to be skipped; false when the
  // value is not allowed here at all.
  bool next_slot(std::optional<std::size_t>& slot) {
    Level& level = levels_.back();
    const ShapeSpec spec = spec_of(level.shape);
    if (level.is_array) {
      if (level.next_element >= spec.fields.size()) return false;  // more values than fields
      level.seen |= 1u << level.next_element;
      slot = level.next_element++;
      return true;
    }
    if (level.skip_next) {
      level.skip_next = false;
      slot = std::nullopt;
      return true;
    }
    if (level.field < 0) return false;
    slot = static_cast<std::size_t>(level.field);
    level.field = -1;
    return true;
  }

  // `value` is nullopt for a value that fits no field: null, a boolean, a float.
  bool scalar_event(std::optional<Scalar> value) {
    if (skip_depth_ > 0) return true;
    if (levels_.empty()) return false;  // the record itself must be an object or array
    std::optional<std::size_t> slot;
    if (!next_slot(slot)) return false;
    if (!slot) return true;  // the value of an unknown key
    if (!value) return false;
    const Field& field = spec_of(levels_.back().shape).fields[*slot];
    return store(levels_.back(), *slot, field.kind, std::move(*value));
  }

  bool start(bool is_array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (levels_.empty()) {
      if (finished_) return false;
      levels_.push_back(Level{Shape::Record, &out_, is_array});
      return true;
    }
    std::optional<std::size_t> slot;
    if (!next_slot(slot)) return false;
    if (!slot) {
      skip_depth_ = 1;
      return true;
    }
    Level& parent = levels_.back();
    const Field& field = spec_of(parent.shape).fields[*slot];
    if (field.kind != Kind::Nested) return false;
    if (is_array && spec_of(field.nested).is_union) return false;  // a union is an object
    const Target child = child_target(parent, *slot);
    levels_.push_back(Level{field.nested, child, is_array});
    return true;
  }

  bool end() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Level& level = levels_.back();
    const ShapeSpec spec = spec_of(level.shape);
    if (level.skip_next || level.field >= 0) return false;  // a key without a value cannot happen
    if (spec.is_union) {
      if (level.seen == 0) return false;  // an empty union
    } else {
      const std::uint32_t required = (1u << spec.required) - 1;
      if ((level.seen & required) != required) return false;  // a missing field
    }
    levels_.pop_back();
    if (levels_.empty()) finished_ = true;
    return true;
  }

  // Stores a scalar of the right kind into field `index` of `level`.
  static bool store(Level& level, std::size_t index, Kind kind, Scalar value) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string s;
    switch (kind) {
      case Kind::U64:
        if (!std::holds_alternative<std::uint64_t>(value)) return false;
        u = std::get<std::uint64_t>(value);
        break;
      case Kind::U32:
        if (!std::holds_alternative<std::uint64_t>(value)) return false;
        u = std::get<std::uint64_t>(value);
        if (u > std::numeric_limits<std::uint32_t>::max()) return false;
        break;
      case Kind::I64:
        if (auto* n = std::get_if<std::int64_t>(&value)) {
          i = *n;
        } else if (auto* p = std::get_if<std::uint64_t>(&value)) {
          if (*p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
          i = static_cast<std::int64_t>(*p);
        } else {
          return false;
        }
        break;
      case Kind::Text:
        if (!std::holds_alternative<std::string>(value)) return false;
        s = std::move(std::get<std::string>(value));
        break;
      case Kind::Nested: return false;
    }
    switch (level.shape) {
      case Shape::Record: std::get<JobWalRecord*>(level.target)->v = static_cast<std::uint32_t>(u); return true;
      case Shape::Complete: std::get<JobWalOp::Complete*>(level.target)->id = u; return true;
      case Shape::DeadLetter: {
        auto* dead = std::get<JobWalOp::DeadLetter*>(level.target);
        if (index == 0) dead->id = u;
        if (index == 1) dead->reason = std::move(s);
        if (index == 3) dead->dead_lettered_at_ms = i;
        return true;
      }
      case Shape::Envelope: {
        auto* envelope = std::get<JobEnvelope*>(level.target);
        if (index == 0) envelope->id = u;
        if (index == 1) envelope->attempt = static_cast<std::uint32_t>(u);
        if (index == 2) envelope->enqueued_at_ms = i;
        return true;
      }
      case Shape::ExtractEntities: {
        auto* extract = std::get<Job::ExtractEntities*>(level.target);
        if (index == 0) extract->node_id = u;
        if (index == 1) extract->content = std::move(s);
        if (index == 2) extract->model_id = std::move(s);
        if (index == 3) extract->snapshot_id = std::move(s);
        return true;
      }
      case Shape::Op:
      case Shape::Job: return false;  // unions hold no scalars
    }
    return false;
  }

  // The object that nested field (or variant) `index` of `parent` is read into.
  static Target child_target(Level& parent, std::size_t index) {
    switch (parent.shape) {
      case Shape::Record: return &std::get<JobWalRecord*>(parent.target)->op;
      case Shape::Op: {
        auto& kind = std::get<JobWalOp*>(parent.target)->kind;
        if (index == 0) return &kind.emplace<JobWalOp::Enqueue>().envelope;
        if (index == 1) return &kind.emplace<JobWalOp::Complete>();
        return &kind.emplace<JobWalOp::DeadLetter>();
      }
      case Shape::DeadLetter: return &std::get<JobWalOp::DeadLetter*>(parent.target)->envelope;
      case Shape::Envelope: return &std::get<JobEnvelope*>(parent.target)->job;
      case Shape::Job: return &std::get<Job*>(parent.target)->kind.emplace<Job::ExtractEntities>();
      case Shape::Complete:
      case Shape::ExtractEntities: break;  // no nested fields
    }
    return parent.target;
  }

  JobWalRecord& out_;
  std::vector<Level> levels_;
  std::size_t skip_depth_ = 0;  // open brackets of the value being skipped
  bool finished_ = false;
};

constexpr std::array<unsigned char, 3> kByteOrderMark = {0xEF, 0xBB, 0xBF};

// Reads the tokens of the written form one after the other. Each method consumes its token and
// returns true, or returns false when the bytes differ from it; the caller then gives up.
class WrittenFormCursor {
 public:
  explicit WrittenFormCursor(std::span<const std::byte> payload)
      : at_(reinterpret_cast<const char*>(payload.data())), end_(at_ + payload.size()) {}

  [[nodiscard]] bool at_end() const { return at_ == end_; }

  [[nodiscard]] bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() || std::memcmp(at_, text.data(), text.size()) != 0) return false;
    at_ += text.size();
    return true;
  }

  // An integer as JSON writes it: an optional "-" (signed types only), then "0" or digits without a
  // leading zero, in range of T. "-0" is a float to the general reader, so it is refused here.
  // Whatever follows the digits is the next token's to check, so a fraction or an exponent never
  // passes.
  template <typename T>
  [[nodiscard]] bool integer(T& out) {
    const char* start = at_;
    if constexpr (std::is_signed_v<T>) {
      if (at_ != end_ && *at_ == '-') ++at_;
    }
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const auto count = at_ - digits;
    if (count == 0 || (*digits == '0' && (count > 1 || digits != start))) return false;
    const auto [end, ec] = std::from_chars(start, at_, out);
    return ec == std::errc{} && end == at_;
  }

  // A string without escapes and control characters whose bytes are valid UTF-8, taken as it is.
  [[nodiscard]] bool text(std::string& out) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* start = ++at_;
    for (; at_ != end_ && *at_ != '"'; ++at_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '\\' || c < 0x20) return false;
    }
    if (at_ == end_) return false;
    const std::string_view bytes(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    if (!core::text::is_valid_utf8(bytes)) return false;
    out.assign(bytes);
    return true;
  }

  [[nodiscard]] bool envelope(JobEnvelope& out) {
    if (!literal(R"({"id":)") || !integer(out.id) || !literal(R"(,"attempt":)") || !integer(out.attempt) ||
        !literal(R"(,"enqueued_at_ms":)") || !integer(out.enqueued_at_ms) ||
        !literal(R"(,"job":{"ExtractEntities":{"node_id":)")) {
      return false;
    }
    auto& extract = out.job.kind.emplace<Job::ExtractEntities>();
    return integer(extract.node_id) && literal(R"(,"content":)") && text(extract.content) &&
           literal(R"(,"model_id":)") && text(extract.model_id) && literal(R"(,"snapshot_id":)") &&
           text(extract.snapshot_id) && literal("}}}");
  }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<JobWalRecord> decode_written_form(std::span<const std::byte> payload) {
  WrittenFormCursor in(payload);
  JobWalRecord record;
  if (!in.literal(R"({"v":)") || !in.integer(record.v) || !in.literal(R"(,"op":{")")) return std::nullopt;
  auto& kind = record.op.kind;
  if (in.literal(R"(Enqueue":)")) {
    if (!in.envelope(kind.emplace<JobWalOp::Enqueue>().envelope)) return std::nullopt;
  } else if (in.literal(R"(Complete":{"id":)")) {
    if (!in.integer(kind.emplace<JobWalOp::Complete>().id) || !in.literal("}")) return std::nullopt;
  } else if (in.literal(R"(DeadLetter":{"id":)")) {
    auto& dead = kind.emplace<JobWalOp::DeadLetter>();
    if (!in.integer(dead.id) || !in.literal(R"(,"reason":)") || !in.text(dead.reason) ||
        !in.literal(R"(,"envelope":)") || !in.envelope(dead.envelope) ||
        !in.literal(R"(,"dead_lettered_at_ms":)") || !in.integer(dead.dead_lettered_at_ms) || !in.literal("}")) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!in.literal("}}") || !in.at_end()) return std::nullopt;
  return record;
}

std::optional<JobWalRecord> decode_wal_record(std::span<const std::byte> payload) {
  // Records as this system writes them are read without the general parser, at a fraction of
  // its cost; anything else goes to it.
  if (auto record = decode_written_form(payload)) return record;
  return decode_any_form(payload);
}

std::optional<JobWalRecord> decode_any_form(std::span<const std::byte> payload) {
  const auto* begin = reinterpret_cast<const unsigned char*>(payload.data());
  const auto* end = begin + payload.size();
  // The JSON parser would skip a byte-order mark before the value; the format allows none.
  if (payload.size() >= kByteOrderMark.size() && std::equal(kByteOrderMark.begin(), kByteOrderMark.end(), begin)) {
    return std::nullopt;
  }
  JobWalRecord record;
  RecordReader reader(record);
  try {
    const bool ok = Json::sax_parse(begin, end, &reader, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !reader.complete()) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return record;
}

std::expected<void, storage::wal::WalError> parse_wal_record(std::uint64_t /*lsn*/, std::vector<std::byte> payload,
                                                             std::vector<JobWalRecord>& records) {
  auto record = decode_wal_record(payload);
  // The decoder's own account of the fault is not kept: every fault is a corrupt entry.
  if (!record) return std::unexpected(storage::wal::WalError{storage::wal::WalErrc::CorruptEntry, {}, {}});
  records.push_back(std::move(*record));
  return {};
}

}  // namespace jobs::durable
