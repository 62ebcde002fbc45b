// Reading a QR code at 1920x1080: the block's decode beside the reader's own ReadBarcodes on
// the same box. "decode" hands both the same gray plane; "frame" starts both from the RGB
// frame (ours makes the block's gray plane of the box first, the peer converts inside the
// reader).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "core/frame.h"
#include "imaging/planes.h"
#include "nodes/measure/code.h"
#include "nodes/measure/code_decode.h"

namespace {

using namespace zorq;

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
// The search box: the middle half of the picture in each direction.
constexpr uint32_t kX0 = 480, kY0 = 270, kX1 = 1440, kY1 = 810;

struct Input {
  Frame frame;
  imaging::Gray gray;

  // Builds the picture as one gray plane, widens it to RGB, then takes `gray` back from the
  // finished frame, so `frame` has to be set first and both kinds of case read the same picture.
  Input() {
    // The fixed seed gives the same noise in every run, so timings from different runs compare.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.f, 6.f);
    std::vector<uint8_t> g(size_t(kW) * kH);
    // Brightness climbs from 150 at the left edge to just under 180 at the right, plus noise; the
    // clamp comes before the cast because a float outside 0 to 255 has no defined uint8_t value.
    for (size_t y = 0; y < kH; ++y)
      for (size_t x = 0; x < kW; ++x) g[y * kW + x] = uint8_t(std::clamp(150.f + 30.f * float(x) / kW + noise(rng), 0.f, 255.f));
    const ZXing::BitMatrix m =
        ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(std::string("LOT-2026-0042 SN 1234567"), 0, 0);
    // Pixels per side of one code module: x = 13 falls in module 13 / 6 = 2.
    const int module = 6;
    // The code, its margin included, must end inside the search box: from here that leaves (1440 -
    // 860) / 6 = 96 modules across and (810 - 440) / 6 = 61 down.
    const size_t ox = 860, oy = 440;
    for (int y = 0; y < m.height() * module; ++y)
      for (int x = 0; x < m.width() * module; ++x)
        g[(oy + size_t(y)) * kW + ox + size_t(x)] = m.get(x / module, y / module) ? 30 : 235;
    std::vector<uint8_t> rgb(g.size() * 3);
    for (size_t i = 0; i < g.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = g[i];
    frame = Frame::make("bench", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
    gray = imaging::luma(frame);
  }
};

// Built on the first call, which each case makes ahead of its timed loop, and kept until exit
// because the peers' views point into its pixels.
const Input& input() {
  static const Input in;
  return in;
}

ZXing::DecodeHints peer_hints() {
  ZXing::DecodeHints hints;
  hints.setTryHarder(false);
  return hints;
}

void decode_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto codes = nodes::decode_codes(in.gray, kX0, kY0, kX1, kY1, "any", false, true);
    if (codes.size() != 1) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(codes);
  }
}

void decode_peer(benchmark::State& state) {
  const Input& in = input();
  // Borrows the box in place: it starts at byte 270 * 1920 + 480 = 518880 and steps a full picture
  // row of 1920 bytes, so only 960x540 is searched and nothing is copied.
  const ZXing::ImageView view(in.gray.pixels.data() + size_t(kY0) * kW + kX0, int(kX1 - kX0), int(kY1 - kY0),
                              ZXing::ImageFormat::Lum, int(kW));
  const ZXing::DecodeHints hints = peer_hints();
  for (auto _ : state) {
    auto results = ZXing::ReadBarcodes(view, hints);
    if (results.size() != 1) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(results);
  }
}

void frame_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    // Made inside the loop so the conversion is timed; the plane holds just the box, hence decode
    // coordinates from 0,0 to 960,540.
    const imaging::Gray gray = nodes::box_luma(in.frame, kX0, kY0, kX1, kY1);
    auto codes = nodes::decode_codes(gray, 0, 0, kX1 - kX0, kY1 - kY0, "any", false, true);
    if (codes.size() != 1) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(codes);
  }
}

void frame_peer(benchmark::State& state) {
  const Input& in = input();
  const auto bytes = in.frame.bytes();
  // Here the offset counts three bytes per pixel: 270 * 5760 + 480 * 3 = 1556640.
  const ZXing::ImageView view(bytes.data() + size_t(kY0) * in.frame.stride + size_t(kX0) * 3, int(kX1 - kX0),
                              int(kY1 - kY0), ZXing::ImageFormat::RGB, int(in.frame.stride));
  const ZXing::DecodeHints hints = peer_hints();
  for (auto _ : state) {
    auto results = ZXing::ReadBarcodes(view, hints);
    if (results.size() != 1) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(results);
  }
}

}  // namespace

BENCHMARK(decode_ours)->Name("read_code_decode/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode_peer)->Name("read_code_decode/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(frame_ours)->Name("read_code_frame/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(frame_peer)->Name("read_code_frame/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
