// A bounded soak of one inspection line: a looping Image Folder feeding Anomaly Detection,
// Classify, Pixel Classifier and Detect, logic blocks after them, and the network outputs
// against real loopback peers (mosquitto, an HTTP receiver, a libmodbus server). The run is
// stopped and started again every few minutes; resident memory and threads are printed every
// report interval. Exits non-zero when memory grew past the bound, threads differ between idle
// points, a run ended with an error, or an output lost items it did not count as dropped.
//
// Settings (environment): SOAK_MINUTES (30), SOAK_RESTART_SECONDS (180), SOAK_REPORT_SECONDS (30),
// SOAK_FPS (10), SOAK_RSS_GROWTH_MIB (16), SOAK_WARMUP_SECONDS (30).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "anomaly/anomaly_fixtures.h"
#include "bench_process.h"
#include "classifiers/classifier.h"
#include "classifiers/forest.h"
#include "core/log.h"
#include "infer/anomaly_backbone.h"
#include "infer/infer_fixtures.h"
#include "io/modbus_peer.h"
#include "nodes/library.h"
#include "runtime/run_graph.h"
#include "support/mosquitto.h"
#include "support/test_util.h"

extern char** environ;

namespace {

using namespace zorq;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

double setting(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return end && *end == '\0' && d > 0 ? d : fallback;
}

double rss_mib() { return double(bench::status_kb("VmRSS:")) / 1024.0; }
long threads() { return bench::status_kb("Threads:"); }

// A program started with its output into a file, stopped by its process id.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const fs::path& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Peer() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  pid_t pid_ = -1;
};

// Lines of a file equal to `line` (read in pieces, so the count costs no memory).
size_t lines_equal(const fs::path& p, const std::string& line) {
  std::ifstream in(p);
  std::string l;
  size_t n = 0;
  while (std::getline(in, l)) n += l == line;
  return n;
}
bool file_has(const fs::path& p, const std::string& text) {
  std::ifstream in(p);
  std::string l;
  while (std::getline(in, l))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Counts the POSTs per path.
class HttpReceiver {
 public:
  HttpReceiver() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server_.Post(R"(/hooks/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++counts_[req.matches[1]];
      }
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    test::eventually([&] { return server_.is_running(); }, seconds(10));
  }
  ~HttpReceiver() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  uint64_t count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
};

// Verdict writes the PLC took: register writes of the pass (1) or fail (2) value.
uint64_t plc_verdicts(test::LibmodbusServer& plc) {
  uint64_t n = 0;
  for (const auto& w : plc.writes()) n += w.function == 6 && (w.value == 1 || w.value == 2);
  return n;
}

// ---- models and pictures, made at start ----

struct Models {
  fs::path pictures, anomaly, classifier, forest, detector;
};

