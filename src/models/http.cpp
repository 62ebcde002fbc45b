/*
 * Performs HTTP GETs over libcurl and streams the final answer to a sink, walking redirects one
 * transfer at a time. http_get builds a new handle and a new Attempt for every address in the
 * chain. The header, body and progress callbacks share that Attempt and note in it why they
 * stopped a transfer, because libcurl's own code doesn't say. After each transfer http_get turns
 * those notes into an HttpOutcome, rethrows the sink's exception, or goes on to the next address.
 * http_get_text sits on top, gathering the body in memory and turning failures into exceptions.
 */
#include "models/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/redact.h"

namespace zorq::models {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_ca_mutex;
std::optional<std::filesystem::path> g_ca_file;

// Hands out a copy made under the lock, so http_get keeps one setting for its whole redirect chain
// even if the setter runs meanwhile.
std::optional<std::filesystem::path> trusted_ca() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

void global_init() {
  // A function-local static is initialised once even when several threads send their first request
  // together, so libcurl's global start-up runs a single time.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// The three deleters let unique_ptr free libcurl's objects on every way out, including the throws
// in http_get.
struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// Only `text` is lower-cased, so `prefix` must be given in lower case: "HTTP/1.1" matches "http/",
// but nothing would match "HTTP/". The cast to unsigned char keeps tolower defined for bytes above
// 127.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Header lines arrive with their "\r\n"; removing it here is what makes the line that ends the
// headers come out empty in on_header.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The state of one attempt (one address of the redirect chain).
struct Attempt {
  const HttpRequest* request = nullptr;
  const HttpSink* sink = nullptr;
  HttpHead head;
  bool head_done = false;   // the blank line after the headers arrived
  bool head_sent = false;   // sink.head was called
  bool redirect = false;    // the answer is a redirect: its body is dropped
  // This flag and the three after it are set just before a callback makes libcurl give up;
  // http_get reads them to choose the failure it reports.
  bool sink_refused = false;
  bool head_late = false;
  bool cancelled = false;
  bool stalled = false;
  curl_off_t last_bytes = 0;
  // Its default value means that no progress call has come since the headers ended; on_progress
  // then starts the stall clock.
  Clock::time_point last_change;
  Clock::time_point start;
  // An exception must not unwind through libcurl's C frames, so the callbacks park it here and
  // http_get rethrows it once the transfer has returned.
  std::exception_ptr error;
};

// libcurl calls this with one whole header line at a time, not null-terminated. Returning anything
// but the full byte count would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& a = *static_cast<Attempt*>(user);
  const std::string_view line(data, size * n);
  if (starts_with_ci(line, "http/")) {
    // A new status line (an interim 1xx answer may come first).
    const size_t sp = line.find(' ');
    // In "HTTP/1.1 206 Partial Content" the three characters after the first space give 206. A
    // line without a space gives 0.
    a.head.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    // Fields of an earlier answer on the same transfer must not be taken for those of the final
    // one.
    a.head.content_range.reset();
    a.head.content_length.reset();
    a.head_done = false;
  } else if (trim(line).empty()) {
    // The blank line after a 1xx answer leaves this false, so the head time limit keeps running
    // until the real answer's headers end.
    a.head_done = a.head.status >= 200;
    // Every 3xx status counts, so one that brings no Location ends as a Transport failure in
    // http_get.
    a.redirect = a.head.status >= 300 && a.head.status < 400;
  } else if (starts_with_ci(line, "content-range:")) {
    // 14 is the length of "content-range:", so "Content-Range: bytes 0-9/100" is kept as "bytes
    // 0-9/100".
    a.head.content_range = std::string(trim(line.substr(14)));
  } else if (starts_with_ci(line, "content-length:")) {
    a.head.content_length = std::string(trim(line.substr(15)));
  }
  return size * n;
}

bool send_head(Attempt& a) {
  // Set before the call, so the sink isn't given the head a second time after it has refused or
  // thrown.
  a.head_sent = true;
  if (!a.sink->head) return true;
  try {
    if (!a.sink->head(a.head)) {
      a.sink_refused = true;
      return false;
    }
  } catch (...) {
    a.error = std::current_exception();
    return false;
  }
  return true;
}

// Returning fewer bytes than were given makes libcurl stop with a write error; that is how a
// refusal or an exception ends the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& a = *static_cast<Attempt*>(user);
  const size_t len = size * n;
  // Claiming the bytes as consumed lets the redirect's transfer finish normally, which http_get
  // needs before it can follow it. The sink sees neither the head nor the body of a redirect.
  if (a.redirect) return len;
  // The head goes out with the first piece of body. For an answer without a body this function
  // isn't called, and http_get sends the head itself.
  if (!a.head_sent && !send_head(a)) return 0;
  try {
    if (a.sink->body && !a.sink->body(std::string_view(data, len))) {
      a.sink_refused = true;
      return 0;
    }
  } catch (...) {
    a.error = std::current_exception();
    return 0;
  }
  return len;
}

