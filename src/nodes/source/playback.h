#pragma once
// The picture playback loop that the picture-playing source blocks share: a list of picture
// files played as frames, decoded ahead in batches on the compute pool, paced, looped,
// paused and stepped by node commands, and optionally a watched ("hot") folder afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame.h"
#include "media/clock.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

// Pictures read at full depth become Gray16 frames with this reading scale on top of the
// picture's own.
struct DepthSettings {
  SharedText unit = share_text("");
  double gain = 1.0;
  double offset = 0.0;
  std::optional<uint8_t> bits;  // none: each picture's own depth
};

struct DecodedPicture {
  size_t index = 0;
  std::optional<Frame> frame;  // none: `error` holds the reason
  std::string error;           // the whole chain, for "skipping {}"
  std::chrono::nanoseconds decode_time{0};
};

// What the loop plays; one per running block, owned by the block's thread.
struct ImageFolderState {
  std::optional<size_t> frame_bytes;  // buffer size of the first good picture: sizes the batches
  std::filesystem::path folder;       // the watched folder
  std::vector<std::string> extensions;  // lower-case, without dots; for watching
  std::vector<std::filesystem::path> pictures;
  std::deque<DecodedPicture> decoded;
  // Product and truth of picture i; may be shorter than `pictures`.
  std::vector<std::pair<SharedText, SharedText>> attachments;
  std::optional<std::filesystem::path> name_root;  // none: frames are named by file name
  std::optional<DepthSettings> depth;
  runtime::NodeParams params;  // the block's live "loop" and "fps"
  // Present when the folder is watched after the list: paths never to send again.
  std::optional<std::set<std::filesystem::path>> seen;
};

// Plays the state on the block's `frames` output until the pictures are done (and nothing
// is watched), the run stops or nobody listens. Never fails: pictures that cannot be read
// are skipped with a warning. Waits and times follow `clock`.
void source_folder_run(ImageFolderState& state, runtime::NodeContext& ctx,
                       media::Clock& clock = media::steady_clock());
// The node of a block that plays one state with source_folder_run.
std::unique_ptr<runtime::Node> folder_player(ImageFolderState state, media::Clock& clock);

// The folder's entries with one of the extensions, in name order (byte-wise, per path
// component). Error "cannot read folder {}" when it cannot be listed.
std::vector<std::filesystem::path> list_folder_pictures(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& extensions);
// Whether the path's extension, lower-cased, is one of `extensions`.
bool has_picture_extension(const std::vector<std::string>& extensions, const std::filesystem::path& path);

// One picture as a frame: Rgb8 or Rgba8, or Gray16 when `depth` is given and the file holds
// more than 8 bits. Named relative to `name_root` when it lies under it, else by file name.
Frame read_picture_frame(const std::filesystem::path& path, const SharedText& source, uint64_t seq,
                         const std::optional<std::filesystem::path>& name_root,
                         const std::optional<DepthSettings>& depth);

// The batch size for decoding ahead: 1 while paced or while the picture size is unknown,
// else as many as the pool has threads within 256 MiB of pictures.
size_t decode_batch_size(double fps, std::optional<size_t> frame_bytes, size_t threads);

}  // namespace zorq::nodes
