/*
 * Drives a running server over real sockets and checks what a page gets from it: access by secret,
 * host and origin, the stored assets, and the results of commands. A command travels in two
 * halves: its POST is answered with a bare 202, and the reply comes later on the page's event
 * stream under the same call id. Tests that need the reply therefore open the stream first. Status
 * and header checks use a plain HTTP client, and one test reads the stream as raw bytes to see its
 * framing.
 */
#include <gtest/gtest.h>

#include "shell/raw_connection.h"
#include "shell/server_fixture.h"

namespace zorq::shell {
namespace {

// The token in the query is traded for a cookie, and the redirect leads to a plain "/", so the
// address the browser ends on no longer holds the secret.
TEST_F(ServerTest, TheLaunchAddressSetsTheSecretCookie) {
  auto c = client();
  auto res = c.Get(("/?token=" + server_->secret()).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "zorq_token=" + server_->secret() + "; Path=/; SameSite=Strict");
  EXPECT_EQ(server_->launch_url(), "http://" + host() + "/?token=" + server_->secret());

  auto wrong = c.Get("/?token=0000");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

// Pages, assets and the stream are refused without a valid cookie. A command needs the cookie and
// the X-Zorq-Token header together: either a missing or a wrong header gives 401 even when the
// cookie is right.
TEST_F(ServerTest, EveryRequestWithoutTheSecretIsRefused) {
  auto c = client();
  const httplib::Headers cookie{{"Cookie", "zorq_token=" + server_->secret()}};
  const httplib::Headers wrong_cookie{{"Cookie", "zorq_token=" + std::string(64, '0')}};
  EXPECT_EQ(c.Get("/")->status, 401);
  EXPECT_EQ(c.Get("/", wrong_cookie)->status, 401);
  EXPECT_EQ(c.Get("/events?client=x")->status, 401);
  EXPECT_EQ(c.Get("/assets/app-1.js")->status, 401);
  const std::string body = R"({"id":1,"client":"x","args":{}})";
  EXPECT_EQ(c.Post("/ipc/t_quick", body, "application/json")->status, 401);
  // A cross-site form carries the cookie but cannot set the header.
  EXPECT_EQ(c.Post("/ipc/t_quick", cookie, body, "application/json")->status, 401);
  httplib::Headers wrong_header = cookie;
  wrong_header.emplace("X-Zorq-Token", "nope");
  EXPECT_EQ(c.Post("/ipc/t_quick", wrong_header, body, "application/json")->status, 401);
  httplib::Headers good = cookie;
  good.emplace("X-Zorq-Token", server_->secret());
  // No stream is open for client "x", yet the POST is accepted: 202 does not promise that anyone
  // hears the reply.
  EXPECT_EQ(c.Post("/ipc/t_quick", good, body, "application/json")->status, 202);
}

TEST_F(ServerTest, ForeignHostsAndOriginsAreRefusedWithoutCors) {
  auto c = client();
  // Both credentials are valid throughout this test, so a 403 can come only from the host or the
  // origin.
  httplib::Headers h{{"Cookie", "zorq_token=" + server_->secret()}, {"X-Zorq-Token", server_->secret()}};
  const std::string body = R"({"id":1,"client":"x","args":{}})";

  auto rebinding = h;
  // The port is right and only the name is foreign, as when an outside name is made to resolve to
  // the loopback address.
  rebinding.emplace("Host", "evil.example:" + std::to_string(server_->port()));
  EXPECT_EQ(c.Get("/", rebinding)->status, 403);
  EXPECT_EQ(c.Get(("/?token=" + server_->secret()).c_str(), rebinding)->status, 403) << "not even the launch address";

  // The last origin has the right address but another port, which makes it a different origin.
  for (const std::string origin : {"http://evil.example", "null", "http://127.0.0.1:1"}) {
    auto cross = h;
    cross.emplace("Origin", origin);
    auto res = c.Post("/ipc/t_quick", cross, body, "application/json");
    EXPECT_EQ(res->status, 403) << origin;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  auto same = h;
  same.emplace("Origin", "http://" + host());
  auto res = c.Post("/ipc/t_quick", same, body, "application/json");
  EXPECT_EQ(res->status, 202);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  // A browser asks with OPTIONS before it sends a custom header across origins. Without these
  // allow headers in the answer it does not send the command.
  auto options = c.Options("/ipc/t_quick", same);
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(options->has_header("Access-Control-Allow-Headers"));
}

TEST_F(ServerTest, ServesThePageWithItsPolicyAndScriptsAsStored) {
  auto c = client();
  httplib::Headers h{{"Cookie", "zorq_token=" + server_->secret()}};
  auto page = c.Get("/", h);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body, PAGE);
  // The script hash at the end comes from TABLE in the fixture; the rest of the policy is fixed
  // text.
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; "
            "script-src 'self' 'sha256-abc'");

  auto br = h;
  br.emplace("Accept-Encoding", "gzip, br");
  auto script = c.Get("/assets/app-1.js", br);
  ASSERT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Encoding"), "br");
  // A client that accepts br gets the stored bytes untouched; client() has decompression off, so
  // they can be compared directly.
  EXPECT_EQ(script->body, std::string(reinterpret_cast<const char*>(SCRIPT_BR), sizeof SCRIPT_BR));
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(script->has_header("Content-Security-Policy"));

  auto plain = h;
  // q=0 means the encoding is not acceptable, so naming br is not enough: the server has to unpack
  // the script before sending it.
  plain.emplace("Accept-Encoding", "gzip, br;q=0");
  auto unpacked = c.Get("/assets/app-1.js", plain);
  EXPECT_FALSE(unpacked->has_header("Content-Encoding"));
  EXPECT_EQ(unpacked->body, "console.log(\"hi\");\n");

  EXPECT_EQ(c.Get("/assets/missing.js", h)->status, 404);
}

TEST_F(ServerTest, CommandsAnswerOnTheEventStream) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  // Call ids of a fresh EditorClient start at 1, hence the id in the expected reply.
  const Json order = page.invoke("validate_graph", Json{{"json", ipc::test::counter_graph(1)}});
  EXPECT_EQ(order, Json::parse(R"({"id":1,"ok":true,"result":["count"]})"));
  // An unknown command is still accepted with 202, since invoke returns null for other statuses;
  // the failure arrives on the stream as text.
  const Json unknown = page.invoke("no_such_command");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "Command no_such_command not found");
  // A graph that does not parse gives an error object rather than text, with a null node because
  // no node is to blame.
  const Json ui = page.invoke("validate_graph", Json{{"json", "{"}});
  EXPECT_TRUE(ui["error"].is_object());
  EXPECT_TRUE(ui["error"]["node"].is_null());

