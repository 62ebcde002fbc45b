#pragma once
// Writes RGB pictures into an H.264 MP4 file (fragments of 1000 ms) through GStreamer.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

typedef struct _GstElement GstElement;

namespace zorq::media {

class Clock;

struct RecorderOptions {
  Clock* clock = nullptr;  // null: the steady clock; measures the push and finish time-outs
  // When set, opening a file that waits for its reader (a FIFO) and a push waiting for the
  // encoder give up once it holds (the caller is stopping).
  const std::atomic<bool>* stop = nullptr;
};

// One recording. Used by one thread. Releasing it without finish_recorder finalises the
// file as well as it can and logs a failure.
class Recorder {
 public:
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  ~Recorder();

  uint32_t width() const noexcept;
  uint32_t height() const noexcept;
  uint32_t encoder_width() const noexcept;
  uint32_t encoder_height() const noexcept;
  uint64_t frame_duration_ns() const noexcept;
  uint64_t frames_pushed() const noexcept;
  bool finished() const noexcept;
  // The pipeline (borrowed), for inspection.
  GstElement* native_pipeline() const noexcept;

  struct Impl;

 private:
  explicit Recorder(std::unique_ptr<Impl> impl);
  friend Recorder start_recorder(const std::filesystem::path&, uint32_t, uint32_t, uint32_t, bool,
                                 const RecorderOptions&);
  friend void push_recorder_frame(Recorder&, std::vector<uint8_t>);
  friend void finalise_recorder(Recorder&);
  std::unique_ptr<Impl> impl_;
};

// The encoder works on the even size: the lowest bit cleared, at least 2.
uint32_t even_encoder_side(uint32_t side) noexcept;

// Starts the pipeline that creates the file. cpu: OpenH264; otherwise the NVIDIA encoder. A
// FIFO is waited on until it has a reader, or until the stop flag holds (an Error then).
Recorder start_recorder(const std::filesystem::path& path, uint32_t width, uint32_t height, uint32_t fps, bool cpu,
                        const RecorderOptions& options = {});
// Takes tightly packed RGB bytes of exactly width x height. Waits while four pictures are
// queued; gives up with an error when the pipeline has failed, the stop flag is set, or the
// encoder takes nothing for 10 s, so a failed encoder, muxer or disk never blocks the caller.
void push_recorder_frame(Recorder& recorder, std::vector<uint8_t> rgb);
// Ends the stream, waits (at most 10 s) for the file to be complete and stops the pipeline.
void finish_recorder(Recorder&& recorder);
// The finalisation behind both ways of ending; does nothing the second time.
void finalise_recorder(Recorder& recorder);

}  // namespace zorq::media
