/*
 * Reads a file whole, and finds the fields of a logged JSON event in a program's standard error.
 */
#include "core/testing/process_output.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace core::testing {

std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open makes both iterators equal, which gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

nlohmann::json logged_fields(const std::string& diagnostics, std::string_view message) {
  std::istringstream lines(diagnostics);
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing without exceptions gives a discarded value for a line that is not JSON, so such
    // lines are skipped.
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.is_object() && event.value("message", "") == message) {
      return event.value("fields", nlohmann::json::object());
    }
  }
  return nullptr;
}

}  // namespace core::testing
