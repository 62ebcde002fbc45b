// The desktop shell's speed: start-up to the first answered command, and one command's round
// trip on loopback (POST, then the reply on the page's event stream) beside a plain HTTP
// request-response on the same server library and beside the same protocol on that library.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "../tests/app/studio_process.h"
#include "../tests/shell/test_client.h"
#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "runtime/registry.h"
#include "shell/event_hub.h"
#include "shell/security.h"
#include "shell/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The tail of the commands' times beside their median: a few slow ones weigh on the mean.
void report_tail(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
  state.counters["over_1ms"] = double(std::count_if(us.begin(), us.end(), [](double t) { return t > 1000; }));
}

fs::path scratch(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("zorq-bench-") + name + "-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

// From spawning zorq-studio (no window) to the reply of the editor's first command, with a
// data folder (and media registry) left warm by the run before.
void BM_StartupToFirstReply_ours(benchmark::State& state) {
  const fs::path data = scratch("startup");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    zorq::test::StudioProcess studio(data);
    const auto launch = studio.launch();
    if (!launch) {
      state.SkipWithError("zorq-studio did not start");
      break;
    }
    zorq::test::EditorClient page(launch->port, launch->secret);
    page.open_stream();
    const zorq::Json reply = page.invoke("data_move_status");
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
    if (reply.is_null()) state.SkipWithError("no reply");
    studio.signal(SIGTERM);
    studio.wait_exit();
  }
  state.counters["median_ms"] = median(ms);
  fs::remove_all(data);
}
BENCHMARK(BM_StartupToFirstReply_ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The page's event stream read on the bench's own thread, as a page's loop reads it: the
// round trip then holds no reader thread of the bench's own between the socket and the wait.
class StreamReader {
 public:
  StreamReader(uint16_t port, const std::string& secret, const std::string& client) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    const std::string request = "GET /events?client=" + client + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nCookie: zorq_token=" + secret + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return;
    open_ = read_until(": connected\n\n");
  }
  ~StreamReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return open_; }

  // Reads until `text` has arrived; what came before it and the text itself are consumed.
  bool read_until(const std::string& text) {
    for (;;) {
      if (const size_t at = buf_.find(text); at != std::string::npos) {
        buf_.erase(0, at + text.size());
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  bool open_ = false;
  std::string buf_;
};

// Posts "ping" commands one after another and times each until its reply is read off the
// page's stream; also the POST's own answer (202), which the reply may beat.
void time_commands(benchmark::State& state, httplib::Client& cli, const httplib::Headers& headers, StreamReader& page) {
  std::vector<double> us;
  std::vector<double> post_us;
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    const zorq::Json body{{"id", id}, {"client", "test-page"}, {"args", zorq::Json::object()}};
    const auto t0 = Clock::now();
    auto res = cli.Post("/ipc/ping", headers, body.dump(), "application/json");
    const auto t1 = Clock::now();
    const bool replied = page.read_until("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":\"pong\"}");
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    post_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
    if (!res || res->status != 202 || !replied) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.counters["median_us"] = median(us);
  state.counters["post_median_us"] = median(post_us);
  report_tail(state, us);
}

// One quick command through our server: POST acknowledged with 202, reply on the stream.
void BM_CommandRoundTrip_ours(benchmark::State& state) {
  const fs::path data = scratch("roundtrip");
  zorq::runtime::NodeLibrary registry;
  zorq::ipc::AppState app(zorq::ipc::AppPaths{data, data / "gpu-runtime", {}, {}, false}, registry);
  zorq::ipc::CommandTable table;
  table.add("ping", zorq::ipc::RunsOn::Handler, [](const zorq::ipc::Args&, zorq::ipc::CommandContext&) {
    return zorq::Json("pong");
  });
  zorq::shell::EventHub hub;
  zorq::ipc::Dispatcher dispatcher(table, zorq::ipc::CommandContext{app, hub});
  zorq::shell::ServerOptions options;
  options.port = 0;
  zorq::shell::LocalServer server(options, zorq::shell::fallback_assets(), dispatcher, hub);
  server.start();
  StreamReader page(server.port(), server.secret(), "test-page");
  if (!page.open()) state.SkipWithError("the event stream did not open");
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const httplib::Headers headers{{"Cookie", "zorq_token=" + server.secret()}, {"X-Zorq-Token", server.secret()}};
  time_commands(state, cli, headers, page);
  server.stop();
  dispatcher.shutdown();
  fs::remove_all(data);
}
BENCHMARK(BM_CommandRoundTrip_ours)->Name("command_round_trip/ours")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The peer: the same library answering a POST in its own response (no event stream, no
// dispatcher), the floor of any HTTP round trip here.
void BM_CommandRoundTrip_peer(benchmark::State& state) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Post("/ipc/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"id\":1,\"ok\":true,\"result\":\"pong\"}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto res = cli.Post("/ipc/ping", R"({"id":1,"client":"c","args":{}})", "application/json");
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
    if (!res || res->status != 200) state.SkipWithError("no reply");
  }
  state.counters["median_us"] = median(us);
  report_tail(state, us);
  server.stop();
  t.join();
}
BENCHMARK(BM_CommandRoundTrip_peer)->Name("command_round_trip/peer")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The second peer: the page's protocol on the bare library, with the same requests as ours. A
// page's event stream is open (a chunked response whose provider waits for frames); the POST's
// handler reads the call's id from the body, queues the reply frame for the stream, wakes it and
// answers 202; the stream's thread writes the frame as one chunk, read as ours is. Its extra over
// the first peer is the protocol's own: a second socket written and read, and one thread wake-up
// per command. It leaves out what ours does besides: the Host, Origin and secret checks, the
// body's checks, the command table and the dispatcher.
void BM_CommandRoundTrip_peer_event_stream(benchmark::State& state) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);  // as ours: the client's connection lasts the whole run
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool quit = false;
  server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider("text/event-stream", [&, first](size_t, httplib::DataSink& sink) {
      if (*first) {
        *first = false;
        return sink.write(": connected\n\n", 13);
      }
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(15), [&] { return quit || !frames.empty(); });
      if (quit) {
        sink.done();
        return true;
      }
      std::deque<std::string> out;
      out.swap(frames);
      lock.unlock();
      for (const std::string& f : out) {
        if (!sink.write(f.data(), f.size())) return false;
      }
      return true;
    });
  });
  server.Post("/ipc/ping", [&](const httplib::Request& req, httplib::Response& res) {
    const zorq::Json body = zorq::Json::parse(req.body);
    std::string frame = zorq::shell::sse_frame("reply", "{\"id\":" + body["id"].dump() + ",\"ok\":true,\"result\":\"pong\"}");
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    cv.notify_one();
    res.status = 202;
    res.set_header("Cache-Control", "no-store");
    res.set_content("{\"accepted\":true}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string secret = zorq::shell::make_launch_secret();
  {
    StreamReader page(uint16_t(port), secret, "test-page");
    if (!page.open()) state.SkipWithError("the event stream did not open");
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    const httplib::Headers headers{{"Cookie", "zorq_token=" + secret}, {"X-Zorq-Token", secret}};
    time_commands(state, cli, headers, page);
    {
      std::lock_guard lock(mutex);
      quit = true;
    }
    cv.notify_all();
    server.stop();
  }
  t.join();
}
BENCHMARK(BM_CommandRoundTrip_peer_event_stream)
    ->Name("command_round_trip/peer_event_stream")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace
