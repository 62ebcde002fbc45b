#pragma once
// What the soak counts: the runs' events per block (Tally), each output's arrivals against what
// was sent (Output, Count), and the lines it prints about them.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/run_graph.h"
#include "soak_graph.h"

namespace zorq::soak {

// What one graph's runs said, run by run: each block's last statistics (packets handled, let
// go), what the Stop let go from its inputs, its warnings, whether the run ended, and the first
// error.
class Tally {
 public:
  runtime::NumberedSink sink();
  uint64_t handled(uint64_t run, const std::string& node);
  // Let go by the block: pictures without a partner, and in a live run what its inputs dropped.
  uint64_t skipped(uint64_t run, const std::string& node);
  // Pictures and results the run's Stop let go from the block's inputs.
  uint64_t stopped(uint64_t run, const std::string& node);
  // Items the block's warnings of the run count as dropped or unsent ("3 of 40 frames dropped").
  uint64_t dropped(uint64_t run, const std::string& node);
  // Warnings of the run's block that hold `text`.
  uint64_t warned(uint64_t run, const std::string& node, const std::string& text);
  std::vector<std::string> warnings(uint64_t run, const std::string& node);
  std::map<std::string, std::vector<std::string>> warnings(uint64_t run);
  // The longest the block took for a packet, as the average of one second of statistics.
  double slowest_ms(uint64_t run, const std::string& node);
  // Times the run's queues grew to end a standstill.
  uint64_t growths(uint64_t run);
  // Handled and skipped over every block: it stays put while nothing moves in the run.
  uint64_t moved(uint64_t run);
  // The run's stopped event came.
  bool ended(uint64_t run);
  std::optional<std::string> error();

 private:
  struct Block {
    uint64_t handled = 0, skipped = 0, stopped = 0, growths = 0;
    double slowest_ms = 0;
    std::vector<std::string> warnings;
  };
  std::mutex mutex_;
  std::map<uint64_t, std::map<std::string, Block>> runs_;
  std::map<uint64_t, bool> ended_;
  std::optional<std::string> error_;
};

// One output's counts in one run.
struct Count {
  uint64_t sent = 0, received = 0;
  // Finite: what the block's warnings counted as dropped (nothing may drop). Live: what the
  // blocks on its way counted as let go (dropped, skipped, stopped) and the output as unsent.
  uint64_t dropped = 0;
  uint64_t skipped = 0;  // pictures a pairing skipped on purpose (the sparse branch)
  std::string note;      // what is missing or wrong
};

// One output of a graph and its counts, run by run.
struct Output {
  std::string name;
  bool live = false;               // its drops, when counted, are allowed
  std::vector<std::string> route;  // the blocks on its way, the output last; a loss shows how far each got
  Tally* tally = nullptr;          // the graph's
  std::function<Count(uint64_t run, const RunFiles&)> count;
  std::map<uint64_t, Count> runs;
};

bool kept(const Output& o, const Count& c);

// The peers' counts of the live outputs, and theirs when the run started.
using PeerCount = std::function<uint64_t(const std::string& output)>;
inline const std::vector<std::string> kPeerOutputs = {"mqtt", "plc", "hook_detect", "hook_class"};

// The outputs of the finite graph and of the live one, in the order they are printed.
std::vector<Output> finite_outputs(const Models& m, Tally& tally);
std::vector<Output> live_outputs(Tally& tally, const PeerCount& peer_count, const std::map<std::string, uint64_t>& base);
// The output of one shape of the finite graph alone, on a folder of `count` pictures.
Output shape_output(const Shape& shape, uint64_t count, Tally& tally);

// One line per run with every output's "received/sent", a line per loss saying what went
// missing and how far along its way each block got, and the warnings of the blocks on the ways
// that lost or dropped.
void print_run(const std::string& title, const std::vector<Output>& list, uint64_t run);
// Every output over all runs; false when any lost.
bool print_summary(const std::vector<Output>& list);

}  // namespace zorq::soak
