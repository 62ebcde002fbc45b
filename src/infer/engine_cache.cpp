/*
 * Names, finds and clears the folders that hold TensorRT engines, and tells whether a load will
 * have to build one. A folder name joins the model folder's name, a hash of its path and a
 * fingerprint of its files, so a changed model leads to a new folder while the first two parts
 * still identify the old ones. The root is process-wide state behind a mutex and has to be set
 * before the first lookup, since without it the lookups return nothing. Disk errors during
 * cleaning are ignored, so leftovers may stay but do not stop the caller.
 */
#include "infer/engine_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"

namespace zorq::infer {
namespace fs = std::filesystem;

namespace {

// The mutex guards root, which is empty until it is set; empty means that there is no engine
// cache.
struct RootState {
  std::mutex mutex;
  std::optional<fs::path> root;
};

RootState& root_state() {
  // Created on first use, which C++ makes safe between threads and independent of the order of
  // static initialisation.
  static RootState s;
  return s;
}

std::string hex16(uint64_t v) { return fmt::format("{:016x}", v); }

// Feeds the eight bytes lowest first, whatever the byte order of the machine, so the same number
// hashes the same everywhere.
uint64_t hash_u64_le(uint64_t v, uint64_t hash) {
  for (int i = 0; i < 8; ++i) {
    hash ^= uint8_t(v >> (8 * i));
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool is_hex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The model folder's own name, also when the path ends in a separator.
std::string folder_name(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  // After normalising, "models/a/" still ends in a separator and has an empty filename; its parent
  // path is "models/a", which gives "a".
  if (p.filename().empty()) p = p.parent_path();
  return lossy_utf8(p.filename().string());
}

bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

void set_trt_cache_root(const fs::path& folder) {
  RootState& s = root_state();
  std::lock_guard lock(s.mutex);
  if (!s.root) s.root = folder;
}

std::optional<fs::path> trt_cache_root() {
  RootState& s = root_state();
  std::lock_guard lock(s.mutex);
  return s.root;
}

void detail::override_trt_cache_root(std::optional<fs::path> root) {
  RootState& s = root_state();
  std::lock_guard lock(s.mutex);
  s.root = std::move(root);
}

uint64_t fnv1a64(std::string_view bytes, uint64_t hash) {
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Works from file metadata and does not read the contents, so large models cost no more than small
// ones. Touching a file is enough to change the result.
uint64_t model_fingerprint(const fs::path& model_folder) {
  struct Entry {
    std::string name;
    uint64_t size;
    unsigned __int128 time;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(model_folder, ec);
  // A folder that cannot be opened gets the plain FNV start value, the same as a folder without
  // matching files.
  if (ec) return fnv1a64({});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string raw = it->path().filename().string();
    const bool onnx = raw.size() >= 5 && raw.compare(raw.size() - 5, 5, ".onnx") == 0;
    if (!onnx && raw != "model.json") continue;
    struct stat st {};
    Entry e{lossy_utf8(raw), 0, 0};
    // When stat fails, size and time stay 0 and the file still counts by its name. A time before
    // 1970 is left at 0 as well.
    if (::stat(it->path().c_str(), &st) == 0) {
      e.size = uint64_t(st.st_size);
      if (st.st_mtim.tv_sec >= 0)
        e.time = (unsigned __int128)(uint64_t(st.st_mtim.tv_sec)) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    }
    entries.push_back(std::move(e));
  }
  // Directory order is unspecified; without sorting, the same files could give different
  // fingerprints.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.name, a.size, a.time) < std::tie(b.name, b.size, b.time); });
  uint64_t h = fnv1a64({});
  for (const Entry& e : entries) {
    h = fnv1a64(e.name, h);
    h = hash_u64_le(e.size, h);
    // The 128-bit time goes in as two halves, the low one first.
    h = hash_u64_le(uint64_t(e.time), h);
    h = hash_u64_le(uint64_t(e.time >> 64), h);
  }
  return h;
}

namespace {

// The key is the part of the folder name that stays the same when the model's files change; the
// fingerprint follows it. Cleaning uses it as the prefix of older versions.
struct CacheNames {
  fs::path root;
  std::string name;  // the model folder's own name
  std::string key;   // name-pathhash-
  fs::path folder;
};

std::optional<CacheNames> cache_names(const fs::path& model_folder) {
  std::optional<fs::path> root = trt_cache_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  // The canonical path lets different spellings of one folder, links included, share a key. If it
  // cannot be resolved, the path is hashed as given.
  fs::path canonical = fs::canonical(model_folder, ec);
  const std::string path_text = ec ? model_folder.string() : canonical.string();
  CacheNames n;
  n.root = *root;
  n.name = folder_name(model_folder);
  n.key = n.name + "-" + hex16(fnv1a64(path_text)) + "-";
  n.folder = n.root / (n.key + hex16(model_fingerprint(model_folder)));
  return n;
}

}  // namespace

std::optional<fs::path> trt_cache_path(const fs::path& model_folder) {
  auto n = cache_names(model_folder);
  if (!n) return std::nullopt;
  return n->folder;
}

// Cleaning runs only while the current version has no folder yet. The returned folder may
// therefore still be absent, and callers have to expect that.
std::optional<fs::path> trt_cache_dir(const fs::path& model_folder) {
  auto n = cache_names(model_folder);
  if (!n) return std::nullopt;
  if (!folder_exists(n->folder)) {
    remove_old_trt_engines(n->root, n->folder, n->key);
    // Folders of the older naming, without the path hash: "{name}-{16 hex digits}".
    std::error_code ec;
    fs::directory_iterator it(n->root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      // The 17 is the hyphen plus 16 hex digits: for the name "det" only entries of 20 characters
      // match, so current names, with their second hash, are longer and stay.
      if (entry.size() == n->name.size() + 17 && entry.compare(0, n->name.size(), n->name) == 0 &&
          entry[n->name.size()] == '-' && is_hex16(std::string_view(entry).substr(n->name.size() + 1))) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    }
  }
  return n->folder;
}

void remove_old_trt_engines(const fs::path& parent, const fs::path& keep, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  // Paths are collected first and deleted afterwards, so the directory does not change under the
  // iterator.
  std::vector<fs::path> doomed;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == keep) continue;
    std::error_code sec;
    if (!fs::is_directory(fs::symlink_status(p, sec))) continue;  // a link is never followed into
    if (!p.filename().string().starts_with(prefix)) continue;
    doomed.push_back(p);
  }
  for (const fs::path& p : doomed) {
    logger("zorq_infer")->info("removing TensorRT engines of an older model version: {}", display_path(p));
    std::error_code ignored;
    fs::remove_all(p, ignored);
  }
}

std::string engine_prefix(Precision precision, bool dynamic_batch) {
  const char* p = precision == Precision::Fp16 ? "fp16" : "fp32";
  return dynamic_batch ? fmt::format("{}-b1-{}", p, 16) : std::string(p);
}

// Cheap answers come first: the device choice, then the provider, then the description, and the
// disk cache last. Asking is not free of effects, since trt_cache_dir may delete folders of older
// versions.
bool trt_build_needed(const fs::path& model_folder, DeviceChoice choice) {
  if (choice.kind == DeviceChoice::Kind::Cuda || choice.kind == DeviceChoice::Kind::Cpu) return false;
  // Without TensorRT nothing is built: no notice for a machine that will run on CUDA or the CPU.
  if (!provider_seam().loadable(ProviderKind::TensorRt)) return false;
  ModelMeta meta;
  try {
    meta = load_model_meta(model_folder);
  } catch (const std::exception&) {
    // An unreadable description means no build is announced; the error itself is not reported from
    // here.
    return false;
  }
  // The underscore ends the prefix, so that "fp16_" does not match an engine named
  // "fp16-b1-16_...", which belongs to a dynamic batch.
  const std::string prefix = engine_prefix(choice.precision, meta.dynamic_batch()) + "_";
  const std::optional<fs::path> cache = trt_cache_dir(model_folder);
  if (!cache) return true;  // no engine cache: every load builds
  std::error_code ec;
  fs::directory_iterator it(*cache, ec);
  // A cache folder that does not exist yet ends up here and means that a build is needed.
  if (ec) return true;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".engine")) return false;
  }
  return true;
}

}  // namespace zorq::infer
