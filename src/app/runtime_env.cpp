/*
 * Chooses the data folder, prepares the environment variables and cache paths that later start-up
 * steps rely on, and copies folder trees with progress. In runtime_env_setup the data folder comes
 * first, since the GPU pack, the engine cache and the registry file all lie under it. The pack's
 * text also goes into the registry file's name, so a changed pack leads to a different cache file.
 * Setup passes over most failures and goes on, while the copy functions throw.
 */
#include "app/runtime_env.h"

#include "app/gpu_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <system_error>
#include <vector>

#include "app/version.h"
#include "core/error.h"
#include "infer/engine_cache.h"
#include "media/env.h"
#include "platform/folders.h"

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

bool write_probe(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "ok";
  out.close();
  // Closing flushes the buffer, so a full disk may show only now; the stream state is therefore
  // read after close().
  return !out.fail();
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return std::nullopt;
  return text;
}

[[noreturn]] void throw_errno(int err) { throw Error(std::generic_category().message(err)); }

// Reads up to 4 MiB at a time and writes in blocks of 1 MiB. An existing target is overwritten,
// and a failure part way leaves a partial file behind.
void copy_file_chunked(const fs::path& source, const fs::path& target, const std::function<void(uint64_t)>& on_bytes) {
  constexpr size_t READ_CHUNK = 4u << 20;
  constexpr size_t WRITE_BUFFER = 1u << 20;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(errno);
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } in_fd{in};
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw_errno(errno);
  Fd out_fd{out};
  std::vector<char> chunk(READ_CHUNK);
  std::vector<char> pending;
  pending.reserve(WRITE_BUFFER);
  auto write_all = [&](const char* p, size_t n) {
    while (n > 0) {
      // write() may take fewer bytes than asked, so the loop advances by what it took; a call
      // interrupted by a signal is repeated.
      const ssize_t w = ::write(out, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno);
      }
      p += w;
      n -= size_t(w);
    }
  };
  // `pending` is emptied whenever it reaches 1 MiB, so there is room at the start of each pass. A
  // read of 1.5 MiB causes one write and leaves 0.5 MiB waiting.
  auto buffered_write = [&](const char* p, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, WRITE_BUFFER - pending.size());
      pending.insert(pending.end(), p, p + take);
      p += take;
      n -= take;
      if (pending.size() == WRITE_BUFFER) {
        write_all(pending.data(), pending.size());
        pending.clear();
      }
    }
  };
  for (;;) {
    const ssize_t r = ::read(in, chunk.data(), chunk.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (r == 0) break;
    buffered_write(chunk.data(), size_t(r));
    // Counts bytes read, which can run ahead of the bytes written by what still waits in
    // `pending`.
    on_bytes(uint64_t(r));
  }
  write_all(pending.data(), pending.size());
  // Closed by hand because some file systems report a write error only at close. The descriptor
  // becomes -1 on both paths, so the destructor cannot close a number that has since been reused.
  if (::close(out_fd.fd) != 0) {
    out_fd.fd = -1;
    throw_errno(errno);
  }
  out_fd.fd = -1;
  // Times are copied after the last write, which would otherwise overwrite the modification time.
  // Failing to copy them does not fail the copy.
  struct stat st {};
  if (::fstat(in, &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }
}

}  // namespace

fs::path legacy_data_dir() {
  const auto base = platform::user_data_dir();
  return (base ? *base : platform::temp_dir()) / "ZORQ";
}

fs::path data_dir_resolve(const std::optional<fs::path>& executable) {
  // Taken as given, without creating or probing the folder.
  if (const char* v = std::getenv("ZORQ_DATA_DIR"); v && *v) return fs::path(v);
  if (executable && executable->has_parent_path()) {
    const fs::path candidate = executable->parent_path() / "data";
    std::error_code ec;
    fs::create_directories(candidate, ec);
    const bool created = !ec && fs::is_directory(candidate, ec);
    const fs::path probe = candidate / ".write-test";
    const bool written = created && write_probe(probe);
    // Runs even when the probe failed, since a failed write can still leave the file. `created` is
    // already settled, so reusing `ec` does no harm.
    fs::remove(probe, ec);
    if (created && written) return candidate;
  }
  return legacy_data_dir();
}

fs::path data_dir_resolve() { return data_dir_resolve(platform::executable_path()); }

uint64_t fnv1a64(std::string_view bytes) noexcept {
  uint64_t h = 0xcbf29ce484222325ull;
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the upper bits of the
  // hash. The product wraps modulo 2^64, and empty input returns the starting value.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string registry_cache_name(std::string_view pack_json, bool plugin_dir_exists) {
  // A new program version, another pack text or a plug-in folder that appears or goes changes the
  // key. Without a pack or folder it reads "{version}||false".
  const std::string key = fmt::format("{}|{}|{}", APP_VERSION, pack_json, plugin_dir_exists ? "true" : "false");
  return fmt::format("gstreamer-registry-{:016x}.bin", fnv1a64(key));
}

void sweep_registry_leftovers(const fs::path& data) {
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A finished cache ends in ".bin" and stays; only names that go on with ".tmp" are removed.
    if (name.starts_with("gstreamer-registry-") && name.find(".bin.tmp") != std::string::npos) {
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
}

ipc::AppPaths runtime_env_setup() {
  ipc::AppPaths paths;
  paths.data = data_dir_resolve();
  std::error_code ec;
  fs::create_directories(paths.data, ec);
  fs::create_directories(paths.data / "projects", ec);
  paths.gpu_runtime = paths.data / "gpu-runtime";

  // The pack's libraries are used only when each one is still the file that was verified at
  // installation; they are then loaded by absolute path.
  const auto pack = read_utf8_file(paths.gpu_runtime / "pack.json");
  if (pack && gpu_pack_verified(paths.gpu_runtime)) {
    const char* current = std::getenv("PATH");
    // The pack's folder goes first so that it wins the search, and the old entries keep their
    // order behind it.
    std::vector<std::string> entries{(paths.gpu_runtime / "bin").string()};
    for (auto& e : platform::split_path_list(current ? current : "")) entries.push_back(std::move(e));
    ::setenv("PATH", platform::join_path_list(entries).c_str(), 1);
    paths.gpu_pack_active = true;
    gpu_pack_preload(paths.gpu_runtime);
  }

  std::optional<fs::path> plugins;
  if (const auto exe = platform::executable_path()) {
    const fs::path candidate = exe->parent_path() / "gstreamer" / "plugins";
    if (fs::is_directory(candidate, ec)) plugins = candidate;
  }
  infer::set_trt_cache_root(paths.data / "trt-cache");
  // The pack's text counts here even when the pack was not verified; an unreadable record counts
  // as empty text.
  const fs::path registry = paths.data / registry_cache_name(pack ? *pack : "", plugins.has_value());
  try {
    media::configure_gstreamer_env(plugins, registry);
  } catch (const std::exception&) {
    // The media layer then uses its own defaults; the start goes on.
  }
  return paths;
}

void copy_dir_recursive(const fs::path& source, const fs::path& target, const std::function<void(uint64_t)>& on_bytes) {
  // Folders merge into an existing target: files with the same name are overwritten and others
  // stay. A single file as `source` goes straight to the copy below.
  if (fs::is_directory(source)) {
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(source)) {
      copy_dir_recursive(entry.path(), target / entry.path().filename(), on_bytes);
    }
    return;
  }
  copy_file_chunked(source, target, on_bytes);
}

}  // namespace zorq::app
