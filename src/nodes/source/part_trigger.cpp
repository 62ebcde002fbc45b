/*
 * Lets one frame of a continuous stream through for each trigger and discards the rest. Triggers
 * come as events, read by the block's own loop, or as HTTP requests, which a second thread parses
 * and queues in a channel guarded by a mutex. The loop moves both kinds into one list, each with a
 * due time, and the first frame captured at or after the front entry's due time takes that entry.
 * The channel's count covers both kinds from acceptance to the passed frame, so a slot taken by
 * push or reserve is given back by release. The server thread is joined before the run ends.
 */
#include "nodes/source/part_trigger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/loopback_host.h"
#include "core/text.h"
#include "runtime/node.h"
#include "runtime/run.h"

namespace zorq::nodes {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Counted in code points, not bytes, so a cut never splits a character.
constexpr size_t kSerialChars = 100;
constexpr auto kFrameWait = 20ms;
// Measured from a trigger's due time, so a long delay does not count as silence.
constexpr auto kSilentCamera = 2s;
// While accepting fails the listening socket stays readable, and without a pause the poll loop
// would spin on it.
constexpr auto kAcceptPause = 200ms;
constexpr auto kLinger = 500ms;
// 1 MiB: bounds how much a client can go on sending after its reply.
constexpr size_t kMaxLingerBytes = size_t(1) << 20;

// Takes the error number as an argument because a cleanup call such as close may change errno
// before the message is built.
Error system_error(int err) { return Error(std::system_category().message(err)); }

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The code points of UTF-8 text (already valid), each as its bytes.
std::vector<std::string_view> code_points(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so three.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    len = std::min(len, text.size() - i);
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// Strips the marker bits of each byte and joins the rest: C3 A9 gives (3 << 6) | 0x29 = 0xE9. The
// view must be one non-empty piece from code_points, since the byte count alone picks the case.
uint32_t code_point_value(std::string_view cp) {
  const auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(cp[i])); };
  switch (cp.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// A character of several bytes fails as a whole, so the caller replaces it by one "_" rather than
// one for each byte.
bool safe_name_char(std::string_view cp) {
  if (cp.size() != 1) return false;
  const char c = cp[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Content-Length counts the bytes of the dumped body, and "Connection: close" matches the server,
// which answers one request on a connection and then ends it.
std::string reply(std::string_view status, const Json& body) {
  const std::string text = body.dump();
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      text.size(), text);
}

Json refusal(std::string_view error) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = error;
  return body;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The carriage return is trimmed at the end only, where splitting at line feeds leaves it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The values of every header of that name (letter case ignored), trimmed, in their order.
std::vector<std::string> header_values(std::string_view headers, std::string_view wanted) {
  // `wanted` must be lower case, because only the name found in the request is lowered before the
  // comparison.
  std::vector<std::string> values;
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(start, end - start);
    start = end + 1;
    // The blank line ends the headers; going on would read lines of a body as headers.
    if (trim_ascii(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim_ascii(line.substr(0, colon))) == wanted) values.emplace_back(trim_ascii(line.substr(colon + 1)));
  }
  return values;
}

// The value of the first header of that name; none without one.
std::optional<std::string> header_value(std::string_view headers, std::string_view wanted) {
  std::vector<std::string> values = header_values(headers, wanted);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// A browser sends Origin with cross-origin requests and Sec-Fetch-Site with every request; a
// PLC or a script sends neither. A page the operator happens to open must not trigger parts.
bool from_a_web_page(std::string_view headers) {
  if (header_value(headers, "origin")) return true;
  // "same-origin", "none" and a missing header get past this test, while an Origin header with any
  // value has already refused the request above.
  const std::string site = ascii_lower(header_value(headers, "sec-fetch-site").value_or(""));
  return site == "cross-site" || site == "same-site";
}

// pending_ and count_ belong to the thread in run(); channel_ is the one member the server's
// thread also touches, and it does its own locking.
class PartTrigger final : public runtime::Node {
 public:
  PartTrigger(std::chrono::milliseconds delay, uint16_t port, bool network)
      : delay_(delay), port_(port), network_(network) {}

  void run(runtime::NodeContext& ctx) override;

 private:
  struct Pending {
    // On the steady clock, as it is compared with the capture time of frames.
    SteadyClock::time_point due;
    SharedText serial;
    // Keeps the silent-camera warning to one for each trigger.
    bool warned = false;
  };

  void take_events(runtime::NodeContext& ctx, FrameQueue* triggers);
  void take_http();
  void pass(runtime::NodeContext& ctx, Frame frame, SteadyClock::time_point in_hand);

  std::chrono::milliseconds delay_;
  uint16_t port_;
  bool network_;
  TriggerChannel channel_;
  // In the order taken in; only the front entry is matched against a frame.
  std::deque<Pending> pending_;
  uint64_t count_ = 0;
};

// push() has already counted these triggers, so no slot is reserved here. The delay runs from the
// time noted by the server, not from this look: a request read at 5.000 s with a 100 ms delay is
// due at 5.100 s even if the loop sees it at 5.015 s.
void PartTrigger::take_http() {
  for (HttpTrigger& t : channel_.take_all()) pending_.push_back({t.at + delay_, std::move(t.serial), false});
}

void PartTrigger::take_events(runtime::NodeContext& ctx, FrameQueue* triggers) {
  // Null when nothing is connected to the optional input.
  if (!triggers) return;
  while (auto packet = triggers->try_recv()) {
    const auto* event = std::get_if<SharedEvent>(&*packet);
    if (!event) continue;
    // An event takes its slot here, before it is listed, so events and HTTP requests share one
    // limit. When full, the loop still goes on to empty the queue.
    if (!channel_.reserve()) {
      ctx.log_warn(fmt::format("trigger dropped: {} parts are already waiting for a picture", kMaxPendingTriggers));
      continue;
    }
    // Stays null when "part" is missing, is not a string or has nothing usable in it; the trigger
    // still counts, only without a serial.
    SharedText serial;
    const Json& data = (*event)->data;
    if (data.is_object()) {
      const auto it = data.find("part");
      if (it != data.end() && it->is_string())
        if (auto s = safe_part_serial(it->get<std::string>())) serial = share_text(std::move(*s));
    }
    pending_.push_back({SteadyClock::now() + delay_, std::move(serial), false});
  }
}

// Needs a non-empty pending_. The front trigger is used up by this frame, and its slot is released
// at once so that the endpoint can accept another.
void PartTrigger::pass(runtime::NodeContext& ctx, Frame frame, SteadyClock::time_point in_hand) {
  Pending trigger = std::move(pending_.front());
  pending_.pop_front();
  channel_.release();
  ++count_;
  // Without a serial the frame keeps the picture name it came with, and the event below then
  // reports that name as its part.
  if (trigger.serial) frame = std::move(frame).with_picture_name(trigger.serial);
  Json data = Json::object();
  data["part"] = frame.picture_name ? Json(*frame.picture_name) : Json(nullptr);
  data["count"] = count_;
  // The event goes first because it reads the frame, which the next line moves away.
  ctx.send_event(frame, "trigger", std::move(data));
  ctx.send("frames", Packet(std::move(frame)));
  ctx.count_packet(in_hand);
  ctx.status_line(fmt::format("{} part{} triggered", count_, count_ == 1 ? "" : "s"));
}

void PartTrigger::run(runtime::NodeContext& ctx) {
  runtime::QueuePtr frames = ctx.input("frames");
  runtime::QueuePtr triggers = ctx.optional_input("trigger");
  std::optional<TriggerServer> server;
  // Port 0 turns the endpoint off. The server is a local object, so its destructor also joins the
  // thread when an exception leaves this function.
  if (port_ != 0) {
    server.emplace(port_, network_, ctx.node_id, channel_, runtime::forward_node_log(ctx.node_id, ctx.sink));
    ctx.log_info(fmt::format("Waiting for triggers: http://{}:{}/trigger?part=\u2026",
                             network_ ? "<this computer>" : "localhost", port_));
  }
  while (true) {
    take_http();
    // Trigger events are taken at each look rather than on a thread of their own: those sent
    // before a frame are then surely judged with it.
    take_events(ctx, triggers.get());
    // The wait looks again every kFrameWait to time the triggers close to their arrival and to
    // warn of a silent camera; it counts as waiting in the run's stall watch all along.
    std::optional<Packet> packet = frames->recv_timeout(kFrameWait);
    // No packet means a timeout or a closed queue. Silence is judged only here, so a stream that
    // delivers frames raises no warning, even when they are too early for the trigger.
    if (!packet) {
      if (frames->is_closed() || ctx.stopped()) break;
      const auto now = SteadyClock::now();
      for (Pending& p : pending_) {
        // A trigger due at 10 s is warned about once, at the first look after 12 s, and stays in
        // the list for a later frame.
        if (!p.warned && now - p.due > kSilentCamera) {
          ctx.log_warn("triggered, but the camera sent no picture for 2 s");
          p.warned = true;
        }
      }
      continue;
    }
    const auto in_hand = SteadyClock::now();
    auto* frame = std::get_if<Frame>(&*packet);
    if (!frame) continue;
    // A trigger that came in while this frame was on its way is judged with it.
    take_http();
    take_events(ctx, triggers.get());
    // With no trigger waiting the frame is simply dropped; this is how the stream is thinned out.
    if (pending_.empty()) continue;
    // Compares the capture time, not the arrival here. With a due time of 5.100 s, a frame
    // captured at 5.090 s is dropped even if it arrives at 5.120 s, and one captured at 5.130 s
    // passes.
    if (frame->captured_at < pending_.front().due) continue;
    // One frame serves one trigger: when two are due, the second takes the next frame that
    // qualifies.
    pass(ctx, std::move(*frame), in_hand);
  }
  if (server) server->stop();
  pending_.clear();
}

}  // namespace

// Cleans in a fixed order: drop control characters, cut to the limit, trim, then replace. " Teil
// 7/ä. " is trimmed to "Teil 7/ä.", becomes "Teil_7__." and, with its last dot replaced,
// "Teil_7___".
std::optional<std::string> safe_part_serial(std::string_view text) {
  std::string kept;
  size_t chars = 0;
  // Invalid bytes are replaced first, since code_points expects valid UTF-8.
  const std::string valid = lossy_utf8(text);
  for (const std::string_view cp : code_points(valid)) {
    const uint32_t v = code_point_value(cp);
    // Control characters are skipped before counting, so they do not use up the limit.
    if (v < 32 || (v >= 127 && v <= 159)) continue;
    if (chars == kSerialChars) break;
    kept += cp;
    ++chars;
  }
  const std::string_view trimmed = trim_unicode(kept);
  // Text that was all spaces or control characters counts as no serial; this also keeps front()
  // and back() below on a non-empty string.
  if (trimmed.empty()) return std::nullopt;
  std::string out;
  for (const std::string_view cp : code_points(trimmed)) out += safe_name_char(cp) ? cp[0] : '_';
  // "." and ".." name folders, and a trailing dot vanishes from names on some systems.
  if (out.front() == '.') out.front() = '_';
  if (out.back() == '.') out.back() = '_';
  return out;
}

// The first piece named "part" decides, even when its value is empty; later ones are not looked
// at. The name is compared as written, without decoding and with letter case.
std::optional<std::string> trigger_serial_from_query(std::string_view query) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    const size_t eq = piece.find('=');
    // A piece without "=" is passed over, so "part" alone gives no serial.
    if (eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) != "part") continue;
    const std::string_view raw = piece.substr(eq + 1);
    std::string bytes;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        bytes.push_back(' ');
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) && hex_value(raw[i + 2])) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash, which the cleaning below turns into "_". A "%"
        // without two hex digits after it is kept as it stands.
        bytes.push_back(char(*hex_value(raw[i + 1]) * 16 + *hex_value(raw[i + 2])));
        i += 2;
      } else {
        bytes.push_back(raw[i]);
      }
    }
    // Cleaning comes after decoding, as %XX can produce control characters, separators and bytes
    // that are not UTF-8.
    return safe_part_serial(bytes);
  }
  return std::nullopt;
}

