#pragma once
// The anomaly heat map laid over a frame the plain OpenCV way, for the peers of the block's
// heat-map output: the patch grid resized bilinearly to the frame's size (floats), a 1024-step
// table of the block's colour ramp and alpha (heat 0..1), and the blend per pixel on OpenCV's
// threads. Its buffers are kept across frames (its best use). A heat is looked up at its nearest
// step, so its bytes may differ from ours by the table's rounding; the work is the same.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/frame.h"

namespace zorq::bench {

// A 28 x 28 grid of heat that crosses the whole ramp (about half above the 0.4 where colour
// starts), smooth as a scored picture's.
inline std::vector<float> heat_cells(size_t rows = 28, size_t cols = 28) {
  std::vector<float> v(rows * cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      v[r * cols + c] = 0.5f + 0.5f * std::sin(float(r) * 0.45f) * std::cos(float(c) * 0.35f + 0.3f);
  return v;
}

class OpencvHeatmap {
 public:
  explicit OpencvHeatmap(float opacity) {
    constexpr float ramp[5][3] = {{0, 0, 255}, {0, 255, 255}, {0, 255, 0}, {255, 255, 0}, {255, 0, 0}};
    for (size_t i = 0; i < kSteps; ++i) {
      const float v = float(i) / float(kSteps - 1);
      const float q = 4.0f * std::clamp((v - 0.4f) * 2.5f + 0.5f, 0.0f, 1.0f);
      const int k = std::min(int(q), 3);
      const float t = q - float(k);
      for (int ch = 0; ch < 3; ++ch) table_[i][ch] = ramp[k][ch] + (ramp[k + 1][ch] - ramp[k][ch]) * t;
      table_[i][3] = std::clamp((v - 0.4f) / 0.1f, 0.0f, 1.0f) * opacity;
    }
  }

  // `frame`: Rgb8, rows packed or not; `cells`: rows x cols of heat. The result lives in out().
  void render(const Frame& frame, std::span<const float> cells, int rows, int cols) {
    const int W = int(frame.width), H = int(frame.height);
    const cv::Mat grid(rows, cols, CV_32F, const_cast<float*>(cells.data()));
    cv::resize(grid, heat_, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
    out_.create(H, W, CV_8UC3);
    const cv::Mat src(H, W, CV_8UC3, const_cast<uint8_t*>(frame.row(0).data()), frame.stride);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& range) {
      for (int y = range.start; y < range.end; ++y) {
        const float* h = heat_.ptr<float>(y);
        const uint8_t* in = src.ptr<uint8_t>(y);
        uint8_t* o = out_.ptr<uint8_t>(y);
        for (int x = 0; x < W; ++x) {
          const int i = std::clamp(int(h[x] * float(kSteps - 1) + 0.5f), 0, int(kSteps - 1));
          const std::array<float, 4>& e = table_[size_t(i)];
          for (int ch = 0; ch < 3; ++ch) {
            const float s = in[3 * x + ch];
            o[3 * x + ch] = cv::saturate_cast<uint8_t>(s + (e[size_t(ch)] - s) * e[3]);
          }
        }
      }
    });
  }

  const cv::Mat& out() const { return out_; }

 private:
  static constexpr size_t kSteps = 1024;
  std::array<std::array<float, 4>, kSteps> table_{};
  cv::Mat heat_, out_;
};

}  // namespace zorq::bench
