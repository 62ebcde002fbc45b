/*
 * Combines two pictures byte by byte, or treats them as black/white masks, one output row at a
 * time. Both entry points check their arguments, wrap the inputs in RgbRows so that every row
 * reads as packed RGB, and pass rgb_result a function that fills one row. That function picks the
 * loop once per row, which keeps the choice of operation out of the inner loops. The loops check
 * no lengths, so the size check must come before them.
 */
#include "imaging/arithmetic.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"
#include "imaging/simd_clones.h"

// The byte loops are plain loops the compiler vectorises (the -O2 cost model would keep
// them scalar), with an extra AVX2 build picked at run time.
#if defined(__GNUC__) && !defined(__clang__)
#define ZORQ_BYTE_LOOP ZORQ_SIMD_CLONES __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_BYTE_LOOP
#endif

namespace zorq::imaging {
namespace {

using detail::for_rows;

// Packed RGB rows of an 8-bit frame: Rgb8 rows as they are, Rgba8 rows copied without alpha.
class RgbRows {
 public:
  // Gray16 is converted once, here, so row() has only packed RGB or four-byte pixels to deal with.
  // The frame is held as a member because row() may return a pointer straight into it.
  explicit RgbRows(const Frame& f) : frame_(f.format == PixelFormat::Gray16 ? f.to_display_rgb8() : f) {}
  const Frame& frame() const { return frame_; }
  // Row y; `scratch` holds width * 3 bytes for a row that must be repacked.
  const uint8_t* row(size_t y, uint8_t* scratch) const {
    // The result points either into the frame or into scratch, so it must be used before the same
    // scratch is filled again.
    const uint8_t* s = frame_.row(uint32_t(y)).data();
    if (frame_.format == PixelFormat::Rgb8) return s;
    kernels::rgba_to_rgb(s, frame_.width, scratch);
    return scratch;
  }

 private:
  Frame frame_;
};

// Per-thread scratch for repacked rows; chunks never nest.
uint8_t* scratch(size_t n, int which) {
  // Two blocks, because the rows of A and B are needed at the same time; which must be 0 or 1. A
  // block only grows, and growing it invalidates pointers handed out from it earlier.
  thread_local std::vector<uint8_t> blocks[2];
  auto& b = blocks[which];
  if (b.size() < n) b.resize(n);
  return b.data();
}

void check_same_size(const Frame& a, const Frame& b, const char* op) {
  if (a.width != b.width || a.height != b.height)
    throw Bug(fmt::format("{} needs two pictures of one size, got {}x{} and {}x{}", op, a.width, a.height, b.width,
                          b.height));
}

ZORQ_BYTE_LOOP void difference_bytes(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n,
                                     uint8_t* __restrict o) {
  // Taking the smaller from the larger keeps the result within 0..255 without a signed step. As in
  // the loops below, __restrict means the output must not overlap an input.
  for (size_t i = 0; i < n; ++i) o[i] = uint8_t(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
}
ZORQ_BYTE_LOOP void subtract_bytes(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n,
                                   uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) o[i] = uint8_t(a[i] > b[i] ? a[i] - b[i] : 0);
}
ZORQ_BYTE_LOOP void add_bytes(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n,
                              uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) {
    // The sum needs more than a byte: 200 + 100 is 300 and is stored as 255.
    const unsigned s = unsigned(a[i]) + b[i];
    o[i] = uint8_t(s > 255 ? 255 : s);
  }
}
// (a * b + 127) / 255 without a division: for x < 65535, x / 255 = (x + 1 + (x >> 8)) >> 8.
ZORQ_BYTE_LOOP void multiply_bytes(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n,
                                   uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) {
    // The largest value is 255 * 255 + 127 = 65152, which fits 16 bits and stays within the range
    // where the shift formula holds. For 200 and 100, x is 20127 and x >> 8 is 78; (20127 + 1 +
    // 78) >> 8 gives 78.
    const uint16_t x = uint16_t(uint16_t(a[i]) * b[i] + 127);
    o[i] = uint8_t((x + 1u + (x >> 8)) >> 8);
  }
}
ZORQ_BYTE_LOOP void blend_bytes(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n, float w,
                                uint8_t* __restrict o) {
  const float rest = 1.f - w;
  // With 0 <= w <= 1 the sum is finite and not negative, so rounding needs no lower clamp
  // and no NaN case, and the loop has no branch left.
  for (size_t i = 0; i < n; ++i) {
    const float v = float(b[i]) * w + rest * float(a[i]);
    int t = int(v);
    // Halves round up: a = 100, b = 101 and w = 0.5 give 100.5, which truncates to 100 and then
    // becomes 101.
    t += (v - float(t)) >= 0.5f ? 1 : 0;
    o[i] = uint8_t(std::min(t, 255));
  }
}
ZORQ_BYTE_LOOP void darker_bytes(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n,
                                 uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) o[i] = std::min(a[i], b[i]);
}
ZORQ_BYTE_LOOP void lighter_bytes(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n,
                                  uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) o[i] = std::max(a[i], b[i]);
}

// luma > level  <=>  (s + 500) / 1000 >= level + 1  <=>  s >= 1000 * level + 500,
// with s = 299 R + 587 G + 114 B.
uint32_t set_from(uint8_t level) { return 1000u * level + 500u; }

