#include "training/script_trust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

Json read_store(const fs::path& store) {
  try {
    Json doc = Json::parse(read_file_bytes(store, DOCUMENT_FILE_LIMIT));
    if (doc.is_object() && doc["scripts"].is_array()) return doc;
  } catch (const std::exception&) {
    // nothing confirmed yet, or a damaged store: confirm again
  }
  return Json{{"scripts", Json::array()}};
}

Error system_error_of(int err) { return Error(std::generic_category().message(err)); }

// What other than a file or a folder an entry is.
std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "neither a file nor a folder";
}

// A recipe folder holds files and folders only: a pipe would keep its reader waiting, a device
// may never end, and neither is code the user could have read.
Error not_a_file(const fs::path& entry, std::string_view what) {
  return Error(fmt::format("{} is {}; a recipe folder may hold only files and folders", display_path(entry), what));
}

bool inside(const fs::path& root, const fs::path& path) {
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && p != path.end();
}

struct Entry {
  std::string name;
  fs::path read_from;  // the file whose bytes count; empty for a folder
};

// The entry as the digest sees it. Nothing is opened: a look at the entry (and, for a link, at
// where it leads inside the folder) decides.
Entry look_at(const fs::path& root, const fs::path& folder, const fs::path& p, const fs::file_status& st) {
  Entry e{p.lexically_relative(folder).generic_string(), {}};
  if (fs::is_directory(st)) return e;
  if (fs::is_regular_file(st)) {
    e.read_from = p;
    return e;
  }
  if (!fs::is_symlink(st)) {
    struct stat raw {};
    if (::lstat(p.c_str(), &raw) != 0) throw Error(fmt::format("cannot read {}", display_path(p)), system_error_of(errno));
    throw not_a_file(p, kind_of(raw.st_mode));
  }
  // A link to a file of the folder counts as that file, under the link's own name.
  std::error_code ec;
  const fs::path target = fs::canonical(p, ec);
  if (ec) throw Error(fmt::format("cannot read {}", display_path(p)), Error(ec.message()));
  if (!inside(root, target)) throw not_a_file(p, "a link that leads out of the recipe folder");
  struct stat raw {};
  if (::lstat(target.c_str(), &raw) != 0) throw Error(fmt::format("cannot read {}", display_path(p)), system_error_of(errno));
  if (S_ISDIR(raw.st_mode)) throw Error(fmt::format("{} is a link to a folder", display_path(p)));
  if (!S_ISREG(raw.st_mode)) throw not_a_file(p, fmt::format("a link to {}", kind_of(raw.st_mode)));
  e.read_from = target;
  return e;
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void add(EVP_MD_CTX* ctx, std::string_view bytes) {
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) throw Error("cannot compute SHA-256");
}

// The file's size, then its bytes, read in blocks. Opened without following a link and without
// waiting, and checked once open: the name may lead elsewhere by now.
void add_file(EVP_MD_CTX* ctx, const fs::path& file, const fs::path& shown) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("cannot read {}", display_path(shown)), system_error_of(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error(fmt::format("cannot read {}", display_path(shown)), system_error_of(errno));
  if (!S_ISREG(st.st_mode)) throw not_a_file(shown, kind_of(st.st_mode));
  add(ctx, fmt::format(":{}:", st.st_size));
  std::vector<char> block(1 << 16);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("cannot read {}", display_path(shown)), system_error_of(errno));
    }
    if (n == 0) break;
    total += uint64_t(n);
    if (total > uint64_t(st.st_size)) break;
    add(ctx, std::string_view(block.data(), size_t(n)));
  }
  // The size went into the digest first, so a file that changed meanwhile cannot be confirmed.
  if (total != uint64_t(st.st_size)) throw Error(fmt::format("{} changed while it was read", display_path(shown)));
}

}  // namespace

fs::path script_confirmations_file(const fs::path& data_folder) { return data_folder / "recipe-scripts.json"; }

std::string folder_sha256(const fs::path& folder) {
  return context_cannot_read(folder, [&] {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) throw Error(ec.message());
    std::vector<Entry> entries;
    // The refusal names the first such entry in name order, whatever order the folder lists them in.
    std::optional<std::pair<std::string, Error>> refused;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      if (ec) break;
      try {
        entries.push_back(look_at(root, folder, it->path(), st));
      } catch (const Error& e) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        if (!refused || name < refused->first) refused.emplace(name, e);
      }
    }
    if (ec) throw Error(ec.message());
    if (refused) throw refused->second;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    Digest ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("cannot compute SHA-256");
    for (const Entry& e : entries) {
      const bool is_folder = e.read_from.empty();
      // Lengths first, so that no two folders give the same stream of bytes.
      add(ctx.get(), fmt::format("{}:{}:", is_folder ? 'D' : 'F', e.name.size()));
      add(ctx.get(), e.name);
      if (!is_folder) add_file(ctx.get(), e.read_from, folder / e.name);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) throw Error("cannot compute SHA-256");
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  });
}
bool recipe_confirmed(const fs::path& store, const fs::path& folder) {
  std::string hash;
  try {
    hash = folder_sha256(folder);
  } catch (const std::exception&) {
    return false;
  }
  const Json doc = read_store(store);
  for (const Json& entry : doc["scripts"]) {
    if (entry.is_object() && entry.value("folder_sha256", "") == hash) return true;
  }
  return false;
}

std::string confirm_recipe(const fs::path& store, const fs::path& folder) {
  const std::string hash = folder_sha256(folder);
  Json doc = read_store(store);
  for (const Json& entry : doc["scripts"]) {
    if (entry.is_object() && entry.value("folder_sha256", "") == hash) return hash;
  }
  doc["scripts"].push_back(Json{{"folder", lossy_utf8(folder.string())}, {"folder_sha256", hash}});
  context_cannot_create(store.parent_path(), [&] { fs::create_directories(store.parent_path()); });
  write_json_file(store, doc);
  return hash;
}

}  // namespace zorq::training
