/*
 * Runs the local HTTP server that hands the page its assets, takes its commands and streams events
 * back. A request passes the screen before a route handles it; a command is acknowledged with 202,
 * and its result travels separately through the hub, addressed to the client named in the body.
 * The constructor settles secret, policy, routes and port in that order, start() puts the accept
 * loop on its own thread, and stop() closes the hub before the server. The workers share Impl,
 * whose secret, policy and port are fixed before that thread begins.
 */
#include "shell/server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "shell/guarded_server.h"
#include "shell/security.h"

#include <spdlog/spdlog.h>

namespace zorq::shell {
namespace {

// Call ids travel back to the page, whose numbers are exact only up to here.
constexpr uint64_t MAX_CALL_ID = (uint64_t{1} << 53) - 1;

// "br" listed in Accept-Encoding without q=0.
bool accepts_brotli(const httplib::Request& req) {
  const std::string header = req.get_header_value("Accept-Encoding");
  std::string_view rest = header;
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const size_t semi = item.find(';');
    if (trim(item.substr(0, semi)) != "br") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view q = trim(item.substr(semi + 1));
    // The first "br" entry decides. "gzip, br;q=0.5" skips gzip, finds "q=0.5" and gives true;
    // "br;q=0" gives false. A lone "*" is not taken as brotli, and the asset then goes out through
    // asset_bytes.
    return !(q == "q=0" || q == "q=0.0" || q == "q=0.00" || q == "q=0.000");
  }
  return false;
}

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// A refusal after which the connection closes: whatever body the request has stays unread.
void refuse(httplib::Response& res, int status, std::string_view text) {
  plain(res, status, text);
  res.set_header("Connection", "close");
}

ServerOptions checked(ServerOptions o) {
  // An open event stream holds a worker for as long as it lasts. With 8 threads and 8 streams
  // nobody would be left to read commands, so that pair throws; 9 and 8 leaves one worker.
  if (o.threads <= o.max_event_streams) {
    throw Error(fmt::format("the local server needs more threads ({}) than event streams ({})", o.threads,
                            o.max_event_streams));
  }
  return o;
}

ConnectionLimits connection_limits(const ServerOptions& o) {
  ConnectionLimits limits;
  limits.workers = o.threads;
  limits.head_timeout = o.head_timeout;
  return limits;
}

}  // namespace

// options comes before server because the server's constructor reads its limits from it, and
// members are built in declaration order. assets, dispatcher and hub are borrowed and must outlive
// this object.
struct LocalServer::Impl {
  ServerOptions options;
  const AssetTable& assets;
  ipc::Dispatcher& dispatcher;
  EventHub& hub;
  GuardedServer server;
  std::thread thread;
  uint16_t port = 0;
  std::string csp;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listen_ended{false};

  Impl(ServerOptions o, const AssetTable& a, ipc::Dispatcher& d, EventHub& h)
      : options(std::move(o)), assets(a), dispatcher(d), hub(h), server(connection_limits(options)) {}

  bool token_cookie_ok(const httplib::Request& req) const {
    const auto v = cookie_value(req.get_header_value("Cookie"), TOKEN_COOKIE);
    return v && secrets_equal(*v, options.secret);
  }

  std::string too_large() const {
    const size_t cap = options.max_command_bytes;
    return cap % (size_t{1} << 20) == 0 ? fmt::format("the command's body is larger than {} MiB", cap >> 20)
                                        : fmt::format("the command's body is larger than {} bytes", cap);
  }

