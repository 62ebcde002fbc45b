/*
 * Separates an object from its surroundings within a box around the given area, padded by a
 * margin. The colours inside and outside the area are clustered into two mixtures, which price
 * each pixel for a minimum cut; the source side of the cut becomes the new object labels. Each
 * further round regroups the pixels by those labels, refits both mixtures and cuts a fresh graph.
 * Pixels outside the area supply background samples and stay background throughout, and the last
 * labels are copied into a picture-sized mask.
 */
#include "geometry/grabcut.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/planes.h"

namespace zorq::geometry {

namespace {

constexpr size_t kMargin = 12;
constexpr size_t kPasses = 10;
constexpr double kRegularise = 4.0;
constexpr double kEdgeWeight = 50.0;
constexpr double kDiagonalWeight = 35.35533905932737;  // 50 / sqrt(2)
// Outweighs all eight edges of a pixel together (at most 4 * 50 + 4 * 35.36 = 341.4), so no cut
// gains by moving a pixel outside the area to the object side.
constexpr float kFixedBackground = -450.0f;
constexpr double kUnexplained = 1000.0;

double dist2(const Colour& a, const Colour& b) {
  const double r = a[0] - b[0], g = a[1] - b[1], bl = a[2] - b[2];
  return r * r + g * g + bl * bl;
}

// Index of the nearest centre; ties go to the lower index.
uint8_t nearest(const Colour& x, std::span<const Colour> centres) {
  uint8_t best = 0;
  // Reads centres[0] unchecked, so the list must not be empty; cluster_colours places one centre
  // before it calls this.
  double best_d = dist2(x, centres[0]);
  for (size_t c = 1; c < centres.size(); ++c) {
    const double d = dist2(x, centres[c]);
    if (d < best_d) {
      best_d = d;
      best = uint8_t(c);
    }
  }
  return best;
}

// -ln sum exp(scores), or the fixed cost when no slot explains the colour.
float data_cost(const std::array<double, kMixtureSlots>& s) {
  // Taking out the largest score first keeps the sum from underflowing: for two scores of -1000,
  // exp(-1000) is 0, but with m = -1000 the sum is 2 and the cost 1000 - ln 2 = 999.3.
  double m = -std::numeric_limits<double>::infinity();
  for (double v : s)
    if (!std::isnan(v)) m = std::max(m, v);
  if (!std::isfinite(m)) return float(kUnexplained);
  double sum = 0.0;
  for (double v : s) sum += std::exp(v - m);
  return float(-(m + std::log(sum)));
}

// Hard assignment for a refit, the lower slot on a tie. An empty slot scores -inf and cannot win;
// slot 0 is the answer when nothing scores higher than that.
uint8_t best_slot(const ColourMixture& mix, const Colour& x) {
  const auto s = component_scores(mix, x);
  uint8_t best = 0;
  double best_v = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < kMixtureSlots; ++k)
    if (s[k] > best_v) {
      best_v = s[k];
      best = uint8_t(k);
    }
  return best;
}

// Fewer samples than slots lower k, and the slots left over stay empty with weight 0. The samples
// must not be empty, or cluster_colours throws.
ColourMixture learn_mixture(std::span<const Colour> samples, SplitMix64& random) {
  const std::vector<uint8_t> idx = cluster_colours(samples, std::min<size_t>(samples.size(), kMixtureSlots), random);
  return fit_colour_mixture(samples, idx);
}

}  // namespace

