/*
 * Turns picture files into frames, first from a fixed playlist and then, when the state holds a
 * set of seen paths, from files that newly appear in the folder. The playlist loop obeys play,
 * pause, step and repeat commands and takes its pictures from a queue of decoded ones, refilled in
 * parallel whenever the front is not the picture wanted. Watching polls the folder and reads a
 * file once its size and time have stopped changing. Both parts send through the same pacing step
 * and share one sequence number, which only frames that were sent advance.
 */
#include "nodes/source/playback.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "core/error.h"
#include "core/json.h"
#include "core/pool.h"
#include "media/pictures.h"
#include "nodes/source/source.h"

namespace zorq::nodes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

static_assert(std::endian::native == std::endian::little, "Gray16 frames hold little-endian values");

// 256 MiB of decoded frames at most in one batch.
constexpr size_t kBatchMemory = size_t(256) << 20;
// Also the longest a command waits to be noticed while paused.
constexpr auto kPausedNap = 30ms;
constexpr auto kWatchPoll = 200ms;
// Counted from the first sight of the file, not from its first failed read.
constexpr auto kGiveUpAfter = 10s;
// A pass over the list that produced no frame (every picture unreadable, the folder gone)
// is followed by this wait before the next pass, so looping never spins.
constexpr auto kFruitlessPassWait = 1s;

// The path below `root`, component by component, or none when it does not lie under it.
std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
  // Compares whole components, so "/data/ab" does not count as lying under "/data/a", which a
  // plain text prefix would allow.
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

// With the root "/data", "/data/left/a.png" is named "left/a.png", so files of the same name in
// different folders stay apart. Without a root, or outside it, the name is "a.png".
SharedText picture_name(const fs::path& path, const std::optional<fs::path>& name_root) {
  if (name_root) {
    if (auto rest = strip_root(path, *name_root)) {
      std::string text = rest->generic_string();
      std::replace(text.begin(), text.end(), '\\', '/');
      return share_text(lossy_utf8(text));
    }
  }
  const fs::path file = path.filename();
  // A path ending in a separator has no file name; the frame then goes without a picture name.
  if (file.empty()) return nullptr;
  return share_text(lossy_utf8(file.string()));
}

// Owns the 16-bit values and shows the same memory as bytes, without a copy; the span is valid as
// long as this object lives.
class U16Pixels final : public PixelStorage {
 public:
  explicit U16Pixels(std::vector<uint16_t> values) : values_(std::move(values)) {}
  std::span<const uint8_t> bytes() const noexcept override {
    return {reinterpret_cast<const uint8_t*>(values_.data()), values_.size() * sizeof(uint16_t)};
  }

 private:
  std::vector<uint16_t> values_;
};

// Gray to RGB (three equal channels) or gray+alpha to RGBA, rows in parallel.
std::vector<uint8_t> expand_gray(const media::Picture8& pic, bool alpha) {
  const size_t w = pic.width;
  const size_t in_ch = alpha ? 2 : 1;
  const size_t out_ch = alpha ? 4 : 3;
  std::vector<uint8_t> out(w * pic.height * out_ch);
  // Each chunk writes only its own rows of `out`, so the workers need no lock.
  parallel_for(pic.height, rows_per_chunk(w), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* src = pic.samples.data() + y * w * in_ch;
      uint8_t* dst = out.data() + y * w * out_ch;
      for (size_t x = 0; x < w; ++x, src += in_ch, dst += out_ch) {
        dst[0] = dst[1] = dst[2] = src[0];
        if (alpha) dst[3] = src[1];
      }
    }
  });
  return out;
}

// RGB and RGBA samples are moved into the frame without a copy, while gray ones are expanded to a
// new buffer. Rows carry no padding: a 640 pixel wide RGB picture has 1920 bytes to a row.
Frame frame_from_picture8(media::Picture8 pic, const SharedText& source, uint64_t seq) {
  const uint32_t w = pic.width;
  const uint32_t h = pic.height;
  switch (pic.layout) {
    case media::SampleLayout::Rgb:
      return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(pic.samples)));
    case media::SampleLayout::Rgba:
      return Frame::make(source, seq, w, h, size_t(w) * 4, PixelFormat::Rgba8, own_pixels(std::move(pic.samples)));
    case media::SampleLayout::Gray:
      return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(expand_gray(pic, false)));
    case media::SampleLayout::GrayAlpha:
      return Frame::make(source, seq, w, h, size_t(w) * 4, PixelFormat::Rgba8, own_pixels(expand_gray(pic, true)));
  }
  throw Bug("unknown sample layout");
}

