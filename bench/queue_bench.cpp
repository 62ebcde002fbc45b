// Moving full-HD pictures between block threads: a frame queue hand-off, and frame
// clone/derive (which share pixels) beside what copying the pixels would cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/frame.h"
#include "core/queue.h"

namespace {

using namespace zorq;

constexpr uint32_t kW = 1920, kH = 1080;

Frame full_hd() {
  std::vector<uint8_t> px(size_t(kW) * kH * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31);
  return Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// A producer thread sends as fast as the queue lets it; this thread receives.
void BM_QueueThroughput(benchmark::State& state) {
  const bool drop_oldest = state.range(0) != 0;
  auto q = FrameQueue::make(drop_oldest ? 2 : 4, drop_oldest, drop_oldest ? KeyFn(packet_source) : KeyFn{});
  Frame f = full_hd();
  std::thread producer([q, f] {
    for (uint64_t n = 0;; ++n) {
      Frame c = f;
      c.seq = n;
      if (q->push(std::move(c))) return;
    }
  });
  for (auto _ : state) {
    auto p = q->recv();
    benchmark::DoNotOptimize(p);
  }
  q->close();
  producer.join();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(drop_oldest ? "drop-oldest per source, cap 2" : "blocking, cap 4");
}
BENCHMARK(BM_QueueThroughput)->Arg(0)->Arg(1)->UseRealTime();

// One picture there and back between two threads: twice the hand-off latency.
void BM_QueueRoundTrip(benchmark::State& state) {
  auto there = FrameQueue::make(4, false);
  auto back = FrameQueue::make(4, false);
  std::thread echo([there, back] {
    while (auto p = there->recv())
      if (back->push(std::move(*p))) return;
  });
  Frame f = full_hd();
  for (auto _ : state) {
    there->push(f);
    auto p = back->recv();
    benchmark::DoNotOptimize(p);
  }
  there->close();
  back->close();
  echo.join();
}
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();

void BM_FrameClone(benchmark::State& state) {
  Frame f = full_hd();
  for (auto _ : state) {
    Frame c = f;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_FrameClone)->Name("frame_send/ours");

void BM_FrameDerive(benchmark::State& state) {
  Frame f = full_hd();
  f.picture_name = share_text("part.png");
  for (auto _ : state) {
    Frame d = Frame::derive(f, kW / 2, kH, f.stride, PixelFormat::Rgb8, f.pixels);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_FrameDerive);

// Peers: what a send would cost if it copied the pixels.
void BM_PixelCopy_memcpy(benchmark::State& state) {
  Frame f = full_hd();
  std::vector<uint8_t> dst(f.bytes().size());
  for (auto _ : state) {
    std::memcpy(dst.data(), f.bytes().data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}
BENCHMARK(BM_PixelCopy_memcpy)->Name("frame_send/peer");

void BM_PixelCopy_cvMatClone(benchmark::State& state) {
  Frame f = full_hd();
  cv::Mat m(int(kH), int(kW), CV_8UC3, const_cast<uint8_t*>(f.bytes().data()), f.stride);
  for (auto _ : state) {
    cv::Mat c = m.clone();
    benchmark::DoNotOptimize(c.data);
  }
}
BENCHMARK(BM_PixelCopy_cvMatClone);

// The receive converter of most inputs: 16-bit display, beside OpenCV's scale-and-expand.
void BM_Gray16Display(benchmark::State& state) {
  std::vector<uint16_t> codes(size_t(kW) * kH);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint16_t(i * 7);
  Frame g = Frame::from_gray16(share_text("cam"), 0, kW, kH, codes, ValueScale::make(12));
  for (auto _ : state) {
    Frame d = g.to_display_rgb8();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Gray16Display)->Name("gray16_display/ours")->UseRealTime();

void BM_Gray16Display_OpenCV(benchmark::State& state) {
  cv::Mat codes(int(kH), int(kW), CV_16UC1);
  for (int i = 0; i < codes.rows * codes.cols; ++i) codes.ptr<uint16_t>()[i] = uint16_t(i * 7);
  for (auto _ : state) {
    cv::Mat grey, rgb;  // fresh each time, as a new frame's pixels are
    codes.convertTo(grey, CV_8U, 255.0 / 4095.0);
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(rgb.data);
  }
}
BENCHMARK(BM_Gray16Display_OpenCV)->Name("gray16_display/peer")->UseRealTime();

}  // namespace
