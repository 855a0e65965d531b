#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/string_map.h"

namespace core::model {

// A text document to ingest. Fields are in the order of the JSON form.
struct TextRequest {
  std::string content;  // UTF-8 document text
  StringMap metadata;   // document metadata, such as "region"
  std::optional<std::string> idempotency_key;
  std::optional<std::string> model_id;  // fallback for the embedding model
  std::optional<std::string> embedding_model_id;
  std::optional<std::string> extraction_model_id;

  friend bool operator==(const TextRequest&, const TextRequest&) = default;
};

// A file given as bytes. Fields are in the order of the JSON form.
struct FileRequest {
  std::string filename;
  std::vector<std::uint8_t> content;  // not necessarily UTF-8
  std::string mime_type;              // the declared media type
  StringMap metadata;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> model_id;
  std::optional<std::string> embedding_model_id;
  std::optional<std::string> extraction_model_id;

  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

// What an agent asks to ingest: a text or a file. A plain value.
struct IngestionRequest {
  std::variant<TextRequest, FileRequest> body;

  bool is_text() const noexcept { return std::holds_alternative<TextRequest>(body); }
  // The fields both variants share.
  const StringMap& metadata() const noexcept;
  const std::optional<std::string>& idempotency_key() const noexcept;
  const std::optional<std::string>& model_id() const noexcept;
  const std::optional<std::string>& embedding_model_id() const noexcept;
  const std::optional<std::string>& extraction_model_id() const noexcept;

  // Lowercase hexadecimal SHA-256 of the content, for de-duplication: "text" + content for a
  // text; "file" + mime_type + filename + content for a file, with no separators. Metadata, the
  // idempotency key and the model ids are not hashed.
  std::string content_hash() const;

  // The record's own JSON form: {"Text": {...}} or {"File": {...}} with every field in declaration
  // order, absent optionals as null, metadata as an object of strings and file content as an
  // array of byte values.
  nlohmann::ordered_json to_json() const;

  // The same form as compact JSON text: no white space between tokens, standard string escapes,
  // non-ASCII characters unescaped. Bytes that are not valid UTF-8 are written as U+FFFD. Cannot
  // fail.
  std::string to_json_text() const;

  // Reads the JSON form: an object with exactly one member, "Text" or "File", whose value is an
  // object of the variant's fields. Members with other names are skipped; a missing optional text
  // or a null one is absent; "content" and "metadata" (and for a file "filename" and "mime_type")
  // are required. A file's content is an array of integers 0 to 255 written without fraction or
  // exponent. Nothing else is checked (an empty content passes). nullopt for anything else, a
  // string holding JSON text included.
  [[nodiscard]] static std::optional<IngestionRequest> from_json_value(const nlohmann::json& value);

  friend bool operator==(const IngestionRequest&, const IngestionRequest&) = default;
};

}  // namespace core::model
