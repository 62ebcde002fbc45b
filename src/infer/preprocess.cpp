#include "infer/preprocess.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/row_kernels.h"

namespace zorq::infer {

Preprocess Preprocess::from_meta(const ModelMeta& meta) {
  Preprocess p;
  p.side = meta.resolution;
  for (size_t c = 0; c < 3; ++c) {
    p.scale[c] = 1.0f / (255.0f * meta.std[c]);
    p.offset[c] = -meta.mean[c] / meta.std[c];
  }
  return p;
}

void check_input_size(const std::filesystem::path& folder, const ModelMeta& meta) {
  const uint64_t side = meta.resolution;
  const uint64_t bytes = 3 * side * side * sizeof(float);
  if (bytes <= kMaxPictureInputBytes) return;
  constexpr uint64_t mib = uint64_t(1) << 20;
  throw Error(fmt::format("{} needs a {}\u00d7{} input ({} MiB per picture), more than the {} MiB one picture may take; "
                          "export it at a smaller resolution",
                          display_path(folder), side, side, (bytes + mib - 1) / mib, kMaxPictureInputBytes / mib));
}

namespace {

// Source index and weight of an output position (half-pixel centres, clamped edges).
inline void source_position(uint32_t i, float scale, uint32_t size, uint32_t& i0, uint32_t& i1, float& f) {
  float s = (float(i) + 0.5f) * scale - 0.5f;
  if (s < 0.f) s = 0.f;
  uint32_t lo = uint32_t(std::floor(s));
  if (lo > size - 1) lo = size - 1;
  i0 = lo;
  i1 = std::min(lo + 1, size - 1);
  f = s - float(lo);
}

// A frame already R × R: interpolation at whole-pixel positions gives each pixel unchanged
// ((b − a) × 0 + a is a), so only the normalising is left.
void normalise(const Preprocess& prep, const Frame& frame, size_t step, float* out) {
  const uint32_t R = prep.side;
  const size_t plane = size_t(R) * R;
  parallel_for(R, rows_per_chunk(R, 16384), [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      float* o = out + y * R;
      imaging::kernels::normalise_pixels(frame.row(uint32_t(y)).data(), R, step, prep.scale.data(),
                                         prep.offset.data(), o, o + plane, o + 2 * plane);
    }
  });
}

// Bilinear: each needed source row interpolated across once, then pairs of rows blended and
// normalised straight into the tensor's planes.
void resize_normalise(const Preprocess& prep, const Frame& frame, size_t step, float* out) {
  const uint32_t R = prep.side;
  const uint32_t W = frame.width, H = frame.height;
  if (W == R && H == R) return normalise(prep, frame, step, out);
  const size_t plane = size_t(R) * R;
  std::vector<uint32_t> off0(R), off1(R);
  std::vector<float> fx(R);
  const float sx_scale = float(W) / float(R);
  for (uint32_t i = 0; i < R; ++i) {
    uint32_t x0, x1;
    source_position(i, sx_scale, W, x0, x1, fx[i]);
    off0[i] = uint32_t(x0 * step);
    off1[i] = uint32_t(x1 * step);
  }
  // Columns whose 4-byte reads stay inside the row; offsets grow with the column.
  size_t whole = R;
  const size_t row_bytes = size_t(W) * step;
  while (whole > 0 && size_t(off1[whole - 1]) + 4 > row_bytes) --whole;
  const float sy_scale = float(H) / float(R);
  const size_t chunk = rows_per_chunk(R, 16384);
  parallel_for(R, chunk, [&](size_t begin, size_t end) {
    // Two interpolated source rows, kept while consecutive output rows share them.
    std::vector<float> buf(size_t(6) * R);
    float* rows[2] = {buf.data(), buf.data() + 3 * size_t(R)};
    int64_t have[2] = {-1, -1};
    // Row `sy`, computing it into the slot that does not hold `keep` when it is not there yet.
    auto source_row = [&](uint32_t sy, uint32_t keep) -> const float* {
      for (int k = 0; k < 2; ++k)
        if (have[k] == int64_t(sy)) return rows[k];
      const int k = have[0] == int64_t(keep) ? 1 : 0;
      imaging::kernels::resize_columns(frame.row(sy).data(), off0.data(), off1.data(), fx.data(), whole, R, rows[k],
                                       rows[k] + R, rows[k] + 2 * size_t(R));
      have[k] = sy;
      return rows[k];
    };
    // A shrink reads source rows no one has read yet: the rows of two output rows ahead are
    // asked for early, so their lines arrive while this row is worked on.
    auto prefetch_rows = [&](size_t y) {
      uint32_t y0, y1;
      float fy;
      source_position(uint32_t(y), sy_scale, H, y0, y1, fy);
      for (const uint32_t sy : {y0, y1}) {
        if (have[0] == int64_t(sy) || have[1] == int64_t(sy)) continue;
        const uint8_t* p = frame.row(sy).data();
        for (size_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(p + o);
      }
    };
    for (size_t y = begin; y < end; ++y) {
      if (H > R && y + 2 < end) prefetch_rows(y + 2);
      uint32_t y0, y1;
      float fy;
      source_position(uint32_t(y), sy_scale, H, y0, y1, fy);
      const float* top = source_row(y0, y1);
      const float* bottom = source_row(y1, y0);
      for (size_t c = 0; c < 3; ++c)
        imaging::kernels::blend_normalise(top + c * R, bottom + c * R, fy, prep.scale[c], prep.offset[c], R,
                                          out + c * plane + y * R);
    }
  });
}

// Threads for one picture: one per 32,768 output pixels (some 90 µs of resizing). A backbone's
// 224 × 224 takes two; the whole pool would save some 50 µs and its woken workers would then
// yield for about 1 ms of processor time beside the session's threads.
constexpr size_t kPixelsPerThread = size_t(1) << 15;
// At most four, as many as the session that follows runs on: a 640 × 640 from 1080p reads its
// 6 MB of frame no faster on more (0.60–0.63 ms on four, 0.73–0.76 ms on the whole pool on a
// busy machine), and the extra workers' yields took 1 ms of processor time per frame.
constexpr size_t kMostPictureThreads = 4;

}  // namespace

void frame_to_tensor(const Preprocess& prep, const Frame& frame, std::span<float> slice) {
  if (slice.size() < prep.slice_size())
    throw Bug("tensor slice too small for a " + std::to_string(prep.side) + "x" + std::to_string(prep.side) +
              " picture");
  if (prep.side == 0) return;
  if (frame.format == PixelFormat::Gray16) return frame_to_tensor(prep, frame.to_display_rgb8(), slice);
  if (frame.width == 0 || frame.height == 0) throw Error("an empty picture cannot be fed to a model");
  const LoopThreads threads(std::min(chunk_count(size_t(prep.side) * prep.side, kPixelsPerThread), kMostPictureThreads));
  resize_normalise(prep, frame, bytes_per_pixel(frame.format), slice.data());
}

void fill_batch(const Preprocess& prep, std::span<const Frame* const> frames, std::span<float> buffer) {
  const size_t slice = prep.slice_size();
  if (slice == 0) return;
  const size_t n = std::min(frames.size(), buffer.size() / slice);
  // The frames' loops run nested in this one, on its threads.
  const LoopThreads threads(kMostPictureThreads);
  parallel_for(n, 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) frame_to_tensor(prep, *frames[k], buffer.subspan(k * slice, slice));
  });
}

}  // namespace zorq::infer
