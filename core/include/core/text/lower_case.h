#pragma once

#include <string>
#include <string_view>

namespace core::text {

// The full Unicode lower-case mapping of UTF-8 `text` (one character may become several; a
// capital sigma ending a word becomes the final small sigma). Ill-formed bytes are copied as they
// are.
std::string lower_case(std::string_view text);

}  // namespace core::text
