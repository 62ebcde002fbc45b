/*
 * Reads a text file of cameras and runs one video source for each of them, on a thread of its own.
 * The list is parsed into named, typed entries with unique names, since the names label the
 * threads, the log lines and the stream ids. Both the factory and the live probe parse the file,
 * each with its own read, so the two can see different contents if it changes in between. A camera
 * that fails logs a warning and ends alone, and the block runs until the last thread has finished.
 */
#include "nodes/source/many_cameras.h"

#include <algorithm>
#include <map>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/pool.h"
#include "core/redact.h"
#include "core/text.h"
#include "media/discovery.h"
#include "media/env.h"
#include "nodes/source/source.h"

namespace zorq::nodes {

namespace fs = std::filesystem;

namespace {

// A camera's name made from its address: a file's name without extension, else the host of
// a "://" address (no user info, no port), else the whole address.
std::string name_from_address(std::string_view address, const media::SourceSpec& spec) {
  if (std::holds_alternative<media::FileSource>(spec)) {
    // The path as written, in either separator, so C:\clips\line1.mp4 is line1 here too.
    std::string_view file = address;
    if (const size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) file = file.substr(slash + 1);
    const fs::path stem = fs::path(std::string(file)).stem();
    // An address ending in a separator leaves no stem; the tests below then choose the name.
    if (!stem.empty()) return stem.string();
  }
  if (address.find("://") != std::string_view::npos) {
    std::string host = media::address_host(address);
    return host.empty() ? std::string(address) : host;
  }
  return std::string(address);
}

// Changes only A to Z and leaves other bytes alone, which is enough for spotting the column
// titles.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Reads "name, address" or a bare address per line. Errors carry a line number that also counts
// blank and comment lines, so it agrees with what an editor shows.
std::vector<CameraEntry> parse_lines(std::string_view text) {
  std::vector<CameraEntry> cameras;
  size_t start = 0;
  size_t number = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    // The last line may have no newline. For "a\nb" the first pass ends at 1 and the second at 3,
    // the size, so the final line is read like the others.
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#') {
      if (last) break;
      continue;
    }
    // Only the first comma splits, so later commas stay in the address. A bare address that
    // contains a comma needs a leading one: the name is then empty and is made from the address.
    const size_t comma = line.find(',');
    std::string name;
    std::string_view address = line;
    if (comma != std::string_view::npos) {
      name = std::string(trim_unicode(line.substr(0, comma)));
      address = trim_unicode(line.substr(comma + 1));
    }
    const std::string where = fmt::format("line {}", number);
    // A title line is skipped only while no camera has been read, in whatever case it is written;
    // further down the same text is parsed as a camera.
    if (cameras.empty() && ascii_lower(name) == "name" && ascii_lower(address) == "address") {
      if (last) break;
      continue;
    }
    if (comma != std::string_view::npos && address.empty())
      throw Error(fmt::format("{}: `{}` has a name but no address", where, line));
    media::SourceSpec spec = with_context([&] { return where; }, [&] { return media::parse_source_spec(address); });
    if (name.empty()) name = name_from_address(address, spec);
    // The name becomes the part after the slash in the stream id "node/camera", so a slash of its
    // own would blur that split. The test comes after the name is filled in, so names made from
    // addresses are covered too.
    if (name.find('/') != std::string::npos)
      throw Error(fmt::format("{}: the camera name `{}` cannot contain `/`", where, name));
    cameras.push_back({std::move(name), std::move(spec)});
    if (last) break;
  }
  // Counted after the loop, so names made from addresses take part: two unnamed streams on one
  // host clash and need names. The comparison is exact, so "Door" and "door" may both be used.
  std::map<std::string, size_t> counts;
  for (const auto& c : cameras) ++counts[c.name];
  for (const auto& [name, n] : counts)
    if (n > 1) throw Error(fmt::format("two cameras are called `{}`; give each one its own name in the first column", name));
  return cameras;
}

class ManyCameras final : public runtime::Node {
 public:
  ManyCameras(std::vector<CameraEntry> cameras, bool cpu, bool low_priority, media::Clock& clock)
      : cameras_(std::move(cameras)), cpu_(cpu), low_priority_(low_priority), clock_(clock) {}

  void run(runtime::NodeContext& ctx) override {
    std::vector<runtime::NodeContext::Thread> threads;
    threads.reserve(cameras_.size());
    // Each thread holds references to this node, the context and its entry in cameras_. That works
    // because cameras_ isn't changed after construction and run joins all threads before it
    // returns.
    for (const CameraEntry& camera : cameras_)
      threads.push_back(ctx.start_thread("cam:" + camera.name, [this, &ctx, &camera] { camera_thread_main(ctx, camera); }));
    for (auto& t : threads) t.join();
  }

