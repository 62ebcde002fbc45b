/*
 * Turns one line of the detector script's output into a typed Progress value, and such a value
 * back into JSON. Parsing finds the "event" tag, takes the branch of that kind, fills a local
 * record through Fields and then demands the keys that kind cannot do without. Writing visits the
 * variant and builds an object with the same key names. No state is kept between calls. A new kind
 * needs a branch and a name in the closing list for parsing, and a lambda for writing.
 */
#include "training/detector_progress.h"

#include "core/overloaded.h"

namespace zorq::training {
namespace {

// Field readers over one record; each returns true when the key is one of the kind's fields.
struct Fields {
  // Both are borrowed references; a Fields is made for a single member and used only while that
  // member is visited.
  const JsonText& doc;
  const JsonMember& m;
  // On another key `out` stays untouched and false comes back, so readers can be chained with ||
  // and the chain stops at the first name that fits.
  bool text(const char* key, std::string& out) const {
    if (m.key != key) return false;
    out = doc.string(m.value);
    return true;
  }
  bool texts(const char* key, std::vector<std::string>& out) const {
    if (m.key != key) return false;
    out = doc.strings(m.value);
    return true;
  }
  bool u32(const char* key, uint32_t& out) const {
    if (m.key != key) return false;
    out = doc.u32(m.value);
    return true;
  }
  bool u64(const char* key, uint64_t& out) const {
    if (m.key != key) return false;
    out = doc.u64(m.value);
    return true;
  }
  bool u64s(const char* key, std::vector<uint64_t>& out) const {
    if (m.key != key) return false;
    out = doc.u64s(m.value);
    return true;
  }
  bool f64(const char* key, double& out) const {
    if (m.key != key) return false;
    out = doc.f64(m.value);
    return true;
  }
  // A line without the key never gets here with a match, so the optional keeps its empty state.
  bool opt_f64(const char* key, std::optional<double>& out) const {
    if (m.key != key) return false;
    out = doc.opt_f64(m.value);
    return true;
  }
  bool boolean(const char* key, bool& out) const {
    if (m.key != key) return false;
    out = doc.boolean(m.value);
    return true;
  }
};

// Keeps the key in the object when there is no value: an empty optional becomes a default Json
// instead of a made-up number such as 0.
Json opt(const std::optional<double>& v) { return v ? json_f64(*v) : Json(); }

}  // namespace

// The record is built in a local and returned only after its checks, so a caller never sees one
// that is half filled.
Progress parse_progress_line(std::string_view line) {
  const JsonText doc = JsonText::parse(line);
  const JsonNode& root = doc.root();
  const JsonNode& tag_node = internal_tag(doc, root, "event", "internally tagged enum Progress");
  const std::string& tag = tag_node.string;

  RecordReader rec(doc, root, "internally tagged enum Progress");
  // Walks the members of the object. The tag is accepted here, before `visit` is asked, so no
  // branch has to name "event" among its own fields.
  auto read = [&](auto&& visit) {
    rec.read([&](const JsonMember& m) { return m.key == "event" || visit(Fields{doc, m}); });
  };
  // Comes after `read` in the branches that use it, because a key can only be called missing once
  // the members have been walked.
  auto require = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) rec.require(k);
  };

  if (tag == "exported") {
    Progress::Exported e;
    read([&](const Fields& f) {
      return f.texts("classes", e.classes) || f.u64("train", e.train) || f.u64("valid", e.valid) ||
             f.u64s("boxes", e.boxes) || f.u64("augmented", e.augmented);
    });
    // "augmented" is not demanded: a line without it is still valid and leaves the count at 0.
    require({"classes", "train", "valid", "boxes"});
    return Progress{std::move(e)};
  }
  // Both kinds carry just a message, so they share the reading and the tag picks the type at the
  // end.
  if (tag == "installing" || tag == "error") {
    std::string message;
    read([&](const Fields& f) { return f.text("message", message); });
    require({"message"});
    if (tag == "installing") return Progress{Progress::Installing{std::move(message)}};
    return Progress{Progress::Error{std::move(message)}};
  }
  if (tag == "loading" || tag == "stopping" || tag == "exporting") {
    // These kinds have no fields of their own, so the visitor claims no key and only the tag is
    // accepted.
    read([](const Fields&) { return false; });
    if (tag == "loading") return Progress{Progress::Loading{}};
    if (tag == "stopping") return Progress{Progress::Stopping{}};
    return Progress{Progress::Exporting{}};
  }
  if (tag == "setup") {
    Progress::Setup s;
    read([&](const Fields& f) { return f.texts("classes", s.classes) || f.text("device", s.device); });
    require({"classes", "device"});
    return Progress{std::move(s)};
  }
  if (tag == "epoch_start") {
    Progress::EpochStart s;
    read([&](const Fields& f) { return f.u32("epoch", s.epoch) || f.u32("epochs", s.epochs) || f.u32("steps", s.steps); });
    require({"epoch", "epochs", "steps"});
    return Progress{s};
  }
  if (tag == "step") {
    Progress::Step s;
    read([&](const Fields& f) {
      return f.u32("epoch", s.epoch) || f.u32("epochs", s.epochs) || f.u32("step", s.step) ||
             f.u32("steps", s.steps) || f.opt_f64("loss", s.loss) || f.f64("elapsed", s.elapsed);
    });
    // "loss" is left out on purpose of the check: a step with epoch 1, epochs 40, step 5, steps
    // 100 and elapsed 2.5 parses, with its loss empty.
    require({"epoch", "epochs", "step", "steps", "elapsed"});
    return Progress{s};
  }
  if (tag == "epoch") {
    Progress::Epoch s;
    read([&](const Fields& f) {
      return f.u32("epoch", s.epoch) || f.u32("epochs", s.epochs) || f.opt_f64("map50", s.map50) ||
             f.opt_f64("map", s.map) || f.opt_f64("loss", s.loss) || f.f64("elapsed", s.elapsed);
    });
    // The two scores and the loss may be absent; code that uses an epoch must test each of them
    // before reading it.
    require({"epoch", "epochs", "elapsed"});
    return Progress{s};
  }
  if (tag == "done") {
    Progress::Done d;
    read([&](const Fields& f) {
      return f.text("out", d.out) || f.texts("classes", d.classes) || f.u32("resolution", d.resolution) ||
             f.boolean("stopped", d.stopped);
    });
    // "stopped" is demanded too, so a run cut short cannot pass for a full one merely because the
    // key was left out.
    require({"out", "classes", "resolution", "stopped"});
    return Progress{std::move(d)};
  }
  // Reached only when no branch took the tag. The names listed are those the branches compare
  // with, and the compiler does not check that the two agree.
  doc.unknown_variant(tag_node, {"exported", "installing", "loading", "setup", "epoch_start", "step",
                                          "epoch", "stopping", "exporting", "done", "error"});
}

