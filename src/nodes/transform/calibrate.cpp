/*
 * Fits a camera model to checkerboard photos, then uses it to remove lens distortion from frames
 * or to redraw them as a flat, measured view of the work surface. All photo work happens in the
 * builder: list the photos, find the board corners, check the sizes, solve, and fill the node's
 * public fields. While running, the node turns the fit into a lookup map for the current frame
 * size and settings, and reuses that map until one of them changes. On request it also sends the
 * photos back with found and fitted corners drawn in. The list of used photos and the fitted poses
 * share one index throughout.
 */
#include "nodes/transform/calibrate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "core/text.h"
#include "geometry/calib_corners.h"
#include "geometry/calib_maps.h"
#include "geometry/calib_solver.h"
#include "geometry/map_tiles.h"
#include "imaging/planes.h"
#include "media/pictures.h"
#include "nodes/logic/logic.h"
#include "nodes/transform/transform.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

namespace fs = std::filesystem;
using runtime::NodeContext;

namespace {

// Serves both as the option text in the spec and as the value rebuild compares with; any other
// output text means the flat view.
constexpr std::string_view kLensMode = "lens distortion removed";
// Photos decoded at once while the block is built: a folder of large photos must not hold
// every decoded picture in memory at the same time.
constexpr size_t kPhotosAtOnce = 4;

// Outcome for one photo. With read_error set, the build stops; with neither an error nor corners,
// the picture was read but the board wasn't found in it.
struct PhotoRecord {
  fs::path path;
  std::optional<std::string> read_error;
  uint32_t width = 0, height = 0;
  std::optional<geometry::BoardCorners> corners;
};

// A photo whose board was found. Its position in the node's list is also the index of its pose in
// the fit.
struct UsedPhoto {
  fs::path path;
  geometry::BoardCorners corners;
};

std::string file_name(const fs::path& p) { return display_path(p.filename()); }

// Compares the files themselves, so a link and its target match. When the system can't tell, for
// example because a file doesn't exist, the path spelling decides.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool eq = fs::equivalent(a, b, ec);
  return ec ? a == b : eq;
}

// Packed RGB of any picture layout.
std::vector<uint8_t> picture_rgb(const media::Picture8& pic) {
  const size_t n = size_t(pic.width) * pic.height;
  const unsigned ch = media::channel_count(pic.layout);
  // Layouts other than these two repeat their first sample in all three channels. An alpha sample
  // is stepped over through ch and never copied.
  const bool colour = pic.layout == media::SampleLayout::Rgb || pic.layout == media::SampleLayout::Rgba;
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = pic.samples.data() + i * ch;
    rgb[i * 3] = p[0];
    rgb[i * 3 + 1] = colour ? p[1] : p[0];
    rgb[i * 3 + 2] = colour ? p[2] : p[0];
  }
  return rgb;
}

// Looks at the folder itself, not its subfolders. Failing to open it is an error, but a failure
// while moving through it ends the list with what was found so far.
std::vector<fs::path> list_photos(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error(fmt::format("can't open {}", display_path(folder)), std::system_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string ext = it->path().extension().string();
    // Changes ASCII letters only and doesn't depend on the locale: 'J' is 74, plus 32 gives 106,
    // 'j', so ".JPG" matches ".jpg".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".tif" || ext == ".tiff")
      out.push_back(it->path());
  }
  // A directory is read in no set order. Sorting makes the first photo, which is the default work
  // surface, the same on each build.
  std::sort(out.begin(), out.end());
  return out;
}

// Works through the paths in groups, so ten photos are read as 4, 4 and 2. Each worker writes only
// to the record of its own photo, which needs no lock and keeps the results in path order
// whichever photo finishes first.
std::vector<PhotoRecord> search_photos(const std::vector<fs::path>& paths, size_t cols, size_t rows) {
  std::vector<PhotoRecord> records(paths.size());
  for (size_t start = 0; start < paths.size(); start += kPhotosAtOnce) {
    const size_t end = std::min(paths.size(), start + kPhotosAtOnce);
    parallel_for(end - start, 1, [&](size_t b, size_t e) {
      for (size_t i = start + b; i < start + e; ++i) {
        PhotoRecord& r = records[i];
        r.path = paths[i];
        try {
          const media::Picture8 pic = media::read_picture(paths[i]);
          r.width = pic.width;
          r.height = pic.height;
          r.corners = geometry::find_board_corners(picture_gray(pic), cols, rows);
        } catch (const std::exception& e) {
          // Kept as text so the exception doesn't leave the worker; the builder raises it later,
          // for the first failing photo in path order.
          r.read_error = e.what();
        }
      }
    });
  }
  return records;
}

