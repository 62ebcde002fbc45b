#pragma once
// Pictures and dumps shared by the pixel classifier tests.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace zorq::test {

template <class T>
inline void dump_values(const std::filesystem::path& path, std::span<const T> values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size_bytes()));
}

// RGB bytes, width * height * 3: bright discs (the class to find) on a darker background with
// noise; `labels` gets 1 inside the discs.
inline std::vector<uint8_t> disc_picture(uint32_t w, uint32_t h, uint32_t seed, std::vector<uint8_t>* labels,
                                         float noise = 40.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.f, 1.f);
  std::normal_distribution<float> grain(0.f, noise);
  struct Disc {
    float x, y, r;
  };
  std::vector<Disc> discs;
  for (int i = 0; i < int(w * h / 600) + 1; ++i) discs.push_back({pos(rng) * w, pos(rng) * h, 2.f + pos(rng) * 5.f});
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  if (labels) labels->assign(size_t(w) * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      bool in = false;
      for (const Disc& d : discs) in |= std::hypot(x - d.x, y - d.y) <= d.r;
      const float base = in ? 150.f : 100.f;
      for (int c = 0; c < 3; ++c) {
        const float v = base + (c == 0 && in ? 30.f : 0.f) + grain(rng);
        rgb[(size_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(v, 0.f, 255.f));
      }
      if (labels) (*labels)[size_t(y) * w + x] = in;
    }
  return rgb;
}

}  // namespace zorq::test
