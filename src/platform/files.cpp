#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"

namespace zorq::platform {

WriteDescriptor::~WriteDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

WriteDescriptor::WriteDescriptor(WriteDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriteDescriptor& WriteDescriptor::operator=(WriteDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WriteDescriptor open_for_writing(const std::filesystem::path& path, const std::function<bool()>& give_up,
                                 std::chrono::milliseconds retry) {
  for (;;) {
    // Without O_NONBLOCK, opening a FIFO for writing waits for a reader, with no way to end it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) return WriteDescriptor(fd);
    const int error = errno;
    if (error == EINTR) continue;
    // ENXIO: a FIFO with no reader yet.
    if (error != ENXIO)
      throw Error("cannot open " + display_path(path), Error(std::generic_category().message(error)));
    if (give_up()) return {};
    std::this_thread::sleep_for(retry);
  }
}

}  // namespace zorq::platform