// The grid's board points for its corners, row-major.
std::vector<geometry::Point2d> board_points(const geometry::BoardCorners& c, double square) {
  std::vector<geometry::Point2d> out;
  out.reserve(c.cols * c.rows);
  // The corner in column i and row j lands at index j * cols + i, with the first corner as origin.
  // With squares of 10, column 2 of row 1 is at (20, 10). The solver and the check pictures pair
  // these with the found corners by index, so the order must stay the same as theirs.
  for (size_t j = 0; j < c.rows; ++j)
    for (size_t i = 0; i < c.cols; ++i) out.emplace_back(double(i) * square, double(j) * square);
  return out;
}

// Points off the picture are dropped, so marks near an edge are cut off instead of writing outside
// the buffer.
void put(std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int64_t x, int64_t y, const uint8_t (&c)[3]) {
  if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) return;
  std::copy_n(c, 3, rgb.data() + (size_t(y) * w + size_t(x)) * 3);
}

// A run of points from (x0, y0) to (x1, y1); each drawn as one pixel or a 3 x 3 square.
void draw_line(std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, double x0, double y0, double x1, double y1,
               const uint8_t (&c)[3], bool thick) {
  // The longer of the two spans, rounded up, so neighbouring points are at most one pixel apart on
  // either axis. From (0, 0) to (6, 3) n is 6, giving seven points that move by 1 across and 0.5
  // down. The minimum of 1 avoids dividing by zero when both ends coincide.
  const double n = std::max(1.0, std::ceil(std::max(std::abs(x1 - x0), std::abs(y1 - y0))));
  const auto steps = saturating_cast<int64_t>(n);
  for (int64_t i = 0; i <= steps; ++i) {
    const auto px = round_saturate<int64_t>(x0 + (x1 - x0) * double(i) / n);
    const auto py = round_saturate<int64_t>(y0 + (y1 - y0) * double(i) / n);
    if (!thick) {
      put(rgb, w, h, px, py, c);
      continue;
    }
    for (int64_t dy = -1; dy <= 1; ++dy)
      for (int64_t dx = -1; dx <= 1; ++dx) put(rgb, w, h, px + dx, py + dy, c);
  }
}

// The first four fields are the key the map was built for, the rest is the result. An empty map
// means nothing has been built yet.
struct MapCache {
  std::string output;
  int64_t max_side = 0;
  uint32_t in_width = 0, in_height = 0;
  geometry::SourceMap map;
  geometry::MapTiles tiles;  // what each frame reads in place of most of the map
  uint32_t out_width = 0, out_height = 0;
  bool flat = false;
  // Board units per output pixel. Set and read only in the flat view, so a value left from an
  // earlier flat view does no harm in lens mode.
  double pixel_size = 1;
};

// build_calibrate fills the public fields before the node runs, and the node doesn't change them
// afterwards. The surface field indexes both the used photos and the fitted poses, so it must stay
// below the length of each.
class CalibrateNode final : public runtime::Node {
 public:
  std::vector<UsedPhoto> used;
  geometry::Calibration fit;
  uint32_t photo_width = 0, photo_height = 0;
  size_t surface = 0;
  double square_size = 1;
  std::string unit;
  std::string summary;

