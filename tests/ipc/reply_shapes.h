/*
 * Holds the expected JSON shapes as short texts and compares replies and progress payloads with
 * them. The checker looks a record up by name, walks its keys in step with the value and calls
 * itself for nested types, gathering problems as it goes on. Both tables are built on first use
 * and only read afterwards. Progress payloads with a tag are first matched to a kind by that tag
 * and then checked as ordinary records. The dispatch helper at the end turns an asynchronous
 * command call into a plain function that returns the reply.
 */
#pragma once
// The JSON form of every record the editor reads from a command reply or a progress event, as
// one table, and a checker that walks a value against it: keys in order, the ones that may be
// left out, types, null where a value may be absent, and the texts of enumerations.
//
// A field is written "key:type". A leading "~" marks a key that is left out when absent; a
// trailing "?" a value that may be null. Types: text, path, uint, u32, int, num (a 32-bit float
// written as its shortest 32-bit text, whole ones with ".0"), f64 (a 64-bit float, written with
// a fraction), flag, any, "a|b|c" (one of these texts), [T] (list), {T} (object keyed by name),
// <A,B> (pair), or the name of another record.
#include <algorithm>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "ipc/dispatcher.h"

namespace zorq::ipc::test {

using Fields = std::vector<std::string>;

// Takes the left list by value, so joining never changes the record it starts from. The order is
// kept, left before right, which matters because the checker compares keys in order.
inline Fields operator+(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline const std::map<std::string, Fields>& reply_records() {
  // Filled once, on the first call. While it is being filled, some records are built from others
  // with r["..."]. That operator creates an empty entry for an unknown name, so a misspelt record,
  // or one used above its own line, silently adds no keys.
  static const std::map<std::string, Fields> records = [] {
    std::map<std::string, Fields> r;
    // Training and recipes.
    r["RecipeList"] = {"recipes:[RecipeEntry]", "problems:[RecipeProblem]", "project_dir:path"};
    // `native` and `inputs` are left out when a recipe does not have them. `confirmed` is left out
    // too, as only project scripts wait for a confirmation; false and absent thus mean different
    // things to the editor.
    r["RecipeEntry"] = {"id:text",          "dir:path",          "origin:project|built-in", "name:text",
                        "description:text", "script:text",       "~native:text",           "params:[any]",
                        "~produces:Produces", "~inputs:{RecipeInput}", "~confirmed:flag"};
    r["Produces"] = {"node:text", "param:text"};
    r["RecipeInput"] = {"label:text", "required:flag", "replaces:[text]"};
    r["RecipeProblem"] = {"dir:path", "message:text"};
    // The metrics are an object keyed by name, and the checker wants those names in ascending
    // order. The keys listed here keep the written order.
    r["RecipeRunResult"] = {"recipe:text", "dir:path",      "metrics:{MetricSummary}", "summary:any",
                            "stopped:flag", "seconds:f64", "log:path",                "~produces:Produces"};
    r["MetricSummary"] = {"last:f64", "best:f64", "count:uint"};
    r["Validation"] = {"on:text", "pictures:uint", "accuracy:num", "confusion:[[uint]]"};
    r["ClassifierTrainResult"] = {"dir:path", "classes:[text]", "counts:[uint]", "unreadable:uint",
                                  "validation:Validation?", "backend:text"};
    r["AnomalyTrainResult"] = {"dir:path",       "images:uint",  "skipped_ng:uint",         "unreadable:uint",
                               "bank_size:uint", "threshold:num?", "held_out_scores:[num]", "backend:text",
                               "augmented:uint"};
    r["AnomalyFolderResult"] = {"products:[ProductTrainResult]", "set:flag", "model_param:text", "dir:path"};
    // Needs the line for AnomalyTrainResult above it. The name comes first and the other keys
    // follow unchanged, so a key added there appears here as well.
    r["ProductTrainResult"] = Fields{"name:text"} + r["AnomalyTrainResult"];
    r["DetectorTrainResult"] = {"dir:path",   "classes:[text]", "train:uint", "valid:uint", "boxes:[uint]", "epochs:u32",
                                "map50:f64?", "map:f64?",       "stopped:flag", "seconds:f64", "log:path"};
    r["TrainingEnvStatus"] = {"installed:flag", "download_gb:num", "disk_gb:num", "root:path", "gpu:text?", "problem:text?"};
    r["Curves"] = {"x:step|epoch", "series:[Series]"};
    r["Series"] = {"name:text", "lower_is_better:flag", "points:[<f64,f64>]"};
    r["AugmentPreview"] = {"picture:path", "tiles:[AugmentTile]"};
    r["AugmentTile"] = {"image:text", "note:text"};
    // Datasets and folders.
    r["DatasetView"] = {"dir:path", "created:text", "classes:[text]", "entries:[DatasetEntry]", "damaged:uint"};
    // The "?" at the end of the verdict belongs to the field and not to "ng". It is cut off before
    // the type is read, which leaves the two texts ok and ng, or null.
    r["DatasetEntry"] = {"id:text",   "image:text",  "width:u32",    "height:u32",     "source:text",
                         "frame:uint", "~name:text", "video_s:f64?", "time:text",      "node:text",
                         "reason:text", "boxes:[LabelBox]", "reviewed:flag", "verdict:ok|ng?"};
    // Class number and score are left out when absent, so writing them as null counts as a fault.
    r["LabelBox"] = {"label:text", "~class_id:u32", "~score:num", "x1:num", "y1:num", "x2:num", "y2:num"};
    r["LabelSaveResult"] = {"entry:DatasetEntry", "classes:[text]"};
    r["YoloImportResult"] = {"pictures:uint", "boxes:uint", "unlabelled:uint", "skipped:[text]", "classes:[text]"};
    r["DatasetSummary"] = {"kind:visa|mvtec|folders", "label:VisA|MVTec AD|folders", "root:path", "split_from:text?",
                           "pictures:uint",           "products:[ProductCounts]"};
    r["ProductCounts"] = {"name:text",  "train_good:uint", "train_bad:uint",        "test_good:uint",
                          "test_bad:uint", "good:uint",   "bad:uint",              "unlabelled:uint",
                          "train_unlabelled:uint", "test_unlabelled:uint"};
    // Types nest from the outside in: the examples are a list, and each item is a pair of a text
    // and a count.
    r["SplitReport"] = {"check:uint",       "train:uint",       "groups:uint",
                        "check_groups:uint", "examples:[<text,uint>]", "look_alikes:uint",
                        "look_alike_examples:[LookAlike]", "few_groups:flag", "joined_look_alikes:uint"};
    r["LookAlike"] = {"check:text", "train:text", "similarity:num"};
    r["DownloadedDataset"] = {"dataset:text", "folder:text", "title:text?",      "license:text?",
                              "files:uint",   "bytes:uint",  "downloaded:text", "path:path"};
    r["FolderPictures"] = {"exists:flag", "pictures:uint", "first:[path]", "other_files:uint",
                           "below:[<text,uint>]", "thumbs:[text]"};
    r["PictureFolder"] = {"path:text", "pictures:uint", "looks_bad:flag"};
    r["Folders"] = {"data:path", "projects:path", "datasets:path"};
    r["GrabbedFrame"] = {"image:text", "width:u32", "height:u32", "from:text", "at_seconds:f64?"};
    r["SettingRelink"] = {"node:text", "key:text", "value:text"};
    // Models.
    r["CatalogView"] = {"online:flag", "models:[CatalogModel]", "imported:[LocalModel]"};
    r["CatalogModel"] = {"id:text",    "title:text", "block:text", "description:text", "license:text",
                         "version:text", "file:text", "size:uint", "unpacked:uint",    "sha256:text",
                         "installed:text?", "update:flag", "bytes:uint", "path:path"};
    r["LocalModel"] = {"id:text",       "version:text", "title:text", "installed:text", "~source:any",
                       "~license:text", "block:text?",  "bytes:uint", "path:path"};
    r["HubModel"] = {"repo:text",        "revision:text",     "task:text?",     "license:text?",
                     "license_warning:text?", "gated:flag",   "files:[HubFile]", "classes:[text]",
                     "resolution:u32?",  "mean:[num]",        "std:[num]",      "block:text?",
                     "problem:text?"};
    // Refers to itself through `data`. That is no endless loop, because the type is looked up only
    // when the value really has the key.
    r["HubFile"] = {"path:text", "size:uint", "sha256:text?", "~data:[HubFile]"};
    r["OnnxGuess"] = {"onnx:ModelIo", "classes:[text]", "resolution:u32?", "mean:[num]", "std:[num]", "notes:[text]"};
    r["ModelIo"] = {"inputs:[TensorInfo]", "outputs:[TensorInfo]"};
    // The sizes are signed, so a negative one passes here, where uint would report it.
    r["TensorInfo"] = {"name:text", "shape:[int]", "float:flag"};
    // Evaluation and analysis.
    r["EvaluationReport"] = {"dir:path", "format:text", "created:text",    "running:flag", "border:num",
                             "a_name:text", "~b_name:text", "truth_from:text", "rows:[Row]"};
    r["Row"] = {"part:text",      "source:text", "frame:uint", "~truth:text", "~product:text",
                "~recognised:text", "~a:Judged",  "~b:Judged",  "~picture:text"};
    // With each key optional, an empty object is a valid judgement.
    r["Judged"] = {"~score:num", "~verdict:text", "~class:text", "~confidence:num"};
    // The averages are 32-bit here but 64-bit in DetectorTrainResult, so the same key name is
    // checked differently in the two records.
    r["DetectionReport"] = {"dir:path",          "format:text",       "created:text",       "running:flag",
                            "truth_from:text",   "iou:num",           "confidence:num",     "pictures:uint",
                            "unlabelled:uint",   "map50:num?",        "map:num?",           "classes:[ClassResult]",
                            "overall:AtConfidence", "f1_curve:[AtConfidence]", "best:AtConfidence?", "sizes:SizeRecall",
                            "lowest_score:num?", "images:[ImageResult]"};
    // The curve is a list of lists of numbers. How many numbers an inner list holds is not
    // checked.
    r["ClassResult"] = {"class:text", "labelled:uint", "predicted:uint", "ap50:num?",
                        "ap:num?",    "precision:num?", "recall:num?",  "curve:[[num]]"};
    r["AtConfidence"] = {"confidence:num", "precision:num", "recall:num", "f1:num"};
    r["SizeRecall"] = {"small:<uint,uint>", "medium:<uint,uint>", "large:<uint,uint>"};
    r["ImageResult"] = {"name:text",      "labelled:uint",       "found:uint",
                        "mistakes:Mistakes", "~picture:text",    "boxes:[Labelled]", "predictions:[Predicted]"};
    r["Mistakes"] = {"missed:uint", "phantom:uint", "wrong_class:uint", "misplaced:uint"};
    r["Labelled"] = {"class:text", "rect:Rect"};
    r["Predicted"] = {"class:text", "score:num", "rect:Rect"};
    r["Rect"] = {"x1:num", "y1:num", "x2:num", "y2:num"};
    r["StationSummary"] = {"dir:path",   "date:text",    "days:[text]",          "total:u32",
                           "passed:u32", "failed:u32",   "hours:[HourCount]",    "defects:[<text,u32>]",
                           "recent_pass_rate:num?", "rejects:[InspectedPart]", "last:InspectedPart?"};
    r["HourCount"] = {"hour:u32", "passed:u32", "failed:u32"};
    r["InspectedPart"] = {"time:text",  "part:text",   "verdict:text", "defects:u32", "worst_score:num",
                          "labels:[text]", "image:text", "source:text", "frame:uint"};
    r["HeatmapCheck"] = {"products:[HeatmapProduct]", "all:HeatmapMetrics?", "out:path", "seconds:f64", "backend:text"};
    r["HeatmapProduct"] = {"name:text", "metrics:HeatmapMetrics?", "no_mask:uint", "examples:[HeatmapExample]"};
    r["HeatmapMetrics"] = {"pixel_auroc:num", "pro:num", "regions:uint", "pictures:uint"};
    r["HeatmapExample"] = {"picture:path",  "overlay:path",    "kind:missed|false_alarm|found", "truth:text",
                           "covered:num?", "false_area:num", "score:num"};
    r["MapPoint"] = {"x:num", "y:num", "class:text", "check:flag", "path:path", "agree:num", "~neighbours_say:text"};
    r["MoveState"] = {"from:path", "to:path", "done:uint", "total:uint", "current:text", "note:text?", "failed:flag"};
    // Replies that add keys after a record's own.
    r["HubLook"] = r["HubModel"] + Fields{"signed_in:flag"};
    // The command's own key goes after those of the run. When `produces` is left out,
    // `model_param` follows `log` directly.
    r["RecipeReply"] = r["RecipeRunResult"] + Fields{"model_param:text"};
    // Built on RecipeReply, so the line above has to come first.
    r["CnnReply"] = r["RecipeReply"] + Fields{"classes:[text]", "validation:Validation?"};
    r["AnomalyReply"] = r["AnomalyTrainResult"] + Fields{"model_param:text"};
    r["ClassifierReply"] = r["ClassifierTrainResult"] + Fields{"model_param:text"};
    r["DetectorReply"] = r["DetectorTrainResult"] + Fields{"model_param:text"};
    // Progress payloads that are not tagged.
    r["PackProgress"] = {"stage:download|verify|extract|done", "archive:text", "done:uint", "total:uint"};
    r["InstallProgress"] = {"id:text", "stage:download|verify|unpack|done", "done:uint", "total:uint"};
    return r;
  }();
  return records;
}

// Progress payloads tagged by their first key: the keys that come before the tag, the tag, and
// each kind's further keys.
struct Tagged {
  // Keys that each kind shares, in order. Their number is also the position at which the tag is
  // expected.
  Fields before;
  std::string tag;
  // From the text of the tag to the keys that follow it. An empty list means that the payload ends
  // with the tag.
  std::map<std::string, Fields> kinds;
};

inline const std::map<std::string, Tagged>& progress_records() {
  static const std::map<std::string, Tagged> records = [] {
    std::map<std::string, Tagged> t;
    // Shared by the two records below, so a stage added here is accepted in both.
    const std::map<std::string, Fields> anomaly = {{"loading", {}},
                                                   {"features", {"done:uint", "total:uint"}},
                                                   {"bank", {"pass:uint", "done:uint", "total:uint"}},
                                                   {"calibrating", {}},
                                                   {"saving", {}}};
    t["AnomalyProgress"] = {{}, "stage", anomaly};
    // Three keys come first, so the tag has to be the fourth key, at position 3.
    t["ProductProgress"] = {{"product:uint", "products:uint", "name:text"}, "stage", anomaly};
    t["ClassifierProgress"] = {
        {}, "stage", {{"loading", {}}, {"features", {"done:uint", "total:uint"}}, {"validating", {}}, {"saving", {}}}};
    t["MapProgress"] = {
        {}, "stage", {{"loading", {}}, {"features", {"done:uint", "total:uint"}}, {"layout", {"done:uint", "total:uint"}}}};
    t["HeatmapProgress"] = {{}, "stage", {{"loading", {}}, {"pictures", {"done:uint", "total:uint"}}, {"drawing", {}}}};
    // Progress numbers are 64-bit floats, so a whole one must be written as 1.0 and a plain 1 is a
    // fault. A metric without a step has the key with null.
    t["RecipeEvent"] = {{},
                        "event",
                        {{"installing", {"message:text"}},
                         {"status", {"message:text"}},
                         {"output", {"line:text"}},
                         {"progress", {"done:f64", "total:f64", "label:text"}},
                         {"metric", {"name:text", "value:f64?", "step:f64?"}},
                         {"stopping", {}},
                         {"done", {"summary:any", "stopped:flag"}},
                         {"error", {"message:text"}}}};
    // Most kinds repeat the epoch counters themselves, because each payload is checked alone and
    // nothing is remembered between events.
    t["DetectorProgress"] = {
        {},
        "event",
        {{"installing", {"message:text"}},
         {"loading", {}},
         {"setup", {"classes:[text]", "device:text"}},
         {"epoch_start", {"epoch:u32", "epochs:u32", "steps:u32"}},
         {"step", {"epoch:u32", "epochs:u32", "step:u32", "steps:u32", "loss:f64?", "elapsed:f64"}},
         {"epoch", {"epoch:u32", "epochs:u32", "map50:f64?", "map:f64?", "loss:f64?", "elapsed:f64"}},
         {"stopping", {}},
         {"exporting", {}},
         {"exported", {"classes:[text]", "train:uint", "valid:uint", "boxes:[uint]", "augmented:uint"}},
         {"done", {"out:text", "classes:[text]", "resolution:u32", "stopped:flag"}},
         {"error", {"message:text"}}}};
    return t;
  }();
  return records;
}

// Collects problems and does not stop at the first, so one run shows all that is wrong with a
// reply. Each public call starts afresh, which lets one checker serve many values.
class ShapeChecker {
 public:
  // The problems of `v` against a type of the table; empty when it matches.
  std::vector<std::string> check(const Json& v, const std::string& type) {
    problems_.clear();
    // The last argument begins the path that the messages show; deeper calls extend it, as in
    // reply.entries[0].boxes.
    value(v, type, "reply");
    return problems_;
  }
  // The problems of a progress payload against a tagged record or a plain one.
  std::vector<std::string> check_progress(const Json& v, const std::string& record) {
    problems_.clear();
    const auto& tagged = progress_records();
    const auto it = tagged.find(record);
    // A name without tagged kinds is taken as a type of the other table, so callers need not know
    // which table holds it.
    if (it == tagged.end()) {
      value(v, record, "payload");
      return problems_;
    }
    const Tagged& t = it->second;
    const size_t at = t.before.size();
    // An object with no more keys than come before the tag has no key at the tag's position, and
    // stepping there would run past the end.
    if (!v.is_object() || v.size() <= at) {
      fail("payload", "is no object with its tag: " + v.dump());
      return problems_;
    }
    // Finds the tag by its position and not by its name, which works because the object keeps its
    // keys in the order they were written.
    const auto tag_it = std::next(v.begin(), long(at));
    // The order of the tests matters: the value is read as a text only once it is known to be one,
    // and the kind must exist before `at` below asks for it.
    if (tag_it.key() != t.tag || !tag_it.value().is_string() || !t.kinds.count(tag_it.value().get<std::string>())) {
      fail("payload", "has no known `" + t.tag + "` at key " + std::to_string(at) + ": " + v.dump());
      return problems_;
    }
    // Puts together the full list for this kind. For ProductProgress with "features" that is
    // product, products, name, stage, done, total.
    Fields all = t.before + Fields{t.tag + ":text"} + t.kinds.at(tag_it.value().get<std::string>());
    fields(v, all, "payload(" + tag_it.value().get<std::string>() + ")");
    return problems_;
  }

 private:
  struct Field {
    std::string key, type;
    // `left_out` allows the key to be missing, `nullable` allows it to be null. The two are
    // independent, and by default neither holds.
    bool left_out = false, nullable = false;
  };
  // Takes the marks off both ends before splitting at the first colon. "~class_id:u32" becomes the
  // key class_id of type u32 that may be left out; "map50:num?" becomes map50 of type num that may
  // be null.
  static Field parse_field(const std::string& text) {
    Field f;
    std::string t = text;
    if (t.starts_with("~")) f.left_out = true, t.erase(0, 1);
    if (t.ends_with("?")) f.nullable = true, t.pop_back();
    const size_t colon = t.find(':');
    f.key = t.substr(0, colon);
    f.type = t.substr(colon + 1);
    return f;
  }
  // Returns nothing, so that callers can write `return fail(...)` to report and leave in one
  // statement.
  void fail(const std::string& where, const std::string& what) { problems_.push_back(where + " " + what); }

  // Walks the keys of the value and the list of fields together, moving forward only. `next` is
  // the first field not yet passed, and a single walk finds foreign keys, wrong order and missing
  // keys.
  void fields(const Json& v, const Fields& spec, const std::string& where) {
    if (!v.is_object()) return fail(where, "is not an object: " + v.dump().substr(0, 200));
    std::vector<Field> list;
    for (const auto& s : spec) list.push_back(parse_field(s));
    size_t next = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The search starts at `next` and not at the beginning, so a key that comes too late is not
      // found and is reported.
      size_t found = next;
      while (found < list.size() && list[found].key != it.key()) ++found;
      if (found == list.size()) {
        fail(where, "has key `" + it.key() + "` that does not belong there or is out of order");
        // `next` stays where it is, so one foreign key does not make the keys after it look wrong.
        continue;
      }
      // The fields jumped over to reach this key are absent at their place, which is a fault
      // unless they may be left out.
      for (size_t i = next; i < found; ++i)
        if (!list[i].left_out) fail(where, "lacks `" + list[i].key + "` before `" + it.key() + "`");
      const Field& f = list[found];
      const std::string at = where + "." + f.key;
      // Null is settled here, because most types would report it as a wrong kind of value. A key
      // that should be left out may not be null at all, while a number may be null even without
      // "?", since a value that is not finite is written that way.
      if (it.value().is_null()) {
        if (f.left_out) fail(at, "is written as null instead of being left out");
        else if (!f.nullable && !number_type(f.type) && f.type != "any") fail(at, "is null");
      } else {
        value(it.value(), f.type, at);
      }
      // Moves past the matched field, so the same key cannot match twice.
      next = found + 1;
    }
    // Whatever is left when the value runs out was never written.
    for (size_t i = next; i < list.size(); ++i)
      if (!list[i].left_out) fail(where, "lacks `" + list[i].key + "`");
  }

  static bool number_type(const std::string& type) { return type == "num" || type == "f64"; }

  // Tries the bracketed forms first, then record names, then the basic types. Lists of texts are
  // recognised by their bar only near the end, so a bar inside brackets is left to the inner call.
  void value(const Json& v, const std::string& type, const std::string& where) {
    const auto& records = reply_records();
    if (type == "any") return;
    if (type.starts_with("[")) {
      if (!v.is_array()) return fail(where, "is not a list");
      // Cuts off one pair of brackets: "[[uint]]" becomes "[uint]", and the next call cuts again.
      const std::string inner = type.substr(1, type.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) value(v[i], inner, where + "[" + std::to_string(i) + "]");
      return;
    }
    if (type.starts_with("{")) {
      if (!v.is_object()) return fail(where, "is not an object");
      const std::string inner = type.substr(1, type.size() - 2);
      std::string last;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Each name must be greater than the one before it, so "b" followed by "a" gives one
        // problem, at "a".
        if (it != v.begin() && !(last < it.key())) fail(where, "keys are not in ascending order at `" + it.key() + "`");
        last = it.key();
        value(it.value(), inner, where + "." + it.key());
      }
      return;
    }
    if (type.starts_with("<")) {
      const std::string inner = type.substr(1, type.size() - 2);
      // Splits at the first comma, so the first half of a pair has to be a type without a comma of
      // its own; the second half may be anything.
      const size_t comma = inner.find(',');
      // The size is tested before the two elements are read.
      if (!v.is_array() || v.size() != 2) return fail(where, "is not a pair");
      value(v[0], inner.substr(0, comma), where + "[0]");
      value(v[1], inner.substr(comma + 1), where + "[1]");
      return;
    }
    // A record of the table wins over the basic types below, so a record must not be named like
    // one of them.
    if (const auto it = records.find(type); it != records.end()) return fields(v, it->second, where);
    if (type == "text" || type == "path") {
      if (!v.is_string()) fail(where, "is not a text: " + v.dump());
    } else if (type == "uint" || type == "u32") {
      // Parsed JSON keeps a whole number that is not negative as unsigned. That makes -1 and 1.0
      // both fail here. For u32 the largest value that passes is 4294967295.
      if (!v.is_number_unsigned()) fail(where, "is not a whole number: " + v.dump());
      else if (type == "u32" && v.get<uint64_t>() > 0xffffffffu) fail(where, "is larger than 32 bits");
    } else if (type == "int") {
      // Accepts negative and positive whole numbers alike, but no number written with a fraction.
      if (!v.is_number_integer()) fail(where, "is not a signed whole number: " + v.dump());
    } else if (type == "num" || type == "f64") {
      // Written with a fraction even when whole; not finite is null.
      if (!v.is_number_float() && !v.is_null()) return fail(where, "is not a number with a fraction: " + v.dump());
      // A 32-bit value reads as its own shortest text, not as its 64-bit widening.
      if (type == "num" && v.is_number_float()) {
        // Writes the number once as it was read and once after a trip through 32 bits. 0.7 comes
        // back as 0.7 and passes; 0.699999988079071 also comes back as 0.7, so the texts differ
        // and it is reported.
        const std::string written = dump_json(v);
        const std::string shortest = dump_json(json_f32(static_cast<float>(v.get<double>())));
        if (written != shortest) fail(where, "is written " + written + ", not as the 32-bit " + shortest);
      }
    } else if (type == "flag") {
      if (!v.is_boolean()) fail(where, "is not a flag: " + v.dump());
    } else if (type.find('|') != std::string::npos) {
      if (!v.is_string()) return fail(where, "is not a text: " + v.dump());
      const std::string text = v.get<std::string>();
      size_t start = 0;
      bool known = false;
      // Cuts the type at each bar and compares the pieces whole. For "ok|ng" the pieces are 0 to 2
      // and 3 to 5; then `start` is 6, beyond the size of 5, and the loop ends.
      while (start <= type.size()) {
        // When there is no further bar, find gives npos, and the smaller value is the end of the
        // text, so the last piece is compared too.
        const size_t bar = std::min(type.find('|', start), type.size());
        known |= type.substr(start, bar - start) == text;
        start = bar + 1;
      }
      if (!known) fail(where, "is `" + text + "`, not one of " + type);
    } else {
      // Reports a misspelt type in the table, but only once a value of that field is really
      // checked.
      fail(where, "has a type the table does not know: " + type);
    }
  }

  // Filled by fail during a walk and returned as a copy, so a caller's list survives the next
  // check.
  std::vector<std::string> problems_;
};

// Calls a command through a dispatcher over the given table and context and waits for its reply.
inline Reply dispatch(const CommandTable& table, CommandContext ctx, const std::string& name, const Json& args) {
  Dispatcher d(table, ctx, 2);
  // Carries the reply from the callback back to this function. Capturing it by reference works
  // because the function waits for the reply before it leaves.
  std::promise<Reply> answer;
  auto got = answer.get_future();
  // A refused call returns at once with the reply for an unknown command. Waiting on the future in
  // that case would have nothing to end it.
  if (!d.invoke(name, args, [&answer](Reply r) { answer.set_value(std::move(r)); })) return command_not_found(name);
  return got.get();
}

}  // namespace zorq::ipc::test
