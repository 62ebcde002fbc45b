/*
 * Clusters the pixels of an RGB picture into superpixels and renders the result. Colours are
 * converted to L*a*b*, seeds are laid on a regular grid, and each round assigns pixels to nearby
 * seeds and then moves the seeds to the mean of their pixels. A final flood fill turns the working
 * labels into connected regions with consecutive numbers. The rendering half takes labels from its
 * caller, averages the input colours per label and marks where labels change. Both halves check
 * the buffer size before they index into it.
 */
#include "imaging/superpixels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/pixel_math.h"

namespace zorq::imaging {
namespace {

// A cluster centre in the joint space of colour and position. After the first update the position
// is a mean, so it is usually fractional and need not lie in the seed's own grid cell.
struct Seed {
  float l, a, b, x, y;
};

float srgb_linear(uint8_t c) {
  const float v = float(c) / 255.f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// One entry per 8-bit channel value, so that converting a pixel needs no std::pow.
struct LinearTable {
  float v[256];
  LinearTable() {
    for (int c = 0; c < 256; ++c) v[c] = srgb_linear(uint8_t(c));
  }
};

// The table is built on the first call; initialisation of a function-local static is thread-safe.
const LinearTable& linear_table() {
  static const LinearTable table;
  return table;
}

float lab_f(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }

// The divisors are the row sums of the matrix above them, so white maps to 1 on all three axes:
// 255, 255, 255 gives L = 116 - 16 = 100 and a and b of about 0.
std::array<float, 3> lab_of(const LinearTable& lin, uint8_t r8, uint8_t g8, uint8_t b8) {
  const float r = lin.v[r8];
  const float g = lin.v[g8];
  const float b = lin.v[b8];
  const float x = 0.4124f * r + 0.3576f * g + 0.1805f * b;
  const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float z = 0.0193f * r + 0.1192f * g + 0.9505f * b;
  const float fx = lab_f(x / 0.9505f);
  const float fy = lab_f(y);
  const float fz = lab_f(z / 1.089f);
  return {116.f * fy - 16.f, 500.f * (fx - fy), 200.f * (fy - fz)};
}

// The bound is tested by division, so the products here and in the callers cannot wrap once this
// has returned. A width of 0 skips the division.
void check_rgb(size_t have, size_t width, size_t height, const char* what) {
  if (width != 0 && height > std::numeric_limits<size_t>::max() / 3 / width)
    throw Bug(fmt::format("{}: {}x{} picture is too large", what, width, height));
  if (have != width * height * 3)
    throw Bug(fmt::format("{}: {} bytes for a {}x{} RGB picture", what, have, width, height));
}

// Rounds up without forming a + b - 1, which could wrap for a very large step.
size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::array<float, 3> slic_lab(uint8_t r, uint8_t g, uint8_t b) { return lab_of(linear_table(), r, g, b); }

Superpixels slic_superpixels(std::span<const uint8_t> pixels, size_t width, size_t height, int64_t size,
                             float compactness, size_t iterations) {
  check_rgb(pixels.size(), width, height, "slic_superpixels");
  const size_t n = width * height;
  const size_t step = size < 3 ? 2 : size_t(size);
  const size_t cols = ceil_div(width, step);
  const size_t rows = ceil_div(height, step);
  Superpixels out;
  // An empty picture gives no labels but a count of 1.
  if (cols == 0 || rows == 0) {
    out.labels.assign(n, 0);
    out.count = 1;
    return out;
  }
  // Labels are 32-bit and the largest value is reserved below as the "not labelled yet" mark, so
  // region numbers have to stay under it.
  if (n >= std::numeric_limits<uint32_t>::max()) throw Bug("slic_superpixels: the picture has too many pixels");

  // L*a*b* of every pixel; runs of one colour reuse the previous result.
  std::vector<std::array<float, 3>> lab(n);
  const LinearTable& lin = linear_table();
  parallel_for(n, 1 << 14, [&](size_t b, size_t e) {
    const uint8_t* p = pixels.data() + 3 * b;
    // Reads a pixel before the loop starts, so a chunk must not be empty.
    std::array<float, 3> last = lab_of(lin, p[0], p[1], p[2]);
    uint32_t last_rgb = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    for (size_t i = b; i < e; ++i, p += 3) {
      const uint32_t rgb = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      if (rgb != last_rgb) {
        last = lab_of(lin, p[0], p[1], p[2]);
        last_rgb = rgb;
      }
      lab[i] = last;
    }
  });

  std::vector<Seed> seeds(cols * rows);
  for (size_t j = 0; j < rows; ++j)
    for (size_t k = 0; k < cols; ++k) {
      // Cell centres, pulled back into the picture for a cut-off last cell: width 10 and step 4
      // give x = 2, 6 and 9.
      const size_t x = std::min(k * step + step / 2, width - 1);
      const size_t y = std::min(j * step + step / 2, height - 1);
      const auto& c = lab[y * width + x];
      seeds[j * cols + k] = {c[0], c[1], c[2], float(x), float(y)};
    }

  const float ratio = compactness / float(step);
  // Scales squared pixel distance against squared colour distance. With compactness 10 and step 20
  // the weight is 0.25, so a seed 20 pixels away costs 100, as much as a colour difference of 10.
  const float weight = ratio * ratio;
  const float reach = 2.f * float(step);
  const float reach2 = reach * reach;
  std::vector<uint32_t> work(n, 0);
  // At least one round must run: the zeros in `work` are only placeholders until the first
  // assignment.
  const size_t rounds = std::clamp<size_t>(iterations, 1, kSlicMaxIterations);
  // Seed rows per update task: the pixels of seed row j lie in grid rows j - 1 .. j + 1.
  const size_t band = std::max<size_t>(1, 4096 / std::max<size_t>(1, cols));
  std::vector<double> sums(seeds.size() * 6);
  for (size_t round = 0; round < rounds; ++round) {
    parallel_for(height, rows_per_chunk(width), [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) {
        // Candidates are the seeds of the 3x3 grid cells around the pixel, picked by seed index
        // and not by where the seeds have moved. The summing pass relies on this when it limits
        // the rows it scans.
        const size_t gy = y / step;
        const size_t jr0 = gy > 0 ? gy - 1 : 0;
        const size_t jr1 = std::min(gy + 2, rows);
        const float fy = float(y);
        for (size_t x = 0; x < width; ++x) {
          const size_t gx = x / step;
          const size_t kc0 = gx > 0 ? gx - 1 : 0;
          const size_t kc1 = std::min(gx + 2, cols);
          const size_t i = y * width + x;
          const float fx = float(x);
          const auto& c = lab[i];
          float best = std::numeric_limits<float>::infinity();
          // A pixel with no candidate in reach keeps its label from the previous round.
          uint32_t label = work[i];
          bool found = false;
          for (size_t j = jr0; j < jr1; ++j)
            for (size_t k = kc0; k < kc1; ++k) {
              const Seed& s = seeds[j * cols + k];
              const float dx = fx - s.x;
              const float dy = fy - s.y;
              const float d2 = dx * dx + dy * dy;
              if (d2 > reach2) continue;
              const float dl = c[0] - s.l;
              const float da = c[1] - s.a;
              const float db = c[2] - s.b;
              const float dist = dl * dl + da * da + db * db + weight * d2;
              // The strict comparison leaves ties with the seed of lower index, which keeps the
              // result repeatable.
              if (!found || dist < best) {
                found = true;
                best = dist;
                label = uint32_t(j * cols + k);
              }
            }
          work[i] = label;
        }
      }
    });
    // Sums in pixel order per seed; each band of seed rows scans the pixel rows its seeds
    // can own, so the order (and the sums) do not depend on the thread count.
    std::fill(sums.begin(), sums.end(), 0.0);
    // A task adds only to seeds in lo..hi-1, so tasks never write the same sums and need no lock.
    // With step 10, seed rows 2..3 scan pixel rows 10..49.
    parallel_for(rows, band, [&](size_t j0, size_t j1) {
      const size_t ya = j0 > 0 ? (j0 - 1) * step : 0;
      const size_t yb = std::min(height, (j1 + 1) * step);
      const size_t lo = j0 * cols;
      const size_t hi = j1 * cols;
      for (size_t y = ya; y < yb; ++y)
        for (size_t x = 0; x < width; ++x) {
          const size_t i = y * width + x;
          const uint32_t l = work[i];
          if (l < lo || l >= hi) continue;
          double* s = &sums[size_t(l) * 6];
          s[0] += double(lab[i][0]);
          s[1] += double(lab[i][1]);
          s[2] += double(lab[i][2]);
          s[3] += double(x);
          s[4] += double(y);
          s[5] += 1.0;
        }
    });
    for (size_t k = 0; k < seeds.size(); ++k) {
      const double* s = &sums[k * 6];
      // A seed that won no pixels stays where it was; dividing by its zero count would make it
      // NaN.
      if (s[5] == 0.0) continue;
      seeds[k] = {float(s[0] / s[5]), float(s[1] / s[5]), float(s[2] / s[5]), float(s[3] / s[5]), float(s[4] / s[5])};
    }
  }

  // Connectivity: regions grown over equal working labels; fragments below a quarter
  // cell join the last neighbouring region met.
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Step 10 gives 25, so regions of 24 pixels or fewer are merged. The guard keeps step * step
  // from overflowing.
  const size_t min_size = step > (size_t(1) << 31) ? std::numeric_limits<size_t>::max() : step * step / 4;
  out.labels.assign(n, kNone);
  std::vector<size_t> region;
  uint32_t counter = 0;
  for (size_t start = 0; start < n; ++start) {
    if (out.labels[start] != kNone) continue;
    const uint32_t want = work[start];
    region.clear();
    region.push_back(start);
    out.labels[start] = counter;
    uint32_t adjacent = kNone;
    // `region` is both the queue and the list of members: it grows while `head` walks it. Pixels
    // are labelled when pushed, so none enters twice. Index n stands for a neighbour outside the
    // picture.
    for (size_t head = 0; head < region.size(); ++head) {
      const size_t p = region[head];
      const size_t x = p % width;
      const size_t y = p / width;
      const size_t around[4] = {y > 0 ? p - width : n, x > 0 ? p - 1 : n, x + 1 < width ? p + 1 : n,
                                y + 1 < height ? p + width : n};
      for (size_t q : around) {
        if (q == n) continue;
        const uint32_t l = out.labels[q];
        if (l == kNone) {
          if (work[q] == want) {
            out.labels[q] = counter;
            region.push_back(q);
          }
        } else if (l != counter) {
          adjacent = l;
        }
      }
    }
    // Only regions finished earlier can absorb a fragment. The first region has no such neighbour
    // and keeps label 0 however small it is. After a merge the counter stays put and the next
    // region reuses the number, so labels have no gaps.
    if (adjacent != kNone && region.size() < min_size) {
      for (size_t p : region) out.labels[p] = adjacent;
    } else {
      ++counter;
    }
  }
  out.count = counter;
  return out;
}

SuperpixelPictures superpixel_colours(std::span<const uint8_t> pixels, std::span<const uint32_t> labels,
                                      uint32_t count, size_t width, size_t height) {
  check_rgb(pixels.size(), width, height, "superpixel_colours");
  const size_t n = width * height;
  if (labels.size() != n) throw Bug(fmt::format("superpixel_colours: {} labels for {} pixels", labels.size(), n));

  // Bin of every pixel: its label, with labels at or above `count` in bin `count`. When
  // `count` exceeds the pixels, bins are numbered by the labels present instead, so the
  // tables never outgrow the picture.
  std::vector<uint32_t> bin_of;
  size_t bins = size_t(count) + 1;
  const bool dense = size_t(count) < n + 1;
  std::vector<uint32_t> present;
  if (!dense) {
    present.reserve(n);
    // With 4 pixels, count 1000 and labels 7, 7, 900, 5000, `present` becomes 7, 900, 1000 and the
    // pixels get bins 0, 0, 1, 2.
    for (uint32_t l : labels) present.push_back(std::min(l, count));
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    bins = present.size();
    bin_of.resize(n);
    for (size_t i = 0; i < n; ++i)
      bin_of[i] = uint32_t(std::lower_bound(present.begin(), present.end(), std::min(labels[i], count)) -
                           present.begin());
  }
  auto bin = [&](size_t i) -> size_t { return dense ? std::min(labels[i], count) : bin_of[i]; };

  std::vector<uint64_t> sums(bins * 4, 0);
  for (size_t i = 0; i < n; ++i) {
    uint64_t* s = &sums[bin(i) * 4];
    s[0] += pixels[3 * i];
    s[1] += pixels[3 * i + 1];
    s[2] += pixels[3 * i + 2];
    s[3] += 1;
  }
  std::vector<uint8_t> mean(bins * 3);
  for (size_t k = 0; k < bins; ++k) {
    // Unused bins divide by 1 instead of 0. The mean is truncated: 10 and 11 average to 10.
    const uint64_t c = std::max<uint64_t>(sums[k * 4 + 3], 1);
    for (size_t ch = 0; ch < 3; ++ch) mean[k * 3 + ch] = uint8_t(sums[k * 4 + ch] / c);
  }

  SuperpixelPictures out;
  out.regions.resize(n * 3);
  out.outlines.assign(pixels.begin(), pixels.end());
  detail::for_rows(width, height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = 0; x < width; ++x) {
        const size_t i = y * width + x;
        const uint8_t* m = &mean[bin(i) * 3];
        uint8_t* r = &out.regions[3 * i];
        r[0] = m[0];
        r[1] = m[1];
        r[2] = m[2];
        const uint32_t l = labels[i];
        // Looking only right and down paints one side of each border, so lines stay one pixel
        // wide. Raw labels are compared, not bins, so two different labels above `count` share a
        // colour but still get a line between them.
        if ((x + 1 < width && labels[i + 1] != l) || (y + 1 < height && labels[i + width] != l)) {
          uint8_t* o = &out.outlines[3 * i];
          o[0] = 255;
          o[1] = 214;
          o[2] = 0;
        }
      }
  });
  return out;
}

}  // namespace zorq::imaging
