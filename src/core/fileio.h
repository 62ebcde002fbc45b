#pragma once
// Whole-or-nothing file writes and plain file reads with path-naming errors.
#include <cstdint>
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

// ---- appending whole records ----

// A file open for appending whose appends land whole or not at all: a write that fails part
// of the way (full disk, size limit) is cut back off, so the file never ends in a broken
// record that the next append would glue onto. Other programs may read, write and delete the
// file meanwhile (nothing is locked); one that appends at the same moment may lose its bytes
// to the cut.
class AppendFile {
 public:
  AppendFile() = default;
  // Opens `path` for appending, creating it when missing; Error "cannot open {path}: {reason}".
  explicit AppendFile(std::filesystem::path path);
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The file's length now; Error "cannot read the length of {path}: {reason}".
  uint64_t size() const;
  // True when the file has been deleted since it was opened.
  bool deleted() const;
  // Writes all of `bytes` at the end. On failure the file is cut back to its length before the
  // call and Error "cannot write {path}: {reason}" is thrown.
  void append(std::string_view bytes);
  void close() noexcept;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace zorq