std::vector<uint8_t> cluster_colours(std::span<const Colour> samples, size_t k, SplitMix64& random) {
  const size_t n = samples.size();
  if (n == 0 || k == 0 || k > kMixtureSlots) throw Bug(fmt::format("cluster_colours: {} samples, k = {}", n, k));
  std::vector<Colour> centres;
  centres.push_back(samples[random.next_u64() % n]);
  std::vector<double> nearest_d(n);
  while (centres.size() < k) {
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
      double d = std::numeric_limits<double>::max();
      for (const Colour& c : centres) {
        const double v = dist2(samples[i], c);
        if (v < d) d = v;
      }
      nearest_d[i] = d;
      total += d;
    }
    // Every sample already coincides with a centre, so another one would add nothing; fewer than k
    // clusters result.
    if (!(total > 0.0)) break;
    // Draws a sample with probability proportional to its squared distance. With distances 0, 1, 3
    // and a draw of one half, target starts at 2, falls to 2, 1, -2, and index 2 is picked.
    double target = double(random.next_u64()) * 0x1.0p-64 * total;
    // Stands when rounding leaves target just above zero after the whole walk.
    size_t pick = n - 1;
    for (size_t i = 0; i < n; ++i) {
      target -= nearest_d[i];
      if (target <= 0.0) {
        pick = i;
        break;
      }
    }
    centres.push_back(samples[pick]);
  }
  std::vector<uint8_t> index(n);
  for (size_t pass = 0; pass < kPasses; ++pass) {
    // Three channel sums and, in the last column, the sample count per cluster. A cluster that
    // lost its samples keeps its old centre, which avoids dividing by zero.
    std::array<std::array<double, 4>, kMixtureSlots> acc{};
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = nearest(samples[i], centres);
      for (size_t ch = 0; ch < 3; ++ch) acc[c][ch] += samples[i][ch];
      acc[c][3] += 1.0;
    }
    for (size_t c = 0; c < centres.size(); ++c)
      if (acc[c][3] > 0.0)
        for (size_t ch = 0; ch < 3; ++ch) centres[c][ch] = acc[c][ch] / acc[c][3];
  }
  // The last pass moved the centres after assigning, so the indices are taken anew against the
  // final ones.
  for (size_t i = 0; i < n; ++i) index[i] = nearest(samples[i], centres);
  return index;
}

// Two passes over the samples: the first gives the means, the second the covariances about them,
// which therefore need the finished means.
ColourMixture fit_colour_mixture(std::span<const Colour> samples, std::span<const uint8_t> indices) {
  const size_t n = std::min(samples.size(), indices.size());
  std::array<double, kMixtureSlots> count{};
  std::array<Colour, kMixtureSlots> sum{};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t k = indices[i];
    if (k >= kMixtureSlots) throw Bug(fmt::format("colour component index {} is above 4", k));
    count[k] += 1.0;
    for (size_t ch = 0; ch < 3; ++ch) sum[k][ch] += samples[i][ch];
  }
  ColourMixture mix;
  for (size_t k = 0; k < kMixtureSlots; ++k)
    for (size_t ch = 0; ch < 3; ++ch) mix.slots[k].mean[ch] = sum[k][ch] / std::max(count[k], 1.0);
  std::array<std::array<double, 9>, kMixtureSlots> prod{};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t k = indices[i];
    const Colour& m = mix.slots[k].mean;
    const double d[3] = {samples[i][0] - m[0], samples[i][1] - m[1], samples[i][2] - m[2]};
    for (size_t r = 0; r < 3; ++r)
      for (size_t c = 0; c < 3; ++c) prod[k][r * 3 + c] += d[r] * d[c];
  }
  double total = 0.0;
  for (double c : count) total += c;
  for (size_t k = 0; k < kMixtureSlots; ++k) {
    ColourComponent& s = mix.slots[k];
    s.weight = count[k] / std::max(total, 1.0);
    std::array<double, 9> a{};
    for (size_t e = 0; e < 9; ++e) a[e] = prod[k][e] / std::max(count[k], 1.0);
    // A slot of one single colour has zero covariance and no inverse. With 4 added on the diagonal
    // its determinant is 64 and its inverse has 0.25 on the diagonal.
    a[0] += kRegularise;
    a[4] += kRegularise;
    a[8] += kRegularise;
    const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8], c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    // Adjugate (transposed cofactors) over the determinant.
    s.inverse = {c00 / det,
                 (a[2] * a[7] - a[1] * a[8]) / det,
                 (a[1] * a[5] - a[2] * a[4]) / det,
                 c01 / det,
                 (a[0] * a[8] - a[2] * a[6]) / det,
                 (a[2] * a[3] - a[0] * a[5]) / det,
                 c02 / det,
                 (a[1] * a[6] - a[0] * a[7]) / det,
                 (a[0] * a[4] - a[1] * a[3]) / det};
    // An empty slot gets -inf, so it adds exp(-inf) = 0 to the density in data_cost and loses in
    // best_slot.
    s.log_const = s.weight > 0.0 ? std::log(s.weight) - 0.5 * std::log(std::max(det, 1e-12))
                                 : -std::numeric_limits<double>::infinity();
  }
  return mix;
}

