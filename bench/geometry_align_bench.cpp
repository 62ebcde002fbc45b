// Alignment at 1920x1080 on 8 and 1 threads: corner keypoints, matching, the robust homography fit
// and the warp, each beside OpenCV 4.6 (ORB, brute-force Hamming matcher with the ratio test,
// findHomography with RANSAC, warpPerspective) on the same pictures in the same run, and the
// whole chain both ways.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "core/pool.h"
#include "geometry/align_fit.h"
#include "geometry/keypoints_detect.h"
#include "geometry/keypoints_match.h"

namespace {

using namespace zorq;
using namespace zorq::geometry;

constexpr int kW = 1920, kH = 1080, kFeatures = 1000;
// Contrast limit for both detectors; ORB takes it as a whole number, so a fraction here would be
// cut off on its side only.
constexpr float kDetail = 20.f;

// A board of overlapping grey rectangles with a little noise (the reference), and the same
// board seen through a mild perspective (the picture), both packed RGB.
struct Pictures {
  std::vector<uint8_t> ref_rgb, pic_rgb;
  // Grey planes of the two RGB pictures, for the detectors; the warps read the RGB.
  imaging::Gray ref, pic;
  Mat3 truth;  // reference to picture
};

// Built once and kept for the whole program, which lets the matrices below point into its pixels
// without owning them.
const Pictures& pictures() {
  static const Pictures p = [] {
    Pictures out;
    std::vector<uint8_t> g(size_t(kW) * kH, 40);
    SplitMix64 r(5);
    for (int k = 0; k < 1500; ++k) {
      // Sides run from 8 to 167 by 8 to 127, and the corner is drawn from the room that is left,
      // so the fill below needs no clipping.
      const size_t rw = 8 + r.next_u64() % 160, rh = 8 + r.next_u64() % 120;
      const size_t x0 = r.next_u64() % (kW - rw), y0 = r.next_u64() % (kH - rh);
      const uint8_t v = uint8_t(20 + r.next_u64() % 216);
      for (size_t y = y0; y < y0 + rh; ++y)
        for (size_t x = x0; x < x0 + rw; ++x) g[y * kW + x] = v;
    }
    // Adds 0 to 5 to each pixel. The brightest rectangle is 235, so the sum ends at 240 at most.
    for (auto& v : g) v = uint8_t(std::min(255, int(v) + int(r.next_u64() % 6)));
    out.ref_rgb.resize(g.size() * 3);
    // Three equal channels, which is why one channel is enough to get the grey plane back further
    // down.
    for (size_t i = 0; i < g.size(); ++i) out.ref_rgb[3 * i] = out.ref_rgb[3 * i + 1] = out.ref_rgb[3 * i + 2] = g[i];
    // Row by row, applied to (x, y, 1) and divided by the third result. Reference point (1000,
    // 500) gives 970, 535 and 1.015, so it lands near (955.7, 527.1) in the picture.
    out.truth.m = {0.97, -0.08, 40, 0.07, 0.98, -25, 0.00002, -0.00001, 1};
    // The warp wants a map from output to source. The output here is the picture and the source
    // the reference, hence the inverse of `truth`.
    const auto seen = warp_image(out.ref_rgb, kW, kH, out.truth.inverse(), kW, kH);
    out.pic_rgb.assign(seen.begin(), seen.end());
    auto gray = [](const std::vector<uint8_t>& rgb) {
      imaging::Gray gr{std::vector<uint8_t>(size_t(kW) * kH), kW, kH};
      for (size_t i = 0; i < gr.pixels.size(); ++i) gr.pixels[i] = rgb[3 * i];
      return gr;
    };
    out.ref = gray(out.ref_rgb);
    out.pic = gray(out.pic_rgb);
    return out;
  }();
  return p;
}

// A view on the pixels, not a copy. The cast is there only because cv::Mat takes a mutable
// pointer; callers must not write through it.
cv::Mat gray_mat(const imaging::Gray& g) { return cv::Mat(kH, kW, CV_8UC1, const_cast<uint8_t*>(g.pixels.data())); }
cv::Mat rgb_mat(const std::vector<uint8_t>& v) { return cv::Mat(kH, kW, CV_8UC3, const_cast<uint8_t*>(v.data())); }

// ORB set up like ours: four levels a factor sqrt(2) apart, the same corner contrast.
cv::Ptr<cv::ORB> orb() { return cv::ORB::create(kFeatures, 1.4142135f, 4, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, int(kDetail)); }

// ---- ours ----

struct OursFound {
  std::vector<Keypoint> ref, pic;
  // Each match holds an index into `ref` and one into `pic`.
  std::vector<FeatureMatch> matches;
  // Matched points in pairs: a[i] in the reference belongs to b[i] in the picture.
  std::vector<Point2> a, b;
};

// Detection and matching done once and kept, so the matching and fitting cases have ready input
// and their loops repeat only their own step.
const OursFound& ours_found() {
  static const OursFound f = [] {
      OursFound o;
    o.ref = detect_corners(pictures().ref, kFeatures, kDetail);
    o.pic = detect_corners(pictures().pic, kFeatures, kDetail);
    o.matches = match_features(o.ref, o.pic, 0.8f);
    for (const FeatureMatch& m : o.matches) {
      o.a.push_back({o.ref[m.reference].x, o.ref[m.reference].y});
      o.b.push_back({o.pic[m.picture].x, o.pic[m.picture].y});
    }
    return o;
  }();
  return f;
}

void detect_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(detect_corners(pictures().pic, kFeatures, kDetail));
}
void match_ours(benchmark::State& state) {
  const OursFound& f = ours_found();
  for (auto _ : state) benchmark::DoNotOptimize(match_features(f.ref, f.pic, 0.8f));
  state.counters["matches"] = double(f.matches.size());
}
void fit_ours(benchmark::State& state) {
  const OursFound& f = ours_found();
  // The 3.0 and 1000 are also the pixel threshold and the iteration limit given to findHomography
  // in `fit_peer`.
  for (auto _ : state) benchmark::DoNotOptimize(ransac_transform(MotionKind::Perspective, f.a, f.b, 3.0, 1000, 1));
}
void warp_ours(benchmark::State& state) {
  // `truth` goes in as it is: for an output in the reference's frame it says where in the picture
  // to read, so this undoes the perspective.
  for (auto _ : state) benchmark::DoNotOptimize(warp_image(pictures().pic_rgb, kW, kH, pictures().truth, kW, kH));
}
void pipeline_ours(benchmark::State& state) {
  // The reference's keypoints come from the cache, as they do in `pipeline_peer`; a round covers
  // the picture's side of the work only.
  const auto& ref = ours_found().ref;
  for (auto _ : state) {
    const auto pic = detect_corners(pictures().pic, kFeatures, kDetail);
    const auto m = match_features(ref, pic, 0.8f);
    std::vector<Point2> a, b;
    for (const FeatureMatch& x : m) {
      a.push_back({ref[x.reference].x, ref[x.reference].y});
      b.push_back({pic[x.picture].x, pic[x.picture].y});
    }
    // Reference points first, picture points second: the fit then maps reference to picture, the
    // direction the warp needs.
    const auto fit = ransac_transform(MotionKind::Perspective, a, b, 3.0, 1000, 1);
    if (!fit) state.SkipWithError("no fit");
    benchmark::DoNotOptimize(warp_image(pictures().pic_rgb, kW, kH, fit->transform, kW, kH));
  }
}

