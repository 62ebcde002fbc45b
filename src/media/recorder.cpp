/*
 * Records RGB frames into an H.264 MP4 through a GStreamer pipeline fed by an appsrc.
 * start_recorder builds and starts the pipeline, push_recorder_frame waits for room and hands over
 * one frame, and finalise_recorder sends end of stream, waits for it to come through and stops the
 * pipeline. GStreamer's threads report errors and free room through a Signal shared with the
 * recording thread. Once finalised, a Recorder takes no more frames; its destructor finalises it
 * if that has not been done.
 */
#include "media/recorder.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"
#include "media/clock.h"
#include "media/env.h"
#include "media/gst_support.h"
#include "platform/files.h"

namespace zorq::media {
namespace {

constexpr auto kFinishLimit = std::chrono::seconds(10);
constexpr auto kPushLimit = std::chrono::seconds(10);
// Nothing signals the condition when the stop flag is set, so a waiting push wakes this often to
// look; the wait for a FIFO's reader uses it too.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
constexpr GstClockTime kBusSlice = 100 * GST_MSECOND;

// What GStreamer's threads tell the recording thread: the first pipeline error, and that
// the source has room again.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> error;

  // The lock keeps a wake-up from being lost: a push holds the mutex from its check for room until
  // it waits, so the notification cannot fall in between.
  void notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
};

// Runs on the thread that posts the message, not the recording thread, hence the lock. Only the
// first error is kept, as later ones are often its consequences.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    auto& signal = **static_cast<std::shared_ptr<Signal>*>(data);
    const auto e = detail::read_bus_error(message);
    std::lock_guard lock(signal.mutex);
    if (!signal.error) signal.error = fmt::format("{}: {}", e.message, e.debug);
    signal.changed.notify_all();
  }
  return GST_BUS_PASS;  // finalisation still finds the message on the bus
}

void on_need_data(GstAppSrc*, guint, gpointer data) { (*static_cast<std::shared_ptr<Signal>*>(data))->notify(); }

// Each registration owns a heap copy of the shared_ptr, which keeps the Signal alive for its
// callbacks; GStreamer calls this when it drops the registration.
void delete_signal(gpointer data) { delete static_cast<std::shared_ptr<Signal>*>(data); }

std::string_view flow_name(GstFlowReturn flow) {
  switch (flow) {
    case GST_FLOW_NOT_LINKED: return "NotLinked";
    case GST_FLOW_FLUSHING: return "Flushing";
    case GST_FLOW_EOS: return "Eos";
    case GST_FLOW_NOT_NEGOTIATED: return "NotNegotiated";
    case GST_FLOW_ERROR: return "Error";
    case GST_FLOW_NOT_SUPPORTED: return "NotSupported";
    case GST_FLOW_CUSTOM_ERROR: return "CustomError";
    case GST_FLOW_CUSTOM_ERROR_1: return "CustomError1";
    case GST_FLOW_CUSTOM_ERROR_2: return "CustomError2";
    default: return "Error";
  }
}

void free_vector(gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }

}  // namespace

struct Recorder::Impl {
  platform::WriteDescriptor file;  // closed last, once the pipeline has stopped
  detail::ObjectRef<GstElement> pipeline;
  detail::ObjectRef<GstElement> source;
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  Clock* clock = nullptr;
  const std::atomic<bool>* stop = nullptr;
  uint64_t frame_duration_ns = 0;
  uint64_t frames_pushed = 0;
  uint64_t max_bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t encoder_width = 0;
  uint32_t encoder_height = 0;
  bool finished = false;

  ~Impl() {
    // The pipeline goes to NULL before the members are destroyed, so its threads no longer write
    // when `file` closes. It is null when start_recorder threw early, which stop_pipeline accepts.
    detail::stop_pipeline(pipeline.get());
    source.reset();
    pipeline.reset();
  }

  std::optional<std::string> error() {
    std::lock_guard lock(signal->mutex);
    return signal->error;
  }
};

// The encoder input is 4:2:0, which needs even sides, so an odd one loses a pixel: 641 gives 640.
// The minimum of 2 keeps 1 from becoming 0.
uint32_t even_encoder_side(uint32_t side) noexcept { return std::max<uint32_t>(side & ~1u, 2); }

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    // Takes the current recording out first; `old` finalises it at the end of this block, so an
    // assignment can block until that recording has ended or its limit passes.
    Recorder old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Errors can only be logged here; call finish_recorder to receive them.
Recorder::~Recorder() {
  if (!impl_) return;
  try {
    finalise_recorder(*this);
  } catch (const std::exception& e) {
    logger("zorq_media")->warn("recording not finalised cleanly: {}", error_text(e));
  }
}

uint32_t Recorder::width() const noexcept { return impl_->width; }
uint32_t Recorder::height() const noexcept { return impl_->height; }
uint32_t Recorder::encoder_width() const noexcept { return impl_->encoder_width; }
uint32_t Recorder::encoder_height() const noexcept { return impl_->encoder_height; }
uint64_t Recorder::frame_duration_ns() const noexcept { return impl_->frame_duration_ns; }
uint64_t Recorder::frames_pushed() const noexcept { return impl_->frames_pushed; }
bool Recorder::finished() const noexcept { return impl_->finished; }
GstElement* Recorder::native_pipeline() const noexcept { return impl_->pipeline.get(); }

