/*
 * Runs one training recipe from settings to a finished result folder, either as a Python child
 * process or through a trainer inside the program. The work fills a sibling "partial" folder,
 * which replaces the target only after the run has succeeded and its record is written, so a
 * failed training leaves an earlier result in place. Events from both kinds of trainer pass
 * through one relay that gathers curve points before handing them to the caller. The marker file
 * and the run record tell later runs which folders and files they may remove or replace.
 */
#include "training/recipe_runner.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <algorithm>
#include <deque>
#include <set>
#include <vector>
#include <fstream>
#include <mutex>

#include "classifiers/pixel_training.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/overloaded.h"
#include "platform/child_process.h"
#include "platform/folder_copy.h"
#include "platform/folders.h"
#include "training/script_trust.h"
#include "training/training_curves.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

// Bounds the output lines held in memory for the failure message, however much a script prints.
constexpr size_t KEPT_LINES = 40;

// Plain output lines go to the page as events at a bounded rate: a burst passes whole, then a
// few a second. The last line held back goes with the count of those left out, so a script
// that floods its output costs the page a handful of events; the log keeps every line.
class OutputThrottle {
 public:
  static constexpr double BURST = 20;
  static constexpr double PER_SECOND = 4;

  std::optional<Event::Output> take(const std::string& line, std::chrono::steady_clock::time_point now) {
    if (last_) tokens_ = std::min(BURST, tokens_ + std::chrono::duration<double>(now - *last_).count() * PER_SECOND);
    last_ = now;
    if (tokens_ >= 1) {
      tokens_ -= 1;
      // The held line is older than the one about to be sent, so it is dropped and counted too.
      if (held_) ++skipped_;
      held_.reset();
      return Event::Output{line, std::exchange(skipped_, 0)};
    }
    if (held_) ++skipped_;
    held_ = line;
    return std::nullopt;
  }

  // The line held back, with the count before it.
  std::optional<Event::Output> flush() {
    if (!held_) return std::nullopt;
    Event::Output out{std::move(*held_), std::exchange(skipped_, 0)};
    held_.reset();
    return out;
  }

 private:
  double tokens_ = BURST;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<std::string> held_;
  uint64_t skipped_ = 0;
};

// Looks at the entry itself, so a dangling link still counts as something in the way.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A folder this runner made: marked while it fills, holding "zorq-run.json" once finished, or
// an empty folder. A user's folder that happens to carry such a name is never removed.
bool runner_folder(const fs::path& p) {
  std::error_code ec;
  // A link to a folder is not a folder here, so it is not treated as the runner's own.
  if (!fs::is_directory(fs::symlink_status(p, ec))) return false;
  if (fs::is_regular_file(p / PARTIAL_MARKER, ec) || fs::is_regular_file(p / "zorq-run.json", ec)) return true;
  return fs::is_empty(p, ec) && !ec;
}

constexpr const char* RUN_RECORD = "zorq-run.json";

// Every entry below the folder by its relative path with "/", in byte order; links are not
// followed.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(fs::relative(it->path(), folder).generic_string());
  // A walk cut short must fail: a partial list would hide foreign files from check_result_folder
  // and leave files out of the run record.
  if (ec) throw Error(fmt::format("cannot read folder {}", display_path(folder)), std::system_error(ec));
  std::sort(names.begin(), names.end());
  return names;
}

