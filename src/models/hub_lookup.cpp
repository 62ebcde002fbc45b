/*
 * Turns a pasted model name or address into a HubModel by asking Hugging Face's API, and supplies
 * the token, URL and JSON helpers that go with it. look_up_hub_model drives the work: it parses
 * the name, reads the model's description, pins the commit, then collects and ranks the ONNX files
 * and reads the optional configuration files at that same commit. Its requests go through
 * hub_get_json, which words each kind of failure for the user. The JSON converters carry the
 * result to the editor and back. The site's base address is the state shared between calls and is
 * read and replaced under a mutex.
 */
#include "models/hub_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "models/http.h"
#include "models/json_fields.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

// Used to recognise pasted addresses and in messages; the requests themselves go to
// hub_site().base.
constexpr std::string_view kHubHost = "huggingface.co";
// 10 shifted left by 20 bits is 10,485,760 bytes.
constexpr uint64_t kHubAnswerLimit = 10ull << 20;

std::mutex& site_mutex() {
  static std::mutex m;
  return m;
}
HubSite& site_value() {
  static HubSite s;
  return s;
}

// Changes A to Z only, whatever the locale, and leaves the bytes of other characters alone.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ends_with_onnx(std::string_view path) {
  // The length test comes first because size() - 5 would wrap around for a shorter path.
  // "MODEL.ONNX" counts too.
  return path.size() >= 5 && ascii_lower(path.substr(path.size() - 5)) == ".onnx";
}

