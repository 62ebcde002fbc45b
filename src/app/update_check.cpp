// The update check: release endpoints, the release file and version order.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <iterator>
#include <map>

#include "app/update.h"
#include "app/version.h"
#include "core/error.h"
#include "core/log.h"

#include <spdlog/spdlog.h>

namespace zorq::app {
namespace {

// Finds out whether a newer release is on offer, and turns version texts, release dates and
// endpoint patterns into the forms this needs. update_check_run drives it: it checks the settings,
// asks the endpoints in order with their placeholders filled in, and compares the first release
// file that read_release_file accepts with the running version. A newer one becomes an
// OfferedRelease with the package URL and signature for this platform, which update_info_json
// turns into a reply. The only shared state is the test endpoint, which must be set before
// default_updater_settings builds the settings it is to affect.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Refuses leading zeros, so "0" and "10" pass but "01" does not. A number too large for 64 bits
// makes from_chars report an error and gives none, not a wrapped value.
std::optional<uint64_t> number_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pieces are views into `s`, whose text must outlive them. Empty pieces are kept: "1..2" gives
// "1", "" and "2", and an empty text gives one empty piece, so identifiers_ok and number_part can
// refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    const size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// `numeric_rule` forbids leading zeros in all-digit identifiers. parse_semver sets it for the
// pre-release, where "rc.01" is refused, and leaves it off for the build part, where "001" is
// allowed.
bool identifiers_ok(std::string_view s, bool numeric_rule) {
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    for (unsigned char c : id) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// The first differing pair of identifiers decides; when one list is the beginning of the other,
// the longer one is larger. So "alpha" < "alpha.1" < "alpha.beta".
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto xs = split(a, '.');
  const auto ys = split(b, '.');
  for (size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const bool xn = all_digits(xs[i]);
    const bool yn = all_digits(ys[i]);
    // Comparing lengths first gives number order without converting, so no identifier is too long:
    // "9" is below "10" by length, and "10" is below "11" by the text comparison further down.
    if (xn && yn) {
      // numeric identifiers: longer (no leading zeros) is larger
      if (xs[i].size() != ys[i].size()) return xs[i].size() < ys[i].size() ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    }
    if (const int c = xs[i].compare(ys[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

// Gives -1 when the text ends too early or holds something other than digits. That lies below the
// ranges format_release_date tests, so a malformed field is refused there without a check of its
// own.
int two(std::string_view s, size_t at) {
  if (at + 2 > s.size() || !std::isdigit((unsigned char)s[at]) || !std::isdigit((unsigned char)s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

struct PlatformEntry {
  std::string url, signature;
};

// Either `platforms` is set, or `url` and `signature` both are. read_release_file ensures this,
// and update_check_run relies on it.
struct ReleaseFile {
  Semver version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url, signature;
};

// The members of one object that the release file knows, each at most once: a key given twice
// leaves it unclear which value the publisher meant, so the file is refused.
using Fields = std::map<std::string, const JsonNode*, std::less<>>;
// The map points at nodes inside `doc`, so `doc` must outlive the result. `known` decides which
// keys are kept.
Fields read_fields(const JsonText& doc, const JsonNode& node, std::string_view expected,
                   const std::function<bool(std::string_view)>& known) {
  Fields out;
  RecordReader record(doc, node, expected);
  record.read([&](const JsonMember& m) {
    if (!known(m.key)) return false;
    out.emplace(m.key, &m.value);
    return true;
  });
  return out;
}

// A member given as null counts as missing, so null notes leave the notes empty and don't fail as
// a non-string.
const JsonNode* present(const Fields& fields, std::string_view key) {
  const auto it = fields.find(key);
  return it == fields.end() || it->second->type == JsonNode::Type::Null ? nullptr : it->second;
}

std::string text_field(const Fields& fields, std::string_view key) {
  const JsonNode* node = present(fields, key);
  if (!node) throw Error(fmt::format("the `{}` field was not set on the updater response", key));
  if (node->type != JsonNode::Type::String) throw Error(fmt::format("invalid type for the `{}` field: expected a string", key));
  return node->string;
}

// Throws Error with the reason a file is not a usable release file.
ReleaseFile read_release_file(const JsonText& doc) {
  if (doc.root().type != JsonNode::Type::Object) throw Error("invalid type: expected the release file to be a JSON object");
  static constexpr std::string_view kKeys[] = {"version", "name", "notes", "pub_date", "platforms", "url", "signature"};
  const Fields file = read_fields(doc, doc.root(), "a release file", [](std::string_view key) {
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
  });
  ReleaseFile out;
  // `name` stands in only when the `version` key is absent altogether. A `version` of null is
  // still chosen here and then fails in text_field.
  const std::string_view version_key = file.count("version") ? "version" : "name";
  if (!file.count(version_key)) throw Error("the `version` field was not set on the updater response");
  std::string version = text_field(file, version_key);
  // parse_semver takes no leading "v", so all of them are dropped: "v0.2.8" becomes "0.2.8". A
  // text of nothing but "v" becomes empty and is refused below.
  const size_t first = version.find_first_not_of('v');
  version.erase(0, first == std::string::npos ? version.size() : first);
  const auto parsed = parse_semver(version);
  if (!parsed) throw Error(fmt::format("the version `{}` is not a semantic version", version));
  out.version = *parsed;
  if (present(file, "notes")) out.notes = text_field(file, "notes");
  // The date may be missing or null, but one that is given and malformed refuses the whole file.
  if (present(file, "pub_date")) {
    const std::string raw = text_field(file, "pub_date");
    out.date = format_release_date(raw);
    if (!out.date) throw Error(fmt::format("the `pub_date` field `{}` is not an RFC 3339 date-time", raw));
  }
  // The presence of the key alone chooses this form: a null `platforms` is an error and does not
  // fall back to the top-level `url`.
  if (const auto p = file.find("platforms"); p != file.end()) {
    if (p->second->type != JsonNode::Type::Object) throw Error("invalid type for the `platforms` field: expected an object");
    out.platforms.emplace();
    // Platform names are open-ended, so no key is filtered out here; update_check_run looks up the
    // one for this machine.
    const Fields platforms = read_fields(doc, *p->second, "an object", [](std::string_view) { return true; });
    for (const auto& [key, entry] : platforms) {
      if (entry->type != JsonNode::Type::Object) {
        throw Error(fmt::format("invalid type for the platform `{}`: expected an object", key));
      }
      // Both texts are required of each entry, so an incomplete one refuses the file even when it
      // belongs to another platform.
      const Fields fields = read_fields(doc, *entry, "an object", [](std::string_view k) { return k == "url" || k == "signature"; });
      (*out.platforms)[key] = PlatformEntry{text_field(fields, "url"), text_field(fields, "signature")};
    }
  } else {
    out.url = text_field(file, "url");
    out.signature = text_field(file, "signature");
  }
  return out;
}

}  // namespace

std::string Semver::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<Semver> parse_semver(std::string_view text) {
  Semver v;
  std::string_view core = text;
  // The build part is cut off first because it may contain hyphens itself: in "1.2.3+a-b" the
  // hyphen must not start a pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers_ok(v.build, false)) return std::nullopt;
  }
  // Only the first hyphen separates, so "1.0.0-x-y" has the pre-release "x-y". "1.0.0-" leaves one
  // empty identifier and is refused.
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers_ok(v.pre, true)) return std::nullopt;
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto a = number_part(parts[0]), b = number_part(parts[1]), c = number_part(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int semver_compare(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre, b.pre); !a.pre.empty() && c != 0) return c;
  // The build part breaks the last tie, so 0.2.7+1 is above 0.2.7 and update_check_run would offer
  // it as an update.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return a.build.empty() ? 0 : compare_identifiers(a.build, b.build);
}

// Reads the fixed columns first, then the fraction and the zone from column 19 on.
// "2026-03-01T08:05:00.120Z" gives the hour 8 without padding and the fraction "120", which loses
// its trailing zero: "2026-03-01 8:05:00.12 +00:00:00".
std::optional<std::string> format_release_date(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  // At least 20 characters are there by now, so the fixed positions read below all exist.
  for (size_t i = 0; i < 4; ++i) {
    if (!std::isdigit((unsigned char)s[i])) return std::nullopt;
  }
  const int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Second 60 is let through because RFC 3339 allows it for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  std::string frac;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && std::isdigit((unsigned char)s[at])) frac += s[at++];
    if (frac.empty()) return std::nullopt;
  }
  // Digits past the ninth are cut off, not rounded, and this comes before the zeros are trimmed:
  // "1000000001" is cut to "100000000" and ends as "1".
  if (frac.size() > 9) frac.resize(9);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  if (frac.empty() || frac == "0") frac = "0";
  std::string offset;
  const std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = "+00:00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = two(zone, 1), om = two(zone, 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // A zero offset gets a single spelling, so "-00:00" comes out as "+00:00:00", while "-05:30"
    // keeps its sign and becomes "-05:30:00".
    const char sign = (oh == 0 && om == 0) ? '+' : zone[0];
    offset = fmt::format("{}{:02}:{:02}:00", sign, oh, om);
  } else {
    return std::nullopt;
  }
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}", s.substr(0, 4), month, day, hour, minute, second, frac,
                     offset);
}

namespace {
// A function-local static, so it exists whether the setter or the reader comes first.
std::optional<std::string>& test_endpoint() {
  static std::optional<std::string> endpoint;
  return endpoint;
}
}  // namespace

void set_update_endpoint_for_tests(std::optional<std::string> endpoint) { test_endpoint() = std::move(endpoint); }

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  s.endpoints = {"https://updates.zorq-studio.net/latest.json",
                 "https://releases.zorq-studio.net/zorq/zorq-studio/releases/latest/download/latest.json"};
  s.public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjFGRDQ5Njk3NDAwODRDNgpSV1RHaEFCMGFVbjlzZjRyRWlhRHBCQlVIOXF0"
      "YXYwb0p5R2pyZEZuc0pIbTdDcFoxZEZTT1F6Nwo=";
  s.current_version = std::string(APP_VERSION);
  // Replaces the whole list but leaves key and version alone. The test endpoint still has to be
  // https, since update_check_run checks it like the others.
  if (test_endpoint()) s.endpoints = {*test_endpoint()};
  return s;
}

std::string expand_endpoint(std::string_view endpoint, const UpdaterSettings& settings) {
  std::string s(endpoint);
  const std::pair<std::string_view, std::string_view> names[] = {{"current_version", settings.current_version},
                                                                 {"target", settings.target},
                                                                 {"arch", settings.arch},
                                                                 {"bundle_type", settings.installer_kind}};
  auto replace_all = [&s](const std::string& from, std::string_view to) {
    // The search goes on behind the inserted value, so a value that contains the placeholder
    // itself can't loop forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  // Looks for the percent-encoded braces, "%7B%7Btarget%7D%7D", in upper case only. The next line
  // looks for the plain "{{target}}"; fmt needs each literal brace doubled, hence five in a row.
  // With the default settings "{{target}}-{{arch}}" becomes "linux-x86_64".
  for (const auto& [name, value] : names) replace_all(fmt::format("%7B%7B{}%7D%7D", name), value);
  for (const auto& [name, value] : names) replace_all(fmt::format("{{{{{}}}}}", name), value);
  return s;
}

// Looks at the whole list up front, so one endpoint without https stops the check before a request
// is sent, even if it would not have been reached.
void check_updater_settings(const UpdaterSettings& settings) {
  for (const auto& e : settings.endpoints) {
    if (!models::is_https(e)) throw Error("The configured updater endpoint must use a secure protocol like `https`.");
  }
  if (settings.endpoints.empty()) throw Error("Updater does not have any endpoints set.");
}

// Failures fall into two groups. A failed request, a status outside 200 to 299 or an unusable
// release file moves on to the next endpoint; a URL without an origin or a body that is not JSON
// throws and ends the check at once.
std::optional<OfferedRelease> update_check_run(const UpdaterSettings& settings) {
  check_updater_settings(settings);
  const auto current = parse_semver(settings.current_version);
  if (!current) throw Error(fmt::format("the running version `{}` is not a semantic version", settings.current_version));
  auto log = logger("zorq_studio::update");
  // The latest failure, thrown when no endpoint gave a release. Bad statuses are only logged, so
  // when there is nothing else the general text is thrown.
  std::optional<std::string> remembered;
  std::optional<ReleaseFile> release;
  for (const auto& endpoint : settings.endpoints) {
    const std::string url = expand_endpoint(endpoint, settings);
    if (models::http_origin(url).empty()) throw Error(fmt::format("relative URL without a base: `{}`", url));
    models::HttpRequest request;
    request.url = url;
    request.headers = {"Accept: application/json", fmt::format("User-Agent: zorq-updater/{}", APP_VERSION)};
    request.limits = settings.limits;
    models::HttpText answer;
    try {
      answer = models::http_get_text(request, 4u << 20);
    } catch (const std::exception& e) {
      log->error("failed to check for updates: {}", e.what());
      remembered = e.what();
      continue;
    }
    if (answer.status < 200 || answer.status > 299) {
      log->error("update endpoint did not respond with a successful status code");
      continue;
    }
    // 204 lies inside the range accepted above, so it needs its own test. It means there is no
    // update, and the remaining endpoints are not asked.
    if (answer.status == 204) return std::nullopt;
    std::optional<JsonText> file;
    try {
      JsonReadOptions options;
      options.skip_byte_order_marks = true;
      file = JsonText::parse(answer.body, options);
    } catch (const std::exception& e) {
      throw Error(fmt::format("the release file from {} is not JSON: {}", url, e.what()));
    }
    try {
      release = read_release_file(*file);
      // The first usable release file decides, even if a later endpoint would announce a higher
      // version.
      break;
    } catch (const Error& e) {
      log->error("failed to deserialize update response: {}", e.what());
      remembered = e.what();
    }
  }
  if (!release) throw Error(remembered.value_or("Could not fetch a valid release JSON from the remote"));
  // An equal or older release counts as no update, so a downgrade is not offered.
  if (semver_compare(release->version, *current) <= 0) return std::nullopt;

  OfferedRelease out{release->version, *current, release->notes, release->date, {}, {}};
  if (release->platforms) {
    // The most specific key comes first: with the default settings "linux-x86_64-deb", then
    // "linux-x86_64".
    const std::vector<std::string> keys = {
        fmt::format("{}-{}-{}", settings.target, settings.arch, settings.installer_kind),
        fmt::format("{}-{}", settings.target, settings.arch)};
    const PlatformEntry* entry = nullptr;
    for (const auto& k : keys) {
      if (const auto it = release->platforms->find(k); it != release->platforms->end()) {
        entry = &it->second;
        break;
      }
    }
    if (!entry) {
      throw Error(fmt::format("None of the fallback platforms `[\"{}\", \"{}\"]` were found in the response `platforms` object",
                              keys[0], keys[1]));
    }
    out.url = entry->url;
    out.signature = entry->signature;
  } else {
    // A release file without `platforms` was accepted only with both texts, so these dereferences
    // have a value.
    out.url = *release->url;
    out.signature = *release->signature;
  }
  return out;
}

// The four keys are always present; missing notes or a missing date become null and are not left
// out.
Json update_info_json(const OfferedRelease& release) {
  Json j = Json::object();
  j["version"] = release.version.text();
  j["current"] = release.current.text();
  j["notes"] = release.notes ? Json(*release.notes) : Json(nullptr);
  j["date"] = release.date ? Json(*release.date) : Json(nullptr);
  return j;
}

}  // namespace zorq::app
