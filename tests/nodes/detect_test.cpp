// Detect blocks in real runs on the tiny detector fixture: detections per frame, sharing one
// load and one batch between blocks, status lines by device and sharing, failures.
#include <gtest/gtest.h>

#include "infer/infer_fixtures.h"
#include "inspect_line_harness.h"
#include "nodes/ai/detect.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;
using infer::test::FakeProviders;
using infer::test::solid;

// It begins with a comma because it is added as a further member to the JSON of the model's
// description. Passing "" instead gives a model without dynamic batch.
constexpr const char* kDynamic = R"(, "batch": "dynamic")";

// The order of the members matters: `seam` takes `fake`, so it must be declared after it and is
// then destroyed before it. GoogleTest builds a new fixture for each test, so recorded calls and
// model folders don't carry over.
struct DetectTest : ::testing::Test {
  zorq::test::TempDir dir;
  FakeProviders fake;
  infer::ScopedProviderSeam seam{fake};
  int n = 0;

  // The counter gives each call a folder of its own (m0, m1, ...), so two calls never name the
  // same model, even with equal arguments. Tests that want sharing must reuse one returned path.
  std::string model(const std::string& extra = kDynamic, const std::string& onnx = "detector.onnx") {
    return infer::test::model_folder(dir.path(), "m" + std::to_string(n++), onnx,
                                     infer::test::meta_json("rf-detr", 16, R"(["red", "green", "blue"])", extra))
        .string();
  }
  // Each comparison adds 0 or 1. The calls pile up within a test, so a test with several cases
  // clears `fake.calls` before each one.
  size_t cpu_sessions() const {
    size_t k = 0;
    for (const auto& c : fake.calls) k += c.kind == infer::ProviderKind::Cpu;
    return k;
  }
};

// Two cameras, each with its own Detect block ("d1", "d2") on the given parameters.
struct TwoCameras {
  // Both chains live in one World, which is what lets their blocks share a model. Frames and
  // detections are collected apart: "d1" sends to "out1" and "det1", "d2" to "out2" and "det2".
  World w;
  TwoCameras(const Json& p1, const Json& p2) {
    for (const char* i : {"1", "2"}) {
      const std::string in = std::string("in") + i, d = std::string("d") + i;
      w.feed_node(in).node(d, "ai.detect", *i == '1' ? p1 : p2).collect_node("out" + std::string(i));
      w.collect_node("det" + std::string(i));
      w.edge(in, "frames", d, "frames").edge(d, "frames", "out" + std::string(i), "in");
      w.edge(d, "detections", "det" + std::string(i), "in");
    }
    w.start();
  }
};

// A detection without a label shows as "-", so it still counts in the comparison.
std::vector<std::string> labels_of(const SharedDetections& set) {
  std::vector<std::string> out;
  for (const Detection& d : set->detections) out.push_back(d.label ? *d.label : "-");
  return out;
}

TEST_F(DetectTest, FindsObjectsInEveryFrameWithTheLiveThreshold) {
  // The fixture's logits for a grey of 128 are 0.016 + q for each of 3 queries: all three pass
  // 0.5, only the third passes 0.75. Black passes nothing.
  OneBlock b("ai.detect", {{"model", model()}, {"device", "cpu"}}, {"detections"});
  b.one(solid(16, 16, 128, 0, 0, 1));
  b.one(solid(16, 16, 0, 0, 0, 2));
  b.one({{"threshold", 0.75}}, solid(16, 16, 128, 0, 0, 3));
  // A detection set on the input is not a frame: dropped, the block goes on.
  b.w.feed("in").send("frames", Packet(SharedDetections(std::make_shared<DetectionSet>())));
  // The frame is 8 x 4 while the model takes 16 x 16; the set must carry the size of the frame,
  // which the width of 8 checks below.
  const Frame last = b.one(solid(8, 4, 128, 0, 0, 4));
  EXPECT_EQ(last.seq, 4u);
  ASSERT_TRUE(b.w.collected().wait_count("out_detections", 4));
  const auto sets = b.w.collected().all<SharedDetections>("out_detections");
  // Five packets went in, but the detection set sent as a frame yields no output, so there are
  // four sets and four frames.
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(labels_of(sets[0]), (std::vector<std::string>{"red", "red", "red"}));
  EXPECT_TRUE(sets[1]->detections.empty()) << "an empty set is still sent";
  EXPECT_EQ(labels_of(sets[2]), (std::vector<std::string>{"red"}));
  EXPECT_EQ(sets[1]->seq, 2u);
  EXPECT_EQ(sets[3]->width, 8u);
  EXPECT_EQ(b.frames().size(), 4u);
  EXPECT_EQ(run_error(b.w), "");
}

