#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading what a program, or a test's child, left behind: a file it wrote and the JSON log lines of
// its standard error.
namespace core::testing {

// The whole of the file at `path`; empty when it cannot be read.
std::string file_contents(const std::filesystem::path& path);

// The fields of the first log line of `diagnostics` (standard error, one JSON event a line) whose
// message is `message`: an object, empty when the line has none; null when no line has it.
nlohmann::json logged_fields(const std::string& diagnostics, std::string_view message);

}  // namespace core::testing
