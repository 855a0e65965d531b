#pragma once

#include <expected>
#include <string>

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
