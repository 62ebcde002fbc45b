#include "training/script_trust.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t SCRIPT_LIMIT = 256ull << 20;

Json read_store(const fs::path& store) {
  try {
    Json doc = Json::parse(read_file_bytes(store, DOCUMENT_FILE_LIMIT));
    if (doc.is_object() && doc["scripts"].is_array()) return doc;
  } catch (const std::exception&) {
    // nothing confirmed yet, or a damaged store: confirm again
  }
  return Json{{"scripts", Json::array()}};
}

}  // namespace

fs::path script_confirmations_file(const fs::path& data_folder) { return data_folder / "recipe-scripts.json"; }

std::string folder_sha256(const fs::path& folder) {
  struct Entry {
    std::string name;
    fs::path path;
    bool is_folder;
  };
  std::vector<Entry> entries;
  return context_cannot_read(folder, [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const bool link = it->is_symlink(ec);
      const bool dir = fs::is_directory(p, ec);
      if (link && dir) throw Error(fmt::format("{} is a link to a folder", display_path(p)));
      entries.push_back({fs::relative(p, folder).generic_string(), p, dir});
    }
    if (ec) throw Error(ec.message());
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("cannot compute SHA-256");
    auto add = [&](std::string_view bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); };
    for (const Entry& e : entries) {
      // Lengths first, so that no two folders give the same stream of bytes.
      add(fmt::format("{}:{}:", e.is_folder ? 'D' : 'F', e.name.size()));
      add(e.name);
      if (e.is_folder) continue;
      std::ifstream in(e.path, std::ios::binary);
      if (!in) throw Error(fmt::format("cannot read {}", display_path(e.path)));
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) throw Error(fmt::format("cannot read {}", display_path(e.path)));
      add(fmt::format(":{}:", bytes.size()));
      add(bytes);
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
