// Publishing a file so readers never see it half-written: write a temporary file beside the
// target, flush it to disk, then rename it over the target.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace offscreen {

// Writes `bytes` to `path` atomically: the data goes to a unique temporary file in the same
// directory, is flushed (fsync), and is renamed onto `path`; missing parent directories are
// created. On failure `path` is untouched and no temporary file is left.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

// Renames `from` onto `to` (replacing it) and flushes the directory entry.
std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// The temporary name for publishing `output`: "." + file name + ".partial-" + `pid`, in the
// output's directory ("." when it has none). `fallback_name` stands in for the file name when that
// is not valid UTF-8.
std::filesystem::path partial_path(const std::filesystem::path& output,
                                   std::string_view fallback_name, std::uint64_t pid);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace offscreen
