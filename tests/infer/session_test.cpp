/*
 * Drives the inference session code from provider choice through session building to running, and
 * checks the results, notes and error texts. The fixture lays a small model folder and an engine
 * cache root in a temporary directory. Most builds then go through a fake provider seam, whose
 * flags decide which provider loads and whose call record shows what was tried; other tests use
 * the real runtime on the CPU. The cache root override and the seam outlive single calls, so each
 * is undone at the end of its scope.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "infer/engine_cache.h"
#include "infer/ort_env.h"
#include "infer/session.h"
#include "infer_fixtures.h"

namespace zorq::infer {
namespace {
namespace fs = std::filesystem;
using EP = ExecutionProvider;

// The warnings of the inference engine while it lives.
class LogCapture {
 public:
  // The sink writes into text_ by reference, so text_ has to be declared, and so constructed,
  // before sink_.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)), logger_(logger("zorq_infer")) {
    logger_->sinks().push_back(sink_);
  }
  // The named logger outlives this object. Left in its list, the sink would write into a destroyed
  // stream at the next warning.
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Turns the outcome of a call into text that can be compared. The "<loaded>" marker makes a call
// that did not throw differ from the error texts expected here.
std::string load_error(auto&& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<loaded>";
}

TEST(Providers, TablesAndDeviceTexts) {
  struct Case {
    DeviceChoice choice;
    std::vector<EP> with_trt;
    std::vector<EP> without_trt;
  };
  // List order is the order of attempts. Without TensorRT an automatic choice just loses its first
  // entry, while an explicit TensorRT choice becomes CUDA alone and gains no CPU entry.
  const Case cases[] = {
      {DeviceChoice::automatic(), {EP::TensorrtFp16, EP::Cuda, EP::Cpu}, {EP::Cuda, EP::Cpu}},
      {DeviceChoice::automatic(Precision::Fp32), {EP::TensorrtFp32, EP::Cuda, EP::Cpu}, {EP::Cuda, EP::Cpu}},
      {DeviceChoice::tensorrt(Precision::Fp16), {EP::TensorrtFp16}, {EP::Cuda}},
      {DeviceChoice::tensorrt(Precision::Fp32), {EP::TensorrtFp32}, {EP::Cuda}},
      {DeviceChoice::cuda(), {EP::Cuda}, {EP::Cuda}},
      {DeviceChoice::cpu(), {EP::Cpu}, {EP::Cpu}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(providers_for(c.choice), c.with_trt);
    EXPECT_EQ(providers_without_tensorrt(c.choice), c.without_trt);
  }
  // Auto in fp32 stays Auto: a CPU-only machine still runs the model.
  EXPECT_EQ(device_choice("auto", "fp32"), DeviceChoice::automatic(Precision::Fp32));
  // An unknown device name is treated as auto and keeps the requested precision.
  EXPECT_EQ(device_choice("other", "fp16"), DeviceChoice::automatic(Precision::Fp16));
  // The precision is matched with its case: "FP16" is not "fp16", so it ends as Fp32.
  EXPECT_EQ(device_choice("tensorrt", "FP16"), DeviceChoice::tensorrt(Precision::Fp32));
  EXPECT_EQ(device_choice("cuda", "fp32"), DeviceChoice::cuda());
  EXPECT_EQ(device_choice("cpu", "fp16"), DeviceChoice::cpu());
  EXPECT_EQ(display_name(EP::TensorrtFp32), "TensorRT FP32");
}

// The members build on each other in declaration order: the temporary directory, the model folder
// in it, then the metadata read from that folder. The metadata says 560 pixels and a dynamic
// batch, which the TensorRT shape profiles below depend on.
struct SessionTest : ::testing::Test {
  zorq::test::TempDir dir;
  fs::path folder = test::model_folder(dir.path(), "det", "detector.onnx",
                                       test::meta_json("rf-detr", 560, "[\"a\"]", R"(, "batch": "dynamic")"));
  ModelMeta meta = load_model_meta(folder);
  fs::path model = folder / "model.onnx";
  // Only the path is set here. The folder itself is not created, so tests can check whether a
  // build made it.
  void SetUp() override { detail::override_trt_cache_root(dir / "trt-cache"); }
  void TearDown() override { detail::override_trt_cache_root(std::nullopt); }
};

TEST_F(SessionTest, AutoOnThisMachineFallsBackToTheCpu) {
  // The real providers: the GPU libraries are not here, so TensorRT and CUDA give up.
  LogCapture log;
  InferSession s = build_session(folder, "model.onnx", providers_for(DeviceChoice::automatic()), meta);
  EXPECT_EQ(s.provider, EP::Cpu);
  // An assert, because the next lines index both notes.
  ASSERT_EQ(s.fallbacks.size(), 2u);
  // rfind with position 0 is a starts-with test. The rest of the note comes from the machine's own
  // loader and may vary.
  EXPECT_EQ(s.fallbacks[0].rfind("TensorRT FP16: ", 0), 0u);
  EXPECT_EQ(s.fallbacks[1].rfind("CUDA: ", 0), 0u);
  EXPECT_NE(log.text().find("TensorRT FP16 unavailable for " + model.string() + ": "), std::string::npos);
  EXPECT_NE(log.text().find("CUDA unavailable for "), std::string::npos);
  EXPECT_EQ(s.input_names(), std::vector<std::string>{"images"});
  EXPECT_EQ(s.output_names(), (std::vector<std::string>{"dets", "labels"}));
  // No engine cache where TensorRT never loaded, and no notice of an engine build.
  EXPECT_FALSE(fs::exists(dir / "trt-cache"));
  EXPECT_FALSE(trt_build_needed(folder, DeviceChoice::automatic()));
}

TEST_F(SessionTest, SeamFallbackNotesAndFinalError) {
  // The fake must outlive the seam that refers to it. Assigning {} to it later resets its flags
  // and recorded calls while the seam stays installed.
  test::FakeProviders fake;
  ScopedProviderSeam seam(fake);

  // An explicit choice is a list of one: no CUDA, no CPU after it.
  const std::string err = load_error(
      [&] { build_session(folder, "model.onnx", providers_for(DeviceChoice::tensorrt(Precision::Fp32)), meta); });
  // With both flags off, the message is the model path followed by one line per failed provider,
  // here a single one.
  EXPECT_EQ(err, "could not load " + model.string() +
                     ":\nTensorRT FP32: libnvinfer.so.10: cannot open shared object file");
  ASSERT_EQ(fake.calls.size(), 1u);

  // TensorRT available but its CUDA partner not: the attempt fails as a whole.
  fake = {};
  // Only the TensorRT flag is on, so the TensorRT note carries the CUDA library's error, and the
  // CUDA attempt then fails with the same text.
  fake.tensorrt_ok = true;
  InferSession s = build_session(folder, "model.onnx", providers_for(DeviceChoice::automatic()), meta);
  EXPECT_EQ(s.provider, EP::Cpu);
  EXPECT_EQ(s.fallbacks, (std::vector<std::string>{"TensorRT FP16: libcudart.so.12 is missing",
                                                   "CUDA: libcudart.so.12 is missing"}));

  // Everything works: the first provider wins and nothing is noted.
  fake = {};
  fake.tensorrt_ok = fake.cuda_ok = true;
  InferSession t = build_session(folder, "model.onnx", providers_for(DeviceChoice::automatic(Precision::Fp32)), meta);
  EXPECT_EQ(t.provider, EP::TensorrtFp32);
  EXPECT_TRUE(t.fallbacks.empty());
  // One TensorRT session takes two provider calls, TensorRT first and CUDA second as its partner
  // for the nodes it leaves over.
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].kind, ProviderKind::Cuda);

  // Segmentation models with TensorRT chosen: CUDA alone, nothing after it.
  fake = {};
  // Finding the CUDA note directly after the colon and line break shows that no TensorRT attempt
  // came before it.
  EXPECT_NE(load_error([&] {
              build_session(folder, "model.onnx", providers_without_tensorrt(DeviceChoice::tensorrt(Precision::Fp16)),
                            meta);
            }).find(":\nCUDA: "),
            std::string::npos);
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(SessionTest, TensorRtOptionsAndEngineCacheFolder) {
  test::FakeProviders fake;
  fake.tensorrt_ok = fake.cuda_ok = true;
  ScopedProviderSeam seam(fake);
  // Asked before the build, while the cache folder does not exist yet.
  EXPECT_TRUE(trt_build_needed(folder, DeviceChoice::automatic()));
  InferSession s = build_session(folder, "model.onnx", providers_for(DeviceChoice::automatic()), meta);
  ASSERT_EQ(s.provider, EP::TensorrtFp16);

  // The path is an optional, which holds a value here because SetUp gave a cache root.
  const fs::path cache = *trt_cache_path(folder);
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(cache.parent_path(), dir / "trt-cache");
  // The comparison includes the order of the entries. A dynamic batch puts its range 1 to 16 into
  // the prefix, so engines for other ranges get other names, and adds the shapes for batches 1, 8
  // and 16 at 560 pixels.
  const ProviderOptions expected = {
      {"trt_fp16_enable", "true"},
      {"trt_layer_norm_fp32_fallback", "true"},
      {"trt_engine_cache_enable", "true"},
      {"trt_engine_cache_path", cache.string()},
      {"trt_engine_cache_prefix", "fp16-b1-16"},
      {"trt_timing_cache_enable", "true"},
      {"trt_timing_cache_path", cache.string()},
      {"trt_profile_min_shapes", "input:1x3x560x560"},
      {"trt_profile_opt_shapes", "input:8x3x560x560"},
      {"trt_profile_max_shapes", "input:16x3x560x560"},
  };
  EXPECT_EQ(fake.calls[0].settings, expected);

  // A fixed batch and a declared input name: no profiles, plain prefix.
  ModelMeta fixed = parse_model_meta(test::meta_json("rf-detr", 320, "[]", R"(, "batch": 16,
      "io": {"inputs": [["images", [1, 3, 320, 320]]]})"));
  const ProviderOptions fp32 = tensorrt_options(EP::TensorrtFp32, fixed, fs::path("/c"));
  // The ten options above less the three shape profiles leave seven.
  EXPECT_EQ(fp32.size(), 7u);
  EXPECT_EQ(fp32[0].second, "false");
  EXPECT_EQ(fp32[4], (std::pair<std::string, std::string>{"trt_engine_cache_prefix", "fp32"}));
  // The same metadata with a dynamic batch brings the profiles back. The last entry is the maximum
  // shape, now with the declared name `images` and 320 pixels.
  ModelMeta dynamic = fixed;
  dynamic.batch = "dynamic";
  EXPECT_EQ(tensorrt_options(EP::TensorrtFp32, dynamic, fs::path("/c")).back().second, "images:16x3x320x320");

  // Without a cache root TensorRT keeps no cache anywhere: never inside the model folder.
  detail::override_trt_cache_root(std::nullopt);
  // Clears the earlier build's calls so that the options read below belong to the next one.
  fake.calls.clear();
  build_session(folder, "model.onnx", providers_for(DeviceChoice::automatic()), meta);
  EXPECT_EQ(fake.trt_option("trt_engine_cache_path"), "");
  // The shape profiles do not depend on the cache and stay when it is off.
  EXPECT_EQ(fake.trt_option("trt_profile_opt_shapes"), "input:8x3x560x560");
  EXPECT_FALSE(fs::exists(folder / "trt-cache"));
}

TEST_F(SessionTest, CacheFolderThatCannotBeMadeFailsTheTensorRtAttempt) {
  test::FakeProviders fake;
  fake.tensorrt_ok = fake.cuda_ok = true;
  ScopedProviderSeam seam(fake);
  // A regular file in place of the root makes creating the folder below it fail, even for a
  // provider that would load.
  zorq::test::write_file(dir / "trt-cache", "a file where the root should be");
  InferSession s = build_session(folder, "model.onnx", providers_for(DeviceChoice::automatic()), meta);
  // The failed folder counts as a failed TensorRT attempt, so the next provider gets its turn
  // instead of the whole build ending.
  EXPECT_EQ(s.provider, EP::Cuda);
  ASSERT_EQ(s.fallbacks.size(), 1u);
  EXPECT_EQ(s.fallbacks[0].rfind("TensorRT FP16: cannot create " + (dir / "trt-cache").string(), 0), 0u);
}

TEST_F(SessionTest, MissingOrForeignFiles) {
  test::FakeProviders fake;
  ScopedProviderSeam seam(fake);
  // The missing file shows up only in the CPU note, since the two fake providers fail before the
  // model file is opened.
  const std::string missing = load_error(
      [&] { build_session(folder, "scorer.onnx", providers_for(DeviceChoice::automatic()), meta); });
  const std::string note = "File at `" + (folder / "scorer.onnx").string() + "` does not exist";
  EXPECT_EQ(missing, "could not load " + (folder / "scorer.onnx").string() +
                         ":\nTensorRT FP16: libnvinfer.so.10: cannot open shared object file\nCUDA: "
                         "libcudart.so.12 is missing\nCPU: " + note);
  // A file name that leads out of the model folder is refused before anything is tried.
  for (std::string bad : {"../det/model.onnx", "/etc/passwd", "..", ""}) {
    // Clearing the calls in each round lets the check below prove that this name reached no
    // provider. The first name is refused although it leads back to the real model.
    fake.calls.clear();
    EXPECT_NE(load_error([&] { build_session(folder, bad, providers_for(DeviceChoice::cpu()), meta); })
                  .find("is not a file name inside the model folder"),
              std::string::npos)
        << bad;
    EXPECT_TRUE(fake.calls.empty());
  }
  // Not an ONNX file: the runtime's own error in the note.
  zorq::test::write_file(folder / "text.onnx", "hello");
  EXPECT_NE(load_error([&] { build_session(folder, "text.onnx", providers_for(DeviceChoice::cpu()), meta); })
                .find(":\nCPU: "),
            std::string::npos);
}

TEST_F(SessionTest, RunsChecksBuffersAndNamesOutputs) {
  InferSession s = build_session(folder, "model.onnx", providers_for(DeviceChoice::cpu()), meta);
  // Two pictures of 3x16x16 make 1536 floats, the length quoted in the error below.
  std::vector<float> data(2 * 3 * 16 * 16, 0.5f);
  SessionInput in{"images", data, {2, 3, 16, 16}};
  SessionOutputs out = run_session(s, std::span(&in, 1));
  ASSERT_EQ(out.size(), 2u);
  FloatTensor labels = out.tensor("labels");
  EXPECT_EQ(labels.shape, (std::vector<int64_t>{2, 3, 3}));
  // For a constant input of 0.5 the fixture model gives 8 * 0.5 - 4 = 0 as its first label value.
  EXPECT_FLOAT_EQ(labels.values[0], 8 * 0.5f - 4);
  EXPECT_EQ(out.tensor(size_t(0)).shape, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(load_error([&] { out.tensor("features"); }), "the model has no output `features`");
  EXPECT_EQ(load_error([&] { out.tensor(size_t(2)); }), "the model has no output 2");

  // The shape describes one picture, 768 elements, while the buffer holds two. The mismatch is an
  // error even though the buffer is longer than needed.
  SessionInput wrong{"images", data, {1, 3, 16, 16}};
  EXPECT_EQ(load_error([&] { run_session(s, std::span(&wrong, 1)); }),
            "Cannot create a tensor from raw data; shape [1, 3, 16, 16] (768 elements) is different from the length "
            "of the data provided (1536 elements)");
  SessionInput negative{"images", data, {-1, 3, 16, 16}};
  EXPECT_NE(load_error([&] { run_session(s, std::span(&negative, 1)); }).find("Cannot create a tensor"),
            std::string::npos);
  // A run error leaves the session usable.
  std::vector<float> small(3 * 8 * 8);
  // Buffer and shape agree at 192 elements, so the tensor can be made and the error comes from the
  // run itself.
  SessionInput bad_size{"images", small, {1, 3, 8, 8}};
  EXPECT_NE(load_error([&] { run_session(s, std::span(&bad_size, 1)); }), "<loaded>");
  EXPECT_EQ(run_session(s, std::span(&in, 1)).size(), 2u);
}

// On Linux this directory has one entry per thread of the process. An error ends the loop and
// leaves the count reached so far, which is 0 if the directory cannot be opened.
size_t thread_count() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Blocks running at once share the process's one intra-op pool: sessions bring no threads of
// their own, which would spin against each other, however many a line holds.
TEST_F(SessionTest, SessionsShareTheProcessPool) {
  std::vector<float> data(3 * 16 * 16, 0.5f);
  SessionInput in{"images", data, {1, 3, 16, 16}};
  InferSession first = build_session(folder, "model.onnx", providers_for(DeviceChoice::cpu()), meta);
  run_session(first, std::span(&in, 1));
  // Counted after the first session has run, so that threads started on first use are already in
  // the baseline.
  const size_t before = thread_count();
  // The sessions are kept alive until the second count. Destroyed earlier, they would take any
  // threads of their own with them and hide the increase.
  std::vector<InferSession> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(build_session(folder, "model.onnx", providers_for(DeviceChoice::cpu()), meta));
    EXPECT_EQ(run_session(more.back(), std::span(&in, 1)).size(), 2u);
  }
  EXPECT_EQ(thread_count(), before);
  EXPECT_GE(shared_intra_op_threads(), 1);
  EXPECT_LE(shared_intra_op_threads(), 8);
}

}  // namespace
}  // namespace zorq::infer
