/*
 * Keeps several anomaly models together as one product set, listed in products.json inside the set
 * folder. Reading resolves each entry to a model folder, loads it and multiplies its threshold by
 * the entry's clamped border scale. Combining checks the given models, copies in those from
 * elsewhere and then writes the list, while a border update rewrites only the scales in the list
 * and leaves the model files alone. Model paths are kept within the set folder by comparing names,
 * so the set can be moved as a unit.
 */
#include "anomaly/product_set.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/json.h"
#include "core/text.h"

namespace zorq::anomaly {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProductsFile = "products.json";

// Gives the shortest digits that read back as the same float, so 0.1f shows as 0.1 and not as a
// long decimal. to_chars adds no terminating zero, hence the end pointer.
std::string short_float(float v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Limits the factor that read_product_set applies to a threshold, since the file may hold any
// number: 0 becomes 0.05 and 50 becomes 20.
float clamp_scale(float s) {
  // Raised first, then lowered: a NaN stays NaN through neither, so it ends up at the floor.
  if (!(s >= 0.05f)) s = 0.05f;
  if (s > 20.0f) s = 20.0f;
  return s;
}

// Accepts an entry in two forms: an object with keys, or an array by position such as ["bolt",
// "models/bolt", 1.5]. The border scale may be missing in both and then stays 1.
SetEntry parse_entry(const JsonText& doc, const JsonNode& node) {
  SetEntry e;
  if (node.type == JsonNode::Type::Array) {
    const auto& items = node.items;
    if (items.size() < 2 || items.size() > 3) doc.invalid_value(node, "struct SetEntry with 2 or 3 elements");
    e.name = doc.string(items[0]);
    e.model = doc.string(items[1]);
    if (items.size() == 3) e.border_scale = doc.f32(items[2]);
    return e;
  }
  RecordReader r(doc, node, "struct SetEntry");
  r.read([&](const JsonMember& m) {
    if (m.key == "name") e.name = doc.string(m.value);
    else if (m.key == "model") e.model = doc.string(m.value);
    else if (m.key == "border_scale") e.border_scale = doc.f32(m.value);
    else return false;
    return true;
  });
  r.require("name");
  r.require("model");
  return e;
}

std::string read_utf8(const fs::path& path) {
  return context_cannot_read(path, [&] { return read_utf8_file_bytes(path, DOCUMENT_FILE_LIMIT); });
}

// With the error_code overload a failed lookup counts as no file instead of throwing, so
// read_product_set then tries the folder as a single model.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Folds only A to Z, so "Bolt" equals "bolt" while non-ASCII letters must match exactly. The sizes
// are compared first because std::equal would otherwise read past the end of a shorter b.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

}  // namespace

SetFile parse_set_file(std::string_view text) {
  JsonReadOptions options;
  options.skip_byte_order_marks = true;
  const JsonText doc = JsonText::parse(text, options);
  SetFile f;
  const JsonNode& root = doc.root();
  auto products = [&](const JsonNode& v) {
    // Starting from an empty list means the result holds only the entries of the value read last.
    f.products.clear();
    for (const JsonNode& item : doc.sequence(v)) f.products.push_back(parse_entry(doc, item));
  };
  // The array form has no keys, so family, version and products must all be there in this order.
  // set_file_text writes the object form, whichever form was read.
  if (root.type == JsonNode::Type::Array) {
    if (root.items.size() != 3) doc.invalid_value(root, "struct SetFile with 3 elements");
    f.family = doc.string(root.items[0]);
    f.version = doc.u32(root.items[1]);
    products(root.items[2]);
    return f;
  }
  RecordReader r(doc, root, "struct SetFile");
  r.read([&](const JsonMember& m) {
    if (m.key == "family") f.family = doc.string(m.value);
    else if (m.key == "version") f.version = doc.u32(m.value);
    else if (m.key == "products") products(m.value);
    else return false;
    return true;
  });
  for (auto key : {"family", "version", "products"}) r.require(key);
  return f;
}

std::string set_file_text(const SetFile& file) {
  Json products = Json::array();
  for (const SetEntry& e : file.products) {
    Json j = Json::object();
    j["name"] = e.name;
    j["model"] = e.model;
    // A scale of exactly 1 is left out; parse_entry restores it as the default.
    if (e.border_scale != 1.0f) j["border_scale"] = json_f32(e.border_scale);
    products.push_back(std::move(j));
  }
  Json j = Json::object();
  j["family"] = file.family;
  j["version"] = file.version;
  j["products"] = std::move(products);
  return dump_json(j, 2);
}

namespace {

// The folder's path below the set folder ("/" between names); none when it is not below it.
std::optional<std::string> path_inside(const fs::path& folder, const fs::path& set_folder) {
  // Works on the path texts after making both absolute and removing "." and "..", without
  // following links. For the set /sets/a, the folder /sets/a/x/../bolt gives "bolt", while /sets/b
  // gives "../b" and is turned down below.
  const fs::path rel = fs::absolute(folder).lexically_normal().lexically_relative(fs::absolute(set_folder).lexically_normal());
  const std::string text = rel.generic_string();
  // The relative path is empty when the two share no root, such as two Windows drives, and "."
  // when the folder is the set folder itself, which does not count as inside.
  if (rel.empty() || text == "." || rel.has_root_path()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  return text;
}

}  // namespace

fs::path product_model_folder(const fs::path& set_folder, const SetEntry& entry) {
  // The set is moved and copied as one folder: an entry may only name a folder inside it.
  std::string text = entry.model;
  std::replace(text.begin(), text.end(), '\\', '/');  // sets written on Windows
  // A whole path is taken when it leads into the set; a relative one must not climb at all.
  std::optional<std::string> inside;
  const fs::path given(text);
  // With the set in /sets/a, the whole path /sets/a/bolt is cut to "bolt" and accepted. The
  // relative text "x/../bolt" is refused although it would end inside the set.
  if (given.has_root_path()) {
    inside = path_inside(given, set_folder);
  } else if (!text.empty() && std::none_of(given.begin(), given.end(), [](const fs::path& p) { return p == ".."; })) {
    inside = text;
  }
  if (!inside)
    throw Error(fmt::format("product {}: {} points outside the product set {}", entry.name,
                            quote_text(entry.model), display_path(set_folder)));
  return (set_folder / *inside).lexically_normal();
}

// Gives the products in the order of the file. One model that fails to load fails the whole set,
// with the product's name in the error.
std::vector<AnomalyProduct> read_product_set(const fs::path& folder) {
  const fs::path file = folder / kProductsFile;
  if (!is_file(file)) {
    std::vector<AnomalyProduct> one;
    // The empty name marks a folder without products.json, read as a single model with its
    // threshold unscaled.
    one.push_back({"", load_anomaly_model(folder)});
    return one;
  }
  const std::string text = read_utf8(file);
  const SetFile set = context_damaged(file, [&] { return parse_set_file(text); });
  if (set.family != "patchcore-set") throw Error(fmt::format("{} is not a product set", display_path(file)));
  if (set.version > 1)
    throw Error(fmt::format("{} was made by a newer ZORQ; update ZORQ to use it", display_path(folder)));
  if (set.products.empty()) throw Error(fmt::format("{} lists no products", display_path(file)));
  std::vector<AnomalyProduct> out;
  out.reserve(set.products.size());
  for (const SetEntry& e : set.products) {
    const fs::path model_folder = product_model_folder(folder, e);
    AnomalyModel model = with_context([&] { return "product " + e.name; },
                                      [&] { return load_anomaly_model(model_folder); });
    // Changes only the loaded copy: a threshold of 4 with a scale of 1.5 becomes 6, while
    // model.json still says 4. Saving this model back into its folder would make the next read
    // apply the scale a second time.
    model.info.threshold *= clamp_scale(e.border_scale);
    out.push_back({e.name, std::move(model)});
  }
  return out;
}

void write_products_file(const fs::path& folder, const SetFile& file) {
  const fs::path path = folder / kProductsFile;
  const std::string text = set_file_text(file);
  context_cannot_write(path, [&] { replace_file(path, partial_path(path), text); });
}

namespace {

// The model's files, replacing whatever `to` held, whole or not at all.
void copy_model_folder(const fs::path& from, const fs::path& to) {
  with_context([&] { return fmt::format("cannot copy {} into {}", display_path(from), display_path(to)); }, [&] {
    // Takes only the regular files directly in the source folder, not its subfolders. A failed
    // copy throws before commit, so the target is not replaced.
    FolderSwap swap(to, SwapKind::Whole);
    for (const auto& entry : fs::directory_iterator(from))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), swap.work() / entry.path().filename());
    swap.commit();
  });
}

}  // namespace

