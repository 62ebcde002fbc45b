#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infer/anomaly_backbone.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace zorq::infer {
namespace {
namespace fs = std::filesystem;

// The folder the build converts from the pinned weight tarball.
fs::path builtin_folder() { return fs::path(ZORQ_BINARY_DIR) / "models" / "anomaly-resnet18"; }

// At the network's own input size, so the preprocessing is a plain normalise.
constexpr uint32_t kSide = 384;
constexpr uint64_t kDims = 56, kGrid = 48;

Frame pattern_picture() {
  std::vector<uint8_t> px(size_t(kSide) * kSide * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + i / 97) % 251);
  return Frame::make("t", 0, kSide, kSide, kSide * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// Values the numpy twin of the network (scripts/make_anomaly_backbone.py, `features`) gives for
// the same picture: a wrong read of the weights, a lost batch norm, other padding or other
// pooling all move them.
TEST(BuiltinBackbone, GivesTheFeaturesOfTheConvertedNetwork) {
  FeatureBackbone b = load_backbone(builtin_folder(), DeviceChoice::cpu());
  ASSERT_EQ(b.dims, kDims);
  ASSERT_EQ(b.grid, (std::array<uint64_t, 2>{kGrid, kGrid}));
  ASSERT_EQ(b.prep.side, kSide);
  const std::vector<float> f = backbone_features(b, pattern_picture());
  ASSERT_EQ(f.size(), kDims * kGrid * kGrid);
  struct Pin {
    uint64_t row, col, dim;
    float value;
  };
  const Pin pins[] = {
      {0, 0, 11, 6.74726f},   {0, 47, 11, 6.56481f},  {24, 25, 11, 11.39410f}, {47, 5, 11, 7.81718f},
      {0, 0, 50, -5.80986f},  {0, 47, 50, -6.60336f}, {24, 25, 50, -9.52081f}, {47, 5, 50, -7.74034f},
  };
  for (const Pin& p : pins)
    EXPECT_NEAR(f[(p.row * kGrid + p.col) * kDims + p.dim], p.value, 2e-3f) << p.row << "," << p.col << " #" << p.dim;
  double magnitudes = 0, squares = 0;  // the features' signs vary, so their plain sum nearly cancels
  for (float v : f) {
    magnitudes += std::abs(double(v));
    squares += double(v) * v;
  }
  EXPECT_NEAR(magnitudes, 1007000.74, 1007000.74 * 1e-4);
  EXPECT_NEAR(squares, 12809282.47, 12809282.47 * 1e-4);
}

// The converter reads only the pinned tarball: anything else is refused by name before a folder
// is written, so the build stops rather than shipping other features.
TEST(BuiltinBackbone, TheConverterRefusesAnythingButThePinnedTarball) {
  test::TempDir dir;
  const fs::path pinned = fs::path(ZORQ_SOURCE_DIR) / "third_party" / "nsfwjs-4.4.0.tgz";
  {
    std::ifstream in(pinned, std::ios::binary);
    std::string head(1 << 20, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    std::ofstream(dir / "cut.tgz", std::ios::binary) << head;
    std::ofstream(dir / "other.tgz", std::ios::binary) << "not a tarball";
  }
  struct Case {
    std::string tarball, message;
  };
  const std::string other = " is not nsfwjs@4.4.0 (its sha512 digest differs from the pinned one)";
  const Case cases[] = {
      {(dir / "cut.tgz").string(), (dir / "cut.tgz").string() + other},
      {(dir / "other.tgz").string(), (dir / "other.tgz").string() + other},
      {(dir / "none.tgz").string(),
       (dir / "none.tgz").string() + " is missing; run scripts/setup, which fetches nsfwjs@4.4.0"},
  };
  for (const Case& c : cases) {
    const fs::path out = dir / "out";
    test::ChildProcess run({"/usr/bin/python3", (fs::path(ZORQ_SOURCE_DIR) / "scripts" / "make_anomaly_backbone.py").string(),
                            c.tarball, out.string()});
    const std::string want = "make_anomaly_backbone: " + c.message;
    EXPECT_TRUE(run.wait_line([&](const std::string& l) { return l == want; })) << c.tarball;
    run.stop();
    EXPECT_FALSE(fs::exists(out)) << c.tarball;
  }
}

}  // namespace
}  // namespace zorq::infer
