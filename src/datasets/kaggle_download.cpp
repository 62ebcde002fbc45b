/*
 * Makes one dataset version available as a finished folder, reusing a copy on disk where there is
 * one. A call takes the lock of its dataset folder, looks for a marked copy, asks the hub for
 * metadata and looks again; then it streams the ZIP, unpacks it beside the target, writes the
 * marker and renames the result into place. The marker is what makes a folder count as a copy, so
 * it is written before the rename. The texts for the user are built here too: near names after a
 * failure, sizes, and the UTC time kept in the marker.
 */
#include "datasets/kaggle_download.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"

namespace zorq::datasets {
namespace fs = std::filesystem;
using kaggle::Info;
using Found = std::pair<fs::path, Info>;

namespace {

// One download per dataset folder at a time: two blocks naming one dataset would otherwise
// share the staging names. A waiter gives up when its run stops.
class FolderLocks {
 public:
  // Waits until the key is free, then claims it under the same mutex, so two callers can't both
  // get it. The wait is cut into 50 ms slices because setting the stop flag does not signal the
  // condition variable.
  void lock(const std::string& key, const std::atomic<bool>& stop) {
    std::unique_lock l(mutex_);
    while (busy_.count(key)) {
      if (stop.load(std::memory_order_relaxed)) throw Error("stopped while downloading");
      cv_.wait_for(l, std::chrono::milliseconds(50));
    }
    busy_.insert(key);
  }
  void unlock(const std::string& key) {
    {
      std::lock_guard l(mutex_);
      busy_.erase(key);
    }
    // Waiters for different folders share one condition variable, so waking a single one could
    // pick a thread whose key is still busy.
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

FolderLocks& folder_locks() {
  static FolderLocks locks;
  return locks;
}

struct FolderGuard {
  std::string key;
  // When lock() throws, the guard was never fully constructed and its destructor does not run, so
  // a waiter that gives up can't release the key another call holds.
  FolderGuard(std::string k, const std::atomic<bool>& stop) : key(std::move(k)) { folder_locks().lock(key, stop); }
  ~FolderGuard() { folder_locks().unlock(key); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
};

// "v{n}" with an optional "+" and leading zeros, fitting 64 bits.
std::optional<uint64_t> version_number(const std::string& name) {
  if (name.size() < 2 || name[0] != 'v') return std::nullopt;
  std::string_view d = std::string_view(name).substr(1);
  if (d.starts_with('+')) d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t x = uint64_t(c - '0');
    // Tests v * 10 + x before computing it, so the value can't wrap. For v = 1844674407370955161
    // the digit 5 still fits and gives UINT64_MAX; with 6 the bound falls to 1844674407370955160
    // and the name is refused.
    if (v > (UINT64_MAX - x) / 10) return std::nullopt;
    v = v * 10 + x;
  }
  return v;
}

struct VersionFolder {
  uint64_t number;
  std::string name;
  fs::path path;
};

// The version folders of F, greatest number first (equal numbers: greatest name first);
// none when F cannot be listed.
std::optional<std::vector<VersionFolder>> version_folders(const fs::path& f) {
  std::error_code ec;
  fs::directory_iterator it(f, ec), end;
  if (ec) return std::nullopt;
  std::vector<VersionFolder> out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!valid_utf8(name)) continue;
    if (auto n = version_number(name)) out.push_back({*n, name, it->path()});
  }
  std::sort(out.begin(), out.end(), [](const VersionFolder& a, const VersionFolder& b) {
    // Numbers decide before names, so v10 comes before v9, which text order would reverse. v2 and
    // v02 are both 2, and v2 comes first as the greater text.
    return a.number != b.number ? a.number > b.number : a.name > b.name;
  });
  return out;
}

bool marker_is_file(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kKaggleMarker, ec);
}

// A pinned version is looked up in its own folder and nowhere else. Otherwise the greatest version
// with a marker file decides, and "current" counts when no version folder has one.
std::optional<Found> copy_on_disk_first(const fs::path& f, uint64_t version) {
  if (version != 0) return read_kaggle_marker(f / fmt::format("v{}", version));
  const auto folders = version_folders(f);
  if (!folders) return std::nullopt;
  for (const VersionFolder& v : *folders) {
    if (!marker_is_file(v.path)) continue;
    return read_kaggle_marker(v.path);  // the greatest one only; unreadable: ask the hub
  }
  if (marker_is_file(f / "current")) return read_kaggle_marker(f / "current");
  return std::nullopt;
}

// Unlike copy_on_disk_first, this goes on past unreadable markers to older versions, and tries
// "current" last.
std::optional<Found> any_copy_on_disk(const fs::path& f) {
  for (const VersionFolder& v : version_folders(f).value_or(std::vector<VersionFolder>{})) {
    if (auto found = read_kaggle_marker(v.path)) return found;
  }
  return read_kaggle_marker(f / "current");
}

std::optional<uint64_t> announced_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view s = *value;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t x = uint64_t(c - '0');
    if (v > (UINT64_MAX - x) / 10) return std::nullopt;
    v = v * 10 + x;
  }
  return v;
}

