/*
 * Builds, reads back and hashes an ingestion request whose body is either a text or a file
 * variant. Accessors for the members both variants share go through one template that picks the
 * held variant and applies a member pointer. to_json writes a tagged object, {"Text": {...}} or
 * {"File": {...}}, and from_json_value reads that form back. It rejects a wrong type, a missing
 * required member or any other tag, and ignores unknown members. content_hash covers only the
 * content-bearing fields, not the metadata or the ids.
 */
#include "core/model/ingestion_request.h"

#include <span>

#include "core/hashing/sha256.h"

namespace core::model {

namespace {

// Returns a reference into request.body: the text member when the body holds a TextRequest, else
// the file member; it stays valid only while that body is unchanged.
template <typename Field>
const Field& shared_field(const IngestionRequest& request, Field TextRequest::*text_field,
                          Field FileRequest::*file_field) {
  if (const auto* t = std::get_if<TextRequest>(&request.body)) return t->*text_field;
  return std::get<FileRequest>(request.body).*file_field;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  // Absent values become JSON null, which read_optional_text reads back as absent.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json metadata_json(const StringMap& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so members are written in StringMap's iteration order.
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
}

// Readers of the fields of the tagged form. Each returns false when the member has the wrong type.
bool read_text(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

bool read_optional_text(const nlohmann::json& value, std::optional<std::string>& out) {
  // An explicit null counts as present and clears the value.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

bool read_metadata(const nlohmann::json& value, StringMap& out) {
  if (!value.is_object()) return false;
  // Pairs are gathered first, so `out` is replaced only after every value proved to be a string; a
  // failure leaves it unchanged.
  std::vector<StringMap::value_type> pairs;
  pairs.reserve(value.size());
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
    pairs.emplace_back(key, item.get_ref<const std::string&>());
  }
  out = StringMap(std::move(pairs));
  return true;
}

// Only integers written without fraction or exponent: the parser keeps those as integer kinds.
bool read_bytes(const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const auto& item : value) {
    // Non-negative integers parse as unsigned and negative ones as signed, so both kinds are
    // checked against 0..255; [72, 105] gives two bytes, while 256, -1 or 1.0 rejects the whole
    // array.
    if (item.is_number_unsigned()) {
      const auto n = item.get<std::uint64_t>();
      if (n > 255) return false;
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (item.is_number_integer()) {
      const auto n = item.get<std::int64_t>();
      if (n < 0 || n > 255) return false;
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      return false;
    }
  }
  return true;
}

// The members shared by both variants; false when one has the wrong type.
template <typename Body>
bool read_shared(const std::string& key, const nlohmann::json& value, Body& body, bool& has_metadata) {
  if (key == "metadata") {
    // Set before the value is checked, so the body readers can require metadata to be present.
    has_metadata = true;
    return read_metadata(value, body.metadata);
  }
  if (key == "idempotency_key") return read_optional_text(value, body.idempotency_key);
  if (key == "model_id") return read_optional_text(value, body.model_id);
  if (key == "embedding_model_id") return read_optional_text(value, body.embedding_model_id);
  if (key == "extraction_model_id") return read_optional_text(value, body.extraction_model_id);
  // Members named nowhere here are accepted and ignored.
  return true;
}

std::optional<TextRequest> read_text_body(const nlohmann::json& fields) {
  TextRequest body;
  bool has_content = false;
  bool has_metadata = false;
  for (const auto& [key, value] : fields.items()) {
    if (key == "content") {
      has_content = true;
      if (!read_text(value, body.content)) return std::nullopt;
    } else if (!read_shared(key, value, body, has_metadata)) {
      return std::nullopt;
    }
  }
  // {"content":"hi"} alone is rejected; {"content":"hi","metadata":{}} is accepted with every id
  // absent.
  if (!has_content || !has_metadata) return std::nullopt;
  return body;
}

std::optional<FileRequest> read_file_body(const nlohmann::json& fields) {
  FileRequest body;
  bool has_filename = false;
  bool has_content = false;
  bool has_mime_type = false;
  bool has_metadata = false;
  for (const auto& [key, value] : fields.items()) {
    bool ok = true;
    if (key == "filename") {
      has_filename = true;
      ok = read_text(value, body.filename);
    } else if (key == "content") {
      has_content = true;
      ok = read_bytes(value, body.content);
    } else if (key == "mime_type") {
      has_mime_type = true;
      ok = read_text(value, body.mime_type);
    } else {
      ok = read_shared(key, value, body, has_metadata);
    }
    // The first member of a wrong type rejects the whole body.
    if (!ok) return std::nullopt;
  }
  if (!has_filename || !has_content || !has_mime_type || !has_metadata) return std::nullopt;
  return body;
}

}  // namespace

const StringMap& IngestionRequest::metadata() const noexcept {
  return shared_field(*this, &TextRequest::metadata, &FileRequest::metadata);
}
const std::optional<std::string>& IngestionRequest::idempotency_key() const noexcept {
  return shared_field(*this, &TextRequest::idempotency_key, &FileRequest::idempotency_key);
}
const std::optional<std::string>& IngestionRequest::model_id() const noexcept {
  return shared_field(*this, &TextRequest::model_id, &FileRequest::model_id);
}
const std::optional<std::string>& IngestionRequest::embedding_model_id() const noexcept {
  return shared_field(*this, &TextRequest::embedding_model_id, &FileRequest::embedding_model_id);
}
const std::optional<std::string>& IngestionRequest::extraction_model_id() const noexcept {
  return shared_field(*this, &TextRequest::extraction_model_id, &FileRequest::extraction_model_id);
}

std::string IngestionRequest::content_hash() const {
  hashing::Sha256 digest;
  if (const auto* t = std::get_if<TextRequest>(&body)) {
    // The "text" or "file" prefix keeps the two variants apart; metadata and ids are not hashed,
    // so requests that differ only there hash the same.
    digest.update("text");
    digest.update(t->content);
  } else {
    const auto& f = std::get<FileRequest>(body);
    // Mime type before file name: the hashed order differs from the declaration order.
    digest.update("file");
    digest.update(f.mime_type);
    digest.update(f.filename);
    digest.update(std::span<const std::uint8_t>(f.content));
  }
  return hashing::to_hex(digest.finish());
}

nlohmann::ordered_json IngestionRequest::to_json() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  if (const auto* t = std::get_if<TextRequest>(&body)) {
    fields["content"] = t->content;
  } else {
    const auto& f = std::get<FileRequest>(body);
    fields["filename"] = f.filename;
    fields["content"] = f.content;
    fields["mime_type"] = f.mime_type;
  }
  // The shared members follow the variant's own members in a fixed order, with absent ids written
  // as null.
  fields["metadata"] = metadata_json(metadata());
  fields["idempotency_key"] = optional_json(idempotency_key());
  fields["model_id"] = optional_json(model_id());
  fields["embedding_model_id"] = optional_json(embedding_model_id());
  fields["extraction_model_id"] = optional_json(extraction_model_id());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The single outer key names the variant, matching the one-member object that from_json_value
  // requires.
  out[is_text() ? "Text" : "File"] = std::move(fields);
  return out;
}

std::string IngestionRequest::to_json_text() const {
  // Invalid UTF-8 in any string is replaced instead of thrown on, so such text does not round-trip
  // byte for byte.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<IngestionRequest> IngestionRequest::from_json_value(const nlohmann::json& value) {
  // Rejects {} and any object carrying more than one tag.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto member = value.begin();
  const std::string& name = member.key();
  const nlohmann::json& fields = member.value();
  if (!fields.is_object()) return std::nullopt;
  if (name == "Text") {
    auto body = read_text_body(fields);
    if (!body) return std::nullopt;
    return IngestionRequest{std::move(*body)};
  }
  if (name == "File") {
    auto body = read_file_body(fields);
    if (!body) return std::nullopt;
    return IngestionRequest{std::move(*body)};
  }
  // Any other tag is rejected, including a differently cased one such as "text".
  return std::nullopt;
}

}  // namespace core::model