// A product name also serves as the name of one folder below the set. A slash or backslash would
// make it several levels, and "." or ".." would point at the set folder or its parent. Outer white
// space is refused, not trimmed.
void check_product_name(const std::string& name) {
  const bool ok = !name.empty() && trim_unicode(name) == name && name.find('/') == std::string::npos &&
                  name.find('\\') == std::string::npos && name != "." && name != "..";
  if (!ok) throw Error(fmt::format("\"{}\" can't be a product name", name));
}

// Every product is checked and loaded before this function copies or writes anything, so a bad
// name or a damaged model stops it while the current list is still in place.
void combine_product_set(const fs::path& set_folder, const std::vector<std::pair<std::string, fs::path>>& products) {
  if (products.size() < 2) throw Error("a product set needs at least two products");
  SetFile file;
  std::vector<std::pair<std::string, fs::path>> copies;  // product name, model folder elsewhere
  for (size_t i = 0; i < products.size(); ++i) {
    const auto& [name, folder] = products[i];
    check_product_name(name);
    // Names that differ only in ASCII case are refused because they become folder names, and
    // "Bolt" and "bolt" are one folder on file systems that ignore case.
    for (size_t j = 0; j < i; ++j)
      if (same_ignoring_ascii_case(products[j].first, name)) throw Error(fmt::format("two products are called {}", name));
    // Loaded only to prove that it is complete and to look at its info; it is released at the end
    // of each round, so the models don't pile up in memory.
    const AnomalyModel model = with_context([&] { return "product " + name; },
                                            [&] { return load_anomaly_model(folder); });
    if (!model.info.fingerprints)
      throw Error(fmt::format("product {} was trained by an older ZORQ and can't be told apart from the others; "
                              "train it again", name));
    // Entries are kept relative so the set stays whole when its folder moves; a model from
    // elsewhere is copied into the set under its product's name.
    if (auto inside = path_inside(folder, set_folder)) {
      file.products.push_back({name, std::move(*inside), 1.0f});
    } else {
      file.products.push_back({name, name, 1.0f});
      copies.emplace_back(name, folder);
    }
  }
  // A copy must not replace a folder that another product is read from.
  for (const auto& [name, folder] : copies)
    for (const SetEntry& e : file.products)
      if (e.name != name && (e.model == name || e.model.starts_with(name + "/")))
        throw Error(fmt::format("product {}: copying it into {} would replace the model of product {}; rename one of them",
                                name, display_path(set_folder / name), e.name));
  // The order matters from here on: the copies come before the list, so a failed copy throws
  // before a products.json is written that names a missing folder.
  context_cannot_create(set_folder, [&] { fs::create_directories(set_folder); });
  for (const auto& [name, folder] : copies) copy_model_folder(folder, set_folder / name);
  write_products_file(set_folder, file);
  // Clears out a single model that the set folder itself held. This must follow the copying,
  // because that model may be one of the products: the set folder does not count as inside itself,
  // so its files are copied into a subfolder first. Failures are ignored, since read_product_set
  // looks at products.json before these files.
  for (const char* stale : {"model.json", "bank.bin", "fingerprints.bin"}) {
    std::error_code ec;
    fs::remove(set_folder / stale, ec);
  }
}

