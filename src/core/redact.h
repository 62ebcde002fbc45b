#pragma once
// The one place that strips secrets from texts meant for logs, status lines,
// events and error messages.
#include <string>
#include <string_view>

namespace zorq {

// The text with every secret replaced by "***":
// - the password of a URL's user-info (rtsp://user:pass@host -> rtsp://user:***@host);
// - values of secret-named settings in name=value form (query strings, connection
//   texts, name="quoted value") and of secret-named JSON or quoted-key fields
//   ("token": "...");
// - the credentials after "Authorization:"/"Proxy-Authorization:" and "Bearer".
// A name is secret when its last word (split at _, -, . and lower-to-upper case
// changes) is one of password, passwd, pwd, pw, passphrase, token, key, apikey,
// accesskey, secret, auth, authorization, credential(s), signature, sig ("pass"
// is left out: pass/fail counts are everywhere). Applying it twice changes nothing
// more.
std::string redact_secrets(std::string_view text);

}  // namespace zorq
