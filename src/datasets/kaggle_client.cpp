/*
 * Asks the Kaggle API about a dataset or an account and words the failures for the user. A client
 * value carries the base address, the optional credentials and the limits, and kaggle_request
 * copies them into every request. The response callbacks may stop a transfer on purpose, which the
 * HTTP layer reports as a failure, so both calls look at the status before the failure kind. The
 * API root is shared by the process behind a mutex and read when a client is made, so a later
 * change does not affect existing clients.
 */
#include "datasets/kaggle_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/error.h"
#include "core/json.h"

namespace zorq::datasets {
namespace {

bool digits(std::string_view s) {
  // The emptiness test is needed because all_of is true for an empty range, which would make ""
  // parse as 0.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = uint64_t(c - '0');
    // Tested before the multiplication, so v never wraps. For 1844674407370955161 a next digit 5
    // still fits and gives UINT64_MAX; for 6 the bound drops to 1844674407370955160 and the number
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A number written as a plain non-negative integer, or a string of digits after an optional "+".
std::optional<uint64_t> count_member(const JsonNode& node) {
  if (node.type == JsonNode::Type::String) {
    std::string_view s = node.string;
    // Only one sign is removed: "+12" gives 12, while "++12" and "-1" give nothing.
    if (s.starts_with('+')) s.remove_prefix(1);
    return parse_u64(s);
  }
  // The reader files 1.0 and 1e2 under Float: Unsigned is exactly a plain whole number.
  if (node.type == JsonNode::Type::Unsigned) return node.unsigned_value;
  return std::nullopt;
}

std::optional<std::string> text_member(const JsonNode& node) {
  // An empty string counts as no value, so callers need not tell the two apart.
  if (node.type != JsonNode::Type::String || node.string.empty()) return std::nullopt;
  return node.string;
}

std::mutex g_root_mutex;
std::optional<std::string> g_root;

}  // namespace

std::string kaggle_api_root() {
  std::lock_guard lock(g_root_mutex);
  // The copy is made while the lock is held, so the caller's string cannot change under it.
  return g_root.value_or(std::string(kKaggleApiRoot));
}

void set_kaggle_api_root_for_tests(std::optional<std::string> root) {
  std::lock_guard lock(g_root_mutex);
  g_root = std::move(root);
}

KaggleClient kaggle_client_with_base(std::string_view base, std::optional<KaggleAuth> credentials) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Trailing slashes are already gone from base, so the paths appended later, which start with
  // "/", do not produce a double one.
  KaggleClient c{std::string(base), std::move(credentials), {}};
  c.limits.connect = std::chrono::seconds(20);
  c.limits.head = std::chrono::seconds(60);
  c.limits.stall = std::chrono::hours(24 * 365);  // a slow body is waited for; the stop flag ends it
  c.limits.max_redirects = 10;
  return c;
}

KaggleClient kaggle_client(std::optional<KaggleAuth> credentials) {
  return kaggle_client_with_base(kaggle_api_root(), std::move(credentials));
}

models::HttpRequest kaggle_request(const KaggleClient& client, std::string url) {
  models::HttpRequest r;
  r.url = std::move(url);
  r.limits = client.limits;
  // http_get sends it over https to the first host only, never after a redirect elsewhere.
  if (client.credentials) r.authorization = kaggle_authorization(*client.credentials);
  return r;
}

std::string kaggle_failure_description(const models::HttpOutcome& o) {
  // A status describes the failure only when the transfer itself did not fail, so callers that
  // stopped on a refused status clear the failure kind first.
  if (o.failure == models::HttpFailure::None && o.head.status >= 400) return fmt::format("http status: {}", o.head.status);
  // Comes before the curl codes, where a timeout is reported as one of connecting.
  if (o.head_timed_out) return "timeout: receive response";
  // This and the next two cases are recognised by the wording of the error, so they must change
  // together with the messages of the HTTP layer.
  if (o.error == "too many redirects") return "too many redirects";
  if (o.error.find("without a usable Location") != std::string::npos) return "redirect failed";
  if (o.error.find("is not an http or https address") != std::string::npos) return "bad uri: " + o.error;
  switch (CURLcode(o.curl_code)) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout: connect";
    case CURLE_COULDNT_RESOLVE_HOST: return "host not found";
    case CURLE_COULDNT_CONNECT: return "connection failed";
    case CURLE_URL_MALFORMAT: return "bad uri: " + o.error;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR: return "io: " + o.error;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return o.error;  // the TLS layer's own words
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: return "protocol: " + o.error;
    default: return "http: " + o.error;
  }
}

