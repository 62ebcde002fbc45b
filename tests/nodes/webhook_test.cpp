// The Webhook block in running graphs against local HTTP and HTTPS receivers (cpp-httplib);
// the HTTPS receiver's certificate is made here and trusted through the block's test CA file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodes/library.h"
#include "nodes/output/output.h"
#include "nodes/output/webhook.h"
#include "nodes/plc_blocks_harness.h"
#include "nodes/stalled_output.h"
#include "support/stall_peers.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace harness;
using runtime::LogLevel;

// A self-signed certificate for 127.0.0.1 (and no other name) with its key, as PEM files.
void make_certificate(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_TRUE(pkey);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zorq test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_TRUE(ext);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// Records every POST and answers with the status set, at once or after a while of its own; may
// hold its answer until released.
class Receiver {
 public:
  struct Post {
    std::string target;
    std::string content_type;
    std::string body;
  };

  explicit Receiver(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int status;
      bool hang;
      std::chrono::milliseconds answer_time;
      {
        std::lock_guard lock(mutex_);
        posts_.push_back({req.target, req.get_header_value("Content-Type"), req.body});
        status = status_;
        hang = hang_;
        answer_time = answer_time_;
      }
      if (hang) gate_.wait();
      // A receiver that is slow but works: the time it takes over each event.
      if (answer_time > std::chrono::milliseconds(0)) std::this_thread::sleep_for(answer_time);
      {
        std::lock_guard lock(mutex_);
        ++answered_;
      }
      res.status = status;
      if (status / 100 == 3) res.set_header("Location", "/elsewhere");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    test::eventually([&] { return server_->is_running(); });
  }
  ~Receiver() {
    gate_.release();
    server_->stop();
    thread_.join();
  }

  void answer(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  void answer_in(std::chrono::milliseconds time) {
    std::lock_guard lock(mutex_);
    answer_time_ = time;
  }
  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // POSTs answered so far (a held one is not, until released).
  size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  int port() const { return port_; }
  std::string origin(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Post> posts_;
  size_t answered_ = 0;
  int status_ = 200;
  bool hang_ = false;
  std::chrono::milliseconds answer_time_{0};
  test::Gate gate_;
};

class WebhookBlock : public ::testing::Test {
 protected:
  ~WebhookBlock() override { set_webhook_ca_file_for_tests({}); }

  // Runs the block over `packets` to the end of input; its warnings.
  std::vector<std::string> run_over(Json params, const std::vector<Packet>& packets) {
    RunEvents rec;
    auto f = std::make_shared<Feeds>();
    runtime::NodeLibrary lib = node_library();
    lib.insert(feed_kind(f));
    GraphBuilder g;
    g.node("feed", "test.feed").node("hook", "out.webhook", std::move(params)).edge("feed", "events", "hook", "events");
    auto run = g.start(lib, rec.sink());
    for (const Packet& p : packets) f->of("feed").send("events", p);
    f->of("feed").close();
    EXPECT_TRUE(rec.wait_stopped());
    run.stop();
    last_error = rec.stopped() && rec.stopped()->error ? *rec.stopped()->error : "";
    return rec.texts("hook", LogLevel::Warn);
  }

  static std::string json_of(const Packet& p) {
    std::string out;
    event_json(*std::get<SharedEvent>(p), out);
    return out;
  }

  std::string last_error;
};

TEST_F(WebhookBlock, RefusesAddressesWithoutAnHttpScheme) {
  for (const std::string url : {"HTTP://127.0.0.1/hook", "ftp://127.0.0.1/hook", "127.0.0.1/hook", "", "   "}) {
    SCOPED_TRACE(url);
    run_over({{"url", url}}, {});
    EXPECT_NE(last_error.find("url must start with http:// or https://"), std::string::npos) << last_error;
  }
}

// Each event is POSTed as its EventJson with a JSON content type, duplicates too; other
// packets send nothing; the address is used without surrounding spaces.
TEST_F(WebhookBlock, PostsEveryEventAsItsJson) {
  Receiver receiver(std::make_unique<httplib::Server>());
  const Packet a = event_packet("fail", "cam", 7, {{"part", "A-7"}, {"boxes", 2}});
  const Packet b = event_packet("pass", "cam", 8, nullptr);
  const auto warnings =
      run_over({{"url", "  " + receiver.origin("http") + "/hooks/line1?x=1 "}},
               {a, Packet(grey_frame("cam", 7, 4, 4)), b, b});
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(last_error, "");
  const auto posts = receiver.posts();
  ASSERT_EQ(posts.size(), 3u);
  const std::vector<std::string> bodies{json_of(a), json_of(b), json_of(b)};
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].target, "/hooks/line1?x=1");
    EXPECT_EQ(posts[i].content_type, "application/json");
    EXPECT_EQ(posts[i].body, bodies[i]);
  }
}