std::array<double, kMixtureSlots> component_scores(const ColourMixture& mixture, const Colour& x) {
  std::array<double, kMixtureSlots> out{};
  for (size_t k = 0; k < kMixtureSlots; ++k) {
    const ColourComponent& s = mixture.slots[k];
    const double d0 = x[0] - s.mean[0], d1 = x[1] - s.mean[1], d2 = x[2] - s.mean[2];
    const auto& v = s.inverse;
    // Squared distance from the mean, scaled by the inverse covariance. For a one-colour slot of
    // weight 1 and a colour 4 off in one channel, q = 4 * 0.25 * 4 = 4 and the score is -2 -
    // ln(64) / 2 = -4.08.
    const double q = d0 * (v[0] * d0 + v[1] * d1 + v[2] * d2) + d1 * (v[3] * d0 + v[4] * d1 + v[5] * d2) +
                     d2 * (v[6] * d0 + v[7] * d1 + v[8] * d2);
    out[k] = -0.5 * q + s.log_const;
  }
  return out;
}

std::vector<uint8_t> grabcut_segment(const Frame& frame, std::span<const uint8_t> area, unsigned rounds,
                                     const StopCheck& stop) {
  const size_t W = frame.width, H = frame.height;
  if (area.size() < W * H) throw Bug(fmt::format("grabcut area of {} bytes for a {}x{} picture", area.size(), W, H));
  const PixelBytes rgb = imaging::frame_rgb_bytes(frame);
  std::vector<uint8_t> result(W * H, 0);

  size_t min_x = W, max_x = 0, min_y = H, max_y = 0;
  bool any = false;
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x)
      if (area[y * W + x] == 1) {
        any = true;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
  if (!any) return result;
  // The comparison comes before the unsigned subtraction, which would wrap near the left or top
  // border: min_x = 5 gives 0, min_x = 40 gives 28.
  const size_t col0 = min_x > kMargin ? min_x - kMargin : 0, col1 = std::min(max_x + kMargin, W - 1);
  const size_t row0 = min_y > kMargin ? min_y - kMargin : 0, row1 = std::min(max_y + kMargin, H - 1);
  const size_t rw = col1 - col0 + 1, rh = row1 - row0 + 1, n = rw * rh;

  std::vector<Colour> colour(n);
  std::vector<uint8_t> inside(n), label(n);
  std::vector<Colour> background;
  for (size_t i = 0; i < n; ++i) {
    // From cell i of the box to its place in the whole picture; the same mapping writes the labels
    // back at the end.
    const size_t pos = (row0 + i / rw) * W + col0 + i % rw;
    const uint8_t* px = rgb.data() + pos * 3;
    colour[i] = {double(px[0]), double(px[1]), double(px[2])};
    inside[i] = area[pos];
    label[i] = inside[i];
    if (inside[i] == 0) background.push_back(colour[i]);
  }
  // Without a pixel outside the area there is nothing to learn the background from, so the area
  // itself is the answer.
  if (background.empty()) return {area.begin(), area.begin() + ptrdiff_t(W * H)};

  // Smoothness scale: the mean squared colour step between neighbours.
  double step_sum = 0.0;
  size_t steps = 0;
  for (size_t r = 0; r < rh; ++r)
    for (size_t c = 0; c < rw; ++c) {
      const Colour& a = colour[r * rw + c];
      // Looking only right and down counts each neighbouring pair once: a 3 x 3 box has 6 + 6 + 4
      // + 4 = 20 steps.
      if (c + 1 < rw) step_sum += dist2(a, colour[r * rw + c + 1]), ++steps;
      if (r + 1 < rh) {
        step_sum += dist2(a, colour[(r + 1) * rw + c]), ++steps;
        if (c + 1 < rw) step_sum += dist2(a, colour[(r + 1) * rw + c + 1]), ++steps;
        if (c > 0) step_sum += dist2(a, colour[(r + 1) * rw + c - 1]), ++steps;
      }
    }
  // A colour step equal to the mean gives exp(-0.5) = 0.61 of the full edge weight. The floor
  // keeps the exponent from becoming 0 / 0 in a box of one flat colour.
  const double K = 2.0 * std::max(step_sum / double(std::max<size_t>(steps, 1)), 1e-9);

  // The fixed seed makes results repeatable. Both mixtures draw from this one generator, so
  // swapping the two learn_mixture calls would change the clusters.
  SplitMix64 random(1);
  std::vector<Colour> object;
  for (size_t i = 0; i < n; ++i)
    if (label[i] == 1) object.push_back(colour[i]);
  ColourMixture fg = learn_mixture(object, random);
  ColourMixture bg = learn_mixture(background, random);

  // Stores the same capacity in both directions, under the opposite direction code at the far end:
  // right (4) from i is left (3) from q.
  const auto edge = [&](GridGraph& g, size_t i, size_t q, unsigned dir, double weight) {
    const float cap = float(weight * std::exp(-dist2(colour[i], colour[q]) / K));
    g.neighbour[i * 8 + dir] = cap;
    g.neighbour[q * 8 + 7 - dir] = cap;
  };
  for (unsigned round = 0; round < std::max(rounds, 1u); ++round) {
    stop.check();
    // The first round cuts with the clustered mixtures; later ones assign each pixel to its best
    // slot in the previous mixture of its label, then refit.
    if (round > 0) {
      std::vector<Colour> fs, bs;
      std::vector<uint8_t> fi, bi;
      for (size_t i = 0; i < n; ++i) {
        if (label[i] != 0) {
          fs.push_back(colour[i]);
          fi.push_back(best_slot(fg, colour[i]));
        } else {
          bs.push_back(colour[i]);
          bi.push_back(best_slot(bg, colour[i]));
        }
      }
      // The last cut left no object pixel to learn from, so the empty labelling stands. The
      // background list cannot run empty, as pixels outside the area are always labelled 0.
      if (fs.empty()) break;
      fg = fit_colour_mixture(fs, fi);
      bg = fit_colour_mixture(bs, bi);
    }
    // Built anew each round, because max_flow turns the capacities into residuals.
    GridGraph g{uint32_t(rw), uint32_t(rh)};
    for (size_t i = 0; i < n; ++i) {
      if (inside[i] != 0) {
        const float d_bg = data_cost(component_scores(bg, colour[i]));
        const float d_fg = data_cost(component_scores(fg, colour[i]));
        // Only the difference of the two costs affects which cut is cheapest. Costs of 12 as
        // background and 5 as object give +7, a link from the source that pulls towards the
        // object.
        g.terminal[i] = d_bg - d_fg;
      } else {
        g.terminal[i] = kFixedBackground;
      }
      const size_t r = i / rw, c = i % rw;
      // Directions 4 to 7 suffice, since edge fills the opposite entry at the neighbour.
      if (c + 1 < rw) edge(g, i, i + 1, 4, kEdgeWeight);
      if (r + 1 < rh) {
        if (c > 0) edge(g, i, i + rw - 1, 5, kDiagonalWeight);
        edge(g, i, i + rw, 6, kEdgeWeight);
        if (c + 1 < rw) edge(g, i, i + rw + 1, 7, kDiagonalWeight);
      }
    }
    g.max_flow(stop);
    // Nodes in neither tree are out of the source's reach and count as background.
    for (size_t i = 0; i < n; ++i) label[i] = inside[i] != 0 && g.tree[i] == GridGraph::kSourceTree ? 1 : 0;
  }
  for (size_t i = 0; i < n; ++i) result[(row0 + i / rw) * W + col0 + i % rw] = label[i];
  return result;
}

}  // namespace zorq::geometry