Recorder start_recorder(const std::filesystem::path& path, uint32_t width, uint32_t height, uint32_t fps, bool cpu,
                        const RecorderOptions& options) {
  ensure_gstreamer();
  if (path.has_parent_path()) context_cannot_create(path.parent_path(), [&] {
    std::filesystem::create_directories(path.parent_path());
  });
  const uint32_t enc_w = even_encoder_side(width);
  const uint32_t enc_h = even_encoder_side(height);
  std::string chain;
  const char* encoder = cpu ? "openh264enc" : "nvh264enc";
  if (cpu) {
    // OpenH264 refuses smaller pictures; every push would fail "not negotiated" later.
    if (width < 16 || height < 16)
      throw Error(fmt::format("CPU encoding needs frames of at least 16x16 (got {}x{})", width, height));
    chain = fmt::format("videoconvert ! videoscale ! video/x-raw,format=I420,width={},height={} ! openh264enc", enc_w,
                        enc_h);
  } else {
    if (width < 160 || height < 64)
      throw Error(fmt::format("GPU encoding needs frames of at least 160x64 (got {}x{}); use the cpu encoder", width,
                              height));
    chain = fmt::format(
        "videoconvert ! video/x-raw,format=RGBA ! cudaupload ! cudaconvertscale ! "
        "video/x-raw(memory:CUDAMemory),format=NV12,width={},height={} ! nvh264enc",
        enc_w, enc_h);
  }
  const uint64_t max_bytes = uint64_t(width) * height * 12;  // four RGB pictures
  // The file goes to the sink as a descriptor opened here, never by its path in the description.
  const std::string description = fmt::format(
      "appsrc name=src format=time max-bytes={} caps=video/x-raw,format=RGB,width={},height={},framerate={}/1 ! {} ! "
      "h264parse ! mp4mux fragment-duration=1000 ! fdsink name=file",
      max_bytes, width, height, fps, chain);
  auto pipeline = detail::parse_pipeline(description, fmt::format("cannot build recorder (is {} available?)", encoder));
  if (!GST_IS_PIPELINE(pipeline.get())) throw Error("recorder description did not produce a pipeline");
  detail::ObjectRef<GstElement> source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  if (!source || !GST_IS_APP_SRC(source.get())) throw Error("recorder has no appsrc");

  auto impl = std::make_unique<Recorder::Impl>();
  // A FIFO nobody reads would hold a plain open for good: the open waits for its reader only
  // until the stop. Writes poll for room in the sink, which a stop of the pipeline wakes.
  const std::atomic<bool>* stop = options.stop;
  impl->file = with_context([] { return std::string("could not start recorder"); }, [&] {
    return platform::open_for_writing(path, [stop] { return stop && stop->load(); }, kWaitSlice);
  });
  if (!impl->file) throw Error(fmt::format("stopped while {} had no reader", display_path(path)));
  {
    detail::ObjectRef<GstElement> file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
    // The sink gets only the number; Impl keeps ownership, so the descriptor must stay open until
    // the pipeline has stopped.
    g_object_set(file.get(), "fd", impl->file.fd(), nullptr);
  }
  impl->clock = options.clock ? options.clock : &steady_clock();
  impl->stop = options.stop;
  // 30 fps gives 33,333,333 ns; the max keeps fps 0 from dividing by zero.
  impl->frame_duration_ns = 1'000'000'000ull / std::max<uint32_t>(fps, 1);
  impl->max_bytes = max_bytes;
  impl->width = width;
  impl->height = height;
  impl->encoder_width = enc_w;
  impl->encoder_height = enc_h;
  {
    detail::ObjectRef<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // Installed before PLAYING, so that an error posted during the start can serve as the cause
    // below.
    gst_bus_set_sync_handler(bus.get(), on_bus_message, new std::shared_ptr<Signal>(impl->signal), delete_signal);
  }
  // The source asks for data only once it runs dry unless told otherwise: on every picture it
  // hands on, so a push waiting for room wakes as soon as there is room, as a blocking push would.
  g_object_set(source.get(), "min-percent", guint(100), nullptr);
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = on_need_data;
  gst_app_src_set_callbacks(GST_APP_SRC(source.get()), &callbacks, new std::shared_ptr<Signal>(impl->signal),
                            delete_signal);
  impl->pipeline = std::move(pipeline);
  impl->source = std::move(source);
  impl->finished = false;
  // Only an immediate failure is caught here; a start that goes on asynchronously and fails later
  // shows up as an error in a push or in finalising.
  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    impl->finished = true;  // nothing to finalise; the pipeline is stopped with the Impl
    if (auto e = impl->error()) throw Error("could not start recorder", Error(*e));
    throw Error("could not start recorder");
  }
  return Recorder(std::move(impl));
}

