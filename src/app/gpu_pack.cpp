/*
 * Installs a set of NVIDIA libraries described by a JSON manifest, reports on them and loads them
 * into the process. The two commands parse the same manifest text; an install downloads each
 * archive, checks its digest, unpacks the selected libraries into a staging folder and then
 * renames that folder into place. The digests taken while unpacking go into pack.json, which the
 * status, verification and preload functions read later. The staging and downloads folders serve
 * one install at a time, and the install command's flag in the application state keeps a second
 * one out.
 */
#include "app/gpu_pack.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "app/gpu_pack_archive.h"
#include "core/error.h"
#include "core/fileio.h"
#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/folders.h"

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

// Libraries whose presence on the library path means a system-wide installation.
constexpr std::string_view SYSTEM_LIBRARIES[] = {"libcudart.so.13", "libcublas.so.13", "libcublasLt.so.13",
                                                 "libcudnn.so.9", "libnvinfer.so.10"};

const Json& member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw Error(fmt::format("missing field `{}`", key));
  return *it;
}

std::string text_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", key));
  return v.get<std::string>();
}

bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // All one digit is a placeholder, never a real checksum.
  return s.find_first_not_of(s[0]) != std::string_view::npos;
}

// Reads in 1 MiB pieces so that a large archive is not held in memory whole. A failure gives empty
// text, which cannot equal a digest that passed is_digest, so fetch_archive takes it as a
// mismatch.
std::string sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  models::Sha256 sha;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0) sha.update(std::string_view(buf.data(), size_t(in.gcount())));
  }
  // Reaching the end of the file also stops the loop, so bad() is what tells a real read error
  // from a normal finish.
  if (in.bad()) return "";
  return sha.hex();
}

Json progress_json(std::string_view stage, std::string_view archive, uint64_t done, uint64_t total) {
  Json j = Json::object();
  j["stage"] = stage;
  j["archive"] = archive;
  j["done"] = done;
  j["total"] = total;
  return j;
}

bool unsafe_file_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

std::vector<std::string> system_library_dirs() {
  std::vector<std::string> dirs;
  if (const char* ld = std::getenv("LD_LIBRARY_PATH")) {
    for (auto& d : platform::split_path_list(ld)) dirs.push_back(std::move(d));
  }
  for (const char* d : {"/usr/local/cuda/lib64", "/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    dirs.emplace_back(d);
  }
  return dirs;
}

// Extracts the selected members of one archive into `bin`; returns how many were written.
size_t extract_archive(const GpuArchive& a, const fs::path& file, const fs::path& bin,
                       const std::optional<std::string>& arch, std::map<std::string, std::string>& digests) {
  if (a.format != "zip" && a.format != "whl" && a.format != "xz") {
    throw Error(fmt::format("{}: unsupported archive format `{}` on this platform", a.name, a.format));
  }
  size_t count = 0;
  std::unique_ptr<std::ofstream> out;
  std::string current;
  fs::path target;
  models::Sha256 sha;
  MemberSink sink;
  sink.begin = [&](const std::string& entry) {
    const size_t slash = entry.find_last_of('/');
    // Folders inside the archive are dropped: "a/lib/libx.so.1" is written as "libx.so.1" in bin.
    // Two members with the same last part share one target, and the later one replaces the earlier
    // both on disk and in digests, while count rises for each.
    current = slash == std::string::npos ? entry : entry.substr(slash + 1);
    if (unsafe_file_name(current)) {
      throw Error(fmt::format("{}: refused the archive member `{}`: its name is not a plain file name", a.name, entry));
    }
    if (!gpu_file_selected(a, arch, current)) return false;
    target = bin / current;
    out = std::make_unique<std::ofstream>(target, std::ios::binary | std::ios::trunc);
    if (!*out) throw Error(fmt::format("cannot write {}", target.string()));
    // One hasher serves all members; without the reset a digest would also cover the bytes of the
    // members before it.
    sha.reset();
    return true;
  };
  sink.write = [&](std::string_view bytes) {
    out->write(bytes.data(), std::streamsize(bytes.size()));
    if (!*out) throw Error(fmt::format("cannot write {}", target.string()));
    sha.update(bytes);
  };
  sink.end = [&] {
    // Closing flushes buffered bytes, so a disk that fills up at the last moment shows here,
    // before the digest is recorded.
    out->close();
    if (!*out) throw Error(fmt::format("cannot write {}", target.string()));
    digests[current] = sha.hex();
    ++count;
  };
  if (a.format == "xz") {
    read_tar_xz_members(file, sink);
  } else {
    read_zip_members(file, sink);
  }
  if (count == 0) throw Error(fmt::format("{} contained no libraries", a.name));
  return count;
}

void fetch_archive(const GpuArchive& a, const fs::path& file, const GpuProgressFn& progress,
                   const models::DownloadLimits& limits) {
  if (!is_digest(a.sha256)) {
    throw Error(fmt::format("{}: the pack's manifest has no valid SHA-256 for it; it is not installed unchecked", a.name));
  }
  std::error_code ec;
  // An archive left by an earlier failed install is reused if its size and digest both match. The
  // cheap size test comes first, so a partial file is not hashed; it stays in place for
  // download_resumable.
  if (fs::exists(file, ec) && fs::file_size(file, ec) == a.size) {
    progress(progress_json("verify", a.name, 0, a.size));
    if (sha256_of_file(file) == a.sha256) return;
    fs::remove(file, ec);  // whole but wrong: download again from the start
  }
  models::DownloadJob job;
  job.url = a.url;
  job.id = a.name;
  job.name = a.name;
  job.size = a.size;
  const std::atomic<bool> never{false};
  uint64_t last = 0;
  bool first = true;
  const std::string digest = models::download_resumable(
      job, file,
      [&](const models::InstallProgress& p) {
        if (p.stage != "download") return;
        // Limits the number of events: the first report, then one per 4 MiB of growth, then the
        // final one. For a 10 MiB archive reported at each MiB from 1 on, events go out at 1, 5, 9
        // and 10 MiB.
        if (first || p.done >= last + (4u << 20) || p.done == a.size) {
          first = false;
          last = p.done;
          progress(progress_json("download", a.name, p.done, a.size));
        }
      },
      never, limits);
  progress(progress_json("verify", a.name, 0, a.size));
  // The digest comes from the download call, so the file is not read again here. Removing a file
  // that fails makes the next attempt start from nothing.
  if (digest != a.sha256) {
    fs::remove(file, ec);
    throw Error(fmt::format("{} failed its checksum (expected {}, got {}); try again", a.name, a.sha256, digest));
  }
}

}  // namespace

