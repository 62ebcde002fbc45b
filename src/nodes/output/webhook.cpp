/*
 * Sends events as JSON bodies to one HTTP address. The node's thread turns each event into text
 * and offers it to an output lane, whose thread posts the bodies through a single reused curl
 * handle. That handle, its headers and its error buffer belong to a Poster, which the node and the
 * queued jobs share, so it lives as long as the last of them. Failures become warnings that show
 * only the address's origin, and a stop aborts the request in progress.
 */
#include "nodes/output/webhook.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/error.h"
#include "core/packet.h"
#include "core/text.h"
#include "nodes/output/output.h"
#include "nodes/output/output_lane.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

// Guards the path below, which may be set on one thread while a block is being built on another.
std::mutex g_ca_mutex;
std::filesystem::path g_ca_file;

std::filesystem::path test_ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

// curl's global setup has to come before its other calls, and both address parsing and block
// building may be first, so each calls this.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// The reply's body is not used.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Address {
  std::string origin;                 // scheme://host:port
  std::vector<std::string> hidden;  // user, password, path, query, fragment: never logged
};

Address read_address(std::string_view url) {
  const std::string text(url);
  const size_t colon = text.find("://");
  Address a;
  a.origin = (colon == std::string::npos ? std::string() : text.substr(0, colon)) + "://";
  init_curl_once();
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return a;
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    // curl allocates the value, so it is copied and then released with curl's own free.
    std::string out(value);
    curl_free(value);
    return out;
  };
  // Parts of one character are left out: a bare "/" path would match almost any error text and
  // hide harmless messages.
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (auto v = part(p); v && v->size() > 1) a.hidden.push_back(std::move(*v));
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme && host && port && !host->empty()) a.origin = fmt::format("{}://{}:{}", *scheme, *host, *port);
  return a;
}

// The HTTP client of one block. It lives on the block's lane, which may outlast the block.
class Poster {
 public:
  Poster(std::string url, double timeout_seconds)
      : url_(std::move(url)), address_(read_address(url_)), easy_(curl_easy_init()) {
    if (!easy_) throw Error("cannot start the HTTP client");
    headers_.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers_) throw Error("cannot start the HTTP client");
    CURL* h = easy_.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    // curl takes whole milliseconds and reads 0 as no limit; the block's smallest timeout, 0.5 s,
    // gives 500.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::llround(timeout_seconds * 1000.0)));
    // Keeps curl from using signals for its timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The address names exactly one receiver: no other protocol, no following redirects.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a callback curl prints the reply to standard output. The callback must return the
    // full byte count, as a smaller one counts as a write error.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    // curl keeps this pointer into the object, so a Poster must stay at one address; it is held by
    // shared_ptr and not moved.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    // A stop cuts a request short instead of waiting out its time limit.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_when_stopping);
    if (const std::filesystem::path ca = test_ca_file(); !ca.empty()) {
      ca_file_ = ca.string();
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    }
  }

  const std::string& origin() const { return address_.origin; }

  // What became of one body.
  struct Outcome {
    bool answered = false;               // the receiver took it and answered
    std::optional<std::string> failure;  // the failure's text, none for a 2xx answer
  };

  // Sends one body. A stop cuts the request short; it was answered only when the answer came
  // in before the cut.
  Outcome post(const std::string& body, OutputLane::Worker& worker) {
    CURL* h = easy_.get();
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &worker);
    // curl does not copy the body, so it must stay alive until the transfer returns. The explicit
    // size spares curl from looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Cleared so that a failure without a message of its own does not repeat the one before.
    error_[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The status is 0 until a response line has arrived. A transfer that breaks after that, say a
    // timeout while the reply's body is being read, is a failure but still counts as answered.
    if (rc != CURLE_OK) return {status != 0, failure_text(rc)};
    // A redirect ends up here as well, since redirects are not followed.
    if (status < 200 || status > 299) return {true, fmt::format("the receiver answered HTTP {}", status)};
    return {true, std::nullopt};
  }

 private:
  // A non-zero return makes curl abort the transfer, and perform then returns an error code.
  static int abort_when_stopping(void* worker, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<OutputLane::Worker*>(worker)->stopping() ? 1 : 0;
  }

  // The client's own words, unless they quote more of the address than its origin.
  std::string failure_text(CURLcode rc) const {
    const std::string detail = error_;
    bool quotes_address = detail.find(url_) != std::string::npos;
    for (const std::string& part : address_.hidden) quotes_address |= detail.find(part) != std::string::npos;
    // The fallback is curl's fixed text for the code, which contains nothing of the address.
    if (detail.empty() || quotes_address) return curl_easy_strerror(rc);
    return detail;
  }

  // Declaration order matters: the address is parsed from url_, and that parsing runs curl's
  // global setup before easy_ is created.
  std::string url_;
  Address address_;
  std::string ca_file_;
  CurlPtr<CURL> easy_;
  CurlPtr<curl_slist> headers_;
  char error_[CURL_ERROR_SIZE] = {};
};

