#include "imaging/fft.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"

// The butterfly loops are plain loops the compiler vectorises (the -O2 cost model would
// leave them scalar); on x86-64 they are also built for AVX2, picked at load time. Floats
// are never contracted or reordered, so every path gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_FFT_KERNEL \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_FFT_KERNEL __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_FFT_KERNEL
#endif

namespace zorq::imaging {
namespace {

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// What a transform of one length needs, computed once per transform and shared by all
// its rows and columns: the twiddle factors of every stage (the stage of half-length h
// holds w_k = (cos k*theta, sin k*theta), theta = -+2*pi / (2h), at offset h - 1; computed
// in double, stored as T) and the bit-reversal permutation.
template <class T>
struct Plan {
  std::vector<T> wr, wi;
  std::vector<size_t> rev;
  Plan(size_t n, bool inverse) : wr(n > 1 ? n - 1 : 0), wi(wr.size()), rev(n) {
    for (size_t h = 1; h < n; h <<= 1) {
      const double theta = (inverse ? 2.0 : -2.0) * std::numbers::pi / double(2 * h);
      for (size_t k = 0; k < h; ++k) {
        wr[h - 1 + k] = T(std::cos(double(k) * theta));
        wi[h - 1 + k] = T(std::sin(double(k) * theta));
      }
    }
    const int bits = std::countr_zero(n);
    for (size_t i = 0; i < n; ++i) rev[i] = bits == 0 ? 0 : bit_reverse_index(i, bits);
  }
  static size_t bit_reverse_index(size_t i, int bits) {
    size_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    return r;
  }
};

// One butterfly: a + w b and a - w b, w = (c, d), in the order every path uses.
#define ZORQ_BUTTERFLY(ar, ai, br, bi, c, d)  \
  do {                                        \
    const auto tr_ = (c) * (br) - (d) * (bi); \
    const auto ti_ = (c) * (bi) + (d) * (br); \
    const auto xr_ = (ar), xi_ = (ai);        \
    (br) = xr_ - tr_;                         \
    (bi) = xi_ - ti_;                         \
    (ar) = xr_ + tr_;                         \
    (ai) = xi_ + ti_;                         \
  } while (0)

// One stage of a row: every block of 2h values gets x[k] + w_k x[k+h] and x[k] - w_k x[k+h].
template <class T>
inline void stage_body(T* __restrict re, T* __restrict im, size_t n, size_t h, const T* __restrict wr,
                       const T* __restrict wi) {
  for (size_t s = 0; s < n; s += 2 * h) {
    T* __restrict ar = re + s;
    T* __restrict ai = im + s;
    T* __restrict br = re + s + h;
    T* __restrict bi = im + s + h;
    for (size_t k = 0; k < h; ++k) ZORQ_BUTTERFLY(ar[k], ai[k], br[k], bi[k], wr[k], wi[k]);
  }
}

// The first stage (h = 1) across the whole row, as pairs.
template <class T>
inline void first_stage_body(T* __restrict re, T* __restrict im, size_t n, T wr, T wi) {
  for (size_t s = 0; s < n; s += 2) ZORQ_BUTTERFLY(re[s], im[s], re[s + 1], im[s + 1], wr, wi);
}

// One lane group of a column block: rows a and b of `lanes` values each.
template <class T, size_t L>
inline void lanes_body(T* __restrict ar, T* __restrict ai, T* __restrict br, T* __restrict bi, T c, T d,
                       size_t lanes) {
  const size_t m = L ? L : lanes;
  for (size_t l = 0; l < m; ++l) ZORQ_BUTTERFLY(ar[l], ai[l], br[l], bi[l], c, d);
}

// One stage of a block of columns stored as n rows of `lanes` values (one value per
// column): the same butterflies as a row's, on every column at once.
template <class T, size_t L>
inline void column_stage_body(T* re, T* im, size_t n, size_t h, const T* wr, const T* wi, size_t lanes) {
  for (size_t s = 0; s < n; s += 2 * h)
    for (size_t k = 0; k < h; ++k) {
      const size_t a = (s + k) * lanes, b = (s + k + h) * lanes;
      lanes_body<T, L>(re + a, im + a, re + b, im + b, wr[k], wi[k], lanes);
    }
}

template <class T>
inline void scale_body(T* __restrict re, T* __restrict im, size_t n, T f) {
  for (size_t i = 0; i < n; ++i) {
    re[i] *= f;
    im[i] *= f;
  }
}

// Columns are handled in blocks two cache lines wide.
template <class T>
constexpr size_t kLanes = 128 / sizeof(T);

// A short run of one block row; inline, since a library call per row costs more than the copy.
template <class T>
inline void copy_lanes(T* __restrict dst, const T* __restrict src, size_t lanes) {
  if (lanes == kLanes<T>) {
    for (size_t l = 0; l < kLanes<T>; ++l) dst[l] = src[l];
  } else {
    for (size_t l = 0; l < lanes; ++l) dst[l] = src[l];
  }
}

ZORQ_FFT_KERNEL void stage(float* re, float* im, size_t n, size_t h, const float* wr, const float* wi) {
  stage_body(re, im, n, h, wr, wi);
}
ZORQ_FFT_KERNEL void stage(double* re, double* im, size_t n, size_t h, const double* wr, const double* wi) {
  stage_body(re, im, n, h, wr, wi);
}
ZORQ_FFT_KERNEL void first_stage(float* re, float* im, size_t n, float wr, float wi) {
  first_stage_body(re, im, n, wr, wi);
}
ZORQ_FFT_KERNEL void first_stage(double* re, double* im, size_t n, double wr, double wi) {
  first_stage_body(re, im, n, wr, wi);
}
ZORQ_FFT_KERNEL void column_stage(float* re, float* im, size_t n, size_t h, const float* wr, const float* wi,
                                  size_t lanes) {
  if (lanes == kLanes<float>)
    column_stage_body<float, kLanes<float>>(re, im, n, h, wr, wi, lanes);
  else
    column_stage_body<float, 0>(re, im, n, h, wr, wi, lanes);
}
ZORQ_FFT_KERNEL void column_stage(double* re, double* im, size_t n, size_t h, const double* wr, const double* wi,
                                  size_t lanes) {
  if (lanes == kLanes<double>)
    column_stage_body<double, kLanes<double>>(re, im, n, h, wr, wi, lanes);
  else
    column_stage_body<double, 0>(re, im, n, h, wr, wi, lanes);
}
ZORQ_FFT_KERNEL void scale(float* re, float* im, size_t n, float f) { scale_body(re, im, n, f); }
ZORQ_FFT_KERNEL void scale(double* re, double* im, size_t n, double f) { scale_body(re, im, n, f); }

template <class T>
void transform_row(T* re, T* im, size_t n, const Plan<T>& plan, bool inverse) {
  if (n > 1) {
    for (size_t i = 0; i < n; ++i) {
      const size_t j = plan.rev[i];
      if (i < j) {
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
      }
    }
    first_stage(re, im, n, plan.wr[0], plan.wi[0]);
    for (size_t h = 2; h < n; h <<= 1) stage(re, im, n, h, plan.wr.data() + h - 1, plan.wi.data() + h - 1);
  }
  if (inverse) scale(re, im, n, T(1) / T(n));
}

// The column transforms of a W x H matrix. A block of columns one cache line wide is
// copied out in bit-reversed row order, transformed with the same butterflies a row
// gets (so every column's result is that of its own transposed row), and copied back.
template <class T>
void transform_columns(T* re, T* im, size_t W, size_t H, const Plan<T>& plan, bool inverse) {
  const size_t lanes = std::min(kLanes<T>, W);
  parallel_for(W / lanes, rows_per_chunk(H * lanes, 16384), [&](size_t b0, size_t b1) {
    std::vector<T> buf(2 * H * lanes);
    T* lr = buf.data();
    T* li = lr + H * lanes;
    for (size_t b = b0; b < b1; ++b) {
      const size_t x0 = b * lanes;
      for (size_t y = 0; y < H; ++y) {
        copy_lanes(lr + plan.rev[y] * lanes, re + y * W + x0, lanes);
        copy_lanes(li + plan.rev[y] * lanes, im + y * W + x0, lanes);
      }
      for (size_t h = 1; h < H; h <<= 1)
        column_stage(lr, li, H, h, plan.wr.data() + h - 1, plan.wi.data() + h - 1, lanes);
      if (inverse) scale(lr, li, H * lanes, T(1) / T(H));
      for (size_t y = 0; y < H; ++y) {
        copy_lanes(re + y * W + x0, lr + y * lanes, lanes);
        copy_lanes(im + y * W + x0, li + y * lanes, lanes);
      }
    }
  });
}

// out (columns rows of `rows` values) = the transpose of in (rows rows of `columns`
// values), filled in tiles on the pool, whole output rows per task.
template <class T>
void transpose_into(const T* in, size_t columns, size_t rows, T* out) {
  constexpr size_t kTile = 8;
  const size_t chunk = std::max<size_t>(32, rows_per_chunk(rows, 8192));
  parallel_for(columns, chunk, [&](size_t i0, size_t i1) {
    for (size_t j0 = 0; j0 < rows; j0 += kTile) {
      const size_t j1 = std::min(rows, j0 + kTile);
      for (size_t i = i0; i < i1; ++i) {
        T* o = out + i * rows;
        for (size_t j = j0; j < j1; ++j) o[j] = in[j * columns + i];
      }
    }
  });
}

void check_fft2(size_t W, size_t H, size_t re_size, size_t im_size) {
  if (!is_power_of_two(W) || !is_power_of_two(H))
    throw Bug(fmt::format("fft2_in_place needs power-of-two sides, got {}x{}", W, H));
  if (re_size / W != H || re_size % W != 0 || im_size != re_size)
    throw Bug(fmt::format("fft2_in_place needs {}x{} values, got {} and {}", W, H, re_size, im_size));
}

// Rows, then columns. `fill(y, re_row)` writes each row just before its transform, while
// the row is in cache (the forward transform's padding); the arithmetic is the same.
template <class T, class Fill>
void fft2_rows_then_columns(T* re, T* im, size_t W, size_t H, bool inverse, Fill&& fill) {
  const Plan<T> plan_w(W, inverse);
  parallel_for(H, rows_per_chunk(W), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      fill(y, re + y * W);
      transform_row(re + y * W, im + y * W, W, plan_w, inverse);
    }
  });
  if (H == 1) return;  // one-value columns: their transform changes nothing
  std::optional<Plan<T>> own_h;
  if (H != W) own_h.emplace(H, inverse);
  transform_columns(re, im, W, H, own_h ? *own_h : plan_w, inverse);
}

