#include "media/gst_support.h"

#include "core/error.h"
#include "core/redact.h"

namespace zorq::media::detail {

ObjectRef<GstElement> parse_pipeline(const std::string& description, const std::string& message) {
  GError* raw = nullptr;
  GstElement* element = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &raw);
  GErrorRef err(raw);
  if (element && g_object_is_floating(element)) gst_object_ref_sink(element);  // own it outright
  ObjectRef<GstElement> result(element);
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

}  // namespace zorq::media::detail