// libcurl calls this regularly during a transfer, also while no data arrives, and a nonzero result
// aborts it. Before the headers end only the head limit applies, afterwards only the stall limit;
// cancelling works in both phases.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& a = *static_cast<Attempt*>(user);
  if (a.request->cancel && a.request->cancel->load()) {
    a.cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (!a.head_done) {
    // The start is taken before the handle is set up, so the time spent connecting counts towards
    // this limit too.
    if (now - a.start > a.request->limits.head) {
      a.head_late = true;
      return 1;
    }
    return 0;
  }
  // The low-speed limit: a body that brings nothing for `stall` is given up.
  if (dlnow != a.last_bytes || a.last_change == Clock::time_point{}) {
    a.last_bytes = dlnow;
    a.last_change = now;
  } else if (now - a.last_change > a.request->limits.stall) {
    a.stalled = true;
    return 1;
  }
  return 0;
}

// libcurl allocates the text, so it is copied and then given back with curl_free. A part that is
// absent or can't be read comes back as an empty string.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Resolves a Location value against the address that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string out = url_part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

void set_trusted_ca_for_tests(std::optional<std::filesystem::path> pem_file) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = std::move(pem_file);
}

std::string http_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return {};
  std::string host = url_part(u.get(), CURLUPART_HOST);
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return host + ":" + url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_https(std::string_view url) { return starts_with_ci(url, "https://"); }

