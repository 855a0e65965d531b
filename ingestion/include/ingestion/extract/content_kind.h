#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ingestion::extract {

// What a file request holds. The numbers are stable.
enum class ContentKind : std::uint8_t {
  Text = 0,
  Markdown = 1,
  Json = 2,
  Pdf = 3,
  Image = 4,
  Audio = 5,
  Unsupported = 6,
};

// Classifies a file by its declared MIME type, falling back to its file name's extension. The
// type's base (before any ";", trimmed of White_Space, fully lower-cased) decides when it begins
// with "image/" or "audio/" or is exactly "text/plain", "text/markdown", "application/pdf" or
// "application/json"; otherwise the extension of the name's last component (separated by "/" or
// "\"), lower-cased, decides: txt; md, markdown; json; pdf; png, jpg, jpeg, gif, bmp, svg, webp
// (images); wav, mp3, m4a, ogg, mpeg, flac (audio). Anything else is Unsupported. Pure.
ContentKind content_kind(std::string_view mime_type, std::string_view file_name);

// The base of a declared media type: the text before its first ";" (all of it without one),
// trimmed of White_Space at both ends and fully lower-cased. Pure.
std::string media_type_base(std::string_view mime_type);

}  // namespace ingestion::extract
