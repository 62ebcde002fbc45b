/*
 * Reads video from a file, a stream, a camera or a test pattern through a GStreamer pipeline and
 * hands it out frame by frame. A source text is parsed into a `SourceSpec`, from which a pipeline
 * ending in an appsink is built and started; samples are then pulled from that sink one at a time.
 * Pixels are not copied here: a frame shares ownership of the mapped buffer. The capture owns the
 * pipeline, numbers the frames and stops the pipeline when it is destroyed.
 */
#include "media/capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"
#include "media/clock.h"
#include "media/env.h"
#include "media/gst_support.h"

namespace zorq::media {
namespace {

// The longest single wait for a sample, and so roughly how long a stop request can go unnoticed
// while the source is silent.
constexpr auto kPullSlice = std::chrono::milliseconds(250);
constexpr auto kSilenceLimit = std::chrono::seconds(10);
constexpr std::array<std::string_view, 5> kAllowedSchemes{"rtsp", "rtsps", "http", "https", "file"};

// Unsigned 32-bit decimal with an optional leading "+", nothing else.
uint32_t parse_u32(std::string_view text) {
  // std::from_chars takes no "+", so it is removed first; a "+" alone is reported as an invalid
  // digit, not as an empty text.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) throw Error("invalid digit found in string");
  }
  if (text.empty()) throw Error("cannot parse integer from empty string");
  // Checked beforehand so that "12a" gets the right message: the test after the conversion would
  // call it too large.
  for (char c : text)
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size())
    throw Error("number too large to fit in target type");
  return value;
}

void check_test_size(uint32_t width, uint32_t height) {
  if (width < MIN_TEST_PATTERN_WIDTH || height < MIN_TEST_PATTERN_HEIGHT || width > MAX_TEST_PATTERN_SIDE ||
      height > MAX_TEST_PATTERN_SIDE)
    throw Error(fmt::format("test pattern size must be {} to {} wide and {} to {} high, got {}x{}",
                            MIN_TEST_PATTERN_WIDTH, MAX_TEST_PATTERN_SIDE, MIN_TEST_PATTERN_HEIGHT,
                            MAX_TEST_PATTERN_SIDE, width, height));
}

// Only the schemes of streams and files may reach the URI decoder (no arbitrary source elements).
void check_address(std::string_view uri) {
  const auto pos = uri.find("://");
  std::string scheme(uri.substr(0, pos == std::string_view::npos ? 0 : pos));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::find(kAllowedSchemes.begin(), kAllowedSchemes.end(), scheme) == kAllowedSchemes.end())
    throw Error(fmt::format("unsupported stream address `{}`: use rtsp://, rtsps://, http://, https:// or file://",
                            redact_secrets(uri)));
}

std::string error_line(const detail::BusError& e) { return fmt::format("{} (from {}): {}", e.message, e.source, e.debug); }

}  // namespace

// ---- source texts ----

SourceSpec parse_source_spec(std::string_view text) {
  if (text.starts_with("test")) {
    if (text.size() > 4 && text[4] == ':') {
      const std::string_view size = text.substr(5);
      // For "test:640x480" the size is "640x480", split here into 640 and 480.
      const auto x = size.find('x');
      if (x == std::string_view::npos) throw Error(fmt::format("size must look like 1920x1080, got `{}`", size));
      const uint32_t width = parse_u32(size.substr(0, x));
      const uint32_t height = parse_u32(size.substr(x + 1));
      check_test_size(width, height);
      return TestPattern{width, height};
    }
    return TestPattern{1920, 1080};
  }
  if (text.starts_with("webcam:")) {
    const auto rest = text.substr(7);
    return WebcamSource{with_context([] { return std::string("webcam index must be a number"); },
                                     [&] { return parse_u32(rest); })};
  }
  if (text == "webcam") return WebcamSource{0};
  if (text.find("://") != std::string_view::npos) {
    check_address(text);
    return UriSource{std::string(text)};
  }
  // What matched no other form is taken as a path; whether the file exists shows only when a
  // capture is opened.
  return FileSource{std::filesystem::path(std::string(text))};
}

