// The "paths" picture of Line Crossing.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/numeric.h"
#include "imaging/draw.h"
#include "imaging/preview.h"
#include "nodes/logic/line_crossing.h"

namespace zorq::nodes {

namespace {

using Pt = std::array<double, 2>;

// Packs red into the lowest byte, then green, then blue.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r + g * 256 + b * 65536; }
constexpr uint32_t kYellow = rgb(255, 220, 0);
constexpr uint32_t kGreen = rgb(60, 230, 110);
constexpr uint32_t kRed = rgb(255, 70, 70);
constexpr int kLabelTries = 40;

// Golden-angle hues, brightened so that paths show on dark pictures; id 0 black.
uint32_t track_colour(uint64_t id) {
  if (id == 0) return 0;
  // Id 3 gives 412.524 mod 360 = 52.524 degrees, so sector is 0.8754 and the colour is r = 1, g =
  // 0.8754, b = 0. After the scaling below, which maps 0..1 to 60..240, that is (240, 217, 60).
  const double hue = std::fmod(double(id) * 137.508, 360.0);
  const double sector = hue / 60.0;
  const double x = 1.0 - std::fabs(std::fmod(sector, 2.0) - 1.0);
  double r = 0, g = 0, b = 0;
  switch (int(sector) % 6) {
    case 0: r = 1, g = x; break;
    case 1: r = x, g = 1; break;
    case 2: g = 1, b = x; break;
    case 3: g = x, b = 1; break;
    case 4: r = x, b = 1; break;
    default: r = 1, b = x; break;
  }
  auto channel = [](double c) { return uint32_t(std::clamp(c * 180.0 + 60.0, 0.0, 255.0)); };
  return rgb(channel(r), channel(g), channel(b));
}

// Boxes from a detector may hold any float; NaN lands at 0.
int64_t pixel(double v) { return saturating_cast<int64_t>(std::floor(v)); }

struct Rect {
  double x0, y0, x1, y1;
  bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

}  // namespace

Frame LineCounter::draw(const Frame& frame, const DetectionSet* set) const {
  std::vector<Detection> boxes;
  if (set) {
    // The set may have been measured on a picture of another size: with a set 640 wide and a frame
    // 1280 wide, fx is 2 and x = 100 becomes 200. A size of 0 is taken as 1.
    const float fx = float(frame.width) / float(set->width == 0 ? 1 : set->width);
    const float fy = float(frame.height) / float(set->height == 0 ? 1 : set->height);
    boxes = scaled_detections(set->detections, fx, fy);
  }
  imaging::RgbImage img = imaging::render_preview(frame, boxes, false, 0);
  const size_t W = img.width;
  const size_t H = img.height;
  // Base unit for line widths, text size and label spacing, so that marks grow with the picture: 6
  // for a longer side of 1920, and never below 2.
  const uint32_t t = std::max<uint32_t>(2, uint32_t(std::max(W, H) / 280));
  const double td = t;

  const Pt p1{double(s_.p1.x) * double(W), double(s_.p1.y) * double(H)};
  const Pt p2{double(s_.p2.x) * double(W), double(s_.p2.y) * double(H)};
  imaging::draw_segment(img.pixels, W, H, p1, p2, kYellow, int64_t(t) + 1);

  for (const auto& [id, path] : paths_) {
    // Unrolls the ring from oldest to newest. With 90 points and head at 10 this gives points 10
    // to 89, then 0 to 9; before the ring is full head is 0 and the second part is empty. Joining
    // them in storage order would draw a stray segment from newest to oldest.
    const auto older = std::span(path.ring).subspan(path.head);
    const auto newer = std::span(path.ring).first(path.head);
    const auto pts = polygon_to_pixels(older, newer, uint32_t(W), uint32_t(H));
    const uint32_t colour = track_colour(id);
    for (size_t i = 1; i < pts.size(); ++i) imaging::draw_segment(img.pixels, W, H, pts[i - 1], pts[i], colour, t);
  }

  for (const Detection& d : boxes) {
    if (!d.track_id) continue;
    imaging::draw_text(img, pixel(d.x1 + td), pixel(d.y1 + td), fmt::format("#{}", *d.track_id),
                       track_colour(*d.track_id), t);
  }

  // Crossing labels step along the line until they clear the ones placed before.
  const double dx = p2[0] - p1[0];
  const double dy = p2[1] - p1[1];
  // The lower bound avoids dividing by zero if the line has no length in pixels.
  const double norm = std::max(std::hypot(dx, dy), 0.000001);
  const double ux = dx / norm;
  const double uy = dy / norm;
  std::vector<Rect> placed;
  for (const Crossing& c : crossings_) {
    const std::string text = fmt::format("{} #{}", c.count, c.track_id);
    const double bw = double(text.size() * 4 + 1) * td;
    const double bh = 7.0 * td;
    const double x = double(c.at.x) * double(W) + 2.0 * td;
    const double y = double(c.at.y) * double(H) - 3.5 * td;
    Rect box{x, y, x + bw, y + bh};
    // Each try is measured from the label's first position, not from the last try. The 39 rounds
    // reach as far as +140t, and the position set in the last round is used without a test, so a
    // crowded line still gets every label, perhaps overlapping.
    for (int k = 0; k < kLabelTries - 1; ++k) {
      if (std::none_of(placed.begin(), placed.end(), [&](const Rect& r) { return r.overlaps(box); })) break;
      // +7t, -7t, +14t, -14t, ...
      const double g = double((k + 2) / 2) * 7.0 * td * (k % 2 == 0 ? 1.0 : -1.0);
      box = Rect{x + ux * g, y + uy * g, x + ux * g + bw, y + uy * g + bh};
    }
    placed.push_back(box);
    // While the track is remembered its count is read live, so its earlier labels turn red too
    // once it crosses a second time.
    const uint64_t track_total = c.track_total != 0 ? c.track_total : crossings_of(c.track_id);
    const double text_y = box.y0 + 3.5 * td - std::floor(7.0 * td / 2.0);
    imaging::draw_text(img, pixel(box.x0), pixel(text_y), text, track_total < 2 ? kGreen : kRed, t);
  }

  imaging::draw_text(img, pixel(2 * td), pixel(2 * td), fmt::format("{}", total()), kYellow, 2 * t);
  return Frame::derive_packed(frame, img.width, img.height, PixelFormat::Rgb8, std::move(img.pixels));
}

}  // namespace zorq::nodes