  // Every request passes here first, with only its headers read: Host and Origin, then the secret.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> origin;
    // get_header_value gives an empty text for a missing header too, so presence is asked first:
    // without Origin the optional stays empty and passes, while a present but empty Origin is
    // refused.
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (!host_allowed(req.get_header_value("Host"), port) || !origin_allowed(origin, port)) {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The launch address arrives before the browser has the cookie, so this branch precedes the
    // cookie check. A matching token is traded for the cookie and a redirect to "/", which takes
    // the secret out of the address shown. A wrong one gets 401 even beside a good cookie.
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!secrets_equal(req.get_param_value("token"), options.secret)) {
        refuse(res, 401, "this address is from another launch of ZORQ Studio");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.status = 302;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", token_cookie(options.secret));
      res.set_header("Cache-Control", "no-store");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool ok = token_cookie_ok(req);
    // A page cannot add its own headers to a navigation or an EventSource, so GET needs only the
    // cookie. Other methods must also repeat the secret in the header, which a form posted from
    // another page cannot set.
    if (ok && req.method != "GET") ok = secrets_equal(req.get_header_value(std::string(TOKEN_HEADER)), options.secret);
    if (!ok) {
      refuse(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // A client that waits for "100 Continue" before sending its body gets a refusal instead.
  int screen_before_body(const httplib::Request& req, httplib::Response& res) {
    if (screen(req, res) == httplib::Server::HandlerResponse::Handled) return res.status;
    const auto length = declared_body_length(req);
    if (req.method == "POST" && length && *length > options.max_command_bytes) {
      refuse(res, 413, too_large());
      return 413;
    }
    return 100;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    const Asset* asset = find_asset(assets, path);
    if (!asset) {
      plain(res, 404, "not found");
      return;
    }
    const bool html = asset->content_type.starts_with("text/html");
    if (html) res.set_header("Content-Security-Policy", csp);
    // 31536000 seconds is 365 days. A browser need not ask again for a file under /assets/ in that
    // time, so its name must change whenever its bytes do; other paths may be stored but are
    // revalidated before use.
    res.set_header("Cache-Control", path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
    // Sized providers are sent as they are: never compressed again by the server.
    auto body = std::make_shared<std::string>();
    if (asset->brotli && accepts_brotli(req)) {
      res.set_header("Content-Encoding", "br");
      res.set_header("Vary", "Accept-Encoding");
      body->assign(reinterpret_cast<const char*>(asset->data), asset->size);
    } else {
      try {
        *body = asset_bytes(*asset);
      } catch (const std::exception& e) {
        plain(res, 500, e.what());
        return;
      }
    }
    // The provider runs after this function has returned and may be asked for the body in pieces,
    // so it holds a share of the text; offset and length select the piece.
    res.set_content_provider(body->size(), std::string(asset->content_type),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  }

  void serve_events(const httplib::Request& req, httplib::Response& res) {
    const std::string client = req.get_param_value("client");
    if (client.empty() || client.size() > 128) {
      plain(res, 400, "the event stream needs a client id");
      return;
    }
    // A place taken here is given back by the provider's closing callback, which runs whether the
    // response ends well or not. The client id is checked first, so a request refused for it takes
    // no place.
    auto stream = hub.connect(client, options.max_event_streams);
    if (!stream) {
      plain(res, 503,
            fmt::format("too many event streams are open ({}): close another page of ZORQ Studio",
                        options.max_event_streams));
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    const auto ping = options.ping_interval;
    const int socket = GuardedServer::answered_socket();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, first, ping, socket](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            // A line starting with a colon is a comment in the event-stream format, so the page
            // sees no event; 13 counts its 11 characters and two line feeds.
            if (!sink.write(": connected\n\n", 13)) return false;
            // The head is out: replies may go straight to the socket from here on.
            if (socket >= 0) hub.attach(stream, socket);
            return true;
          }
          // Frames go out as the response's chunks, the same bytes the sink would write.
          switch (hub.pump(stream, ping, [](std::string_view chunks) { return GuardedServer::write_answered(chunks); })) {
            case EventHub::Pumped::Written:
              return true;
            // done() sends the closing chunk, so the client sees a complete response; a failed
            // write returns false instead, which ends the response without one.
            case EventHub::Pumped::Ended:
              sink.done();
              return true;
            case EventHub::Pumped::WriteFailed:
              break;
          }
          return false;
        },
        [this, stream](bool) { hub.disconnect(stream); });
  }

  // The body, read only up to the largest a command may have; none after a refusal.
  std::optional<std::string> read_command_body(const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    const auto length = declared_body_length(req);
    if (length && *length > options.max_command_bytes) {
      refuse(res, 413, too_large());
      return std::nullopt;
    }
    if (req.is_multipart_form_data()) {
      refuse(res, 400, "the command's body is not JSON");
      return std::nullopt;
    }
    // A chunked body has no length either, but its size is counted while reading. Without
    // Transfer-Encoding, no length means the header was there and could not be used, since a
    // request with none counts as 0.
    if (!length && !req.has_header("Transfer-Encoding")) {
      refuse(res, 400, "the command's body has an unreadable Content-Length");
      return std::nullopt;
    }
    std::string text;
    if (length == 0) return text;
    bool over = false;
    const bool read = reader([&](const char* data, size_t n) {
      // Checked before appending, so text never outgrows the limit: with a limit of 10 and 8 held,
      // a piece of 3 makes 11 and stops the reading. The reader fails for a lost connection too,
      // and over tells 413 from 400.
      if (text.size() + n > options.max_command_bytes) {
        over = true;
        return false;
      }
      text.append(data, n);
      return true;
    });
    if (over || !read) {
      refuse(res, over ? 413 : 400, over ? too_large() : "the command's body ended early");
      return std::nullopt;
    }
    return text;
  }

  void serve_command(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string name = req.matches[1];
    const auto text = read_command_body(req, res, reader);
    if (!text) return;
    Json body;
    try {
      body = Json::parse(*text);
    } catch (const Json::exception& e) {
      plain(res, 400, fmt::format("the command's body is not JSON: {}", e.what()));
      return;
    }
    // Has to run after the is_object and contains tests: body["id"] would insert a null for a
    // missing key and throw on an array. The unsigned test turns away -1, 1.0 and "7".
    const auto id_ok = [&] {
      const Json& id = body["id"];
      return id.is_number_unsigned() && id.get<uint64_t>() <= MAX_CALL_ID;
    };
    if (!body.is_object() || !body.contains("id") || !id_ok() || !body.contains("client") ||
        !body["client"].is_string()) {
      plain(res, 400,
            fmt::format("the command's body needs an \"id\" (a whole number from 0 to {}) and a \"client\" text",
                        MAX_CALL_ID));
      return;
    }
    const Json id = body["id"];
    const std::string client = body["client"].get<std::string>();
    Json args = body.contains("args") ? std::move(body["args"]) : Json::object();
    res.status = 202;
    res.set_header("Cache-Control", "no-store");
    res.set_content("{\"accepted\":true}", "application/json");
    EventHub* h = &hub;
    // The answer may come after this request is gone, so it carries its own copies of client and
    // id and a plain pointer to the hub, which must outlive commands still running.
    ipc::ReplyFn answer = [h, client, id](ipc::Reply reply) { h->reply(client, id, reply); };
    // With no other worker free, running the command on this thread would leave the next requests
    // waiting, so the dispatcher is called without the run_here offer.
    if (!GuardedServer::may_run_after_reply()) {
      if (!dispatcher.invoke(name, std::move(args), std::move(answer))) hub.reply(client, id, ipc::command_not_found(name));
      return;
    }
    // A quick command with none ahead of it runs on this thread once the 202 is out: the
    // thread that read the request answers it.
    std::function<void()> run_here;
    if (!dispatcher.invoke(name, std::move(args), std::move(answer), run_here)) {
      hub.reply(client, id, ipc::command_not_found(name));
    } else if (run_here) {
      GuardedServer::after_reply(std::move(run_here));
    }
  }

  void routes() {
    server.set_payload_max_length(options.max_command_bytes);
    server.set_keep_alive_max_count(1000);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
    // Replies and events are small writes: sent at once, not held back for more.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    server.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen_before_body(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { serve_events(req, res); });
    // Command bodies are read by the route itself, after the screen and only up to the limit.
    server.Post(R"(/ipc/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  serve_command(req, res, reader);
                });
    // Routes are tried in the order of registration, so this catch-all for GET has to come after
    // /events, or it would look for an asset of that name.
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string text = "internal error";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      plain(res, 500, text);
    });
  }
};

