#include "core/redact.h"

#include <array>
#include <cctype>

namespace zorq {
namespace {

constexpr std::string_view kMask = "***";
constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The last word of a setting's name decides: api_key, x-api-key, accessToken, user-pw.
bool is_secret_name(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && !is_alnum(name[end - 1])) --end;
  if (end == 0) return false;
  size_t begin = end;
  while (begin > 0 && is_alnum(name[begin - 1])) {
    // a lower-case letter followed by an upper-case one starts a new word
    if (begin < end && std::isupper(static_cast<unsigned char>(name[begin])) &&
        std::islower(static_cast<unsigned char>(name[begin - 1])))
      break;
    --begin;
  }
  static constexpr std::array<std::string_view, 16> kWords = {
      "password", "passwd", "pwd",           "pw",          "passphrase", "token",     "key", "apikey",
      "secret",   "auth",   "authorization", "credential", "credentials", "signature", "sig", "accesskey"};
  const std::string_view word = name.substr(begin, end - begin);
  for (auto w : kWords)
    if (iequals(word, w)) return true;
  return false;
}

// scheme://user:password@host... : the password goes, the user stays.
std::string redact_url_passwords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (;;) {
    const size_t sep = s.find("://", i);
    if (sep == npos) break;
    const size_t start = sep + 3;
    size_t end = start;
    while (end < s.size() && !is_space(s[end]) && !is_quote(s[end]) && s[end] != '<' && s[end] != '>' &&
           s[end] != '?' && s[end] != '#')
      ++end;
    // Another address glued on (a list with commas) ends this one at its scheme.
    const size_t next = s.substr(0, end).find("://", start);
    if (next != npos) {
      end = next;
      while (end > start && (is_alnum(s[end - 1]) || s[end - 1] == '+' || s[end - 1] == '.' || s[end - 1] == '-'))
        --end;
    }
    // The last '@' ends the user-info, so an unescaped '@' or '/' in a password is still hidden.
    const size_t at = s.substr(0, end).rfind('@');
    if (at != npos && at >= start) {
      const size_t colon = s.substr(0, at).find(':', start);
      if (colon != npos && colon + 1 < at) {
        out.append(s.substr(i, colon + 1 - i));
        out += kMask;
        i = at;
        continue;
      }
    }
    out.append(s.substr(i, std::max(end, start) - i));
    i = std::max(end, start);
  }
  out.append(s.substr(i));
  return out;
}

// End of a quoted value starting after its opening quote at `from` (backslash escapes
// skipped); npos when it never closes.
size_t closing_quote(std::string_view s, size_t from, char q) {
  for (size_t k = from; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (s[k] == q) {
      return k;
    }
  }
  return npos;
}

size_t skip_blanks(std::string_view s, size_t k) {
  while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
  return k;
}

// "token": "..." and 'password': '...' (JSON and printed maps).
std::string redact_quoted_keys(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char q = s[i];
    if (is_quote(q)) {
      size_t j = i + 1;
      while (j < s.size() && is_name_char(s[j])) ++j;
      if (j < s.size() && s[j] == q && j > i + 1 && is_secret_name(s.substr(i + 1, j - i - 1))) {
        size_t k = skip_blanks(s, j + 1);
        if (k < s.size() && (s[k] == ':' || s[k] == '=')) {
          k = skip_blanks(s, k + 1);
          if (k < s.size() && is_quote(s[k])) {
            const size_t e = closing_quote(s, k + 1, s[k]);
            out.append(s.substr(i, k + 1 - i));
            out += kMask;
            if (e == npos) return out;
            out += s[k];
            i = e + 1;
            continue;
          }
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// The end of an unquoted secret value.
size_t value_end(std::string_view s, size_t k, bool stop_at_separators) {
  while (k < s.size() && !is_space(s[k]) && !is_quote(s[k]) && s[k] != '<' && s[k] != '>' &&
         !(stop_at_separators && (s[k] == '&' || s[k] == ';')))
    ++k;
  return k;
}

// Where the secret of "Authorization: [scheme] value" or "bearer value" starting at s[i]
// begins; npos when none starts there.
size_t auth_value_start(std::string_view s, size_t i) {
  if (i > 0 && is_alnum(s[i - 1])) return npos;
  if (iequals(s.substr(i, 13), "authorization")) {
    size_t k = skip_blanks(s, i + 13);
    if (k < s.size() && s[k] == ':') {
      k = skip_blanks(s, k + 1);
      size_t w = k;  // an optional scheme word (Basic, Bearer, Digest ...)
      while (w < s.size() && std::isalpha(static_cast<unsigned char>(s[w]))) ++w;
      if (w > k && w < s.size() && s[w] == ' ') {
        const size_t after = skip_blanks(s, w);
        if (after < s.size() && !is_space(s[after]) && !is_quote(s[after])) k = after;
      }
      return k;
    }
  }
  if (iequals(s.substr(i, 6), "bearer") && i + 6 < s.size() && (s[i + 6] == ' ' || s[i + 6] == '\t'))
    return skip_blanks(s, i + 6);
  return npos;
}

// Authorization: Bearer abc / Authorization: abc / ... bearer abc ...
std::string redact_auth_headers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t k = auth_value_start(s, i);
    if (k != npos) {
      const size_t e = value_end(s, k, false);
      if (e > k) {
        out.append(s.substr(i, k - i));
        out += kMask;
        i = e;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// password=..., api_key = "...", user-pw=... in query strings, pipelines, connection texts.
std::string redact_assignments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t eq = s.find('='); eq != npos; eq = s.find('=', eq + 1)) {
    if (eq < copied) continue;
    if (eq + 1 < s.size() && s[eq + 1] == '=') {  // a comparison "=="
      ++eq;
      continue;
    }
    size_t name_end = eq;
    while (name_end > copied && (s[name_end - 1] == ' ' || s[name_end - 1] == '\t')) --name_end;
    size_t name_begin = name_end;
    while (name_begin > 0 && is_name_char(s[name_begin - 1])) --name_begin;
    if (name_begin == name_end || !is_secret_name(s.substr(name_begin, name_end - name_begin))) continue;
    size_t k = skip_blanks(s, eq + 1);
    size_t e;
    if (k < s.size() && is_quote(s[k])) {
      const char q = s[k];
      ++k;
      const size_t close = closing_quote(s, k, q);
      e = close == npos ? s.size() : close;
    } else {
      e = value_end(s, k, true);
    }
    if (e == k) continue;
    out.append(s.substr(copied, k - copied));
    out += kMask;
    copied = e;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string s = redact_url_passwords(text);
  s = redact_quoted_keys(s);
  s = redact_auth_headers(s);
  return redact_assignments(s);
}

}  // namespace zorq
