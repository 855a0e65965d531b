#include "mcp/stdio/message_parser.h"

#include <string>

namespace mcp::stdio {

namespace {

using nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<json>;

// Builds the value like the library's own parser but stops at the first array or object nested
// deeper than the limit, before it is built. Reports failures by returning false, never by throwing.
class DepthLimitedParser {
 public:
  explicit DepthLimitedParser(json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) { return dom_.number_float(value, text); }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t elements) { return enter() && dom_.start_object(elements); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && dom_.start_array(elements); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_ || dom_.is_errored(); }

 private:
  bool enter() {
    if (++depth_ > kMaxNestingDepth) {
      failed_ = true;
      return false;
    }
    return true;
  }

  DomParser dom_;
  std::size_t depth_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<json> parse_message(std::string_view line) {
  // The library skips a leading byte-order mark; a request line must not carry one.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The library takes a NUL byte for the end of input and would accept what precedes it; JSON has
  // no place for one, raw or in a string.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  json result;
  DepthLimitedParser parser(result);
  const bool ok = json::sax_parse(line.begin(), line.end(), &parser, json::input_format_t::json, true, false);
  if (!ok || parser.failed()) return std::nullopt;
  return result;
}

}  // namespace mcp::stdio