// One loop per operation, so each vectorises without a branch inside.
#define ZORQ_MASK_PAIR(name, expr)                                                                        \
  ZORQ_BYTE_LOOP void name(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n, uint32_t from, \
                           uint8_t* __restrict o) {                                                       \
    for (size_t i = 0; i < n; ++i) {                                                                      \
      const bool ma = 299u * a[3 * i] + 587u * a[3 * i + 1] + 114u * a[3 * i + 2] >= from;                \
      const bool mb = 299u * b[3 * i] + 587u * b[3 * i + 1] + 114u * b[3 * i + 2] >= from;                \
      const uint8_t v = (expr) ? 255 : 0;                                                                 \
      o[3 * i] = o[3 * i + 1] = o[3 * i + 2] = v;                                                         \
    }                                                                                                     \
  }
// From here on n counts pixels, not bytes as in the loops above, and each turn reads and writes
// three bytes.
ZORQ_MASK_PAIR(mask_and, ma && mb)
ZORQ_MASK_PAIR(mask_or, ma || mb)
ZORQ_MASK_PAIR(mask_xor, ma != mb)
ZORQ_MASK_PAIR(mask_without, ma && !mb)
#undef ZORQ_MASK_PAIR

ZORQ_BYTE_LOOP void mask_not(const uint8_t* __restrict a, size_t n, uint32_t from, uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t sa = 299u * a[3 * i] + 587u * a[3 * i + 1] + 114u * a[3 * i + 2];
    // The test is the one used for the other masks with its two results swapped, so a pixel
    // exactly at the threshold counts as set and turns black.
    const uint8_t v = sa >= from ? 0 : 255;
    o[3 * i] = o[3 * i + 1] = o[3 * i + 2] = v;
  }
}

ZORQ_BYTE_LOOP void keep_where(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n, uint32_t from,
                               uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t sb = 299u * b[3 * i] + 587u * b[3 * i + 1] + 114u * b[3 * i + 2];
    // Used as a bit mask: and-ing with 255 leaves a byte of A as it is, and with 0 clears it, so
    // no branch is needed.
    const uint8_t keep = sb >= from ? 255 : 0;
    o[3 * i] = a[3 * i] & keep;
    o[3 * i + 1] = a[3 * i + 1] & keep;
    o[3 * i + 2] = a[3 * i + 2] & keep;
  }
}

// An Rgb8 frame of `parent`'s size whose rows come from fill(y, out_row).
template <class Fill>
Frame rgb_result(const Frame& parent, Fill fill) {
  const size_t w = parent.width, h = parent.height, row = w * 3;
  // At least one byte is allocated, so a picture with no pixels still has a buffer to own.
  PixelBytes px(std::max<size_t>(row * h, 1));
  uint8_t* out = px.data();
  if (w > 0) {
    // Rows may be filled on different threads, so fill must write only its own row. All rows have
    // to be finished before px is moved into the frame below.
    for_rows(w, h, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) fill(y, out + y * row);
    });
  }
  return Frame::derive(parent, parent.width, parent.height, row, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

}  // namespace

Frame combine_frames(const Frame& a, const Frame& b, CombineOp op, float weight) {
  check_same_size(a, b, "combine_frames");
  // Written as a negated range test so that NaN is refused too. The weight is checked for every
  // operation, although only Blend reads it.
  if (!(weight >= 0.f && weight <= 1.f)) throw Bug(fmt::format("combine_frames: weight {} is outside 0..1", weight));
  const RgbRows ra(a), rb(b);
  const size_t n = size_t(a.width) * 3;
  return rgb_result(a, [&](size_t y, uint8_t* o) {
    // Separate scratch slots keep B's repacked row from overwriting A's.
    const uint8_t* pa = ra.row(y, scratch(n, 0));
    const uint8_t* pb = rb.row(y, scratch(n, 1));
    switch (op) {
      case CombineOp::Difference: difference_bytes(pa, pb, n, o); break;
      case CombineOp::Subtract: subtract_bytes(pa, pb, n, o); break;
      case CombineOp::Add: add_bytes(pa, pb, n, o); break;
      case CombineOp::Multiply: multiply_bytes(pa, pb, n, o); break;
      case CombineOp::Blend: blend_bytes(pa, pb, n, weight, o); break;
      case CombineOp::Darker: darker_bytes(pa, pb, n, o); break;
      case CombineOp::Lighter: lighter_bytes(pa, pb, n, o); break;
    }
  });
}

Frame mask_logic_frames(const Frame& a, const Frame* b, MaskOp op, uint8_t level) {
  if (op != MaskOp::NotA) {
    if (!b) throw Bug("mask_logic_frames needs a second mask for this operation");
    check_same_size(a, *b, "mask_logic_frames");
  }
  const RgbRows ra(a);
  // Left empty for NotA, so b may be null there; for the other operations the check above has
  // already ruled null out.
  const std::optional<RgbRows> rb = op == MaskOp::NotA ? std::nullopt : std::optional<RgbRows>(*b);
  const size_t w = a.width, n = w * 3;
  const uint32_t from = set_from(level);
  return rgb_result(a, [&](size_t y, uint8_t* o) {
    const uint8_t* pa = ra.row(y, scratch(n, 0));
    // Has to return before rb is read, since rb holds nothing for NotA.
    if (op == MaskOp::NotA) return mask_not(pa, w, from, o);
    const uint8_t* pb = rb->row(y, scratch(n, 1));
    if (op == MaskOp::KeepAWhereB) return keep_where(pa, pb, w, from, o);
    switch (op) {
      case MaskOp::Or: return mask_or(pa, pb, w, from, o);
      case MaskOp::Xor: return mask_xor(pa, pb, w, from, o);
      case MaskOp::AWithoutB: return mask_without(pa, pb, w, from, o);
      // Only And arrives here among the named operations, as NotA and KeepAWhereB have returned
      // above.
      default: return mask_and(pa, pb, w, from, o);
    }
  });
}

}  // namespace zorq::imaging
