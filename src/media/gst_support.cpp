/*
 * Builds GStreamer pipelines from launch text, reads errors off their bus and brings them to the
 * NULL state. What the C calls return goes into the header's owning handles, so early returns and
 * throws release it. GStreamer's texts pass through redact_secrets before they reach an Error or a
 * BusError, since such texts can repeat parts of a launch description.
 */
#include "media/gst_support.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"

namespace zorq::media::detail {

ObjectRef<GstElement> parse_pipeline(const std::string& description, const std::string& message) {
  GError* raw = nullptr;
  GstElement* element = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &raw);
  GErrorRef err(raw);
  if (element && g_object_is_floating(element)) gst_object_ref_sink(element);  // own it outright
  ObjectRef<GstElement> result(element);
  // A parse can report an error, give no element, or both; each case throws, and `result` releases
  // an element that came with an error.
  if (err || !result) throw Error(message, Error(redact_secrets(err ? err->message : "unknown parse error")));
  return result;
}

BusError read_bus_error(GstMessage* message) {
  GError* raw = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &raw, &debug);
  GErrorRef err(raw);
  GString debug_text(debug);
  BusError out;
  out.message = redact_secrets(err && err->message ? err->message : "");
  if (GST_MESSAGE_SRC(message)) {
    GString path(gst_object_get_path_string(GST_MESSAGE_SRC(message)));
    if (path) out.source = redact_secrets(path.get());
  }
  out.debug = redact_secrets(debug_text ? debug_text.get() : "");
  return out;
}

std::optional<BusError> pop_bus_error(GstElement* pipeline) {
  ObjectRef<GstBus> bus(gst_element_get_bus(pipeline));
  if (!bus) return std::nullopt;
  MessageRef message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  if (!message) return std::nullopt;
  return read_bus_error(message.get());
}

void stop_pipeline(GstElement* pipeline) noexcept {
  if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
}

bool stop_pipeline_within(ObjectRef<GstElement> pipeline, std::chrono::milliseconds limit) noexcept {
  if (!pipeline) return true;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  try {
    // Shared with the thread, because after a timeout the thread may still lock this once the call
    // has returned.
    auto done = std::make_shared<Done>();
    // The thread takes its own reference, so a failed start leaves `pipeline` to stop here.
    GstElement* raw = static_cast<GstElement*>(gst_object_ref(pipeline.get()));
    try {
      std::thread([raw, done] {
        ObjectRef<GstElement> owned(raw);
        gst_element_set_state(owned.get(), GST_STATE_NULL);
        // Dropped before the flag is set, so that true also means the thread's reference is gone.
        owned.reset();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
      }).detach();
    } catch (...) {
      gst_object_unref(raw);
      throw;
    }
    // Given up before the wait, so that this handle is not the last one, which would dispose of
    // the pipeline on the caller's thread.
    pipeline.reset();
    std::unique_lock lock(done->mutex);
    if (done->cv.wait_for(lock, limit, [&] { return done->done; })) return true;
    logger("zorq_media")->warn("a pipeline did not stop within {} ms; it is left behind", limit.count());
    return false;
  } catch (...) {
    stop_pipeline(pipeline.get());
    return true;
  }
}

}  // namespace zorq::media::detail
