// The local server under hostile or careless load: refused requests, oversized bodies, slow
// connections, many pages and malformed call ids.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/raw_connection.h"
#include "shell/server_fixture.h"

namespace zorq::shell {
namespace {

using test::RawConnection;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t MiB = size_t{1} << 20;
// Ample for any answer of an idle server, and shorter than the 5 s for which a connection that
// held a server thread used to block everyone after it.
constexpr milliseconds PROMPT{3000};

auto in(milliseconds d) { return RawConnection::in(d); }

class ServerLimitsTest : public ServerTest {
 protected:
  std::string secret_fields() const {
    return "Cookie: zorq_token=" + server_->secret() + "\r\nX-Zorq-Token: " + server_->secret() + "\r\n";
  }
  std::string post_head(const std::string& fields) const {
    return "POST /ipc/t_quick HTTP/1.1\r\nHost: " + host() + "\r\n" + fields;
  }
};

// A small command limit and a short time for request heads; t_held is a quick command that waits
// for the gate.
class TightLimitsTest : public ServerLimitsTest {
 protected:
  TightLimitsTest() {
    table_.add("t_held", ipc::RunsOn::Handler, [this](const ipc::Args&, ipc::CommandContext&) { return Json(gate_.wait()); });
  }
  ServerOptions options() const override {
    ServerOptions o = ServerLimitsTest::options();
    o.max_command_bytes = 4096;
    o.head_timeout = milliseconds(300);
    return o;
  }
};

TEST_F(ServerLimitsTest, RefusalsComeBeforeTheBodyAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string fields;
    size_t length;
    int status;
  };
  const Case cases[] = {
      {"without the secret", "", 256 * MiB, 401},
      {"from another origin", secret_fields() + "Origin: http://evil.example\r\n", 256 * MiB, 403},
      {"without the secret, waiting to continue", "Expect: 100-continue\r\n", 256 * MiB, 401},
      {"larger than a command can be", secret_fields(), 64 * MiB + 1, 413},
  };
  for (const auto& c : cases) {
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(post_head(c.fields) + "Content-Length: " + std::to_string(c.length) + "\r\n\r\n", in(PROMPT)));
    const auto res = conn.read_response(in(PROMPT));
    ASSERT_TRUE(res) << c.name << ": no answer before the body";
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_NE(res->head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    // The server takes at most a little of the body before it drops the connection.
    EXPECT_LT(conn.push(64 * MiB, in(seconds(10))), 64 * MiB) << c.name;
    EXPECT_TRUE(conn.wait_closed(in(PROMPT))) << c.name;
  }
}

TEST_F(ServerLimitsTest, ACommandWaitingToContinueIsLetOnAndAnswered) {
  auto page = editor("page");
  ASSERT_TRUE(page.open_stream());
  const std::string body = R"({"id":7,"client":"page","args":{}})";
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send(post_head(secret_fields()) + "Expect: 100-continue\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n",
                        in(PROMPT)));
  const auto go_on = conn.read_response(in(PROMPT));
  ASSERT_TRUE(go_on) << "no word before the body";
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(conn.send(body, in(PROMPT)));
  const auto res = conn.read_response(in(PROMPT));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(page.wait_reply(7, seconds(10))["result"], "quick");
}

TEST_F(TightLimitsTest, CommandBodiesStopAtTheLimit) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  const std::string call = R"({"id":1,"client":"page","args":{}})";
  const std::string full = call + std::string(4096 - call.size(), ' ');
  auto chunked = [](const std::string& body) {
    return "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n";
  };
  const std::pair<std::string, int> cases[] = {
      {"Content-Length: 4096\r\n\r\n" + full, 202},
      {"Content-Length: 4097\r\n\r\n", 413},  // refused before a byte of it is sent
      {chunked(call), 202},
      {chunked(full + " "), 413},
      {"Content-Length: 12abc\r\n\r\n", 400},
  };
  for (const auto& [rest, status] : cases) {
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(post_head(secret_fields()) + rest, in(PROMPT)));
    const auto res = conn.read_response(in(PROMPT));
    ASSERT_TRUE(res) << rest.substr(0, 40);
    EXPECT_EQ(res->status, status) << rest.substr(0, 40) << "\n" << res->body;
    if (status == 413) {
      EXPECT_EQ(res->body, "the command's body is larger than 4096 bytes");
    }
  }
}

