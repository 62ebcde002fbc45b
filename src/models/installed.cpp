/*
 * Keeps the small JSON record that marks a folder as installed from the catalog, and builds the
 * catalog listing from it. Writing goes through to_json and installed_record_bytes; reading goes
 * from read_installed_record to parse_installed_record, which answers none instead of throwing for
 * a bad record. installed_models joins each catalog entry with its record and the space its folder
 * takes.
 */
#include "models/installed.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

// Records are a few hundred bytes; anything near this is not one.
constexpr uint64_t kRecordLimit = 1 << 20;

}  // namespace

// Optional fields are left out when unset rather than written as null; the parser takes either
// form as unset.
Json Installed::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["version"] = version;
  j["title"] = title;
  j["installed"] = installed;
  if (source) j["source"] = *source;
  if (license) j["license"] = *license;
  return j;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  // Rounds towards the past, so the fraction is never negative: half a second before 1970 becomes
  // second -1 plus 500,000,000 ns.
  auto secs = floor<seconds>(ns);
  const int64_t frac = (ns - secs).count();
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  if (frac != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 ns gives ".120",
    // 1,500,000 gives ".001500" and 1,500 gives ".000001500". A whole second has no fraction.
    if (frac % 1'000'000 == 0) fraction = fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) fraction = fmt::format(".{:06}", frac / 1'000);
    else fraction = fmt::format(".{:09}", frac);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string installed_record_bytes(const Installed& record) { return dump_json(record.to_json(), 2); }

std::optional<Installed> parse_installed_record(std::string_view text) {
  try {
    const JsonText doc = JsonText::parse(text);
    Installed r;
    RecordReader reader(doc, doc.root(), "struct Installed");
    reader.read([&](const JsonMember& m) {
      const auto& k = m.key;
      if (k == "id") r.id = doc.string(m.value);
      else if (k == "version") r.version = doc.string(m.value);
      else if (k == "title") r.title = doc.string(m.value);
      else if (k == "installed") r.installed = doc.string(m.value);
      else if (k == "source") {
        if (m.value.type == JsonNode::Type::Null) r.source.reset();
        else r.source = JsonText::to_json(m.value);
      } else if (k == "license") {
        if (m.value.type == JsonNode::Type::Null) r.license.reset();
        else r.license = doc.string(m.value);
      } else {
        return false;
      }
      return true;
    });
    for (auto key : {"id", "version", "title", "installed"}) reader.require(key);
    return r;
  } catch (const Bug&) {
    // Bug goes on to the caller, so its handler has to stand before the general one, which turns
    // errors into none.
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing, unreadable or malformed record all give none, and callers then treat the folder as
// not installed from the catalog.
std::optional<Installed> read_installed_record(const fs::path& models, std::string_view name) {
  std::string bytes;
  try {
    bytes = read_file_bytes(models / fs::path(std::string(name)) / kInstalledRecordName, kRecordLimit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return parse_installed_record(bytes);
}

// Uses lstat, so a symlink counts with its own size and is never followed, which also keeps link
// loops out of the recursion. Folders add only their contents. A missing path gives 0, and a
// listing error ends the sum early, so the result can be low.
uint64_t folder_bytes(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return uint64_t(st.st_size);
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    total += folder_bytes(it->path());
  }
  return total;
}

std::vector<CatalogRow> installed_models(const Catalog& catalog, const fs::path& models) {
  std::vector<CatalogRow> rows;
  rows.reserve(catalog.models.size());
  for (const auto& e : catalog.models) {
    CatalogRow row;
    row.entry = e;
    const auto record = read_installed_record(models, e.id);
    if (record) row.installed = record->version;
    // Any difference counts, not just a newer version: 1.2 on disk against 1.1 in the catalog also
    // offers an update.
    row.update = record && record->version != e.version && e.published();
    row.path = models / e.id;
    // Measured with or without a record, so a row can show bytes for a folder the user made under
    // the same name.
    row.bytes = folder_bytes(row.path);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zorq::models
