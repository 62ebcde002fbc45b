#pragma once
// Downloads that resume, and the SHA-256 check of what arrived.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zorq::models {

struct DownloadJob {
  std::string url;
  std::string_view id;    // put into every progress record
  std::string_view name;  // what messages call the file
  uint64_t size = 0;      // the whole file's bytes
  // Sent as "Authorization: Bearer {}" over https to the host of `url` only.
  std::optional<std::string_view> token;
};

// One progress report: stage "download", "verify", "unpack" or "done".
struct InstallProgress {
  std::string id;
  std::string stage;
  uint64_t done = 0;
  uint64_t total = 0;
  Json to_json() const;  // {"id", "stage", "done", "total"}
};

using ProgressFn = std::function<void(const InstallProgress&)>;

struct DownloadLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds head{60'000};
  // A body that brings nothing for this long is cut off, so a dead peer can't hold an install.
  std::chrono::milliseconds stall{60'000};
};

// Fetches job.url into `path`, continuing a shorter file left by an earlier attempt (a Range
// request; an answer that does not continue at that byte starts the file over). Whatever
// arrived stays on disk on every failure. Returns the SHA-256 (64 lower-case hex digits) of the
// finished file, computed while it was written.
// Errors: "cannot download {} from {}: {}", "the download of {} broke off; try again to resume",
// "the download of {} ended after {} of {} bytes; try again to resume",
// "stopped; installing again resumes the download", or the file system's error.
std::string download_resumable(const DownloadJob& job, const std::filesystem::path& path, const ProgressFn& progress,
                               const std::atomic<bool>& cancel, const DownloadLimits& limits = {});

// The SHA-256 of the file as 64 lower-case hex digits; empty when it cannot be opened.
// Reports "verify" about every 16 MiB; a raised cancel flag ends it with "stopped".
std::string verify_sha256(const std::filesystem::path& path, const DownloadJob& job, const ProgressFn& progress,
                          const std::atomic<bool>& cancel);

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void update(std::string_view bytes);
  std::string hex();  // the digest of everything fed since the last reset

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace zorq::models
