/*
 * Saves the frames that reach a block as PNG pictures, trains a recipe on them and sends the
 * trained model on. The factory in ai_train_kind() settles the recipe, settings and folders while
 * the graph is built and hands them to a TrainNode. Its run() then collects with one thread per
 * used input, takes the application's training slot, calls the recipe runner and sends the result.
 * The collecting threads share what they have saved through atomic counts and done flags, which
 * tell the other inputs when the images are complete. Training starts after all of these threads
 * have been joined.
 */
#include "nodes/ai/train.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/frame.h"
#include "core/json.h"
#include "core/packet.h"
#include "imaging/preview.h"
#include "media/picture_writer.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "training/recipe_runner.h"
#include "training/recipes.h"
#include "training/training_slot.h"

namespace zorq::nodes {
namespace fs = std::filesystem;
namespace {

constexpr auto RECEIVE_WAIT = std::chrono::milliseconds(200);
constexpr auto STATUS_EVERY = std::chrono::milliseconds(400);
// These names must match the inputs in ai_train_spec(). Their order is also the order of the
// collectors and of the counts in the log.
const char* const PORTS[] = {"images", "targets", "valid"};

// A text of nothing but white space comes back empty, so an `out` of blanks meets the factory's
// check for an empty folder.
std::string trim_text(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The joined path stays inside `folder` (no "..", no absolute part took it elsewhere).
fs::path inside(const fs::path& folder, const fs::path& name) {
  // The check works on the text of the paths and not on the disk, so the folders need not exist
  // yet. With folder "w/images" and name "../x.png" the joined path is "w/x.png"; seen from the
  // folder that is "../x.png", which starts with ".." and is refused.
  const fs::path base = folder.lexically_normal();
  const fs::path joined = (folder / name).lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  // An empty path has no first part, so the test for empty must come before *rel.begin().
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
    throw Error(fmt::format("{} leaves the folder {}", display_path(name), display_path(folder)));
  return joined;
}

// What one used input shares between its collecting thread and the others. Port and folder are set
// before the threads start and don't change afterwards; the two atomics are read while collecting
// goes on.
struct Collector {
  std::string port;
  fs::path folder;
  // Raised after a picture is written, so it doesn't run ahead of the files in the folder.
  std::atomic<uint64_t> count{0};
  // Set when the thread has finished, by an error too; from then on count is final.
  std::atomic<bool> done{false};
};

// What the block shows of the training's events.
struct ProgressDisplay {
  std::mutex mutex;
  // The latest message; it is logged as it arrives only until the first progress event.
  std::string status;
  std::string progress;
  // The latest value of each metric, kept between events so that a progress line can show them
  // all.
  std::map<std::string, double> metrics;
};

// Frame pixels as packed RGB: the first three bytes of every pixel, rows by the stride.
imaging::RgbImage frame_rgb(const Frame& frame) {
  imaging::RgbImage img;
  img.width = frame.width;
  img.height = frame.height;
  // The cast comes first so that the product is computed as size_t and not in 32 bits.
  img.pixels.resize(size_t(frame.width) * frame.height * 3);
  const size_t bpp = bytes_per_pixel(frame.format);
  const auto bytes = frame.bytes();
  for (uint32_t y = 0; y < frame.height; ++y) {
    // Source rows are a stride apart, target rows are packed. For a picture 5 pixels wide with 3
    // bytes each and a stride of 16, row 2 is read from byte 32 and written at byte 30.
    const uint8_t* row = bytes.data() + size_t(y) * frame.stride;
    uint8_t* out = img.pixels.data() + size_t(y) * frame.width * 3;
    // A pixel with fewer than three bytes repeats its last one: with one byte, all three channels
    // get the same grey value. With four bytes, c stops at 2 and the fourth is dropped.
    for (uint32_t x = 0; x < frame.width; ++x)
      for (size_t c = 0; c < 3; ++c) out[x * 3 + c] = row[x * bpp + std::min(c, bpp - 1)];
  }
  return img;
}

// 45 seconds gives "45 s" and 200 seconds gives "3 min".
std::string duration_text(double seconds) {
  if (seconds < 90) return fmt::format("{:.0f} s", seconds);
  return fmt::format("{:.0f} min", seconds / 60.0);
}

// One Train Model block in a run. It holds its own copy of the recipe, because the list the
// factory chose it from is gone once the factory returns.
class TrainNode final : public runtime::Node {
 public:
  TrainNode(training::Recipe recipe, Json settings, fs::path out, fs::path work, fs::path project,
            runtime::TrainingSetup setup, uint64_t max_images)
      : recipe_(std::move(recipe)),
        settings_(std::move(settings)),
        out_(std::move(out)),
        work_(std::move(work)),
        project_(std::move(project)),
        setup_(std::move(setup)),
        max_images_(max_images) {}

  void run(runtime::NodeContext& ctx) override {
    // A destructor closes the inputs, so this happens after an early return or an exception as
    // well. It goes through PORTS and not the used inputs, so a wired input that the recipe
    // ignores is closed too.
    struct CloseInputs {
      runtime::NodeContext& ctx;
      ~CloseInputs() {
        for (const char* port : PORTS)
          if (auto q = ctx.optional_input(port)) q->close();
      }
    } close_inputs{ctx};
    train(ctx);
  }

 private:
  void train(runtime::NodeContext& ctx) {
    const std::string& name = recipe_.manifest.name;
    // A recipe that declares no inputs would drop every picture the graph sends: it can never train here.
    if (recipe_.manifest.inputs.empty())
      throw Error(fmt::format("{} takes no pictures from a graph; train it with \u2697 Train instead", name));
    for (const auto& [port, input] : recipe_.manifest.inputs)
      if (input.required && !ctx.optional_input(port))
        throw Error(fmt::format("{} needs {} on the `{}` input", name, input.label, port));

    // The ports that are both wired and declared by the recipe. Only these get a folder and a
    // thread.
    std::vector<std::string> used;
    bool warned = false;
    for (const char* port : PORTS) {
      if (!ctx.optional_input(port)) continue;
      if (recipe_.manifest.inputs.count(port)) {
        used.emplace_back(port);
      } else if (!warned) {
        warned = true;
        ctx.log_warn(fmt::format("{} doesn't use the `{}` input; it is ignored", name, port));
      }
    }

    // Emptied before collecting: pictures left by an earlier run would be trained on again, and
    // their names would look taken to collect_input().
    const fs::path inputs = work_ / "inputs";
    {
      std::error_code ignored;
      fs::remove_all(inputs, ignored);
    }
    std::vector<std::unique_ptr<Collector>> collectors;
    for (const auto& port : used) {
      // The collecting threads keep pointers to these objects, and the atomics can't be moved, so
      // each one gets a fixed place on the heap.
      auto c = std::make_unique<Collector>();
      c->port = port;
      c->folder = inputs / port;
      std::error_code ec;
      fs::create_directories(c->folder, ec);
      if (ec) throw Error(fmt::format("cannot create {}", display_path(c->folder)), std::system_error(ec));
      collectors.push_back(std::move(c));
    }

    collect(ctx, collectors);
    // A stop while collecting ends here, before the slot is taken and before the runner is given
    // the model folder.
    if (ctx.stopped()) return;
    const Collector* images = nullptr;
    for (const auto& c : collectors)
      if (c->port == "images") images = c.get();
    // Also reached when the recipe declares no `images` input, since no collector exists for it
    // then. Empty `targets` or `valid` folders are let through.
    if (!images || images->count.load() == 0) throw Error("no pictures reached the `images` input");

    // One training at a time in the application: this block and a training command would
    // otherwise work in the same folders.
    std::atomic<bool>* busy = training::training_slot();
    // exchange() tests and sets in one step, so two trainings can't both find the slot free.
    // Without a slot (null) there is no such limit.
    if (busy && busy->exchange(true)) throw Error("a model is already being trained");
    // Created after the test above, so a refused training doesn't clear the flag of the one that
    // holds it. It gives the slot back on every way out of train().
    struct Release {
      std::atomic<bool>* flag;
      ~Release() {
        if (flag) flag->store(false);
      }
    } release{busy};

    std::vector<std::string> counted;
    Json inputs_json = Json::array();
    for (const auto& c : collectors) {
      counted.push_back(fmt::format("{} {}", c->count.load(), c->port));
      inputs_json.push_back(counted.back());
    }
    ctx.log_info(fmt::format("Training {} on {}\u2026", name, fmt::join(counted, ", ")));
    send_event(ctx, "training_started", Json{{"recipe", recipe_.id}, {"inputs", inputs_json}});

    // The arguments hold pointers to the recipe and the stop flag, and a callback that refers to
    // `display`. All of these outlive the call below.
    training::RecipeRunArgs args;
    args.recipe = &recipe_;
    args.settings = settings_;
    args.settings_folder = project_;
    for (const auto& c : collectors) args.inputs[c->port] = c->folder;
    args.out = out_;
    args.work = work_;
    args.env = setup_.env;
    args.confirmations = setup_.confirmations;
    args.cancel = &ctx.shared->stop;
    ProgressDisplay display;
    args.on_event = [&](const training::Event& e) { show_recipe_event(ctx, display, e); };
    training::RecipeRun run;
    try {
      run = training::run_training_recipe(args);
    } catch (const Error&) {
      // A stop before any model was made (while installing or reading the pictures) is what
      // was asked for, no failure of the run.
      if (!ctx.stopped()) throw;
      ctx.log_info("Stopped before training began; the model folder is as it was");
      return;
    }

    // At most two numbers from the summary go into the log line, for example "f1 0.913" for
    // 0.9134. The event below carries the whole summary.
    std::vector<std::string> scores;
    if (run.summary.is_object())
      for (const auto& [key, value] : run.summary.items())
        if (value.is_number() && scores.size() < 2)
          scores.push_back(fmt::format("{} {}", key, status_number(value.get<double>())));
    const fs::path rel = run.dir.lexically_relative(project_);
    // A model inside the project is shown relative to it, as "models/a"; a path that would start
    // with ".." is shown in full.
    const bool within = !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
    ctx.log_info(fmt::format("{} in {} \u00b7 {} \u00b7 saved in {}",
                             run.stopped ? "Stopped; kept the model so far" : "Trained", duration_text(run.seconds),
                             fmt::join(scores, " \u00b7 "), display_path(within ? rel : run.dir)));
    send_event(ctx, "training_done",
               Json{{"recipe", run.recipe},
                    {"model", display_path(run.dir)},
                    {"summary", run.summary},
                    {"stopped", run.stopped},
                    {"seconds", run.seconds}});
    // Sent last, after the `training_done` event. wait_for_trained_model() compares target_kind
    // with its own block and skips that test when the recipe names no kind.
    TrainedModel model;
    model.folder = run.dir;
    model.recipe = run.recipe;
    if (run.produces) model.target_kind = run.produces->node;
    ctx.send("model", Packet(SharedModel(std::make_shared<const TrainedModel>(std::move(model)))));
  }

  void send_event(runtime::NodeContext& ctx, const char* kind, Json data) {
    auto event = std::make_shared<const NodeEvent>(
        NodeEvent::make(ctx.node_id, kind, share_text(ctx.node_id), 0, std::move(data)));
    ctx.send("events", Packet(SharedEvent(std::move(event))));
  }

  // Runs one thread per collector, logs the counts while they work, and joins them. An error from
  // a thread is kept and thrown from here after the join; if several fail, the last one stored is
  // thrown.
  void collect(runtime::NodeContext& ctx, const std::vector<std::unique_ptr<Collector>>& collectors) {
    const Collector* images = nullptr;
    for (const auto& c : collectors)
      if (c->port == "images") images = c.get();
    std::mutex error_mutex;
    std::optional<Error> error;
    std::mutex wake_mutex;
    std::condition_variable wake;
    {
      std::vector<runtime::NodeContext::Thread> threads;
      for (const auto& c : collectors) {
        threads.push_back(ctx.start_thread("collect:" + c->port, [&, c = c.get()] {
          try {
            collect_input(ctx, *c, images);
          } catch (const Error& e) {
            std::lock_guard lock(error_mutex);
            error = e;
          } catch (const std::exception& e) {
            std::lock_guard lock(error_mutex);
            error = Error(e.what());
          }
          // Set after a failure too, or the loop below would go on waiting for this collector.
          c->done.store(true);
          // Taking the lock before notifying closes a gap: the waiting thread has either seen the
          // flag in its test or is already asleep, so it can't miss the wake-up.
          std::lock_guard lock(wake_mutex);
          wake.notify_all();
        }));
      }
      // The collectors work the inputs; this thread only waits for them.
      const auto away = ctx.away();
      const auto all_done = [&] {
        for (const auto& c : collectors)
          if (!c->done.load()) return false;
        return true;
      };
      while (!all_done() && !ctx.stopped()) {
        std::vector<std::string> parts;
        for (const auto& c : collectors) parts.push_back(fmt::format("{} {}", c->port, c->count.load()));
        ctx.log_info(fmt::format("Collecting \u00b7 {}", fmt::join(parts, " \u00b7 ")));
        std::unique_lock lock(wake_mutex);
        // A finished collector wakes this at once. A stop doesn't signal `wake`, so it is noticed
        // after STATUS_EVERY at the latest.
        wake.wait_for(lock, STATUS_EVERY, [&] { return all_done() || ctx.stopped(); });
      }
      // The threads use the locals of this function by reference, so they must end before it
      // returns or throws.
      for (auto& t : threads) t.join();
    }
    if (error) throw *error;
  }

  // Saves one input's pictures until the run stops, the queue closes, a picture arrives a second
  // time, the image limit is reached or, for the other inputs, the images are matched in number.
  void collect_input(runtime::NodeContext& ctx, Collector& c, const Collector* images) {
    const runtime::QueuePtr queue = ctx.optional_input(c.port);
    // Keyed by source and name together, so that two sources may use the same picture name without
    // looking like a restart.
    std::set<std::pair<std::string, std::string>> saved;
    while (!ctx.stopped()) {
      // done is read before the counts, so the images count is final by then. With 12 images,
      // `targets` ends once it has 12 pictures.
      if (c.port != "images" && images && images->done.load() && c.count.load() >= images->count.load()) return;
      // A finite run's inputs end, and a stop closes them: the wait needs no time-out. A camera's
      // never end: its wait looks again every RECEIVE_WAIT at the stop and at the images count.
      std::optional<Packet> packet = ctx.lossless() ? queue->recv() : queue->recv_timeout(RECEIVE_WAIT);
      // No packet means a closed queue or a wait that ran out; only the first ends the input.
      if (!packet) {
        if (queue->is_closed()) return;
        continue;
      }
      // Taken after the wait, so the time passed to count_packet() doesn't include it.
      const auto in_hand = std::chrono::steady_clock::now();
      const Frame* frame = std::get_if<Frame>(&*packet);
      if (!frame) continue;
      const std::string source = frame->source ? *frame->source : std::string();
      const bool numbered = !frame->picture_name;
      // Number 42 becomes "000042"; numbers longer than six digits are not cut.
      const std::string name = numbered ? fmt::format("{:06}", frame->seq) : *frame->picture_name;
      // A source that started over: its first picture arrives again.
      if (!saved.insert({source, name}).second) return;

      // A name such as "part/01.jpg" becomes "part_01.jpg.png", so it can't point into a
      // subfolder.
      fs::path file = inside(c.folder, file_safe_name(name) + ".png");
      std::error_code ec;
      // The name can be taken by another source, or by another name with the same safe form: "a b"
      // and "a_b" both give "a_b". The later picture then gets its source in front of its name.
      if (fs::exists(fs::symlink_status(file, ec))) {
        if (numbered)
          ctx.log_warn(fmt::format("two sources both sent picture number {}; the one from {} is kept as its own picture",
                                   frame->seq, source));
        file = inside(c.folder, fmt::format("{}_{}.png", file_safe_name(source), file_safe_name(name)));
      }
      const std::vector<uint8_t> png = media::encode_png(frame_rgb(*frame));
      write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
      ctx.count_packet(in_hand);
      const uint64_t n = c.count.fetch_add(1) + 1;
      // The limit counts `images` alone; 0 means no limit.
      if (c.port == "images" && max_images_ > 0 && n >= max_images_) return;
    }
  }

  // Turns the runner's events into log lines and graph events. The lock is held for the whole
  // event, so the display's fields change together.
  void show_recipe_event(runtime::NodeContext& ctx, ProgressDisplay& d, const training::Event& e) {
    std::lock_guard lock(d.mutex);
    if (const auto* i = e.as<training::Event::Installing>()) {
      ctx.log_info(fmt::format("Installing the training environment (one time): {}", i->message));
    } else if (const auto* s = e.as<training::Event::Status>()) {
      d.status = s->message;
      // Once there is progress, a status message is stored but no longer logged, so it doesn't
      // replace the progress line.
      if (d.progress.empty()) ctx.log_info(d.status);
    } else if (const auto* p = e.as<training::Event::Progress>()) {
      d.progress = fmt::format("{} of {} {}", status_number(p->done), status_number(p->total), p->label);
      std::vector<std::string> parts;
      if (!d.progress.empty()) parts.push_back(d.progress);
      // Metric events don't log anything themselves; their values appear here with the next
      // progress event.
      for (const auto& [metric, value] : d.metrics) parts.push_back(fmt::format("{} {}", metric, status_number(value)));
      ctx.log_info(parts.empty() ? d.status : fmt::format("{}", fmt::join(parts, " \u00b7 ")));
      Json metrics = Json::object();
      for (const auto& [metric, value] : d.metrics) metrics[metric] = value;
      send_event(ctx, "training_progress",
                 Json{{"done", p->done}, {"total", p->total}, {"label", p->label}, {"metrics", metrics}});
    } else if (const auto* m = e.as<training::Event::Metric>()) {
      // A metric without a value leaves the last known one in place.
      if (m->value) d.metrics[m->name] = *m->value;
    } else if (e.as<training::Event::Stopping>()) {
      ctx.log_info("Stopping; the model so far is kept\u2026");
    }
  }

  training::Recipe recipe_;
  Json settings_;
  fs::path out_;
  fs::path work_;
  fs::path project_;
  runtime::TrainingSetup setup_;
  // 0 for no limit; the factory turns negative values into 0.
  uint64_t max_images_;
};

}  // namespace

// Different texts can give the same result, and ".." stays as it is because dots are kept. Callers
// therefore pass the result through inside() and deal with names already taken.
std::string file_safe_name(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // char may be signed, and then bytes from 0x80 up would be negative and pass for ASCII below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      out.push_back(keep ? char(c) : '_');
      ++i;
      continue;
    }
    // Letters and digits beyond ASCII stay; the punctuation, symbol and space blocks do not.
    const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // At the end of a cut-off text this piece is shorter than len, which the last test for
    // `symbol` catches.
    const std::string_view ch = text.substr(i, len);
    // Stays 0 for four-byte characters, which match none of the ranges below and are kept.
    uint32_t cp = 0;
    // "é" is the bytes c3 a9, which give 0xe9 and stay; the middle dot is c2 b7, which gives 0xb7
    // and becomes "_".
    if (len == 2 && ch.size() == 2) cp = ((c & 0x1fu) << 6) | (uint8_t(ch[1]) & 0x3fu);
    if (len == 3 && ch.size() == 3) cp = ((c & 0x0fu) << 12) | ((uint8_t(ch[1]) & 0x3fu) << 6) | (uint8_t(ch[2]) & 0x3fu);
    const bool symbol = (cp >= 0x80 && cp <= 0xbf && cp != 0xaa && cp != 0xb5 && cp != 0xba && cp != 0xb2 &&
                         cp != 0xb3 && cp != 0xb9 && !(cp >= 0xbc && cp <= 0xbe)) ||
                        cp == 0xd7 || cp == 0xf7 || (cp >= 0x2000 && cp <= 0x2bff) || (cp >= 0x3000 && cp <= 0x303f) ||
                        cp == 0xfeff || (len == 1) || ch.size() != len;
    if (symbol) out.push_back('_');
    else out.append(ch);
    // Moves past the whole character, so a symbol of three bytes leaves one "_" and not three.
    i += std::min(len, text.size() - i);
  }
  return out;
}

