/*
 * Turns catalog JSON into Catalog values and decides which list of models a caller sees. The
 * built-in text and a downloaded reply both go through parse_model_catalog, which reads the
 * records and then checks the ids. fetch_model_catalog prepares the built-in list first, so a
 * fallback is ready before the network is tried, and merges the two on success. The address
 * override is shared between threads and is touched only under its mutex.
 */
#include "models/catalog.h"

#include <fmt/format.h>

#include <mutex>

#include "core/error.h"
#include "core/text.h"
#include "models/http.h"

namespace zorq::models {
namespace {

// The model host is not live yet: the entry is listed with its size but without a digest, so
// installing it says it isn't published.
constexpr std::string_view kBuiltinCatalog = R"({
  "version": 1,
  "base_url": "https://models.zorq-studio.example/models/",
  "models": [
    {
      "id": "rfdetr-small",
      "title": "RF-DETR Small",
      "block": "ai.detect",
      "description": "Finds 80 kinds of everyday objects (people, vehicles, animals, tools, food\u2026) and is the starting point for training a detector on your own parts.",
      "license": "Apache-2.0",
      "version": "1",
      "file": "rfdetr-small-1.zip",
      "size": 106117447,
      "unpacked": 127837617,
      "sha256": ""
    }
  ]
})";

constexpr uint64_t kCatalogLimit = 10ull * 1024 * 1024;

std::mutex g_address_mutex;
std::optional<std::string> g_address;

// Accepts two shapes: an array of exactly 10 values in the order of Entry's fields, or an object
// with named keys. Adding or moving a field means changing both branches and the count.
Entry read_entry(const JsonText& doc, const JsonNode& node) {
  Entry e;
  if (node.type == JsonNode::Type::Array) {
    const auto& v = node.items;
    if (v.size() != 10) doc.invalid_value(node, "struct Entry with 10 elements");
    e.id = doc.string(v[0]);
    e.title = doc.string(v[1]);
    e.block = doc.string(v[2]);
    e.description = doc.string(v[3]);
    e.license = doc.string(v[4]);
    e.version = doc.string(v[5]);
    e.file = doc.string(v[6]);
    e.size = doc.u64(v[7]);
    e.unpacked = doc.u64(v[8]);
    e.sha256 = doc.string(v[9]);
    return e;
  }
  RecordReader r(doc, node, "struct Entry");
  r.read([&](const JsonMember& m) {
    const auto& k = m.key;
    if (k == "id") e.id = doc.string(m.value);
    else if (k == "title") e.title = doc.string(m.value);
    else if (k == "block") e.block = doc.string(m.value);
    else if (k == "description") e.description = doc.string(m.value);
    else if (k == "license") e.license = doc.string(m.value);
    else if (k == "version") e.version = doc.string(m.value);
    else if (k == "file") e.file = doc.string(m.value);
    else if (k == "size") e.size = doc.u64(m.value);
    else if (k == "unpacked") e.unpacked = doc.u64(m.value);
    else if (k == "sha256") e.sha256 = doc.string(m.value);
    else return false;
    return true;
  });
  // `unpacked` is the one key not demanded: an object without it keeps the default 0, while the
  // array form must supply all ten values.
  for (auto key : {"id", "title", "block", "description", "license", "version", "file", "size", "sha256"}) r.require(key);
  return e;
}

std::vector<Entry> read_entries(const JsonText& doc, const JsonNode& node) {
  std::vector<Entry> out;
  for (const auto& item : doc.sequence(node)) out.push_back(read_entry(doc, item));
  return out;
}

Catalog read_catalog(const JsonText& doc) {
  const JsonNode& root = doc.root();
  Catalog c;
  if (root.type == JsonNode::Type::Array) {
    if (root.items.size() != 3) doc.invalid_value(root, "struct Catalog with 3 elements");
    c.version = doc.u32(root.items[0]);
    c.base_url = doc.string(root.items[1]);
    c.models = read_entries(doc, root.items[2]);
    return c;
  }
  RecordReader r(doc, root, "struct Catalog");
  r.read([&](const JsonMember& m) {
    if (m.key == "version") c.version = doc.u32(m.value);
    else if (m.key == "base_url") c.base_url = doc.string(m.value);
    else if (m.key == "models") c.models = read_entries(doc, m.value);
    else return false;
    return true;
  });
  for (auto key : {"version", "base_url", "models"}) r.require(key);
  return c;
}

