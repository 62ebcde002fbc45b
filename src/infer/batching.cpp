/*
 * Callers with frames to detect share one detector: each queues a request and blocks on its reply,
 * while a single worker thread merges waiting requests into batches and hands every caller its own
 * part. The number of live handles tells the worker how many requests are worth waiting for.
 * Services are shared by key within a run, and the last handle to go stops the worker and releases
 * the detector.
 */
#include "infer/batching.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "core/error.h"
#include "infer/detector.h"
#include "infer/engine_cache.h"
#include "runtime/build_context.h"
#include "runtime/types.h"

namespace zorq::infer {
namespace fs = std::filesystem;

namespace {

using Lists = std::vector<std::vector<Detection>>;
// Success, or the failure's text.
using Reply = std::variant<Lists, std::string>;

// A promise destroyed unanswered makes the caller's `get()` throw, which `detection_request`
// reports as a stopped service.
struct DetectionRequest {
  std::promise<Reply> reply;
  std::vector<Frame> frames;
  float threshold = 0.5f;
};

constexpr std::string_view kTrtNotice = "Building TensorRT engine for this GPU (first run only, about 2 min)";

}  // namespace

class DetectionService {
 public:
  explicit DetectionService(LoadedDetector detector) {
    info.fallbacks = detector.fallbacks;
    // At least 1, because `run_cycle` advances by this value and a step of 0 would never end.
    info.max_batch = std::max<size_t>(detector.max_batch, 1);
    info.provider = detector.provider;
    // Started last, since the worker reads `info.max_batch` at once. The detector moves into the
    // thread, so its runs never overlap and need no lock.
    worker_ = std::thread([this, d = std::move(detector)]() mutable { work(std::move(d)); });
  }

  // The last handle is gone: the worker drains what is queued, drops the detector and ends.
  ~DetectionService() {
    {
      // Set under the lock so that the worker cannot miss the wake-up between testing `closed_`
      // and going to sleep.
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  DetectionService(const DetectionService&) = delete;
  DetectionService& operator=(const DetectionService&) = delete;

  void send(DetectionRequest request) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) throw Error("detection service stopped");
      queue_.push_back(std::move(request));
    }
    wake_.notify_one();
  }

  // Requests already taken into the current cycle are not counted.
  size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  DetectionServiceInfo info;