template <class T>
void fft2_impl(std::span<T> re, std::span<T> im, size_t W, size_t H, bool inverse) {
  check_fft2(W, H, re.size(), im.size());
  fft2_rows_then_columns(re.data(), im.data(), W, H, inverse, [](size_t, T*) {});
}

template <class T>
void fft_impl(std::span<T> re, std::span<T> im, bool inverse) {
  const size_t n = re.size();
  if (!is_power_of_two(n) || im.size() != n)
    throw Bug(fmt::format("fft_in_place needs two rows of one power-of-two length, got {} and {}", n, im.size()));
  transform_row(re.data(), im.data(), n, Plan<T>(n, inverse), inverse);
}

// Mirror about the edge samples without repeating them: period 2n - 2.
size_t reflect_index(size_t t, size_t n) {
  if (n == 1) return 0;
  const size_t p = 2 * n - 2;
  const size_t r = t % p;
  return r < n ? r : p - r;
}

}  // namespace

size_t padded_size(size_t n) { return n <= 1 ? 1 : std::bit_ceil(n); }

void fft2_in_place(std::span<float> re, std::span<float> im, size_t W, size_t H, bool inverse) {
  fft2_impl(re, im, W, H, inverse);
}
void fft2_in_place(std::span<double> re, std::span<double> im, size_t W, size_t H, bool inverse) {
  fft2_impl(re, im, W, H, inverse);
}
void fft_in_place(std::span<float> re, std::span<float> im, bool inverse) { fft_impl(re, im, inverse); }
void fft_in_place(std::span<double> re, std::span<double> im, bool inverse) { fft_impl(re, im, inverse); }

