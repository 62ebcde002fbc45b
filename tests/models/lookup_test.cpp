/*
 * Checks how a block finds its model: resolving the path, recognising what a folder holds, wording
 * the problem when it does not fit, and listing the folders that suit a block kind. A small node
 * library stands for the real blocks, and the fixture writes model folders from a map of file
 * names to text. Messages are compared whole in most places, because users read them as they are.
 */
#include "models/lookup.h"

#include <gtest/gtest.h>

#include <utime.h>

#include "models/local_models.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;

// Without a source the block has a path parameter called "model" but never declares it as a model,
// which is how ai.kmeans stays out of the model checks.
NodeSpec ai_spec(const std::string& kind, const std::string& title, std::optional<ModelSource> source,
                 const std::string& model_default = "models/x") {
  NodeSpec s = NodeSpec::make(kind, NodeCategory::Ai, title, "");
  s.param(ParamSpec::path("model", "Model", model_default, true));
  if (source) s.model_param("model", *source);
  return s;
}

// Each title differs from its kind, so a message shows which of the two it used.
runtime::NodeLibrary ai_library() {
  runtime::NodeLibrary lib;
  lib.insert(runtime::NodeKind::make(ai_spec("ai.detect", "Detect", ModelSource::Shipped, "models/rfdetr-small"), {}));
  lib.insert(runtime::NodeKind::make(ai_spec("ai.anomaly", "Anomaly Detection", ModelSource::Dataset), {}));
  lib.insert(runtime::NodeKind::make(ai_spec("ai.classify", "Classify", ModelSource::Dataset), {}));
  lib.insert(runtime::NodeKind::make(ai_spec("ai.segment", "Segment", ModelSource::Recipe), {}));
  lib.insert(runtime::NodeKind::make(ai_spec("ai.kmeans", "Colour Clusters", std::nullopt), {}));
  return lib;
}

// Sets the access and modification times to whole seconds, so that sorting by age does not depend
// on how fast the test runs. It returns void because ASSERT macros need that.
void set_mtime(const fs::path& p, time_t t) {
  utimbuf b{t, t};
  ASSERT_EQ(::utime(p.c_str(), &b), 0);
}

class ModelLookup : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    for (const auto& [f, text] : files) test::write_file(p / f, text);
    return p;
  }
  // An empty result means the block can use the folder. The fixture's library supplies the block's
  // own spec; the optional one is passed on so that the message can name another block by its
  // title.
  std::string problem(const fs::path& p, const std::string& kind, const runtime::NodeLibrary* l = nullptr) {
    auto e = model_problem_for_block(p, lib.get(kind)->spec, l);
    return e ? e->message() : "";
  }
  test::TempDir dir;
  runtime::NodeLibrary lib = ai_library();
};

// The hint depends on the declared source of the model, and a block that declares none gets the
// same plain hint as one with a shipped model.
TEST_F(ModelLookup, Hints) {
  EXPECT_EQ(how_to_get_model(lib.get("ai.detect")->spec), "choose a model folder");
  EXPECT_EQ(how_to_get_model(lib.get("ai.kmeans")->spec), "choose a model folder");
  EXPECT_EQ(how_to_get_model(lib.get("ai.segment")->spec),
            "train one with \u2697 Train (a recipe that makes Segment models), or wire a Train Model block's `model` "
            "output to this block");
  EXPECT_NE(how_to_get_model(lib.get("ai.classify")->spec).find("Add from Hugging Face"), std::string::npos);
  EXPECT_EQ(how_to_get_model(lib.get("ai.anomaly")->spec),
            "train one from good pictures: Collect Dataset \u2192 \u25a6 Browse pictures \u2192 Train");
}