HttpOutcome http_get(const HttpRequest& request, const HttpSink& sink) {
  global_init();
  HttpOutcome outcome;
  // Stays that of the first address while `url` moves along the chain, so each hop is compared
  // with the host the token was given for.
  const std::string origin = http_origin(request.url);
  std::string url = request.url;
  const auto ca = trusted_ca();

  for (uint32_t hop = 0;; ++hop) {
    // Checked on every hop, so a redirect to another scheme ends here as well.
    if (http_origin(url).empty()) {
      outcome.failure = HttpFailure::Transport;
      outcome.error = fmt::format("{} is not an http or https address", redact_secrets(url));
      return outcome;
    }
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) throw Error("cannot start the HTTP client");
    Attempt a;
    a.request = &request;
    a.sink = &sink;
    a.start = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& h) {
      // On failure this returns null and leaves the old list alone, still owned by `headers`. On
      // success `l` contains the old nodes, so ownership must be released before the reset;
      // otherwise the reset would free nodes still in use.
      curl_slist* l = curl_slist_append(headers.get(), h.c_str());
      if (!l) throw Error("cannot start the HTTP client");
      (void)headers.release();
      headers.reset(l);
    };
    for (const auto& h : request.headers) add_header(h);
    // The token goes over https to its own host only: never in clear text, never after a
    // redirect to somebody else.
    if (is_https(url) && http_origin(url) == origin) {
      // The bearer token wins when both are set, so at most one of the two is added.
      if (request.bearer) add_header("Authorization: Bearer " + *request.bearer);
      else if (request.authorization) add_header("Authorization: " + *request.authorization);
    }

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // With libcurl following redirects by itself, the https and origin checks in this loop would
    // be passed over.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which doesn't go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(request.limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    // libcurl keeps the pointer and doesn't copy the list, so `headers` has to live until the
    // transfer is over.
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
    // libcurl calls the progress function only when this is 0; without it cancelling, the head
    // limit and the stall limit would all stop working.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &a);

    const CURLcode rc = curl_easy_perform(c);
    a.head.url = url;
    if (a.error) std::rethrow_exception(a.error);
    outcome.head = a.head;
    outcome.curl_code = int(rc);
    if (rc != CURLE_OK) {
      // The callbacks' flags come before libcurl's own code, which for these cases says only that
      // a callback aborted or a write failed.
      if (a.cancelled) {
        outcome.failure = HttpFailure::Cancelled;
        outcome.error = "stopped";
      } else if (a.sink_refused) {
        outcome.failure = HttpFailure::Aborted;
        outcome.error = "the transfer was ended by its receiver";
      } else if (a.stalled) {
        outcome.failure = HttpFailure::Stalled;
        outcome.error = "stalled";
      } else if (a.head_late) {
        outcome.failure = HttpFailure::Transport;
        outcome.head_timed_out = true;
        outcome.error = fmt::format("no answer within {} s", request.limits.head.count() / 1000.0);
      } else {
        outcome.failure = HttpFailure::Transport;
        // The buffer starts out empty, so a nonzero first byte means libcurl left a detailed
        // message; otherwise the general text for the code is used.
        outcome.error = redact_secrets(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
      }
      return outcome;
    }
    if (a.redirect) {
      char* location = nullptr;
      // The string belongs to the handle, which goes away at the end of this pass, so the next
      // address is copied out of it.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      std::optional<std::string> next;
      if (location) next = resolve_location(url, location);
      // `hop` starts at 0, so a limit of 10 follows ten redirects, eleven requests in all, and a
      // limit of 0 fails on the first redirect.
      if (!next || hop >= request.limits.max_redirects) {
        outcome.failure = HttpFailure::Transport;
        outcome.error = next ? "too many redirects" : fmt::format("HTTP status {} without a usable Location", a.head.status);
        return outcome;
      }
      // What was asked for over https must not arrive in the clear: a peer on the way could
      // answer a plain request with anything.
      if (is_https(url) && !is_https(*next)) {
        outcome.failure = HttpFailure::Transport;
        outcome.error = fmt::format("refused the redirect from https to {}: the download must stay on https",
                                    redact_secrets(*next));
        return outcome;
      }
      url = *next;
      continue;
    }
    // Reached without a sent head when the answer had no body, as with a 204; the sink still
    // learns the status.
    if (!a.head_sent && !send_head(a)) {
      if (a.error) std::rethrow_exception(a.error);
      outcome.failure = HttpFailure::Aborted;
      outcome.error = "the transfer was ended by its receiver";
    }
    return outcome;
  }
}

HttpText http_get_text(const HttpRequest& request, uint64_t max_body) {
  HttpText out;
  bool too_long = false;
  HttpSink sink;
  sink.head = [&](const HttpHead& h) {
    out.status = h.status;
    return true;
  };
  sink.body = [&](std::string_view piece) {
    // Tested before appending, so the text never grows past the limit: with 90 bytes held and a
    // limit of 100, a piece of 10 fits and one of 11 ends the transfer.
    if (out.body.size() + piece.size() > max_body) {
      too_long = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  const HttpOutcome r = http_get(request, sink);
  // Must come before the general check, because the outcome would say only that the receiver ended
  // the transfer.
  if (too_long) throw Error(fmt::format("the answer is longer than {} bytes", max_body));
  // An HTTP error status isn't a failure here: a 404 returns normally with its status and body.
  if (r.failure != HttpFailure::None) throw Error(r.error);
  out.status = r.head.status;
  return out;
}

}  // namespace zorq::models
