/*
 * Turns a video source into a stream of frames and keeps a live one going through failures. A
 * preflight hook settles one decoder choice for the blocks together and stores it as a flag; the
 * factory reads that flag, parses the source text and builds the node. The run loop hands each
 * connection to an inner pump and, for a live source, waits and reconnects with growing delays.
 * The loop owns the frame counter and passes it to the pump by reference, so numbering continues
 * across connections and the counter also shows whether a connection delivered anything.
 */
#include "nodes/source/source.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"
#include "media/env.h"

namespace zorq::nodes {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::seconds, 5> kRetryWaits{1s, 2s, 5s, 10s, 30s};
constexpr size_t kReasonLimit = 120;

// One row of the table that failure_reason searches: `contains` is matched as a case-sensitive
// substring, and `reason` replaces the whole text.
struct ReasonRule {
  std::string_view contains;
  std::string_view reason;
};
// Searched from the top and the first hit wins, so when a text contains two of these phrases the
// earlier row decides.
constexpr std::array<ReasonRule, 5> kReasons{{
    {"Unauthorized", "wrong user name or password"},
    {"Not Found", "the camera has no stream at this address"},
    {"Could not open resource", "camera unreachable: check the address and network"},
    {"Could not read from resource", "connection lost"},
    {"produced no frame", "no picture for 10 s"},
}};

// At most `limit` characters of UTF-8 text, never cutting one in half.
std::string first_chars(std::string_view text, size_t limit) {
  size_t i = 0;
  size_t chars = 0;
  while (i < text.size() && chars < limit) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character: 0xC3 shifted right by 5 is 0x6, so two
    // bytes. A byte that cannot start a character counts as one character of its own, which keeps
    // the loop moving on malformed text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence that the end of the text cuts short is taken as far as it goes, so i never passes
    // text.size().
    if (i + len > text.size()) len = text.size() - i;
    i += len;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::string prefix_of(std::string_view label) { return label.empty() ? std::string() : fmt::format("{}: ", label); }

// One connection: true when the block must stop (the run stopped or nobody listens), false
// when the stream ended. Failures are thrown.
bool pump_video_frames(runtime::NodeContext& ctx, const SharedText& source_name, std::string_view label,
                       const media::SourceSpec& spec, bool cpu, uint64_t& total, bool announce,
                       media::Clock& clock) {
  media::CaptureOptions options;
  options.clock = &clock;
  options.stop = &ctx.shared->stop;
  media::Capture capture = media::open_capture(source_name, spec, cpu, std::nullopt, options);
  // Continues the numbering of the previous connection: after one that left `total` at 500, this
  // one starts at 500 and not at 0.
  capture.set_next_sequence(total);
  const std::string_view word = total > 0 ? "Reconnected" : "Connected";
  bool first = true;
  while (true) {
    if (ctx.stopped()) return true;
    // Measured on the real steady clock even when `clock` is another one. The span includes
    // waiting for the frame to arrive, not just decoding it.
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<Frame> frame = media::next_capture_frame(capture);
    if (!frame) return ctx.stopped();  // a pull ended by the stop flag is not the stream's end
    ctx.status->count(std::chrono::steady_clock::now() - t0);
    // Written back before the next pull, because that pull may throw and the caller's backoff
    // relies on an up-to-date count.
    total = capture.next_sequence();
    if (announce && first) ctx.log_info(fmt::format("{}{}", prefix_of(label), word));
    first = false;
    // A failed send alone does not end the block: the outputs are checked only then, and one queue
    // that is still open keeps the connection running.
    if (!ctx.send("frames", Packet(std::move(*frame))) && all_outputs_closed(ctx)) return true;
  }
}

class MediaSource final : public runtime::Node {
 public:
  MediaSource(media::SourceSpec spec, bool cpu, media::Clock& clock) : spec_(std::move(spec)), cpu_(cpu), clock_(clock) {}

  // The node id serves as the source name, and the empty label leaves status lines without a
  // prefix.
  void run(runtime::NodeContext& ctx) override {
    run_video_source(ctx, share_text(ctx.node_id), "", spec_, cpu_, clock_);
  }

 private:
  media::SourceSpec spec_;
  bool cpu_;
  media::Clock& clock_;
};

std::unique_ptr<runtime::Node> source_media_factory(runtime::BuildContext& ctx, media::Clock& clock) {
  // Copied into the node, so a decoder choice stored after this point does not change a node
  // already built.
  const bool cpu = media::cpu_decode_fallback();
  // Only "auto" gets the notice; a block set to "cpu" asked for this.
  if (cpu && ctx.view().text("decode") == "auto")
    ctx.log(runtime::LogLevel::Info, "Decoding on the CPU (NVIDIA GPU decoding not available)");
  return std::make_unique<MediaSource>(read_source_param(ctx), cpu, clock);
}

}  // namespace

NodeSpec source_media_spec() {
  return NodeSpec::make("source.media", NodeCategory::Source, "Video / Camera",
                        "Video file, RTSP camera, webcam or test pattern")
      .output(PortSpec::optional("frames", PortKind::Frame))
      .param(ParamSpec::text("source", "Source", "webcam:0")
                 .placeholder("rtsp://\u2026 \u00b7 clip.mp4 \u00b7 webcam:0 \u00b7 test")
                 .extensions({"mp4", "mkv", "avi", "mov", "webm", "ts", "m4v"})
                 .help("A video file, an rtsp:// or http:// stream, webcam:N, or test[:WxH]"))
      .param(ParamSpec::select("decode", "Decode", "auto", {"auto", "gpu", "cpu"})
                 .help("auto = NVIDIA GPU decoding when available, otherwise the CPU"));
}

runtime::NodeKind source_media_kind() { return source_media_kind(media::steady_clock()); }

runtime::NodeKind source_media_kind(media::Clock& clock) {
  runtime::NodeKind kind = runtime::NodeKind::make(
      source_media_spec(), [&clock](runtime::BuildContext& ctx) { return source_media_factory(ctx, clock); });
  kind.is_live = media_live_hook;
  kind.preflight = media_decode_hook;
  return kind;
}

media::SourceSpec read_source_param(const runtime::BuildContext& ctx) {
  media::SourceSpec spec = media::parse_source_spec(ctx.view().text("source"));
  // Only a file source has a path to resolve; the other kinds pass through unchanged.
  if (auto* file = std::get_if<media::FileSource>(&spec)) file->path = ctx.resolve_path(file->path.string());
  return spec;
}

bool media_live_hook(const runtime::BuildContext& ctx) {
  try {
    return media::source_is_live(read_source_param(ctx));
  } catch (const Bug&) {
    // Caught ahead of the general handler, which would otherwise pass a programming error off as
    // "not live".
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> media_decode_hook(const std::vector<const runtime::BuildContext*>& blocks) {
  std::vector<std::string> values;
  values.reserve(blocks.size());
  for (const runtime::BuildContext* b : blocks) values.push_back(b->view().text("decode"));
  try {
    check_decode_choices(values);
  } catch (const Bug&) {
    throw;
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return std::nullopt;
}

bool check_decode_choices(const std::vector<std::string>& values) {
  const auto has = [&](std::string_view v) { return std::find(values.begin(), values.end(), v) != values.end(); };
  // One "gpu" is enough to select the GPU, whereas the CPU is forced only when every entry says
  // "cpu". So {"gpu", "auto"} gives GPU, {"auto", "cpu"} is settled by apply_auto_decode, and
  // {"gpu", "cpu"} throws below.
  const bool any_gpu = has("gpu");
  const bool any_cpu = has("cpu");
  bool cpu = false;
  if (any_gpu) {
    media::set_decoder_ranks(false);
    cpu = false;
  } else if (!values.empty() && std::all_of(values.begin(), values.end(), [](const auto& v) { return v == "cpu"; })) {
    // The emptiness test in this condition matters: all_of is true for an empty list, which would
    // force the CPU when there are no sources.
    media::set_decoder_ranks(true);
    cpu = true;
  } else {
    cpu = media::apply_auto_decode();
  }
  if (any_gpu && any_cpu)
    throw Error("sources ask for both gpu and cpu decoding; use one of them (or auto) for all sources");
  // Reached only without a conflict; after the throw above the flag keeps its earlier value.
  media::store_cpu_decode_fallback(cpu);
  return cpu;
}

// The index is clamped to the last entry: 0 gives 1 s, 3 gives 10 s, and 4 or more gives 30 s.
std::chrono::seconds retry_wait(uint64_t index) { return kRetryWaits[std::min<uint64_t>(index, kRetryWaits.size() - 1)]; }

std::string failure_reason(std::string_view full_text) {
  // Masked before cutting: a cut address would no longer be recognised as one.
  const std::string text = redact_secrets(full_text);
  for (const auto& rule : kReasons)
    if (text.find(rule.contains) != std::string::npos) return std::string(rule.reason);
  // No rule matched, so the first line stands in, without a trailing carriage return and without
  // anything from " (from " on. When either marker is absent, find returns npos and substr keeps
  // the whole line.
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = line.substr(0, line.find(" (from "));
  return first_chars(line, kReasonLimit);
}

bool all_outputs_closed(const runtime::NodeContext& ctx) {
  // An output without queues counts as closed, so a block with no subscribers at all yields true.
  for (const auto& [port, queues] : ctx.outputs)
    for (const auto& q : queues)
      if (!q->is_closed()) return false;
  return true;
}

void run_video_source(runtime::NodeContext& ctx, const SharedText& source_name, std::string_view label,
                      const media::SourceSpec& spec, bool cpu, media::Clock& clock) {
  // No try block here: a failure of a source that is not live goes straight to the caller, and
  // nothing is retried.
  if (!media::source_is_live(spec)) {
    uint64_t total = 0;
    pump_video_frames(ctx, source_name, label, spec, cpu, total, false, clock);
    return;
  }
  const std::string prefix = prefix_of(label);
  const auto stopped = [&ctx] { return ctx.stopped(); };
  uint64_t total = 0;
  uint64_t total_at_last_failure = 0;
  uint64_t attempts = 0;
  while (true) {
    std::string reason;
    try {
      if (pump_video_frames(ctx, source_name, label, spec, cpu, total, attempts > 0, clock)) return;
      reason = "the stream ended";
    } catch (const Bug&) {
      throw;
    } catch (const std::exception& e) {
      const std::string text = redact_secrets(error_text(e));
      logger("zorq_runtime::nodes::source")->warn("source error: {} node={} camera={}", text, ctx.node_id, label);
      reason = failure_reason(text);
    }
    if (ctx.stopped()) return;
    // The backoff starts over once a connection has delivered a frame. Three failures in a row
    // without frames wait 1, 2 and 5 s as attempts 1, 2 and 3; if the next connection sends frames
    // and then drops, the index returns to 0 and the wait to 1 s.
    const uint64_t index = total > total_at_last_failure ? 0 : attempts;
    const auto wait = retry_wait(index);
    attempts = index + 1;
    const std::string_view word = total == 0 ? "Can't connect" : "Disconnected";
    ctx.log_warn(fmt::format("{}{} ({}); retrying in {} s (attempt {})", prefix, word, reason, wait.count(), attempts));
    if (clock.sleep_for(wait, stopped) || ctx.stopped()) return;
    // Moved up only after the index was computed; doing it earlier would make the two counts equal
    // and the backoff would never reset.
    total_at_last_failure = total;
  }
}

}  // namespace zorq::nodes