// 20 gives "20", 12.5 gives "12.50" and -0.5 gives "-0.500". A whole number from 1e9 up falls
// through to two decimals.
std::string status_number(double v) {
  const double a = std::fabs(v);
  if (std::floor(v) == v && a < 1e9) return fmt::format("{:.0f}", v);
  if (a >= 1) return fmt::format("{:.2f}", v);
  return fmt::format("{:.3f}", v);
}

// The factory and the collectors look these ports and parameters up by name, so a renamed one must
// change there too.
NodeSpec ai_train_spec() {
  return NodeSpec::make("ai.train", NodeCategory::Ai, "Train Model",
                        "Train a model with a recipe on the frames that reach it (after any preprocessing in the graph)")
      .input(PortSpec::required("images", PortKind::Frame))
      .input(PortSpec::optional("targets", PortKind::Frame))
      .input(PortSpec::optional("valid", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .output(PortSpec::optional("model", PortKind::Model))
      .param(ParamSpec::text("recipe", "Recipe", "boundary-segmentation")
                 .help("A training recipe (built-in or in the project's recipes folder)"))
      .param(ParamSpec::text("settings", "Recipe settings", "{}")
                 .help("The recipe's settings as JSON; the editor shows them as a form"))
      .param(ParamSpec::path("out", "Save the model in", "models/trained-model", true)
                 .help("Replaced when training finishes; it also records the settings and scores (zorq-run.json)"))
      .param(ParamSpec::integer("max_images", "Train after (images)", 0, 0, 1000000)
                 .help("0 = when the source ends or starts over (Loop). Set it for cameras, which never end"));
}

runtime::NodeKind ai_train_kind() {
  // Runs while the graph is built, so a wrong recipe, setting or folder is reported before any
  // picture is collected.
  return runtime::NodeKind::make(ai_train_spec(), [](runtime::BuildContext& ctx) -> std::unique_ptr<runtime::Node> {
    const auto& setup = ctx.options().training;
    if (!setup) throw Error("training isn't available here (the training files are missing)");
    // `recipe` points into this list, so the list has to live until the node has made its copy.
    const training::RecipeList list = training::list_recipes(setup->recipes);
    const std::string wanted = trim_text(ctx.view().text("recipe"));
    const training::Recipe* recipe = nullptr;
    for (const auto& r : list.recipes)
      if (r.id == wanted) {
        recipe = &r;
        break;
      }
    if (!recipe) throw Error(training::no_recipe_message(wanted, list.recipes));
    Json given;
    try {
      given = Json::parse(ctx.view().text("settings"));
    } catch (const std::exception& e) {
      throw Error("the recipe settings are not valid JSON", e);
    }
    // Text such as `[]` or `5` parses as JSON but holds no named settings.
    if (!given.is_object()) throw Error("the recipe settings must be a JSON object");
    Json settings = training::recipe_settings(*recipe, given, ctx.options().project);
    const std::string out = trim_text(ctx.view().text("out"));
    if (out.empty()) throw Error("choose a folder for the model");
    ctx.log(runtime::LogLevel::Info, fmt::format("{} \u00b7 waiting for pictures", recipe->manifest.name));
    const fs::path out_folder = ctx.resolve_path(out);
    // The clamp comes before the cast: -1 turned straight into an unsigned number would be a huge
    // limit.
    const uint64_t max_images = uint64_t(std::max<int64_t>(0, ctx.view().integer("max_images")));
    // The block's own folder; names from the graph become file names only through the
    // file-safe rule and stay inside "recipes", which the collector empties on every run.
    const fs::path recipes = setup->env.data / "recipes";
    // The node id is part of the name, so two Train Model blocks with the same recipe get
    // different folders, for example "boundary-segmentation-a" and "boundary-segmentation-b".
    const fs::path work = inside(recipes, file_safe_name(fmt::format("{}-{}", wanted, ctx.node_id())));
    return std::make_unique<TrainNode>(*recipe, std::move(settings), out_folder, work, ctx.options().project, *setup,
                                       max_images);
  });
}

}  // namespace zorq::nodes