std::vector<float> transpose_plane(std::span<const float> values, size_t columns, size_t rows) {
  if (columns != 0 && values.size() / columns < rows)
    throw Bug(fmt::format("transpose_plane needs {}x{} values, got {}", columns, rows, values.size()));
  std::vector<float> out(columns * rows);
  if (!out.empty()) transpose_into(values.data(), columns, rows, out.data());
  return out;
}

Spectrum forward_fft2(std::span<const float> plane, size_t width, size_t height) {
  if (width == 0 || height == 0 || plane.size() / width < height)
    throw Bug(fmt::format("forward_fft2 needs a plane of {}x{} values (at least one), got {}", width, height,
                          plane.size()));
  // The largest side bounds the padded size: at most twice the plane's, which is in memory.
  Spectrum s;
  s.width = width;
  s.height = height;
  s.padded_width = padded_size(width);
  s.padded_height = padded_size(height);
  const size_t W = s.padded_width, H = s.padded_height;
  std::vector<size_t> cols(W);
  for (size_t x = 0; x < W; ++x) cols[x] = reflect_index(x, width);
  s.re.resize(W * H);
  s.im.assign(W * H, 0.f);
  fft2_rows_then_columns(s.re.data(), s.im.data(), W, H, false, [&](size_t y, float* dst) {
    const float* src = plane.data() + reflect_index(y, height) * width;
    std::memcpy(dst, src, width * sizeof(float));
    for (size_t x = width; x < W; ++x) dst[x] = src[cols[x]];
  });
  return s;
}

