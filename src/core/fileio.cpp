#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace zorq {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_system(int err) { throw Error(std::generic_category().message(err)); }

// Closes the descriptor if still open and removes the partial file unless the
// write went through.
struct PartialFile {
  fs::path path;
  int fd = -1;
  bool done = false;
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
    if (!done) ::unlink(path.c_str());
  }
};

// Makes the rename itself durable; a folder that cannot be synced is not an error
// of the write (the data is already on disk).
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  context_cannot_write(path, [&] {
    if (!path.has_filename()) throw Error("the path names no file");
    fs::path partial_path = path;
    partial_path += ".partial";
    const int fd = ::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_system(errno);
    PartialFile partial{partial_path, fd};
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_system(errno);
      }
      off += size_t(n);
    }
    if (::fsync(fd) != 0) throw_system(errno);
    partial.fd = -1;
    if (::close(fd) != 0) throw_system(errno);
    if (::rename(partial_path.c_str(), path.c_str()) != 0) throw_system(errno);
    partial.done = true;
    sync_folder(path.parent_path());
  });
}

void write_json_file(const fs::path& path, const nlohmann::ordered_json& value) {
  const std::string text = context_cannot_write(path, [&] { return value.dump(2) + "\n"; });
  write_file_atomic(path, text);
}

std::string read_text_file(const fs::path& path) {
  return context_cannot_read(path, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_system(errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_system(errno);
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  });
}

std::string_view skip_bom(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  return text;
}

// ---- appending whole records ----

AppendFile::AppendFile(fs::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Error("cannot open " + display_path(path_), Error(std::generic_category().message(errno)));
}

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void AppendFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint64_t AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    throw Error("cannot read the length of " + display_path(path_), Error(std::generic_category().message(errno)));
  return uint64_t(st.st_size);
}

bool AppendFile::deleted() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

void AppendFile::append(std::string_view bytes) {
  context_cannot_write(path_, [&] {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_system(errno);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      const int err = n < 0 ? errno : EIO;
      if (done > 0 && ::ftruncate(fd_, st.st_size) != 0)
        throw Error(fmt::format("{}; the last {} bytes written may hold a broken record",
                                std::generic_category().message(err), done));
      throw_system(err);
    }
  });
}

}  // namespace zorq
