#pragma once
// Whole-or-nothing file writes and plain file reads with path-naming errors.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorq {

// Writes `bytes` to "{name}.partial" beside `path`, flushes it to disk and renames
// it over `path`. On any failure the partial file is removed, an existing file at
// `path` is left untouched, and Error "cannot write {path}: {reason}" is thrown.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// JSON pretty-printed with a two-space indent and a trailing newline, written
// through write_file_atomic. A value that cannot be serialised (invalid UTF-8)
// fails the same way, before anything is written.
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The whole file as bytes; Error "cannot read {path}: {reason}" on failure.
std::string read_text_file(const std::filesystem::path& path);

// The text without a leading UTF-8 byte-order mark.
std::string_view skip_bom(std::string_view text);

}  // namespace zorq
