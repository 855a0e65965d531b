#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/ingestion_request.h"
#include "core/model/string_map.h"
#include "ingestion/processor/ingestion_error.h"

namespace ingestion::processor {

// One document ready to be chunked: its UTF-8 text and the metadata every chunk inherits.
struct IngestionDocument {
  std::string content;
  core::model::StringMap metadata;

  friend bool operator==(const IngestionDocument&, const IngestionDocument&) = default;
};

// Checks every text of `request` that a commit would store or a job would carry: a text request's
// content, the metadata keys and values, a file's name and MIME type, the idempotency key and the
// model ids, and `tenant`, which is stamped on every chunk. InvalidUtf8 when one is not UTF-8. A
// file's bytes are left to prepare_document, which checks them by their content kind.
[[nodiscard]] std::expected<void, IngestionError> check_request_texts(const core::model::IngestionRequest& request,
                                                                      std::optional<std::string_view> tenant);

// Turns a request into a document. A text request passes through with its metadata. A file
// request gets "filename" and "mime_type" set in its metadata (replacing the caller's), then is
// converted by its content kind:
//   Text, Markdown, Json: the bytes as strict UTF-8, unchanged (a byte order mark stays);
//     InvalidUtf8 when they are not UTF-8.
//   Pdf: the text of its pages; ContentExtraction "pdf" when there is none or it cannot be read.
//   Image, Audio: the textual hints in the metadata (the bytes are not looked at);
//     ContentExtraction "<file name>: image metadata requires ocr_text, caption, alt_text, or
//     description" or "<file name>: audio metadata requires transcript, caption, or description"
//     when there are none.
//   Unsupported: UnsupportedContentType with the MIME type as given.
// Runs on the caller's thread; a large PDF blocks it until its text is extracted.
[[nodiscard]] std::expected<IngestionDocument, IngestionError> prepare_document(core::model::IngestionRequest request);

}  // namespace ingestion::processor
