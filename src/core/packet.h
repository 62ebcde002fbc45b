#pragma once
// What travels on an edge: a frame, or a shared detection set, event or trained model.
// Copying a packet copies a frame description or a pointer, never pixels or lists.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/frame.h"
#include "core/json.h"

namespace zorq {

// One detected object, its box in pixels of the frame it belongs to.
struct Detection {
  std::optional<uint64_t> track_id;  // set by the tracker only
  float x1 = 0.f;
  float y1 = 0.f;
  float x2 = 0.f;
  float y2 = 0.f;
  SharedText label;  // class name; null: none
  float score = 0.f;
  uint32_t class_id = 0;
};

// The detections found on one frame, with that frame's origin.
struct DetectionSet {
  std::vector<Detection> detections;
  SharedText source;
  uint64_t seq = 0;
  SharedText picture_name;     // null: none
  SharedText dataset_product;  // null: none
  SharedText truth_label;      // null: none
  uint32_t width = 0;
  uint32_t height = 0;
};

// Something a block reports about a frame; never changed once made.
struct NodeEvent {
  std::string node;
  std::string kind;
  Json data;
  SharedText source;
  uint64_t timestamp_ms = 0;
  uint64_t frame = 0;

  // Stamped with the wall clock now.
  static NodeEvent make(std::string node, std::string kind, SharedText source, uint64_t frame, Json data);
  static NodeEvent make_at(std::chrono::system_clock::time_point now, std::string node, std::string kind,
                           SharedText source, uint64_t frame, Json data);
  // Milliseconds since 1970-01-01 UTC; 0 for a time before that.
  static uint64_t unix_millis(std::chrono::system_clock::time_point t) noexcept;

  // The form events leave the system in: keys node, kind, timestamp_ms, source, frame, data.
  Json to_json() const;
};

// A model that a training produced, handed to the blocks that use it.
struct TrainedModel {
  std::filesystem::path folder;
  std::string recipe;
  std::optional<std::string> target_kind;  // kind id of the block the model is made for
};

// A promise on one edge of a finite run: nothing more of `source` with a frame number up to
// `seq` follows it there. A block that takes a frame and sends nothing for it on an output says
// so, and a pairing further down lets its own frame of that number go rather than waiting.
struct Progress {
  SharedText source;
  uint64_t seq = 0;
};

using SharedDetections = std::shared_ptr<const DetectionSet>;
using SharedEvent = std::shared_ptr<const NodeEvent>;
using SharedModel = std::shared_ptr<const TrainedModel>;

// Alternatives in this order: Frame, Detections, Event, Model, Progress. The shared ones are never
// null. Progress reaches only the receivers that asked for it (FrameQueue::take_progress).
using Packet = std::variant<Frame, SharedDetections, SharedEvent, SharedModel, Progress>;

// The source a packet belongs to: the key of per-source queue limits. Models have none (null).
SharedText packet_source(const Packet& packet);
// The frame number a packet belongs to; none for a model.
std::optional<uint64_t> packet_seq(const Packet& packet);

}  // namespace zorq