TEST_F(DetectTest, BlocksOnOneModelShareOneLoad) {
  const std::string shared = model();
  // Exported without dynamic batch, so each block needs a session of its own even with sharing
  // left on.
  const std::string single = model("");
  struct Case {
    const char* name;
    Json p1, p2;
    size_t sessions;
    const char* status1;
  };
  const Json cpu = {{"device", "cpu"}};
  // Starts from a CPU block on model `m` and lays the extra parameters over it; with {} nothing is
  // added.
  auto with = [&](const std::string& m, Json extra) {
    Json p = {{"model", m}, {"device", "cpu"}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  // `sessions` tells whether the two blocks shared: 1 for one load, 2 for one each. In the last
  // case both run on the CPU, but the differing precision parameter alone keeps them apart, and
  // each still reports batching because sharing is on.
  const Case cases[] = {
      {"shared", with(shared, {}), with(shared, {}), 1, "Running on CPU \u00b7 batched across cameras (up to 16)"},
      {"sharing off", with(shared, {{"share", false}}), with(shared, {{"share", false}}), 2, "Running on CPU"},
      {"model without dynamic batch", with(single, {}), with(single, {}), 2,
       "Running on CPU \u00b7 not shared (model was exported for single images; re-export it to batch)"},
      {"another precision text", with(shared, {}), with(shared, {{"precision", "fp32"}}), 2,
       "Running on CPU \u00b7 batched across cameras (up to 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.calls.clear();
    TwoCameras t(c.p1, c.p2);
    // One camera sees red and the other green, so results handed back to the wrong block of a
    // shared batch would show up as swapped labels.
    t.w.feed("in1").frame(solid(16, 16, 128, 0, 0, 1));
    t.w.feed("in2").frame(solid(16, 16, 0, 128, 0, 1));
    ASSERT_TRUE(t.w.collected().wait_count("det1", 1));
    ASSERT_TRUE(t.w.collected().wait_count("det2", 1));
    EXPECT_EQ(labels_of(t.w.collected().all<SharedDetections>("det1")[0]), (std::vector<std::string>{"red", "red", "red"}));
    EXPECT_EQ(labels_of(t.w.collected().all<SharedDetections>("det2")[0]),
              (std::vector<std::string>{"green", "green", "green"}));
    EXPECT_EQ(run_error(t.w), "");
    EXPECT_EQ(cpu_sessions(), c.sessions);
    // The whole list is compared, so a second status line from the block would fail too.
    EXPECT_EQ(t.w.events().texts("d1"), std::vector<std::string>{c.status1});
  }
}

TEST_F(DetectTest, StatusByDeviceAndProvider) {
  struct Case {
    const char* name;
    bool tensorrt_ok;
    Json params;
    runtime::LogLevel level;
    const char* status;
  };
  // No case sets a device, so all run on the default, auto. Without a precision, TensorRT runs at
  // FP16; asking for fp32 changes the status to FP32. The fallback to the CPU is logged as a
  // warning, a run on TensorRT as information.
  const Case cases[] = {
      {"auto falls back to the CPU", false, {{"share", false}}, runtime::LogLevel::Warn,
       "Running on CPU \u2014 NVIDIA acceleration not installed (\u26a1 Enable GPU in the top bar)"},
      // Full precision with auto still falls back, so a machine without a GPU runs the model.
      {"auto fp32 falls back too", false, {{"share", false}, {"precision", "fp32"}}, runtime::LogLevel::Warn,
       "Running on CPU \u2014 NVIDIA acceleration not installed (\u26a1 Enable GPU in the top bar)"},
      {"auto fp32 with TensorRT", true, {{"share", false}, {"precision", "fp32"}}, runtime::LogLevel::Info,
       "Running on TensorRT FP32"},
      {"auto fp16 with TensorRT", true, {{"share", false}}, runtime::LogLevel::Info, "Running on TensorRT FP16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.calls.clear();
    // Both GPU providers are switched together; with CUDA left available, the fallback might not
    // reach the CPU.
    fake.tensorrt_ok = fake.cuda_ok = c.tensorrt_ok;
    Json p = c.params;
    p["model"] = model();
    OneBlock b("ai.detect", p);
    b.one(solid(16, 16, 0, 0, 0));
    EXPECT_EQ(run_error(b.w), "");
    std::vector<std::string> status;
    // The log entries are read instead of plain texts because the level is checked too. Other
    // messages are skipped, yet exactly one "Running on" line must remain.
    for (const auto& l : b.w.events().logs("b"))
      if (l.message.starts_with("Running on")) {
        status.push_back(l.message);
        EXPECT_EQ(l.level, c.level);
      }
    EXPECT_EQ(status, std::vector<std::string>{c.status});
  }
}

// Each error must name the block first ("b: "). Only the start of the text is compared, so the
// advice that follows it can change without touching this test.
TEST_F(DetectTest, ModelAndDetectionErrorsStopTheRun) {
  struct Case {
    const char* name;
    std::string model;
    bool share;
    std::string error_start;
  };
  const std::string missing = (dir.path() / "nothing").string();
  const Case cases[] = {
      {"missing folder", missing, false, "no model yet: " + missing + " doesn't exist. To get one, choose a model folder"},
      {"a model for another block", infer::test::model_folder(dir.path(), "seg", "detector.onnx",
                                                              infer::test::meta_json("segmentation", 16, "[]"))
                                        .string(),
       true, (dir.path() / "seg").string() + " is a model for ai.segment, not Detect"},
      {"no model.json", infer::test::model_folder(dir.path(), "bad", "detector.onnx", "{}").string(), true,
       (dir.path() / "bad").string() + " isn't a model this block can run"},
      {"outputs of the wrong shape", model(kDynamic, "detector_bad_dets.onnx"), true, "the model returned dets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("ai.detect", {{"model", c.model}, {"device", "cpu"}, {"share", c.share}});
    // The last case fails on what the model returned, so the block needs a picture to run on.
    b.w.feed("in").frame(solid(16, 16, 0, 0, 0));
    const std::string error = run_error(b.w);
    EXPECT_TRUE(error.starts_with("b: " + c.error_start)) << error;
  }
}

// A model whose input would not fit in memory stops the run as the block opens it, before any
// frame flows.
TEST_F(DetectTest, AnInputTooLargeForMemoryStopsTheRunBeforeFramesFlow) {
  // The small fixture network is used as it is; only its description claims 8192. At 3 channels of
  // 4-byte floats that is 8192 x 8192 x 12 bytes = 768 MiB. No frame is fed, so the error can only
  // come from opening the model.
  const std::string m =
      infer::test::model_folder(dir.path(), "huge", "detector.onnx", infer::test::meta_json("rf-detr", 8192, R"(["a"])"))
          .string();
  OneBlock b("ai.detect", {{"model", m}, {"device", "cpu"}});
  EXPECT_EQ(run_error(b.w), "b: " + m +
                                " needs a 8192\u00d78192 input (768 MiB per picture), more than the 256 MiB one picture "
                                "may take; export it at a smaller resolution");
}

TEST(DetectFallbackNote, ByTheFirstFallbackText) {
  const std::string long_text(200, 'x');
  struct Case {
    std::string first;
    std::string note;
  };
  const Case cases[] = {
      {"TensorRT FP16: libnvinfer.so.10: cannot open shared object file", " \u2014 NVIDIA acceleration not installed (\u26a1 Enable GPU in the top bar)"},
      {"TensorRT FP16: LoadLibrary failed with Error 126", " \u2014 NVIDIA acceleration not installed (\u26a1 Enable GPU in the top bar)"},
      {"TensorRT FP16: cudnn64_9.dll is missing", " \u2014 NVIDIA acceleration not installed (\u26a1 Enable GPU in the top bar)"},
      {"TensorRT FP16: no GPU\r\nsecond line", " \u2014 TensorRT unavailable: TensorRT FP16: no GPU"},
      {long_text, " \u2014 TensorRT unavailable: " + long_text.substr(0, 160)},
      {std::string(170, 'x').replace(159, 1, "\u00e9"),
       " \u2014 TensorRT unavailable: " + std::string(170, 'x').replace(159, 1, "\u00e9").substr(0, 161)},
      {"", " \u2014 TensorRT unavailable: "},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_note(c.first), c.note) << c.first;
}

}  // namespace
}  // namespace zorq::nodes
