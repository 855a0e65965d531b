/*
 * Validates an ingest request's texts and turns its body into the text and metadata to be chunked.
 * check_request_texts fails with InvalidUtf8 when any metadata entry, optional id, the tenant or
 * the body's text, filename or MIME type is not UTF-8. prepare_document passes a text body
 * through. For a file body it derives text by kind: from raw bytes, from the PDF extractor or from
 * media hint metadata.
 */
#include "ingestion/processor/prepare_document.h"

#include <optional>
#include <utility>
#include <variant>

#include "ingestion/extract/content_kind.h"
#include "ingestion/extract/media_hints.h"
#include "ingestion/extract/pdf_text.h"
#include "core/text/utf8.h"

namespace ingestion::processor {

namespace {

using extract::ContentKind;

IngestionError extraction_failed(std::string what) {
  return IngestionError{IngestionErrc::ContentExtraction, std::move(what)};
}

bool all_utf8(const core::model::StringMap& map) {
  for (const auto& [key, value] : map) {
    if (!core::text::is_valid_utf8(key) || !core::text::is_valid_utf8(value)) return false;
  }
  return true;
}

bool utf8_or_absent(const std::optional<std::string>& text) { return !text || core::text::is_valid_utf8(*text); }

}  // namespace

std::expected<void, IngestionError> check_request_texts(const core::model::IngestionRequest& request,
                                                        std::optional<std::string_view> tenant) {
  bool valid = all_utf8(request.metadata()) && utf8_or_absent(request.idempotency_key()) &&
               utf8_or_absent(request.model_id()) && utf8_or_absent(request.embedding_model_id()) &&
               utf8_or_absent(request.extraction_model_id()) && (!tenant || core::text::is_valid_utf8(*tenant));
  // A body that is not a TextRequest is read as a FileRequest, and std::get throws if the body
  // holds any other alternative.
  if (const auto* text = std::get_if<core::model::TextRequest>(&request.body)) {
    valid = valid && core::text::is_valid_utf8(text->content);
  } else {
    const auto& file = std::get<core::model::FileRequest>(request.body);
    // File content bytes are not checked here because a PDF or other binary body need not be
    // UTF-8; text kinds are checked in prepare_document.
    valid = valid && core::text::is_valid_utf8(file.filename) && core::text::is_valid_utf8(file.mime_type);
  }
  if (!valid) return std::unexpected(IngestionError{IngestionErrc::InvalidUtf8, {}});
  return {};
}

std::expected<IngestionDocument, IngestionError> prepare_document(core::model::IngestionRequest request) {
  if (auto* text_request = std::get_if<core::model::TextRequest>(&request.body)) {
    // A text body returns without the filename and mime_type entries that a file body gets.
    return IngestionDocument{std::move(text_request->content), std::move(text_request->metadata)};
  }
  auto& file = std::get<core::model::FileRequest>(request.body);
  const ContentKind kind = extract::content_kind(file.mime_type, file.filename);
  // These are written after content_kind has read them, and they overwrite any client-supplied
  // keys of the same name.
  file.metadata.insert_or_assign("filename", file.filename);
  file.metadata.insert_or_assign("mime_type", file.mime_type);

  std::string content;
  switch (kind) {
    case ContentKind::Text:
    case ContentKind::Markdown:
    case ContentKind::Json:
      if (!core::text::is_valid_utf8(file.content)) return std::unexpected(IngestionError{IngestionErrc::InvalidUtf8, {}});
      content.assign(file.content.begin(), file.content.end());
      break;
    case ContentKind::Pdf: {
      std::optional<std::string> pdf_text = extract::extract_pdf_text(file.content);
      // The extractor only logs its reason, so the error names just "pdf".
      if (!pdf_text) return std::unexpected(extraction_failed("pdf"));
      content = std::move(*pdf_text);
      break;
    }
    case ContentKind::Image: {
      // An image's text comes only from its metadata hints: for example, caption "a cat" and
      // description "a cat" give just "a cat".
      std::optional<std::string> hints = extract::media_hint_text(file.metadata, extract::kImageHintKeys);
      if (!hints) {
        return std::unexpected(
            extraction_failed(file.filename + ": image metadata requires ocr_text, caption, alt_text, or description"));
      }
      content = std::move(*hints);
      break;
    }
    case ContentKind::Audio: {
      std::optional<std::string> hints = extract::media_hint_text(file.metadata, extract::kAudioHintKeys);
      if (!hints) {
        return std::unexpected(
            extraction_failed(file.filename + ": audio metadata requires transcript, caption, or description"));
      }
      content = std::move(*hints);
      break;
    }
    case ContentKind::Unsupported:
      // The error detail is the MIME type, which is moved out because the request is not used
      // again.
      return std::unexpected(IngestionError{IngestionErrc::UnsupportedContentType, std::move(file.mime_type)});
  }
  return IngestionDocument{std::move(content), std::move(file.metadata)};
}

}  // namespace ingestion::processor