std::optional<std::string> test_address() {
  std::lock_guard lock(g_address_mutex);
  return g_address;
}

}  // namespace

bool is_safe_model_name(std::string_view id) noexcept {
  // Refusing a leading dot rules out "." and "..", and the set below has no separators, so an
  // accepted id is a single path component: "a..b" passes, "../a" and "a/b" don't.
  if (id.empty() || id.front() == '.') return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Catalog parse_model_catalog(std::string_view text) {
  Catalog c;
  try {
    JsonReadOptions options;
    options.skip_byte_order_marks = true;
    const JsonText doc = JsonText::parse(text, options);
    c = read_catalog(doc);
  } catch (const Bug&) {
    throw;
  } catch (...) {
    rethrow_with_context("the model catalog is damaged");
  }
  // Done outside the try, so this error keeps its own message instead of being wrapped as a
  // damaged catalog. One bad id rejects the whole catalog.
  for (const auto& e : c.models) {
    if (!is_safe_model_name(e.id)) throw Error("the model catalog has an unsafe model name: " + e.id);
  }
  return c;
}

Catalog builtin_model_catalog() {
  try {
    return parse_model_catalog(kBuiltinCatalog);
  } catch (const std::exception& e) {
    // The text is compiled in, so failing to parse it is a programming error; fetch_model_catalog
    // calls this outside its try and doesn't hide it behind the offline fallback.
    throw Bug(std::string("the built-in model catalog is valid: ") + e.what());
  }
}

void set_catalog_address_for_tests(std::optional<std::string> address) {
  std::lock_guard lock(g_address_mutex);
  g_address = std::move(address);
}

FetchedCatalog fetch_model_catalog(const std::optional<std::string>& address) {
  FetchedCatalog out{builtin_model_catalog(), false};
  HttpRequest request;
  // The argument wins over the test address, which wins over the built-in base_url.
  request.url = address ? *address : test_address().value_or(out.catalog.base_url + "catalog.json");
  request.limits.connect = std::chrono::seconds(10);
  request.limits.head = std::chrono::seconds(8);
  Catalog online;
  try {
    const HttpText reply = http_get_text(request, kCatalogLimit);
    if (reply.status >= 400 || !valid_utf8(reply.body)) return out;
    online = parse_model_catalog(reply.body);
  } catch (const Bug&) {
    throw;
  } catch (const std::exception&) {
    // Offline or a bad catalog: the built-in one is shown, and `online` says so.
    return out;
  }
  // On an equal id the online entry wins; built-in entries the host lacks go to the end. version
  // and base_url come from the online catalog. Moving entries out of `out` is fine because it
  // isn't returned after this point.
  for (auto& builtin : out.catalog.models) {
    bool present = false;
    for (const auto& e : online.models) present = present || e.id == builtin.id;
    if (!present) online.models.push_back(std::move(builtin));
  }
  return {std::move(online), true};
}

// The result points into catalog.models, so it is valid only while that vector lives unchanged.
const Entry* catalog_entry_for_folder(const Catalog& catalog, std::string_view path, std::string_view kind) {
  std::string_view p = trim_unicode(path);
  // The last component: separators and "." components at the end are passed over.
  for (;;) {
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    // For "models/rfdetr-small/./" the first round strips the slash, finds "." and cuts p to
    // "models/rfdetr-small"; the second round finds "rfdetr-small".
    const size_t cut = p.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
    if (last == "." && cut != std::string_view::npos) {
      p = p.substr(0, cut);
      continue;
    }
    // `last` is empty once p is used up, as with "/" or "/.". A ".." isn't resolved, so it names
    // no model.
    if (last.empty() || last == "." || last == "..") return nullptr;
    // A bare drive ("C:") has no name.
    if (cut == std::string_view::npos && last.size() == 2 && last[1] == ':') return nullptr;
    for (const auto& e : catalog.models) {
      // The first matching id decides: if its block differs the result is null, and later entries
      // aren't tried.
      if (e.id == last) return e.block == kind ? &e : nullptr;
    }
    return nullptr;
  }
}

}  // namespace zorq::models