// The archive file of one download: written through a small buffer, deleted on request.
class ArchiveFile {
 public:
  explicit ArchiveFile(fs::path path) : path_(std::move(path)) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) context_cannot_write(path_, [&] { throw Error(std::strerror(errno)); });
    // The stream uses buffer_ until it is closed, so the destructor closes it before the members
    // go, and copying is forbidden. setvbuf has to come before the first write.
    std::setvbuf(file_, buffer_, _IOFBF, sizeof buffer_);
  }
  ~ArchiveFile() { close(); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      context_cannot_write(path_, [&] { throw Error(std::strerror(errno)); });
  }
  void finish() {
    const bool ok = std::fflush(file_) == 0;
    std::FILE* f = file_;
    // Cleared before fclose, which ends the stream even when it fails, so that the destructor
    // doesn't close it a second time.
    file_ = nullptr;
    if (std::fclose(f) != 0 || !ok) context_cannot_write(path_, [&] { throw Error(std::strerror(errno)); });
  }
  void close() noexcept {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  void discard() noexcept {
    close();
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path path_;
  std::FILE* file_ = nullptr;
  char buffer_[8192];
};


Found download(const KaggleClient& client, std::string_view owner, std::string_view dataset, uint64_t version,
               const fs::path& datasets_dir, uint64_t limit, const KaggleProgress& progress,
               const std::atomic<bool>& stop) {
  const fs::path f = datasets_dir / "kaggle" / std::string(owner) / std::string(dataset);
  const std::string full = fmt::format("{}/{}", owner, dataset);
  // The normalised path is the key, so data/./kaggle/a/b and data/kaggle/a/b take the same lock.
  // It is held until the call ends, which covers both staging names.
  FolderGuard guard(f.lexically_normal().string(), stop);

  if (auto found = copy_on_disk_first(f, version)) return std::move(*found);

  Info info;
  bool metadata = false;
  try {
    info = kaggle_dataset_view(client, owner, dataset);
    metadata = true;
  } catch (const std::exception&) {
    // Offline or refused: for no pinned version a copy on disk may still do (below), else the
    // download tells why.
  }
  const std::optional<uint64_t> n = version != 0 ? std::optional(version) : info.version;
  const fs::path target = n ? f / fmt::format("v{}", *n) : f / "current";
  // Looks again now that the hub's number is known: if v9 has an unreadable marker but the hub
  // reports 8, an intact v8 is used without a download.
  if (auto found = read_kaggle_marker(target)) return std::move(*found);
  // Only an unpinned block takes whatever copy there is; a pinned version stands in for no
  // other, so without it on disk the download below says why it can't be had.
  if (version == 0 && (!n || !metadata)) {
    if (auto found = any_copy_on_disk(f)) return std::move(*found);
  }
  if (info.bytes && *info.bytes > limit)
    throw Error(fmt::format("{} is {} (more than the {} allowed in this block)", full, size_text(*info.bytes),
                            size_text(limit)));
  context_cannot_create(f, [&] { fs::create_directories(f); });

  std::string url = fmt::format("{}/datasets/download/{}/{}", client.base, owner, dataset);
  if (n) url += fmt::format("?datasetVersionNumber={}", *n);
  const fs::path archive = f / "download.zip.partial";
  receive_kaggle_archive(client, std::move(url), archive, full, limit, progress, stop);

  const fs::path staging = f / "unpacking.partial";
  std::error_code ec;
  remove_tree_no_follow(staging, ec);
  uint64_t files = 0;
  try {
    // Bytes inflated are capped well above any honest archive of the allowed size.
    const uint64_t cap = limit > UINT64_MAX / 4 ? UINT64_MAX : std::max<uint64_t>(limit * 4, 64u << 20);
    // With a limit of 1 GiB the cap is 4 GiB; with 10 MiB the product is 40 MiB and the floor of
    // 64 MiB applies. A limit above a quarter of UINT64_MAX takes the maximum, as the product
    // would overflow.
    files = unzip_dataset_archive(archive, staging, UnzipLimits{cap, 1'000'000});
  } catch (...) {
    remove_tree_no_follow(staging, ec);
    throw;
  }
  fs::remove(archive, ec);

  kaggle::Record record{full, n, info, files, rfc3339_utc(std::chrono::system_clock::now())};
  write_file_atomic(staging / kKaggleMarker, write_kaggle_marker(record));
  // A rename can't replace a folder that has files in it, so whatever stands at the target goes
  // first.
  remove_tree_no_follow(target, ec);
  fs::rename(staging, target, ec);
  if (ec) throw Error(fmt::format("cannot move the dataset to {}", display_path(target)), Error(ec.message()));
  return {target, info};
}

}  // namespace

