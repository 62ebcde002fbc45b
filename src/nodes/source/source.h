#pragma once
// The Video / Camera block ("source.media"): a video file, network stream, webcam or test
// pattern as frames, with the run-wide decoder choice and the open/reconnect loop that the
// Many Cameras block shares.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "media/capture.h"
#include "media/clock.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec source_media_spec();
// The kind as the registry holds it (waits and deadlines on the machine's clock).
runtime::NodeKind source_media_kind();
// The same kind timed by `clock`, which must outlive every run built from it.
runtime::NodeKind source_media_kind(media::Clock& clock);

// The live test: a camera or network stream. A source text that cannot be read is not live
// (the factory reports it).
bool media_live_hook(const runtime::BuildContext& ctx);
// The preflight hook: the run-wide decoder choice over every block's "decode"; an error text
// keeps the run from starting.
std::optional<std::string> media_decode_hook(const std::vector<const runtime::BuildContext*>& blocks);

// The block's "source" as a SourceSpec, a file path resolved through the project's folders.
media::SourceSpec read_source_param(const runtime::BuildContext& ctx);

// Makes the decoder choice for a set of video sources ("auto", "gpu", "cpu" each) and
// stores it in the CPU-decoding flag; true when decoding runs on the CPU.
bool check_decode_choices(const std::vector<std::string>& values);

// The wait before a retry, by attempt index (1, 2, 5, 10, then 30 s).
std::chrono::seconds retry_wait(uint64_t index);
// The short reason a status line gives for a failure, from its full text (secrets masked).
std::string failure_reason(std::string_view full_text);

// Opens the source and sends its frames on "frames"; a live source is reconnected after
// every failure or end, with growing waits, until the run stops or nobody listens. A source
// that is not live plays once and its failure is thrown. Every status line starts with
// "{label}: " when the label is not empty.
void run_video_source(runtime::NodeContext& ctx, const SharedText& source_name, std::string_view label,
                      const media::SourceSpec& spec, bool cpu, media::Clock& clock = media::steady_clock());

// True when every subscriber queue of every output of the block has closed.
bool all_outputs_closed(const runtime::NodeContext& ctx);

}  // namespace zorq::nodes