bool gpu_pack_installable(const std::vector<GpuArchive>& archives) {
  if (archives.empty()) return false;
  for (const auto& a : archives) {
    if (a.size == 0 || !is_digest(a.sha256)) return false;
  }
  return true;
}

GpuManifest parse_gpu_manifest(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!j.is_object()) throw Error("invalid type: expected an object");
  GpuManifest m;
  m.version = text_member(j, "version");
  const Json& platforms = member(j, "platforms");
  if (!platforms.is_object()) throw Error("invalid type for `platforms`: expected an object");
  // Each platform is parsed, not just the one this build installs, so a mistake in another
  // platform's list rejects the whole manifest.
  for (const auto& [key, entry] : platforms.items()) {
    const Json& archives = member(entry, "archives");
    if (!archives.is_array()) throw Error("invalid type for `archives`: expected a list");
    auto& list = m.platforms[key];
    for (const Json& a : archives) {
      GpuArchive g;
      g.name = text_member(a, "name");
      g.url = text_member(a, "url");
      g.sha256 = text_member(a, "sha256");
      const Json& size = member(a, "size");
      if (!size.is_number_unsigned()) throw Error("invalid type for `size`: expected an unsigned number");
      g.size = size.get<uint64_t>();
      g.format = text_member(a, "format");
      const Json& files = member(a, "files");
      if (!files.is_array()) throw Error("invalid type for `files`: expected a list");
      for (const Json& f : files) {
        if (!f.is_string()) throw Error("invalid type for `files`: expected texts");
        g.files.push_back(f.get<std::string>());
      }
      if (a.contains("per_gpu_arch") && !a["per_gpu_arch"].is_null()) g.per_gpu_arch = text_member(a, "per_gpu_arch");
      list.push_back(std::move(g));
    }
  }
  return m;
}

bool gpu_file_selected(const GpuArchive& a, const std::optional<std::string>& arch, std::string_view name) {
  bool matched = false;
  for (const auto& p : a.files) {
    if (p == "*.so.*") {
      matched = name.find(".so.") != std::string_view::npos;
    } else if (!p.empty() && p[0] == '*') {
      const std::string_view suffix = std::string_view(p).substr(1);
      // "*.so" accepts "libx.so" but not "libx.so.13", which ends in ".13"; the "*.so.*" form
      // above takes that one.
      matched = name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    }
    if (matched) break;
  }
  if (!matched) return false;
  // Narrows the matched names that start with the archive's prefix to those for this GPU. With
  // prefix "res" and architecture "a1", "res_a1_x.so" and "res_ptx_x.so" are kept and
  // "res_b2_x.so" is dropped. Without a known architecture each matched name is kept.
  if (a.per_gpu_arch && arch && name.rfind(*a.per_gpu_arch, 0) == 0) {
    return name.find("_" + *arch + "_") != std::string_view::npos || name.find("_ptx_") != std::string_view::npos;
  }
  return true;
}