// ---- OpenCV ----

struct PeerFound {
  std::vector<cv::KeyPoint> ref, pic;
  // Descriptors, one row per keypoint: row i of `dref` belongs to ref[i].
  cv::Mat dref, dpic;
  std::vector<cv::Point2f> a, b;
};

// Keeps a reference descriptor's nearest picture descriptor only if it is clearly nearer than the
// second and differs in at most 80 bits. Distances 30 and 50 pass, as 30 < 40; 45 and 50 fail; 90
// and 200 pass the ratio but fail the limit.
std::vector<cv::DMatch> ratio_matches(const cv::Mat& dref, const cv::Mat& dpic) {
  cv::BFMatcher bf(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> knn;
  // Asks for the two nearest. With fewer than two picture descriptors the lists come back shorter,
  // and the size check below drops them before k[1] is read.
  bf.knnMatch(dref, dpic, knn, 2);
  std::vector<cv::DMatch> good;
  for (const auto& k : knn)
    if (k.size() == 2 && k[0].distance < 0.8f * k[1].distance && k[0].distance <= 80) good.push_back(k[0]);
  return good;
}

const PeerFound& peer_found() {
  static const PeerFound f = [] {
      PeerFound p;
    auto o = orb();
    o->detectAndCompute(gray_mat(pictures().ref), cv::noArray(), p.ref, p.dref);
    o->detectAndCompute(gray_mat(pictures().pic), cv::noArray(), p.pic, p.dpic);
    for (const cv::DMatch& m : ratio_matches(p.dref, p.dpic)) {
      // The query side is the reference and the train side the picture, following the argument
      // order of `ratio_matches`.
      p.a.push_back(p.ref[size_t(m.queryIdx)].pt);
      p.b.push_back(p.pic[size_t(m.trainIdx)].pt);
    }
    return p;
  }();
  return f;
}

void detect_peer(benchmark::State& state) {
  auto o = orb();
  const cv::Mat g = gray_mat(pictures().pic);
  for (auto _ : state) {
    std::vector<cv::KeyPoint> k;
    cv::Mat d;
    o->detectAndCompute(g, cv::noArray(), k, d);
    benchmark::DoNotOptimize(d.data);
  }
}
void match_peer(benchmark::State& state) {
  const PeerFound& f = peer_found();
  for (auto _ : state) benchmark::DoNotOptimize(ratio_matches(f.dref, f.dpic));
  // One point was stored per match, so the size of `a` is the match count.
  state.counters["matches"] = double(f.a.size());
}
void fit_peer(benchmark::State& state) {
  const PeerFound& f = peer_found();
  for (auto _ : state) benchmark::DoNotOptimize(cv::findHomography(f.a, f.b, cv::RANSAC, 3.0, cv::noArray(), 1000));
}
void warp_peer(benchmark::State& state) {
  const cv::Mat src = rgb_mat(pictures().pic_rgb);
  const auto& m = pictures().truth.m;
  // Wraps the nine doubles of `truth` in place, row by row; they belong to the static pictures and
  // outlast the loop.
  const cv::Mat h(3, 3, CV_64F, const_cast<double*>(m.data()));
  for (auto _ : state) {
    cv::Mat out;
    // Ours maps output to source, as the inverse-map flag does here.
    cv::warpPerspective(src, out, h, cv::Size(kW, kH), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(out.data);
  }
}
void pipeline_peer(benchmark::State& state) {
  auto o = orb();
  const PeerFound& f = peer_found();
  const cv::Mat g = gray_mat(pictures().pic), src = rgb_mat(pictures().pic_rgb);
  for (auto _ : state) {
    std::vector<cv::KeyPoint> k;
    cv::Mat d;
    o->detectAndCompute(g, cv::noArray(), k, d);
    std::vector<cv::Point2f> a, b;
    // Cached reference descriptors against those just computed, so `queryIdx` points into `f.ref`
    // and `trainIdx` into this round's `k`.
    for (const cv::DMatch& m : ratio_matches(f.dref, d)) {
      a.push_back(f.ref[size_t(m.queryIdx)].pt);
      b.push_back(k[size_t(m.trainIdx)].pt);
    }
    const cv::Mat h = cv::findHomography(a, b, cv::RANSAC, 3.0, cv::noArray(), 1000);
    if (h.empty()) state.SkipWithError("no fit");
    cv::Mat out;
    // `h` maps reference to picture. With the inverse flag OpenCV uses it directly to find the
    // source of each output pixel, where it would otherwise invert it first.
    cv::warpPerspective(src, out, h, cv::Size(kW, kH), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(out.data);
  }
}

// Runs before main to put the cases on the list; the pictures themselves are built only when a
// case first asks for them.
const bool registered = [] {
  bench::add("detect/ours", detect_ours);
  bench::add("detect/peer", detect_peer);
  bench::add("match/ours", match_ours);
  bench::add("match/peer", match_peer);
  bench::add("fit/ours", fit_ours);
  bench::add("fit/peer", fit_peer);
  bench::add("warp/ours", warp_ours);
  bench::add("warp/peer", warp_peer);
  bench::add("pipeline/ours", pipeline_ours);
  bench::add("pipeline/peer", pipeline_peer);
  return true;
}();

}  // namespace
