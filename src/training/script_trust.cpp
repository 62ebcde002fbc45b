#include "training/script_trust.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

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

std::string file_sha256(const fs::path& file) {
  const std::string bytes = context_cannot_read(file, [&] { return read_file_bytes(file, SCRIPT_LIMIT); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw Error("cannot compute SHA-256");
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool script_confirmed(const fs::path& store, const fs::path& script) {
  std::string hash;
  try {
    hash = file_sha256(script);
  } catch (const std::exception&) {
    return false;
  }
  const Json doc = read_store(store);
  for (const Json& entry : doc["scripts"]) {
    if (entry.is_object() && entry.value("sha256", "") == hash) return true;
  }
  return false;
}

std::string confirm_script(const fs::path& store, const fs::path& script) {
  const std::string hash = file_sha256(script);
  Json doc = read_store(store);
  for (const Json& entry : doc["scripts"]) {
    if (entry.is_object() && entry.value("sha256", "") == hash) return hash;
  }
  doc["scripts"].push_back(Json{{"script", lossy_utf8(script.string())}, {"sha256", hash}});
  context_cannot_create(store.parent_path(), [&] { fs::create_directories(store.parent_path()); });
  write_json_file(store, doc);
  return hash;
}

}  // namespace zorq::training
