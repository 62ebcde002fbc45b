#pragma once
// Pictures for dataset tests: smooth random scenes that never look alike unless they share a
// seed, and helpers that add them to a dataset folder with a given record.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "datasets/dataset.h"
#include "imaging/preview.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::datasets::test {

// A 4 x 3 grid of random greys spread smoothly over the picture; `shift` brightens every
// pixel (a near-duplicate of the same seed).
inline imaging::RgbImage smooth_scene(uint32_t seed, uint32_t width = 96, uint32_t height = 72, int shift = 0) {
  uint64_t s = 0x9e3779b97f4a7c15ull * (seed + 1);
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return float(s % 256);
  };
  float grid[3][4];
  for (auto& row : grid)
    for (float& v : row) v = next();
  imaging::RgbImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const float gx = float(x) / float(width - 1) * 3.0f, gy = float(y) / float(height - 1) * 2.0f;
      const int x0 = std::min(int(gx), 2), y0 = std::min(int(gy), 1);
      const float fx = gx - float(x0), fy = gy - float(y0);
      const float top = grid[y0][x0] * (1 - fx) + grid[y0][x0 + 1] * fx;
      const float bottom = grid[y0 + 1][x0] * (1 - fx) + grid[y0 + 1][x0 + 1] * fx;
      const float v = std::clamp(top * (1 - fy) + bottom * fy + float(shift), 0.0f, 255.0f);
      uint8_t* p = &img.pixels[(size_t(y) * width + x) * 3];
      p[0] = uint8_t(v);
      p[1] = uint8_t(std::clamp(v * 0.8f + 20, 0.0f, 255.0f));
      p[2] = uint8_t(255 - v);
    }
  }
  return img;
}

inline imaging::RgbImage flat_scene(uint32_t width, uint32_t height, uint8_t value) {
  imaging::RgbImage img;
  img.width = width;
  img.height = height;
  img.pixels.assign(size_t(width) * height * 3, value);
  return img;
}

// Writes "images/{id}.png" and the record (its image and size set from the picture).
inline void add_test_picture(const std::filesystem::path& dir, const std::string& id, const imaging::RgbImage& img,
                             dataset::Record record) {
  record.image = "images/" + id + ".png";
  record.width = img.width;
  record.height = img.height;
  const auto bytes = media::encode_png(img);
  std::filesystem::create_directories(dir / "images");
  zorq::test::write_file(dir / record.image, std::string(bytes.begin(), bytes.end()));
  write_picture_label(dir, id, record);
}

// A dataset of one class "dent": `count` reviewed smooth scenes "p0", "p1", …, each with one box.
inline void write_dent_dataset(const std::filesystem::path& dir, uint32_t count) {
  std::filesystem::create_directories(dir / "labels");
  write_dataset_manifest(dir, dataset::Manifest{"zorq-dataset", 1, "2026-01-01T00:00:00Z", {"dent"}});
  for (uint32_t i = 0; i < count; ++i) {
    dataset::Record r;
    r.source = "cam";
    r.time = "2026-01-01T00:00:00Z";
    r.node = "collect";
    r.reason = "every";
    r.reviewed = true;
    LabelBox b;
    b.label = "dent";
    b.x1 = 10;
    b.y1 = 10;
    b.x2 = 40;
    b.y2 = 30;
    r.boxes = {b};
    add_test_picture(dir, "p" + std::to_string(i), smooth_scene(i), r);
  }
}

}  // namespace zorq::datasets::test
