#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace core::json {

// The shortest decimal text that reads back to exactly `value`, always with a fraction or an
// exponent so that it reads as a float again: 0.0, 1.0, 0.6000000238418579, 100.0, 1e-7,
// 3.4028234663852886e38, -2.5e-10. The exponent has no "+" and no leading zeros. A NaN or an
// infinity has no JSON form; it gives "null". Cannot fail.
std::string format_double(double value);

// `value` as compact JSON text (no white space between tokens). Object keys come in the order the
// value keeps them: byte order for nlohmann::json, insertion order for nlohmann::ordered_json.
// Strings are escaped as nlohmann's writer escapes them, with non-ASCII characters kept as UTF-8
// and each ill-formed UTF-8 sequence replaced by U+FFFD, so it never throws. Integers print in
// decimal; floats print as `format_double` prints them. Depth is the caller's bound: the writer
// recurses once per nesting level.
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

}  // namespace core::json