TEST_F(TightLimitsTest, AConnectionHasOneDeadlineForItsHead) {
  RawConnection idle(server_->port());
  EXPECT_TRUE(idle.wait_closed(in(seconds(5))));
  EXPECT_EQ(idle.received(), "") << "an idle connection closes without a word";

  // A byte every few milliseconds never lets a single read time out; the head's deadline still ends it.
  RawConnection slow(server_->port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ", in(PROMPT)));
  const auto until = in(seconds(5));
  bool closed = false;
  while (!closed && RawConnection::Clock::now() < until) {
    closed = !slow.send("a", until) || slow.wait_closed(in(milliseconds(20)));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(slow.received().substr(0, 12), "HTTP/1.1 408");
}

// A quick command may run on the thread that read it, after its connection was handed back for
// the next request: that connection's deadline holds all the same.
TEST_F(TightLimitsTest, AConnectionWhoseCommandStillRunsKeepsItsDeadline) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  const std::string body = R"({"id":1,"client":"page","args":{}})";
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send("POST /ipc/t_held HTTP/1.1\r\nHost: " + host() + "\r\n" + secret_fields() +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                        in(PROMPT)));
  const auto res = conn.read_response(in(PROMPT));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_TRUE(conn.wait_closed(in(PROMPT))) << "the idle connection outlived its deadline";
  gate_.release();
  EXPECT_EQ(page.wait_reply(1, seconds(10))["result"], true);
}

TEST_F(ServerLimitsTest, SlowConnectionsWithoutTheSecretDoNotHoldCommands) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  page.set_deadline(seconds(3));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(slow.back()->send("POST /ipc/t_quick HTTP/1.1\r\nHost: " + host() + "\r\nContent-Le", in(PROMPT)));
  }
  EXPECT_EQ(page.invoke("t_quick")["result"], "quick");
}

TEST_F(ServerLimitsTest, ManyEventStreamsLeaveThreadsForCommands) {
  auto page = editor("page");
  ASSERT_TRUE(page.open_stream());
  page.set_deadline(seconds(3));
  const size_t limit = options().max_event_streams;
  std::vector<std::unique_ptr<test::EditorClient>> tabs;
  size_t open = 0, refused = 0;
  for (int i = 0; i < 63; ++i) {
    tabs.push_back(std::make_unique<test::EditorClient>(server_->port(), server_->secret(), fmt::format("tab{}", i)));
    if (tabs.back()->open_stream()) {
      ++open;
    } else if (tabs.back()->stream_status() == 503) {
      ++refused;
    }
  }
  EXPECT_EQ(open, limit - 1);
  EXPECT_EQ(refused, 63 - (limit - 1));
  EXPECT_EQ(page.invoke("t_quick")["result"], "quick");

  // A page that reconnects takes its own place back, also at the limit.
  test::EditorClient again(server_->port(), server_->secret(), "tab0");
  EXPECT_TRUE(again.open_stream());
  EXPECT_TRUE(tabs[0]->wait_ended());
}

TEST_F(ServerLimitsTest, CallIdsAreWholeNumbersThePageHoldsExactly) {
  auto page = editor();
  ASSERT_TRUE(page.open_stream());
  const std::pair<std::string, int> cases[] = {
      {"1e400", 400},
      {"-1", 400},
      {"1.5", 400},
      {"\"7\"", 400},
      {"18446744073709551616", 400},  // 2^64
      {"9007199254740992", 400},      // 2^53: the page cannot tell it from 2^53 + 1
      {"null", 400},
      {"", 400},  // no id at all
      {"0", 202},
      {"9007199254740991", 202},
  };
  for (const auto& [id, status] : cases) {
    const std::string body =
        id.empty() ? R"({"client":"page","args":{}})" : R"({"id":)" + id + R"(,"client":"page","args":{}})";
    EXPECT_EQ(page.post_text("t_quick", body), status) << body;
  }
  EXPECT_EQ(page.wait_reply(0)["result"], "quick");
  EXPECT_EQ(page.wait_reply(9007199254740991)["result"], "quick");
}

TEST_F(ServerLimitsTest, OneConnectionCarriesRequestsInTurnButNeverAnUnreadBody) {
  const std::string cookie = "Cookie: zorq_token=" + server_->secret() + "\r\n";
  const std::string get = "GET /assets/app-1.js HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie + "\r\n";
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send(get + get, in(PROMPT)));
  for (int i = 0; i < 2; ++i) {
    const auto res = conn.read_response(in(PROMPT));
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "console.log(\"hi\");\n");
  }
  // A GET's body is never read, so the request it holds must not be answered.
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie +
                            "Content-Length: " + std::to_string(get.size()) + "\r\n\r\n" + get,
                        in(PROMPT)));
  const auto res = conn.read_response(in(PROMPT));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(conn.wait_closed(in(PROMPT)));
  EXPECT_EQ(conn.received().find("HTTP/1.1"), std::string::npos) << "the body was answered as a request";
}

}  // namespace
}  // namespace zorq::shell
