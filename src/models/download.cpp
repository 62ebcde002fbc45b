/*
 * Fetches a file over HTTP while hashing it, and can also hash a file already on disk.
 * download_resumable gives http_get two callbacks: the head one decides whether the answer
 * continues or replaces the file and opens the OutFile, the body one writes, hashes and counts the
 * pieces. Afterwards the flags they set and the outcome decide between restarting, throwing and
 * returning the digest. Resuming rests on the length of the file on disk alone.
 */
#include "models/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/redact.h"
#include "models/http.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

constexpr size_t kWriteBuffer = 8192;
constexpr size_t kReadBlock = 1 << 20;
constexpr uint64_t kReportEvery = 2ull << 20;
constexpr uint64_t kVerifyEvery = 16ull << 20;

[[noreturn]] void throw_errno(const fs::path& path) {
  // Taken first, because the calls that build the message may change errno. Callers must come here
  // straight from the failed call.
  const int e = errno;
  throw Error(fmt::format("{} (os error {}): {}", std::strerror(e), e, display_path(path)));
}

// A file written through a small buffer; closed (buffer written) by its destructor too, so a
// failed download keeps what arrived.
class OutFile {
 public:
  OutFile(const fs::path& path, uint64_t keep) : path_(path) {
    // There is no O_TRUNC because the first `keep` bytes must survive; ftruncate cuts off the
    // rest. `keep` must not exceed the file's length, or the gap would be filled with zeros.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_errno(path);
    if (::ftruncate(fd_, off_t(keep)) != 0 || ::lseek(fd_, off_t(keep), SEEK_SET) < 0) {
      // A constructor that throws gets no destructor call, so the descriptor is closed here. errno
      // is put back because close may change it.
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      errno = e;
      throw_errno(path);
    }
    buffer_.reserve(kWriteBuffer);
  }
  // Write errors are swallowed because a destructor must not throw; code that needs to see them
  // calls flush first.
  ~OutFile() {
    if (fd_ < 0) return;
    try {
      flush();
    } catch (...) {
    }
    ::close(fd_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void write(std::string_view bytes) {
    // With 8000 bytes held, a piece of 500 would exceed 8192, so the 8000 are written and the 500
    // buffered. A piece of 8192 or more that doesn't fit goes straight to the file.
    if (buffer_.size() + bytes.size() <= kWriteBuffer) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return;
    }
    flush();
    if (bytes.size() < kWriteBuffer) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    } else {
      write_all(bytes);
    }
  }
  void flush() {
    if (buffer_.empty()) return;
    const std::string_view pending(buffer_.data(), buffer_.size());
    buffer_.clear();
    write_all(pending);
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(path_);
      }
      bytes.remove_prefix(size_t(n));
    }
  }

  fs::path path_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

// Opening doesn't throw. Callers test ok() at once, so hash_prefix can throw while errno still
// belongs to the open, and verify_sha256 can return an empty string instead.
class InFile {
 public:
  explicit InFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~InFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  size_t read(char* buf, size_t n, const fs::path& path) {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) throw_errno(path);
    }
  }

 private:
  int fd_;
};

// "bytes START-END/TOTAL" -> START
std::optional<uint64_t> content_range_start(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  uint64_t start = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) start = start * 10 + uint64_t(v[i] - '0');
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return start;
}

std::optional<uint64_t> existing_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

// Feeds the first `bytes` of the file into `sha`.
void hash_prefix(const fs::path& path, uint64_t bytes, Sha256& sha) {
  InFile in(path);
  if (!in.ok()) throw_errno(path);
  std::vector<char> buf(kReadBlock);
  while (bytes > 0) {
    const size_t got = in.read(buf.data(), size_t(std::min<uint64_t>(bytes, buf.size())), path);
    if (got == 0) throw Error(fmt::format("{} became shorter while it was read", display_path(path)));
    sha.update(std::string_view(buf.data(), got));
    bytes -= got;
  }
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md) throw Error("cannot start SHA-256");
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::reset() {
  if (EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw Error("cannot start SHA-256");
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) throw Error("SHA-256 failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &len) != 1) throw Error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits for each byte, high half first: 0x3f becomes "3f", and the 32 bytes of the digest
  // become 64 digits.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  reset();
  return out;
}

Json InstallProgress::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["stage"] = stage;
  j["done"] = done;
  j["total"] = total;
  return j;
}