// Does nothing for a folder the runner did not make. Removal errors are dropped here.
void remove_runner_folder(const fs::path& p) {
  if (!runner_folder(p)) return;
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Run before the environment is installed, so that a name clash fails at once and not after a long
// download.
void require_free(const fs::path& p) {
  if (path_exists(p) && !runner_folder(p)) {
    throw Error(fmt::format("{} is in the way: it was not made by ZORQ; move or rename it", display_path(p)));
  }
}

// These paths are written into JSON, which must be UTF-8, while a file name on this platform may
// hold any bytes.
std::string utf8_path(const fs::path& p) {
  std::string s = p.string();
  if (!valid_utf8(s)) throw Error("path contains invalid UTF-8 characters");
  return s;
}

// A folder with entries is used only when an earlier run wrote every one of them: the swap
// replaces the whole folder.
void check_result_folder(const fs::path& out) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(out, ec))) return;
  fs::directory_iterator it(out, ec);
  // Also reached when the path is a plain file, since that cannot be opened as a folder.
  if (ec) throw Error(ec.message());
  if (it == fs::directory_iterator()) return;
  if (!fs::is_regular_file(out / RUN_RECORD, ec)) {
    throw Error(fmt::format("{} already has other files in it; choose an empty or new folder", display_path(out)));
  }
  // The record is not in its own list of files, so it is added here.
  std::set<std::string> written{RUN_RECORD};
  try {
    const Json record = Json::parse(read_file_bytes(out / RUN_RECORD, DOCUMENT_FILE_LIMIT));
    if (record.is_object() && record.contains("files") && record["files"].is_array()) {
      for (const Json& f : record["files"])
        if (f.is_string()) written.insert(f.get<std::string>());
    }
  } catch (const std::exception&) {
    // a damaged record vouches for nothing but itself
  }
  std::vector<std::string> foreign;
  // Folders are compared as well as files; the record lists both because it is built with the same
  // entry_names walk.
  for (const std::string& name : entry_names(out))
    if (!written.count(name)) foreign.push_back(name);
  if (foreign.empty()) return;
  std::string names = foreign.front();
  // Up to three names are spelled out: five foreign entries a to e give "a, b, c and 2 more".
  for (size_t i = 1; i < foreign.size() && i < 3; ++i) names += ", " + foreign[i];
  if (foreign.size() > 3) names += fmt::format(" and {} more", foreign.size() - 3);
  throw Error(fmt::format("{} holds files that no training run wrote ({}); move them out or choose another folder",
                          display_path(out), names));
}

std::ofstream open_log(const fs::path& log) {
  // Truncates, so a log holds one run even when the work folder is used again.
  std::ofstream file(log, std::ios::binary | std::ios::trunc);
  if (!file) throw Error(fmt::format("cannot write {}", display_path(log)));
  return file;
}

Error not_confirmed(const Recipe& recipe) {
  return Error(fmt::format("the recipe script {} has not been confirmed; confirm it before it runs",
                           display_path(recipe.script_path())));
}

// A project's recipe runs from a copy of its folder in the run's own folder, checked against
// the confirmations as the script starts: a change to the project's folder while the
// environment was made, or once the script runs, never runs unconfirmed.
Recipe confirmed_copy(const Recipe& recipe, const fs::path& confirmations, const fs::path& work) {
  const fs::path copy = work / "recipe";
  std::error_code ignored;
  // A copy left by an earlier run would otherwise mix with this one, and files since deleted from
  // the project would remain in it.
  fs::remove_all(copy, ignored);
  with_context([&] { return fmt::format("cannot copy the recipe folder {}", display_path(recipe.dir)); },
               [&] { platform::copy_plain_folder(recipe.dir, copy); });
  // The copy is checked, not the project's folder, because the copy is what runs; checking the
  // source would leave time for a change between check and start.
  if (!recipe_confirmed(confirmations, copy)) throw not_confirmed(recipe);
  // The manifest as confirmed names the script and the secrets it gets.
  Recipe running = read_recipe(copy, recipe.origin);
  // The original id is kept so that settings.json names the recipe the caller chose, not the copy.
  running.id = recipe.id;
  return running;
}

}  // namespace