// Every alternative of the variant has its own lambda; one added without a lambda fails to
// compile, unlike a missing branch in the parser.
Json progress_to_json(const Progress& progress) {
  return std::visit(
      Overloaded{
          [](const Progress::Exported& e) {
            // The count of augmented pictures is written even when it is 0, although the parser
            // accepts a line without it.
            return Json{{"event", "exported"}, {"classes", e.classes}, {"train", e.train}, {"valid", e.valid},
                        {"boxes", e.boxes}, {"augmented", e.augmented}};
          },
          [](const Progress::Installing& e) { return Json{{"event", "installing"}, {"message", e.message}}; },
          [](const Progress::Loading&) { return Json{{"event", "loading"}}; },
          [](const Progress::Setup& e) { return Json{{"event", "setup"}, {"classes", e.classes}, {"device", e.device}}; },
          [](const Progress::EpochStart& e) {
            return Json{{"event", "epoch_start"}, {"epoch", e.epoch}, {"epochs", e.epochs}, {"steps", e.steps}};
          },
          [](const Progress::Step& e) {
            // An absent loss still gets its key, so step objects have the same set of keys from
            // first to last.
            return Json{{"event", "step"}, {"epoch", e.epoch}, {"epochs", e.epochs}, {"step", e.step},
                        {"steps", e.steps}, {"loss", opt(e.loss)}, {"elapsed", json_f64(e.elapsed)}};
          },
          [](const Progress::Epoch& e) {
            return Json{{"event", "epoch"}, {"epoch", e.epoch}, {"epochs", e.epochs}, {"map50", opt(e.map50)},
                        {"map", opt(e.map)}, {"loss", opt(e.loss)}, {"elapsed", json_f64(e.elapsed)}};
          },
          [](const Progress::Stopping&) { return Json{{"event", "stopping"}}; },
          [](const Progress::Exporting&) { return Json{{"event", "exporting"}}; },
          [](const Progress::Done& e) {
            return Json{{"event", "done"}, {"out", e.out}, {"classes", e.classes}, {"resolution", e.resolution},
                        {"stopped", e.stopped}};
          },
          [](const Progress::Error& e) { return Json{{"event", "error"}, {"message", e.message}}; },
      },
      progress.value);
}

}  // namespace zorq::training
