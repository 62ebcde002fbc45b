#include "soak_graph.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "anomaly/anomaly_fixtures.h"
#include "classifiers/classifier.h"
#include "classifiers/forest.h"
#include "core/json.h"
#include "imaging/preview.h"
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

// Full-HD picture k: a smooth gradient with a band that moves with k, every value below 200,
// so a threshold of 250 finds nothing.
void write_batch_picture(const fs::path& file, uint64_t k) {
  constexpr uint32_t w = 1920, h = 1080;
  imaging::RgbImage picture{std::vector<uint8_t>(size_t(w) * h * 3), w, h};
  const uint32_t band = uint32_t(k * 37 % w);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &picture.pixels[(size_t(y) * w + x) * 3];
      const bool in_band = x >= band && x < band + 120;
      p[0] = uint8_t(40 + x * 120 / w);
      p[1] = uint8_t(40 + y * 120 / h);
      p[2] = uint8_t(in_band ? 190 : 60 + (x + y) % 40);
    }
  const std::vector<uint8_t> jpeg = imaging::encode_jpeg(picture, 90);
  test::write_file(file, std::string(jpeg.begin(), jpeg.end()));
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

  // The finite folder holds more pictures than the recorder's lane takes (64 of this size), so
  // an output lane that drops when full shows it.
  m.part_count = 96;
  m.parts = dir / "parts";
  write_parts(m.parts, m.part_count, 1000);
  m.snap_count = 12;
  m.snaps = dir / "snaps";
  write_parts(m.snaps, m.snap_count, 2000);

  // Pictures this large show in memory when a queue piles them up. The batch is the first
  // pictures of the large one, linked.
  m.batch_count = 100;
  m.large_batch_count = 500;
  m.batch = dir / "batch";
  m.large_batch = dir / "large-batch";
  fs::create_directories(m.batch);
  fs::create_directories(m.large_batch);
  for (uint64_t k = 0; k < m.large_batch_count; ++k) {
    const std::string name = fmt::format("good{:03}.jpg", k);
    write_batch_picture(m.large_batch / name, k);
    if (k < m.batch_count) fs::create_hard_link(m.large_batch / name, m.batch / name);
  }

  m.cameras = dir / "cameras.csv";
  std::string list = "name, address\n";
  for (uint64_t k = 1; k <= kCameras; ++k) list += fmt::format("camera{}, test:1920x1080\n", k);
  test::write_file(m.cameras, list);
  return m;
}

namespace {

// Adds blocks and wires to one graph document.
class GraphDoc {
 public:
  void add(const std::string& id, const std::string& kind, Json params = Json::object()) {
    nodes_.push_back(Json{{"id", id}, {"kind", kind}, {"params", std::move(params)}});
  }
  void wire(const std::string& from, const std::string& port, const std::string& to, const std::string& to_port) {
    edges_.push_back(Json{{"from", {{"node", from}, {"port", port}}}, {"to", {{"node", to}, {"port", to_port}}}});
  }
  std::string text() const { return Json{{"version", 1}, {"nodes", nodes_}, {"edges", edges_}}.dump(); }