// Splits the request into request line and headers, then applies the checks in turn. `take` comes
// last, so a request refused for any other reason uses no slot.
std::string answer_trigger_request(std::string_view request, std::optional<uint16_t> loopback_port,
                                   const std::function<bool(const std::optional<std::string>&)>& take) {
  // The line, headers and words below are views into this string, so it has to stay alive and
  // unchanged until the reply is built.
  const std::string text = lossy_utf8(request);
  const size_t nl = text.find('\n');
  std::string_view line = std::string_view(text).substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view headers = nl == std::string::npos ? std::string_view() : std::string_view(text).substr(nl + 1);
  std::vector<std::string_view> words;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > s) words.push_back(line.substr(s, i - s));
  }
  const std::string_view method = words.size() > 0 ? words[0] : std::string_view();
  const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
  // Two Host headers leave open which computer was meant; HTTP/1.1 answers them 400 whatever
  // the first one says.
  const std::vector<std::string> hosts = header_values(headers, "host");
  if (hosts.size() > 1) return reply("400 Bad Request", refusal("send one Host header"));
  if (from_a_web_page(headers)) return reply("403 Forbidden", refusal("triggers from web pages are refused"));
  // Every browser sends Host; a PLC speaking HTTP/1.0 may not.
  if (loopback_port) {
    if (!hosts.empty() && !host_allowed(hosts.front(), *loopback_port))
      return reply("403 Forbidden", refusal("the Host must be localhost or 127.0.0.1 with this port"));
  }
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  // The match is exact: "/trigger/" or a full URL as the target gets 404.
  if (path != "/trigger") return reply("404 Not Found", refusal("use /trigger?part=<serial>"));
  if (method != "GET" && method != "POST") return reply("405 Method Not Allowed", refusal("use GET or POST"));
  // Without a query the request is still a valid trigger, only one with no serial.
  const auto serial = q == std::string_view::npos ? std::nullopt : trigger_serial_from_query(target.substr(q + 1));
  if (!take(serial))
    return reply("503 Service Unavailable",
                 refusal(fmt::format("{} parts are already waiting for a picture; is the camera running?",
                                     kMaxPendingTriggers)));
  Json body = Json::object();
  body["ok"] = true;
  // Echoes the cleaned serial, so the client sees the name actually used.
  body["part"] = serial ? Json(*serial) : Json(nullptr);
  return reply("200 OK", body);
}

