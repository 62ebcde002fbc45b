// The byte-maths and table blocks (Combine Pictures, Mask Logic, Levels, Colour Range) on a
// 1920x1080 RGB picture with 8 threads, each beside its OpenCV 4.6 peer on the same input in
// the same run. "memcpy/floor" copies the frame into a new buffer on the same pool: one read
// and one write, the least any of these can cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/pool.h"
#include "imaging/arithmetic.h"
#include "imaging/levels.h"
#include "imaging/planes.h"

namespace {

using namespace zorq;

constexpr int kW = 1920, kH = 1080, kThreads = 8;

// A camera-like picture: gradients, edges and a little noise; `seed` varies the pattern.
const std::vector<uint8_t>& picture(int seed) {
  // One slot per seed, so `seed` must be 0 or 1. A slot is filled on its first use, and the cases
  // get their pictures before their timed loop, so making the bytes is not measured.
  static std::vector<uint8_t> store[2];
  auto& v = store[seed];
  if (v.empty()) v = bench::camera_bytes(kW, kH, 3, seed);
  return v;
}

Frame frame(int seed) { return bench::borrowed_frame(picture(seed), kW, kH, PixelFormat::Rgb8); }

// The Mat is only a header over the stored bytes, without a copy. The constructor wants a
// non-const pointer, hence the cast; the peers must treat it as input and write to their own
// `out`.
cv::Mat mat(int seed) { return cv::Mat(kH, kW, CV_8UC3, const_cast<uint8_t*>(picture(seed).data())); }

using bench::Threads;

// Counts one RGB picture per iteration, 1920 * 1080 * 3 = 6220800 bytes, also for cases that read
// two. The int64_t cast comes first so that the product is not worked out in int, which would
// overflow after 345 iterations.
void bytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 3); }

// ---- the floor ----

void memcpy_floor(benchmark::State& state) {
  // Has to be a named local: an unnamed temporary would be destroyed at the end of this line,
  // before the loop starts.
  Threads threads{kThreads};
  const Frame f = frame(0);
  const size_t row = size_t(kW) * 3;
  for (auto _ : state) {
    // Made inside the loop so that getting the buffer is part of the time, as it is for a peer's
    // `out`.
    PixelBytes out(row * kH);
    uint8_t* o = out.data();
    // Each chunk is a run of whole rows [y0, y1) copied with one memcpy. That relies on the rows
    // lying back to back, 5760 bytes apart.
    parallel_for(kH, rows_per_chunk(kW), [&](size_t y0, size_t y1) {
      std::memcpy(o + y0 * row, f.row(uint32_t(y0)).data(), (y1 - y0) * row);
    });
    benchmark::DoNotOptimize(o);
  }
  bytes(state);
}

// ---- Levels: one table for every byte ----

void lut_ours(benchmark::State& state) {
  Threads threads{kThreads};
  const Frame f = frame(0);
  // Built before the loop, so only the lookup is timed. The peer takes a table from the same
  // arguments.
  const imaging::ByteTable t = imaging::levels_table(20, 230, 1.4f, false);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::apply_table(f, t));
  bytes(state);
}
void lut_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat m = mat(0);
  const imaging::ByteTable t = imaging::levels_table(20, 230, 1.4f, false);
  // A 1x256 header over the bytes of `t`, which must outlive it. With a single-channel table
  // cv::LUT uses the same 256 entries for all three channels.
  const cv::Mat lut(1, 256, CV_8U, const_cast<uint8_t*>(t.data()));
  for (auto _ : state) {
    cv::Mat out;
    cv::LUT(m, lut, out);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}

// Levels in auto mode: the luma histogram, then the table (peer: gray, histogram, LUT).
void levels_auto_ours(benchmark::State& state) {
  Threads threads{kThreads};
  const Frame f = frame(0);
  for (auto _ : state) {
    // Histogram, points and table all stay inside the loop, because in auto mode they depend on
    // the picture and are due again for each one.
    const imaging::LevelPoints p = imaging::auto_levels(imaging::luma_histogram(f), 0.5);
    benchmark::DoNotOptimize(imaging::apply_table(f, imaging::levels_table(p.black, p.white, 1.f, false)));
  }
  bytes(state);
}
void levels_auto_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat m = mat(0);
  for (auto _ : state) {
    cv::Mat gray, hist, out;
    cv::cvtColor(m, gray, cv::COLOR_RGB2GRAY);
    const int size = 256;
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    const int channel = 0;
    // The upper end of a calcHist range is exclusive, so 0 to 256 over 256 bins gives each byte
    // value its own bin, 255 included.
    cv::calcHist(&gray, 1, &channel, cv::Mat(), hist, 1, &size, ranges);
    const imaging::ByteTable t = imaging::levels_table(10, 240, 1.f, false);
    cv::LUT(m, cv::Mat(1, 256, CV_8U, const_cast<uint8_t*>(t.data())), out);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}

// ---- Combine Pictures ----

template <imaging::CombineOp Op>
void combine_ours(benchmark::State& state) {
  Threads threads{kThreads};
  const Frame a = frame(0), b = frame(1);
  // `Op` is a template argument so that each operation becomes a plain function that `pair` can
  // take. The 0.3 is the share that add_weighted_peer gives to `b`.
  for (auto _ : state) benchmark::DoNotOptimize(imaging::combine_frames(a, b, Op, 0.3f));
  bytes(state);
}
void absdiff_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat a = mat(0), b = mat(1);
  for (auto _ : state) {
    cv::Mat out;
    cv::absdiff(a, b, out);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}
void add_weighted_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat a = mat(0), b = mat(1);
  for (auto _ : state) {
    cv::Mat out;
    // The weights add up to 1, so the sum stays within a byte: 200 and 100 give 140 + 30 = 170.
    cv::addWeighted(a, 0.7, b, 0.3, 0.0, out);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}
