#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace storage::snapshot {

// Makes `bytes` the whole content of `path` so that a crash leaves either the old or the new
// content: writes them to `temp` (a leftover in its place removed first), syncs it, renames it over `path` and
// syncs the directory, so that the new name survives a power loss. A failure may leave `temp`.
// `step`, when set, is called after each of the four steps with "temporary file written",
// "temporary file synced", "renamed" and "directory synced" (crash tests stop there).
[[nodiscard]] std::expected<void, std::error_code> replace_file(
    const std::filesystem::path& path, const std::filesystem::path& temp, std::span<const std::byte> bytes,
    const std::function<void(std::string_view)>& step = {});

// Reads the whole file, opened with core::io::open_regular_file (so a FIFO in its place is the
// error core::io::kNotRegularFile, at once).
[[nodiscard]] std::expected<std::vector<std::byte>, std::error_code> read_whole_file(
    const std::filesystem::path& path);

}  // namespace storage::snapshot