std::vector<float> inverse_fft2(const Spectrum& spectrum) {
  detail::check_spectrum(spectrum, "inverse_fft2");
  std::vector<float> re = spectrum.re, im = spectrum.im;
  const size_t W = spectrum.padded_width;
  fft2_impl(std::span<float>(re), std::span<float>(im), W, spectrum.padded_height, true);
  if (spectrum.width == W) {
    re.resize(spectrum.width * spectrum.height);
    return re;
  }
  std::vector<float> out(spectrum.width * spectrum.height);
  for (size_t y = 0; y < spectrum.height; ++y)
    std::memcpy(out.data() + y * spectrum.width, re.data() + y * W, spectrum.width * sizeof(float));
  return out;
}

std::vector<float> power_spectrum(const Spectrum& spectrum) {
  detail::check_spectrum(spectrum, "power_spectrum");
  std::vector<float> p(spectrum.re.size());
  const float* re = spectrum.re.data();
  const float* im = spectrum.im.data();
  parallel_for(p.size(), 16384, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) p[i] = re[i] * re[i] + im[i] * im[i];
  });
  return p;
}

Gray spectrum_image(const Spectrum& spectrum) {
  const size_t W = spectrum.padded_width, H = spectrum.padded_height;
  std::vector<float> lp = power_spectrum(spectrum);
  Gray g{std::vector<uint8_t>(lp.size(), 0), W, H};
  if (lp.size() < 2) return g;
  parallel_for(lp.size(), 16384, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) lp[i] = std::log(lp[i] + 1.f);
  });
  // The median (upper for an even count) and the maximum of all but the zero frequency.
  std::vector<float> rest(lp.begin() + 1, lp.end());
  const auto mid = rest.begin() + std::ptrdiff_t(rest.size() / 2);
  std::nth_element(rest.begin(), mid, rest.end(), detail::total_less);
  const float lo = *mid;
  const float top = *std::max_element(mid, rest.end(), detail::total_less);
  const float hi = detail::total_less(top, lo + 1e-6f) ? lo + 1e-6f : top;
  const float span = hi - lo;
  parallel_for(H, rows_per_chunk(W), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const float* src = lp.data() + ((y + H / 2) % H) * W;
      uint8_t* dst = g.pixels.data() + y * W;
      for (size_t x = 0; x < W; ++x) {
        const float v = std::clamp((src[(x + W / 2) % W] - lo) / span, 0.f, 1.f);
        dst[x] = saturating_cast<uint8_t>(v * 255.f);
      }
    }
  });
  return g;
}

float frequency_radius(size_t index, size_t W, size_t H) {
  return std::hypot(detail::axis_frequency(index % W, W), detail::axis_frequency(index / W, H));
}

std::vector<float> radial_mask(const Spectrum& spectrum, const std::function<float(float)>& weight) {
  detail::check_spectrum(spectrum, "radial_mask");
  const size_t W = spectrum.padded_width, H = spectrum.padded_height;
  std::vector<float> fx(W);
  for (size_t x = 0; x < W; ++x) fx[x] = detail::axis_frequency(x, W);
  std::vector<float> mask(W * H);
  parallel_for(H, rows_per_chunk(W), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const float fy = detail::axis_frequency(y, H);
      for (size_t x = 0; x < W; ++x) mask[y * W + x] = weight(std::hypot(fx[x], fy));
    }
  });
  return mask;
}

namespace detail {

float axis_frequency(size_t x, size_t n) {
  if (n <= 1) return 0.f;
  if (x < n / 2) return float(x) / float(n);
  return -float(n - x) / float(n);
}

void check_spectrum(const Spectrum& s, const char* op) {
  const size_t W = s.padded_width, H = s.padded_height;
  if (!is_power_of_two(W) || !is_power_of_two(H) || s.re.size() / W != H || s.re.size() % W != 0 ||
      s.im.size() != s.re.size() || s.width > W || s.height > H)
    throw Bug(fmt::format("{}: a spectrum of {}x{} padded to {}x{} holds {} and {} values", op, s.width, s.height, W,
                          H, s.re.size(), s.im.size()));
}

int32_t float_order_key(float v) {
  const auto bits = std::bit_cast<int32_t>(v);
  return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
}

}  // namespace detail

}  // namespace zorq::imaging