bool source_is_live(const SourceSpec& spec) {
  if (std::holds_alternative<WebcamSource>(spec)) return true;
  // Recorded video over http counts as live too, so its frames may be dropped when the reader is
  // slow.
  if (auto* uri = std::get_if<UriSource>(&spec)) return !(uri->uri.size() >= 5 && uri->uri.starts_with("file:"));
  return false;
}

std::string path_to_file_uri(const std::filesystem::path& path) {
  std::filesystem::path canonical;
  try {
    // g_filename_to_uri needs an absolute path. Resolving it also fails for a missing file, which
    // gives a readable error before a pipeline is built.
    canonical = std::filesystem::canonical(path);
  } catch (const std::filesystem::filesystem_error& e) {
    throw Error(fmt::format("cannot open {}", display_path(path)), Error(e.code().message()));
  }
  GError* raw = nullptr;
  detail::GString uri(g_filename_to_uri(canonical.c_str(), nullptr, &raw));
  detail::GErrorRef err(raw);
  if (!uri)
    throw Error(fmt::format("cannot turn {} into a URI: {}", display_path(canonical),
                            err ? err->message : "unknown error"));
  return uri.get();
}

std::string describe_source(const SourceSpec& spec) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TestPattern>) return fmt::format("test:{}x{}", s.width, s.height);
        if constexpr (std::is_same_v<T, FileSource>) return display_path(s.path);
        // This text goes into the log, so the address is redacted; it need not parse back to the
        // same source.
        if constexpr (std::is_same_v<T, UriSource>) return redact_secrets(s.uri);
        if constexpr (std::is_same_v<T, WebcamSource>) return fmt::format("webcam:{}", s.index);
      },
      spec);
}

// ---- mapped samples ----

struct MappedSample::Mapping {
  GstVideoFrame frame{};
  // Set only after a successful map, because a frame that was never mapped must not be unmapped.
  bool mapped = false;
  ~Mapping() {
    if (mapped) gst_video_frame_unmap(&frame);
  }
};

MappedSample::MappedSample(std::unique_ptr<Mapping> mapping) : mapping_(std::move(mapping)) {
  // Checked once here, so that `bytes` can use the plane without looking again.
  if (!mapping_ || !mapping_->mapped || GST_VIDEO_FRAME_N_PLANES(&mapping_->frame) < 1 ||
      !GST_VIDEO_FRAME_PLANE_DATA(&mapping_->frame, 0))
    throw Bug("RGB(A) frames have exactly one plane");
}

MappedSample::~MappedSample() = default;

std::span<const uint8_t> MappedSample::bytes() const noexcept {
  const GstVideoFrame& f = mapping_->frame;
  const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0));
  // The span covers whole strides, padding included. An RGB row 101 pixels wide has 303 bytes;
  // with a stride of 304, ten rows give 3040. Readers must step by the stride, not by the width.
  const size_t stride = size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0));
  const size_t rows = size_t(GST_VIDEO_FRAME_COMP_HEIGHT(&f, 0));
  return {data, stride * rows};
}

// Borrowed: whoever keeps the buffer longer than this sample must take a reference of their own.
GstBuffer* MappedSample::buffer() const noexcept { return mapping_->frame.buffer; }

// ---- captures ----

// How long closing a capture may take before its pipeline is abandoned.
constexpr std::chrono::milliseconds kStopLimit{5000};

struct Capture::Impl {
  SharedText name;
  detail::ObjectRef<GstElement> pipeline;
  detail::ObjectRef<GstElement> sink;
  uint64_t next_sequence = 0;
  // The clock and the stop flag are not owned and must outlive the capture. A null `stop` means
  // that waiting cannot be interrupted.
  Clock* clock = nullptr;
  const std::atomic<bool>* stop = nullptr;