LocalServer::LocalServer(ServerOptions options, const AssetTable& assets, ipc::Dispatcher& dispatcher, EventHub& hub)
    : impl_(std::make_unique<Impl>(checked(std::move(options)), assets, dispatcher, hub)) {
  if (impl_->options.secret.empty()) impl_->options.secret = make_launch_secret();
  impl_->csp = content_security_policy(assets.script_hashes);
  impl_->routes();
  const uint16_t requested = impl_->options.port;
  int error = 0;
  // One program per port: a second studio sharing it would get half of the editor's requests.
  impl_->port = impl_->server.bind_exclusively("127.0.0.1", requested, error);
  if (impl_->port == 0) {
    if (error == EADDRINUSE)
      throw Error(fmt::format("port {} is in use by another program; start with --port 0 or another port", requested));
    throw Error(fmt::format("cannot listen on 127.0.0.1:{}", requested), Error(std::generic_category().message(error)));
  }
}

LocalServer::~LocalServer() { stop(); }

uint16_t LocalServer::port() const noexcept { return impl_->port; }
const std::string& LocalServer::secret() const noexcept { return impl_->options.secret; }
std::string LocalServer::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string LocalServer::launch_url() const { return fmt::format("{}/?token={}", origin(), impl_->options.secret); }

void LocalServer::start() {
  if (impl_->thread.joinable()) return;
  // The thread borrows Impl through a raw pointer; stop(), which the destructor calls, joins it
  // before Impl is freed.
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "zorq-server");
    impl->server.listen_after_bind();
    // Set even when listening fails at once, so that start() does not wait forever for
    // is_running().
    impl->listen_ended = true;
  });
  // The server ignores stop() until its accept loop runs, so start() returns only then.
  while (!impl_->server.is_running() && !impl_->listen_ended) std::this_thread::yield();
}

void LocalServer::stop() {
  // The flag is never cleared, so a later call, the destructor's included, returns at once, even
  // while the first is still joining.
  if (impl_->stopping.exchange(true)) return;
  // Listening does not end until the workers finish, and an open stream occupies one. Closing the
  // hub first lets the streams end, so that the join below does not wait on them.
  impl_->hub.close();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zorq::shell
