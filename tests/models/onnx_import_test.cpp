// Importing an ONNX classifier into the models folder: the checks, the folder it makes, and the
// swap that never leaves half a model or overwrites a user's own folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.h"
#include "models/installed.h"
#include "models/onnx_import.h"
#include "models/onnx_models.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;
using zorq::test::onnx_models;
using zorq::test::read_file;
using zorq::test::TempDir;
using zorq::test::write_file;

// Gives a request that small.onnx accepts as it stands: that model takes [1,3,16,16] and gives
// [1,2], hence 16 px and two names. Tests then spoil one field or pass values that suit another
// model.
ImportRequest request(std::string id = "net", std::vector<std::string> classes = {"ok", "bad"}, uint32_t resolution = 16) {
  ImportRequest r;
  r.id = std::move(id);
  r.title = "My net";
  r.block = "ai.classify";
  r.classes = std::move(classes);
  r.resolution = resolution;
  r.mean = {0.485f, 0.456f, 0.406f};
  r.std = {0.229f, 0.224f, 0.225f};
  return r;
}

// Returns the text of what f throws, so a test can compare whole messages. If f doesn't throw,
// "(no error)" comes back and the comparison fails with a readable text. Exceptions outside
// std::exception pass through to the test runner.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Lists one level of a folder, dot names included, so a leftover work folder shows up too. Sorting
// is needed because directory_iterator promises no order. A missing folder gives the same empty
// list as an empty one.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The import stores this in the install record as given, and WritesTheModelFolder reads it back.
// The models themselves are opened from the path in the first argument, so this file need not
// exist.
const Json kSource = {{"file", "/somewhere/net.onnx"}};

TEST(OnnxImport, RefusesBadSettingsBeforeWritingAnything) {
  TempDir models;
  const fs::path small = onnx_models() / "small.onnx";
  // Holds a `{}` that each name case fills with its own id. Since it is a run-time string, fmt
  // needs it wrapped in fmt::runtime to accept it as a format.
  const std::string name_msg = "`{}` can't be a model folder name: use letters, digits, - _ and .";
  struct Case {
    std::function<void(ImportRequest&)> change;
    std::string message;
  };
  // Each row breaks one field of a valid request. The sizes 15 and 2049 lie just outside the
  // range, while 2048 passes the range check and fails only on the model's fixed height of 16,
  // which shows that the upper limit is included. A name of blanks counts as empty, the block name
  // is matched with its case, and letters outside ASCII are refused in an id.
  const Case cases[] = {
      {[](auto& r) { r.id = ""; }, fmt::format(fmt::runtime(name_msg), "")},
      {[](auto& r) { r.id = ".hidden"; }, fmt::format(fmt::runtime(name_msg), ".hidden")},
      {[](auto& r) { r.id = "a/b"; }, fmt::format(fmt::runtime(name_msg), "a/b")},
      {[](auto& r) { r.id = "caf\xC3\xA9"; }, fmt::format(fmt::runtime(name_msg), "caf\xC3\xA9")},
      {[](auto& r) { r.id = std::string(81, 'a'); }, fmt::format(fmt::runtime(name_msg), std::string(81, 'a'))},
      {[](auto& r) { r.block = "ai.detect"; },
       "importing models for ai.detect isn't supported yet; image classifiers (Classify) are"},
      {[](auto& r) { r.block = "AI.CLASSIFY"; },
       "importing models for AI.CLASSIFY isn't supported yet; image classifiers (Classify) are"},
      {[](auto& r) { r.classes = {"one"}; }, "a classifier needs at least two class names, none empty"},
      {[](auto& r) { r.classes = {"one", " \t"}; }, "a classifier needs at least two class names, none empty"},
      {[](auto& r) { r.resolution = 15; }, "picture size 15 px is out of range (16–2048)"},
      {[](auto& r) { r.resolution = 2049; }, "picture size 2049 px is out of range (16–2048)"},
      {[](auto& r) { r.std[1] = 0; }, "the normalisation (mean and std) isn't valid"},
      {[](auto& r) { r.mean[2] = INFINITY; }, "the normalisation (mean and std) isn't valid"},
      {[](auto& r) { r.resolution = 2048; }, "the model takes pictures 16 px in height; set the picture size to 16"},
  };
  for (const auto& c : cases) {
    // A fresh request for every row keeps one row's damage out of the next, so the message can
    // only come from the field just changed.
    ImportRequest r = request();
    c.change(r);
    EXPECT_EQ(message_of([&] { import_onnx_classifier(small, r, kSource, models.path()); }), c.message) << c.message;
  }
  // Looked at once after all the rows: a folder or partial copy left by any of the refusals would
  // still be here.
  EXPECT_TRUE(entries(models.path()).empty());
  // These pass the folder-name rule.
  for (const char* id : {"resnet-50_v2.1", "a", "x.y"}) EXPECT_TRUE(is_model_folder_name(id)) << id;
}

