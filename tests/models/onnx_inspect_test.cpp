// Opening ONNX files and guessing their import settings from the model and its side files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.h"
#include "models/onnx_inspect.h"
#include "models/onnx_models.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;
using zorq::test::onnx_models;
using zorq::test::TempDir;
using zorq::test::write_file;

// A model copied into a fresh folder tree (folder above / beside) so side files can be placed.
struct Placed {
  TempDir dir;
  fs::path above() const { return dir.path(); }
  // One level below above(), so both folders belong to this one object and side files placed for
  // one case can't be seen by another.
  fs::path beside() const { return dir / "m"; }
  fs::path file;
  // The folder has to exist before the copy, as copy_file doesn't create it. Whatever the model
  // was called, it becomes net.onnx. Only that file is copied, so a model with external weights
  // would arrive without them.
  explicit Placed(const std::string& model) {
    fs::create_directories(beside());
    file = beside() / "net.onnx";
    fs::copy_file(onnx_models() / model, file);
  }
};

TEST(OnnxCheck, ListsInputsAndOutputsOfEachKindOfModel) {
  struct Case {
    const char* model;
    std::vector<infer::TensorInfo> inputs;
    std::vector<infer::TensorInfo> outputs;
  };
  // -1 marks an open dimension. The flag is true only for the 32-bit float that the import
  // accepts, so the float64 input reads false although its shape is right. The last row opens a
  // model whose weights lie in a second file beside it.
  const Case cases[] = {
      {"fixed.onnx", {{"pixel_values", {1, 3, 224, 224}, true}}, {{"logits", {1, 1000}, true}}},
      {"dynamic.onnx", {{"pixel_values", {-1, 3, -1, -1}, true}}, {{"logits", {-1, 4}, true}}},
      {"two_inputs.onnx", {{"a", {1, 3, 8, 8}, true}, {"b", {1, 3, 8, 8}, true}}, {{"sum", {1, 3, 8, 8}, true}}},
      {"float64.onnx", {{"pixel_values", {1, 3, 224, 224}, false}}, {{"logits", {1, 2}, true}}},
      {"ext_dot/net.onnx", {{"pixel_values", {1, 3, 16, 16}, true}}, {{"logits", {1, 2}, true}}},
  };
  for (const auto& c : cases) {
    const infer::OnnxIo io = infer::check_onnx_model(onnx_models() / c.model);
    EXPECT_EQ(io.inputs, c.inputs) << c.model;
    EXPECT_EQ(io.outputs, c.outputs) << c.model;
  }
  const infer::OnnxIo io = infer::check_onnx_model(onnx_models() / "dynamic.onnx");
  // Compares the dumped text, which fixes the key order and shows that open sizes go out as -1.
  EXPECT_EQ(infer::to_json(io).dump(),
            R"({"inputs":[{"name":"pixel_values","shape":[-1,3,-1,-1],"float":true}],)"
            R"("outputs":[{"name":"logits","shape":[-1,4],"float":true}]})");
}

TEST(OnnxCheck, RefusesWhatTheRuntimeCannotOpen) {
  const fs::path bad = onnx_models() / "not_onnx.onnx";
  // A try block instead of EXPECT_THROW, because the parts of the Error are looked at. FAIL also
  // leaves the test at once, so nothing after it runs if the file opens.
  try {
    infer::check_onnx_model(bad);
    FAIL() << "opened";
  } catch (const Error& e) {
    // message() is the outer sentence alone. The runtime's reason sits in causes(), where only its
    // presence is checked since its wording can vary.
    EXPECT_EQ(e.message(), display_path(bad) + " is not an ONNX model ONNX Runtime can open");
    ASSERT_FALSE(e.causes().empty());
  }
  const fs::path missing = onnx_models() / "nothing-here.onnx";
  try {
    infer::check_onnx_model(missing);
    FAIL() << "opened";
  } catch (const Error& e) {
    // what() joins the message and its cause with ": ". The path appears in both halves, hence {0}
    // twice.
    EXPECT_EQ(std::string(e.what()), fmt::format("{0} is not an ONNX model ONNX Runtime can open: File at `{0}` does not exist",
                                                 display_path(missing)));
  }
  // Weights kept under a name that is missing make the model unopenable too.
  TempDir dir;
  // Copies the model but leaves its weights file behind, so the graph is readable and only the
  // data is missing.
  fs::copy_file(onnx_models() / "ext_other/net.onnx", dir / "net.onnx");
  EXPECT_THROW(infer::check_onnx_model(dir / "net.onnx"), Error);
}