Models make_models(const fs::path& dir) {
  const std::string src = ZORQ_SOURCE_DIR;
  const fs::path onnx = dir / "onnx";
  for (const char* script : {"/tests/anomaly/make_anomaly_models.py", "/tests/infer/make_models.py"})
    if (test::run_program({test::system_python(), src + script, (onnx / fs::path(script).parent_path().filename()).string()}) != 0)
      throw std::runtime_error(std::string("cannot make the models with ") + script);

  Models m;
  // The backbone folder the anomaly and classifier models stand on.
  const fs::path backbone = dir / "backbone";
  fs::create_directories(backbone);
  test::write_file(backbone / "model.json",
                   R"({"family": "anomaly-backbone", "variant": "tiny", "resolution": 32, "mean": [0, 0, 0], )"
                   R"("std": [1, 1, 1], "class_names": [], "dims": 8, "grid": [4, 4]})");
  for (const char* f : {"backbone.onnx", "scorer.onnx"}) fs::copy_file(onnx / "anomaly" / f, backbone / f);
  infer::FeatureBackbone b = infer::load_backbone(backbone, infer::DeviceChoice::cpu());

  using anomaly::test::part_picture;
  std::vector<Frame> good;
  for (uint64_t i = 0; i < 4; ++i) good.push_back(part_picture(128, 128, 128, 100 + i));
  m.anomaly = dir / "anomaly";
  anomaly::save_anomaly_model(anomaly::test::train_simple(b, good, part_picture(128, 128, 128, 200), backbone.string()),
                              m.anomaly);

  // Good parts and blotted ones, the classes of the classifier.
  auto embed = [&](const Frame& f) { return anomaly::pooled_embedding(infer::backbone_features(b, f), anomaly::test::kDims); };
  std::vector<float> rows;
  std::vector<uint16_t> labels;
  for (uint64_t i = 0; i < 3; ++i)
    for (uint16_t label : {0, 1}) {
      const auto e = embed(part_picture(128, 128, 128, 300 + i, label == 1));
      rows.insert(rows.end(), e.begin(), e.end());
      labels.push_back(label);
    }
  m.classifier = dir / "classifier";
  classifier::ModelInfo info{"classifier", "embedding-knn", 1, backbone.string(), anomaly::test::kDims, {"good", "blot"}, {},
                             "2026-01-01T00:00:00Z", "soak", classifier::Validation{"test split", 6, 1.0f, {}}};
  classifier::write_knn_classifier(m.classifier, info, rows, labels);

  // A one-split forest on luma: dark pixels (the blot) are the class.
  classifiers::PixelForest f;
  f.meta.kind = "pixel-forest";
  f.meta.features = {{1.6f}, false};
  f.meta.feature_names = classifiers::forest_feature_names(f.meta.features);
  f.meta.importance.assign(f.meta.feature_names.size(), 0.0);
  f.meta.importance[0] = 1.0;
  f.trees = {{classifiers::ForestNode{0.3f, 1, 0}, classifiers::ForestNode{1.f, 0, classifiers::kLeaf},
              classifiers::ForestNode{0.f, 0, classifiers::kLeaf}}};
  f.meta.trees = 1;
  f.meta.nodes = 3;
  m.forest = dir / "forest";
  classifiers::write_pixel_forest(f, m.forest);

  m.detector = dir / "detector";
  fs::create_directories(m.detector);
  fs::copy_file(onnx / "infer" / "detector.onnx", m.detector / "model.onnx");
  test::write_file(m.detector / "model.json",
                   infer::test::meta_json("rf-detr", 16, R"(["red", "green", "blue"])", R"(, "batch": "dynamic")"));

  // Eight parts, every fourth with a blot, in changing colours so the detector sees each class.
  m.pictures = dir / "pictures";
  const uint8_t tones[][3] = {{128, 128, 128}, {200, 60, 60}, {60, 200, 60}, {60, 60, 200}};
  for (uint64_t i = 0; i < 8; ++i) {
    const auto& t = tones[i % 4];
    anomaly::test::write_png(m.pictures / fmt::format("part{:02}.png", i), part_picture(t[0], t[1], t[2], 400 + i, i % 4 == 3));
  }
  return m;
}

// ---- the graph ----

Json node(const std::string& id, const std::string& kind, Json params = Json::object()) {
  return Json{{"id", id}, {"kind", kind}, {"params", std::move(params)}};
}
Json edge(const std::string& from, const std::string& from_port, const std::string& to, const std::string& to_port) {
  return Json{{"from", {{"node", from}, {"port", from_port}}}, {"to", {{"node", to}, {"port", to_port}}}};
}

// The outputs, by block id, and what each one's peer counts.
const std::vector<std::string> kOutputs = {"mqtt", "plc", "hook_detect", "hook_class"};

std::string graph_doc(const Models& m, double fps, int mqtt_port, int http_port, uint16_t plc_port) {
  const std::string url = fmt::format("http://127.0.0.1:{}/hooks/", http_port);
  Json nodes = Json::array({
      node("pics", "source.folder", {{"folder", m.pictures.string()}, {"loop", true}, {"fps", fps}}),
      node("anomaly", "ai.anomaly", {{"model", m.anomaly.string()}, {"device", "cpu"}}),
      node("verdict", "logic.pass_fail"),
      node("classify", "ai.classify", {{"model", m.classifier.string()}, {"device", "cpu"}}),
      node("pixels", "ai.pixel_classify", {{"model", m.forest.string()}}),
      node("view", "out.preview"),
      node("detect", "ai.detect", {{"model", m.detector.string()}, {"device", "cpu"}, {"threshold", 0.3}}),
      node("filter", "logic.filter"),
      node("detect_verdict", "logic.pass_fail", {{"min_score", 0.3}}),
      node("mqtt", "out.mqtt", {{"host", "127.0.0.1"}, {"port", mqtt_port}, {"topic", "zorq/soak"}, {"qos", "1"}}),
      node("plc", "out.plc",
           {{"host", "127.0.0.1"}, {"port", plc_port}, {"write", "register"}, {"register", 3}, {"pulse_ms", 0}}),
      node("hook_detect", "out.webhook", {{"url", url + "detect"}}),
      node("hook_class", "out.webhook", {{"url", url + "class"}}),
  });
  Json edges = Json::array({
      edge("pics", "frames", "anomaly", "frames"),
      edge("pics", "frames", "classify", "frames"),
      edge("pics", "frames", "pixels", "frames"),
      edge("pics", "frames", "detect", "frames"),
      edge("anomaly", "detections", "verdict", "detections"),
      edge("verdict", "events", "mqtt", "events"),
      edge("verdict", "events", "plc", "events"),
      edge("classify", "events", "hook_class", "events"),
      edge("pixels", "overlay", "view", "frames"),
      edge("detect", "detections", "filter", "detections"),
      edge("filter", "detections", "detect_verdict", "detections"),
      edge("detect_verdict", "events", "hook_detect", "events"),
  });
  return Json{{"version", 1}, {"nodes", nodes}, {"edges", edges}}.dump();
}

