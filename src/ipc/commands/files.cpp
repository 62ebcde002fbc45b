// Files dropped on the canvas, picture thumbnails, the canvas exported as a picture, and
// where a file dialog for a path parameter opens.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <set>

#include "core/error.h"
#include "core/fileio.h"
#include "core/pool.h"
#include "imaging/preview.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/thumbnails.h"
#include "ipc/data_url.h"
#include "media/pictures.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Turns dropped paths into editor blocks, scales pictures down or up for thumbnails, writes
// exported pictures and picks the folder or file a dialog opens at. The handlers share no state of
// their own: each reads its arguments, works on the file system and replies with JSON or throws
// Error. A thumbnail goes from the decoded picture through fit_rgb to a JPEG data URL.
// dialog_start gets the project and its other search folders from the application state.
// Extensions are compared in lower case without their dot, both for drops and for exports.
std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return ext;
}

bool is_picture_extension(const std::string& e) {
  static const std::set<std::string> list{"jpg", "jpeg", "png", "bmp", "tif", "tiff"};
  return list.count(e) > 0;
}
bool is_video_extension(const std::string& e) {
  static const std::set<std::string> list{"mp4", "mkv", "avi", "mov", "m4v", "webm", "ts"};
  return list.count(e) > 0;
}

Json block(std::string kind, Json params, std::string label) {
  Json j = Json::object();
  j["kind"] = std::move(kind);
  j["params"] = std::move(params);
  j["label"] = std::move(label);
  return j;
}

// Folders compare component by component, as paths do.
struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return a.compare(b) < 0; }
};

// Folders and videos each give a block in the order they were dropped; pictures are gathered by
// parent folder and follow after the loop, one block per folder. Dropping b/2.png, clip.mp4 and
// b/1.png gives the video block first, then "2 pictures" for b with the files "1.png" and "2.png".
// Paths with other extensions add nothing and raise no error.
Json dropped_blocks(const Args& args, CommandContext&) {
  const auto paths = args.texts("paths");
  Json out = Json::array();
  std::map<fs::path, std::vector<std::string>, PathLess> pictures;
  for (const auto& text : paths) {
    const fs::path p(text);
    // With an error code is_directory does not throw; a path that cannot be examined counts as no
    // folder and is then judged by its extension.
    std::error_code ec;
    // Tested before the extension, so a folder named "shots.png" is still a folder.
    if (fs::is_directory(p, ec)) {
      Json params = Json::object();
      params["folder"] = text;
      out.push_back(block("source.folder", std::move(params), "folder"));
      continue;
    }
    const std::string ext = lower_extension(p);
    if (is_picture_extension(ext)) {
      pictures[p.parent_path()].push_back(p.filename().string());
    } else if (is_video_extension(ext)) {
      Json params = Json::object();
      params["source"] = text;
      out.push_back(block("source.media", std::move(params), "video"));
    }
  }
  for (auto& [folder, names] : pictures) {
    // Plain string order, so the result does not depend on the order of the drop; "10.png" comes
    // before "2.png".
    std::sort(names.begin(), names.end());
    std::string files;
    for (const auto& n : names) {
      // Newlines go between names only, with none at the end.
      if (!files.empty()) files += '\n';
      files += n;
    }
    Json params = Json::object();
    params["folder"] = folder.string();
    params["files"] = files;
    out.push_back(block("source.folder", std::move(params),
                        fmt::format("{} picture{}", names.size(), names.size() == 1 ? "" : "s")));
  }
  return out;
}

}  // namespace

// Nearest-sample scaling that keeps the proportions and also enlarges: 4000x3000 in a 200x200 box
// has scale 0.05 and gives 200x150, while 100x50 gives 200x100. The picture must have a width and
// height above zero, as both are divisors here; picture_thumbnail checks this before calling.
imaging::RgbImage fit_rgb(const media::Picture8& pic, uint32_t box_w, uint32_t box_h) {
  const double scale = std::min(double(box_w) / pic.width, double(box_h) / pic.height);
  // A very long, thin picture can round to zero on one side: 10000x10 in a box of 200 has a height
  // of 0.2, which is raised to 1.
  const uint32_t w = std::max<uint32_t>(1, uint32_t(std::lround(pic.width * scale)));
  const uint32_t h = std::max<uint32_t>(1, uint32_t(std::lround(pic.height * scale)));
  const unsigned channels = media::channel_count(pic.layout);
  imaging::RgbImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(size_t(w) * h * 3);
  // The source column of each output column, worked out once and reused by every row. The half
  // takes the middle of the output pixel: from 4000 to 200 wide, column 0 reads 10 and column 199
  // reads 3990. The minimum keeps the index inside the picture.
  std::vector<uint32_t> xs(w);
  for (uint32_t x = 0; x < w; ++x) {
    xs[x] = std::min<uint32_t>(pic.width - 1, uint32_t((x + 0.5) * pic.width / w));
  }
  // Chunks write separate rows of the output and only read the column table and the source, so
  // they need no lock.
  parallel_for(h, rows_per_chunk(w), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint32_t sy = std::min<uint32_t>(pic.height - 1, uint32_t((y + 0.5) * pic.height / h));
      // Source rows are taken as packed, with no padding between them.
      const uint8_t* row = pic.samples.data() + size_t(sy) * pic.width * channels;
      uint8_t* dst = out.pixels.data() + y * w * 3;
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = row + size_t(xs[x]) * channels;
        // Three or more channels copy the first three in their order and ignore a fourth; fewer
        // repeat the first sample as grey.
        if (channels >= 3) {
          dst[0] = s[0];
          dst[1] = s[1];
          dst[2] = s[2];
        } else {
          dst[0] = dst[1] = dst[2] = s[0];
        }
        dst += 3;
      }
    }
  });
  return out;
}

