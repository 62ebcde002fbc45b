#pragma once
// Where things live on this system: the program's own file, the per-user data folder, the
// temporary folder, and the search-path list format.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::platform {

// The running program's file, or none when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// The per-user application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share; none when neither can be determined.
std::optional<std::filesystem::path> user_data_dir();

// $TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

// Splits a search-path list (such as PATH) at ':'. Empty entries are dropped: on this system
// an empty entry means the working folder, which must never be searched by accident.
std::vector<std::string> split_path_list(std::string_view list);
std::string join_path_list(const std::vector<std::string>& entries);

uint32_t process_id() noexcept;

// An exclusive advisory lock on a file, held while the object lives (released by the system
// when the process ends, however it ends).
class FileLock {
 public:
  // None when another process holds the lock; throws Error when the file cannot be opened.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zorq::platform