// What the last poll saw of a new file that has not been sent yet.
struct Pending {
  media::Clock::time_point first_seen{};
  uint64_t size = 0;
  timespec modified{};
  // True when two polls in a row found the same non-zero size and the same modification time.
  bool steady = false;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The loop's own state besides the block's ImageFolderState.
class Player {
 public:
  Player(ImageFolderState& state, runtime::NodeContext& ctx, media::Clock& clock)
      : state_(state),
        ctx_(ctx),
        clock_(clock),
        source_(share_text(ctx.node_id)),
        next_send_(clock.now()),
        pictures_(state.pictures) {}

  void run() {
    if (!play_list()) return;
    // Without a set of seen paths there is nothing to watch, and the run ends with the playlist.
    if (!state_.seen) return;
    std::set<fs::path> seen = std::move(*state_.seen);
    state_.seen.reset();
    watch(seen);
  }

 private:
  bool stop_requested() const { return ctx_.stopped(); }
  // Callers take true as a stop request that came during the sleep.
  bool nap(media::Clock::duration d) {
    return clock_.sleep_for(d, [this] { return stop_requested(); });
  }

  // False when the run must end (stop, or nobody listens).
  bool play_list() {
    const std::vector<fs::path>& pictures = pictures_;
    const size_t count = pictures.size();
    // The picture chosen last, sent or not; none before the first one.
    std::optional<size_t> position;
    bool paused = false;
    bool again = false;
    std::optional<size_t> last_key;  // the paused position last reported (count stands for "none")
    bool sent_this_pass = false;
    bool quiet = false;  // a whole pass failed: further "skipping" warnings are held back
    while (count > 0) {
      if (stop_requested()) return false;
      std::optional<int> step;
      // Commands that arrived together are applied in order before one picture is chosen, so of
      // several steps the last one counts.
      for (const std::string& command : ctx_.take_commands()) {
        if (command == "play") {
          paused = false;
        } else if (command == "pause") {
          paused = true;
        } else if (command == "next") {
          paused = true;
          step = 1;
        } else if (command == "prev") {
          paused = true;
          step = -1;
        } else if (command == "again") {
          again = true;
        }
      }

      std::optional<size_t> chosen;
      if (step) {
        // The clamp keeps steps inside the list: with 5 pictures and position 4, "next" gives
        // min(5, 4) = 4 and shows the last one again. Before any picture was chosen, either step
        // starts at 0.
        chosen = position ? size_t(std::clamp<int64_t>(int64_t(*position) + *step, 0, int64_t(count) - 1)) : 0;
      } else if (again) {
        // Repeats the current picture in either mode; with no position yet it chooses nothing. A
        // step in the same round goes first, and the repeat waits for the next round.
        chosen = position;
        again = false;
      } else if (!paused) {
        size_t next = position ? *position + 1 : 0;
        if (next >= count) {
          // A watched folder plays its list once, whatever "loop" says; the break leads on to
          // watching.
          if (!state_.params.boolean("loop") || state_.seen) break;
          if (!sent_this_pass) {
            if (!quiet)
              ctx_.log_warn(fmt::format("{} could be read; trying again every {} s",
                                        count == 1 ? std::string("the picture") : fmt::format("none of the {} pictures", count),
                                        std::chrono::duration_cast<std::chrono::seconds>(kFruitlessPassWait).count()));
            // Silences this warning and the "skipping" ones until a picture can be read again.
            quiet = true;
            if (nap(kFruitlessPassWait)) return false;
          }
          sent_this_pass = false;
          next = 0;
        }
        chosen = next;
      }

      // Reached when paused, or when a repeat was asked for before the first picture.
      if (!chosen) {
        if (paused) {
          // `count` is no valid index, so it can stand for "no picture yet". The comparison below
          // logs each paused position once rather than at every nap.
          const size_t key = position ? *position : count;
          if (key != last_key) {
            ctx_.log_info(fmt::format("Picture {} of {} \u00b7 paused", position ? *position + 1 : 0, count));
            last_key = key;
          }
        }
        if (nap(kPausedNap)) return false;
        continue;
      }

      const size_t r = *chosen;
      position = r;
      // Plain forward play finds its picture at the front. A step back, a repeat or a new pass
      // does not, and the rest of the batch is then dropped and read anew.
      if (state_.decoded.empty() || state_.decoded.front().index != r) {
        fill_from(pictures, r);
      }
      DecodedPicture d = std::move(state_.decoded.front());
      state_.decoded.pop_front();
      // The position stays on the failed picture, so playing on, or a step, starts from there.
      if (!d.frame) {
        if (!quiet) ctx_.log_warn(fmt::format("skipping {}", d.error));
        continue;
      }
      sent_this_pass = true;
      quiet = false;
      // Numbered here, not when decoding: decoded pictures may be dropped or fail, and the numbers
      // sent should have no gaps.
      d.frame->seq = sequence_;
      // Copied before the frame is moved away, for the log line below.
      const std::string name = d.frame->picture_name ? *d.frame->picture_name : std::string();
      if (!send_paced(std::move(*d.frame), d.decode_time)) return false;
      if (paused) {
        ctx_.log_info(fmt::format("Picture {} of {} \u00b7 {} \u00b7 paused", r + 1, count, name));
        last_key = r;
      }
      ++sequence_;
    }
    return true;
  }