  auto c = client();
  // These fail in the POST itself: without a usable id there would be nothing to match a reply to.
  EXPECT_EQ(c.Post("/ipc/t_quick", page.headers(), "not json", "application/json")->status, 400);
  EXPECT_EQ(c.Post("/ipc/t_quick", page.headers(), R"({"client":"page"})", "application/json")->status, 400);
}

TEST_F(ServerTest, ALongCommandDoesNotHoldAQuickOne) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  // The id is taken by hand because invoke would block until the reply, which cannot come before
  // the gate opens.
  const int64_t long_id = page.next_id();
  ASSERT_EQ(page.post("t_long", Json::object(), long_id), 202);
  EXPECT_EQ(page.invoke("t_quick")["result"], "quick");
  // A limit of zero looks only at replies that have already arrived.
  EXPECT_TRUE(page.wait_reply(long_id, std::chrono::seconds(0)).is_null()) << "the long one is still running";
  gate_.release();
  EXPECT_EQ(page.wait_reply(long_id)["result"], true);
}

TEST_F(ServerTest, EventsReachEveryPageInOrderWithPings) {
  auto a = editor("a");
  auto b = editor("b");
  ASSERT_TRUE(a.open_stream());
  ASSERT_TRUE(b.open_stream());
  // Only page a sends the command, but its events must reach b as well. The payloads count from 0
  // to 499, so a gap, a repeat or a swap shows up at its index.
  EXPECT_EQ(a.invoke("t_emit", Json{{"n", 500}})["ok"], true);
  for (auto* page : {&a, &b}) {
    const auto events = page->wait_events([](const std::vector<Json>& e) { return e.size() >= 500; });
    ASSERT_EQ(events.size(), 500u);
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], (Json{{"event", "zorq://test"}, {"payload", i}}));
  }
  // With pings every 100 ms the loop normally ends soon; the 20 seconds are only a ceiling for a
  // slow machine.
  const auto until_ping = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until_ping) {
    const auto c = a.comments();
    if (std::find(c.begin(), c.end(), ": ping") != c.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto c = a.comments();
  EXPECT_NE(std::find(c.begin(), c.end(), ": ping"), c.end());
}

TEST_F(ServerTest, ARunningGraphsEventsArriveInOrder) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  EXPECT_EQ(page.invoke("run_graph", Json{{"json", ipc::test::counter_graph(300)}, {"projectPath", nullptr}})["ok"], true);
  // The run goes on after the command's reply, so the end is recognised by a "stopped" event in
  // last place.
  const auto events = page.wait_events([](const std::vector<Json>& e) {
    return !e.empty() && e.back()["payload"]["type"] == "stopped";
  });
  int next = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "zorq://run");
    const Json& p = e["payload"];
    // Other log lines may come between the ticks and are skipped. The ticks themselves must count
    // up from 0 without a gap.
    if (p["type"] == "log" && p["message"].get<std::string>().rfind("tick ", 0) == 0) {
      EXPECT_EQ(p["message"], "tick " + std::to_string(next++));
    }
  }
  // Catches ticks missing at the end: if "tick 299" were lost, the loop would pass but next would
  // be 299.
  EXPECT_EQ(next, 300);
  EXPECT_EQ(events.back()["payload"], Json::parse(R"({"type":"stopped","error":null,"node":null,"run":1})"));
}

