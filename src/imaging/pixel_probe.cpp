/*
 * Turns fractional positions on a picture into readings in the picture's own units. Both probes
 * map fractions to pixel indexes with axis_index, cut out just the pixel or rectangle they need as
 * a small frame, and pass that to channel_values, which yields either 8-bit values or Gray16 codes
 * with their scale. The area probe then flattens the channel to floats through channel_f32 before
 * gathering its statistics.
 */
#include "imaging/pixel_probe.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/numeric.h"
#include "imaging/colour.h"
#include "imaging/crop_rotate.h"
#include "imaging/pixel_math.h"

namespace zorq::imaging {
namespace {

// The pixel or cell index of a fraction of an axis of length n (n >= 1).
uint32_t axis_index(double f, uint32_t n) {
  // Positions outside the picture land on its border pixels. With n = 4, 0.5 gives index 2, while
  // 1.0 gives 4 and needs the cap to 3.
  f = std::clamp(f, 0.0, 1.0);
  return std::min(saturating_cast<uint32_t>(std::floor(f * double(n))), n - 1);
}

// A 1x1 frame of one pixel, keeping the format and value scale.
Frame one_pixel(const Frame& frame, uint32_t x, uint32_t y) {
  // x and y must already be inside the frame, as axis_index ensures, since the copy has no bounds
  // check of its own.
  const size_t bpp = bytes_per_pixel(frame.format);
  std::vector<uint8_t> px(bpp);
  std::memcpy(px.data(), frame.row(y).data() + size_t(x) * bpp, bpp);
  return Frame::derive(frame, 1, 1, bpp, frame.format, own_pixels(std::move(px)));
}

// Empty for 8-bit channels and for a scale that carries no unit.
std::string unit_of(const ChannelValues& c) {
  const auto* w = c.wide();
  return w && w->scale.unit ? *w->scale.unit : std::string();
}

}  // namespace

ChannelValues channel_values(const Frame& frame, std::string_view name) {
  if (frame.format == PixelFormat::Gray16) {
    ChannelValues::Wide w;
    w.values = frame.gray16_values().value_or(std::vector<uint16_t>{});
    // A Gray16 frame without a scale of its own gets the default one for 16 bits, so callers can
    // apply gain and offset unconditionally.
    w.scale = frame.value_scale.value_or(ValueScale::make(16));
    return {std::move(w)};
  }
  if (name == "luma") return {luma(frame)};
  Gray g;
  g.width = frame.width;
  g.height = frame.height;
  g.pixels = colour_channel(frame_rgb_bytes(frame), name);
  return {std::move(g)};
}

std::vector<float> channel_f32(const ChannelValues& channel) {
  if (const auto* b = channel.byte()) {
    std::vector<float> out(b->pixels.size());
    const uint8_t* s = b->pixels.data();
    detail::for_pixel_runs(out.size(), [&](size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) out[i] = float(s[i]);
    });
    return out;
  }
  const auto& w = *channel.wide();
  std::vector<float> out(w.values.size());
  const double gain = w.scale.gain, offset = w.scale.offset;
  const uint16_t* s = w.values.data();
  detail::for_pixel_runs(out.size(), [&](size_t i0, size_t i1) {
    // The scaling runs in double and is rounded to float once, at the end.
    for (size_t i = i0; i < i1; ++i) out[i] = float(double(s[i]) * gain + offset);
  });
  return out;
}

PixelReading probe_pixel_value(const Frame& frame, double x, double y) {
  if (frame.width == 0 || frame.height == 0) throw Error("the picture has no pixels to probe");
  PixelReading r;
  r.width = frame.width;
  r.height = frame.height;
  r.x = axis_index(x, frame.width);
  r.y = axis_index(y, frame.height);
  // The same rules as for the whole frame, applied to the one pixel that is read.
  const Frame px = one_pixel(frame, r.x, r.y);
  const Frame display = px.to_display_rgb8();
  const uint8_t* shown = display.row(0).data();
  r.rgb = {shown[0], shown[1], shown[2]};
  const ChannelValues c = channel_values(px, "luma");
  if (const auto* b = c.byte()) {
    r.value = double(b->pixels[0]);
  } else {
    const auto& w = *c.wide();
    r.raw = w.values[0];
    // Kept in double, so it can differ in the last digits from the float values behind the area
    // statistics.
    r.value = double(w.values[0]) * w.scale.gain + w.scale.offset;
    r.unit = unit_of(c);
  }
  return r;
}

std::optional<AreaStats> probe_area_stats(const Frame& frame, double from_x, double from_y, double to_x, double to_y) {
  const uint32_t W = frame.width, H = frame.height;
  if (W == 0 || H == 0) return std::nullopt;
  // Sorting the corners first keeps x0 <= x1 and y0 <= y1, so the unsigned sizes below cannot
  // wrap. Both ends are inclusive: for W = 10, 0.25 to 0.75 gives 2 and 7, a crop 6 wide, reported
  // as 2 to 8.
  const uint32_t x0 = axis_index(std::min(from_x, to_x), W), x1 = axis_index(std::max(from_x, to_x), W);
  const uint32_t y0 = axis_index(std::min(from_y, to_y), H), y1 = axis_index(std::max(from_y, to_y), H);

  // Only the rectangle is converted; crop keeps Gray16 codes and scale, and an 8-bit crop
  // has the same luma per pixel.
  const Frame area = crop_frame(frame, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  const ChannelValues c = channel_values(area, "luma");
  const std::vector<float> values = channel_f32(c);
  if (values.empty()) return std::nullopt;

  AreaStats st;
  st.rect = {x0, y0, x1 + 1, y1 + 1};
  st.pixels = values.size();
  st.unit = frame.format == PixelFormat::Gray16 ? unit_of(c) : std::string();
  double mn = values[0], mx = values[0], sum = 0.0;
  for (float v : values) {
    mn = std::min(mn, double(v));
    mx = std::max(mx, double(v));
    sum += double(v);
  }
  const double n = double(values.size());
  const double mean = sum / n;
  double sq = 0.0;
  // A second pass, because the mean must be known first; dividing by n gives the population
  // deviation.
  for (float v : values) sq += (double(v) - mean) * (double(v) - mean);
  st.min = mn;
  st.max = mx;
  st.mean = mean;
  st.std = std::sqrt(sq / n);
  // The tiny lower limit avoids 0 / 0 on a flat area, whose pixels then all fall in bin 0.
  const double span = std::max(mx - mn, 2.220446049250313e-16);
  for (float v : values) {
    const double bin = std::floor((double(v) - mn) / span * 32.0);
    // The maximum itself computes to bin 32 and is folded into the last one, 31.
    st.histogram[std::min<size_t>(saturating_cast<size_t>(bin), 31)] += 1;
  }
  return st;
}

}  // namespace zorq::imaging
