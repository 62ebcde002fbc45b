#pragma once
// GStreamer's plug-in scanner held back, as a busy machine holds up a registry build: a stand-in
// (given to GStreamer as GST_PLUGIN_SCANNER_1_0) notes each start, waits for the test to open
// its gate and then hands over to the real scanner. It ends on its own once the process that
// started it is gone, or after about a minute shut.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/test_util.h"

namespace zorq::test {

class HeldScanner {
 public:
  explicit HeldScanner(const std::filesystem::path& dir)
      : program_(dir / "held-scanner"), starts_(dir / "scanner-starts"), gate_(dir / "scanner-gate") {
    write_file(program_, fmt::format(R"(#!/bin/sh
echo $$ >> '{}'
n=0
while [ ! -e '{}' ]; do
  kill -0 "$PPID" 2>/dev/null || exit 1
  n=$((n + 1)); [ "$n" -lt 3000 ] || exit 1
  sleep 0.02
done
exec '{}' "$@"
)",
                                     starts_.string(), gate_.string(), ZORQ_GST_PLUGIN_SCANNER));
    ::chmod(program_.c_str(), 0755);
  }

  const std::filesystem::path& program() const { return program_; }

  // Whether GStreamer has started the scanner, waiting up to 60 s.
  bool wait_started() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (starts() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // How many times it was started.
  size_t starts() const {
    std::error_code ec;
    if (!std::filesystem::exists(starts_, ec)) return 0;
    const std::string text = read_file(starts_);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
  }

  // Lets every start, present and future, through to the real scanner.
  void open() const { write_file(gate_, ""); }

 private:
  std::filesystem::path program_;
  std::filesystem::path starts_;
  std::filesystem::path gate_;
};

}  // namespace zorq::test
