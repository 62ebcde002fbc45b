/*
 * Runs a GuardedServer with small limits on a loopback port and drives it through raw connections
 * that send unfinished or oversized requests. The fixture serves "ok" from its own thread, and
 * each test checks who gets refused or dropped, and how soon.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "shell/guarded_server.h"
#include "shell/raw_connection.h"

namespace zorq::shell {
namespace {

using test::RawConnection;
using std::chrono::seconds;

class GuardedServerTest : public testing::Test {
 protected:
  GuardedServerTest() : server_(limits()) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = uint16_t(server_.bind_to_any_port("127.0.0.1"));
    // The port is bound before the thread starts, so port_ is final by then. `ended_` keeps the
    // constructor from spinning forever if listening fails.
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    while (!server_.is_running() && !ended_) std::this_thread::yield();
  }
  ~GuardedServerTest() override {
    // stop() makes the listen call return; without it join() would hang.
    server_.stop();
    thread_.join();
  }
  static ConnectionLimits limits() {
    ConnectionLimits l;
    l.workers = 2;
    l.max_waiting = 4;
    l.max_head_bytes = 1024;
    // Far longer than the tests' own waits of 3 and 10 seconds, so a close seen there cannot come
    // from this timeout.
    l.head_timeout = seconds(30);
    l.linger = std::chrono::milliseconds(300);
    l.linger_bytes = 64u << 20;
    return l;
  }
  std::string get() const { return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"; }

  GuardedServer server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

TEST_F(GuardedServerTest, TheLongestWaitingConnectionMakesRoomBeyondTheLimit) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Five heads without their closing blank line, one more than max_waiting, so the first to
  // connect has to go.
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n", RawConnection::in(seconds(3))));
  }
  EXPECT_TRUE(idle.front()->wait_closed(RawConnection::in(seconds(3))));
  RawConnection fresh(port_);
  ASSERT_TRUE(fresh.send(get(), RawConnection::in(seconds(3))));
  const auto res = fresh.read_response(RawConnection::in(seconds(3)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST_F(GuardedServerTest, AnOverlongHeadIsRefused) {
  RawConnection conn(port_);
  // 16 bytes of request line, 8 of header name and 1100 of filler make 1124, over the limit of
  // 1024 even though the head never ends.
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nX-Long: " + std::string(1100, 'a'), RawConnection::in(seconds(3))));
  const auto res = conn.read_response(RawConnection::in(seconds(3)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
  EXPECT_EQ(res->body, "the request's line and headers are longer than 1024 bytes");
  EXPECT_TRUE(conn.wait_closed(RawConnection::in(seconds(3))));
}

// A refused connection whose client never closes is read off for the linger only, well before
// any head's deadline, however steadily the client keeps sending.
TEST_F(GuardedServerTest, ARefusedConnectionIsLetGoAfterItsLinger) {
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nX-Long: " + std::string(1100, 'a'), RawConnection::in(seconds(3))));
  const auto res = conn.read_response(RawConnection::in(seconds(3)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
  // One byte at a time stays far below linger_bytes, which leaves the 300 ms linger as the limit
  // under test.
  const auto deadline = RawConnection::in(seconds(10));
  bool let_go = false;
  while (!let_go && std::chrono::steady_clock::now() < deadline) let_go = !conn.send("x", deadline);
  EXPECT_TRUE(let_go) << "still taking bytes long after the linger";
}

}  // namespace
}  // namespace zorq::shell
