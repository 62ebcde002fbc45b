/*
 * Runs a segmentation model on one picture and returns a value per class and pixel at the
 * picture's own size. load_segmenter checks the metadata before it opens a session. segment_frame
 * rounds the size up to the model's multiple, has segment_input fill the tensor, runs the session
 * and cuts the padding off while copying the result. The input buffer belongs to the Segmenter and
 * is overwritten by each run, so one Segmenter must not serve two runs at once.
 */
#include "infer/segmenter.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::infer {
namespace fs = std::filesystem;

// Planes lie one after another: in a 4 × 3 map class 2 covers values 24 to 35. The span views the
// map's own storage and must not outlive it.
std::span<const float> ProbabilityMap::plane(size_t k) const {
  if (k >= classes) throw Bug(fmt::format("class plane {} of a map with {} classes", k, classes));
  const size_t n = size_t(width) * height;
  return std::span<const float>(values).subspan(k * n, n);
}

Segmenter load_segmenter(const fs::path& folder, DeviceChoice choice) {
  ModelMeta meta = load_model_meta(folder);
  if (meta.family != "segmentation")
    throw Error(fmt::format("{} is not a segmentation model (family `{}`)", display_path(folder), meta.family));
  if (meta.channels != 1 && meta.channels != 3)
    throw Error(fmt::format("{} takes {} colour channels; 1 or 3 are supported", display_path(folder), meta.channels));
  // A huge multiple would pad every picture past what any buffer can hold.
  if (meta.multiple > kMaxMultiple)
    throw Error(fmt::format("{} pads pictures to a multiple of {}; at most {} is supported", display_path(folder),
                            meta.multiple, kMaxMultiple));
  InferSession session = build_session(folder, "model.onnx", providers_without_tensorrt(choice), meta);
  if (session.input_names().empty())
    throw Error(fmt::format("{} declares no input", display_path(folder / "model.onnx")));
  Segmenter s{std::move(session), {}, {}, std::move(meta)};
  // The session has been moved into s by now, so the name is read from there; the check above
  // guarantees there is one.
  s.input_name = s.session.input_names().front();
  return s;
}

namespace {
// Mirrored without repeating the edge: W + k reads W − 2 − k, limited to the picture.
inline uint32_t mirror(uint32_t x, uint32_t size) {
  if (x < size) return x;
  // With size 5, x = 5 reads 3 and x = 6 reads 2. Signed, because a picture smaller than its
  // padding goes below zero: size 2 with x = 5 gives -3, clamped to 0.
  const int64_t m = 2 * int64_t(size) - int64_t(x) - 2;
  return uint32_t(std::clamp<int64_t>(m, 0, int64_t(size) - 1));
}
}  // namespace

void segment_input(const ModelMeta& meta, const Frame& source, uint32_t padded_w, uint32_t padded_h,
                   std::span<float> out) {
  const Frame frame = source.format == PixelFormat::Gray16 ? source.to_display_rgb8() : source;
  const size_t channels = meta.channels;
  const size_t plane = size_t(padded_w) * padded_h;
  if (out.size() < channels * plane) throw Bug("segmentation input buffer too small");
  std::array<float, 3> scale{}, offset{};
  for (size_t c = 0; c < 3; ++c) {
    scale[c] = 1.0f / (255.0f * meta.std[c]);
    // (v / 255 - mean) / std folded into one multiply and one add. With mean and std both 0.5, 0
    // becomes -1 and 255 becomes 1.
    offset[c] = -meta.mean[c] / meta.std[c];
  }
  const size_t b = bytes_per_pixel(frame.format);
  std::vector<size_t> column(padded_w);
  // Byte offsets of the source columns, mirrored ones included, are worked out once, so the pixel
  // loops need no edge case.
  for (uint32_t x = 0; x < padded_w; ++x) column[x] = size_t(mirror(x, frame.width)) * b;
  const uint8_t* base = frame.bytes().data();
  parallel_for(padded_h, rows_per_chunk(padded_w), [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const uint8_t* row = base + size_t(mirror(uint32_t(y), frame.height)) * frame.stride;
      float* o = out.data() + y * padded_w;
      if (channels == 3) {
        for (uint32_t x = 0; x < padded_w; ++x) {
          const uint8_t* p = row + column[x];
          o[x] = float(p[0]) * scale[0] + offset[0];
          o[plane + x] = float(p[1]) * scale[1] + offset[1];
          o[2 * plane + x] = float(p[2]) * scale[2] + offset[2];
        }
      } else {
        for (uint32_t x = 0; x < padded_w; ++x) {
          const uint8_t* p = row + column[x];
          // Luma is taken from the 0 to 255 samples, before normalising, and then uses only the
          // first mean and std.
          const float luma = 0.299f * float(p[0]) + 0.587f * float(p[1]) + 0.114f * float(p[2]);
          o[x] = luma * scale[0] + offset[0];
        }
      }
    }
  });
}

ProbabilityMap segment_frame(Segmenter& segmenter, const Frame& frame) {
  if (frame.width == 0 || frame.height == 0) throw Error("an empty picture cannot be fed to a model");
  // A multiple of 0 means no padding and must not reach the divisions below.
  const uint64_t m = segmenter.meta.multiple == 0 ? 1 : segmenter.meta.multiple;
  const uint32_t w = frame.width, h = frame.height;
  // Rounds up: width 500 with multiple 32 gives 512. In 64 bits the sum cannot wrap before the
  // range check.
  const uint64_t pw64 = m * ((w + m - 1) / m), ph64 = m * ((h + m - 1) / m);
  if (pw64 > UINT32_MAX || ph64 > UINT32_MAX) throw Error("the padded picture is too large for the model");
  const uint32_t pw = uint32_t(pw64), ph = uint32_t(ph64);
  const size_t c = segmenter.meta.channels;
  segmenter.input.resize(c * size_t(pw) * ph);
  segment_input(segmenter.meta, frame, pw, ph, segmenter.input);

  const SessionInput input{segmenter.input_name, segmenter.input, {1, int64_t(c), int64_t(ph), int64_t(pw)}};
  const SessionOutputs outputs = run_session(segmenter.session, std::span(&input, 1));
  const FloatTensor out = outputs.tensor(size_t(0));
  const auto& s = out.shape;
  // The rank is tested first so the indexing is valid, and the sign of s[1] before it is cast to
  // an unsigned size.
  const bool fits = s.size() == 4 && s[2] == int64_t(ph) && s[3] == int64_t(pw) && s[1] >= 0 &&
                    out.values.size() >= size_t(s[1]) * ph * pw;
  if (!fits)
    throw Error(fmt::format("the model returned {} for a {}×{} input; expected 1×classes×{}×{}", shape_text(s), pw, ph,
                            ph, pw));
  ProbabilityMap map;
  map.width = w;
  map.height = h;
  map.classes = size_t(s[1]);
  map.values.resize(map.classes * w * h);
  const float* src = out.values.data();
  parallel_for(map.classes * h, rows_per_chunk(w), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      // r counts rows through all planes: with h = 100, row 250 is row 50 of class 2. Source rows
      // are pw apart but only w values are copied, which drops the right padding; y stays below h,
      // which drops the bottom.
      const size_t k = r / h, y = r % h;
      std::memcpy(map.values.data() + r * w, src + (k * ph + y) * pw, w * sizeof(float));
    }
  });
  return map;
}

}  // namespace zorq::infer