uint64_t receive_kaggle_archive(const KaggleClient& client, std::string url, const fs::path& archive,
                                std::string_view full, uint64_t limit, const KaggleProgress& progress,
                                const std::atomic<bool>& stop) {
  models::HttpRequest request = kaggle_request(client, std::move(url));
  request.cancel = &stop;  // looked at while no byte arrives, too

  std::optional<ArchiveFile> file;
  std::optional<uint64_t> total;
  uint64_t received = 0, reported = 0;
  bool over_limit = false;
  std::optional<Error> refused;
  models::HttpSink sink;
  sink.head = [&](const models::HttpHead& h) {
    // An error status is turned down before the archive is opened, so an error page does not land
    // in the file.
    if (h.status >= 400) return false;
    total = announced_length(h.content_length);
    if (total && *total > limit) {
      refused = Error(fmt::format("{} is {} to download (more than the {} allowed in this block)", full,
                                  size_text(*total), size_text(limit)));
      return false;
    }
    file.emplace(archive);
    return true;
  };
  sink.body = [&](std::string_view piece) {
    if (stop.load(std::memory_order_relaxed)) return false;
    file->write(piece);
    received += piece.size();
    // Counts what really arrived, since the announced length may be absent or wrong. The piece is
    // written first, so the file can pass the limit by at most one piece before it is discarded.
    if (received > limit) {
      over_limit = true;
      return false;
    }
    // Reports after at least 1 MiB of new data: with pieces of 300 KiB the first report comes at
    // 1200 KiB. The call after finish() covers the rest.
    if (received - reported >= (1u << 20)) {
      reported = received;
      if (progress) progress(received, total);
    }
    return true;
  };
  const models::HttpOutcome o = models::http_get(request, sink);
  // The causes noted in the callbacks are tested before the general check of o.failure, because a
  // transfer ended from a callback did not break off by itself and the message has to give the
  // real reason.
  if (refused) throw *refused;
  if (o.head.status >= 400 && !file) {
    models::HttpOutcome failed = o;
    failed.failure = models::HttpFailure::None;
    throw kaggle_http_error(failed, full, client.credentials.has_value());
  }
  if (stop.load(std::memory_order_relaxed) || o.failure == models::HttpFailure::Cancelled) {
    if (file) file->discard();
    throw Error("stopped while downloading");
  }
  if (over_limit) {
    file->discard();
    throw Error(fmt::format("{} is more than the {} allowed in this block", full, size_text(limit)));
  }
  if (o.failure != models::HttpFailure::None) {
    if (!file) throw kaggle_http_error(o, full, client.credentials.has_value());
    // The partial archive is closed but stays on disk; the next download opens it with "wb" and
    // starts from zero.
    file->close();
    throw Error("the download broke off", Error(kaggle_failure_description(o)));
  }
  if (!file) file.emplace(archive);  // an empty body
  file->finish();
  if (progress) progress(received, total);

  return received;
}

std::pair<fs::path, Info> download_kaggle_dataset(const KaggleClient& client, std::string_view owner,
                                                  std::string_view dataset, uint64_t version,
                                                  const fs::path& datasets_dir, uint64_t limit,
                                                  const KaggleProgress& progress, const std::atomic<bool>& stop) {
  // By the time a handler runs, download() has released the folder lock. A Bug passes unchanged;
  // for other errors the near names go in front and the original becomes the cause.
  try {
    return download(client, owner, dataset, version, datasets_dir, limit, progress, stop);
  } catch (const Bug&) {
    throw;
  } catch (const std::exception& e) {
    const std::vector<std::string> near = similar_downloaded_datasets(datasets_dir, owner, dataset);
    if (near.empty()) throw;
    std::string joined;
    for (const auto& name : near) joined += (joined.empty() ? "" : " or ") + name;
    throw Error(fmt::format("not downloaded under that name; did you mean {}?", joined), e);
  }
}

std::string size_text(uint64_t n) {
  if (n < (uint64_t(1) << 20)) return fmt::format("{} KB", n / 1024 + (n % 1024 ? 1 : 0));
  if (n < (uint64_t(1) << 30)) return fmt::format("{:.0f} MB", double(n) / double(1 << 20));
  return fmt::format("{:.1f} GB", double(n) / double(1 << 30));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 can leave a negative remainder. For -1.5
  // s, secs is -1 and frac is -500000000; borrowing a second gives -2 and 500000000, printed as
  // 23:59:58.500.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

}  // namespace zorq::datasets
