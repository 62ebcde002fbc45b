// The image-classifier recipe's MobileNetV2, built as the recipe builds it from the weights the
// build converts, against the converted network itself: the built-in backbone (run by ONNX
// Runtime) for the blocks it holds, the numpy twin of the package's network for all of them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "infer/anomaly_backbone.h"
#include "recipe_tools.h"
#include "support/test_util.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;

constexpr int kSide = 384;  // the built-in backbone's input

// The recipe's network on a raw RGB picture: the backbone's joined block 2 and block 5 outputs
// (patch-major, as backbone_features gives them), then the whole feature extractor's output and
// the numpy twin's for the same picture.
constexpr const char* kScript = R"(
import sys
import numpy as np
tools, picture, out = sys.argv[1:4]
sys.path[:0] = [tools + "/lib", tools + "/recipes/image-classifier", sys.argv[4]]
import torch
import torch.nn.functional as F
import networks, tfjs_keras
torch.set_num_threads(2)
mean, std = networks.scaling("mobilenet_v2")
px = np.fromfile(picture, np.uint8).reshape(1, 384, 384, 3).transpose(0, 3, 1, 2) / np.float32(255)
x = ((px - np.float32(mean[0])) / np.float32(std[0])).astype(np.float32)
net = networks.build("mobilenet_v2", 2).eval()
f = net.features
with torch.no_grad():
    t = torch.from_numpy(x)
    b2 = f[:4](t)
    b5 = f[:7](t)
    parts = [F.avg_pool2d(F.avg_pool2d(b2, 3, 1, 1, count_include_pad=True), 2),
             F.avg_pool2d(b5, 3, 1, 1, count_include_pad=True)]
    joined = torch.cat(parts, 1)[0].permute(1, 2, 0).numpy()
    whole = f(t).numpy()
layers, weights = tfjs_keras.read_package(sys.argv[5])
twin = tfjs_keras.forward(tfjs_keras.folded_ops(layers, weights, last="out_relu"), x)["out_relu"]
np.concatenate([joined.ravel(), whole.ravel(), twin.ravel()]).astype(np.float32).tofile(out)
)";

std::vector<float> read_floats(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> v(fs::file_size(file) / sizeof(float));
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return v;
}

float largest_difference(const float* a, const float* b, size_t n) {
  float most = 0;
  for (size_t i = 0; i < n; ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

TEST(TrainedMobileNet, GivesTheConvertedNetworksFeatures) {
  test::TrainingPlaces places;
  test::add_built_weights(places.env);
  std::vector<uint8_t> px(size_t(kSide) * kSide * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + i / 97) % 251);
  const fs::path picture = places.dir / "picture.rgb";
  zorq::test::write_file(picture, std::string(px.begin(), px.end()));

  const fs::path out = places.dir / "features.f32";
  const fs::path source(ZORQ_SOURCE_DIR);
  ASSERT_EQ(zorq::test::run_program({zorq::test::system_python(), "-c", kScript, places.env.tools.string(),
                                     picture.string(), out.string(), (source / "scripts").string(),
                                     (source / "third_party" / "nsfwjs-4.4.0.tgz").string()}),
            0);
  const std::vector<float> got = read_floats(out);
  constexpr size_t kJoined = 48 * 48 * 56, kWhole = 1280 * 12 * 12;
  ASSERT_EQ(got.size(), kJoined + 2 * kWhole);

  infer::FeatureBackbone backbone = infer::load_backbone(fs::path(ZORQ_BINARY_DIR) / "models" / "anomaly-resnet18",
                                                         infer::DeviceChoice::cpu());
  const std::vector<float> want = infer::backbone_features(
      backbone, Frame::make("t", 0, kSide, kSide, kSide * 3, PixelFormat::Rgb8, own_pixels(std::move(px))));
  ASSERT_EQ(want.size(), kJoined);
  // Features run to some 10 to 20; float rounding in either runtime stays far below 1e-3.
  EXPECT_LT(largest_difference(got.data(), want.data(), kJoined), 1e-3f);
  EXPECT_LT(largest_difference(got.data() + kJoined, got.data() + kJoined + kWhole, kWhole), 1e-3f);
}

}  // namespace
}  // namespace zorq::training
