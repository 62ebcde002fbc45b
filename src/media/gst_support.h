#pragma once
// Private to the media module: owning handles and small helpers over GStreamer's C API.
#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorq::media::detail {

struct ObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p) gst_object_unref(p);
  }
};
template <class T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

struct MessageUnref {
  void operator()(GstMessage* m) const noexcept {
    if (m) gst_message_unref(m);
  }
};
using MessageRef = std::unique_ptr<GstMessage, MessageUnref>;

struct ErrorFree {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using GErrorRef = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree>;

// Parses a launch description made only of fixed text and numbers; any parse problem is
// fatal. Throws Error(message) with GStreamer's message as the cause.
ObjectRef<GstElement> parse_pipeline(const std::string& description, const std::string& message);

// The parts of an error message: its text, the path of the element that posted it, its debug text.
struct BusError {
  std::string message;
  std::string source;
  std::string debug;
};
BusError read_bus_error(GstMessage* error);

// Pops pending messages without waiting, discarding all but errors; the first error, if any.
std::optional<BusError> pop_bus_error(GstElement* pipeline);

// Sets the pipeline to NULL, ignoring the result.
void stop_pipeline(GstElement* pipeline) noexcept;

// Sets the pipeline to NULL on a thread of its own and waits at most `limit`. Some sources
// can deadlock against a state change while they open a connection; such a pipeline is left
// behind (with the thread that owns it) so the caller, and the run's stop, never hang.
// False when the limit passed.
bool stop_pipeline_within(ObjectRef<GstElement> pipeline, std::chrono::milliseconds limit) noexcept;

}  // namespace zorq::media::detail
