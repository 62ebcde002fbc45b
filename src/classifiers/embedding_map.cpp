/*
 * Turns labelled pictures into points on a plane and tells for each how far its nearest pictures
 * share its class. build_embedding_map thins the list, decodes pictures in batches, embeds them
 * one by one and hands the rows to map_from_embeddings. That function computes one N × N distance
 * matrix, which feeds both the neighbour verdicts and the t-SNE layout. Row i of the embeddings,
 * the matrix, the verdicts and the layout belongs to the same kept picture, so an unreadable
 * picture has to be left out of rows and kept together.
 */
#include "classifiers/embedding_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "anomaly/scoring.h"
#include "core/error.h"
#include "core/pool.h"
#include "infer/anomaly_backbone.h"

namespace zorq::classifier {
namespace fs = std::filesystem;

namespace {

constexpr size_t kNeighbours = 5;
constexpr size_t kFewest = 5;
constexpr size_t kBatch = 32;

// Maps a float to an integer whose signed order is a total order, NaNs included, which nth_element
// needs from its comparison. For negative values the lower 31 bits are flipped, because a larger
// magnitude must sort lower: -1 (0xBF800000) becomes 0xC07FFFFF and -2 (0xC0000000) becomes
// 0xBFFFFFFF, which is smaller.
inline int32_t total_key(float v) {
  const auto i = std::bit_cast<int32_t>(v);
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}

// Conditional affinities of row i, searched to the target entropy.
void affinity_row(std::span<const float> d, size_t n, size_t i, float target, float* p) {
  const float* row = d.data() + i * n;
  // beta is the sharpness of the kernel, bracketed by lo and hi. While hi is infinite beta
  // doubles, afterwards it bisects: if the entropy is too high at 1 and 2 but too low at 4, the
  // next try is (4 + 2) / 2 = 3.
  float beta = 1.0f, lo = 0.0f, hi = std::numeric_limits<float>::infinity();
  for (int step = 0; step < 60; ++step) {
    float sum = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      p[j] = j == i ? 0.0f : std::exp(-row[j] * beta);
      sum += p[j];
    }
    // The floor keeps the logarithm and the divisions finite when every exponential underflows to
    // zero.
    const float s = std::max(sum, 1e-12f);
    float weighted = 0.0f;
    for (size_t j = 0; j < n; ++j)
      if (j != i) weighted += row[j] * p[j];
    // Entropy in nats of the normalised row, taken from the raw sums; it equals -Σ p·log p without
    // a logarithm per entry.
    const float h = std::log(s) + beta * weighted / s;
    // Normalising before the exit test means p holds a finished row on either way out, on
    // convergence or after 60 steps.
    for (size_t j = 0; j < n; ++j) p[j] /= s;
    if (std::fabs(h - target) < 1e-4f) return;
    // Too much entropy means the weight is spread over too many points, so the kernel has to
    // become narrower.
    if (h > target) {
      lo = beta;
      beta = std::isinf(hi) ? beta * 2.0f : (beta + hi) / 2.0f;
    } else {
      hi = beta;
      beta = (beta + lo) / 2.0f;
    }
  }
}

}  // namespace

Json MapProgress::to_json() const {
  switch (stage) {
    case Stage::Loading: return Json{{"stage", "loading"}};
    case Stage::Features: return Json{{"stage", "features"}, {"done", done}, {"total", total}};
    case Stage::Layout: return Json{{"stage", "layout"}, {"done", done}, {"total", total}};
  }
  throw Bug("unknown map stage");
}

Json MapPoint::to_json() const {
  Json j = Json::object();
  j["x"] = json_f32(x);
  j["y"] = json_f32(y);
  j["class"] = class_name;
  j["check"] = check;
  // One odd file name must not cost the whole map.
  j["path"] = lossy_utf8(path.string());
  j["agree"] = json_f32(agree);
  // The key is left out when no other class outvotes the picture's own, so readers must treat it
  // as optional.
  if (neighbours_say) j["neighbours_say"] = *neighbours_say;
  return j;
}

