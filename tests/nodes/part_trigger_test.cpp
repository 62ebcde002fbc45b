// The Part Trigger block in real runs, triggered by a loopback HTTP client and by events.
#include "nodes/source/part_trigger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "inspect_line_harness.h"
#include "support/test_util.h"

namespace zorq::nodes::line_test {
namespace {

using Steady = std::chrono::steady_clock;

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  return out;
}

// One whole exchange as a PLC makes it: the request's bytes, then the reply until close.
std::string http(uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<cannot connect>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

std::string get(uint16_t port, const std::string& target, const std::string& headers = "") {
  return http(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port, headers));
}

void send_text(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// True while the server has neither answered nor closed the connection.
bool still_waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string body_of(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

Frame fresh_frame(uint64_t seq, SharedText picture_name = nullptr) {
  Frame f = flat_frame(90, 8, 4, seq);
  f.captured_at = Steady::now();
  f.picture_name = std::move(picture_name);
  return f;
}

// A Part Trigger fed by "in" (frames, and events on its trigger input), its frames collected
// by "out" and its events by "out_events".
struct TriggerRun {
  World w;
  uint16_t port;
  explicit TriggerRun(Json params, bool events_input = false,
                      runtime::RunOptions options = runtime::RunOptions::make()) {
    port = uint16_t(params.value("http_port", 0));
    w.feed_node("in").node("b", "logic.trigger", std::move(params)).collect_node("out").collect_node("out_events");
    w.edge("in", "frames", "b", "frames").edge("b", "frames", "out", "in").edge("b", "events", "out_events", "in");
    if (events_input) w.edge("in", "events", "b", "trigger");
    w.start(std::move(options));
  }
  bool wait_listening(const std::string& host = "localhost") {
    return w.events().wait_for_text("b", fmt::format("Waiting for triggers: http://{}:{}/trigger?part=\u2026", host, port));
  }
  // Feeds a frame and waits until the block has dealt with it.
  void frame(Frame f) {
    w.feed("in").frame(std::move(f));
    EXPECT_TRUE(w.wait_idle(0));
  }
  std::vector<Frame> passed() { return w.collected().all<Frame>("out"); }
  std::vector<SharedEvent> events() { return w.collected().all<SharedEvent>("out_events"); }
};

TEST(PartTrigger, AnHttpTriggerPassesTheNextFrameUnderThePartsSerial) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  r.frame(fresh_frame(1));  // no trigger yet: dropped

  const std::string reply = get(r.port, "/trigger?part=A1");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"
            "{\"ok\":true,\"part\":\"A1\"}");
  r.frame(fresh_frame(2));
  r.frame(fresh_frame(3));  // one frame per trigger

  // A body is not read, and does not cost the client its reply.
  EXPECT_EQ(body_of(http(r.port, "POST /trigger HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'))),
            R"({"ok":true,"part":null})");
  r.frame(fresh_frame(4, share_text("kept.png")));

  ASSERT_TRUE(r.w.collected().wait_count("out_events", 2));
  ASSERT_TRUE(r.w.collected().wait_count("out", 2));
  const auto frames = r.passed();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 2u);
  EXPECT_EQ(*frames[0].picture_name, "A1");
  EXPECT_EQ(frames[1].seq, 4u);
  EXPECT_EQ(*frames[1].picture_name, "kept.png");
  const auto events = r.events();
  EXPECT_EQ(events[0]->kind, "trigger");
  EXPECT_EQ(events[0]->data.dump(), R"({"part":"A1","count":1})");
  EXPECT_EQ(events[0]->frame, 2u);
  EXPECT_EQ(events[1]->data.dump(), R"({"part":"kept.png","count":2})");
}

TEST(PartTrigger, RefusedRequestsTriggerNothing) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"ok":false,"error":"use /trigger?part=<serial>"})"},
      {"GET /Trigger HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"ok":false,"error":"use /trigger?part=<serial>"})"},
      {"PUT /trigger?part=A HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       R"({"ok":false,"error":"use GET or POST"})"},
      // A web page the operator has open must not trigger parts, by script or by a link.
      {"POST /trigger?part=A HTTP/1.1\r\nOrigin: http://example.com\r\n\r\n", "HTTP/1.1 403 Forbidden",
       R"({"ok":false,"error":"triggers from web pages are refused"})"},
      {"GET /trigger?part=A HTTP/1.1\r\nsec-fetch-site:  Cross-Site\r\n\r\n", "HTTP/1.1 403 Forbidden",
       R"({"ok":false,"error":"triggers from web pages are refused"})"},
  };
  for (const auto& c : cases) {
    const std::string reply = http(r.port, c.request);
    EXPECT_EQ(status_of(reply), c.status) << c.request;
    EXPECT_EQ(body_of(reply), c.body) << c.request;
  }
  // A browser's own address-bar request (Sec-Fetch-Site: none) is a person, not a page.
  EXPECT_EQ(status_of(get(r.port, "/trigger?part=typed", "Sec-Fetch-Site: none\r\n")), "HTTP/1.1 200 OK");
  r.frame(fresh_frame(1));
  r.frame(fresh_frame(2));
  ASSERT_TRUE(r.w.collected().wait_count("out", 1));
  EXPECT_EQ(r.passed().size(), 1u);
  EXPECT_EQ(*r.passed()[0].picture_name, "typed");
}