  ~Impl() {
    // The sink's reference is dropped first, so this object holds no part of the pipeline while it
    // is being stopped.
    sink.reset();
    detail::stop_pipeline_within(std::move(pipeline), kStopLimit);
  }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from capture has no `impl_`: the accessors must not be called on it, while
// `next_capture_frame` answers with a Bug.
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

const SharedText& Capture::name() const noexcept { return impl_->name; }
uint64_t Capture::next_sequence() const noexcept { return impl_->next_sequence; }
void Capture::set_next_sequence(uint64_t sequence) noexcept { impl_->next_sequence = sequence; }
GstElement* Capture::native_pipeline() const noexcept { return impl_->pipeline.get(); }

Capture open_capture(SharedText name, const SourceSpec& spec, bool cpu, std::optional<uint32_t> limit,
                     const CaptureOptions& options) {
  ensure_gstreamer();
  // The name is dereferenced later, in the message about a silent source, so it must not stay
  // null.
  if (!name) name = share_text("");

  // Only fixed text and numbers go into the description; addresses and paths are set as
  // properties of the element named "src" afterwards.
  std::string source;
  std::string address;  // the uri or device property
  if (auto* t = std::get_if<TestPattern>(&spec)) {
    // Checked again, since a `TestPattern` can be made without going through the parser.
    check_test_size(t->width, t->height);
    // `limit` acts on the test pattern alone: videotestsrc ends after that many buffers, and the
    // reader then sees the end of the stream.
    source = fmt::format("videotestsrc pattern=ball {} ! video/x-raw,width={},height={},framerate=30/1",
                         limit ? fmt::format("num-buffers={}", *limit) : std::string(), t->width, t->height);
  } else if (auto* f = std::get_if<FileSource>(&spec)) {
    address = path_to_file_uri(f->path);
    // uridecodebin3 now and then never hands a short file's first frame on when the machine is
    // busy (4 of 126 reads of a ten-frame clip, fourteen at once); uridecodebin in none of 140.
    source = "uridecodebin name=src";
  } else if (auto* u = std::get_if<UriSource>(&spec)) {
    // A `UriSource` can also be built directly, so the scheme is checked here as well as in the
    // parser.
    check_address(u->uri);
    address = u->uri;
    source = "uridecodebin3 name=src";
  } else {
    const uint32_t index = std::get<WebcamSource>(spec).index;
    address = fmt::format("/dev/video{}", index);
    std::error_code ec;
    if (!std::filesystem::exists(address, ec))
      throw Error(fmt::format("camera {} not found: {} does not exist", index, address));
    source = "v4l2src name=src";
  }
  // Both ways end with RGBA in ordinary memory, which the reader maps for the CPU. The second
  // converts on the GPU and has to download the result.
  const std::string convert = cpu ? "videoconvert n-threads=0 ! video/x-raw,format=RGBA"
                                  : "cudaupload ! cudaconvertscale ! video/x-raw(memory:CUDAMemory),format=RGBA ! "
                                    "cudadownload ! video/x-raw,format=RGBA";
  // A live source keeps only its newest frame, so a slow reader skips frames instead of falling
  // behind. For files and patterns a full sink makes the pipeline wait, and no frame is dropped.
  // Without sync, frames come as fast as they are decoded, not at their display times.
  const std::string sink = source_is_live(spec) ? "appsink name=sink sync=false max-buffers=1 drop=true"
                                                : "appsink name=sink sync=false max-buffers=4 drop=false";
  const std::string description = fmt::format("{} ! queue max-size-buffers=4 ! {} ! {}", source, convert, sink);
  logger("zorq_media")->debug("launching pipeline description=\"{}\" source=\"{}\"", description,
                              describe_source(spec));

  auto pipeline = detail::parse_pipeline(description, fmt::format("invalid pipeline: {}", description));
  if (!GST_IS_PIPELINE(pipeline.get())) throw Error("pipeline description did not produce a pipeline");
  // Empty for the test pattern, which has no element named "src".
  if (!address.empty()) {
    detail::ObjectRef<GstElement> src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    if (!src) throw Error("pipeline has no source named `src`");
    g_object_set(src.get(), std::holds_alternative<WebcamSource>(spec) ? "device" : "uri", address.c_str(), nullptr);
  }
  detail::ObjectRef<GstElement> appsink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  if (!appsink || !GST_IS_APP_SINK(appsink.get())) throw Error("pipeline has no appsink named `sink`");

  // From here on the pipeline belongs to `impl`, so a failed start below also stops it through the
  // destructor.
  auto impl = std::make_unique<Capture::Impl>();
  impl->name = std::move(name);
  impl->clock = options.clock ? options.clock : &steady_clock();
  impl->stop = options.stop;
  impl->pipeline = std::move(pipeline);
  impl->sink = std::move(appsink);
  // Only an immediate failure shows here. A source that starts in the background reports trouble
  // on the bus later, where `next_capture_frame` picks it up.
  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    if (auto e = detail::pop_bus_error(impl->pipeline.get()))
      throw Error("could not start pipeline", Error(error_line(*e)));
    throw Error("could not start pipeline");
  }
  return Capture(std::move(impl));
}

