/*
 * Copies a folder tree entry by entry, creating each folder and handing files and links to
 * copy_file. The walk reaches a folder before its contents, so the target's parent exists by the
 * time a file is written. Any failure throws and ends the walk; what was copied until then stays
 * in place for the caller to deal with.
 */
#include "platform/folder_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace zorq::platform {
namespace fs = std::filesystem;
namespace {

Error system_error_of(int err) { return Error(std::generic_category().message(err)); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A link is followed to its file; an entry that is not a link is opened as itself.
void copy_file(const fs::path& from, const fs::path& to, bool link) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer. O_NOFOLLOW makes the open fail
  // if a link has taken the entry's place since the walk looked at it. The type is then checked on
  // the open descriptor, not on the path.
  const Fd in{::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW))};
  if (in.fd < 0) throw Error(fmt::format("cannot read {}", display_path(from)), system_error_of(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw Error(fmt::format("cannot read {}", display_path(from)), system_error_of(errno));
  if (S_ISDIR(st.st_mode)) throw Error(fmt::format("{} is a link to a folder", display_path(from)));
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is neither a file nor a folder", display_path(from)));
  // O_EXCL refuses an existing target. The mask drops the setuid, setgid and sticky bits.
  const Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777)};
  if (out.fd < 0) throw Error(fmt::format("cannot write {}", display_path(to)), system_error_of(errno));
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(fmt::format("cannot read {}", display_path(from)), system_error_of(errno));
    if (n == 0) break;
    // A write may take less than it was given: if 40000 of 65536 bytes go out, the next one starts
    // at offset 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, block.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw Error(fmt::format("cannot write {}", display_path(to)), system_error_of(errno));
      done += w;
    }
  }
}

}  // namespace

void copy_plain_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // For a folder that exists already, create_directory returns false without setting ec, hence
  // both tests.
  if (!fs::create_directory(to, ec) || ec) {
    throw Error(fmt::format("cannot create {}", display_path(to)), Error(ec ? ec.message() : "it exists already"));
  }
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / it->path().lexically_relative(from);
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (!fs::create_directory(target, ec) || ec) {
        throw Error(fmt::format("cannot create {}", display_path(target)), Error(ec ? ec.message() : "it exists already"));
      }
    } else if (fs::is_regular_file(st) || fs::is_symlink(st)) {
      copy_file(it->path(), target, fs::is_symlink(st));
    } else {
      throw Error(fmt::format("{} is neither a file nor a folder", display_path(it->path())));
    }
  }
  // Errors of the iterator and of symlink_status end the loop quietly; without this test a partial
  // copy would pass for a whole one.
  if (ec) throw Error(fmt::format("cannot read {}", display_path(from)), Error(ec.message()));
}

}  // namespace zorq::platform