// Each border moves the product's current scale, with 0.5 as the neutral value: a scale of 1.5 and
// a border of 0.6 give 1.5 * 2 * 0.6 = 1.8. Calls therefore build on each other, and a name given
// twice is adjusted twice. Any error throws before the file is written, so the borders are applied
// all together or not at all.
std::vector<std::string> update_product_borders(const fs::path& folder,
                                                const std::vector<std::pair<std::string, float>>& borders) {
  const fs::path file = folder / kProductsFile;
  std::string text;
  try {
    text = read_utf8(file);
  } catch (const std::exception&) {
    throw Error(fmt::format("{} is not a product set (no {})", display_path(folder), kProductsFile));
  }
  SetFile set = context_damaged(file, [&] { return parse_set_file(text); });
  if (set.family != "patchcore-set") throw Error(fmt::format("{} is not a product set", display_path(file)));
  std::vector<std::string> changed;
  for (const auto& [name, border] : borders) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(border >= 0.005f && border <= 0.995f))
      throw Error(fmt::format("the border for {} ({}) must be between 0 and 1", name, short_float(border)));
    auto it = std::find_if(set.products.begin(), set.products.end(), [&](const SetEntry& e) { return e.name == name; });
    if (it == set.products.end()) throw Error(fmt::format("the product set has no product {}", name));
    float scale = it->border_scale * 2.0f * border;
    if (scale < 0.05f) scale = 0.05f;
    if (scale > 20.0f) scale = 20.0f;
    // Compared after clamping, so only real changes are reported: a scale already at 20 with a
    // border of 0.9 gives 36, is cut back to 20 and is not listed.
    if (std::fabs(scale - it->border_scale) > 0.000001f) {
      it->border_scale = scale;
      changed.push_back(name);
    }
  }
  write_products_file(folder, set);
  return changed;
}

}  // namespace zorq::anomaly