Json gpu_pack_probe(const fs::path& pack, bool active_at_start, std::string_view manifest_text,
                    const std::optional<platform::GpuInfo>& gpu) {
  // A manifest that does not parse is no error for the status: it gives supported false, an empty
  // available version and zero download bytes.
  std::optional<GpuManifest> manifest;
  try {
    manifest = parse_gpu_manifest(manifest_text);
  } catch (const std::exception&) {
  }
  Json installed = nullptr;
  try {
    const Json record = Json::parse(read_text_file(pack / "pack.json"));
    if (record.is_object() && record.contains("version") && record["version"].is_string()) installed = record["version"];
  } catch (const std::exception&) {
  }
  const std::vector<GpuArchive>* archives = nullptr;
  if (manifest) {
    const auto it = manifest->platforms.find(std::string(GPU_PACK_PLATFORM));
    if (it != manifest->platforms.end()) archives = &it->second;
  }
  // The caller's flag wins: the system folders are searched only if the pack is not already
  // active. There the libraries may lie in different folders, but each of them must be found.
  bool active = active_at_start;
  Json source = active_at_start ? Json("pack") : Json(nullptr);
  if (!active) {
    const auto dirs = system_library_dirs();
    bool all = true;
    for (const auto lib : SYSTEM_LIBRARIES) {
      bool found = false;
      for (const auto& d : dirs) {
        std::error_code ec;
        if (fs::is_regular_file(fs::path(d) / lib, ec)) {
          found = true;
          break;
        }
      }
      all = all && found;
    }
    if (all) {
      active = true;
      source = "system";
    }
  }
  uint64_t bytes = 0;
  if (archives) {
    for (const auto& a : *archives) bytes += a.size;
  }
  Json j = Json::object();
  // A pack whose archives cannot be checked is not offered: its install could only fail.
  j["supported"] = archives != nullptr && gpu_pack_installable(*archives);
  j["gpu"] = gpu ? Json(gpu->name) : Json(nullptr);
  j["installed"] = installed;
  j["active"] = active;
  j["source"] = source;
  j["available"] = manifest ? manifest->version : std::string();
  j["download_bytes"] = bytes;
  return j;
}

