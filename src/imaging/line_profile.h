#pragma once
// Measuring lines: brightness profiles sampled along a line, averaged across a band, and
// sub-pixel edges in them from a smoothed derivative scaled to grey levels of a step.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace zorq::imaging {

struct ProfileEdge {
  double position = 0.0;  // samples from the line's start
  double strength = 0.0;  // height of the equivalent step; > 0 where values rise
};

// Bilinear value at (x, y) of a width * height plane (width, height >= 1); the point is
// clamped into the picture first.
double sample_bilinear(std::span<const float> plane, size_t width, size_t height, double x, double y);

// Sample i (i = 0..floor(length)): the mean over the band offsets of the plane at
// start + i * u + offset * n, u along the line and n across it. Empty below length 1.
std::vector<double> line_profile(std::span<const float> plane, size_t width, size_t height,
                                 std::array<double, 2> start, std::array<double, 2> end, double band);

// The sample of line_profile at `start` + (along) with the band offsets given.
double band_profile_samples(std::span<const float> plane, size_t width, size_t height, std::array<double, 2> at,
                            std::array<double, 2> across, std::span<const double> offsets);

// The profile smoothed with Gaussian weights (radius ceil(3 sigma), divided by their
// sum), the end samples repeated beyond both ends.
std::vector<double> smooth_profile_samples(std::span<const double> profile, double sigma);

// Central differences of the smoothed profile; 0 at both ends.
std::vector<double> smoothed_derivative(std::span<const double> profile, double sigma);

// Local maxima of the normalised derivative's size that reach min_contrast, in order.
std::vector<ProfileEdge> find_edges(std::span<const double> profile, double sigma, double min_contrast);

}  // namespace zorq::imaging