// Feeds hand-made shapes straight to check_classifier_io, so no model file is needed. A size of -1
// means the model leaves that dimension open. The function returns true for an open batch, false
// for a fixed one, and throws Error for a model that doesn't fit.
TEST(OnnxImport, ChecksTheModelAgainstAnImageClassifier) {
  using infer::OnnxIo;
  using infer::TensorInfo;
  // Builds a model with one input `x` and one output `y`. Passing false for in_float changes only
  // the input's element type, which lets a row with a correct shape fail on the type alone.
  const auto io = [](std::vector<int64_t> in, std::vector<int64_t> out, bool in_float = true) {
    return OnnxIo{{TensorInfo{"x", std::move(in), in_float}}, {TensorInfo{"y", std::move(out), true}}};
  };
  struct Case {
    OnnxIo model;
    size_t classes;
    uint32_t size;
    std::string result;  // "dynamic", "fixed" or the message
  };
  // An open dimension agrees with any setting: [1,-1,-1,-1] passes with 7 names at 99 px. Only the
  // batch picks between the two good results, so a batch of 4 is "fixed" as well. Height is
  // compared before width: 224×224 against 256 names the height, while [1,3,-1,300] skips the open
  // height and names the width. The row with two inputs has no output either, which shows that
  // inputs are counted first.
  const Case cases[] = {
      {io({1, 3, 224, 224}, {1, 1000}), 1000, 224, "fixed"},
      {io({-1, 3, 224, 224}, {-1, 1000}), 1000, 224, "dynamic"},
      {io({4, 3, 224, 224}, {4, 2}), 2, 224, "fixed"},
      {io({1, -1, -1, -1}, {1, -1}), 7, 99, "fixed"},
      {io({1, 3, 224, 224}, {1, 2}), 2, 256, "the model takes pictures 224 px in height; set the picture size to 224"},
      {io({1, 3, -1, 300}, {1, 2}), 2, 256, "the model takes pictures 300 px in width; set the picture size to 300"},
      {io({1, 1, 224, 224}, {1, 2}), 2, 224, "its input `x` is [1, 1, 224, 224]; ZORQ feeds pictures as float N×3×H×W"},
      {io({1, 3, 224, 224}, {1, 2}, false), 2, 224,
       "its input `x` is [1, 3, 224, 224]; ZORQ feeds pictures as float N×3×H×W"},
      {io({1, 3, 224}, {1, 2}), 2, 224, "its input `x` is [1, 3, 224]; ZORQ feeds pictures as float N×3×H×W"},
      {io({1, 3, 224, 224}, {1000}), 1000, 224, "its output `y` is [1000]; a classifier gives N×classes scores"},
      {io({1, 3, 224, 224}, {1, 1000}), 999, 224,
       "the model gives 1000 scores per picture but 999 class names are set; they must match"},
      {OnnxIo{{TensorInfo{"a", {1, 3, 8, 8}, true}, TensorInfo{"b", {1, 3, 8, 8}, true}}, {}}, 2, 8,
       "the model has 2 inputs; an image classifier takes one picture"},
      {OnnxIo{{TensorInfo{"a", {1, 3, 8, 8}, true}}, {}}, 2, 8, "the model has no output"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Turns the returned flag into the same kind of text as the messages, so good and refused
      // rows share one comparison. An exception other than Error isn't caught here and fails the
      // test.
      got = check_classifier_io(c.model, c.classes, c.size) ? "dynamic" : "fixed";
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(OnnxImport, RealModelsThatAreNoClassifiersAreRefused) {
  TempDir models;
  struct Case {
    const char* model;
    uint32_t size;
    std::string message;
  };
  // Sizes are chosen so that the wanted check is the one that fails. fixed.onnx gets its own 224
  // px and so reaches the count of names, 1000 against 2. two_inputs.onnx takes 8 px pictures, yet
  // 16 does no harm because the inputs are counted before sizes are compared.
  const Case cases[] = {
      {"two_inputs.onnx", 16, "the model has 2 inputs; an image classifier takes one picture"},
      {"float64.onnx", 224, "its input `pixel_values` is [1, 3, 224, 224]; ZORQ feeds pictures as float N×3×H×W"},
      {"grey.onnx", 224, "its input `pixel_values` is [1, 1, 224, 224]; ZORQ feeds pictures as float N×3×H×W"},
      {"fixed.onnx", 224, "the model gives 1000 scores per picture but 2 class names are set; they must match"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { import_onnx_classifier(onnx_models() / c.model, request("m", {"a", "b"}, c.size), kSource, models.path()); }),
              c.message);
  }
  const fs::path bad = onnx_models() / "not_onnx.onnx";
  // Only the start is compared, since the text after the colon is the runtime's own reason and its
  // wording isn't ours.
  EXPECT_TRUE(message_of([&] { import_onnx_classifier(bad, request(), kSource, models.path()); })
                  .starts_with(display_path(bad) + " is not an ONNX model ONNX Runtime can open: "));
  EXPECT_TRUE(entries(models.path()).empty());
}

TEST(OnnxImport, WritesTheModelFolder) {
  TempDir models;
  // The blanks around "bad" are deliberate: class names are written to model.json as given, while
  // the licence below is trimmed to "MIT". The empty title shows that a title isn't required.
  ImportRequest r = request("net", {"ok", " bad "});
  r.license = "  MIT  ";
  r.title = "";
  const fs::path folder = import_onnx_classifier(onnx_models() / "small.onnx", r, kSource, models.path());
  EXPECT_EQ(folder, models / "net");
  // Just the finished folder may remain; a work folder left beside it would add a second entry.
  EXPECT_EQ(entries(models.path()), std::vector<std::string>{"net"});
  // The extra parentheses keep the commas inside the braces from being read as further arguments
  // of the macro.
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"model.json", "model.onnx", "zorq-model.json"}));
  EXPECT_EQ(read_file(folder / "model.onnx"), read_file(onnx_models() / "small.onnx"));

  const std::string meta_text = read_file(folder / "model.json");
  // The file ends right at the closing brace, with no newline after it.
  EXPECT_EQ(meta_text.back(), '}');
  const Json meta = Json::parse(meta_text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  // The expected list isn't alphabetical, so this fixes the order in which the keys are written as
  // well as which keys there are.
  EXPECT_EQ(keys, (std::vector<std::string>{"family", "kind", "version", "variant", "resolution", "mean", "std",
                                            "class_names", "classes", "batch", "io", "created", "trained_on"}));
  EXPECT_EQ(meta["family"], "classifier");
  EXPECT_EQ(meta["variant"], "");
  EXPECT_EQ(meta["class_names"], Json::array({"ok", " bad "}));
  EXPECT_EQ(meta["batch"], 1);
  EXPECT_EQ(meta["io"].dump(), R"({"inputs":[["pixel_values",[1,3,16,16]]],"outputs":[["logits",[1,2]]]})");
  // Searched in the raw text because the digits matter: 0.485f widened to double prints as
  // 0.48500001430511475, and that long form is what the file holds.
  EXPECT_NE(meta_text.find("0.48500001430511475"), std::string::npos);
  EXPECT_EQ(meta["trained_on"], "imported");
  // UTC is spelled in two ways: `created` in model.json ends in Z, while `installed` in the record
  // ends in +00:00.
  EXPECT_EQ(meta["created"].get<std::string>().back(), 'Z');

  const auto record = read_installed_record(models.path(), "net");
  // ASSERT rather than EXPECT, as the lines below dereference the record and must not run without
  // one.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "imported");
  EXPECT_EQ(record->source, kSource);
  EXPECT_EQ(record->license, "MIT");
  EXPECT_TRUE(record->installed.ends_with("+00:00"));

  // An open batch is written as "dynamic"; a licence of blanks is left out.
  r = request("dyn", {"a", "b", "c", "d"}, 300);
  r.license = "   ";
  // dynamic.onnx gives four scores and leaves height and width open, so the request needs four
  // names but may ask for 300 px.
  import_onnx_classifier(onnx_models() / "dynamic.onnx", r, kSource, models.path());
  EXPECT_EQ(Json::parse(read_file(models / "dyn/model.json"))["batch"], "dynamic");
  EXPECT_EQ(read_installed_record(models.path(), "dyn")->license, std::nullopt);
  // A fixed batch of 4 is written as 1.
  import_onnx_classifier(onnx_models() / "batch4.onnx", request("b4"), kSource, models.path());
  EXPECT_EQ(Json::parse(read_file(models / "b4/model.json"))["batch"], 1);
}