// Refusal, a time-out and answers outside 2xx (redirects are not followed) are failures; the
// warning names scheme, host and port of the address and nothing more of it.
TEST_F(WebhookBlock, FailuresAreWarnedWithoutThePathQueryOrUserInfo) {
  Receiver receiver(std::make_unique<httplib::Server>());
  const std::string secret_tail = "/hooks/T0001/B0002/abcdef?token=xyz";
  const std::string refused_port = std::to_string(test::closed_port());
  struct Case {
    std::string name;
    int status;  // what the receiver answers
    std::string url;
    std::string origin;
    std::string reason;  // in the warning
  };
  const std::vector<Case> cases{
      {"server error", 500, "http://ops:s3cret@127.0.0.1:" + std::to_string(receiver.port()) + secret_tail,
       receiver.origin("http"), "HTTP 500"},
      {"not found", 404, receiver.origin("http") + secret_tail, receiver.origin("http"), "HTTP 404"},
      {"redirect", 302, receiver.origin("http") + secret_tail, receiver.origin("http"), "HTTP 302"},
      {"refused", 200, "http://ops:s3cret@127.0.0.1:" + refused_port + secret_tail, "http://127.0.0.1:" + refused_port,
       "onnect"},
      {"no host", 200, "http://", "http://", ""},
  };
  const Packet e = event_packet("fail", "cam", 1, {{"part", "B-1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.answer(c.status);
    const auto warnings = run_over({{"url", c.url}}, {e});
    EXPECT_EQ(last_error, "") << "the block goes on";
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("POST " + c.origin + " failed: ")) << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    for (const std::string leak : {"hooks", "T0001", "token", "xyz", "s3cret", "ops"})
      EXPECT_EQ(warnings[0].find(leak), std::string::npos) << leak << " in " << warnings[0];
  }
  EXPECT_EQ(receiver.posts().size(), 3u) << "redirects are not followed";
}

TEST_F(WebhookBlock, AReceiverThatNeverAnswersTimesOutPerEvent) {
  Receiver receiver(std::make_unique<httplib::Server>());
  receiver.hang();
  const Packet e = event_packet("fail", "cam", 1, Json::object());
  const auto warnings = run_over({{"url", receiver.origin("http") + "/slow"}, {"timeout", 0.5}}, {e, e});
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::string& w : warnings) {
    EXPECT_TRUE(w.starts_with("POST " + receiver.origin("http") + " failed: ")) << w;
    EXPECT_NE(w.find("imed out"), std::string::npos) << w;
  }
}

// In a finite run (a folder, a dataset) nothing is dropped: a receiver slower than the line
// gets every event, in order, with the source waiting for it.
TEST_F(WebhookBlock, ASlowReceiverGetsEveryEventOfAFiniteRun) {
  Receiver receiver(std::make_unique<httplib::Server>());
  receiver.answer_in(2ms);
  // Three times what the block queues.
  constexpr uint64_t kEvents = 800;
  std::vector<Packet> packets;
  for (uint64_t i = 0; i < kEvents; ++i) packets.push_back(event_packet("fail", "cam", i, {{"i", i}}));
  const auto warnings = run_over({{"url", receiver.origin("http") + "/hook"}}, packets);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(last_error, "");
  const auto posts = receiver.posts();
  ASSERT_EQ(posts.size(), kEvents);
  for (uint64_t i = 0; i < kEvents; ++i) ASSERT_EQ(posts[i].body, json_of(packets[i])) << i;
}