  // Makes `decoded` start with picture r: a batch from r on, read in parallel.
  void fill_from(const std::vector<fs::path>& pictures, size_t r) {
    state_.decoded.clear();
    const size_t batch = decode_batch_size(state_.params.number("fps"), state_.frame_bytes, compute_threads());
    // Cut off at the end of the list. As r is a valid index, at least one picture is left, which
    // decode_pictures needs because it divides by n.
    publish(decode_pictures(pictures, r, std::min(batch, pictures.size() - r)));
  }

  // Reads pictures from..from+n-1 in parallel on the compute pool, in picture order.
  std::vector<DecodedPicture> decode_pictures(const std::vector<fs::path>& pictures, size_t from, size_t n) const {
    // Each worker writes only the slots of its own indexes, so results keep the playlist's order
    // without a lock.
    std::vector<DecodedPicture> results(n);
    std::vector<std::exception_ptr> bugs(n);
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(n, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        results[i].index = from + i;
        try {
          results[i].frame = read_picture_frame(pictures[from + i], source_, 0, state_.name_root, state_.depth);
        } catch (const Bug&) {
          // Carried out of the pool and thrown again below, since a Bug has to end the run. Other
          // errors belong to one picture and become its skip message. This handler must stay ahead
          // of the general one.
          bugs[i] = std::current_exception();
        } catch (const std::exception& ex) {
          results[i].error = error_text(ex);
        }
      }
    });
    for (const auto& bug : bugs)
      if (bug) std::rethrow_exception(bug);
    // The batch's elapsed time shared out evenly: 8 pictures in 80 ms count as 10 ms each,
    // whatever each one took.
    const auto each = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0) / n;
    for (auto& d : results) d.decode_time = each;
    return results;
  }

  void publish(std::vector<DecodedPicture> results) {
    for (DecodedPicture& d : results) {
      if (d.frame) {
        // The first readable picture sets the size that decode_batch_size works with; until then
        // batches hold one picture.
        if (!state_.frame_bytes) state_.frame_bytes = d.frame->bytes().size();
        // Attachments go by playlist index; a picture beyond the end of that list gets none.
        if (d.index < state_.attachments.size()) {
          d.frame->dataset_product = state_.attachments[d.index].first;
          d.frame->truth_label = state_.attachments[d.index].second;
        }
      }
      state_.decoded.push_back(std::move(d));
    }
  }

  // Waits for the frame's turn when paced, counts it and sends it; false when nobody listens.
  bool send_paced(Frame frame, std::chrono::nanoseconds decode_time) {
    const double fps = state_.params.number("fps");
    // A rate of zero or less, or one that is not finite, means no pacing.
    if (fps > 0 && std::isfinite(fps)) {
      const auto period = std::chrono::duration_cast<media::Clock::duration>(std::chrono::duration<double>(1.0 / fps));
      const auto now = clock_.now();
      // Never waits longer than one period at the present rate, even if next_send_ was set with a
      // slower one. A stop cuts the wait short, but the frame is still sent and the caller's loop
      // notices the stop.
      if (next_send_ > now) nap(std::min<media::Clock::duration>(period, next_send_ - now));
      // Counted from now rather than from the planned time, so frames after a slow one are not
      // sent in a burst to catch up.
      next_send_ = clock_.now() + period;
    }
    ctx_.status->count(decode_time);
    if (ctx_.send("frames", Packet(std::move(frame)))) return true;
    // A send that fails ends the run only when every output is closed.
    return !all_outputs_closed(ctx_);
  }

  void watch(std::set<fs::path>& seen) {
    ctx_.log_info(fmt::format("Watching {} for new pictures", display_path(state_.folder)));
    std::map<fs::path, Pending> pending;
    bool listing_failing = false;
    while (true) {
      if (stop_requested() || nap(kWatchPoll)) return;
      std::vector<fs::path> listing;
      try {
        listing = list_folder_pictures(state_.folder, state_.extensions);
      } catch (const Bug&) {
        throw;
      } catch (const std::exception& e) {
        if (!listing_failing) ctx_.log_warn(error_text(e));
        listing_failing = true;
        // Keeps `pending` as it is, so a short outage of the folder does not restart the wait for
        // files already noticed.
        continue;
      }
      listing_failing = false;

      const auto now = clock_.now();
      std::set<fs::path> listed;
      for (const fs::path& path : listing) {
        if (seen.count(path)) continue;
        // Listed before the stat call, so a file whose stat fails once is not forgotten below.
        listed.insert(path);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // passed over for this poll
        const uint64_t size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
        auto it = pending.find(path);
        if (it == pending.end()) {
          pending.emplace(path, Pending{now, size, st.st_mtim, false});
        } else {
          Pending& p = it->second;
          // A file of 4000 bytes at the first poll, 9000 at the second and 9000 with the same time
          // at the third is steady from the third on. An empty file never is, and a later change
          // makes a file unsteady again.
          p.steady = size != 0 && size == p.size && same_time(st.st_mtim, p.modified);
          p.size = size;
          p.modified = st.st_mtim;
        }
      }
      // A file that left the folder before it was taken is forgotten rather than kept forever.
      std::erase_if(pending, [&](const auto& entry) { return !listed.count(entry.first); });

      // Holds copies of the paths, so entries can be erased from `pending` while this list is gone
      // through.
      std::vector<std::pair<timespec, fs::path>> ready;
      for (const auto& [path, p] : pending)
        if (p.steady) ready.emplace_back(p.modified, path);
      // Oldest modification first, so files are sent in the order they were finished; equal times
      // fall back to the path.
      std::stable_sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) {
        if (!same_time(a.first, b.first)) return earlier(a.first, b.first);
        return a.second < b.second;
      });

      for (const auto& [modified, path] : ready) {
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<Frame> frame;
        std::string error;
        try {
          frame = read_picture_frame(path, source_, sequence_, state_.name_root, state_.depth);
        } catch (const Bug&) {
          throw;
        } catch (const std::exception& e) {
          error = error_text(e);
        }
        if (!frame) {
          // Still being written, perhaps: read again at later polls, for a while.
          if (clock_.now() - pending[path].first_seen >= kGiveUpAfter) {
            ctx_.log_warn(fmt::format("skipping {}", error));
            pending.erase(path);
            // Counts as seen from here on, so the file is not tried again even if it changes
            // later.
            seen.insert(path);
          }
          continue;
        }
        pending.erase(path);
        seen.insert(path);
        const auto read_time = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
        if (!send_paced(std::move(*frame), read_time)) return;
        ++sequence_;
      }
    }
  }

  ImageFolderState& state_;
  runtime::NodeContext& ctx_;
  media::Clock& clock_;
  SharedText source_;
  media::Clock::time_point next_send_;
  // Runs on from the playlist into the watched files.
  uint64_t sequence_ = 0;
  const std::vector<fs::path> pictures_;  // the playlist, as it was at the start
};

}  // namespace