std::string download_resumable(const DownloadJob& job, const fs::path& path, const ProgressFn& progress,
                               const std::atomic<bool>& cancel, const DownloadLimits& limits) {
  const std::string shown_url = redact_secrets(job.url);
  if (job.token && !is_https(job.url)) {
    throw Error(fmt::format("cannot download {} from {}: the access token is sent over https only", job.name,
                            shown_url));
  }
  const auto report = [&](uint64_t done) { progress(InstallProgress{std::string(job.id), "download", done, job.size}); };

  const auto existing = existing_size(path);
  // For a size of 1000, a file of 400 bytes resumes at 400; one of 1000 bytes or more is fetched
  // again from 0.
  uint64_t offset = existing && *existing < job.size ? *existing : 0;

  for (;;) {
    HttpRequest request;
    request.url = job.url;
    if (offset > 0) request.headers.push_back(fmt::format("Range: bytes={}-", offset));
    if (job.token) request.bearer = std::string(*job.token);
    request.limits.connect = limits.connect;
    request.limits.head = limits.head;
    request.limits.stall = limits.stall;
    request.cancel = &cancel;

    Sha256 sha;
    std::optional<OutFile> out;
    uint64_t counter = 0, body = 0, reported = 0;
    bool restart = false, stopped = false, too_long = false;
    // Leaves one byte of slack without wrapping at the largest value. For a size of 1000, a body
    // of 1001 bytes passes here and fails the count check at the end, while 1002 stops the
    // transfer.
    const uint64_t body_limit = job.size == UINT64_MAX ? UINT64_MAX : job.size + 1;

    HttpSink sink;
    sink.head = [&](const HttpHead& head) {
      // Checked before the file is opened, so an answer such as 404 leaves the partial file as it
      // was.
      if (head.status >= 400 || head.status < 200) {
        throw Error(fmt::format("cannot download {} from {}: the server answered with status {}", job.name,
                                shown_url, head.status));
      }
      if (head.status == 206) {
        // A part that does not begin where the file ends would splice the wrong bytes in.
        const auto start = content_range_start(head.content_range);
        if (!start || *start != offset) {
          // After asking from byte 400, a part that begins at 0 or has no readable start causes a
          // restart. When nothing was asked for, a part without a readable start is taken as
          // beginning at byte 0.
          restart = offset > 0 || (start && *start != 0);
          if (restart) return false;
        }
        if (offset > 0) hash_prefix(path, offset, sha);
        out.emplace(path, offset);
        counter = offset;
      } else {
        // Other 2xx answers are taken as the whole file, even if a range was asked for, so the old
        // bytes are dropped.
        out.emplace(path, 0);
      }
      return true;
    };
    sink.body = [&](std::string_view piece) {
      if (cancel.load()) {
        stopped = true;
        return false;
      }
      body += piece.size();
      if (body > body_limit) {
        too_long = true;
        return false;
      }
      out->write(piece);
      sha.update(piece);
      counter += piece.size();
      // counter includes the resumed bytes while reported starts at 0, so a resume at 5 MiB
      // reports on its first piece and then after each further 2 MiB or so.
      if (counter - reported >= kReportEvery) {
        report(counter);
        reported = counter;
      }
      return true;
    };

    const HttpOutcome r = http_get(request, sink);
    if (restart) {
      offset = 0;
      continue;
    }
    // Flushed here because the destructor would hide a failed write, and before the throws below
    // so that a stopped or broken download has its bytes on disk.
    if (out) out->flush();
    if (stopped || r.failure == HttpFailure::Cancelled) throw Error("stopped; installing again resumes the download");
    if (r.failure != HttpFailure::None) {
      if (!out) throw Error(fmt::format("cannot download {} from {}: {}", job.name, shown_url, r.error));
      const std::string cause = too_long ? std::string("the server sent more than the expected bytes")
                                : r.failure == HttpFailure::Stalled
                                    ? fmt::format("nothing arrived for {} s", limits.stall.count() / 1000.0)
                                    : r.error;
      throw Error(fmt::format("the download of {} broke off; try again to resume", job.name), Error(cause));
    }
    report(counter);
    if (counter != job.size) {
      throw Error(fmt::format("the download of {} ended after {} of {} bytes; try again to resume", job.name, counter,
                              job.size));
    }
    return sha.hex();
  }
}

std::string verify_sha256(const fs::path& path, const DownloadJob& job, const ProgressFn& progress,
                          const std::atomic<bool>& cancel) {
  InFile in(path);
  if (!in.ok()) return "";
  Sha256 sha;
  std::vector<char> buf(kReadBlock, 0);
  uint64_t count = 0;
  for (;;) {
    if (cancel.load()) throw Error("stopped");
    const size_t got = in.read(buf.data(), buf.size(), path);
    if (got == 0) break;
    sha.update(std::string_view(buf.data(), got));
    count += got;
    // With full 1 MiB reads this holds at 16 and 32 MiB but not at 17, where the remainder is
    // exactly 1 MiB. A non-empty file under 1 MiB is reported too.
    if (count % kVerifyEvery < kReadBlock) progress(InstallProgress{std::string(job.id), "verify", count, job.size});
  }
  return sha.hex();
}

}  // namespace zorq::models