// A skip outside [start, end) removes nothing.
std::vector<size_t> indices_except(size_t start, size_t end, size_t skip) {
  std::vector<size_t> out;
  for (size_t i = start; i < end; ++i)
    if (i != skip) out.push_back(i);
  return out;
}

NeighbourVerdict neighbour_verdict(std::span<const float> distances, size_t n, size_t i,
                                   const std::vector<const std::string*>& classes) {
  std::vector<size_t> cand = indices_except(0, n, i);
  const size_t k = std::min(cand.size(), kNeighbours);
  // A single point has no neighbours; this also keeps k - 1 below from wrapping around.
  if (k == 0) return {};
  const float* row = distances.data() + i * n;
  // Only the set of the k nearest matters for the vote, so a partial selection is enough and their
  // order among themselves is left open.
  std::nth_element(cand.begin(), cand.begin() + ptrdiff_t(k - 1), cand.end(),
                   [&](size_t a, size_t b) { return total_key(row[a]) < total_key(row[b]); });
  const std::string& own_class = *classes[i];
  size_t own = 0;
  std::unordered_map<std::string_view, size_t> votes;
  for (size_t r = 0; r < k; ++r) {
    const std::string& c = *classes[cand[r]];
    if (c == own_class) ++own;
    ++votes[c];
  }
  NeighbourVerdict v;
  v.agree = float(own) / float(k);
  std::string_view winner;
  size_t most = 0;
  for (const auto& [name, count] : votes)
    if (count >= most) {
      most = count;
      winner = name;
    }
  // A class is named only when it has strictly more votes than the picture's own. With votes own
  // 2, A 2, B 1 the result is agree 0.4 and no name; with own 1, A 3, B 1 it is agree 0.2 and A.
  // The views point into the caller's strings, hence the copy.
  if (most > own) v.neighbours_say = std::string(winner);
  return v;
}

std::vector<float> embedding_distances(std::span<const float> rows, size_t n, uint64_t dims) {
  std::vector<float> d(n * n);
  parallel_for(n, 8, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float* a = rows.data() + i * dims;
      for (size_t j = 0; j < n; ++j) {
        const float* c = rows.data() + j * dims;
        float dot = 0.0f;
        for (size_t k = 0; k < dims; ++k) dot += a[k] * c[k];
        // For unit rows |a - b|² = 2 - 2·dot, so equal rows give 0 and orthogonal ones 2. Rounding
        // can push the dot product just above 1, and the clamp keeps such a distance from going
        // negative.
        d[i * n + j] = std::max(0.0f, 2.0f - 2.0f * dot);
      }
    }
  });
  return d;
}

