// The backbone converter's variants (input side, feature stride, stages, pooling), as the texture
// measurement compares them: each folder must load and give dims × rows × columns features that
// match its own model.json, and a stride that does not fit is refused before anything is written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/frame.h"
#include "infer/anomaly_backbone.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace zorq::anomaly {
namespace {
namespace fs = std::filesystem;

// Runs the converter with `options`; the last line it prints, or "converted" when it ended well.
std::string convert(const std::string& options, const fs::path& out) {
  const fs::path script = fs::path(ZORQ_SOURCE_DIR) / "scripts" / "make_anomaly_backbone.py";
  const fs::path tarball = fs::path(ZORQ_SOURCE_DIR) / "third_party" / "nsfwjs-4.4.0.tgz";
  test::ChildProcess run({"/bin/sh", "-c",
                          "OPENBLAS_NUM_THREADS=2 /usr/bin/python3 '" + script.string() + "' " + options + " '" +
                              tarball.string() + "' '" + out.string() + "' 2>&1 && echo converted || echo failed"});
  run.wait_line([](const std::string& l) { return l == "converted" || l == "failed"; }, std::chrono::seconds(120));
  const std::vector<std::string> lines = run.lines();
  if (lines.empty()) return "";
  if (lines.back() == "failed" && lines.size() > 1) return lines[lines.size() - 2];
  return lines.back();
}

Frame picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 29 + i / 53) % 241);
  return Frame::make("t", 0, w, h, w * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

TEST(BackboneVariants, EachFolderGivesTheFeaturesItsModelJsonNames) {
  test::TempDir dir;
  struct Case {
    const char* options;
    uint32_t side;
    uint64_t grid, dims;
  };
  const Case cases[] = {
      {"", 384, 48, 56},                                     // the built-in choice
      {"--resolution 256", 256, 32, 56},                     // another input side
      {"--stride 4", 384, 96, 56},                           // the coarser stage brought up (Resize)
      {"--resolution 224 --down max --stages block_2_expand_relu:4,block_5_expand_relu:8", 224, 28, 336},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const fs::path out = dir / ("v" + std::to_string(&c - cases));
    ASSERT_EQ(convert(c.options, out), "converted");
    infer::FeatureBackbone b = infer::load_backbone(out, infer::DeviceChoice::cpu());
    EXPECT_EQ(b.prep.side, c.side);
    EXPECT_EQ(b.grid, (std::array<uint64_t, 2>{c.grid, c.grid}));
    EXPECT_EQ(b.dims, c.dims);
    const std::vector<float> f = infer::backbone_features(b, picture(300, 200));
    EXPECT_EQ(f.size(), c.dims * c.grid * c.grid);
  }
}

TEST(BackboneVariants, AStrideThatDoesNotFitIsRefusedAndNothingIsWritten) {
  test::TempDir dir;
  EXPECT_EQ(convert("--stride 3", dir / "out"),
            "make_anomaly_backbone: stride 3 does not fit the input 384 or the stage strides [4, 8]");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace zorq::anomaly
