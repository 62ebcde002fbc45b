/*
 * Measures brightness along a line and locates edges in the result. A line becomes unit steps from
 * its start, each the mean of bilinear samples taken across the band; the profile is then smoothed
 * with Gaussian weights and differenced. Edge finding runs the same smoothing and differencing
 * over an artificial unit step, and divides by that peak so strengths read as step heights. The
 * functions share no state, and limits on length, band and sigma are checked before the expensive
 * loops.
 */
#include "imaging/line_profile.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::imaging {
namespace {

constexpr double kMaxSamples = 16777216.0;      // along the line
constexpr double kMaxBandSamples = 268435456.0;  // bilinear samples in all

// Clamp into 0..hi; NaN reads the first pixel.
double clamp_coord(double v, size_t extent) {
  // Needs extent >= 1, since extent - 1 would wrap at 0; sample_bilinear checks this before
  // calling.
  const double hi = double(extent - 1);
  return v > 0.0 ? std::min(v, hi) : 0.0;
}

// Weights exp(-j^2 / (2 sigma^2)) for j = -radius..radius; sigma 0 or below keeps the
// profile as it is. Smoothing wider than 1000 px would cost (6 sigma)^2 per sample of the
// unit step alone, and no profile needs it.
std::vector<double> gauss_weights(double sigma, int64_t& radius) {
  // Written as a negation so that NaN throws too, before sigma is converted to an integer radius.
  if (!(sigma <= 1000.0)) throw Error(fmt::format("profile smoothing {} is out of range", sigma));
  if (!(sigma > 0.0)) {
    radius = 0;
    return {1.0};
  }
  // Sigma 1 gives radius 3 and seven weights. They are not normalised here; the caller divides by
  // their sum.
  radius = int64_t(std::ceil(3.0 * sigma));
  std::vector<double> w;
  for (int64_t j = -radius; j <= radius; ++j) w.push_back(std::exp(-double(j * j) / (2.0 * sigma * sigma)));
  return w;
}

}  // namespace

double sample_bilinear(std::span<const float> plane, size_t width, size_t height, double x, double y) {
  // Dividing the size avoids overflow in width * height, and the zero test must come first to
  // protect the division.
  if (width == 0 || height == 0 || plane.size() / width < height)
    throw Bug(fmt::format("sample_bilinear needs {}x{} values, got {}", width, height, plane.size()));
  x = clamp_coord(x, width);
  y = clamp_coord(y, height);
  const size_t x0 = size_t(x), y0 = size_t(y);
  // On the last column or row both neighbours coincide and the fraction is 0, so nothing past the
  // plane is read.
  const size_t x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const double fx = x - double(x0), fy = y - double(y0);
  auto v = [&](size_t xx, size_t yy) { return double(plane[yy * width + xx]); };
  return (v(x1, y1) * fx + v(x0, y1) * (1.0 - fx)) * fy + (v(x1, y0) * fx + v(x0, y0) * (1.0 - fx)) * (1.0 - fy);
}

// Offsets must not be empty, or the mean becomes 0 / 0.
double band_profile_samples(std::span<const float> plane, size_t width, size_t height, std::array<double, 2> at,
                            std::array<double, 2> across, std::span<const double> offsets) {
  double sum = 0.0;
  for (double o : offsets)
    sum += sample_bilinear(plane, width, height, at[0] + o * across[0], at[1] + o * across[1]);
  return sum / double(offsets.size());
}