// The stream read as bytes, asked for with a browser's encodings: every frame travels plain in
// the response's chunks, a command's events come before its reply, and quick commands answer in
// the order they were posted, however each reply reaches the socket.
TEST_F(ServerTest, RepliesKeepTheirPlaceInTheStreamsChunks) {
  using test::RawConnection;
  RawConnection stream(server_->port());
  ASSERT_TRUE(stream.send("GET /events?client=raw HTTP/1.1\r\nHost: " + host() + "\r\nCookie: zorq_token=" +
                              server_->secret() + "\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n",
                          RawConnection::in(std::chrono::seconds(5))));
  // Posting waits for this greeting, so the stream is in place before the first event is sent.
  ASSERT_TRUE(stream.wait_for(": connected", RawConnection::in(std::chrono::seconds(10))));
  // This client shares the id "raw" but only posts. Opening its own stream would end the raw one
  // under test.
  auto page = editor("raw");
  std::vector<std::string> expected;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    // Round r uses ids 2r+1 and 2r+2, so the 30 rounds cover 1 to 60 and the last reply has id 2 *
    // kRounds.
    const int64_t emit_id = 2 * round + 1;
    ASSERT_EQ(page.post("t_emit", Json{{"n", 3}}, emit_id), 202);
    ASSERT_EQ(page.post("t_quick", Json::object(), emit_id + 1), 202);
    for (int i = 0; i < 3; ++i) expected.push_back(R"(zorq {"event":"zorq://test","payload":)" + std::to_string(i) + "}");
    expected.push_back("reply {\"id\":" + std::to_string(emit_id) + R"(,"ok":true,"result":null})");
    expected.push_back("reply {\"id\":" + std::to_string(emit_id + 1) + R"(,"ok":true,"result":"quick"})");
  }
  const std::string last = "{\"id\":" + std::to_string(2 * kRounds) + R"(,"ok":true,"result":"quick"})";
  // The blank line ends the frame and the final CRLF ends its chunk, so the wait does not stop in
  // the middle of that chunk.
  ASSERT_TRUE(stream.wait_for(last + "\n\n\r\n", RawConnection::in(std::chrono::seconds(20))));

  const std::string bytes = stream.received();
  const size_t head_end = bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = bytes.substr(0, head_end);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  std::string body;
  // Each chunk is a hex size, CRLF, that many bytes and CRLF. For "8\r\n: ping\n\n\r\n" at 0,
  // line_end is 1, the data starts at 3 and the next chunk at 13.
  for (size_t at = head_end + 4; at < bytes.size();) {
    const size_t line_end = bytes.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos);
    const size_t size = std::stoul(bytes.substr(at, line_end - at), nullptr, 16);
    ASSERT_GE(bytes.size(), line_end + 2 + size + 2) << "a whole chunk at a time";
    body += bytes.substr(line_end + 2, size);
    ASSERT_EQ(bytes.substr(line_end + 2 + size, 2), "\r\n");
    at = line_end + 2 + size + 2;
  }
  std::vector<std::string> frames;
  // Frames are split only after the chunks are joined, so chunk borders need not match frame
  // borders. Comments such as pings are skipped, as they may fall anywhere. "event: reply\ndata:
  // {}" has data at 12 and becomes "reply {}"; both prefixes are 7 characters long.
  for (size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string frame = body.substr(at, end - at);
    if (frame.starts_with(":")) continue;
    const size_t data = frame.find("\ndata: ");
    ASSERT_TRUE(frame.starts_with("event: ") && data != std::string::npos) << frame;
    frames.push_back(frame.substr(7, data - 7) + " " + frame.substr(data + 7));
  }
  EXPECT_EQ(frames, expected);
}

TEST_F(ServerTest, ANewConnectionOfAPageEndsTheOldOne) {
  auto first = editor("same");
  ASSERT_TRUE(first.open_stream());
  auto second = editor("same");
  ASSERT_TRUE(second.open_stream());
  EXPECT_TRUE(first.wait_ended());
  // Ending the old stream must not take away the place the new one now holds under the same id.
  EXPECT_EQ(second.invoke("t_quick")["result"], "quick");
}

TEST_F(ServerTest, StoppingEndsTheStreams) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  // The fixture's destructor calls stop() again, so a second call has to be harmless.
  server_->stop();
  EXPECT_TRUE(page.wait_ended());
}

}  // namespace
}  // namespace zorq::shell