std::vector<float> tsne_layout(std::span<const float> distances, size_t n, float perplexity,
                               const std::function<void(uint64_t, uint64_t)>& progress, const std::atomic<bool>& stop) {
  const float nf = float(n);
  // A small map can't support the full perplexity: 30 holds from 91 points up, while 5 points give
  // 4 / 3, which the next line raises to 2. The target is the logarithm because affinity_row
  // compares entropies.
  const float perp = std::min(perplexity, (nf - 1.0f) / 3.0f);
  const float target = std::log(std::max(perp, 2.0f));

  std::vector<float> p(n * n);
  {
    std::vector<float> cond(n * n);
    parallel_for(n, 4, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) affinity_row(distances, n, i, target, cond.data() + i * n);
    });
    const float two_n = 2.0f * nf;
    parallel_for(n, 16, [&](size_t b, size_t e) {
      // Averaging both directions makes p symmetric, and dividing by 2n makes the whole matrix sum
      // to about 1, as each conditional row sums to 1. The floor also lands on the diagonal, where
      // it has no effect because num is 0 there.
      for (size_t i = b; i < e; ++i)
        for (size_t j = 0; j < n; ++j) p[i * n + j] = std::max((cond[i * n + j] + cond[j * n + i]) / two_n, 1e-12f);
    });
  }

  std::vector<float> pos(2 * n);
  // The fixed nonzero seed gives the same starting positions for the same n on each run. The
  // xorshift output is scaled to within ±0.005, so the points start almost on top of each other.
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (float& v : pos) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    v = (float(state >> 11) * 0x1p-53f - 0.5f) * 0.01f;
  }
  std::vector<float> gains(2 * n, 1.0f), updates(2 * n, 0.0f), grad(2 * n), num(n * n), row_sums(n);
  const float eta = std::max(nf / 12.0f, 50.0f);

  for (uint64_t t = 0; t < kLayoutIterations; ++t) {
    if (stop.load(std::memory_order_relaxed)) throw Error("stopped");
    if (t % 25 == 0) progress(t, kLayoutIterations);
    // For the first 250 iterations attraction is multiplied by 12 and momentum is lower, which
    // lets groups form before the layout settles.
    const float alpha = t < 250 ? 12.0f : 1.0f;
    const float mu = t < 250 ? 0.5f : 0.8f;
    parallel_for(n, 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const float xi = pos[2 * i], yi = pos[2 * i + 1];
        float* out = num.data() + i * n;
        float s = 0.0f;
        for (size_t j = 0; j < n; ++j) {
          if (j == i) {
            out[j] = 0.0f;
            continue;
          }
          const float dx = xi - pos[2 * j], dy = yi - pos[2 * j + 1];
          out[j] = 1.0f / ((dx * dx + 1.0f) + dy * dy);
          s += out[j];
        }
        row_sums[i] = s;
      }
    });
    // Adding the row sums in order on one thread keeps z independent of how the rows were divided,
    // since float addition depends on its order.
    float z = 0.0f;
    for (float s : row_sums) z += s;
    z = std::max(z, 1e-12f);
    parallel_for(n, 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const float xi = pos[2 * i], yi = pos[2 * i + 1];
        const float* pr = p.data() + i * n;
        const float* qr = num.data() + i * n;
        float gx = 0.0f, gy = 0.0f;
        for (size_t j = 0; j < n; ++j) {
          // Positive where the pair should be closer than it is; the update subtracts the gradient
          // and so pulls the two points together.
          const float m = (alpha * pr[j] - qr[j] / z) * qr[j];
          gx += m * (xi - pos[2 * j]);
          gy += m * (yi - pos[2 * j + 1]);
        }
        grad[2 * i] = 4.0f * gx;
        grad[2 * i + 1] = 4.0f * gy;
      }
    });
    // Positions move only after the whole gradient is known, as every row reads all positions.
    for (size_t c = 0; c < 2 * n; ++c) {
      // An update whose sign is opposite to the gradient is still heading downhill, so its gain
      // grows; otherwise the gain shrinks, but not below 0.01.
      gains[c] = ((updates[c] > 0.0f) != (grad[c] > 0.0f)) ? gains[c] + 0.2f : std::max(gains[c] * 0.8f, 0.01f);
      updates[c] = mu * updates[c] - grad[c] * (gains[c] * eta);
      pos[c] += updates[c];
    }
    // The forces depend on differences between positions alone, so recentring changes no later
    // step and stops the layout from drifting.
    float mx = 0.0f, my = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      mx += pos[2 * i];
      my += pos[2 * i + 1];
    }
    mx /= nf;
    my /= nf;
    for (size_t i = 0; i < n; ++i) {
      pos[2 * i] -= mx;
      pos[2 * i + 1] -= my;
    }
  }
  progress(kLayoutIterations, kLayoutIterations);
  // One scale for both axes keeps the shape of the layout; the largest coordinate ends at 1 or -1.
  float largest = 0.0f;
  for (float v : pos) largest = std::max(largest, std::fabs(v));
  const float scale = std::max(1e-6f, largest);
  for (float& v : pos) v /= scale;
  return pos;
}

