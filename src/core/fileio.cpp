#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/pixel_recycle.h"

namespace zorq {
namespace fs = std::filesystem;
namespace {

std::string system_text(int err) { return std::generic_category().message(err); }
[[noreturn]] void throw_system(int err) { throw Error(system_text(err)); }

// Temporary names being written by this process. Making a temporary new removes what lies at
// its name, so two writes of one name must not overlap: the second would remove the first's
// file and the first would rename the second's half-written one into place.
class TemporaryNames {
 public:
  void claim(const std::string& name) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !busy_.count(name); });
    busy_.insert(name);
  }
  void release(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(name);
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> busy_;
};

TemporaryNames& temporary_names() {
  static TemporaryNames names;
  return names;
}

// Holds the claim on a temporary name, closes its descriptor and removes the file unless it
// was renamed into place.
struct Temporary {
  explicit Temporary(const fs::path& p) : path(p) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec);
    key = (ec ? p : absolute).lexically_normal().string();
    temporary_names().claim(key);
  }
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (created && !done) ::unlink(path.c_str());
    temporary_names().release(key);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // Creates the file new, never opening what lies at the name: a leftover or a planted link
  // is removed (the link itself, not what it leads to) and the creation tried once more.
  void create() {
    for (int attempt = 0;; ++attempt) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) break;
      const int err = errno;
      if (err != EEXIST || attempt > 0) throw_system(err);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Error(fmt::format("cannot remove the leftover {}: {}", display_path(path), system_text(errno)));
    }
    created = true;
  }

  fs::path path;
  std::string key;
  int fd = -1;
  bool created = false;
  bool done = false;
};

void write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno);
    }
    off += size_t(n);
  }
}

[[noreturn]] void throw_too_large(const fs::path& path, uint64_t limit) {
  throw Error(fmt::format("{} is larger than {} MiB", display_path(path.filename()), limit >> 20));
}

// Only regular files within the limit are read.
void check_readable(const fs::path& path, const struct stat& st, uint64_t limit) {
  if (S_ISDIR(st.st_mode)) throw_system(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", display_path(path.filename())));
  if (uint64_t(st.st_size) > limit) throw_too_large(path, limit);
}

}  // namespace

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

fs::path partial_path(const fs::path& path) {
  fs::path partial = path;
  partial += ".partial";
  return partial;
}

void replace_file(const fs::path& path, const fs::path& temporary, std::string_view bytes) {
  if (!path.has_filename() || !temporary.has_filename()) throw Error("the path names no file");
  Temporary file(temporary);
  file.create();
  write_all(file.fd, bytes);
  if (::fsync(file.fd) != 0) throw_system(errno);
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) throw_system(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw_system(errno);
  file.done = true;
  sync_folder(path.parent_path());
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  context_cannot_write(path, [&] {
    if (!path.has_filename()) throw Error("the path names no file");
    replace_file(path, partial_path(path), bytes);
  });
}

void write_json_file(const fs::path& path, const nlohmann::ordered_json& value) {
  const std::string text = context_cannot_write(path, [&] { return value.dump(2) + "\n"; });
  write_file_atomic(path, text);
}

namespace {

void make_room(std::string&, size_t) {}
// Whole MiB, so that files of about one size take turns with one recycled block.
void make_room(PixelBytes& out, size_t bytes) {
  const size_t whole = (bytes + PIXEL_RECYCLE_MIN_BYTES - 1) / PIXEL_RECYCLE_MIN_BYTES * PIXEL_RECYCLE_MIN_BYTES;
  if (out.capacity() < whole) {
    out.clear();
    out.reserve(whole);
  }
}

template <class Bytes>
void read_regular_file(const fs::path& path, uint64_t limit, bool look_first, Bytes& out) {
  struct stat st {};
  // Looked at before opening: opening a FIFO waits for a writer, and a device may act on it.
  if (look_first) {
    if (::stat(path.c_str(), &st) != 0) throw_system(errno);
    check_readable(path, st, limit);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw_system(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The name may lead elsewhere by now: what counts is the file that was opened.
  if (::fstat(fd, &st) != 0) throw_system(errno);
  check_readable(path, st, limit);

  // One byte more than the size: a regular file reads short only at its end, so a short read
  // ends the reading without another call that returns nothing.
  make_room(out, size_t(st.st_size) + 1);
  out.resize(size_t(st.st_size) + 1);
  size_t got = 0;
  bool ended = false;
  while (got < out.size()) {
    const size_t want = out.size() - got;
    const ssize_t n = ::read(fd, out.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno);
    }
    got += size_t(n);
    if (size_t(n) < want) {
      ended = true;
      break;
    }
  }
  if (got > limit) throw_too_large(path, limit);
  out.resize(got);
  if (ended) return;
  // A file that grows while it is read is read on, up to the limit.
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno);
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > limit) throw_too_large(path, limit);
    out.insert(out.end(), chunk, chunk + n);
  }
}

std::string read_regular_file(const fs::path& path, uint64_t limit, bool look_first) {
  std::string out;
  read_regular_file(path, limit, look_first, out);
  return out;
}

}  // namespace

std::string read_file_bytes(const fs::path& path, uint64_t limit) { return read_regular_file(path, limit, true); }

void read_file_bytes(const fs::path& path, uint64_t limit, PixelBytes& into) {
  read_regular_file(path, limit, true, into);
}

std::string read_listed_file_bytes(const fs::path& path, uint64_t limit) {
  return read_regular_file(path, limit, false);
}

std::string read_utf8_file_bytes(const fs::path& path, uint64_t limit) {
  std::string bytes = read_file_bytes(path, limit);
  if (!valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
  return bytes;
}

std::string read_text_file(const fs::path& path) {
  return context_cannot_read(path, [&] { return read_file_bytes(path, DOCUMENT_FILE_LIMIT); });
}

std::string_view skip_bom(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  return text;
}

// ---- appending whole records ----

AppendFile::AppendFile(fs::path path) : path_(std::move(path)) {
  auto fail = [&](Error cause) -> void { throw Error("cannot open " + display_path(path_), std::move(cause)); };
  // Only a regular file takes rows: opening a FIFO for writing waits for a reader, so a run
  // (and its stop) would hang on an output path that names one.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fail(Error(S_ISDIR(st.st_mode) ? system_text(EISDIR)
                                   : fmt::format("{} is not a regular file", display_path(path_.filename()))));
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd_ < 0) fail(Error(system_text(errno)));
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close();
    fail(Error(fmt::format("{} is not a regular file", display_path(path_.filename()))));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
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