TEST(NonEmptyTrimmedLines, SplitsTrimsAndDropsEmptyLines) {
  using V = std::vector<std::string>;
  // The carriage return goes with the trimming: "  dog\r" becomes "dog", and the blank line
  // between the two names yields no entry.
  EXPECT_EQ(non_empty_trimmed_lines("cat\n\n  dog\r\n"), (V{"cat", "dog"}));
  EXPECT_EQ(non_empty_trimmed_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(non_empty_trimmed_lines("\xC2\xA0x\xE2\x80\x83\n \t\n"), (V{"x"}));  // no-break and em spaces
  // The literal is split because a hex escape takes every hex digit that follows: "\xBFcat" would
  // read the c and a as part of the number.
  EXPECT_EQ(non_empty_trimmed_lines("\xEF\xBB\xBF" "cat\n"), (V{"\xEF\xBB\xBF" "cat"}));  // a mark is not white space
  EXPECT_EQ(non_empty_trimmed_lines(""), V{});
}

// Keys of id2label are read as numbers and must run 0, 1, 2 … without a gap or repeat; otherwise
// the result is empty, not an error.
TEST(HubClassNames, KeepsOnlyAnUnbrokenRunOfIndices) {
  using V = std::vector<std::string>;
  const auto names = [](const char* text) { return hub_class_names(Json::parse(text)); };
  // The names come out by index, not in the order of the file.
  EXPECT_EQ(names(R"({"id2label":{"1":"dog","0":"cat"}})"), (V{"cat", "dog"}));
  // Starting at 1 leaves index 0 without a name, so both names are dropped rather than shifted
  // down.
  EXPECT_EQ(names(R"({"id2label":{"1":"cat","2":"dog"}})"), V{});
  EXPECT_EQ(names(R"({"id2label":{"0":"cat","x":"dog"}})"), (V{"cat"}));
  // "+1" is read as 1, and the entry for 2 is skipped because its value isn't a string. What
  // remains, 0 and 1, is still unbroken.
  EXPECT_EQ(names(R"({"id2label":{"0":"cat","+1":"dog","2":5}})"), (V{"cat", "dog"}));
  EXPECT_EQ(names(R"({"id2label":{"0":"a","00":"b"}})"), V{});  // a repeated index
  EXPECT_EQ(names(R"({"id2label":{"0":"a","99999999999999999999":"b"}})"), (V{"a"}));  // overflow skipped
  EXPECT_EQ(names(R"({"label2id":{"cat":0}})"), V{});
  // JSON that isn't an object gives no names and doesn't throw.
  EXPECT_EQ(names(R"([1,2])"), V{});
}

TEST(ReadHubPreprocessing, FollowsEachKeyWithItsFallback) {
  struct Case {
    const char* config;
    std::optional<uint32_t> resolution;
    std::array<float, 3> mean;
    std::array<float, 3> std;
  };
  const auto D = kDefaultMean;
  const auto S = kDefaultStd;
  // Stands in for a rescale that is switched off: with mean 0 and this std, a value p/255 becomes
  // p again, so 51/255 = 0.2 turns back into 51.
  const float k = 1.f / 255.f;
  // A crop height beats the shortest edge, 224 over 256, unless do_center_crop is false. A size
  // must be a whole number, so 224.0 and -3 give none, and 4294967297 is 2^32 + 1, which leaves 1.
  // A single mean is repeated for three channels, two fall back to the default, and entries that
  // aren't numbers are dropped before counting, so "x" plus three numbers still works. Switches
  // that aren't booleans are ignored.
  const Case cases[] = {
      {R"({})", std::nullopt, D, S},
      {R"({"size":224})", 224u, D, S},
      {R"({"size":{"height":256,"width":320}})", 256u, D, S},
      {R"({"size":{"width":320}})", std::nullopt, D, S},
      {R"({"size":{"shortest_edge":256},"crop_size":{"height":224}})", 224u, D, S},
      {R"({"size":{"shortest_edge":256},"crop_size":{"height":224},"do_center_crop":false})", 256u, D, S},
      {R"({"size":224.0})", std::nullopt, D, S},
      {R"({"size":-3})", std::nullopt, D, S},
      {R"({"size":4294967297})", 1u, D, S},  // the low 32 bits
      {R"({"image_mean":[0.5],"image_std":[0.25,0.5,0.75]})", std::nullopt, {0.5f, 0.5f, 0.5f}, {0.25f, 0.5f, 0.75f}},
      {R"({"image_mean":[0.5,0.5]})", std::nullopt, D, S},
      {R"({"image_mean":["x",0.4,0.5,0.6]})", std::nullopt, {0.4f, 0.5f, 0.6f}, S},
      {R"({"do_normalize":false,"image_mean":[0.5]})", std::nullopt, {0, 0, 0}, {1, 1, 1}},
      {R"({"do_normalize":false,"do_rescale":false})", std::nullopt, {0, 0, 0}, {k, k, k}},
      {R"({"do_normalize":"no","do_rescale":1})", std::nullopt, D, S},
  };
  for (const auto& c : cases) {
    const HubPreprocessing p = read_hub_preprocessing(Json::parse(c.config));
    EXPECT_EQ(p.resolution, c.resolution) << c.config;
    EXPECT_EQ(p.mean, c.mean) << c.config;
    EXPECT_EQ(p.std, c.std) << c.config;
  }
}

TEST(GuessOnnxModel, WithoutSideFilesNamesTheScoresAndTakesTheInputSize) {
  const OnnxGuess g = guess_onnx_model(onnx_models() / "fixed.onnx");
  // Must stop the test on failure, since front() and back() on an empty list are undefined.
  ASSERT_EQ(g.classes.size(), 1000u);
  EXPECT_EQ(g.classes.front(), "class 0");
  EXPECT_EQ(g.classes.back(), "class 999");
  EXPECT_EQ(g.resolution, 224u);
  EXPECT_EQ(g.notes, std::vector<std::string>{
                         "no class names found next to the file: named class 0 … class 999; type the real ones"});
  const Json j = to_json(g);
  // dump_json writes the short form 0.485, unlike the model.json of an import, where the same
  // float has all its double digits.
  EXPECT_EQ(dump_json(j["mean"]), "[0.485,0.456,0.406]");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"onnx", "classes", "resolution", "mean", "std", "notes"}));

  // Open sizes: no resolution, the default normalisation, and no names for an open class count.
  const OnnxGuess d = guess_onnx_model(onnx_models() / "dynamic.onnx");
  EXPECT_EQ(d.resolution, std::nullopt);
  EXPECT_EQ(d.classes.size(), 4u);
  // Copied into a folder of its own, so no side file can supply the names that this case expects
  // to be missing.
  Placed open("open_classes.onnx");
  const OnnxGuess o = guess_onnx_model(open.file);
  EXPECT_TRUE(o.classes.empty());
  EXPECT_TRUE(o.notes.empty());
  // An unknown resolution is written as null, so the key stays present for readers.
  EXPECT_EQ(to_json(d)["resolution"], nullptr);
}

