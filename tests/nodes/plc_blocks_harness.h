#pragma once
// What the inspection-log and PLC block tests share besides the run harness: event packets
// and pictures to feed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/packet.h"
#include "support/run_harness.h"

namespace zorq::nodes::harness {

using namespace std::chrono_literals;
using test::eventually;
using test::Feeds;
using test::feed_kind;
using test::GraphBuilder;
using test::RunEvents;

inline Packet event_packet(std::string kind, std::string source, uint64_t frame, Json data) {
  return std::make_shared<const NodeEvent>(
      NodeEvent::make("judge", std::move(kind), share_text(std::move(source)), frame, std::move(data)));
}

// A grey RGB frame, with a bright square at (x, y) of `size` pixels when size > 0.
inline Frame grey_frame(const std::string& source, uint64_t seq, uint32_t w, uint32_t h, uint32_t x = 0,
                        uint32_t y = 0, uint32_t size = 0) {
  std::vector<uint8_t> px(size_t(w) * h * 3, 60);
  for (uint32_t r = y; r < std::min(h, y + size); ++r)
    for (uint32_t c = x; c < std::min(w, x + size); ++c)
      for (int k = 0; k < 3; ++k) px[(size_t(r) * w + c) * 3 + k] = 250;
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

}  // namespace zorq::nodes::harness
