// The update install: download, signature and version check, and the installer's start.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/minisign.h"
#include "app/update.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/log.h"
#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/process.h"

#include <spdlog/spdlog.h>

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

// Fetches an offered package, checks it, and starts the installer inside; it also registers the
// update commands. update_download_and_install keeps a fixed order: the package is streamed to a
// file and mapped, its signature verified, the signed version compared with the offer, and only
// then is the installer taken out, written and started. A step that throws keeps the later ones
// from running. PackageFile owns the downloaded file and removes it before the process is ended.
// The two commands share one set of settings, and a flag lets a single installation run at a time.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Other codes get no phrase; the message then holds the number alone, without a trailing
    // space.
    default: return "";
  }
}

// The literal is split because "E" is a hex digit and would be read as part of the \x escape.
// Texts shorter than the marks simply compare unequal.
bool is_installer(std::string_view bytes) {
  return bytes.substr(0, 4) == std::string_view("\x7f" "ELF", 4) || bytes.substr(0, 2) == "#!";
}

std::string strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

// The signed trusted comment must name the offered version, so a signed older package can't be
// passed off under a newer release file.
void check_signed_version(const std::string& trusted_comment, const Semver& offered) {
  // Walks the tab-separated fields, and the first one starting with "version:" decides: "file:a",
  // tab, "version:v0.2.8" gives "0.2.8". At the last field `end` is the text's length, so `at`
  // moves one past it and the loop ends.
  size_t at = 0;
  while (at <= trusted_comment.size()) {
    size_t end = trusted_comment.find('\t', at);
    if (end == std::string::npos) end = trusted_comment.size();
    const std::string_view field(trusted_comment.data() + at, end - at);
    if (field.rfind("version:", 0) == 0) {
      const std::string signed_version = strip_v(field.substr(8));
      const std::string announced = offered.text();
      const auto a = parse_semver(signed_version);
      // Compared as versions when the signed text parses, build part included, so 0.2.8+1 does not
      // pass for 0.2.8. Otherwise the texts must be equal.
      const bool same = a ? semver_compare(*a, offered) == 0 : signed_version == announced;
      if (!same) {
        throw Error(fmt::format("The update was signed for version {} but the update endpoint announced version {}. "
                                "The endpoint response may have been tampered with to force installing a different "
                                "release.",
                                field.substr(8), announced));
      }
      return;
    }
    at = end + 1;
  }
  throw Error(fmt::format("The update's signature does not name the version it was signed for; it must name {}",
                          offered.text()));
}

