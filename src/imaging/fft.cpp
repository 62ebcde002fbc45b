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

// Twiddle factors of every stage of one transform length, computed once per transform
// and shared by all its rows: the stage of half-length h holds w_k = (cos k*theta,
// sin k*theta), theta = -+2*pi / (2h), at offset h - 1. Computed in double, stored as T.
template <class T>
struct Twiddles {
  std::vector<T> re, im;
  Twiddles(size_t n, bool inverse) : re(n > 1 ? n - 1 : 0), im(re.size()) {
    for (size_t h = 1; h < n; h <<= 1) {
      const double theta = (inverse ? 2.0 : -2.0) * std::numbers::pi / double(2 * h);
      for (size_t k = 0; k < h; ++k) {
        re[h - 1 + k] = T(std::cos(double(k) * theta));
        im[h - 1 + k] = T(std::sin(double(k) * theta));
      }
    }
  }
};

// One stage: every block of 2h values gets x[k] + w_k x[k+h] and x[k] - w_k x[k+h].
template <class T>
inline void stage_body(T* __restrict re, T* __restrict im, size_t n, size_t h, const T* __restrict wr,
                       const T* __restrict wi) {
  for (size_t s = 0; s < n; s += 2 * h) {
    T* __restrict ar = re + s;
    T* __restrict ai = im + s;
    T* __restrict br = re + s + h;
    T* __restrict bi = im + s + h;
    for (size_t k = 0; k < h; ++k) {
      const T tr = wr[k] * br[k] - wi[k] * bi[k];
      const T ti = wr[k] * bi[k] + wi[k] * br[k];
      const T xr = ar[k], xi = ai[k];
      br[k] = xr - tr;
      bi[k] = xi - ti;
      ar[k] = xr + tr;
      ai[k] = xi + ti;
    }
  }
}

// The first stage (h = 1) across the whole row, as pairs, so it vectorises too.
template <class T>
inline void first_stage_body(T* __restrict re, T* __restrict im, size_t n, T wr, T wi) {
  for (size_t s = 0; s < n; s += 2) {
    const T tr = wr * re[s + 1] - wi * im[s + 1];
    const T ti = wr * im[s + 1] + wi * re[s + 1];
    const T xr = re[s], xi = im[s];
    re[s + 1] = xr - tr;
    im[s + 1] = xi - ti;
    re[s] = xr + tr;
    im[s] = xi + ti;
  }
}

template <class T>
inline void scale_body(T* __restrict re, T* __restrict im, size_t n, T f) {
  for (size_t i = 0; i < n; ++i) {
    re[i] *= f;
    im[i] *= f;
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
ZORQ_FFT_KERNEL void scale(float* re, float* im, size_t n, float f) { scale_body(re, im, n, f); }
ZORQ_FFT_KERNEL void scale(double* re, double* im, size_t n, double f) { scale_body(re, im, n, f); }

// Swaps element i with element bit-reverse(i) for i < j, re and im together.
template <class T>
void bit_reverse(T* re, T* im, size_t n) {
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
}

template <class T>
void transform_row(T* re, T* im, size_t n, const Twiddles<T>& tw, bool inverse) {
  if (n > 1) {
    bit_reverse(re, im, n);
    first_stage(re, im, n, tw.re[0], tw.im[0]);
    for (size_t h = 2; h < n; h <<= 1) stage(re, im, n, h, tw.re.data() + h - 1, tw.im.data() + h - 1);
  }
  if (inverse) scale(re, im, n, T(1) / T(n));
}

// out (columns rows of `rows` values) = the transpose of in (rows rows of `columns`
// values), filled in tiles on the pool, whole output rows per task.
template <class T>
void transpose_into(const T* in, size_t columns, size_t rows, T* out) {
  constexpr size_t kTile = 32;
  const size_t chunk = std::max(kTile, rows_per_chunk(rows, 8192));
  parallel_for(columns, chunk, [&](size_t i0, size_t i1) {
    for (size_t j0 = 0; j0 < rows; j0 += kTile) {
      const size_t j1 = std::min(rows, j0 + kTile);
      for (size_t ib = i0; ib < i1; ib += kTile) {
        const size_t ie = std::min(i1, ib + kTile);
        for (size_t i = ib; i < ie; ++i) {
          T* o = out + i * rows;
          for (size_t j = j0; j < j1; ++j) o[j] = in[j * columns + i];
        }
      }
    }
  });
}

template <class T>
void fft2_impl(std::span<T> re, std::span<T> im, size_t W, size_t H, bool inverse) {
  if (!is_power_of_two(W) || !is_power_of_two(H))
    throw Bug(fmt::format("fft2_in_place needs power-of-two sides, got {}x{}", W, H));
  if (re.size() / W != H || re.size() % W != 0 || im.size() != re.size())
    throw Bug(fmt::format("fft2_in_place needs {}x{} values, got {} and {}", W, H, re.size(), im.size()));
  const Twiddles<T> tw_w(W, inverse);
  auto rows = [&](T* r, T* i, size_t n, size_t count, const Twiddles<T>& tw) {
    parallel_for(count, rows_per_chunk(n), [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) transform_row(r + y * n, i + y * n, n, tw, inverse);
    });
  };
  rows(re.data(), im.data(), W, H, tw_w);
  if (H == 1) return;  // one-value columns: their transform changes nothing
  std::optional<Twiddles<T>> own_h;
  if (H != W) own_h.emplace(H, inverse);
  const Twiddles<T>& tw_h = own_h ? *own_h : tw_w;
  if (W == 1) {  // the one column is already contiguous
    rows(re.data(), im.data(), H, 1, tw_h);
    return;
  }
  // Columns as contiguous rows of the transposed matrix, then back.
  auto tre = std::make_unique_for_overwrite<T[]>(W * H);
  auto tim = std::make_unique_for_overwrite<T[]>(W * H);
  transpose_into(re.data(), W, H, tre.get());
  transpose_into(im.data(), W, H, tim.get());
  rows(tre.get(), tim.get(), H, W, tw_h);
  transpose_into(tre.get(), H, W, re.data());
  transpose_into(tim.get(), H, W, im.data());
}

template <class T>
void fft_impl(std::span<T> re, std::span<T> im, bool inverse) {
  const size_t n = re.size();
  if (!is_power_of_two(n) || im.size() != n)
    throw Bug(fmt::format("fft_in_place needs two rows of one power-of-two length, got {} and {}", n, im.size()));
  transform_row(re.data(), im.data(), n, Twiddles<T>(n, inverse), inverse);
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
  parallel_for(H, rows_per_chunk(W), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const float* src = plane.data() + reflect_index(y, height) * width;
      float* dst = s.re.data() + y * W;
      std::memcpy(dst, src, width * sizeof(float));
      for (size_t x = width; x < W; ++x) dst[x] = src[cols[x]];
    }
  });
  fft2_impl(std::span<float>(s.re), std::span<float>(s.im), W, H, false);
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
