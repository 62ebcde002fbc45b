/*
 * Checks the values that travel as a Packet: a Frame, or a shared pointer to detections, an event
 * or a trained model. Copying a packet must share its payload, and packet_source must find the
 * source text whichever kind is held. The event tests cover the clock conversion and the exact
 * JSON text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/packet.h"

namespace zorq {
namespace {

using namespace std::chrono_literals;

// A 2x2 Rgb8 picture with rows of 6 bytes needs the 12 bytes given.
Frame small_frame(const char* source, uint64_t seq) {
  return Frame::make(source, seq, 2, 2, 6, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(12, 1)));
}

TEST(Packet, SourceOfEachKind) {
  Frame f = small_frame("cam1", 4);
  // Comparing pointers shows that the frame's own text is handed back, not an equal copy.
  EXPECT_EQ(packet_source(Packet{f}).get(), f.source.get());

  auto set = std::make_shared<DetectionSet>();
  set->source = share_text("cam2");
  EXPECT_EQ(*packet_source(Packet{SharedDetections(set)}), "cam2");

  auto ev = std::make_shared<const NodeEvent>(NodeEvent::make("n1", "roi", share_text("cam3"), 1, Json::object()));
  EXPECT_EQ(*packet_source(Packet{ev}), "cam3");

  auto model = std::make_shared<const TrainedModel>(TrainedModel{"/m", "yolo", std::nullopt});
  // A model carries no source, so the result is null and must be tested before it is dereferenced.
  EXPECT_EQ(packet_source(Packet{model}), nullptr);
}

TEST(Packet, CopiesSharePayloads) {
  Frame f = small_frame("cam", 1);
  Packet a{f};
  Packet b = a;
  EXPECT_EQ(std::get<Frame>(b).bytes().data(), f.bytes().data());

  auto set = std::make_shared<DetectionSet>();
  set->detections.resize(2);
  Packet d{SharedDetections(set)};
  Packet d2 = d;
  EXPECT_EQ(std::get<SharedDetections>(d2).get(), set.get());
  // The owners are set, d and d2.
  EXPECT_EQ(set.use_count(), 3);
}

TEST(NodeEvent, StampsUnixMilliseconds) {
  using std::chrono::system_clock;
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(NodeEvent::make_at(epoch + 1500ms, "n", "k", share_text("s"), 0, nullptr).timestamp_ms, 1500u);
  EXPECT_EQ(NodeEvent::unix_millis(epoch + 1s + 999999us), 1999u);  // truncated, not rounded
  // Times before the epoch stop at 0; an unsigned count would otherwise wrap to a huge value.
  EXPECT_EQ(NodeEvent::unix_millis(epoch - 1ms), 0u);
  EXPECT_EQ(NodeEvent::unix_millis(epoch - 100h), 0u);

  const uint64_t before = NodeEvent::unix_millis(system_clock::now());
  NodeEvent e = NodeEvent::make("n", "k", share_text("s"), 3, nullptr);
  const uint64_t after = NodeEvent::unix_millis(system_clock::now());
  EXPECT_GE(e.timestamp_ms, before);
  EXPECT_LE(e.timestamp_ms, after);
}

TEST(NodeEvent, JsonKeepsKeyOrderAndKinds) {
  Json data = Json::object();
  // The keys are deliberately out of alphabetical order, so sorting them would change the text
  // below.
  data["zeta"] = 1;
  data["alpha"] = 0.5;
  data["name"] = "x\"y";
  NodeEvent e = NodeEvent::make_at(std::chrono::system_clock::time_point{} + 1500ms, "roi1", "roi",
                                   share_text("cam"), 18446744073709551615ull, data);
  EXPECT_EQ(e.to_json().dump(),
            R"({"node":"roi1","kind":"roi","timestamp_ms":1500,"source":"cam","frame":18446744073709551615,)"
            R"("data":{"zeta":1,"alpha":0.5,"name":"x\"y"}})");
  // Data that is not an object is carried as it is.
  NodeEvent arr = NodeEvent::make_at({}, "n", "k", nullptr, 0, Json::array({1, 2}));
  // A null source is written as an empty string.
  EXPECT_EQ(arr.to_json().dump(), R"({"node":"n","kind":"k","timestamp_ms":0,"source":"","frame":0,"data":[1,2]})");
}

}  // namespace
}  // namespace zorq
