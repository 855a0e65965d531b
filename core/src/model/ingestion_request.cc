#include "core/model/ingestion_request.h"

#include <span>

#include "core/hashing/sha256.h"

namespace core::model {

namespace {

template <typename Field>
const Field& shared_field(const IngestionRequest& request, Field TextRequest::*text_field,
                          Field FileRequest::*file_field) {
  if (const auto* t = std::get_if<TextRequest>(&request.body)) return t->*text_field;
  return std::get<FileRequest>(request.body).*file_field;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json metadata_json(const StringMap& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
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
  fields["metadata"] = metadata_json(metadata());
  fields["idempotency_key"] = optional_json(idempotency_key());
  fields["model_id"] = optional_json(model_id());
  fields["embedding_model_id"] = optional_json(embedding_model_id());
  fields["extraction_model_id"] = optional_json(extraction_model_id());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[is_text() ? "Text" : "File"] = std::move(fields);
  return out;
}

}  // namespace core::model