// Gives back a callable that captures nothing and so may outlive this call. An unknown name fails
// here, at lookup, before any training starts.
NativeTrainer builtin_trainer(std::string_view name) {
  if (name == "pixel-forest") {
    return [](const Json& settings, const RecipeInputs& inputs, const fs::path& out, const EventSink& on_event,
              const std::atomic<bool>& cancel) {
      // Translates the trainer's own event types one to one into Event, so the rest of the runner
      // handles a single set of types. An empty sink is allowed, and the events are then dropped.
      const auto relay = [&](const classifiers::TrainerEvent& e) {
        if (!on_event) return;
        std::visit(Overloaded{[&](const classifiers::TrainerStatus& v) { on_event(Event{Event::Status{v.message}}); },
                              [&](const classifiers::TrainerProgress& v) {
                                on_event(Event{Event::Progress{v.done, v.total, v.label}});
                              },
                              [&](const classifiers::TrainerMetric& v) {
                                on_event(Event{Event::Metric{v.name, v.value, v.step}});
                              },
                              [&](const classifiers::TrainerStopping&) { on_event(Event{Event::Stopping{}}); }},
                   e);
      };
      const classifiers::PixelTrainingResult r = classifiers::train_pixel_forest(settings, inputs, out, relay, cancel);
      return NativeOutcome{r.summary, r.stopped};
    };
  }
  throw Error(fmt::format("the built-in trainer `{}` is not part of this build", name));
}

fs::path sibling_path(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  // A trailing slash leaves no file name, and the suffix would land inside the folder: "/runs/a/"
  // becomes "/runs/a" first and then gives "/runs/a.partial".
  if (!p.has_filename()) p = p.parent_path();
  return p.parent_path() / (p.filename().string() + "." + std::string(suffix));
}

// Swaps by renaming: the target moves to its ".old" sibling, the finished folder takes its place,
// and the old one is removed last. Siblings share a parent folder, which keeps the renames within
// one file system in the usual case.
void replace_folder(const fs::path& finished, const fs::path& target) {
  const fs::path old = sibling_path(target, "old");
  // A folder cannot be renamed onto one that has entries, so a leftover from an earlier swap has
  // to go first.
  remove_runner_folder(old);
  std::error_code ec;
  if (path_exists(target)) {
    fs::rename(target, old, ec);
    if (ec) throw Error(fmt::format("cannot replace {} (is a file in it open?)", display_path(target)), std::system_error(ec));
  }
  // A bare relative name such as "results" has no parent to create.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw Error(ec.message());
  }
  fs::rename(finished, target, ec);
  if (ec) throw Error(fmt::format("cannot move the result to {}", display_path(target)), std::system_error(ec));
  remove_runner_folder(old);
}

std::string local_rfc3339(std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so times before 1970 leave a negative remainder: -1 ns gives
  // second 0 and -1, corrected to second -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string fraction;
  // The shortest of 3, 6 or 9 digits that loses nothing is used: 250000000 ns gives ".250",
  // 1500000 ns gives ".001500", and a whole second gives no fraction.
  if (frac != 0) {
    if (frac % 1'000'000 == 0) fraction = fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) fraction = fmt::format(".{:06}", frac / 1'000);
    else fraction = fmt::format(".{:09}", frac);
  }
  const long offset = tm.tm_gmtoff;
  // The sign is printed apart from the digits, so the size is taken first: an offset of -12600
  // seconds is 210 minutes and prints as "-03:30".
  const long mins = std::labs(offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, offset < 0 ? '-' : '+', mins / 60, mins % 60);
}

