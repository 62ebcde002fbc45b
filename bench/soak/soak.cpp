// A bounded soak of the runtime in one process against loopback peers, in rounds of three runs
// at once (the graphs: soak_graph.h). The live run plays an RTSP stream the soak serves on
// 127.0.0.1 into Anomaly Detection, Classify, Pixel Classifier and Detect, logic blocks after
// them, and the network outputs against real peers (mosquitto, an HTTP receiver, a libmodbus
// server); its queues drop. The finite run reads folders once into the file outputs, a diamond
// with a 30-block branch, a Train Model block, the sparse branch and the good-batch inspection
// line (Full-HD pictures). The camera run is Many Cameras with two Full-HD test patterns into
// GrabCut, stopped under load.
//
// Before the rounds, the sparse branch and the good-batch line each run alone on 100 and on 500
// pictures: the peak resident memory of the larger batch must stay within 1.2 times that of
// the smaller one, or pictures pile up somewhere.
//
// Every SOAK_RESTART_SECONDS a round ends: the camera run is stopped (within the stop bound),
// the stream goes away like a camera losing power and, once nothing moves any more, the live
// run is stopped; then the next round starts. Resident memory and threads are printed every
// report interval and taken at each idle point between rounds. After each round every output's
// arrivals are counted against what was sent: the finite run must deliver everything; each live
// output must account for every frame the stream sent, arrived or counted as let go by a block
// on its way. Exits non-zero when anything was lost, a larger batch took more memory than the
// bound, memory at the idle points grew past the bound, threads differ between idle points, the
// camera run's stop took longer than the stop bound, or a run ended with an error.
//
// Settings (environment): SOAK_MINUTES (30), SOAK_RESTART_SECONDS (180), SOAK_REPORT_SECONDS (30),
// SOAK_RSS_GROWTH_MIB (16), SOAK_WARMUP_SECONDS (30), SOAK_STOP_SECONDS (10).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "media/rtsp_process.h"
#include "nodes/library.h"
#include "platform/memory.h"
#include "process_status.h"
#include "runtime/run_graph.h"
#include "soak_counts.h"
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
double peak_mib() { return double(bench::status_kb("VmHWM:")) / 1024.0; }
long threads() { return bench::status_kb("Threads:"); }

