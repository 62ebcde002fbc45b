#pragma once
// A model's input made from a camera frame the plain OpenCV way, for the peers that do the
// preprocessing ours does: a bilinear resize of the bytes to R × R, then each plane scaled and
// offset into its float plane of the tensor. OpenCV resizes in fixed point on bytes, so its
// values differ from ours by the rounding; the work is the same.
#include <span>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/frame.h"
#include "infer/preprocess.h"

namespace zorq::bench {

class OpencvTensor {
 public:
  explicit OpencvTensor(const infer::Preprocess& prep) : prep_(prep) {}

  // `frame`: Rgb8 or Rgba8, rows packed or not; `out` holds 3 × R × R floats.
  void fill(const Frame& frame, std::span<float> out) {
    const int type = bytes_per_pixel(frame.format) == 4 ? CV_8UC4 : CV_8UC3;
    const cv::Mat src(int(frame.height), int(frame.width), type, const_cast<uint8_t*>(frame.row(0).data()),
                      frame.stride);
    const int side = int(prep_.side);
    cv::resize(src, small_, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    cv::split(small_, planes_);
    const size_t plane = size_t(side) * side;
    for (int c = 0; c < 3; ++c)
      planes_[c].convertTo(cv::Mat(side, side, CV_32F, out.data() + c * plane), CV_32F, prep_.scale[c],
                           prep_.offset[c]);
  }

 private:
  infer::Preprocess prep_;
  cv::Mat small_;
  std::vector<cv::Mat> planes_;
};

}  // namespace zorq::bench
