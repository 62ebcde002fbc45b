// The registry of kinds and the 16-bit conversion on delivery.
#include <gtest/gtest.h>

#include "core/error.h"
#include "runtime/registry.h"
#include "test_kinds.h"

namespace zorq::runtime::test {
namespace {

NodeKind kind(const std::string& id, std::vector<std::string> raw16 = {}) {
  NodeKind k = NodeKind::make(NodeSpec::make(id, NodeCategory::Transform, id, ""), nullptr);
  k.raw16_inputs = std::move(raw16);
  return k;
}

TEST(NodeLibrary, ListsKindsInByteOrderAndRefusesDuplicates) {
  NodeLibrary lib;
  for (const char* id : {"transform.watershed", "ai.anomaly", "Zeta.upper", "out.csv"}) lib.insert(kind(id));
  std::vector<std::string> ids;
  for (const auto& [id, spec] : lib.specs()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta.upper", "ai.anomaly", "out.csv", "transform.watershed"}));
  EXPECT_NE(lib.get("out.csv"), nullptr);
  EXPECT_EQ(lib.get("OUT.csv"), nullptr);
  try {
    lib.insert(kind("out.csv"));
    FAIL();
  } catch (const Bug& b) {
    EXPECT_STREQ(b.what(), "node kind registered twice");
  }
}

TEST(InputConverter, NoneOnlyForListedPorts) {
  const NodeKind crop = kind("transform.crop", {"frames"});
  EXPECT_FALSE(input_converter(crop, "frames"));
  EXPECT_TRUE(input_converter(crop, "Frames"));
  EXPECT_TRUE(input_converter(kind("transform.resize"), "frames"));
}

TEST(Gray16ToRgb8, ConvertsOnlyGray16Frames) {
  std::vector<uint16_t> codes = {0, 2048, 4095, 5000};
  Frame g = Frame::from_gray16(share_text("cam"), 1, 4, 1, codes, ValueScale::make(12));
  Packet out = gray16_to_rgb8(g);
  const Frame& f = std::get<Frame>(out);
  EXPECT_EQ(f.format, PixelFormat::Rgb8);
  const auto b = f.to_rgb8_bytes();
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[3], 128);
  EXPECT_EQ(b[6], 255);
  EXPECT_EQ(b[9], 255);

  Frame rgba = Frame::make("cam", 1, 1, 1, 4, PixelFormat::Rgba8, own_pixels({1, 2, 3, 4}));
  Packet same = gray16_to_rgb8(rgba);
  EXPECT_EQ(std::get<Frame>(same).pixels.get(), rgba.pixels.get());
  Packet det = SharedDetections(std::make_shared<DetectionSet>());
  EXPECT_EQ(std::get<SharedDetections>(gray16_to_rgb8(det)), std::get<SharedDetections>(det));
}

}  // namespace
}  // namespace zorq::runtime::test
