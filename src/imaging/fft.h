#pragma once
// The two-dimensional discrete Fourier transform of float planes (radix-2, sizes padded
// to powers of two by mirroring) and the pieces frequency filters are built from.
// Coefficient (u, v) of a W x H spectrum lies at index v * W + u; the zero frequency
// stays at index 0. The forward transform is unscaled, the inverse divides by n per axis.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "imaging/planes.h"

namespace zorq::imaging {

struct Spectrum {
  std::vector<float> re;     // padded_width * padded_height real parts
  std::vector<float> im;     // imaginary parts
  size_t padded_width = 1;   // W, a power of two
  size_t padded_height = 1;  // H, a power of two
  size_t width = 0;          // size of the plane that was transformed
  size_t height = 0;
};

// The smallest power of two >= n (1 for n <= 1).
size_t padded_size(size_t n);

// Mirror-pads the plane to powers of two (edge pixels not repeated) and transforms it.
// The plane holds at least width * height values; width and height are at least 1.
Spectrum forward_fft2(std::span<const float> plane, size_t width, size_t height);

// The real part of the top-left width x height corner of the inverse transform.
std::vector<float> inverse_fft2(const Spectrum& spectrum);

// Transforms the W x H complex matrix in place: rows, then columns through transposes,
// each row on the compute pool. W and H are powers of two.
void fft2_in_place(std::span<float> re, std::span<float> im, size_t W, size_t H, bool inverse);
void fft2_in_place(std::span<double> re, std::span<double> im, size_t W, size_t H, bool inverse);

// One complex row whose length is a power of two, in place.
void fft_in_place(std::span<float> re, std::span<float> im, bool inverse);
void fft_in_place(std::span<double> re, std::span<double> im, bool inverse);

// Output row i is input column i: output[i * rows + j] = values[j * columns + i].
std::vector<float> transpose_plane(std::span<const float> values, size_t columns, size_t rows);

// re^2 + im^2 per coefficient.
std::vector<float> power_spectrum(const Spectrum& spectrum);

// ln(power + 1), centred, scaled from the median (black) to the strongest coefficient
// other than the zero frequency (white): W x H bytes. A one-coefficient spectrum has
// nothing to scale by and gives one black pixel.
Gray spectrum_image(const Spectrum& spectrum);

// Distance of coefficient `index` from the zero frequency, in cycles per pixel.
float frequency_radius(size_t index, size_t W, size_t H);

// weight(frequency_radius) for every coefficient, in index order. The weight is called
// from several pool threads at once.
std::vector<float> radial_mask(const Spectrum& spectrum, const std::function<float(float)>& weight);

namespace detail {
// Signed frequency of column (or row) x of an axis of n coefficients, cycles per pixel.
float axis_frequency(size_t x, size_t n);
// Throws Bug unless the spectrum's vectors match its padded size.
void check_spectrum(const Spectrum& spectrum, const char* op);
// Orders floats by their total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
int32_t float_order_key(float v);
inline bool total_less(float a, float b) { return float_order_key(a) < float_order_key(b); }
}  // namespace detail

}  // namespace zorq::imaging