// What the runs' events say: packets each output handled (its last statistics per run), what
// they reported dropped or unsent, and the first error.
class Tally {
 public:
  runtime::NumberedSink sink() {
    return [this](uint64_t run, const runtime::RuntimeEvent& e) {
      std::lock_guard lock(mutex_);
      if (auto* s = e.as<runtime::RuntimeEvent::Stats>()) {
        for (const auto& st : s->nodes) handled_[run][st.node] = st.frames;
      } else if (auto* l = e.as<runtime::RuntimeEvent::Log>()) {
        if (l->level != runtime::LogLevel::Warn) return;
        if (warnings_.size() < 50) warnings_.push_back(fmt::format("run {} {}: {}", run, l->node, l->message));
        static const std::regex counted(R"((\d+) of (\d+) \w+ (dropped|could not be sent))");
        std::smatch m;
        if (std::regex_search(l->message, m, counted)) dropped_[l->node] += std::stoull(m[1]);
      } else if (auto* st = e.as<runtime::RuntimeEvent::Stopped>()) {
        if (st->error && !error_) error_ = fmt::format("run {}: {}{}", run, st->node ? *st->node + ": " : "", *st->error);
      }
    };
  }
  uint64_t handled(const std::string& node) {
    std::lock_guard lock(mutex_);
    uint64_t n = 0;
    for (auto& [run, nodes] : handled_) n += nodes[node];
    return n;
  }
  uint64_t dropped(const std::string& node) {
    std::lock_guard lock(mutex_);
    return dropped_[node];
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::map<std::string, uint64_t>> handled_;
  std::map<std::string, uint64_t> dropped_;
  std::vector<std::string> warnings_;
  std::optional<std::string> error_;
};

int soak() {
  const double minutes = setting("SOAK_MINUTES", 30), restart_s = setting("SOAK_RESTART_SECONDS", 180),
               report_s = setting("SOAK_REPORT_SECONDS", 30), fps = setting("SOAK_FPS", 10),
               bound_mib = setting("SOAK_RSS_GROWTH_MIB", 16),
               warmup_s = std::min(setting("SOAK_WARMUP_SECONDS", 30), restart_s / 2);
  set_log_filter("warn");
  test::TempDir dir;
  fmt::print("soak: {} min, restart every {} s, report every {} s, {} fps, memory bound {} MiB\n", minutes, restart_s,
             report_s, fps, bound_mib);
  const Models models = make_models(dir.path());

  // Peers.
  const uint16_t mqtt_port = test::closed_port();
  test::write_file(dir / "broker.conf", fmt::format("listener {} 127.0.0.1\nallow_anonymous true\npersistence false\n", mqtt_port));
  Peer broker({"mosquitto", "-c", (dir / "broker.conf").string()}, dir / "broker.log");
  if (!test::eventually([&] { return test::accepts_connections(mqtt_port); }, seconds(10)))
    throw std::runtime_error("mosquitto did not start");
  const fs::path mqtt_out = dir / "mqtt.txt";
  Peer subscriber({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(mqtt_port), "-t", "zorq/soak",
                   "-q", "1", "-d", "-F", "m"},
                  mqtt_out);
  if (!test::eventually([&] { return file_has(mqtt_out, "Subscribed"); }, seconds(10)))
    throw std::runtime_error("mosquitto_sub did not subscribe");
  HttpReceiver http;
  test::LibmodbusServer plc;
  auto received = [&](const std::string& output) -> uint64_t {
    if (output == "mqtt") return lines_equal(mqtt_out, "m");
    if (output == "plc") return plc_verdicts(plc);
    return http.count(output.substr(5));
  };

  const runtime::NodeLibrary library = nodes::node_library();
  runtime::RunGraphInputs inputs;
  inputs.project = dir.path();
  const std::string doc = graph_doc(models, fps, mqtt_port, http.port(), plc.port());
  Tally tally;
  runtime::LiveRun live;

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  const auto every = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  auto line = [&](uint64_t run, const char* what) {
    std::string peers;
    for (const auto& o : kOutputs) peers += fmt::format(" {}={}", o, received(o));
    fmt::print("{:7.0f}s  rss {:6.1f} MiB  threads {:3}  run {:2} {:8}{}\n", elapsed(), rss_mib(), threads(), run, what, peers);
    std::fflush(stdout);
  };

  const long threads_before = threads();
  std::vector<double> warm_rss;
  std::vector<long> idle_threads;
  uint64_t run = 0;
  auto next_report = t0 + every(report_s);
  line(0, "idle");
  while (Clock::now() < end) {
    run = live.run_graph(library, inputs, doc, tally.sink());
    const auto started = Clock::now();
    const auto stop_at = std::min(end, started + every(restart_s));
    bool warm_taken = false;
    while (Clock::now() < stop_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (tally.error()) break;
      if (!warm_taken && Clock::now() >= started + every(warmup_s)) {
        warm_rss.push_back(rss_mib());
        warm_taken = true;
      }
      if (Clock::now() >= next_report) {
        line(run, "running");
        next_report += every(report_s);
      }
    }
    live.stop_graph();
    if (tally.error()) break;
    // Threads an output lets go end on their own within its stop allowance.
    std::this_thread::sleep_for(seconds(2));
    idle_threads.push_back(threads());
    line(run, "stopped");
  }

  // The peers take what was still on its way.
  uint64_t last_total = ~0ull;
  for (int i = 0; i < 50; ++i) {
    uint64_t total = 0;
    for (const auto& o : kOutputs) total += received(o);
    if (total == last_total) break;
    last_total = total;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  bool ok = true;
  fmt::print("\nsummary after {:.0f} s, {} runs\n", elapsed(), run);
  fmt::print("rss after each run's {:.0f} s warm-up (MiB):", warmup_s);
  for (double r : warm_rss) fmt::print(" {:.1f}", r);
  fmt::print("\n");
  if (warm_rss.size() >= 2) {
    const double growth = warm_rss.back() - warm_rss.front();
    const bool flat = growth <= bound_mib;
    ok &= flat;
    fmt::print("rss growth first to last run: {:+.1f} MiB (bound {} MiB): {}\n", growth, bound_mib, flat ? "ok" : "GREW");
  } else {
    fmt::print("rss growth: fewer than two runs, not judged\n");
  }
  fmt::print("threads before the first run {}; at each idle point:", threads_before);
  for (long t : idle_threads) fmt::print(" {}", t);
  const bool threads_flat = std::adjacent_find(idle_threads.begin(), idle_threads.end(), std::not_equal_to<>()) == idle_threads.end();
  ok &= threads_flat;
  fmt::print(": {}\n", threads_flat ? "ok" : "DIFFER");
  fmt::print("frames handled by the blocks over all runs:");
  for (const char* b : {"pics", "anomaly", "classify", "pixels", "view", "detect", "filter", "verdict", "detect_verdict"})
    fmt::print(" {}={}", b, tally.handled(b));
  fmt::print("\n");
  fmt::print("outputs (sent by the block, dropped as it counted, received by the peer):\n");
  for (const auto& o : kOutputs) {
    const uint64_t sent = tally.handled(o), dropped = tally.dropped(o), got = received(o);
    const bool kept = sent > 0 && got + dropped == sent;
    ok &= kept;
    fmt::print("  {:12} sent {:6}  dropped {:4}  received {:6}  {}\n", o, sent, dropped, got,
               kept ? "nothing lost" : (sent == 0 ? "NOTHING SENT" : "LOST"));
  }
  for (const auto& w : tally.warnings()) fmt::print("  warning {}\n", w);
  if (const auto e = tally.error()) {
    ok = false;
    fmt::print("run error: {}\n", *e);
  }
  fmt::print("{}\n", ok ? "soak: PASS" : "soak: FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return soak();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 2;
  }
}