// Refusing a leading dot rules out "." and "..", and the allowed characters contain no "/", "?" or
// "%", so a part can go into an API address as it is.
bool valid_repo_part(std::string_view s) {
  if (s.empty() || s.size() > 96 || s.front() == '-' || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool strip_prefix(std::string_view& s, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix just doesn't match. `s`
  // changes only on a match, which lets parse_hub_repo try one prefix after another.
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

using fields::member;

std::optional<uint64_t> whole_number(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
}

// Accepts null, so the result of a member lookup can be passed straight in.
std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// As replies write every 32-bit float: by its shortest text (0.485, not its widening).
Json floats_json(const std::array<float, 3>& v) {
  Json j = Json::array();
  for (float f : v) j.push_back(json_f32(f));
  return j;
}

// Stricter than hub_file_from_sibling: a missing path or size is an error here, because this JSON
// should have the shape to_json writes. External data files have the same shape and are read by
// recursion.
HubFile hub_file_from_editor(const Json& v) {
  if (!v.is_object()) fields::invalid_type(v, "struct HubFile");
  HubFile f;
  f.path = fields::text(fields::required(v, "path"));
  f.size = fields::u64(fields::required(v, "size"));
  f.sha256 = fields::opt_text(v, "sha256");
  if (const Json* data = member(v, "data"); data && !data->is_null()) {
    if (!data->is_array()) fields::invalid_type(*data, "a sequence");
    for (const auto& d : *data) f.data.push_back(hub_file_from_editor(d));
  }
  return f;
}

}  // namespace

// Returns a copy, so a caller's value doesn't change when set_hub_site runs later.
HubSite hub_site() {
  std::lock_guard lock(site_mutex());
  return site_value();
}

void set_hub_site(HubSite site) {
  std::lock_guard lock(site_mutex());
  site_value() = std::move(site);
}

Json to_json(const HubFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["size"] = f.size;
  j["sha256"] = optional_text(f.sha256);
  // Left out when empty; hub_file_from_editor reads a missing "data" as no external files, so
  // nothing is lost on the way back.
  if (!f.data.empty()) {
    j["data"] = Json::array();
    for (const auto& d : f.data) j["data"].push_back(to_json(d));
  }
  return j;
}

Json to_json(const HubModel& m) {
  Json j = Json::object();
  j["repo"] = m.repo;
  j["revision"] = m.revision;
  j["task"] = optional_text(m.task);
  j["license"] = optional_text(m.license);
  j["license_warning"] = optional_text(m.license_warning);
  j["gated"] = m.gated;
  j["files"] = Json::array();
  for (const auto& f : m.files) j["files"].push_back(to_json(f));
  j["classes"] = m.classes;
  j["resolution"] = m.resolution ? Json(*m.resolution) : Json(nullptr);
  j["mean"] = floats_json(m.mean);
  j["std"] = floats_json(m.std);
  j["block"] = optional_text(m.block);
  j["problem"] = optional_text(m.problem);
  return j;
}

// Reads what to_json writes. Nulls are taken like missing fields for the optional ones, and a
// missing mean or std leaves the struct's default in place.
HubModel hub_model_from_json(const Json& v) {
  if (!v.is_object()) fields::invalid_type(v, "struct HubModel");
  HubModel m;
  m.repo = fields::text(fields::required(v, "repo"));
  m.revision = fields::text(fields::required(v, "revision"));
  m.task = fields::opt_text(v, "task");
  m.license = fields::opt_text(v, "license");
  m.license_warning = fields::opt_text(v, "license_warning");
  if (const Json* g = member(v, "gated"); g && !g->is_null()) m.gated = fields::boolean(*g);
  const Json& files = fields::required(v, "files");
  if (!files.is_array()) fields::invalid_type(files, "a sequence");
  for (const auto& f : files) m.files.push_back(hub_file_from_editor(f));
  if (const Json* c = member(v, "classes"); c && !c->is_null()) m.classes = fields::texts(*c);
  if (const Json* r = member(v, "resolution"); r && !r->is_null()) m.resolution = fields::u32(*r);
  if (const Json* x = member(v, "mean"); x && !x->is_null()) m.mean = fields::three_floats(*x);
  if (const Json* x = member(v, "std"); x && !x->is_null()) m.std = fields::three_floats(*x);
  m.block = fields::opt_text(v, "block");
  m.problem = fields::opt_text(v, "problem");
  return m;
}

std::string parse_hub_repo(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  std::string_view s = trimmed;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (!strip_prefix(s, "https://")) strip_prefix(s, "http://");
  const std::string host = std::string(kHubHost) + "/";
  if (!strip_prefix(s, host) && !strip_prefix(s, "www." + host)) strip_prefix(s, "hf.co/");
  const size_t slash = s.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view owner = s.substr(0, slash);
    std::string_view name = s.substr(slash + 1);
    // When there is no further slash, find gives npos and the whole rest is the name.
    name = name.substr(0, name.find('/'));
    // In an address such as "huggingface.co/datasets/owner/name" the first part is a section of
    // the site; without this test it would pass for an owner.
    if (valid_repo_part(owner) && valid_repo_part(name) && owner != "datasets" && owner != "models" &&
        owner != "spaces") {
      return fmt::format("{}/{}", owner, name);
    }
  }
  throw Error(fmt::format("`{}` isn't a Hugging Face model: paste its name (owner/name) or its address", trimmed));
}

std::optional<std::string> hub_token() {
  if (const char* env = std::getenv("HF_TOKEN"); env && valid_utf8(env)) {
    const std::string_view t = trim_unicode(env);
    // A blank variable doesn't end the search; the token file is tried next.
    if (!t.empty()) return std::string(t);
  }
  fs::path folder;
  // The first variable that is set decides the folder, and only that one is tried: with HF_HOME
  // set but no token file in it, the result is no token.
  if (const char* home = std::getenv("HF_HOME")) {
    folder = home;
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    folder = fs::path(profile) / ".cache" / "huggingface";
  } else if (const char* h = std::getenv("HOME")) {
    folder = fs::path(h) / ".cache" / "huggingface";
  } else {
    return std::nullopt;
  }
  // A missing or unreadable file means that nobody is signed in, which is no error, since public
  // models need no token.
  try {
    const std::string text = read_file_bytes(folder / "token", 1 << 20);
    if (!valid_utf8(text)) return std::nullopt;
    const std::string_view t = trim_unicode(text);
    if (!t.empty()) return std::string(t);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Exactly 40 lower-case hex digits; branch names, shortened ids and upper-case digits are refused.
bool is_commit_id(std::string_view revision) {
  return revision.size() == 40 &&
         std::all_of(revision.begin(), revision.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hub_file_url(const std::string& repo, const std::string& revision, const std::string& path) {
  return fmt::format("{}/{}/resolve/{}/{}", hub_site().base, repo, revision, path);
}

Json hub_get_json(const std::string& url, const std::optional<std::string>& token) {
  HttpRequest request;
  request.url = url;
  request.bearer = token;  // the client keeps it to this host and to https
  request.limits.connect = std::chrono::seconds(10);
  // Replaces the client's default of 8 s for the head.
  request.limits.head = std::chrono::seconds(20);
  std::optional<HttpHead> head;
  std::string body;
  bool too_long = false;
  HttpSink sink;
  sink.head = [&](const HttpHead& h) {
    head = h;
    return true;
  };
  sink.body = [&](std::string_view piece) {
    if (body.size() + piece.size() > kHubAnswerLimit) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  const HttpOutcome outcome = http_get(request, sink);
  // The sink gets a head only from a final answer, so none means that no such answer came: a
  // failed connection, a timeout or a redirect that couldn't be followed.
  if (!head) throw Error(fmt::format("cannot reach Hugging Face: {}", outcome.error));
  // The status is judged before the body's own errors, so a refusal whose page is cut off or too
  // long is still reported as a refusal.
  if (head->status == 401 || head->status == 403) {
    throw Error(fmt::format(
        "Hugging Face refused access: the model is gated or private. Accept its terms on {}, then sign in with "
        "`hf auth login` (or set HF_TOKEN) and try again",
        kHubHost));
  }
  if (head->status == 404) throw Error("not found on Hugging Face");
  if (head->status >= 400) throw Error(fmt::format("cannot reach Hugging Face: HTTP status {}", head->status));
  // Comes before the failure check because ending the transfer from the sink also sets a failure,
  // with a less useful text.
  if (too_long) {
    throw Error("reading Hugging Face's answer", Error(fmt::format("the answer is longer than {} bytes", kHubAnswerLimit)));
  }
  if (outcome.failure != HttpFailure::None) throw Error("reading Hugging Face's answer", Error(outcome.error));
  if (!valid_utf8(body)) throw Error("reading Hugging Face's answer", Error("stream did not contain valid UTF-8"));
  try {
    return JsonText::to_json(JsonText::parse(body).root());
  } catch (const std::exception& e) {
    throw Error("Hugging Face answered with something that isn't JSON", e);
  }
}

// For files the lookup can do without: a failed request, an error status or bad JSON becomes an
// empty result and the lookup goes on.
std::optional<Json> fetch_hub_file_json(const std::string& repo, const std::string& revision,
                                        const std::optional<std::string>& token, const std::string& path) {
  try {
    return hub_get_json(hub_file_url(repo, revision, path), token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<HubFile> hub_file_from_sibling(const Json& sibling) {
  const auto path = text_of(member(sibling, "rfilename"));
  if (!path) return std::nullopt;
  HubFile f;
  f.path = *path;
  const Json* lfs = member(sibling, "lfs");
  // The size in the "lfs" object is preferred, and the entry's own is used when that one is
  // missing.
  const Json* size = (lfs && lfs->is_object() && member(*lfs, "size")) ? member(*lfs, "size") : member(sibling, "size");
  // Without a usable number the size is 0, which hub_file_complete takes as unknown.
  f.size = whole_number(size).value_or(0);
  if (lfs && lfs->is_object()) f.sha256 = text_of(member(*lfs, "sha256"));
  return f;
}

// Pairs each ONNX file with its external data by exact name: "onnx/model.onnx" takes
// "onnx/model.onnx_data" and "onnx/model.onnx.data". Those names don't end in ".onnx", so they
// don't become entries of their own.
std::vector<HubFile> collect_onnx_files(const std::vector<HubFile>& files) {
  std::vector<HubFile> out;
  for (const auto& f : files) {
    if (!ends_with_onnx(f.path)) continue;
    HubFile onnx = f;
    onnx.data.clear();
    for (const auto& d : files) {
      if (d.path == f.path + "_data" || d.path == f.path + ".data") onnx.data.push_back(d);
    }
    out.push_back(std::move(onnx));
  }
  return out;
}

// Lower sorts first, and the path's length decides within a rank: "onnx/model.onnx" gives {0, 15},
// "onnx/encoder.onnx" {1, 17} and "onnx/model_fp16.onnx" {2, 20}.
std::pair<int, size_t> onnx_variant_rank(std::string_view path) {
  const std::string lower = ascii_lower(path);
  int rank = 1;
  for (const char* mark : {"quant", "int8", "uint8", "q4", "q8", "bnb4", "fp16", "_f16"}) {
    // Looks anywhere in the path, so a folder named "quantized" marks the files in it as well.
    if (lower.find(mark) != std::string::npos) rank = 2;
  }
  if (lower == "model.onnx" || lower == "onnx/model.onnx") rank = 0;
  return {rank, path.size()};
}

std::optional<std::string> licence_warning(const std::optional<std::string>& license) {
  const std::string text = ascii_lower(trim_unicode(license.value_or("")));
  if (text.empty() || text == "other" || text == "unknown") {
    return "The licence isn't stated; check the model card before using it in a product.";
  }
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, which would otherwise stay behind in `word`.
  // "cc-by-nc-4.0" splits into cc, by, nc, 4 and 0.
  for (char c : text + " ") {
    if (is_ascii_alnum(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // built.
      word.clear();
    }
  }
  const auto has_word = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  // "nc" and "research" must be whole words, so "nc" isn't found inside a longer one. This test
  // comes before the copyleft one, so a licence matching both gets the non-commercial warning.
  if (has_word("nc") || text.find("noncommercial") != std::string::npos ||
      text.find("non-commercial") != std::string::npos || has_word("research")) {
    return fmt::format("Licence {} doesn't allow commercial use: fine for trying things out, not for a product.", text);
  }
  // The two prefix tests catch joined spellings such as "gplv3", which splits into one word that
  // isn't in the list.
  const bool copyleft = has_word("gpl") || has_word("agpl") || has_word("lgpl") || has_word("gpl3") ||
                        has_word("agpl3") || text.starts_with("gpl") || text.starts_with("agpl");
  if (copyleft) return fmt::format("Licence {} is copyleft: check what it requires before shipping the model.", text);
  return std::nullopt;
}

HubModel look_up_hub_model(std::string_view text, const std::optional<std::string>& token) {
  HubModel m;
  m.repo = parse_hub_repo(text);
  // "blobs=true" asks for the file sizes and LFS digests that hub_file_from_sibling reads.
  const Json doc = with_context([&] { return "looking up " + m.repo; },
                                [&] { return hub_get_json(fmt::format("{}/api/models/{}?blobs=true", hub_site().base, m.repo), token); });
  // The commit names a download folder later: only a real commit id is taken.
  const auto sha = text_of(member(doc, "sha"));
  if (!sha || !is_commit_id(*sha)) throw Error(fmt::format("Hugging Face didn't say which commit {} is at", m.repo));
  // From here on files are fetched by this commit, so a push during the lookup can't mix two
  // versions.
  m.revision = *sha;
  m.task = text_of(member(doc, "pipeline_tag"));

  const Json* card = member(doc, "cardData");
  // The card may give a string or a list, of which the first entry is taken. When neither yields a
  // text, the first "license:" tag is used.
  const Json* card_license = card ? member(*card, "license") : nullptr;
  if (auto t = text_of(card_license)) {
    m.license = t;
  } else if (card_license && card_license->is_array() && !card_license->empty() && (*card_license)[0].is_string()) {
    m.license = (*card_license)[0].get<std::string>();
  } else if (const Json* tags = member(doc, "tags"); tags && tags->is_array()) {
    for (const auto& tag : *tags) {
      if (tag.is_string() && tag.get_ref<const std::string&>().size() >= 8 &&
          tag.get_ref<const std::string&>().starts_with("license:")) {
        // 8 is the length of "license:", so "license:mit" gives "mit".
        m.license = tag.get<std::string>().substr(8);
        break;
      }
    }
  }
  const Json* gated = member(doc, "gated");
  // The field is false or a text naming the kind of gate, so anything but missing, null or false
  // counts as gated.
  m.gated = gated && !gated->is_null() && !(gated->is_boolean() && !gated->get<bool>());

  // Kept apart from m.files, which holds only the ONNX files, because has_sibling needs to find
  // the configuration files too.
  std::vector<HubFile> siblings;
  if (const Json* list = member(doc, "siblings"); list && list->is_array()) {
    for (const auto& s : *list) {
      if (auto f = hub_file_from_sibling(s)) siblings.push_back(std::move(*f));
    }
  }
  m.files = collect_onnx_files(siblings);
  // A stable sort leaves files of equal rank and path length in the order the hub listed them.
  std::stable_sort(m.files.begin(), m.files.end(),
                   [](const HubFile& a, const HubFile& b) { return onnx_variant_rank(a.path) < onnx_variant_rank(b.path); });

  const auto has_sibling = [&](std::string_view p) {
    return std::any_of(siblings.begin(), siblings.end(), [&](const HubFile& f) { return f.path == p; });
  };
  // Asking only for listed files saves a request bound to fail. If the fetch fails anyway, the
  // classes stay as they were.
  if (has_sibling("config.json")) {
    if (auto config = fetch_hub_file_json(m.repo, m.revision, token, "config.json")) m.classes = hub_class_names(*config);
  }
  if (has_sibling("preprocessor_config.json")) {
    if (auto config = fetch_hub_file_json(m.repo, m.revision, token, "preprocessor_config.json")) {
      const HubPreprocessing p = read_hub_preprocessing(*config);
      m.resolution = p.resolution;
      m.mean = p.mean;
      m.std = p.std;
    }
  }
  if (m.task == "image-classification") m.block = "ai.classify";
  // The first reason that applies is kept. A model with a problem is still returned, so its
  // details can be shown, but import_hub_model refuses it with this text.
  if (m.files.empty()) {
    m.problem = fmt::format(
        "{} has no ONNX file. ZORQ runs ONNX models: look for an ONNX version of it (many are published by "
        "onnx-community or Xenova), or export it with Hugging Face Optimum",
        m.repo);
  } else if (!m.task) {
    m.problem = fmt::format("{} doesn't say what task it does; ZORQ imports image-classification models so far", m.repo);
  } else if (*m.task != "image-classification") {
    m.problem = fmt::format(
        "{} is a {} model; ZORQ imports image-classification models from Hugging Face so far (others follow family "
        "by family)",
        m.repo, *m.task);
  }
  m.license_warning = licence_warning(m.license);
  return m;
}

}  // namespace zorq::models