Error kaggle_http_error(const models::HttpOutcome& o, std::string_view what, bool credentials) {
  // With a failure set the status becomes 0, which matches none of the cases below and leads to
  // the "cannot reach" text. A status such as 500 ends there too, described as "http status: 500".
  const long status = o.failure == models::HttpFailure::None ? o.head.status : 0;
  if (status == 401)
    return Error(credentials ? fmt::format("Kaggle refused the saved token for {}: check or replace it in \u2699 "
                                           "Settings \u2192 Kaggle",
                                           what)
                             : fmt::format("Kaggle wants an account for {}: add your Kaggle API token in \u2699 "
                                           "Settings \u2192 Kaggle",
                                           what));
  if (status == 403)
    return Error(credentials ? fmt::format("Kaggle refused {}: some datasets need you to accept their rules on {} first",
                                           what, kKaggleDomain)
                             : fmt::format("Kaggle wants an account for {}: add your Kaggle API token in \u2699 "
                                           "Settings \u2192 Kaggle",
                                           what));
  if (status == 404) return Error(fmt::format("Kaggle has no dataset {} (check the name)", what));
  return Error(fmt::format("cannot reach Kaggle for {}: {}", what, kaggle_failure_description(o)));
}

kaggle::Info kaggle_dataset_view(const KaggleClient& client, std::string_view owner, std::string_view dataset) {
  const std::string what = fmt::format("{}/{}", owner, dataset);
  std::string body;
  bool too_long = false;
  models::HttpSink sink;
  // Stops before the body of a refused request is read; the status is enough to word the error.
  sink.head = [](const models::HttpHead& h) { return h.status < 400; };
  sink.body = [&](std::string_view piece) {
    // Checked before appending, so body never grows past the limit. The flag records why the
    // transfer was stopped, since the outcome alone would show only an abort.
    if (body.size() + piece.size() > kKaggleMetadataLimit) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  const models::HttpOutcome o =
      models::http_get(kaggle_request(client, fmt::format("{}/datasets/view/{}/{}", client.base, owner, dataset)), sink);
  if (too_long)
    throw Error("Kaggle sent an unexpected answer",
                Error(fmt::format("the answer is longer than {} bytes", kKaggleMetadataLimit)));
  // The head callback made this transfer fail on purpose. The copy with the failure cleared lets
  // kaggle_http_error go by the status, so a 404 is reported as an unknown dataset and not as a
  // lost connection.
  if (o.head.status >= 400) {
    models::HttpOutcome refused = o;
    refused.failure = models::HttpFailure::None;
    throw kaggle_http_error(refused, what, client.credentials.has_value());
  }
  if (o.failure != models::HttpFailure::None) throw kaggle_http_error(o, what, client.credentials.has_value());

  kaggle::Info info;
  try {
    const JsonText doc = JsonText::parse(body);
    const JsonNode& root = doc.root();
    // Valid JSON that is not an object gives an Info with nothing filled in, not an error; only
    // text that fails to parse is refused.
    if (root.type != JsonNode::Type::Object) return info;
    // The last of a repeated member counts, as a map reader would take it.
    for (const JsonMember& m : root.members) {
      // A value of the wrong type clears the field, even when an earlier member of the same name
      // had set it.
      if (m.key == "title") info.title = text_member(m.value);
      else if (m.key == "licenseName") info.license = text_member(m.value);
      else if (m.key == "totalBytes") info.bytes = count_member(m.value);
      else if (m.key == "currentVersionNumber") info.version = count_member(m.value);
    }
  } catch (const std::exception& e) {
    throw Error("Kaggle sent an unexpected answer", e);
  }
  return info;
}

void kaggle_account_check(const KaggleClient& client) {
  models::HttpSink sink;
  sink.head = [](const models::HttpHead&) { return false; };  // the body is not read
  const models::HttpOutcome o =
      models::http_get(kaggle_request(client, client.base + "/datasets/list?page=1&search=mnist"), sink);
  // As in kaggle_dataset_view, the refusal is told by its status, with the failure caused by the
  // callback cleared.
  if (o.head.status >= 400) {
    models::HttpOutcome refused = o;
    refused.failure = models::HttpFailure::None;
    throw kaggle_http_error(refused, "the account check", client.credentials.has_value());
  }
  // This is the normal way to succeed: the callback stops every answer, so an accepted account
  // shows up as an abort too. A status above 0 proves that a response head arrived; an abort
  // without one goes on to the error below.
  if (o.failure == models::HttpFailure::Aborted && o.head.status > 0) return;  // answered below 400
  if (o.failure != models::HttpFailure::None) throw kaggle_http_error(o, "the account check", client.credentials.has_value());
}

}  // namespace zorq::datasets