bool gpu_pack_verified(const fs::path& pack) {
  try {
    const Json record = Json::parse(read_text_file(pack / "pack.json"));
    const Json& files = record.at("files");
    // A record that lists no files proves nothing, so it counts as not verified.
    if (!files.is_object() || files.empty()) return false;
    for (const auto& [name, digest] : files.items()) {
      if (unsafe_file_name(name) || !digest.is_string()) return false;
      if (sha256_of_file(pack / "bin" / name) != digest.get<std::string>()) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void gpu_pack_preload(const fs::path& pack) {
  std::vector<fs::path> left;
  try {
    const Json record = Json::parse(read_text_file(pack / "pack.json"));
    for (const auto& [name, digest] : record.at("files").items()) {
      if (name.find(".so") != std::string::npos) left.push_back(fs::absolute(pack / "bin" / name));
    }
  } catch (const std::exception&) {
    return;
  }
  // Dependencies among the libraries are unknown: repeat while a pass loads something.
  bool progress = true;
  // If A needs B, B is found only in the pack and A comes first, pass one loads just B and pass
  // two loads A. Each pass either shortens the list or ends the loop, so a library that can never
  // load does not hang it; it is left out without an error.
  while (progress && !left.empty()) {
    progress = false;
    for (auto it = left.begin(); it != left.end();) {
      // RTLD_NOW resolves symbols at once, so an unmet dependency shows here and not at a later
      // call. RTLD_GLOBAL offers the symbols to libraries loaded afterwards. The handles are
      // dropped without dlclose, which keeps the libraries in the process.
      if (::dlopen(it->c_str(), RTLD_NOW | RTLD_GLOBAL)) {
        it = left.erase(it);
        progress = true;
      } else {
        ++it;
      }
    }
  }
}

void gpu_pack_install(const std::string& version, const std::vector<GpuArchive>& archives, const fs::path& pack,
                      const fs::path& downloads, const GpuProgressFn& progress, const std::optional<std::string>& arch,
                      const models::DownloadLimits& limits) {
  // Both folders sit next to the pack, so the swap at the end is a rename inside one parent folder
  // and copies no files.
  const fs::path staging = fs::path(pack.string() + ".partial");
  const fs::path previous = fs::path(pack.string() + ".old");
  std::error_code ec;
  // Clears what an interrupted install left, or its files would end up in the new pack.
  fs::remove_all(staging, ec);
  fs::create_directories(staging / "bin");
  fs::create_directories(downloads);

  size_t libraries = 0;
  std::map<std::string, std::string> digests;
  for (const auto& a : archives) {
    // The last part of the address names the download: "x/y/b.zip" gives "b.zip". An address that
    // ends in a slash gives an empty name and is refused.
    const size_t slash = a.url.find_last_of('/');
    const std::string file_name = slash == std::string::npos ? a.url : a.url.substr(slash + 1);
    if (unsafe_file_name(file_name)) throw Error(fmt::format("{}: the download address {} names no file", a.name, a.url));
    const fs::path file = downloads / file_name;
    // Returns only after a digest match and throws otherwise, so it has to come before the
    // extraction.
    fetch_archive(a, file, progress, limits);
    progress(progress_json("extract", a.name, 0, a.size));
    libraries += extract_archive(a, file, staging / "bin", arch, digests);
  }

  Json record = Json::object();
  record["version"] = version;
  record["gpu_arch"] = arch ? Json(*arch) : Json(nullptr);
  record["libraries"] = libraries;
  Json files = Json::object();
  for (const auto& [name, digest] : digests) files[name] = digest;
  record["files"] = files;
  write_file_atomic(staging / "pack.json", record.dump(2));

  fs::remove_all(previous, ec);
  if (fs::exists(pack, ec)) {
    // A rename cannot replace a folder that has files in it, so the old pack moves aside first.
    fs::rename(pack, previous, ec);
    if (ec) throw Error("could not replace the previous pack (is ZORQ running twice?)", Error(ec.message()));
  }
  fs::rename(staging, pack, ec);
  if (ec) throw Error(ec.message());
  fs::remove_all(previous, ec);
  // Reached only on success: after a failed download or extraction the archives stay, and the next
  // install reuses those that still match.
  fs::remove_all(downloads, ec);
  progress(progress_json("done", "", 1, 1));
}

void add_gpu_pack_commands(ipc::CommandTable& table, std::string manifest_text, models::DownloadLimits limits) {
  using ipc::RunsOn;
  auto text = std::make_shared<const std::string>(std::move(manifest_text));
  // The probe runs a program that may hang: a task thread, never the handler, and no lock held.
  table.add("gpu_pack_status", RunsOn::Task, [text](const ipc::Args&, ipc::CommandContext& ctx) {
    const ipc::AppPaths paths = ctx.state.paths();
    return gpu_pack_probe(paths.gpu_runtime, paths.gpu_pack_active, *text, platform::nvidia_gpu_probe());
  });
  table.add("install_gpu_pack", RunsOn::Task, [text, limits](const ipc::Args&, ipc::CommandContext& ctx) -> Json {
    // exchange tests and sets in one step, so of two simultaneous requests just one goes on. The
    // refused one throws before clear exists and so leaves the flag of the running install alone.
    if (ctx.state.gpu_pack_installing.exchange(true)) throw Error("the NVIDIA pack is already being installed");
    // Resets the flag on return and on exceptions alike; without it one failed install would block
    // later ones.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{ctx.state.gpu_pack_installing};
    const ipc::AppPaths paths = ctx.state.paths();
    GpuManifest manifest;
    try {
      manifest = parse_gpu_manifest(*text);
    } catch (const std::exception& e) {
      throw Error("gpu-pack.json is malformed", e);
    }
    const auto it = manifest.platforms.find(std::string(GPU_PACK_PLATFORM));
    if (it == manifest.platforms.end()) throw Error("no NVIDIA pack for this platform");
    const auto gpu = platform::nvidia_gpu_probe();
    // The callback may hold ctx by reference because the install runs to its end inside this call.
    // Without a detected GPU no architecture is passed, and the libraries for all architectures
    // are unpacked.
    gpu_pack_install(manifest.version, it->second, paths.gpu_runtime, paths.data / "downloads",
                     [&ctx](const Json& p) { ctx.events.emit("zorq://gpu-pack", p); },
                     gpu ? std::optional<std::string>(gpu->arch) : std::nullopt, limits);
    return Json(nullptr);
  });
}

}  // namespace zorq::app