 private:
  Json nodes_ = Json::array(), edges_ = Json::array();
};

void inspection_line(GraphDoc& g, const Models& m, const RunFiles& f) {
  g.add("parts", "source.folder", {{"folder", m.parts.string()}});
  // Pass / Fail on the blot's square: its mean is far below any tone's only where a blot is.
  g.add("check", "measure.roi_stats", {{"area", "0.27,0.52; 0.48,0.52; 0.48,0.73; 0.27,0.73"}, {"check", "mean"}, {"min", 50}});
  g.add("judge", "logic.pass_fail");
  g.add("verdict_log", "out.csv", {{"path", f.verdicts().string()}});
  g.add("inspection", "out.inspection", {{"folder", f.inspection().string()}, {"save_images", "fail"}});
  g.wire("parts", "frames", "check", "frames");
  g.wire("check", "detections", "judge", "detections");
  g.wire("judge", "events", "verdict_log", "in");
  g.wire("judge", "events", "inspection", "events");
  g.wire("parts", "frames", "inspection", "frames");

  g.add("record", "out.record", {{"path", f.video().string()}, {"fps", 15}, {"encoder", "cpu"}});
  // One second between pictures at one frame a second: every picture is taken.
  g.add("sheet", "out.contact_sheet",
        {{"path", f.sheet().string()}, {"every", 1.0}, {"fps", 1}, {"columns", kSheetColumns}, {"width", kSheetWidth},
         {"per_sheet", kSheetPerSheet}, {"times", false}});
  g.add("collect", "out.dataset",
        {{"folder", f.dataset().string()}, {"interval", 0.0}, {"skip_similar", 0.0}, {"max_images", 0}});
  for (const char* out : {"record", "sheet", "collect"}) g.wire("parts", "frames", out, "frames");

  // A quick pixel forest on the pictures and their masks; its events say what it took.
  const Json forest{{"scales", "1"}, {"samples", 60}, {"trees", 2}, {"depth", 4}};
  g.add("train_mask", "transform.threshold", {{"level", 128}});
  g.add("train", "ai.train", {{"recipe", "pixel-forest"}, {"settings", dump_json(forest)}, {"out", f.model().string()}});
  g.add("train_log", "out.csv", {{"path", f.training().string()}});
  g.wire("parts", "frames", "train_mask", "frames");
  g.wire("parts", "frames", "train", "images");
  g.wire("train_mask", "frames", "train", "targets");
  g.wire("train", "events", "train_log", "in");

  // Snapshots on a timer far shorter than the folder's pace: every picture is saved, even when
  // the block is held up a while by the other runs' work and two pictures come close together.
  g.add("snap_pics", "source.folder", {{"folder", m.snaps.string()}, {"fps", 1}});
  g.add("snapshots", "out.snapshot", {{"folder", f.snapshots().string()}, {"mode", "every_seconds"}, {"interval", 0.1}});
  g.wire("snap_pics", "frames", "snapshots", "frames");
}

// The diamond: one folder into both inputs, 30 blocks apart. Its own folder, so nothing but the
// diamond holds it back and the short way runs as far ahead as the long one lets it.
void diamond(GraphDoc& g, const Models& m, const RunFiles& f) {
  g.add("diamond_pics", "source.folder", {{"folder", m.parts.string()}});
  std::string at = "diamond_pics";
  for (int k = 1; k <= kDiamondLength; ++k) {
    const std::string id = fmt::format("mask{}", k);
    // Below every tone and above the blot: each mask has white to measure under.
    g.add(id, "transform.threshold", {{"level", 50}});
    g.wire(at, "frames", id, "frames");
    at = id;
  }
  g.add("roi", "measure.roi_stats", {{"pairing", "same frame"}});
  g.add("roi_log", "out.csv", {{"path", f.diamond().string()}});
  g.wire("diamond_pics", "frames", "roi", "frames");
  g.wire(at, "frames", "roi", "mask");
  g.wire("roi", "events", "roi_log", "in");
}

// The sparse branch: ROI Statistics gets every picture on `frames` but a mask for one in
// kSparseEvery; the pictures without one are skipped, and the pairing must let them go.
void sparse_branch(GraphDoc& g, const fs::path& folder, const RunFiles& f) {
  g.add("sparse_pics", "source.folder", {{"folder", folder.string()}});
  g.add("sparse_gate", "logic.throttle", {{"every_n", kSparseEvery}});
  // Below every pixel of the batch: the mask is white, so the one paired picture is measured.
  g.add("sparse_mask", "transform.threshold", {{"level", 30}});
  g.add("sparse_roi", "measure.roi_stats", {{"pairing", "same frame"}});
  g.add("sparse_log", "out.csv", {{"path", f.sparse().string()}});
  g.wire("sparse_pics", "frames", "sparse_roi", "frames");
  g.wire("sparse_pics", "frames", "sparse_gate", "in");
  g.wire("sparse_gate", "out", "sparse_mask", "frames");
  g.wire("sparse_mask", "frames", "sparse_roi", "mask");
  g.wire("sparse_roi", "events", "sparse_log", "in");
}

// The good-batch inspection line: nothing reaches the threshold, so Blob Analysis finds nothing
// and every picture passes; Inspection Log must let the good pictures go as their verdicts come.
void good_batch_line(GraphDoc& g, const fs::path& folder, const RunFiles& f, const std::string& save) {
  const auto id = [&](const char* what) { return fmt::format("good_{}_{}", what, save); };
  g.add(id("pics"), "source.folder", {{"folder", folder.string()}});
  g.add(id("mask"), "transform.threshold", {{"level", 250}});
  g.add(id("blobs"), "measure.blobs", {{"min_area", 100}});
  g.add(id("judge"), "logic.pass_fail");
  g.add(id("log"), "out.inspection", {{"folder", f.good_batch(save).string()}, {"save_images", save}});
  g.wire(id("pics"), "frames", id("mask"), "frames");
  g.wire(id("mask"), "frames", id("blobs"), "mask");
  g.wire(id("blobs"), "detections", id("judge"), "detections");
  g.wire(id("judge"), "events", id("log"), "events");
  g.wire(id("pics"), "frames", id("log"), "frames");
}

}  // namespace