// Passes everything to the script through settings.json, then runs it and judges the outcome by
// the events it printed rather than by its exit code. The work folder must exist. The returned
// outcome holds the metrics of the whole run and the last "done" event's summary.
ScriptOutcome run_recipe_script(const Recipe& recipe, const Json& settings, const RecipeInputs& inputs,
                                const fs::path& partial, const fs::path& work, const fs::path& log,
                                const TrainingEnv& env, const EventSink& on_event, const std::atomic<bool>& cancel,
                                std::chrono::milliseconds stop_grace) {
  const fs::path stop = work / "stop";
  std::error_code ignored;
  // A stop file left in this work folder by an earlier run would read as a request to stop the new
  // one.
  fs::remove(stop, ignored);

  const fs::path settings_file = work / "settings.json";
  Json inputs_json = Json::object();
  for (const auto& [name, folder] : inputs) inputs_json[name] = utf8_path(folder);
  write_json_file(settings_file, Json{{"recipe", recipe.id},
                                      {"recipe_dir", utf8_path(recipe.dir)},
                                      {"params", settings},
                                      {"inputs", std::move(inputs_json)},
                                      {"out", utf8_path(partial)},
                                      {"work", utf8_path(work)},
                                      {"stop_file", utf8_path(stop)}});

  const fs::path python = training_python(env);
  platform::ChildCommand command;
  command.program = python;
  // "-u" turns off Python's output buffering, so events arrive as they are printed and not in
  // blocks.
  command.args = {"-u", recipe.script_path().string(), "--settings", settings_file.string()};
  command.cwd = recipe.dir;
  // The tools' own modules come first, ahead of same-named ones on the user's PYTHONPATH, whose
  // entries still follow.
  std::vector<std::string> entries{(env.tools / "lib").string()};
  if (const char* own = std::getenv("PYTHONPATH")) {
    for (std::string& e : platform::split_path_list(own)) entries.push_back(std::move(e));
  }
  command.set_env = {{"PYTHONIOENCODING", "utf-8"},
                     {"PYTHONUTF8", "1"},
                     {"PYTHONUNBUFFERED", "1"},
                     {"PYTHONPATH", platform::join_path_list(entries)},
                     // Byte code goes to a tree of its own and is read only from there: the recipe
                     // folder stays as it was confirmed and a planted "__pycache__" is never loaded.
                     {"PYTHONPYCACHEPREFIX", (env.data / "pycache").string()}};
  // A model cache the user has already chosen is left alone.
  if (!std::getenv("TORCH_HOME")) command.set_env.emplace_back("TORCH_HOME", (env.data / "torch").string());
  // Hub tokens reach a script only when its recipe asks for them.
  for (const std::string& name : known_secret_variables()) {
    const auto& wanted = recipe.manifest.secrets;
    // A child inherits the whole environment, so each known secret the manifest does not list has
    // to be taken out by name.
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) command.remove_env.push_back(name);
  }

  std::ofstream log_file = open_log(log);
  std::deque<std::string> last_lines;
  ScriptOutcome outcome;
  std::optional<Event::Done> last_done;
  std::optional<std::string> last_error;
  OutputThrottle throttle;
  auto handle_script_line = [&](std::string_view line, bool from_stdout) {
    // Two leading spaces mark lines from standard error in the log.
    if (!from_stdout) log_file << "  ";
    log_file << line << '\n';
    std::optional<Event> event = classify_script_line(line, from_stdout);
    if (!event) return;
    if (const auto* output = event->as<Event::Output>()) {
      // Kept before throttling, so the failure message can quote lines that were held back from
      // the page.
      last_lines.push_back(output->line);
      if (last_lines.size() > KEPT_LINES) last_lines.pop_front();
      if (auto shown = throttle.take(output->line, std::chrono::steady_clock::now())) on_event(Event{std::move(*shown)});
      return;
    }
    // The held line was printed before this event, so it goes out first to keep the order.
    if (auto held = throttle.flush()) on_event(Event{std::move(*held)});
    update_metric_summary(outcome.metrics, *event);
    // A later "done" or "error" replaces an earlier one; the last of each decides the outcome.
    if (const auto* done = event->as<Event::Done>()) last_done = *done;
    if (const auto* error = event->as<Event::Error>()) last_error = error->message;
    on_event(*event);
  };

  platform::ConsoleResult result;
  try {
    platform::ConsoleRunOptions options;
    options.stop_grace = stop_grace;
    result = platform::run_console_process(command, cancel, stop, handle_script_line, options);
  } catch (const std::exception&) {
    rethrow_with_context(fmt::format("cannot start {}", display_path(python)));
  }
  log_file.close();
  // Without this the final line of a flood would never be shown, as no later line would push it
  // out.
  if (auto held = throttle.flush()) on_event(Event{std::move(*held)});

  // A "done" event wins over all else, including an earlier error event or a non-zero exit code.
  // After it come a forced stop, the script's own error, and last the tail of its output.
  if (last_done) {
    outcome.summary = last_done->summary;
    outcome.stopped = last_done->stopped;
    return outcome;
  }
  // The script ignored the stop file and was ended: the stop was honoured, by force.
  if (result.stop_forced) throw Error("stopped");
  if (last_error) throw Error(fmt::format("{} (details in {})", *last_error, display_path(log)));
  const size_t from = last_lines.size() > 4 ? last_lines.size() - 4 : 0;
  std::string tail;
  for (size_t i = from; i < last_lines.size(); ++i) tail += (i == from ? "" : " | ") + last_lines[i];
  const std::string code = result.exit_code ? fmt::format("Some({})", *result.exit_code) : "None";
  throw Error(fmt::format("the recipe ended without a result (exit code {}): {} (details in {})", code, tail,
                          display_path(log)));
}

