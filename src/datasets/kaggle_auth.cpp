/*
 * Recognises pasted Kaggle credentials and turns them into the texts other code needs. The trimmed
 * input is taken as kaggle.json if it starts with a brace, else as a name and key around a colon,
 * and last as a bare token. The result holds one of two alternatives, and the remaining functions
 * visit it to build the stored text, the description and the Authorization value. The stored text
 * is itself a form that the parser accepts.
 */
#include "datasets/kaggle_auth.h"

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/overloaded.h"

namespace zorq::datasets {
namespace {

bool has_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(s, i, cp);
    // A length of 0 means that no valid sequence starts here; stepping one byte keeps the loop
    // moving over broken input.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_unicode_space(cp)) return true;
    i += n;
  }
  return false;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 127 would otherwise extend its
    // sign over the higher bits. "a:b" becomes "YTpi".
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One byte left over gives two letters and "==", two give three letters and "=": "a:" becomes
  // "YTo=".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

constexpr std::string_view kNotKaggleJson = "this doesn't look like kaggle.json (it needs \"username\" and \"key\")";

KaggleAuth parse_kaggle_json(std::string_view t) {
  std::string username, key;
  try {
    const JsonText doc = JsonText::parse(t);
    RecordReader reader(doc, doc.root(), "kaggle.json");
    reader.read([&](const JsonMember& m) {
      if (m.key == "username") {
        username = doc.string(m.value);
        return true;
      }
      if (m.key == "key") {
        key = doc.string(m.value);
        return true;
      }
      return false;
    });
    reader.require("username");
    reader.require("key");
  } catch (const std::exception&) {
    // Broken JSON, a value of the wrong type and a missing member all end in this one message; the
    // original cause is dropped.
    throw Error(std::string(kNotKaggleJson));
  }
  // The views point into username and key, so those two must outlive them. Trimming comes before
  // the test, so a key made only of spaces counts as empty.
  const std::string_view u = trim_unicode(username), k = trim_unicode(key);
  if (u.empty() || k.empty()) throw Error("kaggle.json has an empty username or key");
  return KaggleAuth{KaggleAuth::UserKey{std::string(u), std::string(k)}};
}

}  // namespace

KaggleAuth parse_kaggle_credentials(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) throw Error("paste a Kaggle API token or the contents of kaggle.json");
  // Text that starts with a brace is never tried as a token, so its errors speak of kaggle.json.
  if (t.front() == '{') return parse_kaggle_json(t);
  // Splits at the first colon, so the key may contain more of them: "me:a:b" gives "me" and "a:b".
  // If either side is unusable, the whole text goes on to the token test below.
  if (const size_t colon = t.find(':'); colon != std::string_view::npos) {
    const std::string_view name = t.substr(0, colon), rest = t.substr(colon + 1);
    if (!name.empty() && !rest.empty() && !has_space(name)) {
      const std::string_view key = trim_unicode(rest);
      if (!key.empty()) return KaggleAuth{KaggleAuth::UserKey{std::string(name), std::string(key)}};
    }
  }
  // The length is counted in bytes, after trimming.
  if (has_space(t) || t.size() < 16) throw Error("this doesn't look like a Kaggle API token");
  return KaggleAuth{KaggleAuth::ApiToken{std::string(t)}};
}

std::string store_kaggle_credentials_text(const KaggleAuth& auth) {
  return std::visit(Overloaded{[](const KaggleAuth::ApiToken& t) { return t.token; },
                               [](const KaggleAuth::UserKey& p) {
                                 Json j = Json::object();
                                 j["username"] = p.username;
                                 j["key"] = p.key;
                                 return dump_json(j);
                               }},
                    auth.value);
}

std::string describe_kaggle_credentials(const KaggleAuth& auth) {
  return std::visit(Overloaded{[](const KaggleAuth::ApiToken& t) {
                                 // The last four characters, not bytes.
                                 size_t start = t.token.size(), chars = 0;
                                 while (start > 0 && chars < 4) {
                                   --start;
                                   // Bytes of the form 10xxxxxx continue a character and are not
                                   // counted, so start comes to rest on the first byte of one and
                                   // the shown tail is not cut inside it.
                                   if ((uint8_t(t.token[start]) & 0xC0) != 0x80) ++chars;
                                 }
                                 return "API token \u2026" + t.token.substr(start);
                               },
                               [](const KaggleAuth::UserKey& p) { return "kaggle.json of " + p.username; }},
                    auth.value);
}

std::string kaggle_authorization(const KaggleAuth& auth) {
  return std::visit(Overloaded{[](const KaggleAuth::ApiToken& t) { return "Bearer " + t.token; },
                               [](const KaggleAuth::UserKey& p) { return "Basic " + base64(p.username + ":" + p.key); }},
                    auth.value);
}

}  // namespace zorq::datasets
