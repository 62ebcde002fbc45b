/*
 * Clusters the pixels of a frame by colour or luma. Fitting takes a regular sample, picks starting
 * centres from it, refines them on that same sample and sorts them last, so an index has its final
 * meaning only after the sort. Labelling then compares every pixel with those centres, and the
 * mean colours are computed from the frame together with its labels. Parallel passes tally into
 * one table per chunk and merge the tables afterwards, so tasks share no counters.
 */
#include "imaging/colour_kmeans.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/pixel_math.h"

namespace zorq::imaging {

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr size_t kSampleTarget = 20000;
constexpr int kMaxPasses = 30;
// Compared with the sum of the squared moves of all centres, in units of the 0 to 255 scale.
constexpr float kSettled = 0.01f;

// The state starts at a constant, so each new generator repeats the same sequence; the additions
// and products wrap modulo 2^64 by design.
struct SplitMix64 {
  uint64_t state = kGolden;
  uint64_t next() {
    state += kGolden;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

inline Feature feature_of(const uint8_t* px, KMeansBy by) {
  const float r = px[0], g = px[1], b = px[2];
  if (by == KMeansBy::Colour) return {r, g, b};
  const float l = 0.299f * r + 0.587f * g + 0.114f * b;
  // Three equal copies let dist2 serve both modes. Distances become three times the squared luma
  // difference, which changes neither which centre is nearest nor the seeding proportions.
  return {l, l, l};
}

inline float dist2(const Feature& a, const Feature& b) {
  const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

// Pixels are read through the stride; only the first three bytes of each count.
struct PixelReader {
  // Held by reference, so the frame must outlive the reader.
  const Frame& frame;
  size_t bpp;
  const uint8_t* at(size_t i) const {
    // Needs a nonzero width. Rows are stepped by the stride in bytes, which need not equal width *
    // bpp.
    const size_t y = i / frame.width, x = i % frame.width;
    return frame.bytes().data() + y * frame.stride + x * bpp;
  }
};

size_t pixel_count(const Frame& f) { return size_t(f.width) * f.height; }

// Squared distances are never negative and centres are finite, so the plain comparison is
// the total order here; strict less keeps the lower index on a tie.
inline size_t nearest(const Feature* centres, size_t k, const Feature& f) {
  // Centre 0 is read unconditionally, so k must be at least 1; callers deal with an empty list
  // first.
  size_t best = 0;
  float best_d = dist2(centres[0], f);
  for (size_t c = 1; c < k; ++c) {
    const float d = dist2(centres[c], f);
    // Comparisons with NaN are false, so without the second test a NaN distance to centre 0 would
    // keep index 0 whatever followed.
    if (d < best_d || (std::isnan(best_d) && !std::isnan(d))) {
      best_d = d;
      best = c;
    }
  }
  return best;
}

// Needs a nonempty sample, because its size is used as a modulus. The first centre is drawn
// evenly, later ones with a chance proportional to the squared distance from the centres so far.
std::vector<Feature> seed_centres(const std::vector<Feature>& sample, size_t k) {
  SplitMix64 rng;
  const size_t w = sample.size();
  std::vector<Feature> centres;
  centres.push_back(sample[rng.next() % w]);
  // d[i] is the squared distance from sample i to its nearest chosen centre; each new centre can
  // only lower it, so one scan per centre keeps it current.
  std::vector<float> d(w);
  for (size_t i = 0; i < w; ++i) d[i] = dist2(sample[i], centres[0]);
  while (centres.size() < k) {
    const uint64_t r = rng.next();
    double total = 0;
    for (float v : d) total += double(v);
    size_t pick = 0;
    // Every sample already coincides with a centre, as in a picture of one colour with k = 3; the
    // centre drawn then is a duplicate.
    if (total <= 0) {
      pick = r % w;
    } else {
      // Scales the draw to 0..total and walks the distances until it is used up: with d = {0, 1,
      // 3} and u = 2, the remainders are 2, 1 and -2, which picks index 2.
      double u = double(r) * 0x1p-64 * total;
      // Stands if rounding leaves u just above zero after the last subtraction.
      pick = w - 1;
      for (size_t i = 0; i < w; ++i) {
        u -= double(d[i]);
        if (u <= 0) {
          pick = i;
          break;
        }
      }
    }
    centres.push_back(sample[pick]);
    const Feature& c = centres.back();
    for (size_t i = 0; i < w; ++i) {
      const float nd = dist2(sample[i], c);
      if (nd < d[i]) d[i] = nd;  // a NaN distance leaves d as it was
    }
  }
  return centres;
}

// Centres move only after the whole sample has been assigned, so one pass measures all samples
// against the same centres.
void refine(const std::vector<Feature>& sample, std::vector<Feature>& centres) {
  const size_t k = centres.size();
  std::vector<std::array<double, 3>> sums(k);
  std::vector<double> counts(k);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::fill(sums.begin(), sums.end(), std::array<double, 3>{0, 0, 0});
    std::fill(counts.begin(), counts.end(), 0.0);
    for (const Feature& f : sample) {
      const size_t c = nearest(centres.data(), k, f);
      for (size_t j = 0; j < 3; ++j) sums[c][j] += double(f[j]);
      counts[c] += 1;
    }
    float moved = 0;
    for (size_t c = 0; c < k; ++c) {
      // A centre that attracted no samples stays where it is; its mean would be 0 / 0.
      if (counts[c] == 0) continue;
      const Feature next{float(sums[c][0] / counts[c]), float(sums[c][1] / counts[c]), float(sums[c][2] / counts[c])};
      moved += dist2(next, centres[c]);
      centres[c] = next;
    }
    if (moved < kSettled) break;
  }
}

}  // namespace

std::vector<Feature> pixel_features(const Frame& frame, KMeansBy by) {
  const PixelReader px{frame, bytes_per_pixel(frame.format)};
  std::vector<Feature> out(pixel_count(frame));
  // Each row range writes its own part of `out`, which is sized beforehand.
  detail::for_rows(frame.width, frame.height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = 0; x < frame.width; ++x) out[y * frame.width + x] = feature_of(px.at(y * frame.width + x), by);
  });
  return out;
}

