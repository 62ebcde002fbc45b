/*
 * Turns a run's events into per-block counts and judges from them whether each output received
 * what was sent to it. A Tally collects statistics, warnings and errors from its sink, keyed by
 * run number and block name. An Output pairs a route of block names with a count function, which
 * sets that Tally's numbers against what reached the files or the peers. The caller first lets a
 * run end, then stores the result of count in the output's runs, and only then prints the run or
 * the summary, which read those stored counts. A Tally must outlive its sink and the outputs built
 * on it, since they hold references to it.
 */
#include "soak_counts.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "soak_outputs.h"

namespace zorq::soak {

// One lock covers the whole event, so a reader polling from another thread while the run is going
// never sees half of an update.
runtime::NumberedSink Tally::sink() {
  return [this](uint64_t run, const runtime::RuntimeEvent& e) {
    // Picks the numbers out of a stop message: "3 pictures and 2 results not processed: the run
    // was stopped" adds 3 and then 2 to the block's stopped count.
    static const std::regex stopped_items(R"((\d+) (picture|result)s?)");
    std::lock_guard lock(mutex_);
    if (auto* s = e.as<runtime::RuntimeEvent::Stats>()) {
      for (const auto& st : s->nodes) {
        Block& b = runs_[run][st.node];
        // Statistics replace the earlier values instead of adding to them, so the last event of a
        // run decides its counts. The slowest time alone is kept as a maximum over all events.
        b.handled = st.frames;
        b.skipped = st.skipped;
        b.growths = st.queue_growths;
        b.slowest_ms = std::max(b.slowest_ms, double(st.busy_ms));
      }
    } else if (auto* l = e.as<runtime::RuntimeEvent::Log>()) {
      // Warnings are stored word for word because dropped() and warned() read their numbers out of
      // the text later. A change in a block's wording therefore changes the counts.
      if (l->level == runtime::LogLevel::Warn) runs_[run][l->node].warnings.push_back(l->message);
      if (l->message.ends_with("not processed: the run was stopped"))
        for (auto it = std::sregex_iterator(l->message.begin(), l->message.end(), stopped_items);
             it != std::sregex_iterator(); ++it)
          runs_[run][l->node].stopped += std::stoull((*it)[1]);
    } else if (auto* st = e.as<runtime::RuntimeEvent::Stopped>()) {
      // A run that failed counts as ended too, so waiting for the end does not hang on an error.
      // The first error is kept and later ones do not replace it.
      ended_[run] = true;
      if (st->error && !error_) error_ = fmt::format("run {}: {}{}", run, st->node ? *st->node + ": " : "", *st->error);
    }
  };
}

// Looking up an unknown run or block creates an empty entry and gives 0, which is why even the
// readers need the lock. A misspelt block name thus reads as a block that did nothing.
uint64_t Tally::handled(uint64_t run, const std::string& node) {
  std::lock_guard lock(mutex_);
  return runs_[run][node].handled;
}

uint64_t Tally::skipped(uint64_t run, const std::string& node) {
  std::lock_guard lock(mutex_);
  return runs_[run][node].skipped;
}

uint64_t Tally::stopped(uint64_t run, const std::string& node) {
  std::lock_guard lock(mutex_);
  return runs_[run][node].stopped;
}

// Adds up the first number of each matching warning: "5 of 100 pictures dropped" counts 5. No lock
// is taken here, because warnings() takes it and locking a std::mutex twice in one thread is
// undefined.
uint64_t Tally::dropped(uint64_t run, const std::string& node) {
  static const std::regex counted(R"((\d+) of (\d+) \w+ (dropped|could not be sent))");
  uint64_t n = 0;
  for (const std::string& w : warnings(run, node)) {
    std::smatch m;
    if (std::regex_search(w, m, counted)) n += std::stoull(m[1]);
  }
  return n;
}

// Counts warnings that contain the text, one for each warning however often the text occurs in it.
uint64_t Tally::warned(uint64_t run, const std::string& node, const std::string& text) {
  uint64_t n = 0;
  for (const std::string& w : warnings(run, node)) n += w.find(text) != std::string::npos;
  return n;
}

// Returns a copy, so the caller can go through it without the lock while further events arrive.
std::vector<std::string> Tally::warnings(uint64_t run, const std::string& node) {
  std::lock_guard lock(mutex_);
  return runs_[run][node].warnings;
}

std::map<std::string, std::vector<std::string>> Tally::warnings(uint64_t run) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [node, b] : runs_[run])
    if (!b.warnings.empty()) out[node] = b.warnings;
  return out;
}

double Tally::slowest_ms(uint64_t run, const std::string& node) {
  std::lock_guard lock(mutex_);
  return runs_[run][node].slowest_ms;
}