// ---- channel ----

bool TriggerChannel::push(HttpTrigger trigger) {
  std::lock_guard lock(mutex_);
  // Compares the count rather than the queue's length, since triggers already taken by the block
  // still wait for a frame. Check and increment share one lock, so two threads cannot both take
  // the last slot.
  if (waiting_ >= kMaxPendingTriggers) return false;
  ++waiting_;
  queue_.push_back(std::move(trigger));
  return true;
}

std::deque<HttpTrigger> TriggerChannel::take_all() {
  std::lock_guard lock(mutex_);
  // Empties the queue but leaves waiting_ alone: these triggers keep their slots until release().
  return std::exchange(queue_, {});
}

bool TriggerChannel::reserve() {
  std::lock_guard lock(mutex_);
  if (waiting_ >= kMaxPendingTriggers) return false;
  ++waiting_;
  return true;
}

void TriggerChannel::release(size_t n) {
  std::lock_guard lock(mutex_);
  // The minimum keeps the unsigned count from wrapping below zero.
  waiting_ -= std::min(n, waiting_);
}

size_t TriggerChannel::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// ---- server ----

TriggerServer::TriggerServer(uint16_t port, bool network, std::string node_id, TriggerChannel& channel, LogFn warn)
    : port_(port), network_(network), channel_(channel), warn_(std::move(warn)) {
  // Gets the error number from the caller, which saves it before closing the socket.
  const auto cannot_listen = [&](int err) {
    return Error(fmt::format("cannot listen on port {} (is another program using it?)", port), system_error(err));
  };
  // Non-blocking, because accept_waiting calls accept until nothing is left; a blocking socket
  // would stall every connection there.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw cannot_listen(errno);
  // Lets a restarted run bind the port while connections of the previous one are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(network ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, int(kMaxTriggerConnections)) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    throw cannot_listen(err);
  }
  // The pipe wakes the poll loop when stop() is called, as poll could otherwise sleep without a
  // limit.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    throw system_error(err);
  }
  // A constructor that throws gets no destructor call, so the descriptors are closed by hand. The
  // thread starts last, when everything it uses is set.
  try {
    thread_ = runtime::spawn_named_thread(fmt::format("trigger:{}", node_id), [this] { serve(); });
  } catch (...) {
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw;
  }
}

