#pragma once
// One product block in a real run: fed from "in", its "frames" output (and any further
// outputs asked for) recorded by "test.collect" blocks named "out" and "out_<port>".
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inspect_line_harness.h"

namespace zorq::nodes::line_test {

struct OneBlock {
  World w;
  OneBlock(const std::string& kind, Json params, const std::vector<std::string>& more_outputs = {},
           runtime::RunOptions options = runtime::RunOptions::make()) {
    w.feed_node("in").node("b", kind, std::move(params)).collect_node("out");
    w.edge("in", "frames", "b", "frames").edge("b", "frames", "out", "in");
    for (const std::string& port : more_outputs) w.collect_node("out_" + port).edge("b", port, "out_" + port, "in");
    w.start(std::move(options));
  }
  // Sends one picture and returns what came out on "frames", once the block has finished with
  // it (status line included).
  Frame one(Frame f) {
    const size_t before = w.collected().of("out").size();
    w.feed("in").frame(std::move(f));
    EXPECT_TRUE(w.collected().wait_count("out", before + 1));
    EXPECT_TRUE(w.wait_idle(0));
    return std::get<Frame>(w.collected().of("out").back());
  }
  // Live edits of the block's parameters, then one picture as above.
  Frame one(const Json& edits, Frame f) {
    for (const auto& [k, v] : edits.items()) EXPECT_TRUE(w.set_param("b", k, v)) << k;
    return one(std::move(f));
  }
  std::vector<Frame> frames(const std::string& collector = "out") { return w.collected().all<Frame>(collector); }
};

// The error a block's run stopped with ("" when it ended cleanly), after closing the feed.
inline std::string run_error(World& w) {
  EXPECT_TRUE(w.finish());
  const auto stopped = w.events().stopped();
  return stopped && stopped->error ? *stopped->error : std::string();
}

using Rgb = std::array<uint8_t, 3>;

// A packed Rgb8 frame of the given pixels, row after row.
inline Frame rgb_frame(const std::vector<Rgb>& px, uint32_t w, uint32_t h, uint64_t seq = 0,
                       const std::string& source = "cam") {
  std::vector<uint8_t> v;
  for (const Rgb& p : px) v.insert(v.end(), p.begin(), p.end());
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(v)));
}

// The pixels of a packed Rgb8 frame, row after row.
inline std::vector<Rgb> pixels_of(const Frame& f) {
  EXPECT_EQ(f.format, PixelFormat::Rgb8);
  EXPECT_EQ(f.stride, size_t(f.width) * 3);
  std::vector<Rgb> out;
  for (uint32_t y = 0; y < f.height; ++y) {
    auto row = f.row(y);
    for (uint32_t x = 0; x < f.width; ++x) out.push_back({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
  }
  return out;
}

// Packed pixel bytes of a frame, row stride removed.
inline std::vector<uint8_t> packed(const Frame& f) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < f.height; ++y) {
    const auto row = f.row(y);
    out.insert(out.end(), row.begin(), row.begin() + f.row_bytes());
  }
  return out;
}

}  // namespace zorq::nodes::line_test
