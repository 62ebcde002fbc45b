#include "soak_graph.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "anomaly/anomaly_fixtures.h"
#include "classifiers/classifier.h"
#include "classifiers/forest.h"
#include "core/json.h"
#include "infer/anomaly_backbone.h"
#include "infer/infer_fixtures.h"
#include "support/test_util.h"

namespace zorq::soak {

namespace fs = std::filesystem;

namespace {

// Part k: one of four tones, every fourth with a dark blot.
Frame part(uint64_t k, uint64_t seed) {
  static const uint8_t tones[][3] = {{128, 128, 128}, {200, 60, 60}, {60, 200, 60}, {60, 60, 200}};
  const auto& t = tones[k % 4];
  return anomaly::test::part_picture(t[0], t[1], t[2], seed, k % 4 == 3);
}

void write_parts(const fs::path& folder, uint64_t count, uint64_t seed) {
  for (uint64_t k = 0; k < count; ++k) anomaly::test::write_png(folder / fmt::format("part{:03}.png", k), part(k, seed + k));
}

}  // namespace

Models make_models(const fs::path& dir) {
  const std::string src = ZORQ_SOURCE_DIR;
  const fs::path onnx = dir / "onnx";
  for (const char* script : {"/tests/anomaly/make_anomaly_models.py", "/tests/infer/make_models.py"})
    if (test::run_program({test::system_python(), src + script, (onnx / fs::path(script).parent_path().filename()).string()}) != 0)
      throw std::runtime_error(std::string("cannot make the models with ") + script);

  Models m;
  // The backbone folder the anomaly and classifier models stand on.
  const fs::path backbone = dir / "backbone";
  fs::create_directories(backbone);
  test::write_file(backbone / "model.json",
                   R"({"family": "anomaly-backbone", "variant": "tiny", "resolution": 32, "mean": [0, 0, 0], )"
                   R"("std": [1, 1, 1], "class_names": [], "dims": 8, "grid": [4, 4]})");
  for (const char* f : {"backbone.onnx", "scorer.onnx"}) fs::copy_file(onnx / "anomaly" / f, backbone / f);
  infer::FeatureBackbone b = infer::load_backbone(backbone, infer::DeviceChoice::cpu());

  using anomaly::test::part_picture;
  std::vector<Frame> good;
  for (uint64_t i = 0; i < 4; ++i) good.push_back(part_picture(128, 128, 128, 100 + i));
  m.anomaly = dir / "anomaly";
  anomaly::save_anomaly_model(anomaly::test::train_simple(b, good, part_picture(128, 128, 128, 200), backbone.string()),
                              m.anomaly);

  // Good parts and blotted ones, the classes of the classifier.
  auto embed = [&](const Frame& f) { return anomaly::pooled_embedding(infer::backbone_features(b, f), anomaly::test::kDims); };
  std::vector<float> rows;
  std::vector<uint16_t> labels;
  for (uint64_t i = 0; i < 3; ++i)
    for (uint16_t label : {0, 1}) {
      const auto e = embed(part_picture(128, 128, 128, 300 + i, label == 1));
      rows.insert(rows.end(), e.begin(), e.end());
      labels.push_back(label);
    }
  m.classifier = dir / "classifier";
  classifier::ModelInfo info{"classifier", "embedding-knn", 1, backbone.string(), anomaly::test::kDims, {"good", "blot"}, {},
                             "2026-01-01T00:00:00Z", "soak", classifier::Validation{"test split", 6, 1.0f, {}}};
  classifier::write_knn_classifier(m.classifier, info, rows, labels);

  // A one-split forest on luma: dark pixels (the blot) are the class.
  classifiers::PixelForest f;
  f.meta.kind = "pixel-forest";
  f.meta.features = {{1.6f}, false};
  f.meta.feature_names = classifiers::forest_feature_names(f.meta.features);
  f.meta.importance.assign(f.meta.feature_names.size(), 0.0);
  f.meta.importance[0] = 1.0;
  f.trees = {{classifiers::ForestNode{0.3f, 1, 0}, classifiers::ForestNode{1.f, 0, classifiers::kLeaf},
              classifiers::ForestNode{0.f, 0, classifiers::kLeaf}}};
  f.meta.trees = 1;
  f.meta.nodes = 3;
  m.forest = dir / "forest";
  classifiers::write_pixel_forest(f, m.forest);

  m.detector = dir / "detector";
  fs::create_directories(m.detector);
  fs::copy_file(onnx / "infer" / "detector.onnx", m.detector / "model.onnx");
  test::write_file(m.detector / "model.json",
                   infer::test::meta_json("rf-detr", 16, R"(["red", "green", "blue"])", R"(, "batch": "dynamic")"));

  // Eight parts loop in the live part. The finite folder holds more pictures than the recorder's
  // lane takes (64 of this size), so an output lane that drops when full shows it.
  m.pictures = dir / "pictures";
  write_parts(m.pictures, 8, 400);
  m.part_count = 96;
  m.parts = dir / "parts";
  write_parts(m.parts, m.part_count, 1000);
  m.snap_count = 12;
  m.snaps = dir / "snaps";
  write_parts(m.snaps, m.snap_count, 2000);
  return m;
}

namespace {

Json node(const std::string& id, const std::string& kind, Json params = Json::object()) {
  return Json{{"id", id}, {"kind", kind}, {"params", std::move(params)}};
}
Json edge(const std::string& from, const std::string& from_port, const std::string& to, const std::string& to_port) {
  return Json{{"from", {{"node", from}, {"port", from_port}}}, {"to", {{"node", to}, {"port", to_port}}}};
}

void live_part(Json& nodes, Json& edges, const Models& m, double fps, const Ports& ports) {
  const std::string url = fmt::format("http://127.0.0.1:{}/hooks/", ports.http);
  for (Json n : {
           node("pics", "source.folder", {{"folder", m.pictures.string()}, {"loop", true}, {"fps", fps}}),
           node("anomaly", "ai.anomaly", {{"model", m.anomaly.string()}, {"device", "cpu"}}),
           node("verdict", "logic.pass_fail"),
           node("classify", "ai.classify", {{"model", m.classifier.string()}, {"device", "cpu"}}),
           node("pixels", "ai.pixel_classify", {{"model", m.forest.string()}}),
           node("view", "out.preview"),
           node("detect", "ai.detect", {{"model", m.detector.string()}, {"device", "cpu"}, {"threshold", 0.3}}),
           node("filter", "logic.filter"),
           node("detect_verdict", "logic.pass_fail", {{"min_score", 0.3}}),
           node("mqtt", "out.mqtt", {{"host", "127.0.0.1"}, {"port", ports.mqtt}, {"topic", "zorq/soak"}, {"qos", "1"}}),
           node("plc", "out.plc",
                {{"host", "127.0.0.1"}, {"port", ports.plc}, {"write", "register"}, {"register", 3}, {"pulse_ms", 0}}),
           node("hook_detect", "out.webhook", {{"url", url + "detect"}}),
           node("hook_class", "out.webhook", {{"url", url + "class"}}),
       })
    nodes.push_back(std::move(n));
  for (Json e : {
           edge("pics", "frames", "anomaly", "frames"),
           edge("pics", "frames", "classify", "frames"),
           edge("pics", "frames", "pixels", "frames"),
           edge("pics", "frames", "detect", "frames"),
           edge("anomaly", "detections", "verdict", "detections"),
           edge("verdict", "events", "mqtt", "events"),
           edge("verdict", "events", "plc", "events"),
           edge("classify", "events", "hook_class", "events"),
           edge("pixels", "overlay", "view", "frames"),
           edge("detect", "detections", "filter", "detections"),
           edge("filter", "detections", "detect_verdict", "detections"),
           edge("detect_verdict", "events", "hook_detect", "events"),
       })
    edges.push_back(std::move(e));
}

void finite_part(Json& nodes, Json& edges, const Models& m, const RunFiles& f) {
  auto add = [&](const std::string& id, const std::string& kind, Json params = Json::object()) {
    nodes.push_back(node(id, kind, std::move(params)));
  };
  auto wire = [&](const std::string& from, const std::string& port, const std::string& to, const std::string& to_port) {
    edges.push_back(edge(from, port, to, to_port));
  };
  add("parts", "source.folder", {{"folder", m.parts.string()}});

  // Pass / Fail on the blot's square: its mean is far below any tone's only where a blot is.
  add("check", "measure.roi_stats", {{"area", "0.27,0.52; 0.48,0.52; 0.48,0.73; 0.27,0.73"}, {"check", "mean"}, {"min", 50}});
  add("judge", "logic.pass_fail");
  add("verdict_log", "out.csv", {{"path", f.verdicts().string()}});
  add("inspection", "out.inspection", {{"folder", f.inspection().string()}, {"save_images", "fail"}});
  wire("parts", "frames", "check", "frames");
  wire("check", "detections", "judge", "detections");
  wire("judge", "events", "verdict_log", "in");
  wire("judge", "events", "inspection", "events");
  wire("parts", "frames", "inspection", "frames");

  add("record", "out.record", {{"path", f.video().string()}, {"fps", 15}, {"encoder", "cpu"}});
  // One second between pictures at one frame a second: every picture is taken.
  add("sheet", "out.contact_sheet",
      {{"path", f.sheet().string()}, {"every", 1.0}, {"fps", 1}, {"columns", kSheetColumns}, {"width", kSheetWidth},
       {"per_sheet", kSheetPerSheet}, {"times", false}});
  add("collect", "out.dataset",
      {{"folder", f.dataset().string()}, {"interval", 0.0}, {"skip_similar", 0.0}, {"max_images", 0}});
  for (const char* out : {"record", "sheet", "collect"}) wire("parts", "frames", out, "frames");

  // The diamond: one folder into both inputs, 30 blocks apart. Its own folder, so nothing but
  // the diamond holds it back and the short way runs as far ahead as the long one lets it.
  add("diamond_pics", "source.folder", {{"folder", m.parts.string()}});
  std::string at = "diamond_pics";
  for (int k = 1; k <= kDiamondLength; ++k) {
    const std::string id = fmt::format("mask{}", k);
    // Below every tone and above the blot: each mask has white to measure under.
    add(id, "transform.threshold", {{"level", 50}});
    wire(at, "frames", id, "frames");
    at = id;
  }
  add("roi", "measure.roi_stats", {{"pairing", "same frame"}});
  add("roi_log", "out.csv", {{"path", f.diamond().string()}});
  wire("diamond_pics", "frames", "roi", "frames");
  wire(at, "frames", "roi", "mask");
  wire("roi", "events", "roi_log", "in");

  // A quick pixel forest on the pictures and their masks; its events say what it took.
  const Json forest{{"scales", "1"}, {"samples", 60}, {"trees", 2}, {"depth", 4}};
  add("train_mask", "transform.threshold", {{"level", 128}});
  add("train", "ai.train", {{"recipe", "pixel-forest"}, {"settings", dump_json(forest)}, {"out", f.model().string()}});
  add("train_log", "out.csv", {{"path", f.training().string()}});
  wire("parts", "frames", "train_mask", "frames");
  wire("parts", "frames", "train", "images");
  wire("train_mask", "frames", "train", "targets");
  wire("train", "events", "train_log", "in");

  // Snapshots on a timer shorter than the folder's pace: every picture is saved.
  add("snap_pics", "source.folder", {{"folder", m.snaps.string()}, {"fps", 4}});
  add("snapshots", "out.snapshot", {{"folder", f.snapshots().string()}, {"mode", "every_seconds"}, {"interval", 0.1}});
  wire("snap_pics", "frames", "snapshots", "frames");
}

}  // namespace

std::string graph_doc(const Models& m, const RunFiles& files, double fps, const Ports& ports) {
  Json nodes = Json::array(), edges = Json::array();
  live_part(nodes, edges, m, fps, ports);
  finite_part(nodes, edges, m, files);
  return Json{{"version", 1}, {"nodes", nodes}, {"edges", edges}}.dump();
}

}  // namespace zorq::soak
