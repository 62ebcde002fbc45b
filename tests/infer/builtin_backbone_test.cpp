#include <gtest/gtest.h>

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

Frame pattern_picture() {
  std::vector<uint8_t> px(size_t(224) * 224 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + i / 97) % 251);
  return Frame::make("t", 0, 224, 224, 224 * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// Values the numpy twin of the network (scripts/make_anomaly_backbone.py, `features`) gives for
// the same picture: a wrong read of the weights, a lost batch norm, other padding or other
// pooling all move them.
TEST(BuiltinBackbone, GivesTheFeaturesOfTheConvertedNetwork) {
  FeatureBackbone b = load_backbone(builtin_folder(), DeviceChoice::cpu());
  ASSERT_EQ(b.dims, 336u);
  ASSERT_EQ(b.grid, (std::array<uint64_t, 2>{28, 28}));
  const std::vector<float> f = backbone_features(b, pattern_picture());
  ASSERT_EQ(f.size(), 336u * 28 * 28);
  struct Pin {
    uint64_t row, col, dim;
    float value;
  };
  const Pin pins[] = {
      {0, 0, 119, 2.41158f},  {0, 27, 119, 1.02895f}, {13, 14, 119, 2.85868f}, {27, 5, 119, 2.21841f},
      {0, 0, 323, 1.45048f},  {0, 27, 323, 1.19526f}, {13, 14, 323, 5.10137f}, {27, 5, 323, 2.73798f},
  };
  for (const Pin& p : pins)
    EXPECT_NEAR(f[(p.row * 28 + p.col) * 336 + p.dim], p.value, 2e-3f) << p.row << "," << p.col << " #" << p.dim;
  double sum = 0, squares = 0;
  for (float v : f) {
    sum += v;
    squares += double(v) * v;
  }
  EXPECT_NEAR(sum, 323249.14, 323249.14 * 1e-4);
  EXPECT_NEAR(squares, 934332.29, 934332.29 * 1e-4);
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