void push_recorder_frame(Recorder& recorder, std::vector<uint8_t> rgb) {
  if (!recorder.impl_) throw Bug("recorder used after it was moved from");
  Recorder::Impl& r = *recorder.impl_;
  const uint64_t row = uint64_t(r.width) * 3;
  if (rgb.size() != row * r.height)
    throw Error(fmt::format("frame is {} bytes, expected {}x{} RGB", rgb.size(), r.width, r.height));
  if (r.finished) throw Error("recorder is finished");

  // Wait for room, but never forever: a failed pipeline stops draining the source.
  {
    GstAppSrc* src = GST_APP_SRC(r.source.get());
    // The deadline follows the recorder's Clock, but wait_for below sleeps in real time, so the
    // deadline is looked at again after each slice.
    const auto deadline = r.clock->now() + kPushLimit;
    std::unique_lock lock(r.signal->mutex);
    while (true) {
      if (r.signal->error) throw Error("recording failed", Error(*r.signal->error));
      // Checked before the stop flag, so a frame that has room is still taken after a stop. At
      // 640x480 the limit is 3,686,400 bytes, four frames of 921,600.
      if (gst_app_src_get_current_level_bytes(src) < r.max_bytes) break;
      if (r.stop && r.stop->load()) throw Error("recording stopped while the encoder was behind");
      if (r.clock->now() >= deadline) throw Error("recorder took no frame for 10 s (encoder or disk stalled)");
      r.signal->changed.wait_for(lock, kWaitSlice);
    }
  }

  // GStreamer starts RGB rows at multiples of 4 bytes.
  const uint64_t stride = (row + 3) & ~uint64_t(3);
  GstBuffer* buffer = nullptr;
  // At width 640 a row is 1920 bytes, already a multiple of 4, and the vector itself becomes the
  // buffer's memory without a copy; free_vector deletes it when GStreamer releases that memory. At
  // width 641 the row is 1923 and the stride 1924, so the rows are copied one by one.
  if (stride == row) {
    auto* owned = new std::vector<uint8_t>(std::move(rgb));
    buffer = gst_buffer_new_wrapped_full(GstMemoryFlags(0), owned->data(), owned->size(), 0, owned->size(), owned,
                                         free_vector);
  } else {
    buffer = gst_buffer_new_allocate(nullptr, stride * r.height, nullptr);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
      if (buffer) gst_buffer_unref(buffer);
      throw Error("cannot allocate a recorder buffer");
    }
    std::memset(map.data, 0, map.size);
    for (uint64_t y = 0; y < r.height; ++y) std::memcpy(map.data + y * stride, rgb.data() + y * row, row);
    gst_buffer_unmap(buffer, &map);
  }
  // Time comes from the frame count, not from a clock: at 30 fps the frame pushed after 30 others
  // starts at 999,999,990 ns, however late it came.
  GST_BUFFER_PTS(buffer) = r.frame_duration_ns * r.frames_pushed;
  GST_BUFFER_DURATION(buffer) = r.frame_duration_ns;
  // The push takes over the buffer even when it fails, so it is not released here. A refused frame
  // is not counted, and the next one gets the same time.
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(r.source.get()), buffer);
  if (flow != GST_FLOW_OK) throw Error(fmt::format("recorder rejected a frame: {}", flow_name(flow)));
  ++r.frames_pushed;
}

void finalise_recorder(Recorder& recorder) {
  if (!recorder.impl_) throw Bug("recorder used after it was moved from");
  Recorder::Impl& r = *recorder.impl_;
  if (r.finished) return;
  // Set before the work, so that after a failure neither a second call nor the destructor waits
  // again.
  r.finished = true;
  // End of stream lets the muxer write what it still holds; its message reaches the bus once the
  // sink has received everything.
  gst_app_src_end_of_stream(GST_APP_SRC(r.source.get()));
  std::optional<std::string> failure;
  {
    detail::ObjectRef<GstBus> bus(gst_element_get_bus(r.pipeline.get()));
    const auto deadline = r.clock->now() + kFinishLimit;
    while (true) {
      // Waits in short slices, so the deadline is checked between them. An error posted while
      // recording is still queued here and ends the wait at once.
      detail::MessageRef message(gst_bus_timed_pop_filtered(
          bus.get(), kBusSlice, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
      if (message) {
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
          const auto e = detail::read_bus_error(message.get());
          failure = fmt::format("{}: {}", e.message, e.debug);
        }
        break;
      }
      if (r.clock->now() >= deadline) {
        failure = "recorder did not finish within 10 s";
        break;
      }
    }
  }
  detail::stop_pipeline(r.pipeline.get());
  if (failure) throw Error(*failure);
}

// Taking the recorder over closes the file on return as well as on a throw: finalising stops the
// pipeline but leaves the descriptor open until the Impl is destroyed.
void finish_recorder(Recorder&& recorder) {
  Recorder owned(std::move(recorder));
  finalise_recorder(owned);
}

}  // namespace zorq::media