TriggerServer::~TriggerServer() { stop(); }

// May be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable and the descriptors are -1.
void TriggerServer::stop() {
  if (thread_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    // Joined before the descriptors are closed, since the thread still polls them.
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

namespace {

// An interrupted call counts as well: the data is still there, so the next poll reports the socket
// again.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// One connection of the poll loop: its request as it comes, then its reply, then what the
// client still sends after it.
struct TriggerServer::Connection {
  // Moves only forward, and one step() can go through all three when the socket allows it.
  enum class Phase { reading, writing, lingering };
  // Has no owner that closes it on destruction: whoever drops a Connection from the list must
  // close this first.
  int fd = -1;
  Phase phase = Phase::reading;
  // One deadline for the whole request, so a client sending a byte now and then cannot hold
  // its connection open.
  SteadyClock::time_point deadline;
  // Set on entering the lingering phase and not read before.
  SteadyClock::time_point linger_end;
  std::optional<SteadyClock::time_point> line_at;  // when the request line was in
  std::string in;
  std::string out;
  size_t sent = 0;
  size_t drained = 0;
  // Marks the connection for serve() to close and erase after its pass over the list.
  bool done = false;

  SteadyClock::time_point due() const { return phase == Phase::lingering ? linger_end : deadline; }
  short events() const { return phase == Phase::writing ? POLLOUT : POLLIN; }
};

void TriggerServer::serve() {
  std::vector<Connection> conns;
  // Accepting waits until then after a failure (no more descriptors, say); the epoch: not paused.
  SteadyClock::time_point accept_paused_until{};
  const auto close_all = [&] {
    for (Connection& c : conns) ::close(c.fd);
  };
  while (true) {
    const auto now = SteadyClock::now();
    const bool paused = now < accept_paused_until;
    // The poll has to wake when the pause ends, even if no connection has a deadline before that.
    auto next = paused ? accept_paused_until : SteadyClock::time_point::max();
    // Slot 0 is the wake pipe, slot 1 the listening socket, and connection i sits in slot i + 2.
    // Poll ignores a negative descriptor, which is how accepting is paused.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {paused ? -1 : listen_fd_, POLLIN, 0}};
    for (const Connection& c : conns) {
      fds.push_back({c.fd, c.events(), 0});
      next = std::min(next, c.due());
    }
    // Rounded up: with 0.4 ms left, 0 would make the loop spin until the deadline, while 1 sleeps
    // past it. -1 waits without a limit.
    const int timeout =
        next == SteadyClock::time_point::max()
            ? -1
            : int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      warn_(fmt::format("trigger server: {}", std::system_category().message(errno)));
      close_all();
      return;
    }
    if (fds[0].revents) {
      close_all();
      return;
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      try {
        if (fds[i + 2].revents) step(c);
        // Checked after the step, so a request that arrives just in time is still answered. A
        // lingering connection that runs out ends without a warning, as its reply is already sent.
        if (!c.done && SteadyClock::now() >= c.due()) {
          c.done = true;
          if (c.phase == Connection::Phase::reading) throw Error("no complete request within 2 s");
          if (c.phase == Connection::Phase::writing) throw Error("the client took no reply within 2 s");
        }
      } catch (const std::exception& e) {
        // One connection's failure ends only that connection; the loop goes on serving the others.
        c.done = true;
        warn_(fmt::format("trigger request: {}", error_text(e)));
      }
    }
    std::erase_if(conns, [](const Connection& c) {
      if (c.done) ::close(c.fd);
      return c.done;
    });
    // Comes last because it adds and removes connections, which would break the pairing of fds
    // with conns above.
    if (fds[1].revents) accept_waiting(conns, accept_paused_until);
  }
}

// Takes every connection waiting in the system's queue; beyond the limit the oldest one still
// without its whole request gives way.
void TriggerServer::accept_waiting(std::vector<Connection>& conns, SteadyClock::time_point& paused_until) {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (would_block(errno) || errno == ECONNABORTED) return;
      warn_(fmt::format("trigger server: {}", std::system_category().message(errno)));
      paused_until = SteadyClock::now() + kAcceptPause;
      return;
    }
    if (conns.size() >= kMaxTriggerConnections) {
      // Connections are appended as accepted and erasing keeps their order, so the first one still
      // reading is the oldest.
      auto oldest = std::find_if(conns.begin(), conns.end(),
                                 [](const Connection& c) { return c.phase == Connection::Phase::reading; });
      // When all have sent their request, the oldest connection of all gives way.
      if (oldest == conns.end()) oldest = conns.begin();
      ::close(oldest->fd);
      conns.erase(oldest);
    }
    Connection c;
    c.fd = fd;
    c.deadline = SteadyClock::now() + kTriggerRequestDeadline;
    conns.push_back(std::move(c));
  }
}