 private:
  void camera_thread_main(runtime::NodeContext& ctx, const CameraEntry& camera) const {
    if (low_priority_) lower_thread_priority();
    // A failure is caught inside the thread and logged under the camera's name, so the other
    // cameras keep running. There is no retry at this level.
    try {
      run_video_source(ctx, share_text(fmt::format("{}/{}", ctx.node_id, camera.name)), camera.name, camera.source,
                       cpu_, clock_);
    } catch (const Bug& bug) {
      ctx.log_warn(fmt::format("{}: stopped ({})", camera.name, bug.what()));
    } catch (const std::exception& e) {
      // The message may quote the camera's address with its password, so it is redacted before it
      // reaches the log.
      ctx.log_warn(fmt::format("{}: stopped ({})", camera.name, redact_secrets(error_text(e))));
    }
  }

  std::vector<CameraEntry> cameras_;
  bool cpu_;
  bool low_priority_;
  media::Clock& clock_;
};

std::unique_ptr<runtime::Node> source_cameras_factory(runtime::BuildContext& ctx, media::Clock& clock) {
  std::vector<CameraEntry> cameras = parse_camera_list(ctx);
  // A file with only blank lines, comments or titles parses without error, so the empty result is
  // refused here; a node without threads would end at once.
  if (cameras.empty()) throw Error(fmt::format("{} lists no cameras", display_path(ctx.path_param("list"))));
  const bool cpu = media::cpu_decode_fallback();
  ctx.log(runtime::LogLevel::Info, fmt::format("{} camera{}", cameras.size(), cameras.size() == 1 ? "" : "s"));
  return std::make_unique<ManyCameras>(std::move(cameras), cpu, ctx.options().lower_priority, clock);
}

}  // namespace

std::vector<CameraEntry> parse_camera_list(const runtime::BuildContext& ctx) {
  const fs::path list = ctx.path_param("list");
  const std::string text = with_context([&] { return fmt::format("cannot read the camera list {}", display_path(list)); },
                                        [&] {
                                          std::string bytes = read_file_bytes(list, DOCUMENT_FILE_LIMIT);
                                          if (!valid_utf8(bytes)) throw Error("the file is not UTF-8 text");
                                          // A byte order mark left in place would become part of
                                          // the first line and keep a title line or a "#" from
                                          // being recognised.
                                          return std::string(skip_bom(bytes));
                                        });
  std::vector<CameraEntry> cameras;
  // A Bug passes through unchanged; other failures become an Error that names the list file.
  try {
    cameras = parse_lines(text);
  } catch (const Bug&) {
    throw;
  } catch (const std::exception& e) {
    // The list holds addresses: their passwords stay out of the message.
    throw Error(redact_secrets(fmt::format("in {}: {}", display_path(list), error_text(e))));
  }
  // Done after parsing, so names have already been made from the paths as written in the list.
  for (CameraEntry& c : cameras)
    if (auto* file = std::get_if<media::FileSource>(&c.source)) file->path = ctx.resolve_path(file->path.string());
  return cameras;
}

bool cameras_live_probe(const runtime::BuildContext& ctx) {
  try {
    const auto cameras = parse_camera_list(ctx);
    // One live camera makes the whole block live, even if the other entries are files.
    return std::any_of(cameras.begin(), cameras.end(), [](const CameraEntry& c) { return media::source_is_live(c.source); });
  } catch (const Bug&) {
    throw;
  } catch (const std::exception&) {
    // A list that can't be read or parsed counts as not live. The probe stays quiet because the
    // factory parses the list again and throws the reason.
    return false;
  }
}

std::optional<std::string> cameras_decode_hook(const std::vector<const runtime::BuildContext*>& blocks) {
  return media_decode_hook(blocks);
}

NodeSpec source_cameras_spec() {
  return NodeSpec::make("source.cameras", NodeCategory::Source, "Many Cameras", "Many cameras from one list file")
      .output(PortSpec::optional("frames", PortKind::Frame))
      .param(ParamSpec::path("list", "Camera list", "cameras.csv", false)
                 .extensions({"csv", "txt"})
                 .help("A file with one camera per line, as `name, address`. Addresses are the same as the Video / "
                       "Camera block takes. Lines starting with # are ignored."))
      .param(ParamSpec::select("decode", "Decode", "auto", {"auto", "gpu", "cpu"})
                 .help("auto = NVIDIA GPU decoding when available, otherwise the CPU"));
}

runtime::NodeKind source_cameras_kind() { return source_cameras_kind(media::steady_clock()); }

runtime::NodeKind source_cameras_kind(media::Clock& clock) {
  runtime::NodeKind kind = runtime::NodeKind::make(
      source_cameras_spec(), [&clock](runtime::BuildContext& ctx) { return source_cameras_factory(ctx, clock); });
  // Both hooks are attached here, and the overload without a clock goes through this one, so
  // either way of making the kind has them.
  kind.is_live = cameras_live_probe;
  kind.preflight = cameras_decode_hook;
  return kind;
}

}  // namespace zorq::nodes