// Covers models that keep their weights in a second file. Two namings, net.onnx.data and
// net.onnx_data, are copied along; a model that relies on another name is refused.
TEST(OnnxImport, BringsExternalDataAlongOrRefusesBeforeTheSwap) {
  TempDir models;
  {
    TempDir src;
    fs::copy(onnx_models() / "ext_dot", src.path());
    // A near miss of the weights' name; it must be absent from the folder listed below.
    write_file(src / "net.data", "not copied");
    const fs::path folder = import_onnx_classifier(src / "net.onnx", request("ext"), kSource, models.path());
    // The model is renamed to model.onnx but its weights keep their name, because an ONNX model
    // refers to external data by file name.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"model.json", "model.onnx", "net.onnx.data", "zorq-model.json"}));
    // Opening the installed copy proves that the weights are found beside it, which the list of
    // names alone can't show.
    EXPECT_NO_THROW(infer::check_onnx_model(folder / "model.onnx"));
  }
  const fs::path under = import_onnx_classifier(onnx_models() / "ext_underscore/net.onnx", request("ext2"), kSource, models.path());
  EXPECT_TRUE(fs::exists(under / "net.onnx_data"));

  // Weights under another name would not come along: refused, and the earlier model stays.
  const std::string before = read_file(models / "ext/zorq-model.json");
  const fs::path other = onnx_models() / "ext_other/net.onnx";
  const std::string msg = message_of([&] { import_onnx_classifier(other, request("ext"), kSource, models.path()); });
  EXPECT_TRUE(msg.starts_with(display_path(other) + " keeps data in files the import can't bring along")) << msg;
  EXPECT_EQ(read_file(models / "ext/zorq-model.json"), before);
  EXPECT_EQ(entries(models.path()), (std::vector<std::string>{"ext", "ext2"}));
}