// Moves one connection on as far as its socket lets it without waiting.
void TriggerServer::step(Connection& c) {
  char piece[1024];
  if (c.phase == Connection::Phase::reading) {
    bool whole = false;
    while (!whole) {
      const ssize_t n = ::recv(c.fd, piece, sizeof piece, 0);
      if (n < 0) {
        if (would_block(errno)) return;
        throw system_error(errno);
      }
      // The client has closed its sending side: what came so far is answered as it is.
      if (n == 0) break;
      c.in.append(piece, size_t(n));
      // The trigger's time is taken when the first line is complete, so headers that trickle in do
      // not delay the picture.
      if (!c.line_at && c.in.find('\n') != std::string::npos) c.line_at = SteadyClock::now();
      // The end of the headers is enough; a body is not waited for. Input past the size limit also
      // ends the reading, and what has come is then answered.
      whole = c.in.find("\r\n\r\n") != std::string::npos || c.in.size() > kMaxTriggerRequest;
    }
    // A request that ended without a line feed has no noted time and gets the present one.
    const auto at = c.line_at.value_or(SteadyClock::now());
    const std::optional<uint16_t> loopback_port = network_ ? std::nullopt : std::optional<uint16_t>(port_);
    c.out = answer_trigger_request(c.in, loopback_port, [&](const std::optional<std::string>& serial) {
      return channel_.push({at, serial ? share_text(*serial) : nullptr});
    });
    c.in.clear();
    // No return here: a small reply usually fits the socket's buffer, so writing is tried at once.
    c.phase = Connection::Phase::writing;
  }
  if (c.phase == Connection::Phase::writing) {
    while (c.sent < c.out.size()) {
      // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE, which by
      // default ends the process.
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (would_block(errno)) return;
        throw system_error(errno);
      }
      c.sent += size_t(n);
    }
    // A body nobody read makes the close a reset, which can cost the client the reply it has
    // not read yet: say we are done, then take what the client still sends until it closes.
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::lingering;
    // Lingering stays within the request's deadline: a reply finished 1.8 s after the accept
    // lingers 0.2 s, not 0.5 s.
    c.linger_end = std::min(c.deadline, SteadyClock::now() + kLinger);
  }
  while (c.drained < kMaxLingerBytes) {
    const ssize_t n = ::recv(c.fd, piece, sizeof piece, 0);
    if (n < 0 && would_block(errno)) return;
    if (n <= 0) break;
    c.drained += size_t(n);
  }
  c.done = true;
}

