/*
 * Runs one detector training from dataset to finished model folder. The output folder is checked
 * first, then the dataset is exported, the Python environment installed if it is not ready, and
 * the script started as a child process. Each line the child prints goes through the line handler,
 * which gathers scores, curves, the final report and any error in one DetectorRunState. After the
 * child ends, that state decides the outcome: a "done" record commits the new model and yields the
 * summary, otherwise an error is thrown with the best explanation at hand.
 */
#include "training/detector_training.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "core/error.h"
#include "core/folder_swap.h"
#include "datasets/coco_export.h"
#include "platform/child_process.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

// The first limit bounds what is kept while the script runs, the second what an error message
// quotes from it. The kept tail is longer because blank lines in it are skipped when quoting.
constexpr size_t STDERR_TAIL = 40;
constexpr size_t QUOTED_STDERR_LINES = 4;

// Counts the space and the characters from tab to carriage return. An empty string is blank too,
// since there is no character to fail the test.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Returns a view into the same characters, so the result lives no longer than the text passed in.
// A text of blanks only ends up empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && blank(s.substr(0, 1))) s.remove_prefix(1);
  while (!s.empty() && blank(s.substr(s.size() - 1))) s.remove_suffix(1);
  return s;
}

// Looks at the path itself without following a link, so a link whose target is gone still counts
// as existing. A failed lookup counts as not existing.
bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// For clean-up that must not end a run: a path that is missing or cannot be removed is passed
// over.
void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Accepts a path that does not exist, an empty folder, or a folder with a regular "model.json". A
// plain file or a dangling link exists but cannot be listed, so it ends in the "cannot read"
// error.
void check_output_folder(const fs::path& out) {
  std::error_code ec;
  if (!exists_at_all(out)) return;
  fs::directory_iterator it(out, ec);
  if (ec) throw Error(fmt::format("cannot read {}", display_path(out)), std::system_error(ec));
  if (it == fs::directory_iterator()) return;
  if (!fs::is_regular_file(out / "model.json", ec))
    throw Error(fmt::format("{} already has other files in it; choose an empty or new folder", display_path(out)));
}

}  // namespace

DetectorTrainingOptions detector_training_defaults() { return {}; }

fs::path detector_training_script(const TrainingEnv& env) {
  fs::path script = env.tools / "train_detector.py";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) throw Error("this installation has no detector training script");
  return script;
}

// Standard error is logged and kept for a later failure message but never decoded; only standard
// output can carry progress records. The state is updated before the record is relayed.
void on_detector_output_line(DetectorRunState& state, std::string_view line, bool from_stdout) {
  // Two leading spaces mark the lines of standard error in the log.
  if (state.log) state.log(from_stdout ? std::string(line) : "  " + std::string(line));
  if (!from_stdout) {
    state.stderr_tail.emplace_back(line);
    // The 41st line pushes out the first, which keeps the order oldest to newest.
    if (state.stderr_tail.size() > STDERR_TAIL) state.stderr_tail.erase(state.stderr_tail.begin());
    return;
  }
  std::optional<Progress> decoded;
  try {
    decoded.emplace(parse_progress_line(trim_blanks(line)));
  } catch (const Bug&) {
    // Caught ahead of the general handler so that a Bug is passed on and not mistaken for plain
    // output.
    throw;
  } catch (const std::exception&) {
    return;  // plain output: it stays in the log only
  }
  const Progress& progress = *decoded;
  if (const auto* e = progress.as<Progress::Epoch>()) {
    state.last_epoch = e->epoch;
    // Keeps the highest score seen, and an epoch without one changes nothing: 0.41, none, 0.38
    // leaves 0.41. The best epoch need not be the last one.
    if (e->map50) state.best_map50 = state.best_map50 ? std::max(*state.best_map50, *e->map50) : *e->map50;
    if (e->map) state.best_map = state.best_map ? std::max(*state.best_map, *e->map) : *e->map;
    const double x = double(e->epoch);
    // Only values that are present become points, so a curve may skip epochs.
    if (e->loss) add_curve_point(state.curves, "loss", x, *e->loss);
    if (e->map50) add_curve_point(state.curves, "mAP50", x, *e->map50);
    if (e->map) add_curve_point(state.curves, "mAP50-95", x, *e->map);
  } else if (const auto* d = progress.as<Progress::Done>()) {
    state.done = *d;
  } else if (const auto* err = progress.as<Progress::Error>()) {
    state.error = err->message;
  }
  if (state.on_progress) state.on_progress(progress);
}