void multiply_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat a = mat(0), b = mat(1);
  for (auto _ : state) {
    cv::Mat out;
    // The scale brings the product back to byte range: 200 * 100 / 255 is about 78. Without it
    // most products would saturate at 255.
    cv::multiply(a, b, out, 1.0 / 255);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}

// ---- Mask Logic: two pictures read as masks, combined, sent as an RGB picture ----

template <imaging::MaskOp Op>
void mask_ours(benchmark::State& state) {
  Threads threads{kThreads};
  const Frame a = frame(0), b = frame(1);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::mask_logic_frames(a, &b, Op, 127));
  bytes(state);
}
// The same work in OpenCV: gray, threshold, the bitwise operation, back to RGB.
void bitwise_and_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat a = mat(0), b = mat(1);
  for (auto _ : state) {
    cv::Mat ga, gb, ma, mb, m, out;
    cv::cvtColor(a, ga, cv::COLOR_RGB2GRAY);
    cv::cvtColor(b, gb, cv::COLOR_RGB2GRAY);
    // The test is strictly greater: gray 127 becomes 0 and 128 becomes 255. With only 0 and 255 in
    // both masks, the bitwise AND below is a logical one.
    cv::threshold(ga, ma, 127, 255, cv::THRESH_BINARY);
    cv::threshold(gb, mb, 127, 255, cv::THRESH_BINARY);
    cv::bitwise_and(ma, mb, m);
    cv::cvtColor(m, out, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}
void bitwise_not_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat a = mat(0);
  for (auto _ : state) {
    cv::Mat ga, m, out;
    cv::cvtColor(a, ga, cv::COLOR_RGB2GRAY);
    // The inverted threshold does the NOT in the same pass: 127 becomes 255 and 128 becomes 0, so
    // no bitwise_not call follows.
    cv::threshold(ga, m, 127, 255, cv::THRESH_BINARY_INV);
    cv::cvtColor(m, out, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}
// keep a where b: B's mask applied to A's colours.
void bitwise_and_mask_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat a = mat(0), b = mat(1);
  for (auto _ : state) {
    // `out` starts black in every iteration because copyTo with a mask writes only the pixels
    // where the mask is set and leaves the others as they were.
    cv::Mat gb, mb, out(kH, kW, CV_8UC3, cv::Scalar::all(0));
    cv::cvtColor(b, gb, cv::COLOR_RGB2GRAY);
    cv::threshold(gb, mb, 127, 255, cv::THRESH_BINARY);
    a.copyTo(out, mb);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}

// ---- Colour Range: HSV range mask sent as an RGB picture ----

void in_range_ours(benchmark::State& state) {
  Threads threads{kThreads};
  const Frame f = frame(0);
  const imaging::HsvRange r{330, 30, 0.3f, 1, 0.2f, 1};
  for (auto _ : state) {
    const std::vector<uint8_t> m = imaging::hsv_range_mask(f, r, false);
    benchmark::DoNotOptimize(imaging::mask_to_frame(m, kW, kH, f));
  }
  bytes(state);
}
void in_range_peer(benchmark::State& state) {
  Threads threads{kThreads};
  const cv::Mat m = mat(0);
  for (auto _ : state) {
    cv::Mat hsv, lo, hi, mask, out;
    cv::cvtColor(m, hsv, cv::COLOR_RGB2HSV);
    // 8-bit OpenCV hue is degrees halved, so 330 and 30 become 165 and 15; 0.3 * 255 = 76.5 is
    // rounded to 77, and 0.2 * 255 = 51. The range passes through 0, which one inRange call cannot
    // express, so the two ends are tested apart and joined with OR.
    cv::inRange(hsv, cv::Scalar(165, 77, 51), cv::Scalar(180, 255, 255), hi);
    cv::inRange(hsv, cv::Scalar(0, 77, 51), cv::Scalar(15, 255, 255), lo);
    cv::bitwise_or(lo, hi, mask);
    cv::cvtColor(mask, out, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  bytes(state);
}

void add(const std::string& name, void (*fn)(benchmark::State&)) {
  // Wall-clock time is what counts here, since the work is spread over several threads and the CPU
  // time of the calling thread alone would miss most of it.
  benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// Registers both sides under one stem, so that they stand next to each other in the report and one
// name filter selects both.
void pair(const std::string& op, void (*ours)(benchmark::State&), void (*peer)(benchmark::State&)) {
  add(op + "/ours", ours);
  add(op + "/peer", peer);
}

// The initialiser runs before main, which is what puts the cases in the benchmark list; the bool
// only gives the lambda something to initialise. A new case has to be added here to run.
const bool registered = [] {
  using imaging::CombineOp;
  using imaging::MaskOp;
  add("memcpy/floor", memcpy_floor);
  pair("LUT", lut_ours, lut_peer);
  pair("levels_auto", levels_auto_ours, levels_auto_peer);
  pair("absdiff", combine_ours<CombineOp::Difference>, absdiff_peer);
  pair("addWeighted", combine_ours<CombineOp::Blend>, add_weighted_peer);
  pair("multiply", combine_ours<CombineOp::Multiply>, multiply_peer);
  pair("bitwise_and", mask_ours<MaskOp::And>, bitwise_and_peer);
  pair("bitwise_not", mask_ours<MaskOp::NotA>, bitwise_not_peer);
  pair("bitwise_and_mask", mask_ours<MaskOp::KeepAWhereB>, bitwise_and_mask_peer);
  pair("cvtColor+inRange", in_range_ours, in_range_peer);
  return true;
}();

}  // namespace
