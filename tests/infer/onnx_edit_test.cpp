/*
 * Checks the edit that makes a backbone model output its features patch by patch, so that no
 * transpose is needed after the run. One test compares the edited model with the unedited one
 * transposed afterwards, bit for bit; the other checks that unsuitable models are declined.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fileio.h"
#include "infer/anomaly_backbone.h"
#include "infer/onnx_edit.h"
#include "infer/session.h"

namespace zorq::infer {
namespace {
namespace fs = std::filesystem;

// Comparing floats directly would treat 0 and -0 as equal and a NaN as different from itself; bit
// patterns avoid both.
std::vector<uint32_t> bits(std::span<const float> v) {
  std::vector<uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * 4);
  return b;
}

// The features the plain session gives, turned patch-major by patch_major.
std::vector<float> plain_features(const fs::path& folder, const Frame& frame) {
  FeatureBackbone b = load_backbone(folder, DeviceChoice::cpu());
  // Swaps in a session on the file as it stands. The flag below has to change with it, or the
  // channel-major output would be taken as already turned.
  b.session = build_session(folder, "backbone.onnx", providers_for(DeviceChoice::cpu()), b.meta);
  b.patch_major_output = false;
  return backbone_features(b, frame);
}

Frame test_picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  // Repeatable bytes from 0 to 250; i / 97 shifts the pattern so it doesn't simply repeat every
  // 251 bytes. Byte 97 is (3589 + 1) % 251 = 76.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + i / 97) % 251);
  return Frame::make("t", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// The edited built-in backbone (stages joined by a Concat) gives the plain features bit for
// bit, with no transpose of ours.
TEST(PatchMajorModel, GivesThePlainFeaturesBitForBit) {
  const fs::path folder = fs::path(ZORQ_BINARY_DIR) / "models" / "anomaly-resnet18";
  FeatureBackbone b = load_backbone(folder, DeviceChoice::cpu());
  // Without this, a model left unedited would be transposed on both sides and the comparison would
  // prove nothing about the edit.
  ASSERT_TRUE(b.patch_major_output);
  const Frame f = test_picture(300, 200);
  const std::span<const float> edited = run_backbone(b, f);
  const std::vector<float> got(edited.begin(), edited.end());
  EXPECT_EQ(bits(got), bits(plain_features(folder, f)));
}

TEST(PatchMajorModel, LeavesModelsItCannotEditAlone) {
  const std::string tiny = read_file_bytes(fs::path(ZORQ_SOURCE_DIR) / "tests" / "data" / "anomaly" / "backbone.onnx",
                                           1 << 20);
  // The same arguments succeed on the untouched model, so each refusal below comes from the one
  // thing its case changes. An edited model is refused too, so the edit can't be applied twice.
  ASSERT_TRUE(patch_major_model(tiny, "features", 8, {4, 4}));
  struct Case {
    const char* what;
    std::string model;
    std::string output;
    uint64_t dims;
    std::array<uint64_t, 2> grid;
  };
  const Case cases[] = {
      {"other output name", tiny, "logits", 8, {4, 4}},
      {"other value count", tiny, "features", 16, {4, 4}},
      {"other grid", tiny, "features", 8, {4, 3}},
      {"cut short", tiny.substr(0, tiny.size() / 2), "features", 8, {4, 4}},
      {"not a model", "\x0f\xff\xff", "features", 8, {4, 4}},
      {"already edited", *patch_major_model(tiny, "features", 8, {4, 4}), "features", 8, {4, 4}},
  };
  for (const Case& c : cases) EXPECT_FALSE(patch_major_model(c.model, c.output, c.dims, c.grid)) << c.what;
}

}  // namespace
}  // namespace zorq::infer
