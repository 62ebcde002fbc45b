// A bounded soak of one inspection line (the graph: soak_graph.h). A live part, a looping Image
// Folder at a set rate, feeds Anomaly Detection, Classify, Pixel Classifier and Detect, logic
// blocks after them, and the network outputs against real loopback peers (mosquitto, an HTTP
// receiver, a libmodbus server). A finite part reads folders once per run into the file outputs,
// a diamond with a 30-block branch and a Train Model block.
//
// The graph is stopped and started again every SOAK_RESTART_SECONDS; resident memory and
// threads are printed every report interval. After each run every output's arrivals are counted
// against what was sent: the finite part must deliver everything, the live part may only lose
// what its blocks counted and warned as dropped. Exits non-zero when anything was lost, memory
// grew past the bound, threads differ between idle points, or a run ended with an error.
//
// Settings (environment): SOAK_MINUTES (30), SOAK_RESTART_SECONDS (180), SOAK_REPORT_SECONDS (30),
// SOAK_FPS (10), SOAK_RSS_GROWTH_MIB (16), SOAK_WARMUP_SECONDS (30).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "nodes/library.h"
#include "platform/memory.h"
#include "process_status.h"
#include "runtime/run_graph.h"
#include "soak_graph.h"
#include "soak_outputs.h"
#include "soak_peers.h"
#include "support/mosquitto.h"
#include "support/test_util.h"