class WebhookNode final : public runtime::Node {
 public:
  // The grace at the end is one second more than a request may take: a 5 s timeout gives 6000 ms.
  WebhookNode(std::string url, double timeout_seconds)
      : poster_(std::make_shared<Poster>(std::move(url), timeout_seconds)),
        // In a live run a receiver that answers slowly but answers still gets what waited at the
        // end.
        end_grace_(std::chrono::milliseconds(std::llround(timeout_seconds * 1000.0)) + std::chrono::seconds(1)) {}

  void run(runtime::NodeContext& ctx) override {
    const runtime::QueuePtr events = ctx.input("events");
    OutputLane lane(ctx, {.thread = fmt::format("webhook:{}", ctx.node_id),
                          .subject = "POST " + poster_->origin(),
                          .item = "event",
                          .items = "events",
                          .capacity = kQueued,
                          .end_grace = end_grace_});
    // Made once and copied into each job, so a job can warn without touching ctx.
    const runtime::NodeLogFn warn = runtime::forward_node_log(ctx.node_id, ctx.sink);
    while (std::optional<Packet> packet = events->recv()) {
      const auto in_hand = std::chrono::steady_clock::now();
      // Packets of other kinds are counted but not sent.
      if (const auto* event = std::get_if<SharedEvent>(&*packet)) {
        auto body = std::make_shared<std::string>();
        body->reserve(128);
        event_json(**event, *body);
        lane.offer(ctx, [poster = poster_, body, warn](OutputLane::Worker& worker) {
          const Poster::Outcome outcome = poster->post(*body, worker);
          // Cut short by the stop before any answer: it may never have reached the receiver.
          if (worker.stopping() && !outcome.answered) return false;
          // A failed post is reported and still returns true, so the event is not sent again.
          // After a stop no warning is given.
          if (outcome.failure && !worker.stopping()) warn(fmt::format("POST {} failed: {}", poster->origin(), *outcome.failure));
          return true;
        });
      }
      ctx.count_packet(in_hand);
    }
    lane.finish(ctx);
  }

 private:
  static constexpr size_t kQueued = 256;

  std::shared_ptr<Poster> poster_;
  std::chrono::milliseconds end_grace_;
};

}  // namespace

std::string webhook_origin(std::string_view url) { return read_address(url).origin; }

void set_webhook_ca_file_for_tests(const std::filesystem::path& pem) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = pem;
}

NodeSpec out_webhook_spec() {
  return NodeSpec::make("out.webhook", NodeCategory::Output, "Webhook", "POST each event as JSON to a URL")
      .input(PortSpec::required("events", PortKind::Event))
      .param(ParamSpec::text("url", "URL", "").placeholder("https://example.com/hooks/zorq"))
      .param(ParamSpec::number("timeout", "Timeout (s)", 5.0, 0.5, 60.0, 0.5));
}

runtime::NodeKind out_webhook_kind() {
  return runtime::NodeKind::make(out_webhook_spec(), [](runtime::BuildContext& b) {
    const std::string url(trim_unicode(b.view().text("url")));
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      throw Error("url must start with http:// or https://");
    init_curl_once();
    const double timeout = std::clamp(b.view().number("timeout"), 0.5, 60.0);
    return std::make_unique<WebhookNode>(url, timeout);
  });
}

}  // namespace zorq::nodes