TEST_F(ModelLookup, DescribesFolders) {
  struct Case {
    std::map<std::string, std::string> files;
    std::optional<std::string> block, description;
    std::string details;
  };
  // The details pick from the summary: 0.8123 is rounded to 0.812, the text note is dropped, and
  // the loss does not appear beside miou and epochs. A later row with nothing but a loss does show
  // it.
  const std::string run = R"({"recipe": "segmenter", "summary": {"note": "x", "miou": 0.8123, "epochs": 30, "loss": 0.2},
                              "stopped": true, "produces": {"node": "ai.segment"}})";
  // A model.json that parses but names no usable family ends the search, even with a
  // classifier.json beside it; one that does not parse lets classifier.json decide. Tree counts
  // that are negative or not numbers become 0, and an empty variant leaves no dangling dot.
  const Case cases[] = {
      {{{"model.json", R"({"family": "rf-detr", "variant": "small"})"}}, "ai.detect", "rf-detr \u00b7 small", ""},
      {{{"model.json", R"({"family": "patchcore", "variant": ""})"}}, "ai.anomaly", "patchcore", ""},
      {{{"model.json", R"({"family": "anomaly-backbone"})"}, {"classifier.json", R"({"trees": 3})"}}, {}, {}, ""},
      {{{"model.json", R"({"family": 5})"}}, {}, {}, ""},
      {{{"model.json", "{"}, {"classifier.json", R"({"trees": 12})"}}, "ai.pixel_classify", "random forest \u00b7 12 trees", ""},
      {{{"classifier.json", R"({"trees": -3})"}}, "ai.pixel_classify", "random forest \u00b7 0 trees", ""},
      {{{"classifier.json", R"({"trees": "12"})"}}, "ai.pixel_classify", "random forest \u00b7 0 trees", ""},
      {{{"zorq-run.json", run}}, "ai.segment", "trained model",
       "recipe segmenter \u00b7 miou 0.812 \u00b7 epochs 30 \u00b7 stopped early"},
      {{{"zorq-run.json", R"({"summary": {"loss": 1.25}, "produces": {"node": "x.y"}})"}}, "x.y", "trained model", "loss 1.25"},
      // Leading byte-order marks are skipped, as the blocks skip them.
      {{{"model.json", "\xEF\xBB\xBF{\"family\": \"rf-detr\"}"}}, "ai.detect", "rf-detr", ""},
      {{{"notes.txt", "hi"}}, {}, {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered folder for each case keeps files of earlier cases out of the next one.
    const fs::path p = folder("f" + std::to_string(n++), c.files);
    const auto info = describe_model_folder(p);
    SCOPED_TRACE(p.filename().string());
    ASSERT_EQ(info.has_value(), c.block.has_value());
    if (!info) continue;
    EXPECT_EQ(info->block, *c.block);
    EXPECT_EQ(info->description, *c.description);
    EXPECT_EQ(info->details, c.details);
    EXPECT_EQ(info->path, p);
    EXPECT_GT(info->modified, 0u);
  }
  test::write_file(dir / "plain", "x");
  EXPECT_FALSE(describe_model_folder(dir / "plain"));
  EXPECT_FALSE(describe_model_folder(dir / "missing"));
}

TEST_F(ModelLookup, SizeTexts) {
  // Zero gives an empty text, so a sentence can append the result without a check. One byte still
  // shows as 1 KB. 1048575 is one byte short of a MiB and stays in KB, rounded to 1024, while
  // 106117447 / 1048576 is about 101.2 and shows as 101 MB.
  const std::pair<uint64_t, const char*> cases[] = {{0, ""},           {1, " (1 KB)"},       {1048575, " (1024 KB)"},
                                                     {1048576, " (1 MB)"}, {106117447, " (101 MB)"}, {1073741824, " (1.0 GB)"},
                                                     {2621440, " (2 MB)"}};  // 2.5 MiB: a tie goes to the even number
  for (const auto& [size, text] : cases) EXPECT_EQ(size_text(size), text) << size;
}

constexpr const char* kCannotDownload =
    "no model yet: RF-DETR Small can't be downloaded in this build. Choose a model folder of your own (model.onnx "
    "with its model.json), or start from another graph with New";

TEST_F(ModelLookup, AMissingCatalogModelIsOfferedOnlyWhenItCanBeDownloaded) {
  // A copy, so the size and digest set below do not touch the built-in catalog. The id is checked
  // first because the expected sentences contain this model's title.
  Entry e = builtin_model_catalog().models.at(0);
  ASSERT_EQ(e.id, "rfdetr-small");
  EXPECT_EQ(catalog_model_missing(e), kCannotDownload);
  const std::string digest(64, 'c');
  struct Case {
    uint64_t size;
    std::string sha256;
    std::string sentence;
  };
  // The download is offered only with a size above zero and a digest of full length; the last row
  // has 63 digits instead of 64.
  const Case cases[] = {
      {106117447, digest,
       "no model yet: RF-DETR Small isn't installed on this computer. Install it with the button below, or in "
       "\u2b07 Models (101 MB)"},
      {0, digest, kCannotDownload},
      {106117447, digest.substr(1), kCannotDownload},
  };
  for (const auto& c : cases) {
    e.size = c.size;
    e.sha256 = c.sha256;
    EXPECT_EQ(catalog_model_missing(e), c.sentence) << c.size << " " << c.sha256;
  }
}

TEST_F(ModelLookup, ProblemsOfOneBlock) {
  const fs::path missing = dir / "models" / "rfdetr-small";
  // The built-in entry carries no digest yet: no install is offered for it.
  EXPECT_EQ(problem(missing, "ai.detect"), kCannotDownload);
  // The same path with another block: the sentence about the catalog model gives way to the
  // missing path and this block's own hint.
  EXPECT_EQ(problem(missing, "ai.segment"),
            "no model yet: " + missing.string() + " doesn't exist. To get one, " + how_to_get_model(lib.get("ai.segment")->spec));

  const fs::path patch = folder("patch", {{"model.json", R"({"family": "patchcore"})"}});
  // Without a library the message can name the other block only by its kind; with one it uses the
  // title.
  EXPECT_EQ(problem(patch, "ai.detect"), patch.string() + " is a model for ai.anomaly, not Detect");
  EXPECT_EQ(problem(patch, "ai.detect", &lib), patch.string() + " is a model for Anomaly Detection, not Detect");
  EXPECT_EQ(problem(patch, "ai.anomaly"), "");
  // The blocks read a model.json that starts with byte-order marks; so does the check.
  const fs::path marked = folder("marked", {{"model.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"family\": \"segmentation\"}"}});
  EXPECT_EQ(problem(marked, "ai.segment"), "");
  EXPECT_EQ(problem(marked, "ai.detect", &lib), marked.string() + " is a model for Segment, not Detect");

  // The path exists but is a plain file, so the complaint is about its content and not about a
  // missing folder.
  test::write_file(dir / "file", "x");
  EXPECT_EQ(problem(dir / "file", "ai.detect"),
            (dir / "file").string() + " isn't a model this block can run. To get one, choose a model folder");
}

TEST_F(ModelLookup, ProblemsOfAGraph) {
  folder("proj/models/patch", {{"model.json", R"({"family": "patchcore"})"}});
  folder("proj/models/set", {{"products.json", "{}"}});
  folder("other/models/seg", {{"model.json", R"({"family": "segmentation"})"}});
  runtime::RunOptions options;
  // The project folder is searched before the roots, so "models/seg", which only the second place
  // has, shows the fallback.
  options.project = dir / "proj";
  options.roots = {dir / "other"};
  // One node for each rule: d1 falls back to the default path of its parameter, c1 is wired and so
  // its "whatever" is not checked, a1 and d2 share a folder that suits only the first, and s1 is
  // found through the roots. a2 holds only spaces, which counts as no choice. k1 declares no model
  // and u1 has an unknown kind, so both are skipped.
  const Graph graph = parse_graph(R"({"version": 1, "nodes": [
      {"id": "d1", "kind": "ai.detect", "params": {}},
      {"id": "c1", "kind": "ai.classify", "params": {"model": "whatever"}},
      {"id": "a1", "kind": "ai.anomaly", "params": {"model": "models/set"}},
      {"id": "d2", "kind": "ai.detect", "params": {"model": "models/set"}},
      {"id": "s1", "kind": "ai.segment", "params": {"model": "models/seg"}},
      {"id": "a2", "kind": "ai.anomaly", "params": {"model": "   "}},
      {"id": "d3", "kind": "ai.detect", "params": {"model": "models/patch"}},
      {"id": "k1", "kind": "ai.kmeans", "params": {"model": ""}},
      {"id": "u1", "kind": "ai.unknown", "params": {}}
    ], "edges": [{"from": {"node": "t", "port": "model"}, "to": {"node": "c1", "port": "model"}}]})");
  const auto problems = graph_model_problems(graph, lib, options);
  // The whole map is compared, so a node that gets a problem it should not have fails the test
  // too. For d1 the first letter is swapped, since the graph's sentence starts with a capital: "no
  // model yet" becomes "No model yet".
  const std::map<std::string, std::string> expected = {
      {"a2", "No model chosen. To get one, " + how_to_get_model(lib.get("ai.anomaly")->spec)},
      {"d1", "N" + std::string(kCannotDownload).substr(1)},
      {"d2", (dir / "proj/models/set").string() + " isn't a model this block can run. To get one, choose a model folder"},
      {"d3", (dir / "proj/models/patch").string() + " is a model for Anomaly Detection, not Detect"},
  };
  EXPECT_EQ(problems, expected);

  EXPECT_EQ(resolve_model_path(options, "models/seg"), dir / "other/models/seg");
  // Found in neither place, the path falls back to the project folder, with its dots resolved:
  // "models/./none/../nope" becomes "models/nope". An absolute path skips the search but is tidied
  // as well.
  EXPECT_EQ(resolve_model_path(options, "models/./none/../nope"), dir / "proj/models/nope");
  EXPECT_EQ(resolve_model_path(options, "/abs/./x"), fs::path("/abs/x"));
}

