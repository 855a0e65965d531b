#pragma once

#include <string>
#include <unordered_map>

namespace core::model {

// Text-to-text map of node, edge and document metadata. Its iteration order is unspecified; code
// that needs an order sorts the keys itself.
using StringMap = std::unordered_map<std::string, std::string>;

}  // namespace core::model