// Walks through three cases in one models folder: a folder from an earlier import is replaced, a
// user's model folder is refused, and a work folder is cleared only if it carries ZORQ's marker.
TEST(OnnxImport, ReplacesItsOwnFoldersButNeverAUsersFolder) {
  TempDir models;
  import_onnx_classifier(onnx_models() / "small.onnx", request("net"), kSource, models.path());
  // Size and class count both differ from the first import, so finding 64 in model.json proves
  // that the second one took its place.
  ImportRequest again = request("net", {"x", "y", "z", "w"}, 64);
  import_onnx_classifier(onnx_models() / "dynamic.onnx", again, kSource, models.path());
  EXPECT_EQ(Json::parse(read_file(models / "net/model.json"))["resolution"], 64);
  EXPECT_EQ(entries(models.path()), std::vector<std::string>{"net"});

  // This folder has a model.onnx but no zorq-model.json, unlike the folders the import writes. It
  // must come through the refusal with its single file.
  fs::create_directories(models / "mine");
  write_file(models / "mine/model.onnx", "my own");
  EXPECT_EQ(message_of([&] { import_onnx_classifier(onnx_models() / "small.onnx", request("mine"), kSource, models.path()); }),
            display_path(models / "mine") + " already holds a model you made or copied there; choose another name");
  EXPECT_EQ(entries(models / "mine"), std::vector<std::string>{"model.onnx"});

  // Leftovers of an interrupted import of the same id are cleared; a look-alike folder of the
  // user's is in the way and stays.
  fs::create_directories(models / ".net.partial/junk");
  write_file(models / ".net.partial/keep.txt", "the user's");
  EXPECT_EQ(message_of([&] { import_onnx_classifier(onnx_models() / "small.onnx", request("net"), kSource, models.path()); }),
            display_path(models / ".net.partial") + " is in the way: it was not made by ZORQ; move or rename it");
  EXPECT_EQ(read_file(models / ".net.partial/keep.txt"), "the user's");
  fs::remove(models / ".net.partial/keep.txt");
  // With this marker the folder counts as a leftover. The junk folder is still inside, so clearing
  // has to remove contents as well.
  write_file(models / ".net.partial/.zorq-partial", "");
  import_onnx_classifier(onnx_models() / "small.onnx", request("net"), kSource, models.path());
  EXPECT_EQ(entries(models.path()), (std::vector<std::string>{"mine", "net"}));
  // The marker must not travel into the finished folder.
  EXPECT_EQ(entries(models / "net"), (std::vector<std::string>{"model.json", "model.onnx", "zorq-model.json"}));
}

