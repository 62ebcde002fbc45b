#pragma once
// The record "zorq-model.json" that marks a model folder the store made, and the catalog rows
// that join the catalog with what is installed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/catalog.h"

namespace zorq::models {

inline constexpr std::string_view kInstalledRecordName = "zorq-model.json";

struct Installed {
  std::string id;
  std::string version;
  std::string title;
  std::string installed;       // RFC 3339 in UTC with "+00:00"
  std::optional<Json> source;  // where an imported model came from
  std::optional<std::string> license;

  // {"id", "version", "title", "installed", then "source" and "license" when present}
  Json to_json() const;
};

// 2026-12-16T08:30:12.250+00:00: the fraction only when not zero, with 3, 6 or 9 digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The record as the bytes of "zorq-model.json" (pretty, two spaces, no final line break).
std::string installed_record_bytes(const Installed& record);
// None for anything but a valid record (a byte-order mark included).
std::optional<Installed> parse_installed_record(std::string_view text);
// The record in "{models}/{name}/zorq-model.json", or none.
std::optional<Installed> read_installed_record(const std::filesystem::path& models, std::string_view name);

// Bytes on disk below `path` (links count as themselves, never followed); 0 when unreadable.
uint64_t folder_bytes(const std::filesystem::path& path);

struct CatalogRow {
  Entry entry;
  std::optional<std::string> installed;  // the recorded version
  bool update = false;
  uint64_t bytes = 0;
  std::filesystem::path path;
};

// One row per catalog entry, in catalog order.
std::vector<CatalogRow> installed_models(const Catalog& catalog, const std::filesystem::path& models);

}  // namespace zorq::models