// This process's threads by name.
std::map<std::string, long> thread_names() {
  std::map<std::string, long> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name = test::read_file(task.path() / "comm");
    while (name.ends_with('\n')) name.pop_back();
    ++names[name];
  }
  return names;
}
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
Clock::duration every(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// Waits (bounded) for the run's stopped event, which follows its last statistics.
bool wait_ended(Tally& tally, uint64_t run, double limit_s) {
  return test::eventually([&] { return tally.ended(run); }, every(limit_s));
}

// The peak memory of each shape alone on the small batch and the large one. One run's peak
// varies by some 15% with how far the folder's parallel reading got ahead, so each batch runs
// three times, the two sizes in turn, and the lowest peaks are compared: pictures that pile up
// raise every run's peak.
bool check_batch_memory(const runtime::NodeLibrary& library, const runtime::RunGraphInputs& inputs, const Models& m,
                        const fs::path& dir) {
  constexpr double kBound = 1.2;
  constexpr int kRuns = 3;
  fmt::print("peak resident memory of each shape alone, lowest of {} runs on {} and on {} Full-HD pictures (bound {}x):\n",
             kRuns, m.batch_count, m.large_batch_count, kBound);
  bool ok = true;
  const std::vector<Shape> shapes = {{"sparse branch", ""}, {"good batch fail", "fail"}, {"good batch none", "none"}};
  for (const Shape& shape : shapes) {
    std::map<uint64_t, double> lowest;
    bool whole = true;
    for (int k = 0; k < kRuns; ++k)
      for (const auto& [folder, count] : {std::pair{m.batch, m.batch_count}, std::pair{m.large_batch, m.large_batch_count}}) {
        const RunFiles files(dir / "batch-memory" /
                             fmt::format("{}-{}-{}", shape.save.empty() ? "sparse" : shape.save, count, k + 1));
        fs::create_directories(files.dir);
        Tally tally;
        Output out = shape_output(shape, count, tally);
        runtime::LiveRun run;
        zorq::platform::release_free_memory();
        bench::reset_peak();
        const auto started = Clock::now();
        const uint64_t number = run.run_graph(library, inputs, shape_graph_doc(shape, folder, files), tally.sink());
        const bool ended = wait_ended(tally, number, 300);
        run.stop_graph();
        const double peak = peak_mib();
        lowest[count] = lowest.count(count) ? std::min(lowest[count], peak) : peak;
        out.runs[number] = out.count(number, files);
        print_run(fmt::format("{} pictures, {:.0f} s, peak {:.1f} MiB{}", count, since(started), peak,
                              ended ? "" : ", DID NOT END: stopped after 300 s"),
                  {out}, number);
        whole &= ended && kept(out, out.runs[number]) && !tally.error();
        if (const auto e = tally.error()) fmt::print("    run error: {}\n", *e);
      }
    const double small = lowest[m.batch_count], large = lowest[m.large_batch_count];
    const bool flat = large <= kBound * small;
    ok &= flat && whole;
    fmt::print("  {}: peak {:.1f} MiB on {}, {:.1f} MiB on {} ({:.2f}x): {}\n", shape.name, small, m.batch_count, large,
               m.large_batch_count, large / small, !whole ? "LOST" : flat ? "ok" : "GREW");
  }
  std::fflush(stdout);
  return ok;
}

// Waits until neither the run's blocks nor the peers have moved for a few seconds (its
// statistics come every second); false when that did not happen within the limit.
bool settle(Tally& tally, uint64_t run, const std::function<std::map<std::string, uint64_t>()>& peers) {
  const auto still_for = seconds(3), limit = seconds(60);
  const auto start = Clock::now();
  auto last = std::make_pair(tally.moved(run), peers());
  auto still_since = Clock::now();
  while (Clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto now = std::make_pair(tally.moved(run), peers());
    if (now != last) {
      last = std::move(now);
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= still_for) {
      return true;
    }
  }
  return false;
}

// One round of the camera run: what Many Cameras sent, what GrabCut handled and what the
// Stop let go before it, and how long the Stop took.
struct CameraRound {
  uint64_t sent = 0, handled = 0, stopped = 0;
  double stop_s = 0;
  // Pulled from a camera and on its way into the queue the Stop closed: at most one per camera.
  uint64_t on_the_way() const { return sent - std::min(sent, handled + stopped); }
  bool ok(double bound_s) const {
    return handled > 0 && sent >= handled + stopped && on_the_way() <= kCameras && stop_s <= bound_s;
  }
};

int run_soak() {
  const double minutes = setting("SOAK_MINUTES", 30), restart_s = setting("SOAK_RESTART_SECONDS", 180),
               report_s = setting("SOAK_REPORT_SECONDS", 30), bound_mib = setting("SOAK_RSS_GROWTH_MIB", 16),
               warmup_s = std::min(setting("SOAK_WARMUP_SECONDS", 30), restart_s / 2),
               stop_bound_s = setting("SOAK_STOP_SECONDS", 10);
  set_log_filter("warn");
  test::TempDir dir;
  fmt::print("soak: {} min, restart every {} s, report every {} s, memory bound {} MiB, stop bound {} s\n", minutes,
             restart_s, report_s, bound_mib, stop_bound_s);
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
  auto peer_counts = [&] {
    std::map<std::string, uint64_t> counts;
    for (const auto& o : kPeerOutputs) counts[o] = received(o);
    return counts;
  };

  const runtime::NodeLibrary library = nodes::node_library();
  runtime::RunGraphInputs inputs;
  inputs.project = dir / "project";
  fs::create_directories(inputs.project);
  const fs::path tools = fs::path(ZORQ_SOURCE_DIR) / "resources/training";
  inputs.training = runtime::TrainingSetup{{tools, "/no/such/uv", dir / "training-data"}, {{tools / "recipes", "built-in"}}};
  const Ports ports{mqtt_port, http.port(), plc.port()};

  const long threads_before = threads();
  bool ok = check_batch_memory(library, inputs, models, dir.path());
  zorq::platform::release_free_memory();

  // Each graph is a LiveRun of its own; each numbers its runs 1, 2…, one per round.
  Tally live_tally, finite_tally, camera_tally;
  runtime::LiveRun live, finite, cameras;
  std::map<std::string, uint64_t> base;  // the peers' counts when the round started
  std::vector<Output> counted_finite = finite_outputs(models, finite_tally);
  std::vector<Output> counted_live = live_outputs(live_tally, received, base);
  std::vector<CameraRound> camera_rounds;

  const auto t0 = Clock::now();
  const auto end = t0 + every(minutes * 60);
  auto line = [&](uint64_t round, const char* what) {
    std::string peers;
    for (const auto& [o, n] : peer_counts()) peers += fmt::format(" {}={}", o, n);
    fmt::print("{:7.0f}s  rss {:6.1f} MiB  threads {:3}  round {:2} {:8}{}\n", since(t0), rss_mib(), threads(), round, what,
               peers);
    std::fflush(stdout);
  };
  auto any_error = [&] { return live_tally.error() || finite_tally.error() || camera_tally.error(); };

  std::vector<double> warm_rss, peak_rss, idle_rss;
  std::vector<long> idle_threads;
  std::map<std::string, long> first_idle_names, last_idle_names;
  uint64_t round = 0;
  auto next_report = t0 + every(report_s);
  line(0, "idle");
  // A round starts only with half a restart interval left, so the finite run has time to end.
  while (round == 0 || Clock::now() + every(restart_s / 2) < end) {
    const RunFiles files(dir / "runs" / std::to_string(round + 1));
    fs::create_directories(files.dir);
    auto stream = std::make_unique<media::test::RtspProcess>(ZORQ_RTSP_SERVE);
    base = peer_counts();
    bench::reset_peak();
    round = live.run_graph(library, inputs, live_graph_doc(models, stream->url("/test"), ports), live_tally.sink());
    finite.run_graph(library, inputs, finite_graph_doc(models, files), finite_tally.sink());
    cameras.run_graph(library, inputs, camera_graph_doc(models), camera_tally.sink());
    const auto started = Clock::now();
    const auto stop_at = std::min(end, started + every(restart_s));
    std::optional<double> finite_s;
    bool warm_taken = false;
    while (Clock::now() < stop_at && !any_error()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!finite_s && finite_tally.ended(round)) {
        finite.stop_graph();
        finite_s = since(started);
      }
      // Taken once the finite run is over, so its pictures in flight do not count.
      if (!warm_taken && finite_s && Clock::now() >= started + every(warmup_s)) {
        warm_rss.push_back(rss_mib());
        warm_taken = true;
      }
      if (Clock::now() >= next_report) {
        line(round, "running");
        next_report += every(report_s);
      }
    }
    if (!finite_s) finite.stop_graph();  // its outputs show what it had not done
    if (!warm_taken) warm_rss.push_back(rss_mib());

    // The camera run is stopped under full load.
    const auto stopping = Clock::now();
    cameras.stop_graph();
    CameraRound cams;
    cams.stop_s = since(stopping);
    wait_ended(camera_tally, round, 10);
    cams.sent = camera_tally.handled(round, "cameras");
    cams.handled = camera_tally.handled(round, "cut");
    cams.stopped = camera_tally.stopped(round, "cut");
    camera_rounds.push_back(cams);

    // The stream goes away; once what it sent has gone through, the live run is stopped.
    stream->kill();
    const bool settled = settle(live_tally, round, peer_counts);
    live.stop_graph();
    wait_ended(live_tally, round, 10);
    peak_rss.push_back(peak_mib());
    // As the studio does when a run stops: the kept pixel blocks and free heap go back.
    zorq::platform::release_free_memory();
    const double ran = since(started);
    // Threads an output lets go end on their own within its stop allowance.
    std::this_thread::sleep_for(seconds(2));
    idle_threads.push_back(threads());
    idle_rss.push_back(rss_mib());
    (round == 1 ? first_idle_names : last_idle_names) = thread_names();
    // The peers take what was still on its way.
    std::map<std::string, uint64_t> last;
    for (int i = 0; i < 50; ++i) {
      const auto now = peer_counts();
      if (now == last) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    line(round, "stopped");
    for (Output& o : counted_finite) o.runs[round] = o.count(round, files);
    for (Output& o : counted_live) o.runs[round] = o.count(round, files);
    print_run(fmt::format("round {} after {:.0f} s, finite run {}", round, ran,
                          finite_s ? fmt::format("ended after {:.0f} s", *finite_s) : std::string("DID NOT END")),
              counted_finite, round);
    print_run(fmt::format("live run, stream sent {}{}", live_tally.handled(round, "stream"),
                          settled ? "" : ", NOT SETTLED within 60 s of the stream's end"),
              counted_live, round);
    ok &= settled;
    fmt::print("  camera run: sent {}, GrabCut handled {} (slowest {:.0f} ms a picture), {} let go by the stop, {} on the "
               "way; stop took {:.2f} s: {}\n",
               cams.sent, cams.handled, camera_tally.slowest_ms(round, "cut"), cams.stopped, cams.on_the_way(), cams.stop_s,
               cams.ok(stop_bound_s) ? "ok" : "FAULTY");
    fmt::print("  queue growths: finite run {}, camera run {}\n", finite_tally.growths(round), camera_tally.growths(round));
    std::fflush(stdout);
    if (any_error()) break;
  }

  fmt::print("\nsummary after {:.0f} s, {} rounds\n", since(t0), round);
  // Running, the camera run's Full-HD pictures in flight make the resident memory vary by a
  // hundred MiB; idle, with every run stopped and the free heap given back, it shows what stays.
  auto print_mib = [](const char* what, const std::vector<double>& values) {
    fmt::print("{} (MiB):", what);
    for (double r : values) fmt::print(" {:.1f}", r);
    fmt::print("\n");
  };
  print_mib(fmt::format("rss after each round's {:.0f} s warm-up", warmup_s).c_str(), warm_rss);
  print_mib("peak rss of each round", peak_rss);
  print_mib("rss at each idle point", idle_rss);
  if (idle_rss.size() >= 2) {
    const double growth = idle_rss.back() - idle_rss.front();
    const bool flat = growth <= bound_mib;
    ok &= flat;
    fmt::print("rss growth first to last idle point: {:+.1f} MiB (bound {} MiB): {}\n", growth, bound_mib,
               flat ? "ok" : "GREW");
  } else {
    fmt::print("rss growth: fewer than two rounds, not judged\n");
  }
  fmt::print("threads before the first run {}; at each idle point:", threads_before);
  for (long t : idle_threads) fmt::print(" {}", t);
  const bool threads_flat = std::adjacent_find(idle_threads.begin(), idle_threads.end(), std::not_equal_to<>()) == idle_threads.end();
  ok &= threads_flat;
  fmt::print(": {}\n", threads_flat ? "ok" : "DIFFER");
  if (!threads_flat) {
    std::map<std::string, long> change = last_idle_names;
    for (const auto& [name, n] : first_idle_names) change[name] -= n;
    for (const auto& [name, n] : change)
      if (n) fmt::print("  threads named {}: {:+} from the first idle point to the last\n", name, n);
  }
  fmt::print("the live blocks over all rounds, handled (let go):");
  for (const char* b : {"stream", "anomaly", "classify", "pixels", "view", "detect", "filter", "verdict", "detect_verdict"}) {
    uint64_t n = 0, let_go = 0;
    for (uint64_t r = 1; r <= round; ++r) {
      n += live_tally.handled(r, b);
      let_go += live_tally.skipped(r, b) + live_tally.stopped(r, b);
    }
    fmt::print(" {}={} ({})", b, n, let_go);
  }
  fmt::print("\n");
  ok &= print_summary(counted_finite);
  ok &= print_summary(counted_live);
  const bool cameras_ok = std::all_of(camera_rounds.begin(), camera_rounds.end(), [&](const CameraRound& c) { return c.ok(stop_bound_s); });
  ok &= cameras_ok && !camera_rounds.empty();
  double slowest = 0;
  uint64_t cut = 0;
  for (const CameraRound& c : camera_rounds) {
    slowest = std::max(slowest, c.stop_s);
    cut += c.handled;
  }
  fmt::print("camera run: GrabCut handled {} pictures over all rounds; slowest stop {:.2f} s (bound {} s): {}\n", cut,
             slowest, stop_bound_s, cameras_ok ? "ok" : "FAULTY");
  for (Tally* t : {&live_tally, &finite_tally, &camera_tally})
    if (const auto e = t->error()) {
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
