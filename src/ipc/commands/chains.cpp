// Saved chains of blocks: one JSON file per chain in the data folder's "chains" folder, named
// after the chain.
#include <algorithm>
#include <clocale>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <system_error>
#include <wctype.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "ipc/app_state.h"
#include "ipc/commands/chains.h"
#include "ipc/commands/commands.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points; a byte that starts no valid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    out.push_back(ok ? cp : kReplacement);
    i += ok ? len : 1;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Character classes of the whole of Unicode come from the C library's UTF-8 locale, made once
// and never freed; without it only ASCII is classified and other characters count as letters.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

bool is_white_space(char32_t c) {
  // The White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == kReplacement) return false;
  const locale_t loc = unicode_ctype();
  if (loc == locale_t(nullptr)) return true;
  return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = unicode_ctype();
  if (loc == locale_t(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimmed_name(std::string_view name) {
  const std::u32string decoded = decode_utf8(name);
  return encode_utf8(trim(decoded));
}

std::string lowercase(std::string_view text) {
  std::u32string s = decode_utf8(text);
  for (auto& c : s) c = lower(c);
  return encode_utf8(s);
}

constexpr std::string_view kNoName = "give the chain a name";

fs::path chain_folder(CommandContext& ctx) { return ctx.state.data_dir() / "chains"; }

fs::path chain_file(CommandContext& ctx, std::string_view name) {
  const std::string file = chain_file_name(name);
  if (file.empty()) throw Error(std::string(kNoName));
  return chain_folder(ctx) / file;
}

// A chain file as the list reads it: its name, or nothing when the file is no chain.
struct StoredChain {
  std::string name;
  Json fragment;
  size_t blocks = 0;
};

std::optional<StoredChain> read_chain(const fs::path& path) {
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A byte-order mark is no JSON; such a file is left out rather than read past the mark.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  const auto fragment = doc.find("fragment");
  if (fragment == doc.end() || !fragment->is_object()) return std::nullopt;
  const auto nodes = fragment->find("nodes");
  if (nodes == fragment->end() || !nodes->is_array()) return std::nullopt;
  StoredChain chain;
  const auto name = doc.find("name");
  // A file name from elsewhere need not be UTF-8, and the reply must be.
  chain.name = name != doc.end() && name->is_string() ? name->get<std::string>() : lossy_utf8(path.stem().string());
  chain.blocks = nodes->size();
  chain.fragment = *fragment;
  return chain;
}

Json chain_save(const Args& args, CommandContext& ctx) {
  const std::string name = args.text("name");
  const Json fragment = args.value("fragment");
  const auto tag = fragment.is_object() ? fragment.find("zorq") : fragment.end();
  if (!fragment.is_object() || tag == fragment.end() || *tag != "fragment") throw Error("not a group of blocks");

  const fs::path folder = chain_folder(ctx);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(fmt::format("cannot create {}: {}", folder.string(), ec.message()));

  const fs::path path = chain_file(ctx, name);
  const std::string clean = trimmed_name(name);
  // Names that differ only in characters the file name cannot keep share one file: a chain
  // saved under another name is never replaced by this one.
  if (const auto existing = read_chain(path); existing && lowercase(existing->name) != lowercase(clean)) {
    throw Error(fmt::format("the saved chain “{}” already uses the file {}; give this chain another name",
                            existing->name, path.filename().string()));
  }

  Json file = Json::object();
  file["name"] = clean;
  file["fragment"] = fragment;
  try {
    // Whole or not at all, so a failed save never damages the chain saved before.
    replace_file(path, partial_path(path), dump_json(file, 2));
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot save {}: {}", path.string(), e.what()));
  }
  return nullptr;
}

Json chains_list(const Args&, CommandContext& ctx) {
  std::vector<StoredChain> chains;
  std::error_code ec;
  fs::directory_iterator it(chain_folder(ctx), ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.extension() != ".json") continue;
      if (auto chain = read_chain(p)) chains.push_back(std::move(*chain));
    }
  }
  std::vector<std::pair<std::string, size_t>> order;
  for (size_t i = 0; i < chains.size(); ++i) order.emplace_back(lowercase(chains[i].name), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [_, i] : order) {
    Json j = Json::object();
    j["name"] = chains[i].name;
    j["fragment"] = std::move(chains[i].fragment);
    j["blocks"] = chains[i].blocks;
    out.push_back(std::move(j));
  }
  return out;
}

Json chain_delete(const Args& args, CommandContext& ctx) {
  const fs::path path = chain_file(ctx, args.text("name"));
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) throw Error(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  return nullptr;
}

}  // namespace

std::string chain_slug(std::string_view name) {
  const std::u32string decoded = decode_utf8(name);
  std::u32string mapped;
  for (char32_t c : trim(decoded)) {
    if (mapped.size() == 80) break;
    mapped.push_back(is_letter_or_digit(c) || c == U' ' || c == U'-' || c == U'_' ? c : U'_');
  }
  return encode_utf8(trim(mapped));
}

std::string chain_file_name(std::string_view name) {
  std::string slug = chain_slug(name);
  return slug.empty() ? std::string() : slug + ".json";
}

void add_chain_commands(CommandTable& table) {
  table.add("chain_save", RunsOn::Handler, chain_save);
  table.add("chains_list", RunsOn::Handler, chains_list);
  table.add("chain_delete", RunsOn::Handler, chain_delete);
}

}  // namespace zorq::ipc