std::optional<Frame> next_capture_frame(Capture& capture) {
  if (!capture.impl_) throw Bug("capture used after it was moved from");
  Capture::Impl& c = *capture.impl_;
  GstAppSink* sink = GST_APP_SINK(c.sink.get());
  // Set anew on each call, so time the caller spends between two frames does not count as silence.
  const auto deadline = c.clock->now() + kSilenceLimit;
  GstSample* raw_sample = nullptr;
  while (true) {
    // A stop gives the same empty result as the end of the stream; a caller that must tell them
    // apart has to look at its flag.
    if (c.stop && c.stop->load()) return std::nullopt;
    // The timeout is in nanoseconds: 250 times GST_MSECOND is 250,000,000.
    raw_sample = gst_app_sink_try_pull_sample(sink, GstClockTime(kPullSlice.count()) * GST_MSECOND);
    if (raw_sample) break;
    // Errors come before the end of the stream, so a source that failed is not taken for one that
    // finished.
    if (auto e = detail::pop_bus_error(c.pipeline.get())) throw Error(error_line(*e));
    if (gst_app_sink_is_eos(sink)) return std::nullopt;
    if (c.clock->now() >= deadline)
      throw Error(fmt::format("source `{}` produced no frame for 10 s", redact_secrets(*c.name)));
  }
  std::unique_ptr<GstSample, decltype(&gst_sample_unref)> sample(raw_sample, &gst_sample_unref);

  GstCaps* caps = gst_sample_get_caps(sample.get());
  if (!caps) throw Error("sample without caps");
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) {
    detail::GString text(gst_caps_to_string(caps));
    throw Error("caps are not raw video", Error(text ? text.get() : "no caps"));
  }
  PixelFormat format;
  switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_RGBA: format = PixelFormat::Rgba8; break;
    case GST_VIDEO_FORMAT_RGB: format = PixelFormat::Rgb8; break;
    default:
      throw Error(fmt::format("unexpected pixel format {}", gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info))));
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  if (!buffer) throw Error("sample without buffer");
  std::optional<uint64_t> pts;
  // A buffer need not carry a timestamp; the frame then has no `media_pts`.
  if (GST_BUFFER_PTS_IS_VALID(buffer)) pts = GST_BUFFER_PTS(buffer);

  // The map takes its own reference to the buffer, so the sample can be released on return while
  // the frame lives on.
  auto mapping = std::make_unique<MappedSample::Mapping>();
  if (!gst_video_frame_map(&mapping->frame, &info, buffer, GST_MAP_READ)) throw Error("could not map video buffer");
  mapping->mapped = true;
  // Must be read before the next line moves `mapping` away.
  const size_t stride = size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&mapping->frame, 0));
  auto storage = std::make_shared<const MappedSample>(std::move(mapping));
  Frame frame = Frame::make(c.name, c.next_sequence, uint32_t(GST_VIDEO_INFO_WIDTH(&info)),
                            uint32_t(GST_VIDEO_INFO_HEIGHT(&info)), stride, format, std::move(storage));
  frame.media_pts = pts;
  // Counted only once the frame is complete, so a call that throws leaves no gap in the numbers.
  ++c.next_sequence;
  return frame;
}

}  // namespace zorq::media
