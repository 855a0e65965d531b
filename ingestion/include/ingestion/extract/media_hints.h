#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/string_map.h"

namespace ingestion::extract {

// The metadata keys whose texts stand for an image's content, in the order they are read.
inline constexpr std::string_view kImageHintKeys[] = {"ocr_text", "caption", "alt_text", "description"};
// The metadata keys whose texts stand for an audio file's content, in the order they are read.
inline constexpr std::string_view kAudioHintKeys[] = {"transcript", "caption", "description"};

// The textual hints of a media file: the values of `keys` in order, each trimmed of White_Space,
// skipping absent and blank ones and any equal to one already taken, joined by "\n". nullopt when
// none is left. Pure.
std::optional<std::string> media_hint_text(const core::model::StringMap& metadata,
                                           std::span<const std::string_view> keys);

}  // namespace ingestion::extract