// Summed over all blocks of the run, as each block reports its own queue.
uint64_t Tally::growths(uint64_t run) {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (const auto& [node, b] : runs_[run]) n += b.growths;
  return n;
}

// Useful only for noticing change between two calls: a picture that passes three blocks adds 3, so
// the sum is no count of pictures.
uint64_t Tally::moved(uint64_t run) {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (const auto& [node, b] : runs_[run]) n += b.handled + b.skipped;
  return n;
}

bool Tally::ended(uint64_t run) {
  std::lock_guard lock(mutex_);
  return ended_[run];
}

std::optional<std::string> Tally::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

// An output with nothing sent is never kept, so a run that did no work cannot count as a success.
// A live output may drop as long as the sum is exact, and a surplus fails as a shortfall does. A
// file output may neither drop nor carry a note.
bool kept(const Output& o, const Count& c) {
  if (c.sent == 0) return false;
  if (o.live) return c.received + c.dropped == c.sent;
  return c.received == c.sent && c.dropped == 0 && c.note.empty();
}

namespace {

// The order of the tests matters: the surplus is ruled out before the unsigned subtraction for the
// missing ones, which would wrap otherwise.
std::string verdict_text(const Output& o, const Count& c) {
  if (kept(o, c)) return c.dropped ? fmt::format("nothing lost ({} dropped, counted)", c.dropped) : "nothing lost";
  if (c.sent == 0) return "NOTHING SENT";
  // Drops explain a gap only for a live output. With 100 sent, 90 received and 13 dropped it has
  // 103 accounted for, "MORE THAN SENT (+3)". A file output with 97 received and 3 dropped is
  // "LOST 3", with the drops named.
  const uint64_t arrived = c.received + (o.live ? c.dropped : 0);
  if (arrived > c.sent) return fmt::format("MORE THAN SENT (+{})", arrived - c.sent);
  const uint64_t missing = c.sent - arrived;
  const std::string counted =
      c.dropped && !o.live ? fmt::format(" ({} dropped, counted, where nothing may drop)", c.dropped) : "";
  // A file output that received everything but also reports drops ends here too, as "LOST 0" with
  // the drops behind it.
  if (missing > 0 || !counted.empty()) return fmt::format("LOST {}{}", missing, counted);
  return "FAULTY";  // everything arrived, but the note says what is wrong with it
}

// Takes the list by value, so the caller's route prefix stays as it was and can be extended again
// for the next output.
std::vector<std::string> with(std::vector<std::string> a, const std::string& b) {
  a.push_back(b);
  return a;
}

// An output of the finite graph: sent what its folder holds, unless `sent` says otherwise.
Output finite(std::string name, std::vector<std::string> route, Tally& tally, uint64_t sent,
              std::function<Reading(const RunFiles&)> read) {
  // Copied before the route is moved into the output on the next line. The last block of the route
  // is the one whose warnings tell the drops.
  const std::string block = route.back();
  Output o{std::move(name), false, std::move(route), &tally, {}, {}};
  o.count = [&tally, read = std::move(read), block, sent](uint64_t run, const RunFiles& f) {
    const Reading r = read(f);
    return Count{sent, r.received, tally.dropped(run, block), 0, r.note};
  };
  return o;
}

}  // namespace

// An empty save selects the sparse branch, any other value the good-batch line with that setting.
// The same function serves the batches run alone and the finite graph.
Output shape_output(const Shape& shape, uint64_t count, Tally& tally) {
  if (shape.save.empty()) {
    // Sent: the rows of the frames the Rate Limit passes. Every other picture is skipped by the
    // pairing, and handled and skipped together are every picture of the folder.
    Output o{shape.name, false, {"sparse_pics", "sparse_gate", "sparse_mask", "sparse_roi", "sparse_log"}, &tally, {}, {}};
    o.count = [&tally, count](uint64_t run, const RunFiles& f) {
      const std::vector<uint64_t> expected = frames_every(count, kSparseEvery);
      const Reading r = frames_logged(f.sparse(), {"roi"}, expected);
      // The skipped number is only shown; kept() does not look at it. What ties it to the total is
      // the check on handled plus skipped below.
      Count c{expected.size(), r.received, tally.dropped(run, "sparse_log"), tally.skipped(run, "sparse_roi"), r.note};
      const uint64_t sent = tally.handled(run, "sparse_pics"), handled = tally.handled(run, "sparse_roi");
      auto note = [&c](const std::string& text) { c.note += (c.note.empty() ? "" : "; ") + text; };
      if (sent != count) note(fmt::format("the folder sent {} of {}", sent, count));
      // Catches pictures that vanish without touching the expected rows: with 100 sent, 50 handled
      // and 49 skipped, the log may be complete, yet the note makes kept() fail.
      if (handled + c.skipped != sent)
        note(fmt::format("ROI Statistics handled {} and skipped {} of {} sent", handled, c.skipped, sent));
      return c;
    };
    return o;
  }
  const auto id = [&](const char* what) { return fmt::format("good_{}_{}", what, shape.save); };
  Output o = finite(shape.name, {id("pics"), id("mask"), id("blobs"), id("judge"), id("log")}, tally, count,
                    [count, save = shape.save](const RunFiles& f) {
                      const Inspection i = read_inspection(f.good_batch(save), count);
                      Reading r = i.rows;
                      // Failed parts do not change the row count, so they are put in the note,
                      // which is enough to make the output fail.
                      if (i.fails)
                        r.note += fmt::format("{}{} parts failed in a batch of good ones", r.note.empty() ? "" : "; ", i.fails);
                      return r;
                    });
  return o;
}