// The recipe and cancel pointers must be set and on_event must be callable, as they are used
// without a check. Settings, result folder and confirmation are checked before anything is created
// or installed, so that a run that cannot succeed fails early.
RecipeRun run_training_recipe(const RecipeRunArgs& args) {
  // The clock starts before the environment is installed, so a first run's duration includes that
  // time.
  const auto start = std::chrono::steady_clock::now();
  const Recipe& recipe = *args.recipe;
  const Manifest& manifest = recipe.manifest;
  const std::atomic<bool>& cancel = *args.cancel;

  const Json settings = recipe_settings(recipe, args.settings, args.settings_folder);
  check_result_folder(args.out);

  const bool native = manifest.native.has_value();
  // A first look before the environment is made; the copy that runs is checked again.
  if (!native && recipe.origin == "project") {
    if (!args.confirmations || !recipe_confirmed(*args.confirmations, recipe.dir)) throw not_confirmed(recipe);
  }
  const fs::path partial = sibling_path(args.out, "partial");
  require_free(partial);
  require_free(sibling_path(args.out, "old"));

  if (!native && !training_env_ready(args.env)) {
    install_training_env(
        args.env, [&](const std::string& line) { args.on_event(Event{Event::Installing{line}}); }, cancel);
  }
  // Catches a stop asked for during the checks or the installation, before any folder is made.
  if (cancel.load()) throw Error("stopped");

  remove_runner_folder(partial);
  context_cannot_create(partial, [&] { fs::create_directories(partial); });
  {
    // The marker goes in before any other file, so a run cut off by a crash leaves a folder that
    // the next run recognises and clears.
    std::ofstream marker(partial / PARTIAL_MARKER);
  }
  context_cannot_create(args.work, [&] { fs::create_directories(args.work); });
  const fs::path log = args.work / "training.log";

  // A native trainer may report from several threads, so the curves are guarded. The caller's
  // on_event runs outside the lock and has to cope with concurrent calls itself.
  std::mutex curves_mutex;
  Curves curves{"step", {}};
  const EventSink relay_with_curves = [&](const Event& event) {
    // A metric without a value adds no curve point but is still passed on.
    if (const auto* metric = event.as<Event::Metric>(); metric && metric->value) {
      std::lock_guard lock(curves_mutex);
      add_curve_point(curves, metric->name, metric->step, *metric->value);
    }
    args.on_event(event);
  };

  ScriptOutcome outcome;
  try {
    if (!native) {
      // Only project recipes are copied and checked again; others run from their own folder.
      const Recipe running = recipe.origin == "project" ? confirmed_copy(recipe, *args.confirmations, args.work) : recipe;
      outcome = run_recipe_script(running, settings, args.inputs, partial, args.work, log, args.env, relay_with_curves,
                                  cancel, args.stop_grace);
    } else {
      std::mutex log_mutex, table_mutex;
      std::ofstream log_file = open_log(log);
      MetricTable table;
      // Native events are logged as JSON lines, counted in the table, then relayed. Each lock
      // covers one step, so a slow sink does not hold up the log.
      const EventSink relay_native_event = [&](const Event& event) {
        {
          std::lock_guard lock(log_mutex);
          log_file << event_to_json(event) << '\n';
        }
        {
          std::lock_guard lock(table_mutex);
          update_metric_summary(table, event);
        }
        relay_with_curves(event);
      };
      // A trainer supplied by the caller takes the place of the built-in one the manifest names.
      const NativeTrainer trainer = args.native ? args.native : builtin_trainer(*manifest.native);
      NativeOutcome result;
      try {
        result = trainer(settings, args.inputs, partial, relay_native_event, cancel);
      } catch (const std::exception& e) {
        // The log lies in the work folder, which is kept when the partial folder is removed, so
        // the reason for the failure can still be read there.
        std::lock_guard lock(log_mutex);
        log_file << "error: " << e.what() << '\n';
        throw;
      }
      // Sent past the logging relay, so the page gets a "done" event as it does from a script,
      // while the log holds only what the trainer reported.
      relay_with_curves(Event{Event::Done{result.summary, result.stopped}});
      outcome.summary = result.summary;
      outcome.stopped = result.stopped;
      std::lock_guard lock(table_mutex);
      outcome.metrics = table;
    }
  } catch (...) {
    std::error_code ignored;
    // No ownership check is needed: this run created the folder a few steps earlier.
    fs::remove_all(partial, ignored);
    throw;
  }

  {
    std::lock_guard lock(curves_mutex);
    try {
      write_training_curves(partial, curves);
    } catch (const std::exception&) {
      // the curves are a convenience; the model stands without them
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // What this run leaves in the folder, so that the next run knows which files are its own.
  std::vector<std::string> files;
  // Listed before the record and the log are in the folder. The marker is left out because it is
  // removed before the swap.
  for (std::string& name : entry_names(partial))
    if (name != PARTIAL_MARKER) files.push_back(std::move(name));
  // The log is copied in later, so it is named by hand; a trainer that wrote a file of that name
  // would have it listed twice, hence the unique step below.
  files.push_back("training.log");
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  // Written while the marker is still there, so the folder can be recognised as the runner's at
  // every moment. Seconds are rounded to one decimal here: 12.34 becomes 12.3.
  write_json_file(partial / RUN_RECORD, Json{{"recipe", recipe.id},
                                                  {"name", manifest.name},
                                                  {"settings", settings},
                                                  {"finished", local_rfc3339(std::chrono::system_clock::now())},
                                                  {"seconds", std::round(seconds * 10.0) / 10.0},
                                                  {"stopped", outcome.stopped},
                                                  {"metrics", metric_table_json(outcome.metrics)},
                                                  {"summary", outcome.summary},
                                                  {"zorq", "0.2.7"},
                                                  {"files", files}});
  std::error_code ignored;
  // Replaces any file of that name from the trainer. A failed copy does not fail the run, since
  // the model is complete without it.
  fs::copy_file(log, partial / "training.log", fs::copy_options::overwrite_existing, ignored);
  fs::remove(partial / PARTIAL_MARKER, ignored);
  // The folder is whole by now; from here the result stands under its final name.
  replace_folder(partial, args.out);

  RecipeRun run;
  run.recipe = recipe.id;
  run.dir = args.out;
  // Points at the copy inside the result, because the one in the work folder is overwritten when
  // that folder is used again.
  run.log = args.out / "training.log";
  run.produces = manifest.produces;
  run.summary = outcome.summary;
  run.metrics = std::move(outcome.metrics);
  run.seconds = seconds;
  run.stopped = outcome.stopped;
  return run;
}

// The duration goes out unrounded, unlike in the run record, and "produces" is left out when the
// manifest names no product.
Json recipe_run_json(const RecipeRun& run) {
  Json out = Json::object();
  out["recipe"] = run.recipe;
  out["dir"] = utf8_path(run.dir);
  out["metrics"] = metric_table_json(run.metrics);
  out["summary"] = run.summary;
  out["stopped"] = run.stopped;
  out["seconds"] = json_f64(run.seconds);
  out["log"] = utf8_path(run.log);
  if (run.produces) out["produces"] = Json{{"node", run.produces->node}, {"param", run.produces->param}};
  return out;
}

}  // namespace zorq::training