size_t nearest_centre(const std::vector<Feature>& centres, const Feature& f) {
  // With no centres the result is 0, which is then not a valid index.
  return centres.empty() ? 0 : nearest(centres.data(), centres.size(), f);
}

std::vector<Feature> fit_colour_centres(const Frame& frame, KMeansBy by, size_t k) {
  const size_t n = pixel_count(frame);
  if (n == 0 || k == 0) return std::vector<Feature>(k, Feature{0, 0, 0});
  // The division rounds down, so the sample can be nearly twice the target: 39999 pixels give step
  // 1 and are all used, 40000 give step 2 and 20000 samples.
  const size_t step = std::max<size_t>(n / kSampleTarget, 1);
  const PixelReader px{frame, bytes_per_pixel(frame.format)};
  std::vector<Feature> sample;
  sample.reserve(n / step + 1);
  for (size_t i = 0; i < n; i += step) sample.push_back(feature_of(px.at(i), by));

  std::vector<Feature> centres = seed_centres(sample, k);
  refine(sample, centres);
  // Colour centres are ordered by the plain sum R + G + B, not by weighted luma: pure red and pure
  // blue tie and keep their seeding order.
  const auto key = [by](const Feature& c) { return by == KMeansBy::Colour ? c[0] + c[1] + c[2] : 3.0f * c[0]; };
  std::stable_sort(centres.begin(), centres.end(), [&](const Feature& a, const Feature& b) { return key(a) < key(b); });
  return centres;
}

ClusterLabels label_pixels(const Frame& frame, KMeansBy by, const std::vector<Feature>& centres) {
  const size_t w = frame.width, h = frame.height, k = centres.size();
  ClusterLabels out;
  out.labels.resize(w * h);
  out.counts.assign(k, 0);
  // Without centres the labels stay 0 and the counts are empty.
  if (w * h == 0 || k == 0) return out;
  const size_t bpp = bytes_per_pixel(frame.format);
  const size_t rows = rows_per_chunk(w);
  std::vector<std::vector<size_t>> chunk_counts(chunk_count(h, rows), std::vector<size_t>(k, 0));
  const uint8_t* base = frame.bytes().data();
  parallel_chunks(h, rows, [&](size_t chunk, size_t y0, size_t y1) {
    std::vector<size_t>& counts = chunk_counts[chunk];
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* row = base + y * frame.stride;
      uint8_t* labels = out.labels.data() + y * w;
      for (size_t x = 0; x < w; ++x) {
        const size_t c = nearest(centres.data(), k, feature_of(row + x * bpp, by));
        // A label is one byte, so it can hold centre indices up to 255.
        labels[x] = uint8_t(c);
        ++counts[c];
      }
    }
  });
  // Runs after the parallel pass; adding whole numbers gives the same totals however the rows were
  // split.
  for (const auto& counts : chunk_counts)
    for (size_t c = 0; c < k; ++c) out.counts[c] += counts[c];
  return out;
}

// The labels must belong to a frame of the same width and height, and each label must be below
// counts.size(), since it indexes the sums directly.
std::vector<std::array<uint8_t, 3>> cluster_mean_colours(const Frame& frame, const ClusterLabels& labels) {
  const size_t w = frame.width, h = frame.height, k = labels.counts.size();
  const size_t bpp = bytes_per_pixel(frame.format);
  const size_t rows = rows_per_chunk(w);
  std::vector<std::vector<std::array<uint64_t, 3>>> chunk_sums(chunk_count(h, rows),
                                                             std::vector<std::array<uint64_t, 3>>(k));
  const uint8_t* base = frame.bytes().data();
  parallel_chunks(h, rows, [&](size_t chunk, size_t y0, size_t y1) {
    auto& sums = chunk_sums[chunk];
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* row = base + y * frame.stride;
      const uint8_t* lab = labels.labels.data() + y * w;
      for (size_t x = 0; x < w; ++x)
        for (size_t j = 0; j < 3; ++j) sums[lab[x]][j] += row[x * bpp + j];
    }
  });
  std::vector<std::array<uint8_t, 3>> out(k);
  for (size_t c = 0; c < k; ++c) {
    std::array<uint64_t, 3> sum{0, 0, 0};
    for (const auto& s : chunk_sums)
      for (size_t j = 0; j < 3; ++j) sum[j] += s[c][j];
    // The divisor is at least 1, so an empty cluster divides a zero sum by 1.
    const double count = double(std::max<size_t>(labels.counts[c], 1));
    for (size_t j = 0; j < 3; ++j) out[c][j] = to_u8(double(sum[j]) / count);
  }
  return out;
}

}  // namespace zorq::imaging