TEST(OnnxImport, ReadsTheEditorsRequest) {
  // The base request has an unknown key and no licence, and still reads: extra keys are ignored
  // and a missing licence becomes an empty string.
  const Json full = {{"id", "n"}, {"title", "T"}, {"block", "ai.classify"}, {"classes", {"a", "b"}},
                     {"resolution", 224}, {"mean", {0.5, 0.5, 0.5}}, {"std", {0.2, 0.2, 0.2}}, {"extra", 1}};
  const ImportRequest r = import_request_from_json(full);
  EXPECT_EQ(r.classes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.license, "");
  Json with_null = full;
  with_null["license"] = nullptr;
  EXPECT_EQ(import_request_from_json(with_null).license, "");
  // A null licence is fine, but one of the wrong type is refused. The size of -1 must fail as out
  // of range for u32 and not wrap round to 4294967295.
  const std::pair<std::function<void(Json&)>, std::string> bad[] = {
      {[](Json& j) { j.erase("title"); }, "missing field `title`"},
      {[](Json& j) { j["mean"] = {0.5, 0.5}; }, "invalid length 2, expected an array of length 3"},
      {[](Json& j) { j["resolution"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {[](Json& j) { j["license"] = 5; }, "invalid type: integer `5`, expected a string"},
      {[](Json& j) { j["classes"] = "a"; }, "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& [change, message] : bad) {
    Json j = full;
    change(j);
    EXPECT_EQ(message_of([&] { import_request_from_json(j); }), message);
  }
}

}  // namespace
}  // namespace zorq::models