  void run(NodeContext& ctx) override {
    // Sent once per run, ahead of the first frame, because the checks depend only on the build and
    // not on the frames.
    if (auto it = ctx.outputs.find("check"); it != ctx.outputs.end() && !it->second.empty()) send_checks(ctx);
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void send_checks(NodeContext& ctx) {
    static constexpr uint8_t kGreen[3] = {40, 220, 90};
    static constexpr uint8_t kRed[3] = {255, 60, 60};
    for (size_t k = 0; k < used.size(); ++k) {
      media::Picture8 pic;
      try {
        // Read from disk again, since the build keeps the corners but not the decoded pictures.
        pic = media::read_picture(used[k].path);
      } catch (const std::exception&) {
        continue;  // gone since the build: the others keep their numbers
      }
      std::vector<uint8_t> rgb = picture_rgb(pic);
      const uint32_t w = pic.width, h = pic.height;
      // Half the length of a mark, growing with the photo: 3000 pixels on the long side give 10,
      // while 600 would give 2 and is raised to 3.
      const double r = std::max(double(std::max(w, h)) / 300.0, 3.0);
      const auto& pts = used[k].corners.points;
      const auto board = board_points(used[k].corners, square_size);
      for (size_t i = 0; i < std::min(pts.size(), board.size()); ++i) {
        const auto [x, y] = pts[i];
        draw_line(rgb, w, h, x - r, y, x + r, y, kGreen, true);
        draw_line(rgb, w, h, x, y - r, x, y + r, kGreen, true);
        // Where the fitted camera and this photo's pose place the same corner. The gap between the
        // green plus (found) and the red cross (fitted) shows the fit error there.
        const auto [px, py] = geometry::project_board_point(fit.camera, fit.poses[k], board[i].first, board[i].second);
        draw_line(rgb, w, h, px - r, py - r, px + r, py + r, kRed, false);
        draw_line(rgb, w, h, px - r, py + r, px + r, py - r, kRed, false);
      }
      Frame f = Frame::make("calibration", k, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
      ctx.send("check", Packet(std::move(f).with_picture_name(share_text(file_name(used[k].path)))));
    }
  }

  void rebuild(NodeContext& ctx, const std::string& output, int64_t max_side, uint32_t w, uint32_t h) {
    // The fit is in pixels of the photos, and frames may have another size, so focal lengths and
    // centre are rescaled for each axis.
    const double sx = double(w) / double(photo_width), sy = double(h) / double(photo_height);
    geometry::CameraModel cam = fit.camera;
    cam.fx *= sx;
    cam.fy *= sy;
    // Pixel centres lie on whole numbers, so the picture's edge is at -0.5; the half pixel is
    // added before scaling and taken off after. For photos 2000 wide and frames 1000 wide, a
    // centre of 999.5 becomes 1000 * 0.5 - 0.5 = 499.5, again the exact middle. Plain scaling
    // would give 499.75.
    cam.cx = (cam.cx + 0.5) * sx - 0.5;
    cam.cy = (cam.cy + 0.5) * sy - 0.5;
    cache_.output = output;
    cache_.max_side = max_side;
    cache_.in_width = w;
    cache_.in_height = h;
    if (output == kLensMode) {
      cache_.flat = false;
      cache_.map = geometry::lens_map(cam, w, h);
      // The second argument is the width of the map, the last two the size of the picture read
      // through it. In this mode they agree; in the flat view the map has its own width.
      cache_.tiles = geometry::map_tiles(cache_.map, w, w, h);
      cache_.out_width = w;
      cache_.out_height = h;
      return;
    }
    const UsedPhoto& sp = used[surface];
    const geometry::BoardPose& pose = fit.poses[surface];
    // The span between the outermost inner corners, one square less than their count: 9 x 6
    // corners with squares of 10 cover 80 x 50.
    const double bw = double(sp.corners.cols - 1) * square_size, bh = double(sp.corners.rows - 1) * square_size;
    const auto side = saturating_cast<uint32_t>(std::max<int64_t>(max_side, 1));
    // Takes the rescaled camera but the pose as fitted: the pose says where the board lay in front
    // of the camera, which doesn't depend on the picture size.
    const geometry::FlatView view = geometry::flat_view_scale(cam, pose, w, h, bw, bh, side);
    cache_.flat = true;
    cache_.map = geometry::flat_view_map(cam, pose, view);
    cache_.tiles = geometry::map_tiles(cache_.map, view.width, w, h);
    cache_.out_width = view.width;
    cache_.out_height = view.height;
    cache_.pixel_size = view.scale;
    ctx.log_info(fmt::format("Flat view {}\u00d7{} \u00b7 1 px = {:.4f} {} \u00b7 {}", view.width, view.height, view.scale,
                             unit, summary));
  }

  void step(NodeContext& ctx, const Frame& frame) {
    const std::string output = ctx.text("output");
    const int64_t max_side = ctx.integer("max_side");
    // The map depends on the settings and the input size, so a change in any of them must rebuild
    // it before the frame is read through it.
    if (cache_.map.empty() || cache_.output != output || cache_.max_side != max_side ||
        cache_.in_width != frame.width || cache_.in_height != frame.height)
      rebuild(ctx, output, max_side, frame.width, frame.height);
    // A packed RGB frame is read where it lies; others are converted first.
    const size_t rgb_size = size_t(frame.width) * frame.height * 3;
    // Declared outside the branch because rgb may point into it and is used until undistort_image
    // returns.
    PixelBytes converted;
    std::span<const uint8_t> rgb;
    if (frame.format == PixelFormat::Rgb8 && frame.is_packed() && frame.bytes().size() >= rgb_size) {
      rgb = frame.bytes().first(rgb_size);
    } else {
      converted = imaging::frame_rgb_bytes(frame);
      rgb = converted;
    }
    PixelBytes out = geometry::undistort_image(rgb, frame.width, frame.height, cache_.map, cache_.tiles);
    Frame f = Frame::derive_packed(frame, cache_.out_width, cache_.out_height, PixelFormat::Rgb8, std::move(out));
    // Only the flat view has one pixel size for the whole picture, so lens mode clears the field
    // and later blocks get no measure from here.
    if (cache_.flat)
      f.calibration = PixelCalibration{cache_.pixel_size, share_text(unit)};
    else
      f.calibration.reset();
    ctx.send("frames", Packet(std::move(f)));
    const auto now = std::chrono::steady_clock::now();
    // At most one message every half second; the first frame passes because no time is stored yet.
    // The flat view logs from rebuild instead, once per map.
    if (!last_status_ || now - *last_status_ >= std::chrono::milliseconds(500)) {
      last_status_ = now;
      if (!cache_.flat) ctx.log_info(fmt::format("Lens distortion removed \u00b7 {}", summary));
    }
  }

  MapCache cache_;
  std::optional<std::chrono::steady_clock::time_point> last_status_;
};

// Settings are checked before the slow photo search. An unreadable photo or one of another size
// stops the build, while a photo without a visible board is only named in the summary, as long as
// another one shows the board.
std::unique_ptr<runtime::Node> build_calibrate(runtime::BuildContext& b) {
  const runtime::ParamView& v = b.view();
  if (trim_unicode(v.text("photos")).empty()) throw Error("choose the folder with the checkerboard photos");
  const int64_t across = v.integer("squares_across"), down = v.integer("squares_down");
  // The search looks for inner corners, one fewer than the squares each way: a board of 10 x 7
  // squares has 9 x 6.
  const size_t a = size_t(std::max<int64_t>(across - 1, 1)), bb = size_t(std::max<int64_t>(down - 1, 1));
  std::optional<fs::path> surface;
  if (!trim_unicode(v.text("surface")).empty()) surface = b.path_param("surface");
  const fs::path folder = b.path_param("photos");
  const double square = v.number("square_size");

  std::vector<fs::path> paths = list_photos(folder);
  // Another spelling of a listed photo (a link, "./", a relative path) is the same file.
  if (surface && std::none_of(paths.begin(), paths.end(), [&](const fs::path& p) { return same_file(p, *surface); }))
    paths.insert(paths.begin(), *surface);
  // Tested after the surface photo was added, so that photo alone is enough even when the folder
  // holds none.
  if (paths.empty()) throw Error(fmt::format("no photos in {}", display_path(folder)));

  const std::vector<PhotoRecord> records = search_photos(paths, a, bb);

  auto node = std::make_unique<CalibrateNode>();
  std::vector<std::string> not_found;
  bool have_size = false;
  for (const PhotoRecord& r : records) {
    if (r.read_error)
      throw Error(fmt::format("can't read {}", file_name(r.path)), std::runtime_error(*r.read_error));
    // The first record sets the size for all, whether or not its board was found. A surface photo
    // from outside the folder was put in front, so in that case it sets the size.
    if (!have_size) {
      node->photo_width = r.width;
      node->photo_height = r.height;
      have_size = true;
    } else if (r.width != node->photo_width || r.height != node->photo_height) {
      throw Error(fmt::format("{} is {}\u00d7{}, the others {}\u00d7{}: all photos must come from the camera at the same size",
                              file_name(r.path), r.width, r.height, node->photo_width, node->photo_height));
    }
    if (r.corners)
      node->used.push_back({r.path, *r.corners});
    else
      not_found.push_back(file_name(r.path));
  }
  if (node->used.empty())
    throw Error(fmt::format("the {}\u00d7{} inner corners of a {}\u00d7{} board weren't found in any photo: check "
                            "Squares across and down, and that the whole board is in view and sharp",
                            a, bb, across, down));
  if (surface) {
    // Searches the used photos rather than all paths, because the surface needs a fitted pose.
    // Without a surface setting the index stays 0, the first photo in which the board was found.
    const auto it = std::find_if(node->used.begin(), node->used.end(),
                                 [&](const UsedPhoto& p) { return same_file(p.path, *surface); });
    if (it == node->used.end()) throw Error(fmt::format("the board wasn't found in {}", display_path(*surface)));
    node->surface = size_t(it - node->used.begin());
  }

  std::vector<geometry::CalibrationPhoto> photos;
  // Added in the order of the used list, which is what lets pose k be read as the pose of used
  // photo k.
  for (const UsedPhoto& p : node->used) photos.push_back({board_points(p.corners, square), p.corners.points});
  auto fit = geometry::solve_calibration(photos, node->photo_width, node->photo_height);
  if (!fit) throw Error("the lens could not be fitted to these photos");
  node->fit = std::move(*fit);
  node->square_size = square;
  node->unit = std::string(trim_unicode(v.text("unit")));
  // Must follow the move into node->fit, since the fit error and model type are read from there.
  node->summary = calibration_summary(node->used.size(), not_found, node->fit.rms, !node->fit.full_model);
  b.log(runtime::LogLevel::Info, node->summary);
  return node;
}

}  // namespace

// Names at most three of the photos without a board, and adds the ellipsis exactly when some are
// left out: five missing give the count 5, three names and the ellipsis.
std::string calibration_summary(size_t used, const std::vector<std::string>& not_found, double rms, bool simple) {
  std::string missing;
  if (!not_found.empty()) {
    std::string names;
    for (size_t i = 0; i < std::min<size_t>(3, not_found.size()); ++i) names += (i ? ", " : "") + not_found[i];
    missing = fmt::format(" \u00b7 board not found in {} ({}{})", not_found.size(), names,
                          not_found.size() >= 4 ? ", \u2026" : "");
  }
  return fmt::format("{} used{} \u00b7 fit error {:.2f} px{}{}", count_text(used, "photo", "photos"), missing, rms,
                     rms > 1.0 ? " \u2014 high: check the square counts, blurry photos, or a board that isn't flat" : "",
                     simple ? " (one or two photos: centre fixed, simple distortion; 10+ photos fit the lens fully)"
                            : "");
}

// Only the output and max_side settings are marked hot, matching step, which reads them for each
// frame. The others feed the photo search and the fit, so they are used only at build time.
NodeSpec transform_calibrate_spec() {
  return transform_spec_base(
             "transform.calibrate", "Calibrate Camera",
             "From photos of a checkerboard: remove lens distortion, or see the work surface from straight above, "
             "measured in mm")
      .output(PortSpec::optional("check", PortKind::Frame))
      .param(ParamSpec::path("photos", "Checkerboard photos", "", true)
                 .help("A folder of photos of a printed checkerboard taken with this camera and lens: 10\u201320 from "
                       "different angles and places for the lens, or one lying flat where the parts lie for a flat "
                       "view only"))
      .param(ParamSpec::integer("squares_across", "Squares across", 10, 3, 100)
                 .help("Count squares, not corners; the photos may show the board either way round"))
      .param(ParamSpec::integer("squares_down", "Squares down", 7, 3, 100)
                 .help("Use a board with one count odd and one even, so it can't be read upside down"))
      .param(ParamSpec::number("square_size", "Square size", 10, 0.001, 1000000, 0.001)
                 .help("Measured on the print, in the unit below"))
      .param(ParamSpec::text("unit", "Unit", "mm"))
      .param(ParamSpec::path("surface", "Board on the work surface", "", false)
                 .extensions({"jpg", "jpeg", "png", "bmp", "tif", "tiff"})
                 .help("A photo with the board lying where the parts lie, for the flat view; empty = the first "
                       "photo by name"))
      .param(ParamSpec::select("output", "Output", "flat view of the work surface",
                               {"flat view of the work surface", std::string(kLensMode)})
                 .help("flat view: the work surface from straight above, every pixel the same size, so Caliper, Blob "
                       "Analysis and the other measuring blocks report in your unit \u00b7 lens distortion removed: "
                       "straight lines stay straight, the view is unchanged otherwise")
                 .hot())
      .param(ParamSpec::integer("max_side", "Flat view at most (px)", 2000, 200, 8000)
                 .help("Wider or taller flat views get bigger pixels")
                 .hot());
}

runtime::NodeKind transform_calibrate_kind() {
  return runtime::NodeKind::make(transform_calibrate_spec(), &build_calibrate);
}

}  // namespace zorq::nodes