std::vector<MapPoint> map_from_embeddings(const std::vector<const ClassifierPicture*>& kept, std::span<const float> rows,
                                          uint64_t dims, const std::function<void(const MapProgress&)>& progress,
                                          const std::atomic<bool>& stop) {
  const size_t n = kept.size();
  const std::vector<float> d = embedding_distances(rows, n, dims);
  std::vector<const std::string*> classes(n);
  for (size_t i = 0; i < n; ++i) classes[i] = &kept[i]->class_name;
  std::vector<NeighbourVerdict> verdicts(n);
  parallel_for(n, 32, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) verdicts[i] = neighbour_verdict(d, n, i, classes);
  });
  const std::vector<float> layout = tsne_layout(
      d, n, 30.0f, [&](uint64_t done, uint64_t total) { progress({MapProgress::Stage::Layout, done, total}); }, stop);
  std::vector<MapPoint> points(n);
  for (size_t i = 0; i < n; ++i) {
    MapPoint& pt = points[i];
    pt.x = layout[2 * i];
    pt.y = layout[2 * i + 1];
    pt.class_name = kept[i]->class_name;
    pt.check = kept[i]->check;
    pt.path = kept[i]->path;
    pt.agree = verdicts[i].agree;
    pt.neighbours_say = std::move(verdicts[i].neighbours_say);
  }
  return points;
}

std::vector<MapPoint> build_embedding_map(const std::vector<ClassifierPicture>& pictures, const fs::path& backbone_folder,
                                          const std::function<void(const MapProgress&)>& progress,
                                          const std::atomic<bool>& stop) {
  // Pointers into pictures, which therefore has to stay unchanged until the points are built.
  std::vector<const ClassifierPicture*> taken;
  for (size_t i : thin_evenly(pictures.size(), kMapMostPictures)) taken.push_back(&pictures[i]);
  // Checked before the backbone is loaded, and again at the end because unreadable pictures drop
  // out on the way.
  if (taken.size() < kFewest) throw Error("a map needs at least 5 pictures");

  progress({MapProgress::Stage::Loading});
  infer::FeatureBackbone backbone = infer::load_backbone(backbone_folder, infer::DeviceChoice::automatic());
  const uint64_t dims = backbone.dims;
  std::vector<float> rows;
  std::vector<const ClassifierPicture*> kept;
  rows.reserve(taken.size() * dims);
  uint64_t done = 0;
  for (size_t start = 0; start < taken.size(); start += kBatch) {
    if (stop.load(std::memory_order_relaxed)) throw Error("stopped");
    const size_t n = std::min(kBatch, taken.size() - start);
    // Each task fills its own slots, so no lock is needed. A picture that can't be read leaves its
    // slot empty and is skipped, while a Bug is passed on.
    std::vector<std::optional<Frame>> frames(n);
    parallel_for(n, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        try {
          frames[i] = load_rgb_picture(taken[start + i]->path);
        } catch (const Bug&) {
          throw;
        } catch (const std::exception&) {
        }
      }
    });
    for (size_t i = 0; i < n; ++i) {
      // Counts unreadable pictures too and reports the number finished before this one, so the
      // last report is total - 1.
      progress({MapProgress::Stage::Features, done++, taken.size()});
      if (!frames[i]) continue;
      const std::vector<float> f = infer::backbone_features(backbone, *frames[i]);
      const std::vector<float> e = anomaly::pooled_embedding(f, dims);
      rows.insert(rows.end(), e.begin(), e.end());
      kept.push_back(taken[start + i]);
    }
  }
  if (kept.size() < kFewest) throw Error("fewer than 5 pictures could be read");
  return map_from_embeddings(kept, rows, dims, progress, stop);
}

}  // namespace zorq::classifier