// The downloaded package, mapped read-only: checked and unpacked from the file, so its bytes
// are never held twice in memory. Removes the file when done.
class PackageFile {
 public:
  explicit PackageFile(fs::path path) : path_(std::move(path)) {}
  // Runs when a later step throws as well, so a refused package does not stay on disk. The
  // error_code form keeps remove from throwing out of the destructor.
  ~PackageFile() {
    if (data_) ::munmap(data_, size_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would unmap the same memory and remove the same file a second time.
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  const fs::path& path() const { return path_; }
  // Call it once, after the download is complete. The view is valid only while this object lives;
  // an empty file gives an empty view, since mmap refuses a length of 0.
  std::string_view map() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("cannot read {}", display_path(path_)), Error(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* at = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = at;
        size_ = size_t(st.st_size);
      }
    }
    // Saved at once because close may change errno. The mapping itself stays valid after the
    // descriptor is closed.
    const int err = errno;
    ::close(fd);
    if (st.st_size > 0 && !data_) throw Error(fmt::format("cannot read {}", display_path(path_)), Error(std::strerror(err)));
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  fs::path path_;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Whole multiples of 1048576 are told in MiB, others in KiB rounded down: 1 << 30 reads "1024
// MiB", 1572864 reads "1536 KiB".
std::string too_large(uint64_t limit) {
  const bool mib = limit >= (1u << 20) && limit % (1u << 20) == 0;
  return fmt::format("the update package is larger than {} {}; it was not kept", mib ? limit >> 20 : limit >> 10,
                     mib ? "MiB" : "KiB");
}

// Streams the package into `file` within settings.max_package_bytes.
void download_package(const UpdaterSettings& settings, const OfferedRelease& release, const InstallHooks& hooks,
                      const PackageFile& file) {
  models::HttpRequest request;
  request.url = release.url;
  request.headers = {"Accept: application/octet-stream", "User-Agent: zorq-updater"};
  request.limits = settings.limits;
  const uint64_t limit = settings.max_package_bytes;
  std::error_code ignored;
  fs::create_directories(file.path().parent_path(), ignored);
  fs::remove(file.path(), ignored);  // whatever an earlier run left there
  // Filled only once the reply's head is accepted, so a refused reply writes nothing.
  std::optional<AppendFile> out;
  std::optional<uint64_t> total;
  std::optional<long> bad_status;
  bool over_limit = false;
  std::mutex counter_mutex;
  uint64_t counter = 0;
  models::HttpSink sink;
  sink.head = [&](const models::HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    // The length counts only if the entire text is a number; otherwise `total` stays empty and
    // progress reports null. The plus sign is dropped because from_chars does not take one.
    if (head.content_length) {
      std::string_view t = *head.content_length;
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) total = v;
    }
    if (total && *total > limit) {
      over_limit = true;
      return false;
    }
    out.emplace(file.path());
    return true;
  };
  sink.body = [&](std::string_view block) {
    std::lock_guard lock(counter_mutex);
    // Needed besides the check in `head`, as the length may be absent or wrong. With a limit of 10
    // and 8 bytes counted, a block of 3 is refused before any of it is written.
    if (counter + block.size() > limit) {
      over_limit = true;
      return false;
    }
    out->append(block);
    counter += block.size();
    Json j = Json::object();
    j["done"] = counter;
    j["total"] = total ? Json(*total) : Json(nullptr);
    // Called without a test, so `emit` must be set, unlike before_exit and exit_process.
    hooks.emit("zorq://update", j);
    return true;
  };
  const auto outcome = models::http_get(request, sink);
  // The sink's own reasons come before outcome.failure, so a transfer it stopped is reported with
  // the real cause.
  if (bad_status) {
    const auto phrase = reason_phrase(*bad_status);
    throw Error(fmt::format("`Download request failed with status: {}{}{}`", *bad_status, phrase.empty() ? "" : " ",
                            phrase));
  }
  if (over_limit) throw Error(too_large(limit));
  if (outcome.failure != models::HttpFailure::None) {
    throw Error(outcome.error.empty() ? std::string("the update download broke off") : outcome.error);
  }
  if (!out) out.emplace(file.path());  // an empty body
}

// zip_discard closes the archive without writing anything back.
struct ZipCloser {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

}  // namespace

std::string installer_from_package(std::string_view package) {
  if (is_installer(package)) return std::string(package);
  if (package.substr(0, 4) != std::string_view("PK\x03\x04", 4)) throw Error("invalid updater binary format");
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: it reads the caller's bytes in place, so `package`
  // must outlive `zip`.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  if (!src) throw Error(zip_error_strerror(&err));
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!zip) {
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    zip_source_free(src);
    // Copied before zip_error_fini, which may release the text.
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw Error(text);
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Entries without a known size are passed over, because the buffer below is sized from it.
    if (zip_stat_index(zip.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(zip.get(), zip_uint64_t(i), 0));
    if (!f) throw Error(zip_strerror(zip.get()));
    std::string bytes(st.size, '\0');
    const zip_int64_t got = zip_fread(f.get(), bytes.data(), bytes.size());
    if (got < 0 || zip_uint64_t(got) != st.size) throw Error(zip_file_strerror(f.get()));
    if (is_installer(bytes)) return bytes;
  }
  throw Error("binary for the current target not found in the archive");
}

void update_download_and_install(const UpdaterSettings& settings, const OfferedRelease& release,
                                 const InstallHooks& hooks) {
  // A package fetched in the clear could be swapped for an older signed one; refuse outright.
  if (!models::is_https(release.url)) {
    throw Error(fmt::format("the update download URL {} does not use the `https` protocol", release.url));
  }
  // Holds the installer, and also the package when the hooks name no download folder.
  const fs::path folder = settings.temp_dir.empty() ? fs::temp_directory_path() : settings.temp_dir;
  // Declared outside the block because it must outlast the mapping; installer_from_package returns
  // a copy, not a view.
  std::string installer;
  {
    // Gone before the process ends for the installer, which skips every destructor.
    PackageFile file((hooks.download_dir.empty() ? folder : hooks.download_dir) /
                     fmt::format("zorq-update-{}.package", release.version.text()));
    download_package(settings, release, hooks, file);
    hooks.emit("zorq://update", Json{{"stage", "installing"}});
    const std::string_view package = file.map();
    // Must come before the two calls below: the trusted comment is taken from its result, and the
    // archive is not opened until the signature has been checked.
    const SignedBy signed_by = minisign_verify(settings.public_key, release.signature, package);
    check_signed_version(signed_by.trusted_comment, release.version);
    installer = installer_from_package(package);
  }

  // The process id keeps two running programs from writing the same file, e.g.
  // "zorq-update-0.2.8-4711".
  const fs::path installer_file = folder / fmt::format("zorq-update-{}-{}", release.version.text(), ::getpid());
  write_file_atomic(installer_file, installer);
  std::error_code ec;
  // The owner needs the execute right to start the file; replacing the mode leaves group and
  // others with none.
  fs::permissions(installer_file, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw Error(ec.message());

  if (hooks.before_exit) hooks.before_exit();
  // "--args" must stay last of the fixed arguments, since this run's own arguments are appended
  // right behind it.
  std::vector<std::string> argv = {installer_file.string(), "--passive", "--update", "--relaunch", "--args"};
  argv.insert(argv.end(), hooks.program_args.begin(), hooks.program_args.end());
  platform::spawn_detached(argv);
  logger("zorq_studio::update")->info("the installer of {} runs; ZORQ Studio ends", release.version.text());
  if (hooks.exit_process) hooks.exit_process();
}

void add_update_commands(ipc::CommandTable& table, UpdaterSettings settings, std::function<void()> exit_process) {
  using ipc::RunsOn;
  // The commands keep these after this function returns, hence shared ownership of the settings
  // and the flag.
  auto shared = std::make_shared<const UpdaterSettings>(std::move(settings));
  auto installing = std::make_shared<std::atomic<bool>>(false);
  if (!exit_process) {
    // _Exit skips destructors and exit handlers, so the log is shut down by hand first.
    exit_process = [] {
      spdlog::shutdown();
      std::_Exit(0);
    };
  }
  table.add("update_check", RunsOn::Task, [shared](const ipc::Args&, ipc::CommandContext&) -> Json {
    const auto offered = update_check_run(*shared);
    return offered ? update_info_json(*offered) : Json(nullptr);
  });
  table.add("update_install", RunsOn::Task,
            [shared, installing, exit_process](const ipc::Args&, ipc::CommandContext& ctx) -> Json {
              // exchange returns the earlier value. A second caller throws before `clear` exists,
              // so it can't reset the flag of the installation under way.
              if (installing->exchange(true)) throw Error("an update is already being installed");
              struct Clear {
                std::atomic<bool>& flag;
                ~Clear() { flag.store(false); }
              } clear{*installing};
              // Asks the endpoints afresh and takes no version from the caller, so the release
              // installed may be newer than the one an earlier check reported.
              const auto offered = update_check_run(*shared);
              if (!offered) throw Error("this is already the newest version");
              InstallHooks hooks;
              // Capturing `ctx` by reference works because the hooks are used only within this
              // call.
              hooks.emit = [&ctx](std::string_view event, const Json& payload) { ctx.events.emit(event, payload); };
              const fs::path data = ctx.state.data_dir();
              hooks.before_exit = [data] { ipc::remove_session_marker(data); };
              hooks.download_dir = data / "update";
              hooks.exit_process = exit_process;
              auto args = platform::program_arguments();
              // The first argument is the program itself, which the hooks must not contain.
              if (!args.empty()) args.erase(args.begin());
              hooks.program_args = args;
              update_download_and_install(*shared, *offered, hooks);
              // Reached only when exit_process returns, as a recording one in tests does.
              return Json(nullptr);
            });
}

}  // namespace zorq::app
