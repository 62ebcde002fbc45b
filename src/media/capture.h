#pragma once
// Capture pipelines: a source text becomes a running GStreamer pipeline whose decoded
// pictures come out as frames over the mapped buffers themselves, without a copy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/frame.h"

typedef struct _GstElement GstElement;
typedef struct _GstBuffer GstBuffer;

namespace zorq::media {

class Clock;

// Each side of a test pattern is bounded: a huge size would exhaust memory in the source, and
// the source draws its ball (radius 20) into a line buffer that a narrower picture underruns,
// corrupting the heap. Found by running the pattern under a memory checker: 18 px wide fails,
// 19 px never does, and any height from 1 is safe.
inline constexpr uint32_t MAX_TEST_PATTERN_SIDE = 16384;
inline constexpr uint32_t MIN_TEST_PATTERN_WIDTH = 19;
inline constexpr uint32_t MIN_TEST_PATTERN_HEIGHT = 1;

struct TestPattern {
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool operator==(const TestPattern&) const = default;
};
struct FileSource {
  std::filesystem::path path;
  bool operator==(const FileSource&) const = default;
};
struct UriSource {
  std::string uri;
  bool operator==(const UriSource&) const = default;
};
struct WebcamSource {
  uint32_t index = 0;
  bool operator==(const WebcamSource&) const = default;
};
using SourceSpec = std::variant<TestPattern, FileSource, UriSource, WebcamSource>;

// Reads a video source text: "test[:WxH]", "webcam[:N]", an address with "://", or a file path.
// Addresses must use rtsp, rtsps, http, https or file; a test pattern is 19..16384 wide and
// 1..16384 high.
SourceSpec parse_source_spec(std::string_view text);
bool source_is_live(const SourceSpec& spec);
// The "file:" URI of an existing file; Error "cannot open {}" when it does not exist.
std::string path_to_file_uri(const std::filesystem::path& path);
// The source as text for logs and status lines, with any password masked.
std::string describe_source(const SourceSpec& spec);

// One decoded buffer mapped for reading; the pixels of every frame made from it. The mapping
// (and the buffer reference it holds) is released with the last frame.
class MappedSample final : public PixelStorage {
 public:
  struct Mapping;
  explicit MappedSample(std::unique_ptr<Mapping> mapping);
  ~MappedSample() override;
  MappedSample(const MappedSample&) = delete;
  MappedSample& operator=(const MappedSample&) = delete;

  std::span<const uint8_t> bytes() const noexcept override;
  // The mapped buffer (borrowed).
  GstBuffer* buffer() const noexcept;

 private:
  std::unique_ptr<Mapping> mapping_;
};

struct CaptureOptions {
  Clock* clock = nullptr;  // null: the steady clock; measures the 10 s without pictures
  // When set, a pull waiting for a picture gives up within one 250 ms slice and returns no frame.
  const std::atomic<bool>* stop = nullptr;
};

// A running capture pipeline, owned by the thread that opened it. Releasing it stops the
// pipeline; frames already handed out stay valid.
class Capture {
 public:
  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  ~Capture();

  const SharedText& name() const noexcept;
  uint64_t next_sequence() const noexcept;
  void set_next_sequence(uint64_t sequence) noexcept;
  // The pipeline (borrowed), for inspection.
  GstElement* native_pipeline() const noexcept;

  struct Impl;

 private:
  explicit Capture(std::unique_ptr<Impl> impl);
  friend Capture open_capture(SharedText, const SourceSpec&, bool, std::optional<uint32_t>, const CaptureOptions&);
  friend std::optional<Frame> next_capture_frame(Capture&);
  std::unique_ptr<Impl> impl_;
};

// Builds and starts the pipeline. `limit` ends a test pattern after that many pictures.
Capture open_capture(SharedText name, const SourceSpec& spec, bool cpu, std::optional<uint32_t> limit,
                     const CaptureOptions& options = {});
// The next picture; none at the end of the stream (or when the stop flag is set).
// Errors: the pipeline's error, or "source `{}` produced no frame for 10 s".
std::optional<Frame> next_capture_frame(Capture& capture);

}  // namespace zorq::media
