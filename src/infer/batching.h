#pragma once
// Detection services: one loaded detector run on a worker thread of its own, fed by the
// Detect blocks of one run. Frames of blocks that send at nearly the same moment are run as
// one batch; every block gets its own answer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/packet.h"
#include "infer/session.h"

namespace zorq::runtime {
class BuildContext;
struct DetectionServices;
}  // namespace zorq::runtime

namespace zorq::infer {

// How long a cycle waits for the other users' frames after its first request.
inline constexpr std::chrono::milliseconds kGatherWindow{4};

struct DetectionServiceKey {
  std::filesystem::path model;  // compared by its components
  std::string device;
  std::string precision;

  // The map's text of the key: components joined by "/" ("." and empty ones left out).
  std::string text() const;
};

// Runs the detector on frames, each with its own threshold; one list per frame.
using BatchRunner =
    std::function<std::vector<std::vector<Detection>>(std::span<const Frame* const>, std::span<const float>)>;

// A detector as a service holds it: what runs a batch and what the blocks report.
struct LoadedDetector {
  BatchRunner run;
  size_t max_batch = 1;
  ExecutionProvider provider = ExecutionProvider::Cpu;
  std::vector<std::string> fallbacks;
};

using DetectorLoader = std::function<LoadedDetector(const std::filesystem::path&, DeviceChoice)>;

// load_detector behind a runner.
LoadedDetector load_batch_detector(const std::filesystem::path& folder, DeviceChoice choice);

struct DetectionServiceInfo {
  std::vector<std::string> fallbacks;
  size_t max_batch = 1;
  std::atomic<size_t> users{0};
  ExecutionProvider provider = ExecutionProvider::Cpu;
};

class DetectionService;

// One block's hold on a service: counts as a user while it lives.
class DetectionServiceUse {
 public:
  explicit DetectionServiceUse(std::shared_ptr<DetectionService> service);
  DetectionServiceUse(DetectionServiceUse&&) noexcept = default;
  DetectionServiceUse& operator=(DetectionServiceUse&& other) noexcept;
  ~DetectionServiceUse();

  const DetectionServiceInfo& info() const;
  DetectionService& service() const { return *service_; }
  // Tests: whether two uses share one service, and how many requests wait for the worker.
  const DetectionService* id() const { return service_.get(); }
  size_t queued() const;

 private:
  std::shared_ptr<DetectionService> service_;
};

// The service for `key`: the living one of the map, or a new one that loads `folder` with
// `choice` (inside the context's busy notice when a TensorRT engine has to be built). The
// key stays locked meanwhile, so a second block with the same key waits and then shares;
// loads of other keys do not wait. A failed load returns the loader's error and the next
// block with the key tries again.
DetectionServiceUse shared_detection_service(runtime::DetectionServices& services, DetectionServiceKey key,
                                             const std::filesystem::path& folder, DeviceChoice choice,
                                             const runtime::BuildContext& ctx,
                                             const DetectorLoader& loader = load_batch_detector);

// A service of its own around a loaded detector (the worker starts at once).
std::shared_ptr<DetectionService> start_detection_service(LoadedDetector detector);

// Sends the frames (at most the service's max_batch) and waits for their detections, one
// list per frame. Errors: the cycle's error text; "detection service stopped".
std::vector<std::vector<Detection>> detection_request(DetectionServiceUse& use, std::vector<Frame> frames,
                                                      float threshold);

}  // namespace zorq::infer
