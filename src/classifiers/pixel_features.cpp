/*
 * Turns interleaved 8-bit pixels into float planes, turns those into one feature plane per filter
 * and scale, and reads the scales a user types. Data runs from forest_input_planes into
 * forest_feature_stack, which calls scale_block for each scale in parallel and joins the blocks in
 * scale order. Stack and forest_feature_names must keep the same order, since a feature is known
 * by its position alone. parse_forest_scales throws on text it can't use, and scale_text writes
 * scales alike in names and messages.
 */
#include "classifiers/pixel_features.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/pool.h"
#include "imaging/blur.h"

namespace zorq::classifiers {

ForestInput forest_input_planes(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, size_t stride,
                                size_t bytes_per_pixel, bool colour) {
  ForestInput in;
  in.width = width;
  in.height = height;
  const size_t n = size_t(width) * height;
  in.luma.resize(n);
  // Without colour these planes stay empty, which is what has_colour tests; a picture of no pixels
  // therefore counts as having no colour.
  if (colour) {
    in.red.resize(n);
    in.green.resize(n);
    in.blue.resize(n);
  }
  // The last row needs its pixels but not its padding: 10x4 pixels of 3 bytes at stride 32 need 3
  // * 32 + 30 = 126 bytes. Testing n first keeps height - 1 from wrapping at height 0.
  if (n > 0 && bytes.size() < (height - 1) * stride + size_t(width) * bytes_per_pixel)
    throw Bug(fmt::format("forest_input_planes: {}x{} pixels need more than {} bytes", width, height, bytes.size()));
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* row = bytes.data() + y * stride;
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* px = row + x * bytes_per_pixel;
      const float r = float(px[0]) / 255.f, g = float(px[1]) / 255.f, b = float(px[2]) / 255.f;
      const size_t i = y * width + x;
      // Float addition depends on its order, so regrouping these terms can change the last bits of
      // every feature built on luma.
      in.luma[i] = (0.299f * r + 0.587f * g) + 0.114f * b;
      if (colour) {
        in.red[i] = r;
        in.green[i] = g;
        in.blue[i] = b;
      }
    }
  }
  return in;
}

namespace {

// Smoothed, Edges, Blobs, Bright ridges, Dark ridges (and the smoothed colours) of one scale.
std::vector<FloatPlane> scale_block(float sigma, const ForestInput& in) {
  const size_t w = in.width, h = in.height;
  std::vector<FloatPlane> block;
  block.reserve(features_per_scale(in.has_colour()));
  block.push_back(imaging::gaussian_blur(in.luma, w, h, sigma));
  const float* L = block[0].data();
  FloatPlane edges(w * h), blobs(w * h), bright(w * h), dark(w * h);
  const float s1 = sigma, s2 = sigma * sigma;
  // Chunks read the finished blur and write only their own rows, so the order they run in doesn't
  // matter.
  parallel_for(h, rows_per_chunk(w), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      // Neighbours beyond the border repeat the border pixel, here and for xm and xp.
      const float* up = L + (y > 0 ? y - 1 : 0) * w;
      const float* row = L + y * w;
      const float* down = L + std::min(y + 1, h - 1) * w;
      for (size_t x = 0; x < w; ++x) {
        const size_t xm = x > 0 ? x - 1 : 0, xp = std::min(x + 1, w - 1);
        const float c = row[x];
        const float gx = (row[xp] - row[xm]) * 0.5f;
        const float gy = (down[x] - up[x]) * 0.5f;
        const float dxx = (row[xp] - 2.f * c) + row[xm];
        const float dyy = (down[x] - 2.f * c) + up[x];
        const float dxy = (((down[xp] - down[xm]) - up[xp]) + up[xm]) * 0.25f;
        const float edge = std::sqrt(gy * gy + gx * gx);
        const float lap = dxx + dyy;
        // hh - r and hh + r are the eigenvalues of the matrix of second differences, the weakest
        // and strongest curvature in any direction. A bright vertical line with row values 1, 3, 1
        // has dxx = -4 and dyy = dxy = 0, so hh = -2 and r = 2: bright becomes 4 * s2 and dark 0.
        const float hh = lap * 0.5f;
        const float half = (dxx - dyy) * 0.5f;
        const float r = std::sqrt(dxy * dxy + half * half);
        const size_t i = y * w + x;
        // First differences are multiplied by sigma and second ones by its square, to keep
        // responses comparable between scales.
        edges[i] = s1 * edge;
        blobs[i] = s2 * lap;
        bright[i] = -(s2 * (hh - r));
        dark[i] = s2 * (hh + r);
      }
    }
  });
  block.push_back(std::move(edges));
  block.push_back(std::move(blobs));
  block.push_back(std::move(bright));
  block.push_back(std::move(dark));
  if (in.has_colour()) {
    block.push_back(imaging::gaussian_blur(in.red, w, h, sigma));
    block.push_back(imaging::gaussian_blur(in.green, w, h, sigma));
    block.push_back(imaging::gaussian_blur(in.blue, w, h, sigma));
  }
  return block;
}

}  // namespace

