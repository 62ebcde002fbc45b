#pragma once
// Files opened for writing as a bare descriptor, for writers that take one (a GStreamer fdsink).
#include <chrono>
#include <filesystem>
#include <functional>

namespace zorq::platform {

// A descriptor open for writing, closed with the object; empty when nothing was opened.
class WriteDescriptor {
 public:
  WriteDescriptor() = default;
  explicit WriteDescriptor(int fd) noexcept : fd_(fd) {}
  ~WriteDescriptor();
  WriteDescriptor(WriteDescriptor&& other) noexcept;
  WriteDescriptor& operator=(WriteDescriptor&& other) noexcept;
  WriteDescriptor(const WriteDescriptor&) = delete;
  WriteDescriptor& operator=(const WriteDescriptor&) = delete;

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `path` for writing, created when missing and emptied otherwise, and never waits in the
// open: a FIFO that nobody reads yet is tried again every `retry` until a reader comes or
// `give_up()` holds (then the result is empty). The descriptor does not block: a write with no
// room fails at once with EAGAIN, so a writer that waits for room polls and can be woken.
// Error "cannot open {path}: {reason}".
WriteDescriptor open_for_writing(const std::filesystem::path& path, const std::function<bool()>& give_up,
                                 std::chrono::milliseconds retry);

}  // namespace zorq::platform