// A stop counts as sent only what the receiver answered: the request under way when the block
// lets go of its lane counts only when its answer came first. The rest, queued or not, is
// counted as dropped, in the singular for one.
TEST_F(WebhookBlock, AStopCountsAsSentOnlyWhatTheReceiverAnswered) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> answer_time;  // none: holds every POST unanswered
    uint64_t events;
    size_t stop_at;  // POSTs arrived
  };
  for (const Case& c : {Case{"answers in 50 ms", 50ms, 400, 10}, Case{"never answers", std::nullopt, 1, 1}}) {
    SCOPED_TRACE(c.name);
    Receiver receiver(std::make_unique<httplib::Server>());
    if (c.answer_time)
      receiver.answer_in(*c.answer_time);
    else
      receiver.hang();
    const std::string origin = receiver.origin("http");
    RunEvents rec;
    auto f = std::make_shared<Feeds>();
    runtime::NodeLibrary lib = node_library();
    lib.insert(feed_kind(f));
    GraphBuilder g;
    g.node("feed", "test.feed").node("hook", "out.webhook", {{"url", origin + "/hook"}}).edge("feed", "events", "hook", "events");
    auto run = g.start(lib, rec.sink());
    for (uint64_t i = 0; i < c.events; ++i) f->of("feed").send("events", event_packet("fail", "cam", i, Json::object()));
    ASSERT_TRUE(eventually([&] { return receiver.posts().size() >= c.stop_at; }));
    run.stop();
    const size_t answered = receiver.answered();

    const auto warnings = rec.texts("hook", LogLevel::Warn);
    ASSERT_FALSE(warnings.empty()) << "nothing counted as dropped";
    const std::string& last = warnings.back();
    const std::string head = "POST " + origin + ": ";
    const size_t of = last.find(" of ");
    ASSERT_TRUE(last.starts_with(head) && of != std::string::npos) << last;
    const uint64_t dropped = std::stoull(last.substr(head.size()));
    const uint64_t total = std::stoull(last.substr(of + 4));
    EXPECT_LE(total, c.events);
    EXPECT_EQ(total - dropped, answered) << last;
    if (c.events == 1) {
      EXPECT_EQ(last, head + "1 of 1 event dropped");
    }
  }
}

// In a live run a receiver that takes the connection and never answers costs the line nothing:
// the block says how many events it dropped, and a stop ends it at once instead of after the
// requests.
TEST_F(WebhookBlock, AStalledReceiverNeverHoldsUpALiveLine) {
  test::SilentPeer peer;
  const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
  RunEvents rec;
  auto f = std::make_shared<Feeds>();
  runtime::NodeLibrary lib = node_library();
  lib.insert(stall_test::live_feed_kind(f));
  GraphBuilder g;
  g.node("feed", "test.live_feed")
      .node("hook", "out.webhook", {{"url", origin + "/hook"}, {"timeout", 5.0}})
      .edge("feed", "events", "hook", "events");
  auto run = g.start(lib, rec.sink());
  constexpr uint64_t kEvents = 400;
  stall_test::send_from_cameras(f->of("feed"), "events", kEvents, [](uint64_t, const std::string& camera) {
    return event_packet("fail", camera, 1, Json::object());
  });
  // At one event per time-out this would take half an hour.
  stall_test::Dropped dropped;
  stall_test::expect_line_kept_moving(rec, [&] { run.stop(); }, {"hook", "POST " + origin, "event", "events"}, kEvents,
                                      dropped);
  EXPECT_EQ(dropped.of, kEvents);
  EXPECT_GT(dropped.count, kEvents / 2);
}

// HTTPS with the certificate always verified: trusted through the test CA file it works; a
// certificate nobody vouches for, or one for another name, is a failure.
TEST_F(WebhookBlock, HttpsVerifiesTheReceiversCertificate) {
  test::TempDir dir;
  make_certificate(dir / "cert.pem", dir / "key.pem");
  auto server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server->is_valid());
  Receiver receiver(std::move(server));
  const Packet e = event_packet("pass", "cam", 3, {{"part", "C-3"}});
  const std::string https = receiver.origin("https");

  const auto untrusted = run_over({{"url", https + "/hook"}}, {e});
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_TRUE(untrusted[0].starts_with("POST " + https + " failed: ")) << untrusted[0];
  EXPECT_TRUE(receiver.posts().empty());

  set_webhook_ca_file_for_tests(dir / "cert.pem");
  const auto trusted = run_over({{"url", https + "/hook"}}, {e});
  EXPECT_TRUE(trusted.empty()) << trusted.front();
  ASSERT_EQ(receiver.posts().size(), 1u);
  EXPECT_EQ(receiver.posts()[0].body, json_of(e));

  const std::string by_name = "https://localhost:" + std::to_string(receiver.port());
  const auto wrong_name = run_over({{"url", by_name + "/hook"}}, {e});
  ASSERT_EQ(wrong_name.size(), 1u);
  EXPECT_TRUE(wrong_name[0].starts_with("POST " + by_name + " failed: ")) << wrong_name[0];
  EXPECT_EQ(receiver.posts().size(), 1u);
}

TEST(WebhookOrigin, KeepsSchemeHostAndPortOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://user:pw@hooks.example.com/a/b?token=1#x", "https://hooks.example.com:443"},
      {"http://127.0.0.1:8080/hook", "http://127.0.0.1:8080"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://", "http://"},
      {"https://exa mple/", "https://"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(webhook_origin(url), origin) << url;
}

}  // namespace
}  // namespace zorq::nodes
