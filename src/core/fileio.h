#pragma once
// Whole-or-nothing file writes, appends that take back a cut row, and bounded reads of regular
// files, with path-naming errors.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/pixel_bytes.h"

namespace zorq {

// Project, chain and settings documents are far smaller; a larger file is refused, not read.
inline constexpr uint64_t DOCUMENT_FILE_LIMIT = 64ull << 20;

// Makes renames in the folder durable; a folder that cannot be synced is not an error of the
// write (the data is already on disk).
void sync_folder(const std::filesystem::path& folder);

// "{path}.partial", the temporary name of every file written whole.
std::filesystem::path partial_path(const std::filesystem::path& path);

// Writes `bytes` to `temporary` (a name beside `path`), flushes it to disk and renames it over
// `path`. The temporary is always created new: whatever lies at that name (a leftover of a
// killed run, a link or hard link planted there) is removed first, never opened. The rename
// replaces the name `path` itself, so a link there is replaced, not written through. On failure
// the temporary is removed, `path` is left as it was, and Error carries the reason alone
// (callers add their own context). Writes of one temporary name within the process take turns.
void replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view bytes);

// replace_file through partial_path(path); Error "cannot write {path}: {reason}" on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// JSON pretty-printed with a two-space indent and a trailing newline, written
// through write_file_atomic. A value that cannot be serialised (invalid UTF-8)
// fails the same way, before anything is written.
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The whole of a regular file (a link to one is followed), at most `limit` bytes. Never blocks
// on opening: a FIFO, a device or a socket is refused with "{name} is not a regular file", a
// folder with "Is a directory", a larger file with "{name} is larger than {N} MiB"; other
// failures carry the system's reason. No "cannot read" context: callers add it.
std::string read_file_bytes(const std::filesystem::path& path, uint64_t limit);
// The same into `into`, held in a block of whole MiB: a large one comes from and goes back to
// the pixel recycle, so reading picture after picture faults no fresh pages in.
void read_file_bytes(const std::filesystem::path& path, uint64_t limit, PixelBytes& into);
// The same for a name that a folder listing has just reported as a regular file (not a link):
// the look before opening is left out; what was opened is checked as above.
std::string read_listed_file_bytes(const std::filesystem::path& path, uint64_t limit);

// read_file_bytes that also refuses bytes that are not UTF-8 ("stream did not contain valid
// UTF-8"). No context either.
std::string read_utf8_file_bytes(const std::filesystem::path& path, uint64_t limit);

// read_file_bytes with DOCUMENT_FILE_LIMIT; Error "cannot read {path}: {reason}" on failure.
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
