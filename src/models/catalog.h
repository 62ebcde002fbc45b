#pragma once
// The model catalog: the models this version knows (built in) merged with "catalog.json" of the
// model host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zorq::models {

struct Entry {
  std::string id;
  std::string title;
  std::string block;
  std::string description;
  std::string license;
  std::string version;
  std::string file;
  uint64_t size = 0;
  uint64_t unpacked = 0;
  std::string sha256;

  // A digest of 64 characters and a size: only then can it be installed.
  bool published() const noexcept { return sha256.size() == 64 && size != 0; }
};

struct Catalog {
  uint32_t version = 0;
  std::string base_url;
  std::vector<Entry> models;
};

// One folder name under the models folder: ASCII letters, digits, "-", "_", "." and not
// beginning with ".".
bool is_safe_model_name(std::string_view id) noexcept;

// Throws Error "the model catalog is damaged" (the reader's message as cause) or
// "the model catalog has an unsafe model name: {}".
Catalog parse_model_catalog(std::string_view text);

Catalog builtin_model_catalog();

struct FetchedCatalog {
  Catalog catalog;
  bool online = false;
};

// The online catalog ("{base_url}catalog.json", or `address` when given) with the built-in
// entries it lacks appended; the built-in catalog alone (online false) when it cannot be had.
// Never fails.
FetchedCatalog fetch_model_catalog(const std::optional<std::string>& address = std::nullopt);

// Tests point the commands' fetches at their own server; none restores the model host.
void set_catalog_address_for_tests(std::optional<std::string> address);

// The first entry whose id is the folder's last path component, when it runs in `kind`.
const Entry* catalog_entry_for_folder(const Catalog& catalog, std::string_view path, std::string_view kind);

}  // namespace zorq::models