std::vector<Output> finite_outputs(const Models& m, Tally& tally) {
  const uint64_t n = m.part_count;
  std::vector<Output> list;
  const std::vector<std::string> judged = {"parts", "check", "judge"};
  list.push_back(finite("verdicts csv", with(judged, "verdict_log"), tally, n,
                        [n](const RunFiles& f) { return frames_logged(f.verdicts(), {"pass", "fail"}, n); }));
  list.push_back(finite("inspection rows", with(judged, "inspection"), tally, n,
                        [n](const RunFiles& f) { return read_inspection(f.inspection(), n).rows; }));
  // Sent: the fail verdicts as the verdicts log has them; a fail without its picture is warned.
  list.push_back({"reject pictures", false, with(judged, "inspection"), &tally,
                  [&tally, n](uint64_t run, const RunFiles& f) {
                    const Inspection i = read_inspection(f.inspection(), n);
                    // The verdicts log of the same run supplies the number sent, so that file must
                    // be complete before this is called. Without a single fail verdict the output
                    // reads "NOTHING SENT" and is not kept.
                    return Count{events_logged(f.verdicts(), "fail"), i.rejects.received,
                                 tally.warned(run, "inspection", "no picture found"), 0, i.rejects.note};
                  },
                  {}});
  list.push_back(finite("snapshots", {"snap_pics", "snapshots"}, tally, m.snap_count,
                        [](const RunFiles& f) { return Reading{files_with_extension(f.snapshots(), ".jpg"), {}}; }));
  list.push_back(finite("video frames", {"parts", "record"}, tally, n, [](const RunFiles& f) { return video_frames(f.video()); }));
  list.push_back(finite("contact sheet", {"parts", "sheet"}, tally, n,
                        [](const RunFiles& f) { return sheet_pictures(f.sheet(), kSheetWidth); }));
  list.push_back(finite("dataset", {"parts", "collect"}, tally, n, [](const RunFiles& f) { return dataset_pictures(f.dataset()); }));
  // The route names just the first and the last mask of the long branch, enough to see in a loss
  // report whether pictures got through it.
  list.push_back(finite("diamond csv", {"diamond_pics", "mask1", fmt::format("mask{}", kDiamondLength), "roi", "roi_log"},
                        tally, n, [n](const RunFiles& f) { return frames_logged(f.diamond(), {"roi"}, n); }));
  list.push_back(finite("training", {"parts", "train_mask", "train"}, tally, n,
                        [](const RunFiles& f) { return training_inputs(f.training(), f.model()); }));
  list.push_back(shape_output({"sparse rows", ""}, m.batch_count, tally));
  for (const std::string& save : kGoodBatchSaves)
    list.push_back(shape_output({"good batch " + save, save}, m.batch_count, tally));
  return list;
}

// The base counts are held by reference and read when an output is counted. The caller refreshes
// them as a round starts, and must count that round before refreshing them again.
std::vector<Output> live_outputs(Tally& tally, const PeerCount& peer_count, const std::map<std::string, uint64_t>& base) {
  const std::map<std::string, std::vector<std::string>> routes = {
      {"mqtt", {"stream", "anomaly", "verdict", "mqtt"}},
      {"plc", {"stream", "anomaly", "verdict", "plc"}},
      {"hook_detect", {"stream", "detect", "filter", "detect_verdict", "hook_detect"}},
      {"hook_class", {"stream", "classify", "hook_class"}},
  };
  std::vector<Output> list;
  for (const std::string& o : kPeerOutputs) {
    const std::vector<std::string>& route = routes.at(o);
    // Sent: every frame the stream sent. Each block on the way counts what it let go; the
    // output counts what it could not send.
    list.push_back({o, true, route, &tally,
                    [&tally, peer_count, &base, o, route](uint64_t run, const RunFiles&) {
                      // Peers count on across rounds, so the base is taken off: 40 before and 130
                      // now means 90 received.
                      Count c{tally.handled(run, route.front()), peer_count(o) - base.at(o), tally.dropped(run, o), 0, {}};
                      // Starts at 1 because the first block is the source, whose handled count is
                      // the number sent. With 100 sent and 90 received, 7 skipped at one block and
                      // 3 stopped at another make up the 100.
                      for (size_t i = 1; i < route.size(); ++i) c.dropped += tally.skipped(run, route[i]) + tally.stopped(run, route[i]);
                      return c;
                    },
                    {}});
  }
  return list;
}