namespace {

Json picture_thumbnail(const Args& args, CommandContext&) {
  const std::string path = args.text("path");
  const auto size_arg = args.opt_u32("size");
  const media::Picture8 pic = media::read_picture(path);
  // A missing size means 200; others are held to 32 through 800, so 1000 becomes 800.
  const uint32_t size = size_arg ? std::clamp<uint32_t>(*size_arg, 32, 800) : 200;
  if (pic.width == 0 || pic.height == 0) throw Error(fmt::format("cannot read {}: the picture is empty", path));
  const auto jpeg = imaging::encode_jpeg(fit_rgb(pic, size, size), 80);
  return jpeg_data_url(jpeg);
}

Json save_export(const Args& args, CommandContext&) {
  const std::string path = args.text("path");
  const std::string base64 = args.text("base64");
  const std::string ext = lower_extension(path);
  // Checked before decoding, so a wrong extension is refused without touching the disk.
  // "Chart.PNG" passes because the extension was lowered.
  if (ext != "svg" && ext != "png") throw Error("pictures are saved as .svg or .png");
  std::vector<uint8_t> bytes;
  try {
    bytes = base64_decode(base64);
  } catch (const std::exception& e) {
    throw Error(fmt::format("bad picture data: {}", e.what()));
  }
  try {
    replace_file(path, partial_path(path),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot save {}: {}", path, e.what()));
  }
  return nullptr;
}

// Compares whole path parts, so /a/bc is not inside /a/b, and a folder counts as inside itself.
// Empty parts, such as the one a trailing slash leaves, are skipped on both sides. The test is on
// the text of the paths; the disk is not consulted.
bool inside(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi) {
    if (fi->empty()) continue;
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return true;
}

// Tries, in order: the value itself, its nearest existing parent folder, the fallback under the
// project, the project folder, and at last null. With "parent" set, an existing value replies with
// the folder that holds it.
Json dialog_start(const Args& args, CommandContext& ctx) {
  const std::string value = args.text("value");
  const auto project_path = args.opt_text("projectPath");
  const bool parent = args.opt_boolean("parent").value_or(false);
  const auto fallback = args.opt_text("fallback");
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  // The project comes first, so it wins when the same relative value exists under several roots,
  // and it is also the base of the upward walk below.
  std::vector<fs::path> search{roots.project};
  search.insert(search.end(), roots.roots.begin(), roots.roots.end());

  auto trim = [](std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
  };
  const fs::path v(std::string(trim(value)));
  std::error_code ec;
  if (!v.empty()) {
    std::vector<fs::path> candidates;
    if (v.is_absolute()) {
      candidates.push_back(v);
    } else {
      for (const auto& root : search) candidates.push_back(root / v);
    }
    for (const auto& c : candidates) {
      if (fs::exists(c, ec)) {
        if (parent && c.has_parent_path()) return path_json(c.parent_path());
        return path_json(c);
      }
    }
    // Only the first candidate is walked up; there is at least one, since the value is not empty
    // and search holds the project. For a relative "data/new/x" this tries data/new, then data,
    // then the project itself; inside() refuses folders above the project. An absolute value may
    // climb further.
    for (fs::path up = candidates.front().parent_path(); !up.empty(); up = up.parent_path()) {
      if (fs::is_directory(up, ec) && (v.is_absolute() || inside(up, roots.project))) return path_json(up);
      // The parent of a root is the root itself, so without this the loop would not end.
      if (up == up.parent_path()) break;
    }
  }
  if (fallback) {
    const fs::path f = roots.project / *fallback;
    if (fs::is_directory(f, ec)) return path_json(f);
  }
  if (fs::is_directory(roots.project, ec)) return path_json(roots.project);
  return nullptr;
}

}  // namespace

void add_file_commands(CommandTable& table) {
  table.add("dropped_blocks", RunsOn::Handler, dropped_blocks);
  table.add("save_export", RunsOn::Task, save_export);
  table.add("picture_thumbnail", RunsOn::Task, picture_thumbnail);
  table.add("dialog_start", RunsOn::Handler, dialog_start);
}

}  // namespace zorq::ipc