TEST_F(ModelLookup, FoldersForABlockKind) {
  const fs::path a = folder("r1/models/a", {{"model.json", R"({"family": "rf-detr"})"}});
  const fs::path b = folder("r1/models/b", {{"model.json", R"({"family": "rf-detr"})"}});
  // A name with a leading dot is listed here, unlike in the list of local models.
  const fs::path c = folder("r2/models/.c", {{"model.json", R"({"family": "rf-detr"})"}});
  folder("r2/models/seg", {{"model.json", R"({"family": "segmentation"})"}});
  test::write_file(dir / "r2/models/file", "x");
  // Set after the files are written, since creating a file in a folder renews the folder's own
  // time.
  set_mtime(a, 1000);
  set_mtime(b, 1000);
  set_mtime(c, 2000);
  // r1 is given twice but its folders appear once, and the missing root is passed over. The newest
  // folder comes first; a and b have equal times and fall back to path order.
  const auto got = list_model_folders({dir / "r1", dir / "r2", dir / "r1", dir / "none"}, "ai.detect");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, c);
  EXPECT_EQ(got[1].path, a);
  EXPECT_EQ(got[2].path, b);
  EXPECT_TRUE(list_model_folders({dir / "none"}, "ai.detect").empty());
}

}  // namespace
}  // namespace zorq::models