DetectorTrainingSummary run_detector_training(const fs::path& dataset, const fs::path& out, const fs::path& work,
                                              const TrainingEnv& env, const DetectorTrainingOptions& options,
                                              const std::function<void(const Progress&)>& on_progress,
                                              const std::atomic<bool>& cancel) {
  // Taken before the export, so the reported seconds include export and installation.
  const auto started = std::chrono::steady_clock::now();
  const fs::path script = detector_training_script(env);
  // Done before any work so that an unsuitable folder is refused at once, not after a long
  // training.
  check_output_folder(out);

  const datasets::CocoExportSummary exported =
      datasets::export_coco(dataset, work / "coco", options.group, options.augment, 0);
  // This record comes from here, not from the script. The callback may be empty, hence the test.
  if (on_progress)
    on_progress(Progress{Progress::Exported{exported.classes, exported.train, exported.valid, exported.boxes,
                                            exported.augmented}});

  if (!training_env_ready(env)) {
    install_training_env(
        env,
        [&](const std::string& line) {
          if (on_progress) on_progress(Progress{Progress::Installing{line}});
        },
        cancel);
  }
  // Catches a cancel raised during the export when the environment was ready and no installation
  // ran.
  if (cancel.load()) throw Error("training stopped");

  const fs::path run = work / "run";
  // A failed run leaves its checkpoints behind, so they are cleared before the next one starts.
  remove_quietly(run / "checkpoints");
  // A stop file left by an earlier stopped run would stop this one at once.
  const fs::path stop_file = run / "stop";
  {
    std::error_code ignored;
    fs::remove(stop_file, ignored);
  }
  // The model is built beside its folder and its files swapped in only when the script says it
  // is done; the folder's other files stay.
  FolderSwap swap(out);
  // Refers into `swap`, so it is valid only while `swap` lives. The script gets this path as
  // "--out" and never sees the real folder.
  const fs::path& partial = swap.work();

  const fs::path python = training_python(env);
  platform::ChildCommand command;
  command.program = python;
  command.args = {"-u",
                  script.string(),
                  "--dataset",
                  (work / "coco").string(),
                  "--out",
                  partial.string(),
                  "--work",
                  run.string(),
                  "--variant",
                  options.variant,
                  "--epochs",
                  std::to_string(options.epochs),
                  "--batch-size",
                  std::to_string(options.batch_size),
                  "--grad-accum",
                  std::to_string(options.grad_accum)};
  // Python then writes UTF-8 whatever the locale and does not hold lines back, so progress arrives
  // as it is printed.
  command.set_env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}, {"PYTHONUNBUFFERED", "1"}};

  const fs::path log_path = work / "training.log";
  std::error_code ec;
  // The error code is not read here; a folder that could not be made shows up when the log fails
  // to open below.
  fs::create_directories(work, ec);
  std::ofstream log(log_path, std::ios::binary | std::ios::trunc);
  if (!log) throw Error(fmt::format("cannot write {}", display_path(log_path)), std::system_error(errno, std::generic_category()));

  DetectorRunState state;
  // Holds the stream by reference, so `log` must outlive its use. Flushing each line lets the log
  // be followed during the run.
  state.log = [&log](std::string_view line) {
    log << line << '\n';
    log.flush();
  };
  state.on_progress = on_progress;

  platform::ConsoleResult result;
  try {
    result = platform::run_console_process(command, cancel, stop_file, [&](std::string_view line, bool from_stdout) {
      on_detector_output_line(state, line, from_stdout);
    });
  } catch (const Bug&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot start {}", display_path(python)), e);
  }
  log.close();

  // The "done" record decides success, not the exit code.
  if (state.done) {
    remove_quietly(run / "checkpoints");
    try {
      // Written before the commit so that the curves move into place together with the model.
      write_training_curves(partial, state.curves);
    } catch (const Bug&) {
      throw;
    } catch (const std::exception&) {
      // The curves are a view of the run; the model stands without them.
    }
    swap.commit();
    DetectorTrainingSummary summary;
    summary.dir = out;
    summary.classes = state.done->classes;
    summary.train = exported.train;
    summary.valid = exported.valid;
    summary.boxes = exported.boxes;
    // Stays 0 when no epoch record arrived; the scores are then empty.
    summary.epochs = state.last_epoch;
    summary.map50 = state.best_map50;
    summary.map = state.best_map;
    summary.stopped = state.done->stopped;
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    summary.log = log_path;
    return summary;
  }
  // The script's own message says more than an exit code, so it takes precedence.
  if (state.error) throw Error(fmt::format("{} (details in {})", *state.error, display_path(log_path)));
  std::vector<std::string> quoted;
  // Walks from the newest line back and inserts at the front, which restores reading order: a tail
  // of A, blank, B, C, D, E is quoted as B | C | D | E.
  for (auto it = state.stderr_tail.rbegin(); it != state.stderr_tail.rend() && quoted.size() < QUOTED_STDERR_LINES; ++it)
    if (!blank(*it)) quoted.insert(quoted.begin(), *it);
  throw Error(fmt::format("training ended unexpectedly (exit code {}): {} (details in {})",
                          result.exit_code ? std::to_string(*result.exit_code) : std::string("none"),
                          fmt::join(quoted, " | "), display_path(log_path)));
}

}  // namespace zorq::training
