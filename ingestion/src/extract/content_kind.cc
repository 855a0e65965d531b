/*
 * Classifies a file into a content kind, trusting its MIME type first and falling back to the file
 * name's extension. media_type_base reduces a MIME type to its lower-cased, trimmed base, so
 * "Text/Plain; charset=utf-8" matches "text/plain". The extension is compared case-insensitively
 * against a fixed table; a name without one, or an unlisted one, yields Unsupported.
 */
#include "ingestion/extract/content_kind.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/text/white_space.h"
#include "core/text/lower_case.h"

namespace ingestion::extract {

namespace {

// The extension as a file-system path has it: after the last full stop of the last component,
// none when that component has no full stop, starts with its only one, or is "..". Trailing
// separators do not make an empty last component.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  while (!file_name.empty() && (file_name.back() == '/' || file_name.back() == '\\')) file_name.remove_suffix(1);
  // After trailing separators go, "docs/report.v2.PDF/" leaves last = "report.v2.PDF" and the
  // extension "PDF"; both '/' and '\' count as separators.
  const auto slash = file_name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  // A leading dot alone, as in ".profile", gives no extension; a name ending in a dot gives an
  // empty one, which matches no table entry.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

constexpr std::array<std::pair<std::string_view, ContentKind>, 18> kExtensions = {{
    {"txt", ContentKind::Text},
    {"md", ContentKind::Markdown},
    {"markdown", ContentKind::Markdown},
    {"json", ContentKind::Json},
    {"pdf", ContentKind::Pdf},
    {"png", ContentKind::Image},
    {"jpg", ContentKind::Image},
    {"jpeg", ContentKind::Image},
    {"gif", ContentKind::Image},
    {"bmp", ContentKind::Image},
    {"svg", ContentKind::Image},
    {"webp", ContentKind::Image},
    {"wav", ContentKind::Audio},
    {"mp3", ContentKind::Audio},
    {"m4a", ContentKind::Audio},
    {"ogg", ContentKind::Audio},
    {"mpeg", ContentKind::Audio},
    {"flac", ContentKind::Audio},
}};

}  // namespace

std::string media_type_base(std::string_view mime_type) {
  return core::text::lower_case(core::text::trim_white_space(mime_type.substr(0, mime_type.find(';'))));
}

ContentKind content_kind(std::string_view mime_type, std::string_view file_name) {
  const std::string base = media_type_base(mime_type);
  // Any image or audio subtype is accepted without checking it.
  if (base.starts_with("image/")) return ContentKind::Image;
  if (base.starts_with("audio/")) return ContentKind::Audio;
  if (base == "text/plain") return ContentKind::Text;
  if (base == "text/markdown") return ContentKind::Markdown;
  if (base == "application/pdf") return ContentKind::Pdf;
  if (base == "application/json") return ContentKind::Json;

  // Reached for an empty or unlisted MIME type: "application/octet-stream" with "scan.PDF" gives
  // Pdf.
  const std::optional<std::string_view> extension = extension_of(file_name);
  if (!extension) return ContentKind::Unsupported;
  const std::string lowered = core::text::lower_case(*extension);
  for (const auto& [name, kind] : kExtensions) {
    if (lowered == name) return kind;
  }
  return ContentKind::Unsupported;
}

}  // namespace ingestion::extract
