/*
 * Filters a picture by the size of its features: the luma goes through a 2D Fourier transform,
 * each frequency is scaled by a mask, and the inverse transform gives a gray picture. The mode
 * decides how filter_mask() builds that mask, from radial curves or from notches at detected
 * peaks. FrequencyNode reads the settings for each picture and calls frequency_filter(), which can
 * also return the unfiltered spectrum as a picture with the removed parts in red. That second
 * picture is made only when the context has a "spectrum" output.
 */
#include "nodes/transform/frequency.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/pool.h"
#include "core/text.h"
#include "imaging/fft.h"
#include "imaging/periodic_filter.h"
#include "imaging/planes.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

constexpr size_t kChunk = 16384;  // values per piece of pool work

constexpr const char* kSmooth = "smooth (remove fine detail)";
constexpr const char* kShading = "remove shading (keep detail)";
constexpr const char* kRange = "keep a size range";
constexpr const char* kPattern = "remove repeating pattern";

// 0.5 where the period 1/r is s pixels, towards 1 below that frequency and 0 above.
float low_pass(float r, float s) {
  // With s = 50, a 100 px period gives t = 0.5 and a factor of 0.996, while a 25 px period gives t
  // = 2 and a factor of 0.004.
  const float t = r * std::max(s, 0.001f);
  const float t2 = t * t, t4 = t2 * t2;
  return 1.0f / (1.0f + t4 * t4);
}

std::vector<float> filter_mask(const imaging::Spectrum& s, const FrequencySettings& settings, size_t& peaks) {
  const float small = settings.small, large = settings.large;
  switch (settings.mode) {
    case FrequencyMode::RemoveShading:
      // One minus the low pass keeps what that would drop. At r = 0 the factor is 0, so the
      // average brightness goes too and frequency_filter() has to restore it.
      return imaging::radial_mask(s, [=](float r) { return 1.0f - low_pass(r, large); });
    case FrequencyMode::SizeRange:
      // With small 3 and large 50, a 10 px period passes almost whole, while a 200 px period is
      // almost gone.
      return imaging::radial_mask(s, [=](float r) { return low_pass(r, small) * (1.0f - low_pass(r, large)); });
    case FrequencyMode::RemovePattern: {
      // Four cycles across the shorter padded side, in cycles per pixel: 4 / 256 = 0.0156, a 64 px
      // period, if that side is 256.
      const float min_radius = 4.0f / float(std::min(s.padded_width, s.padded_height));
      const std::vector<size_t> found = imaging::pattern_peaks(s, min_radius, float(settings.strength));
      peaks = found.size();
      return imaging::notch_mask(s, found, 2.0f);
    }
    case FrequencyMode::Smooth:
      break;
  }
  return imaging::radial_mask(s, [=](float r) { return low_pass(r, small); });
}

// The spectrum picture with removed frequencies tinted red: pw x ph, zero frequency centred.
Frame tinted_spectrum(const imaging::Spectrum& unfiltered, const std::vector<float>& mask, const Frame& parent) {
  const imaging::Gray gray = imaging::spectrum_image(unfiltered);
  const size_t W = gray.width, H = gray.height;
  std::vector<uint8_t> rgb(W * H * 3);
  // Rows are handed out in groups of roughly kChunk pixels, 16 rows at width 1024, and at least
  // one row. Each piece writes its own rows, so no locking is needed.
  parallel_for(H, std::max<size_t>(1, kChunk / std::max<size_t>(W, 1)), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      // The gray picture has the zero frequency in the middle, the mask has it at index 0.
      // Shifting by half maps one to the other: at H = 256, row 128 reads mask row 0.
      const size_t my = (y + H / 2) % H;
      for (size_t x = 0; x < W; ++x) {
        const float a = gray.pixels[y * W + x];
        const float m = std::clamp(mask[my * W + (x + W / 2) % W], 0.0f, 1.0f);
        // Blends by m between plain gray and a red tint: for a = 100, m = 1 gives 100 in every
        // channel and m = 0 gives red 150 and the others 30. The added 90 keeps removed
        // frequencies visible where the spectrum is black.
        const float red = (0.6f * a + 90.0f) * (1.0f - m) + m * a;
        const float other = 0.3f * a * (1.0f - m) + m * a;
        uint8_t* px = &rgb[(y * W + x) * 3];
        px[0] = saturating_cast<uint8_t>(std::clamp(red, 0.0f, 255.0f));
        px[1] = px[2] = saturating_cast<uint8_t>(std::clamp(other, 0.0f, 255.0f));
      }
    }
  });
  return Frame::derive_packed(parent, uint32_t(W), uint32_t(H), PixelFormat::Rgb8, std::move(rgb));
}

class FrequencyNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    const bool with_spectrum = ctx.outputs.count("spectrum") > 0;
    for_each_frame(ctx, "frames", [&](const Frame& frame) {
      FrequencySettings settings;
      settings.small = static_cast<float>(ctx.number("small"));
      settings.large = static_cast<float>(ctx.number("large"));
      settings.mode = frequency_mode(ctx.text("mode"));
      if (settings.mode == FrequencyMode::RemovePattern) settings.strength = ctx.number("strength");
      FrequencyResult r = frequency_filter(frame, settings, with_spectrum);
      ctx.send("frames", Packet(std::move(r.filtered)));
      if (r.spectrum) ctx.send("spectrum", Packet(std::move(*r.spectrum)));
      if (settings.mode == FrequencyMode::RemovePattern)
        ctx.status_line(count_text(r.peaks, "pattern frequency", "pattern frequencies") + " removed");
    });
  }
};

}  // namespace

FrequencyMode frequency_mode(std::string_view text) {
  if (text == kShading) return FrequencyMode::RemoveShading;
  if (text == kRange) return FrequencyMode::SizeRange;
  if (text == kPattern) return FrequencyMode::RemovePattern;
  return FrequencyMode::Smooth;
}

FrequencyResult frequency_filter(const Frame& frame, const FrequencySettings& settings, bool with_spectrum) {
  FrequencyResult out;
  const size_t w = frame.width, h = frame.height;
  // An empty picture takes this path as well, so the mean below never divides by zero.
  if (w * h <= 1) {
    // Only the zero frequency, which every mode keeps (or adds back): nothing to filter, and
    // nothing for the spectrum picture to show.
    out.filtered = frame;
    if (with_spectrum) out.spectrum = Frame::derive_packed(frame, 1, 1, PixelFormat::Rgb8, std::vector<uint8_t>(3, 0));
    return out;
  }
  const imaging::Gray gray = imaging::luma(frame);
  std::vector<float> plane(gray.pixels.begin(), gray.pixels.end());
  // Whole byte values add up exactly until 2^24, about 65,800 white pixels; beyond that the result
  // depends on the order, so splitting this loop over the pool could shift the mean.
  float sum = 0.0f;  // in row order, as 32-bit floats
  for (float v : plane) sum += v;
  const float mean = sum / float(plane.size());

  imaging::Spectrum s = imaging::forward_fft2(plane, w, h);
  std::optional<imaging::Spectrum> unfiltered;
  // Copied before the mask is applied, because the loop below scales s in place.
  if (with_spectrum) unfiltered = s;
  const std::vector<float> mask = filter_mask(s, settings, out.peaks);
  parallel_for(mask.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      // Both parts take the same factor, which changes a frequency's strength and leaves its phase
      // alone.
      s.re[i] *= mask[i];
      s.im[i] *= mask[i];
    }
  });
  const std::vector<float> back = imaging::inverse_fft2(s);
  // Their masks take out the zero frequency, so the mean comes back by hand.
  const bool add_mean = settings.mode == FrequencyMode::RemoveShading || settings.mode == FrequencyMode::SizeRange;
  // With a mean of 120, a detail of -20 comes out at level 100; without the offset it would fall
  // below 0.
  const float offset = add_mean ? mean : 0.0f;
  std::vector<uint8_t> bytes(back.size());
  parallel_for(back.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) bytes[i] = to_u8(back[i] + offset);
  });
  out.filtered = imaging::gray_to_frame(bytes, w, h, frame);
  if (unfiltered) out.spectrum = tinted_spectrum(*unfiltered, mask, frame);
  return out;
}

NodeSpec transform_frequency_spec() {
  // FrequencyNode::run() looks the extra output up in ctx.outputs by the name "spectrum", so the
  // two must agree.
  return transform_spec_base("transform.frequency", "Frequency Filter",
                             "Filter by feature size in the frequency domain, or remove a repeating pattern (fabric, "
                             "mesh, grid) so defects stand out")
      .output(PortSpec::optional("spectrum", PortKind::Frame))
      .param(ParamSpec::select("mode", "Do", kSmooth, {kSmooth, kShading, kRange, kPattern})
                 .help("smooth: detail finer than the first size goes \u00b7 remove shading: brightness changes "
                       "coarser than the second size go (uneven light) \u00b7 size range: both, keeping features in "
                       "between \u00b7 repeating pattern: a regular texture is removed and what breaks it (a "
                       "defect) stays")
                 .hot())
      .param(ParamSpec::number("small", "Remove finer than (px)", 3, 1, 1000, 0.5).hot())
      .param(ParamSpec::number("large", "Remove coarser than (px)", 50, 2, 10000, 1).hot())
      .param(ParamSpec::number("strength", "Pattern stands out at least \u00d7", 10, 2, 1000, 1)
                 .help("A frequency counts as the pattern's when it is this many times stronger than is usual at "
                       "its distance from the centre; lower removes more")
                 .hot());
}

runtime::NodeKind transform_frequency_kind() {
  return runtime::NodeKind::make(transform_frequency_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<FrequencyNode>(); });
}

}  // namespace zorq::nodes
