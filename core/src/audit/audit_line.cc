/*
 * Converts audit events to and from single JSON lines. serialize_audit_line writes the keys in a
 * fixed order, starting with "sequence", and leaves out absent optional fields. parse_audit_line
 * reads such a line back and gives nullopt for any line of the wrong shape: wrong types, unknown
 * operation or outcome names, nesting deeper than 128, or a top-level key given twice.
 */
#include "core/audit/audit_line.h"

#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace core::audit {

namespace {

constexpr int kMaxNesting = 128;

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// What the JSON reader itself does not check: the nesting limit and top-level keys given twice.
struct LineChecks {
  bool rejected = false;
  std::unordered_set<std::string> top_level_keys;
};

// Compares the string with text(e) for each listed value in turn. A non-string value, or a name
// not in `all`, gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> enum_from_text(const Json& value, const Enum (&all)[N]) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  for (const Enum e : all) {
    if (s == text(e)) return e;
  }
  return std::nullopt;
}

// Absent or null: no value; a string: the value; anything else rejects the line.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<std::string, AuditError> serialize_audit_line(const AuditEvent& event) {
  // ordered_json keeps insertion order, so "sequence" is always the first key, as in
  // {"sequence":7,"operation":"ingest",...}.
  OrderedJson line = OrderedJson::object();
  line["sequence"] = event.sequence;
  line["operation"] = text(event.operation);
  line["outcome"] = text(event.outcome);
  if (event.actor) line["actor"] = *event.actor;
  if (event.tenant) line["tenant"] = *event.tenant;
  if (event.model_id) line["model_id"] = *event.model_id;
  if (event.snapshot_id) line["snapshot_id"] = *event.snapshot_id;
  OrderedJson metadata = OrderedJson::object();
  for (const auto& [key, value] : event.metadata) metadata[key] = value;
  line["metadata"] = std::move(metadata);
  try {
    return line.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception& e) {
    // The only throw of a dump: a text that is not valid UTF-8.
    return std::unexpected(AuditError{AuditErrc::Serialization, e.what(), {}});
  }
}

std::optional<AuditEvent> parse_audit_line(std::string_view line) {
  LineChecks checks;
  const Json::parser_callback_t check = [&checks](int depth, Json::parse_event_t event, Json& parsed) {
    // `depth` counts the containers already open around this event.
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // depth + 1 is the level of the container being opened. The top-level object, at depth 0,
        // counts as level 1, so the 129th nested level is rejected.
        if (depth + 1 > kMaxNesting) checks.rejected = true;
        break;
      case Json::parse_event_t::key:
        // Only keys of the top-level object are checked for duplicates; keys repeated inside
        // nested objects are not checked here.
        if (depth == 1 && !checks.top_level_keys.insert(parsed.get<std::string>()).second) {
          checks.rejected = true;
        }
        break;
      default: break;
    }
    return true;
  };
  // With exceptions off, malformed JSON gives a discarded value instead of throwing.
  const Json object = Json::parse(line.begin(), line.end(), check, /*allow_exceptions=*/false);
  if (object.is_discarded() || checks.rejected || !object.is_object()) return std::nullopt;

  AuditEvent event;
  const auto sequence = object.find("sequence");
  if (sequence == object.end() || !sequence->is_number_integer()) return std::nullopt;
  // The reader stores non-negative integers as unsigned, so this branch accepts the full 64-bit
  // range.
  if (sequence->is_number_unsigned()) {
    event.sequence = sequence->get<std::uint64_t>();
  } else {
    // Only "-0" reaches here as a non-negative signed integer.
    const auto value = sequence->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    event.sequence = static_cast<std::uint64_t>(value);
  }

  constexpr AuditOperation kOperations[] = {AuditOperation::Ingest, AuditOperation::Query};
  constexpr AuditOutcome kOutcomes[] = {AuditOutcome::Succeeded, AuditOutcome::Denied, AuditOutcome::Failed};
  const auto operation = object.find("operation");
  const auto outcome = object.find("outcome");
  if (operation == object.end() || outcome == object.end()) return std::nullopt;
  const auto op = enum_from_text(*operation, kOperations);
  const auto out = enum_from_text(*outcome, kOutcomes);
  if (!op || !out) return std::nullopt;
  event.operation = *op;
  event.outcome = *out;

  if (!read_optional_text(object, "actor", event.actor) || !read_optional_text(object, "tenant", event.tenant) ||
      !read_optional_text(object, "model_id", event.model_id) ||
      !read_optional_text(object, "snapshot_id", event.snapshot_id)) {
    return std::nullopt;
  }

  const auto metadata = object.find("metadata");
  if (metadata != object.end()) {
    if (!metadata->is_object()) return std::nullopt;
    for (const auto& [key, value] : metadata->items()) {
      // Every metadata value must be a string. A number or a null anywhere rejects the whole line
      // instead of being skipped.
      if (!value.is_string()) return std::nullopt;
      event.metadata.emplace(key, value.get<std::string>());
    }
  }
  return event;
}

}  // namespace core::audit