// ---- the kind ----

NodeSpec logic_trigger_spec() {
  return NodeSpec::make("logic.trigger", NodeCategory::Logic, "Part Trigger",
                        "One picture per part: lets the next frame through when triggered")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("trigger", PortKind::Event))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::integer("http_port", "HTTP port", 8090, 0, 65535)
                 .help("Trigger with GET or POST http://<this computer>:<port>/trigger?part=<serial>. 0 = off (use "
                       "the trigger input)"))
      .param(ParamSpec::select("http_access", "HTTP from", "this_computer", {"this_computer", "network"})
                 .help("network lets a PLC or other machines trigger; only use it on the plant network"))
      .param(ParamSpec::integer("delay_ms", "Delay (ms)", 0, 0, 10000)
                 .help("Wait after the trigger before taking the picture (the part settles, the light turns on)"));
}

runtime::NodeKind logic_trigger_kind() {
  return runtime::NodeKind::make(logic_trigger_spec(), [](runtime::BuildContext& ctx) -> std::unique_ptr<runtime::Node> {
    const auto& v = ctx.view();
    // The parameter's declared range, 0 to 65535, is what makes the narrowing to uint16_t
    // lossless.
    return std::make_unique<PartTrigger>(std::chrono::milliseconds(v.integer("delay_ms")),
                                         uint16_t(v.integer("http_port")), v.text("http_access") == "network");
  });
}

}  // namespace zorq::nodes