 private:
  // Waits for the next request, at most until `deadline` when one is given; none on a
  // time-out or once every sender is gone and nothing is left.
  std::optional<DetectionRequest> next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !queue_.empty() || closed_; };
    if (deadline) {
      if (!wake_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      wake_.wait(lock, ready);
    }
    // Awake with an empty queue means closed. The queue is looked at before `closed_`, so requests
    // left at shutdown are still answered.
    if (queue_.empty()) return std::nullopt;
    DetectionRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  std::optional<DetectionRequest> waiting() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    DetectionRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  void work(LoadedDetector detector) {
    pthread_setname_np(pthread_self(), "detect-service");
    const size_t batch = info.max_batch;
    while (auto first = next(std::nullopt)) {
      // Fixed when the first request is taken, so later arrivals cannot prolong its wait.
      const auto deadline = std::chrono::steady_clock::now() + kGatherWindow;
      std::vector<DetectionRequest> cycle;
      size_t n = first->frames.size();
      cycle.push_back(std::move(*first));
      // Requests are taken whole and may overshoot: with a batch of 8, requests of 6 and 4 frames
      // give 10, which `run_cycle` runs as 8 and 2.
      while (n < batch) {
        std::optional<DetectionRequest> more;
        // Waiting pays only while some handle has no request in this cycle. A lone user has 1
        // request for 1 handle, so it runs without delay, taking along only what is already
        // queued.
        if (cycle.size() < info.users.load(std::memory_order_relaxed)) {
          if (std::chrono::steady_clock::now() >= deadline) break;
          more = next(deadline);
        } else {
          more = waiting();
        }
        if (!more) break;
        n += more->frames.size();
        cycle.push_back(std::move(*more));
      }
      run_cycle(detector, cycle);
    }
  }

  // Flattens the cycle's frames into one list, each with its request's threshold, so requests with
  // different thresholds can share a batch. The pointers refer into `cycle`, which must stay
  // unchanged until the runs end.
  void run_cycle(LoadedDetector& detector, std::vector<DetectionRequest>& cycle) {
    std::vector<const Frame*> frames;
    std::vector<float> thresholds;
    for (const DetectionRequest& r : cycle)
      for (const Frame& f : r.frames) {
        frames.push_back(&f);
        thresholds.push_back(r.threshold);
      }
    Lists results;
    std::optional<std::string> failure;
    const size_t batch = info.max_batch;
    for (size_t at = 0; at < frames.size() && !failure; at += batch) {
      const size_t len = std::min(batch, frames.size() - at);
      try {
        Lists part = detector.run(std::span(frames).subspan(at, len), std::span(thresholds).subspan(at, len));
        // Results are dealt out by position, so a short or long answer would give callers the
        // wrong frames' detections.
        if (part.size() != len) throw Error("the detector returned a wrong number of lists");
        for (auto& l : part) results.push_back(std::move(l));
      } catch (const std::exception& e) {
        failure = error_text(e);
      }
    }
    size_t next = 0;
    for (DetectionRequest& r : cycle) {
      // One failed batch fails every request of the cycle, including those whose frames had
      // already run.
      if (failure) {
        r.reply.set_value(*failure);
        continue;
      }
      Lists mine;
      // Requests of 2 and 3 frames receive results 0 to 1 and 2 to 4.
      for (size_t k = 0; k < r.frames.size(); ++k) mine.push_back(std::move(results[next++]));
      r.reply.set_value(std::move(mine));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<DetectionRequest> queue_;
  bool closed_ = false;
  std::thread worker_;
};

// Skipping empty and "." parts gives one key to different spellings of a folder: "models//a/./b/"
// becomes "models/a/b". The root part already ends in a slash, so none is added after it. ".." and
// links are not resolved.
std::string DetectionServiceKey::text() const {
  std::string out;
  for (const fs::path& part : model) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += s;
  }
  return out + '\n' + device + '\n' + precision;
}

LoadedDetector load_batch_detector(const fs::path& folder, DeviceChoice choice) {
  auto detector = std::make_shared<Detector>(load_detector(folder, choice));
  LoadedDetector out;
  out.max_batch = detector->max_batch;
  out.provider = detector->session.provider;
  out.fallbacks = detector->session.fallbacks;
  out.run = [detector](std::span<const Frame* const> frames, std::span<const float> thresholds) {
    return detect_batch(*detector, frames, thresholds);
  };
  return out;
}

std::shared_ptr<DetectionService> start_detection_service(LoadedDetector detector) {
  return std::make_shared<DetectionService>(std::move(detector));
}

DetectionServiceUse::DetectionServiceUse(std::shared_ptr<DetectionService> service) : service_(std::move(service)) {
  service_->info.users.fetch_add(1);
}

DetectionServiceUse& DetectionServiceUse::operator=(DetectionServiceUse&& other) noexcept {
  if (this != &other) {
    // Uncounted before the pointer is replaced, which may destroy the old service. The count held
    // by `other` passes over with its pointer, so it is not raised here.
    if (service_) service_->info.users.fetch_sub(1);
    service_ = std::move(other.service_);
  }
  return *this;
}

DetectionServiceUse::~DetectionServiceUse() {
  if (service_) service_->info.users.fetch_sub(1);
}

const DetectionServiceInfo& DetectionServiceUse::info() const { return service_->info; }

size_t DetectionServiceUse::queued() const { return service_->queued(); }

namespace {

// One key's place in the run's map. Its own lock is held while its detector loads, so a
// second block with the same key waits and shares, while loads of other keys go on.
struct ServiceSlot {
  std::mutex load;
  // Weak, so the map does not keep a detector loaded once its last handle is gone; the next call
  // then loads it anew.
  std::weak_ptr<DetectionService> service;
};

}  // namespace

DetectionServiceUse shared_detection_service(runtime::DetectionServices& services, DetectionServiceKey key,
                                             const fs::path& folder, DeviceChoice choice,
                                             const runtime::BuildContext& ctx, const DetectorLoader& loader) {
  std::shared_ptr<ServiceSlot> slot;
  {
    std::lock_guard lock(services.mutex);
    auto& entry = services.services[key.text()];
    if (!entry) entry = std::make_shared<ServiceSlot>();
    // The cast is unchecked: this map may hold nothing but `ServiceSlot`.
    slot = std::static_pointer_cast<ServiceSlot>(entry);
  }
  std::lock_guard lock(slot->load);
  if (auto alive = slot->service.lock()) return DetectionServiceUse(std::move(alive));
  // If loading throws, the slot is left without a live service and the next caller with this key
  // tries again.
  LoadedDetector detector = trt_build_needed(folder, choice)
                                ? ctx.busy(kTrtNotice, [&] { return loader(folder, choice); })
                                : loader(folder, choice);
  auto service = start_detection_service(std::move(detector));
  slot->service = service;
  return DetectionServiceUse(std::move(service));
}

std::vector<std::vector<Detection>> detection_request(DetectionServiceUse& use, std::vector<Frame> frames,
                                                      float threshold) {
  DetectionRequest request;
  // The future has to be taken before the request, and its promise, moves into the queue.
  std::future<Reply> reply = request.reply.get_future();
  request.frames = std::move(frames);
  request.threshold = threshold;
  use.service().send(std::move(request));
  Reply answer;
  try {
    answer = reply.get();
  } catch (const std::future_error&) {
    throw Error("detection service stopped");
  }
  // A failure travels as text and is thrown here, on the caller's own thread, as a new `Error` for
  // each request.
  if (auto* text = std::get_if<std::string>(&answer)) throw Error(*text);
  return std::get<Lists>(std::move(answer));
}

}  // namespace zorq::infer
