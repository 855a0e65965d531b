#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace core::text {

// Replaces each "{}" of `pattern`, left to right, by the next of `values`. A "{}" without a value
// left stays as it is; values left over are dropped. Used by the error tables whose fixed texts
// carry fields in the middle ("attribute mismatch for {}: expected {}, got {}"). Cannot fail.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace core::text
