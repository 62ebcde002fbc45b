#include <gtest/gtest.h>

#include "core/error.h"
#include "core/frame.h"

namespace zorq {
namespace {

TEST(Frame, BufferCheckNamesSizeFormatAndStride) {
  const uint32_t h = 4;
  auto make = [&](size_t stride, size_t bytes) {
    return Frame::make("cam", 0, 10, h, stride, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(bytes)));
  };
  try {
    make(29, 1000);
    FAIL() << "stride below a row was accepted";
  } catch (const Bug& e) {
    EXPECT_STREQ(e.what(), "frame buffer too small for 10x4 Rgb8 with stride 29");
  }
  EXPECT_NO_THROW(make(30, 30 * (h - 1) + 30));
  EXPECT_THROW(make(30, 30 * (h - 1) + 29), Bug);
}

TEST(Frame, HeightZeroIsRefusedNotWrapped) {
  EXPECT_THROW(Frame::make("cam", 0, 4, 0, 12, PixelFormat::Rgb8, own_pixels({})), Bug);
}

TEST(Frame, CloneSharesPixels) {
  auto f = Frame::make("cam", 1, 2, 2, 6, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(12, 7)));
  Frame c = f;
  EXPECT_EQ(c.bytes().data(), f.bytes().data());
  auto d = Frame::derive(f, 2, 2, 6, PixelFormat::Rgb8, f.pixels);
  EXPECT_EQ(d.source.get(), f.source.get());
}

}  // namespace
}  // namespace zorq