void print_run(const std::string& title, const std::vector<Output>& list, uint64_t run) {
  std::string line = fmt::format("  {}:", title);
  std::vector<std::string> losses;
  // Outputs share blocks, so the names go into a set for each tally and a block's warnings are
  // printed once.
  std::map<Tally*, std::set<std::string>> explain;
  for (const Output& o : list) {
    // Throws when the run has not been counted for this output yet.
    const Count& c = o.runs.at(run);
    line += fmt::format("  {} {}/{}{}{}", o.name, c.received, c.sent, c.dropped ? fmt::format(" -{}", c.dropped) : "",
                        c.skipped ? fmt::format(" ({} skipped)", c.skipped) : "");
    // Drops are explained even when the output is kept. A live output may have lost frames at any
    // block after the source, a file output reports drops from its last block.
    if (c.dropped) explain[o.tally].insert(o.route.begin() + (o.live ? 1 : ptrdiff_t(o.route.size()) - 1), o.route.end());
    if (kept(o, c)) continue;
    explain[o.tally].insert(o.route.begin(), o.route.end());
    std::vector<std::string> handled;
    for (const auto& b : o.route) {
      const uint64_t skipped = o.tally->skipped(run, b), stopped = o.tally->stopped(run, b);
      handled.push_back(fmt::format("{} {}{}{}", b, o.tally->handled(run, b), skipped ? fmt::format(" (skipped {})", skipped) : "",
                                    stopped ? fmt::format(" (stopped {})", stopped) : ""));
    }
    losses.push_back(fmt::format("    {} {}: received {} of {}{}; handled: {}", verdict_text(o, c), o.name, c.received,
                                 c.sent, c.note.empty() ? "" : " (" + c.note + ")", fmt::join(handled, ", ")));
  }
  fmt::print("{}\n", line);
  for (const auto& l : losses) fmt::print("{}\n", l);
  for (const auto& [tally, nodes] : explain)
    for (const auto& [node, ws] : tally->warnings(run)) {
      if (!nodes.count(node)) continue;
      // The last ones: a block's count of what it dropped comes at its end.
      const size_t from = ws.size() - std::min<size_t>(ws.size(), 3);
      // With 10 warnings this says 7 earlier and prints the last 3; with 3 or fewer it prints them
      // all.
      if (from > 0) fmt::print("    warning {}: … {} earlier\n", node, from);
      for (size_t i = from; i < ws.size(); ++i) fmt::print("    warning {}: {}\n", node, ws[i]);
    }
  std::fflush(stdout);
}

bool print_summary(const std::vector<Output>& list) {
  bool ok = true;
  fmt::print("outputs over all runs (sent, received, dropped as the blocks counted it):\n");
  for (const Output& o : list) {
    Count total;
    std::vector<std::string> lost_in;
    for (const auto& [run, c] : o.runs) {
      total.sent += c.sent;
      total.received += c.received;
      total.dropped += c.dropped;
      total.skipped += c.skipped;
      if (total.note.empty()) total.note = c.note;
      // Each run is judged by itself, because a shortfall in one run and a surplus in another
      // cancel out in the totals.
      if (!kept(o, c)) lost_in.push_back(std::to_string(run));
    }
    const bool all_kept = !o.runs.empty() && lost_in.empty();
    ok &= all_kept;
    // For that same reason totals can look kept although a run was not: 98 and then 102 of 100 add
    // up to 200 of 200. Such an output is called "LOST" with its runs listed. An output without
    // any counted run fails as well.
    const std::string result =
        o.runs.empty() ? "NOT COUNTED"
        : all_kept     ? verdict_text(o, total)
                       : fmt::format("{} (in run {})", kept(o, total) ? "LOST" : verdict_text(o, total),
                                     fmt::join(lost_in, ", "));
    fmt::print("  {:6} {:16} sent {:6}  received {:6}  dropped {:5}{}  {}\n", o.live ? "live" : "folder", o.name,
               total.sent, total.received, total.dropped, total.skipped ? fmt::format("  skipped {:5}", total.skipped) : "",
               result);
  }
  return ok;
}

}  // namespace zorq::soak