std::vector<double> line_profile(std::span<const float> plane, size_t width, size_t height,
                                 std::array<double, 2> start, std::array<double, 2> end, double band) {
  const double dx = end[0] - start[0], dy = end[1] - start[1];
  const double len = std::hypot(dx, dy);
  // A NaN length fails this test too and gives an empty profile.
  if (!(len >= 1.0)) return {};
  const double ux = dx / len, uy = dy / len;
  const std::array<double, 2> across{-uy, ux};
  // Rounded half away from zero; a band of 0 or NaN is one sample wide.
  const double rounded = std::round(band);
  const size_t k = rounded >= 1.0 ? size_t(std::min(rounded, kMaxSamples)) : 1;
  std::vector<double> offsets(k);
  // Centred on the line: k = 3 gives -1, 0, 1 and k = 4 gives -1.5, -0.5, 0.5, 1.5.
  for (size_t m = 0; m < k; ++m) offsets[m] = double(m) - double(k - 1) / 2.0;
  // Samples beyond the picture only repeat its border, so a line far longer than any
  // picture is a wrong input rather than a long measurement.
  if (!(len < kMaxSamples) || double(k) * std::floor(len) > kMaxBandSamples)
    throw Error(fmt::format("a measuring line of {} px with a band of {} is too long to sample", len, k));
  // A length of 10.7 gives 11 samples, at 0 to 10; the end point itself is not sampled.
  const size_t count = size_t(std::floor(len)) + 1;
  std::vector<double> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = double(i);
    out[i] = band_profile_samples(plane, width, height, {start[0] + t * ux, start[1] + t * uy}, across, offsets);
  }
  return out;
}

std::vector<double> smooth_profile_samples(std::span<const double> profile, double sigma) {
  int64_t r = 0;
  const std::vector<double> w = gauss_weights(sigma, r);
  double total = 0.0;
  for (double v : w) total += v;
  const int64_t n = int64_t(profile.size());
  std::vector<double> s(profile.size());
  for (int64_t i = 0; i < n; ++i) {
    double acc = 0.0;
    // An empty profile never gets here, so the clamp's upper bound is at least 0.
    for (int64_t j = -r; j <= r; ++j) acc += w[size_t(j + r)] * profile[size_t(std::clamp<int64_t>(i + j, 0, n - 1))];
    s[size_t(i)] = acc / total;
  }
  return s;
}

std::vector<double> smoothed_derivative(std::span<const double> profile, double sigma) {
  const std::vector<double> s = smooth_profile_samples(profile, sigma);
  std::vector<double> d(s.size(), 0.0);
  // Testing i + 1 rather than size() - 1 keeps an empty profile from wrapping the bound.
  for (size_t i = 1; i + 1 < s.size(); ++i) d[i] = (s[i + 1] - s[i - 1]) / 2.0;
  return d;
}

std::vector<ProfileEdge> find_edges(std::span<const double> profile, double sigma, double min_contrast) {
  std::vector<ProfileEdge> edges;
  const size_t n = profile.size();
  if (n < 3) return edges;
  // Sigma is raised to at least 0.5 here, while NaN is kept so that the next test throws.
  const double s = std::isnan(sigma) ? sigma : std::max(sigma, 0.5);
  if (!(s <= 1000.0)) throw Error(fmt::format("profile smoothing {} is out of range", sigma));
  const int64_t r = int64_t(std::ceil(3.0 * s));
  // The jump sits r + 3 samples from either end, so the smoothing window around it stays inside.
  // For s = 1 that is 12 samples, with ones from index 6.
  std::vector<double> step(size_t(2 * r + 6), 0.0);
  for (size_t i = size_t(r + 3); i < step.size(); ++i) step[i] = 1.0;
  double g = 0.0;
  for (double v : smoothed_derivative(step, s)) g = std::max(g, std::fabs(v));
  std::vector<double> d = smoothed_derivative(profile, s);
  for (double& v : d) v /= g;
  for (size_t i = 1; i + 1 < n; ++i) {
    const double a = std::fabs(d[i - 1]), t = std::fabs(d[i]), b = std::fabs(d[i + 1]);
    // Accepting equality on the left only reports a flat top once, at its right end.
    if (!(t >= min_contrast && t >= a && t > b)) continue;
    const double c = a - 2.0 * t + b;
    // The vertex of the parabola through the three sizes, held within half a sample. A jump
    // between samples 5 and 6 gives two equal peaks there, and the position comes out at about
    // 5.5.
    const double offset = std::fabs(c) > 1e-12 ? std::clamp((a - b) * 0.5 / c, -0.5, 0.5) : 0.0;
    edges.push_back({double(i) + offset, d[i]});
  }
  return edges;
}

}  // namespace zorq::imaging
