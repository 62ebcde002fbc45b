#pragma once
// Folders of class pictures for the embedding classifier and map tests: plain parts of one
// colour per class (the tiny test backbone tells colours apart), written as PNG files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "anomaly/anomaly_fixtures.h"
#include "core/json.h"
#include "imaging/preview.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::classifier::test {

namespace fs = std::filesystem;

struct ClassColour {
  std::string name;
  uint8_t r, g, b;
};

inline const std::vector<ClassColour>& three_classes() {
  static const std::vector<ClassColour> c{{"blue", 40, 60, 200}, {"green", 50, 190, 60}, {"red", 210, 40, 40}};
  return c;
}

inline void write_png(const fs::path& path, const Frame& f) {
  fs::create_directories(path.parent_path());
  imaging::RgbImage img{f.to_rgb8_bytes(), f.width, f.height};
  const auto bytes = media::encode_png(img);
  zorq::test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// `root`/{class}/{i}.png, `per_class` pictures of each class's colour (slightly varied).
inline void write_class_folders(const fs::path& root, const std::vector<ClassColour>& classes, int per_class,
                                uint64_t seed = 1) {
  for (const auto& c : classes)
    for (int i = 0; i < per_class; ++i) {
      const int shade = (i % 5) * 6 - 12;
      auto ch = [&](uint8_t v) { return uint8_t(std::clamp(int(v) + shade, 0, 255)); };
      write_png(root / c.name / (std::to_string(i) + ".png"),
                anomaly::test::part_picture(ch(c.r), ch(c.g), ch(c.b), seed * 1000 + uint64_t(i)));
    }
}

template <class T>
inline void dump(const fs::path& path, std::span<const T> values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size_bytes()));
}

// The oracle's one-line JSON answer.
inline Json oracle(const std::string& mode, const fs::path& dir) {
  std::string out;
  const std::string script = std::string(ZORQ_SOURCE_DIR) + "/tests/classifiers/embedding_oracle.py";
  const int rc = zorq::test::run_program({zorq::test::system_python(), script, mode, dir.string()}, &out);
  if (rc != 0) throw std::runtime_error("oracle failed: " + out);
  return Json::parse(out.substr(out.rfind('{')));
}

}  // namespace zorq::classifier::test
