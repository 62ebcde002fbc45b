/*
 * Finds the process's standard folders from /proc and the environment, converts colon-separated
 * path lists, and provides a file lock between processes. The lookups read their source anew on
 * each call, so a changed variable takes effect at once.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/error.h"

namespace zorq::platform {
namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> user_data_dir() {
  // A relative XDG_DATA_HOME is ignored and HOME decides: /home/u gives /home/u/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return fs::path("/tmp");
}

// Empty entries are dropped: "/a::/b:" gives "/a" and "/b". Each pass moves start beyond the
// separator, so after the last entry it exceeds the size and the loop ends.
std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An entry that itself contains a colon comes back from split_path_list as several.
std::string join_path_list(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.empty()) continue;
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

uint32_t process_id() noexcept { return static_cast<uint32_t>(::getpid()); }

// The lock lasts as long as the descriptor is open. O_CLOEXEC keeps a program started meanwhile
// from inheriting the descriptor and holding the lock on.
std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw Error("cannot open " + display_path(path), std::system_error(errno, std::generic_category()));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw Error("cannot lock " + display_path(path), std::system_error(err, std::generic_category()));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing gives up the lock held so far.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zorq::platform