// A page on another name that resolves to this computer (DNS rebinding) sends its own Host,
// and a same-origin request carries no Origin. A second Host header leaves the name open,
// whatever the first one says.
TEST(PartTrigger, OnlyThisComputersNamesMayTriggerOutsideNetworkMode) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  const std::string forbidden = R"({"ok":false,"error":"the Host must be localhost or 127.0.0.1 with this port"})";
  const std::string two_hosts = R"({"ok":false,"error":"send one Host header"})";
  struct Case {
    std::string host_header;
    std::string status;
    std::string body;  // of a refusal
  } cases[] = {
      {fmt::format("Host: evil.example:{}\r\nSec-Fetch-Site: same-origin\r\n", r.port), "HTTP/1.1 403 Forbidden", forbidden},
      {fmt::format("Host: 127.0.0.1.evil.example:{}\r\n", r.port), "HTTP/1.1 403 Forbidden", forbidden},
      {fmt::format("Host: 127.0.0.1:{}\r\n", r.port + 1), "HTTP/1.1 403 Forbidden", forbidden},
      {"Host: \r\n", "HTTP/1.1 403 Forbidden", forbidden},
      {fmt::format("Host: 127.0.0.1:{}\r\nHost: evil.example:{}\r\n", r.port, r.port), "HTTP/1.1 400 Bad Request",
       two_hosts},
      {fmt::format("Host: localhost:{}\r\nAccept: */*\r\nhost: localhost:{}\r\n", r.port, r.port),
       "HTTP/1.1 400 Bad Request", two_hosts},
      {fmt::format("host:  LocalHost:{}\r\nSec-Fetch-Site: same-origin\r\n", r.port), "HTTP/1.1 200 OK", ""},
      {fmt::format("Host: 127.0.0.1:{}\r\n", r.port), "HTTP/1.1 200 OK", ""},
      {"", "HTTP/1.1 200 OK", ""},  // an HTTP/1.0 client may send none; a browser always does
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    const std::string reply = http(r.port, "GET /trigger?part=P HTTP/1.1\r\n" + c.host_header + "\r\n");
    EXPECT_EQ(status_of(reply), c.status) << c.host_header;
    if (c.body.empty()) ++accepted;
    else EXPECT_EQ(body_of(reply), c.body) << c.host_header;
  }
  for (uint64_t seq = 1; seq <= accepted + 1; ++seq) r.frame(fresh_frame(seq));
  ASSERT_TRUE(r.w.collected().wait_count("out", accepted));
  EXPECT_EQ(r.passed().size(), accepted);

  // On the plant network a PLC names this computer by its address there, once.
  TriggerRun net(Json{{"http_port", test::closed_port()}, {"http_access", "network"}});
  ASSERT_TRUE(net.wait_listening("<this computer>"));
  EXPECT_EQ(status_of(http(net.port, fmt::format("GET /trigger HTTP/1.1\r\nHost: 192.168.7.20:{}\r\n\r\n", net.port))),
            "HTTP/1.1 200 OK");
  const std::string twice =
      http(net.port, fmt::format("GET /trigger HTTP/1.1\r\nHost: 192.168.7.20:{}\r\nHost: 10.0.0.9\r\n\r\n", net.port));
  EXPECT_EQ(status_of(twice), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(twice), two_hosts);
}