namespace {

using namespace zorq;
using namespace zorq::soak;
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

// What the runs' events say, run by run: packets each block handled (its last statistics), its
// warnings, and the first error.
class Tally {
 public:
  runtime::NumberedSink sink() {
    return [this](uint64_t run, const runtime::RuntimeEvent& e) {
      std::lock_guard lock(mutex_);
      if (auto* s = e.as<runtime::RuntimeEvent::Stats>()) {
        for (const auto& st : s->nodes) handled_[run][st.node] = st.frames;
      } else if (auto* l = e.as<runtime::RuntimeEvent::Log>()) {
        if (l->level == runtime::LogLevel::Warn) warnings_[run][l->node].push_back(l->message);
      } else if (auto* st = e.as<runtime::RuntimeEvent::Stopped>()) {
        if (st->error && !error_) error_ = fmt::format("run {}: {}{}", run, st->node ? *st->node + ": " : "", *st->error);
      }
    };
  }
  uint64_t handled(uint64_t run, const std::string& node) {
    std::lock_guard lock(mutex_);
    return handled_[run][node];
  }
  // Items the block's warnings of the run count as dropped or unsent ("3 of 40 frames dropped").
  uint64_t dropped(uint64_t run, const std::string& node) {
    static const std::regex counted(R"((\d+) of (\d+) \w+ (dropped|could not be sent))");
    uint64_t n = 0;
    for (const std::string& w : warnings(run, node)) {
      std::smatch m;
      if (std::regex_search(w, m, counted)) n += std::stoull(m[1]);
    }
    return n;
  }
  // Warnings of the run's block that hold `text`.
  uint64_t warned(uint64_t run, const std::string& node, const std::string& text) {
    uint64_t n = 0;
    for (const std::string& w : warnings(run, node)) n += w.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> warnings(uint64_t run, const std::string& node) {
    std::lock_guard lock(mutex_);
    return warnings_[run][node];
  }
  std::map<std::string, std::vector<std::string>> warnings(uint64_t run) {
    std::lock_guard lock(mutex_);
    return warnings_[run];
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::map<std::string, uint64_t>> handled_;
  std::map<uint64_t, std::map<std::string, std::vector<std::string>>> warnings_;
  std::optional<std::string> error_;
};

// One output's counts in one run.
struct Count {
  uint64_t sent = 0, received = 0, dropped = 0;  // dropped: as the block counted and warned
  std::string note;                               // what is missing or wrong
};

// One output of the graph and its counts, run by run.
struct Output {
  std::string name;
  bool live = false;               // cut by the restart: drops the block counted are allowed
  std::vector<std::string> route;  // the blocks on its way, the output last; a loss shows how far each got
  std::function<Count(uint64_t run, const RunFiles&)> count;
  std::map<uint64_t, Count> runs;
};

bool kept(const Output& o, const Count& c) {
  if (c.sent == 0) return false;
  if (o.live) return c.received + c.dropped == c.sent;
  return c.received == c.sent && c.dropped == 0 && c.note.empty();
}

std::string verdict_text(const Output& o, const Count& c) {
  if (kept(o, c)) return c.dropped ? fmt::format("nothing lost ({} dropped, counted)", c.dropped) : "nothing lost";
  if (c.sent == 0) return "NOTHING SENT";
  if (c.received > c.sent) return fmt::format("MORE THAN SENT (+{})", c.received - c.sent);
  const uint64_t missing = c.sent - std::min(c.sent, c.received + (o.live ? c.dropped : 0));
  const std::string counted =
      c.dropped && !o.live ? fmt::format(" ({} dropped, counted, where nothing may drop)", c.dropped) : "";
  if (missing > 0 || !counted.empty()) return fmt::format("LOST {}{}", missing, counted);
  return "FAULTY";  // everything arrived, but the note says what is wrong with it
}

// The outputs the soak counts, in the order it prints them. A finite output was sent every
// picture of its folder; a live one what its block handled, and its peer's count since `base`
// is what arrived.
std::vector<Output> outputs(const Models& m, Tally& tally, const std::function<uint64_t(const std::string&)>& peer_count,
                            const std::map<std::string, uint64_t>& base) {
  const uint64_t n = m.part_count;
  using Read = std::function<Reading(const RunFiles&)>;
  std::vector<Output> list;
  auto finite = [&](std::string name, std::vector<std::string> route, Read read, uint64_t sent = 0) {
    const std::string block = route.back();
    list.push_back({std::move(name), false, std::move(route),
                    [&tally, read, block, sent = sent ? sent : n](uint64_t run, const RunFiles& f) {
                      const Reading r = read(f);
                      return Count{sent, r.received, tally.dropped(run, block), r.note};
                    },
                    {}});
  };
  const std::vector<std::string> judged = {"parts", "check", "judge"};
  auto with = [](std::vector<std::string> a, const std::string& b) {
    a.push_back(b);
    return a;
  };
  finite("verdicts csv", with(judged, "verdict_log"), [n](const RunFiles& f) {
    return frames_logged(f.verdicts(), {"pass", "fail"}, n);
  });
  finite("inspection rows", with(judged, "inspection"), [n](const RunFiles& f) { return read_inspection(f.inspection(), n).rows; });
  // Sent: the fail verdicts as the verdicts log has them; a fail without its picture is warned.
  list.push_back({"reject pictures", false, with(judged, "inspection"),
                  [&tally, n](uint64_t run, const RunFiles& f) {
                    const Inspection i = read_inspection(f.inspection(), n);
                    return Count{events_logged(f.verdicts(), "fail"), i.rejects.received,
                                 tally.warned(run, "inspection", "no picture found"), i.rejects.note};
                  },
                  {}});
  finite("snapshots", {"snap_pics", "snapshots"},
         [](const RunFiles& f) { return Reading{files_with_extension(f.snapshots(), ".jpg"), {}}; }, m.snap_count);
  finite("video frames", {"parts", "record"}, [](const RunFiles& f) { return video_frames(f.video()); });
  finite("contact sheet", {"parts", "sheet"}, [](const RunFiles& f) { return sheet_pictures(f.sheet(), kSheetWidth); });
  finite("dataset", {"parts", "collect"}, [](const RunFiles& f) { return dataset_pictures(f.dataset()); });
  finite("diamond csv", {"diamond_pics", "mask1", fmt::format("mask{}", kDiamondLength), "roi", "roi_log"},
         [n](const RunFiles& f) { return frames_logged(f.diamond(), {"roi"}, n); });
  finite("training", {"parts", "train_mask", "train"},
         [](const RunFiles& f) { return training_inputs(f.training(), f.model()); });
  for (const std::string o : {"mqtt", "plc", "hook_detect", "hook_class"})
    list.push_back({o, true, {o},
                    [&tally, peer_count, &base, o](uint64_t run, const RunFiles&) {
                      return Count{tally.handled(run, o), peer_count(o) - base.at(o), tally.dropped(run, o), {}};
                    },
                    {}});
  return list;
}

// One line per run with every output's "received/sent", a line per loss saying what went missing
// and how far along its way each block got, and the warnings of the blocks on the ways that lost
// or dropped.
void print_run(const std::vector<Output>& list, uint64_t run, double seconds_run, Tally& tally) {
  std::string line = fmt::format("  run {} after {:.0f} s:", run, seconds_run);
  std::vector<std::string> losses;
  std::set<std::string> explain;
  for (const Output& o : list) {
    const Count& c = o.runs.at(run);
    line += fmt::format("  {} {}/{}{}", o.name, c.received, c.sent, c.dropped ? fmt::format(" -{}", c.dropped) : "");
    if (c.dropped) explain.insert(o.route.back());
    if (kept(o, c)) continue;
    explain.insert(o.route.begin(), o.route.end());
    std::vector<std::string> handled;
    for (const auto& b : o.route) handled.push_back(fmt::format("{} {}", b, tally.handled(run, b)));
    losses.push_back(fmt::format("    {} {}: received {} of {}{}; handled: {}", verdict_text(o, c), o.name, c.received,
                                 c.sent, c.note.empty() ? "" : " (" + c.note + ")", fmt::join(handled, ", ")));
  }
  fmt::print("{}\n", line);
  for (const auto& l : losses) fmt::print("{}\n", l);
  for (const auto& [node, ws] : tally.warnings(run)) {
    if (!explain.count(node)) continue;
    // The last ones: a block's count of what it dropped comes at its end.
    const size_t from = ws.size() - std::min<size_t>(ws.size(), 3);
    if (from > 0) fmt::print("    warning {}: … {} earlier\n", node, from);
    for (size_t i = from; i < ws.size(); ++i) fmt::print("    warning {}: {}\n", node, ws[i]);
  }
  std::fflush(stdout);
}

bool print_summary(const std::vector<Output>& list) {
  bool ok = true;
  fmt::print("outputs over all runs (sent, received, dropped as the block counted it):\n");
  for (const Output& o : list) {
    Count total;
    std::vector<std::string> lost_in;
    for (const auto& [run, c] : o.runs) {
      total.sent += c.sent;
      total.received += c.received;
      total.dropped += c.dropped;
      if (total.note.empty()) total.note = c.note;
      if (!kept(o, c)) lost_in.push_back(std::to_string(run));
    }
    const bool all_kept = !o.runs.empty() && lost_in.empty();
    ok &= all_kept;
    const std::string result =
        o.runs.empty() ? "NOT COUNTED"
        : all_kept     ? verdict_text(o, total)
                       : fmt::format("{} (in run {})", kept(o, total) ? "LOST" : verdict_text(o, total),
                                     fmt::join(lost_in, ", "));
    fmt::print("  {:6} {:16} sent {:6}  received {:6}  dropped {:4}  {}\n", o.live ? "live" : "folder", o.name,
               total.sent, total.received, total.dropped, result);
  }
  return ok;
}

int run_soak() {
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
  const std::vector<std::string> peer_outputs = {"mqtt", "plc", "hook_detect", "hook_class"};
  auto received = [&](const std::string& output) -> uint64_t {
    if (output == "mqtt") return lines_equal(mqtt_out, "m");
    if (output == "plc") return plc_verdicts(plc);
    return http.count(output.substr(5));
  };
  auto peer_counts = [&] {
    std::map<std::string, uint64_t> counts;
    for (const auto& o : peer_outputs) counts[o] = received(o);
    return counts;
  };

  const runtime::NodeLibrary library = nodes::node_library();
  runtime::RunGraphInputs inputs;
  inputs.project = dir / "project";
  fs::create_directories(inputs.project);
  const fs::path tools = fs::path(ZORQ_SOURCE_DIR) / "resources/training";
  inputs.training = runtime::TrainingSetup{{tools, "/no/such/uv", dir / "training-data"}, {{tools / "recipes", "built-in"}}};
  const Ports ports{mqtt_port, http.port(), plc.port()};
  Tally tally;
  runtime::LiveRun live;
  std::map<std::string, uint64_t> base;  // the peers' counts when the run started
  std::vector<Output> counted = outputs(models, tally, received, base);

  const auto t0 = Clock::now();
  const auto every = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  const auto end = t0 + every(minutes * 60);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  auto line = [&](uint64_t run, const char* what) {
    std::string peers;
    for (const auto& [o, n] : peer_counts()) peers += fmt::format(" {}={}", o, n);
    fmt::print("{:7.0f}s  rss {:6.1f} MiB  threads {:3}  run {:2} {:8}{}\n", elapsed(), rss_mib(), threads(), run, what, peers);
    std::fflush(stdout);
  };

  const long threads_before = threads();
  std::vector<double> warm_rss;
  std::vector<long> idle_threads;
  uint64_t run = 0;
  auto next_report = t0 + every(report_s);
  line(0, "idle");
  // A run starts only with half a restart interval left, so the finite part has time to end.
  while (run == 0 || Clock::now() + every(restart_s / 2) < end) {
    const RunFiles files(dir / "runs" / std::to_string(run + 1));
    fs::create_directories(files.dir);
    base = peer_counts();
    run = live.run_graph(library, inputs, graph_doc(models, files, fps, ports), tally.sink());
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
    // As the studio does when a run stops: the kept pixel blocks and free heap go back.
    zorq::platform::release_free_memory();
    const double ran = std::chrono::duration<double>(Clock::now() - started).count();
    // Threads an output lets go end on their own within its stop allowance.
    std::this_thread::sleep_for(seconds(2));
    idle_threads.push_back(threads());
    // The peers take what was still on its way.
    std::map<std::string, uint64_t> last;
    for (int i = 0; i < 50; ++i) {
      const auto now = peer_counts();
      if (now == last) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    line(run, "stopped");
    for (Output& o : counted) o.runs[run] = o.count(run, files);
    print_run(counted, run, ran, tally);
    if (tally.error()) break;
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
  fmt::print("frames handled by the live blocks over all runs:");
  for (const char* b : {"pics", "anomaly", "classify", "pixels", "view", "detect", "filter", "verdict", "detect_verdict"}) {
    uint64_t n = 0;
    for (uint64_t r = 1; r <= run; ++r) n += tally.handled(r, b);
    fmt::print(" {}={}", b, n);
  }
  fmt::print("\n");
  ok &= print_summary(counted);
  if (const auto e = tally.error()) {
    ok = false;
    fmt::print("run error: {}\n", *e);
  }
  fmt::print("{}\n", ok ? "soak: PASS" : "soak: FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The child that counts a video's frames (soak_outputs.h).
    if (argc == 3 && argv[1] == zorq::soak::kVideoFramesFlag) {
      const zorq::soak::Reading r = zorq::soak::decode_video_frames(argv[2]);
      fmt::print("{}\n{}", r.received, r.note);
      return 0;
    }
    zorq::platform::tune_allocator();  // as the studio does at start-up
    return run_soak();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 2;
  }
}