// Paced play reads one picture at a time, as does play before a frame size is known. Otherwise
// there is one for each thread, limited by memory: 100,000,000 byte frames allow 268,435,456 /
// 100,000,000 = 2, however many threads there are.
size_t decode_batch_size(double fps, std::optional<size_t> frame_bytes, size_t threads) {
  if (fps > 0 || !frame_bytes || *frame_bytes == 0 || *frame_bytes > kBatchMemory) return 1;
  return std::max<size_t>(1, std::min(std::max<size_t>(threads, 1), kBatchMemory / *frame_bytes));
}

// The entries of `extensions` must be lower case, since only the file's own extension is lowered.
bool has_picture_extension(const std::vector<std::string>& extensions, const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".png", is a hidden file without an extension.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!valid_utf8(ext)) return false;
  const std::string lower = lower_unicode(ext);
  return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

std::vector<fs::path> list_folder_pictures(const fs::path& folder, const std::vector<std::string>& extensions) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error(fmt::format("cannot read folder {}", display_path(folder)), Error(ec.message()));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_picture_extension(extensions, it->path())) out.push_back(it->path());
  }
  // The system lists a folder in no fixed order; sorting makes the playlist the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

Frame read_picture_frame(const fs::path& path, const SharedText& source, uint64_t seq,
                         const std::optional<fs::path>& name_root, const std::optional<DepthSettings>& depth) {
  SharedText name = picture_name(path, name_root);
  if (depth) {
    auto read = media::read_picture_full_depth(path);
    // Only a picture that really comes back with depth values becomes Gray16; others take the
    // 8-bit path below and get no value scale.
    if (auto* deep = std::get_if<media::DepthPicture>(&read)) {
      const uint32_t w = deep->width;
      const uint32_t h = deep->height;
      ValueScale scale;
      scale.unit = depth->unit ? depth->unit : share_text("");
      scale.bits = depth->bits ? *depth->bits : deep->bits;
      // Joins the file's scale with the block's: (v * s + o) * g + p equals v * (s * g) + (o * g +
      // p). With s = 0.5, o = 2, g = 10 and p = 1 the gain is 5 and the offset 21, so v = 4 gives
      // 41 either way.
      scale.gain = deep->scale * depth->gain;
      scale.offset = deep->offset * depth->gain + depth->offset;
      Frame f = Frame::make(source, seq, w, h, size_t(w) * 2, PixelFormat::Gray16,
                            std::make_shared<const U16Pixels>(std::move(deep->values)));
      f.value_scale = std::move(scale);
      return std::move(f).with_picture_name(std::move(name));
    }
    return frame_from_picture8(std::get<media::Picture8>(std::move(read)), source, seq).with_picture_name(std::move(name));
  }
  return frame_from_picture8(media::read_picture(path), source, seq).with_picture_name(std::move(name));
}

void source_folder_run(ImageFolderState& state, runtime::NodeContext& ctx, media::Clock& clock) {
  Player(state, ctx, clock).run();
}

namespace {

// Owns the state that a run works on and uses up: the set of seen paths is moved out when the
// playlist ends.
class FolderPlayer final : public runtime::Node {
 public:
  FolderPlayer(ImageFolderState state, media::Clock& clock) : state_(std::move(state)), clock_(clock) {}
  void run(runtime::NodeContext& ctx) override { source_folder_run(state_, ctx, clock_); }

 private:
  ImageFolderState state_;
  media::Clock& clock_;
};

}  // namespace

// The node keeps a reference to `clock`, which therefore has to outlive it.
std::unique_ptr<runtime::Node> folder_player(ImageFolderState state, media::Clock& clock) {
  return std::make_unique<FolderPlayer>(std::move(state), clock);
}

}  // namespace zorq::nodes