TEST(GuessOnnxModel, ReadsSideFilesBesideAndAboveInOrder) {
  {  // labels beside: lines trimmed, empty ones dropped
    Placed p("fixed.onnx");
    // Two names are taken although fixed.onnx gives 1000 scores: the guess doesn't compare the
    // counts, while the import later refuses a mismatch.
    write_file(p.beside() / "labels.txt", "cat\n\n  dog\r\n");
    const OnnxGuess g = guess_onnx_model(p.file);
    EXPECT_EQ(g.classes, (std::vector<std::string>{"cat", "dog"}));
    EXPECT_EQ(g.notes, std::vector<std::string>{"class names from " + display_path(p.beside() / "labels.txt")});
  }
  {  // labels.txt above wins over classes.txt beside
    Placed p("fixed.onnx");
    // The file name ranks above the folder: labels.txt is looked for in both places before
    // classes.txt gets a turn.
    write_file(p.above() / "labels.txt", "up\nthere\n");
    write_file(p.beside() / "classes.txt", "near\nby\n");
    EXPECT_EQ(guess_onnx_model(p.file).classes, (std::vector<std::string>{"up", "there"}));
  }
  {  // a labels.txt that is not UTF-8 is passed over for the one above
    Placed p("fixed.onnx");
    // The byte FF can't occur in UTF-8, so the whole file is rejected, including its readable
    // part.
    write_file(p.beside() / "labels.txt", "bad\xFF\n");
    write_file(p.above() / "labels.txt", "good\nfine\n");
    EXPECT_EQ(guess_onnx_model(p.file).classes, (std::vector<std::string>{"good", "fine"}));
  }
  {  // an empty labels.txt still gives its note; config.json then names the classes
    Placed p("fixed.onnx");
    // An empty file counts as found, which adds the note, but it yields no names, so the search
    // goes on to config.json.
    write_file(p.beside() / "labels.txt", "");
    write_file(p.beside() / "config.json", R"({"id2label":{"0":"cat","1":"dog"}})");
    const OnnxGuess g = guess_onnx_model(p.file);
    EXPECT_EQ(g.classes, (std::vector<std::string>{"cat", "dog"}));
    EXPECT_EQ(g.notes, (std::vector<std::string>{"class names from " + display_path(p.beside() / "labels.txt"),
                                                 "class names from " + display_path(p.beside() / "config.json")}));
  }
  {  // JSON with a byte-order mark is not JSON here
    Placed p("dynamic.onnx");
    write_file(p.beside() / "config.json", "\xEF\xBB\xBF{\"id2label\":{\"0\":\"a\",\"1\":\"b\"}}");
    write_file(p.beside() / "preprocessor_config.json", "\xEF\xBB\xBF{\"size\":99}");
    const OnnxGuess g = guess_onnx_model(p.file);
    // Four names rather than two show that config.json was passed over without an error.
    EXPECT_EQ(g.classes.size(), 4u);  // made up from the output
    EXPECT_EQ(g.resolution, std::nullopt);
  }
  {  // the model's fixed height beats the preprocessing size, which still adds its note
    Placed p("fixed.onnx");
    // The size 384 loses to the model's 224, but the mean is still used and its single 0.5 is
    // spread over three channels.
    write_file(p.beside() / "preprocessor_config.json", R"({"size":384,"image_mean":[0.5]})");
    const OnnxGuess g = guess_onnx_model(p.file);
    EXPECT_EQ(g.resolution, 224u);
    EXPECT_EQ(g.mean, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(g.notes.front(), "preprocessing from " + display_path(p.beside() / "preprocessor_config.json"));
  }
  {  // an open height takes the preprocessing size
    Placed p("dynamic.onnx");
    // Placed in the folder above, which shows that preprocessing files are looked for there too.
    write_file(p.above() / "preprocessor_config.json", R"({"crop_size":{"height":256}})");
    EXPECT_EQ(guess_onnx_model(p.file).resolution, 256u);
  }
}

TEST(GuessOnnxModel, AFileTheRuntimeCannotOpenFailsBeforeSideFilesAreRead) {
  Placed p("not_onnx.onnx");
  // Good labels are present on purpose: names could be guessed from them, yet the call must still
  // throw because the model itself doesn't open.
  write_file(p.beside() / "labels.txt", "a\nb\n");
  EXPECT_THROW(guess_onnx_model(p.file), Error);
}

}  // namespace
}  // namespace zorq::models