std::string live_graph_doc(const Models& m, const std::string& stream_url, const Ports& ports) {
  GraphDoc g;
  const std::string url = fmt::format("http://127.0.0.1:{}/hooks/", ports.http);
  g.add("stream", "source.media", {{"source", stream_url}});
  g.add("anomaly", "ai.anomaly", {{"model", m.anomaly.string()}, {"device", "cpu"}});
  g.add("verdict", "logic.pass_fail");
  g.add("classify", "ai.classify", {{"model", m.classifier.string()}, {"device", "cpu"}});
  g.add("pixels", "ai.pixel_classify", {{"model", m.forest.string()}});
  g.add("view", "out.preview");
  g.add("detect", "ai.detect", {{"model", m.detector.string()}, {"device", "cpu"}, {"threshold", 0.3}});
  g.add("filter", "logic.filter");
  g.add("detect_verdict", "logic.pass_fail", {{"min_score", 0.3}});
  g.add("mqtt", "out.mqtt", {{"host", "127.0.0.1"}, {"port", ports.mqtt}, {"topic", "zorq/soak"}, {"qos", "1"}});
  g.add("plc", "out.plc", {{"host", "127.0.0.1"}, {"port", ports.plc}, {"write", "register"}, {"register", 3}, {"pulse_ms", 0}});
  g.add("hook_detect", "out.webhook", {{"url", url + "detect"}});
  g.add("hook_class", "out.webhook", {{"url", url + "class"}});
  for (const char* to : {"anomaly", "classify", "pixels", "detect"}) g.wire("stream", "frames", to, "frames");
  g.wire("anomaly", "detections", "verdict", "detections");
  g.wire("verdict", "events", "mqtt", "events");
  g.wire("verdict", "events", "plc", "events");
  g.wire("classify", "events", "hook_class", "events");
  g.wire("pixels", "overlay", "view", "frames");
  g.wire("detect", "detections", "filter", "detections");
  g.wire("filter", "detections", "detect_verdict", "detections");
  g.wire("detect_verdict", "events", "hook_detect", "events");
  return g.text();
}

std::string finite_graph_doc(const Models& m, const RunFiles& files) {
  GraphDoc g;
  inspection_line(g, m, files);
  diamond(g, m, files);
  sparse_branch(g, m.batch, files);
  for (const std::string& save : kGoodBatchSaves) good_batch_line(g, m.batch, files, save);
  return g.text();
}

std::string camera_graph_doc(const Models& m) {
  GraphDoc g;
  g.add("cameras", "source.cameras", {{"list", m.cameras.string()}});
  g.add("cut", "transform.grabcut");
  g.wire("cameras", "frames", "cut", "frames");
  return g.text();
}

std::string shape_graph_doc(const Shape& shape, const fs::path& folder, const RunFiles& files) {
  GraphDoc g;
  if (shape.save.empty())
    sparse_branch(g, folder, files);
  else
    good_batch_line(g, folder, files, shape.save);
  return g.text();
}

}  // namespace zorq::soak
