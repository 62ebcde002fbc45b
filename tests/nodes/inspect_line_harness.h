#pragma once
// Runs the product's blocks in real graphs over the shared run harness, and small picture
// makers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nodes/library.h"
#include "support/run_harness.h"

namespace zorq::nodes::line_test {

using namespace std::chrono_literals;
using runtime::NodeContext;
using runtime::RuntimeEvent;
using test::Collected;
using test::eventually;
using test::Feed;
using test::RunEvents;

// The product's registry plus "test.feed" (outputs frames, detections, events; packets from
// the test) and "test.collect" (input "in", any packet, recorded).
class World {
 public:
  World() : library_(node_library()) {
    library_.insert(test::feed_kind(feeds_));
    library_.insert(test::collect_kind(collected_));
  }

  // A kind only the test knows (before start()).
  World& add_kind(runtime::NodeKind kind) {
    library_.insert(std::move(kind));
    return *this;
  }

  // A feed block; its packets come from feed(id). The feed is made now, so that finish()
  // closes it even when the block is built after that.
  World& feed_node(const std::string& id) {
    feeds_->shared(id);
    return node(id, "test.feed");
  }
  World& collect_node(const std::string& id) { return node(id, "test.collect"); }
  World& node(const std::string& id, const std::string& kind, Json params = Json::object(), bool preview = false) {
    graph_.node(id, kind, std::move(params), preview);
    return *this;
  }
  World& edge(const std::string& from, const std::string& from_port, const std::string& to, const std::string& to_port) {
    graph_.edge(from, from_port, to, to_port);
    return *this;
  }

  void start(runtime::RunOptions options = runtime::RunOptions::make()) {
    run_.emplace(graph_.start(library_, events_.sink(), options));
  }
  // Closes every feed and waits until the run has ended by itself.
  bool finish() {
    feeds_->close_all();
    return events_.wait_stopped();
  }
  void stop() {
    if (run_) run_->stop();
  }
  bool set_param(const std::string& node, const std::string& key, const Json& value) {
    return run_->set_param(node, key, value);
  }

  // Waits until a block waits on the input queue of edge number `edge` (edges in the order
  // added, each to a new input): it has finished what it took before.
  bool wait_idle(size_t edge) {
    const auto& q = run_->shared()->queues.at(edge);
    return eventually([&] { return q->waiting_receivers() > 0; });
  }

  Feed& feed(const std::string& id) { return feeds_->of(id); }
  Collected& collected() { return *collected_; }
  RunEvents& events() { return events_; }
  runtime::RunningGraph& run() { return *run_; }
  const runtime::NodeLibrary& library() const { return library_; }

  ~World() {
    feeds_->close_all();
    if (run_) run_->stop();
  }

 private:
  runtime::NodeLibrary library_;
  std::shared_ptr<test::Feeds> feeds_ = std::make_shared<test::Feeds>();
  std::shared_ptr<Collected> collected_ = std::make_shared<Collected>();
  RunEvents events_;
  test::GraphBuilder graph_;
  std::optional<runtime::RunningGraph> run_;
};

// ---- pictures ----

// A gray Rgb8 picture from one byte per pixel.
inline Frame gray_frame(const std::vector<uint8_t>& values, uint32_t w, uint32_t h, uint64_t seq = 0,
                        const std::string& source = "cam") {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < size_t(w) * h; ++i) px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = values[i];
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

inline Frame flat_frame(uint8_t v, uint32_t w, uint32_t h, uint64_t seq = 0) {
  return gray_frame(std::vector<uint8_t>(size_t(w) * h, v), w, h, seq);
}

// A 0/1 mask picture drawn from text rows: '#' white, anything else black.
inline Frame mask_frame(const std::vector<std::string>& rows, uint64_t seq = 0) {
  const auto h = uint32_t(rows.size());
  const auto w = uint32_t(rows.empty() ? 0 : rows[0].size());
  std::vector<uint8_t> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[size_t(y) * w + x] = rows[y][x] == '#' ? 255 : 0;
  return gray_frame(v, w, h, seq);
}

// 1 where the picture is white (R > 127), row by row.
inline std::vector<uint8_t> white_of(const Frame& f) {
  std::vector<uint8_t> out;
  const size_t bpp = bytes_per_pixel(f.format);
  for (uint32_t y = 0; y < f.height; ++y) {
    auto row = f.row(y);
    for (uint32_t x = 0; x < f.width; ++x) out.push_back(row[x * bpp] > 127 ? 1 : 0);
  }
  return out;
}

inline size_t white_count(const Frame& f) {
  size_t n = 0;
  for (uint8_t v : white_of(f)) n += v;
  return n;
}

// The spec of a registered kind as the editor's catalogue gets it.
inline Json kind_json(const runtime::NodeLibrary& lib, const std::string& kind) {
  const runtime::NodeKind* k = lib.get(kind);
  if (!k) return Json();
  return k->spec.to_json();
}

}  // namespace zorq::nodes::line_test