// Connections that send nothing or half a request line: a PLC's trigger is answered and its
// part passed while they are all still open.
TEST(PartTrigger, IdleConnectionsHoldUpNoOtherTrigger) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    const int fd = connect_to(r.port);
    ASSERT_GE(fd, 0);
    if (i % 2) send_text(fd, "GET /trigger?pa");
    idle.push_back(fd);
  }
  EXPECT_EQ(status_of(get(r.port, "/trigger?part=real")), "HTTP/1.1 200 OK");
  for (int fd : idle) EXPECT_TRUE(still_waiting(fd)) << "an idle connection was waited out first";
  r.frame(fresh_frame(1));
  ASSERT_TRUE(r.w.collected().wait_count("out", 1));
  EXPECT_EQ(*r.passed()[0].picture_name, "real");
  for (int fd : idle) ::close(fd);
}

// More idle connections than the endpoint keeps open: the oldest unfinished ones make room.
TEST(PartTrigger, AFloodOfIdleConnectionsHoldsUpNoOtherTrigger) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  std::vector<int> idle;
  for (size_t i = 0; i < kMaxTriggerConnections + 8; ++i) {
    const int fd = connect_to(r.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_EQ(status_of(get(r.port, "/trigger?part=real")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(still_waiting(idle.back()));
  r.frame(fresh_frame(1));
  ASSERT_TRUE(r.w.collected().wait_count("out", 1));
  EXPECT_EQ(*r.passed()[0].picture_name, "real");
  for (int fd : idle) ::close(fd);
}

// The part is judged by when its request line came, not by when a slow client finished.
TEST(PartTrigger, ATriggerIsTimedWhenItsRequestLineArrives) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  const int fd = connect_to(r.port);
  ASSERT_GE(fd, 0);
  const auto line_sending = Steady::now();
  send_text(fd, "GET /trigger?part=timed HTTP/1.1\r\n");
  const auto line_sent = Steady::now();
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);  // the client takes its time over the headers
  const auto headers_sending = Steady::now();
  send_text(fd, fmt::format("Host: 127.0.0.1:{}\r\n\r\n", r.port));
  EXPECT_EQ(status_of(read_to_end(fd)), "HTTP/1.1 200 OK");
  ::close(fd);

  Frame before = fresh_frame(1);
  before.captured_at = line_sending - 1ms;
  Frame between = fresh_frame(2);
  between.captured_at = line_sent + (headers_sending - line_sent) / 2;
  r.frame(std::move(before));
  r.frame(std::move(between));
  r.frame(fresh_frame(3));
  ASSERT_TRUE(r.w.collected().wait_count("out", 1));
  EXPECT_EQ(r.passed()[0].seq, 2u);
}

TEST(PartTrigger, SerialsAreDecodedAndLimitedToSafeFileNameCharacters) {
  struct Case {
    std::string query;
    std::optional<std::string> serial;
  } cases[] = {
      {"part=A-1734", "A-1734"},
      {"part=A%2F7+b", "A_7_b"},
      {"part=..%2F..%2Fetc%2Fpasswd", "_._.._etc_passwd"},
      {"part=C%3A%5Cwin.ini.", "C__win.ini_"},
      {"part=a%0Ab%7F", "ab"},
      {"part=50%zz%4", "50_zz_4"},
      {"part=%E2%9C%93ok", "_ok"},
      {"part=+++", std::nullopt},
      {"part=", std::nullopt},
      {"x=1&part&part=B2&part=C", "B2"},
      {"serial=A", std::nullopt},
      {"part=" + std::string(300, 'x'), std::string(100, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(trigger_serial_from_query(c.query), c.serial) << c.query;
  EXPECT_EQ(safe_part_serial(" S N 7 "), "S_N_7");
}

TEST(PartTrigger, APortInUseStopsTheRunNamingThePort) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  TriggerRun r(Json{{"http_port", port}});
  ASSERT_TRUE(r.w.events().wait_stopped());
  const auto error = r.w.events().stopped()->error.value_or("");
  EXPECT_NE(error.find(fmt::format("cannot listen on port {} (is another program using it?): ", port)),
            std::string::npos)
      << error;
  ::close(holder);
}

TEST(PartTrigger, ASlowClientHasOneDeadlineForItsWholeRequest) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  const int slow = connect_to(r.port);
  ASSERT_GE(slow, 0);
  const std::string request = "GET /trigger?part=slow HTTP/1.1\r\nX-Padding: " + std::string(64, 'p') + "\r\n\r\n";
  const auto start = Steady::now();
  // A byte every 400 ms, well inside any per-read time-out, until the server hangs up.
  bool closed = false;
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    ::send(slow, &request[i], 1, MSG_NOSIGNAL);
    pollfd p{slow, POLLIN, 0};
    closed = ::poll(&p, 1, 400) > 0;
  }
  const auto held = Steady::now() - start;
  ASSERT_TRUE(closed) << "the server waited for the whole request";
  EXPECT_EQ(read_to_end(slow), "");  // no reply to a request that never came whole
  ::close(slow);
  EXPECT_GE(held, 1900ms);
  EXPECT_LT(held, 6000ms);  // byte by byte the request would take 40 s
  EXPECT_TRUE(r.w.events().wait_for_text("b", "trigger request: no complete request within 2 s"));
  EXPECT_EQ(status_of(get(r.port, "/trigger?part=next")), "HTTP/1.1 200 OK");
}

TEST(PartTrigger, TriggersBeyondTheCapAreRefusedUntilFramesServeThem) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  for (size_t i = 0; i < kMaxPendingTriggers; ++i)
    ASSERT_EQ(status_of(get(r.port, fmt::format("/trigger?part=P{}", i))), "HTTP/1.1 200 OK") << i;
  const std::string refused = get(r.port, "/trigger?part=late");
  EXPECT_EQ(status_of(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(refused),
            R"({"ok":false,"error":"64 parts are already waiting for a picture; is the camera running?"})");
  r.frame(fresh_frame(1));
  ASSERT_TRUE(r.w.collected().wait_count("out", 1));
  EXPECT_EQ(*r.passed()[0].picture_name, "P0");  // the oldest trigger is served first
  EXPECT_EQ(status_of(get(r.port, "/trigger?part=again")), "HTTP/1.1 200 OK");
}

TEST(PartTrigger, ASilentCameraIsReportedAndItsTriggerWaitsForTheNextFrame) {
  TriggerRun r(Json{{"http_port", test::closed_port()}});
  ASSERT_TRUE(r.wait_listening());
  ASSERT_EQ(status_of(get(r.port, "/trigger?part=late-1")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.w.events().wait_for_text("b", "triggered, but the camera sent no picture for 2 s"));
  r.frame(fresh_frame(1));
  ASSERT_TRUE(r.w.collected().wait_count("out", 1));
  EXPECT_EQ(*r.passed()[0].picture_name, "late-1");
}

TEST(PartTrigger, TriggerEventsWithADelayPassTheFirstFrameMadeAfterIt) {
  TriggerRun r(Json{{"http_port", 0}, {"delay_ms", 300}}, true);
  auto event = [](Json data) {
    return Packet(std::make_shared<const NodeEvent>(NodeEvent::make("plc", "signal", share_text("plc"), 0, std::move(data))));
  };
  r.w.feed("in").send("events", event({{"part", "E/1"}}));
  Frame early = fresh_frame(1);
  Frame late = fresh_frame(2);
  late.captured_at = early.captured_at + 10s;  // made well after the part has settled
  r.frame(std::move(early));
  r.frame(std::move(late));
  r.w.feed("in").send("events", event({{"part", 17}}));
  r.frame(fresh_frame(3));  // made before the second trigger's delay is over
  Frame third = fresh_frame(4);
  third.captured_at += 10s;
  r.frame(std::move(third));
  ASSERT_TRUE(r.w.collected().wait_count("out", 2));
  ASSERT_TRUE(r.w.collected().wait_count("out_events", 2));
  const auto frames = r.passed();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 2u);
  EXPECT_EQ(*frames[0].picture_name, "E_1");
  EXPECT_EQ(frames[1].seq, 4u);
  EXPECT_EQ(frames[1].picture_name, nullptr);  // a number is not a serial
  EXPECT_EQ(r.events()[1]->data.dump(), R"({"part":null,"count":2})");
}

TEST(PartTrigger, TheStatusLineCatchesUpAfterABurst) {
  // The run clock stands still: within the burst only the first line can go out.
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  TriggerRun r(Json{{"http_port", 0}}, true, options);
  const auto parts = [&](uint64_t from, uint64_t to) {
    for (uint64_t seq = from; seq <= to; ++seq) {
      r.w.feed("in").send("events", Packet(std::make_shared<const NodeEvent>(
                                        NodeEvent::make("plc", "signal", share_text("plc"), seq, Json::object()))));
      Frame f = fresh_frame(seq);
      f.captured_at += 10s;  // surely after the trigger
      r.frame(std::move(f));
    }
    ASSERT_TRUE(r.w.collected().wait_count("out_events", to));
    ASSERT_TRUE(r.w.wait_idle(0));  // the last part's status line has been offered
  };
  parts(1, 3);
  const auto triggered = [&] {
    std::vector<std::string> lines;
    for (const auto& t : r.w.events().texts("b"))
      if (t.ends_with("triggered")) lines.push_back(t);
    return lines;
  };
  EXPECT_EQ(triggered(), std::vector<std::string>{"1 part triggered"});

  // Once the interval has passed, the newest count goes out without another part. The monitor
  // must be waiting first: one that starts after the step would wait a tick past it.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(500ms);
  ASSERT_TRUE(r.w.events().wait_for_text("b", "3 parts triggered"));
  EXPECT_EQ(triggered(), (std::vector<std::string>{"1 part triggered", "3 parts triggered"}));

  // A line still held back when the run ends goes out before it has ended.
  parts(4, 5);
  ASSERT_TRUE(r.w.finish());
  EXPECT_EQ(triggered(), (std::vector<std::string>{"1 part triggered", "3 parts triggered", "5 parts triggered"}));
}

// The listening sockets of this machine on a port, as "address:port" hex from /proc/net/tcp.
std::vector<std::string> listeners_on(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::vector<std::string> out;
  const std::string suffix = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.ends_with(suffix)) out.push_back(local);
  }
  return out;
}

TEST(PartTrigger, TheEndpointListensOnThisComputerUnlessNetworkIsChosen) {
  {
    TriggerRun r(Json{{"http_port", test::closed_port()}});
    ASSERT_TRUE(r.wait_listening());
    EXPECT_EQ(listeners_on(r.port), std::vector<std::string>{fmt::format("0100007F:{:04X}", r.port)});
  }
  TriggerRun r(Json{{"http_port", test::closed_port()}, {"http_access", "network"}});
  ASSERT_TRUE(r.wait_listening("<this computer>"));
  EXPECT_EQ(listeners_on(r.port), std::vector<std::string>{fmt::format("00000000:{:04X}", r.port)});
}

}  // namespace
}  // namespace zorq::nodes::line_test