std::vector<FloatPlane> forest_feature_stack(std::span<const float> scales, const ForestInput& input) {
  std::vector<std::vector<FloatPlane>> blocks(scales.size());
  // Each task fills only its own blocks[i]; joining them afterwards keeps the feature order
  // independent of thread timing.
  parallel_for(scales.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) blocks[i] = scale_block(scales[i], input);
  });
  std::vector<FloatPlane> stack;
  stack.reserve(feature_count(scales.size(), input.has_colour()));
  stack.push_back(input.luma);
  for (auto& block : blocks)
    for (auto& plane : block) stack.push_back(std::move(plane));
  return stack;
}

std::string scale_text(float scale) {
  if (!std::isfinite(scale)) return format_plain_number(double(scale));
  char buf[64];
  // The shortest digits that give back this float are read again as a double, so 0.7f prints as
  // 0.7 and not as 0.699999988.
  const auto r = std::to_chars(buf, buf + sizeof buf, scale);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return format_plain_number(d);
}

std::string feature_name(std::string_view kind, float scale) {
  return fmt::format("{} \u03c3{}", kind, scale_text(scale));
}

std::vector<std::string> forest_feature_names(const FeatureSet& features) {
  std::vector<std::string> names{"Intensity"};
  for (float s : features.scales) {
    for (const char* kind : {"Smoothed", "Edges", "Blobs", "Bright ridges", "Dark ridges"})
      names.push_back(feature_name(kind, s));
    if (features.colour)
      for (const char* kind : {"Red", "Green", "Blue"}) names.push_back(feature_name(kind, s));
  }
  return names;
}

namespace {

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal 32-bit float with optional sign, fraction and exponent; "inf" and "NaN" read as
// themselves; values beyond the float range saturate to infinity or zero.
std::optional<float> read_f32(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes a minus itself, so without this test "--1" would pass as 1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  float v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  // from_chars leaves v untouched when out of range; strtof gives the saturated value but needs a
  // terminated string, hence the copy.
  if (r.ec == std::errc::result_out_of_range) {
    const std::string copy(body);
    v = std::strtof(copy.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

std::vector<float> parse_forest_scales(std::string_view text) {
  std::vector<float> scales;
  size_t i = 0;
  while (i <= text.size()) {
    // Tabs and line breaks are trimmed from a piece but don't split it: two numbers with only a
    // tab between them are one piece and are refused.
    size_t j = text.find_first_of(" ,;", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = text.substr(i, j - i);
    while (!piece.empty() && is_trim_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_trim_space(piece.back())) piece.remove_suffix(1);
    i = j + 1;
    if (piece.empty()) continue;
    const auto v = read_f32(piece);
    if (!v) throw Error(fmt::format("'{}' is not a number (scales look like 0.7, 1.6, 3.5)", piece));
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(*v >= 0.3f && *v <= 20.f)) throw Error(fmt::format("scale {} is outside 0.3\u201320 px", scale_text(*v)));
    if (std::find(scales.begin(), scales.end(), *v) == scales.end()) scales.push_back(*v);
  }
  if (scales.empty()) throw Error("give at least one scale, e.g. 0.7, 1.6, 3.5");
  std::sort(scales.begin(), scales.end());
  return scales;
}

}  // namespace zorq::classifiers
