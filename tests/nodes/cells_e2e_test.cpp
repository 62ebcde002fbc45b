// Folders of cell pictures, boundary masks and valid areas through the picture source and both
// cell blocks, and their results tables read back by another program's CSV reader.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/numeric.h"
#include "inspect_line_harness.h"
#include "source_blocks_util.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSide = 256;

// Distances from (x, y) to the nearest and the second nearest centre of a hexagonal lattice.
std::pair<double, double> nearest_two(double x, double y, double pitch) {
  const double row = pitch * std::numbers::sqrt3 / 2;
  double d1 = 1e30, d2 = 1e30;
  const int j0 = int(std::floor(y / row));
  for (int j = j0 - 2; j <= j0 + 2; ++j) {
    const double shift = (j % 2 != 0) ? pitch / 2 : 0.0;
    const int i0 = int(std::floor((x - shift) / pitch));
    for (int i = i0 - 2; i <= i0 + 2; ++i) {
      const double d = std::hypot(x - (i * pitch + shift), y - j * row);
      if (d < d1) {
        d2 = d1;
        d1 = d;
      } else if (d < d2) {
        d2 = d;
      }
    }
  }
  return {d1, d2};
}

// Bright round cells (a microscope picture) or their white borders (a boundary mask).
void write_layer(const fs::path& path, double pitch, bool borders) {
  std::vector<uint8_t> rgb(size_t(kSide) * kSide * 3);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      const auto [d1, d2] = nearest_two(x, y, pitch);
      const double sigma = pitch / 4;
      const uint8_t v = borders ? (d2 - d1 < 1.5 ? 255 : 0) : to_u8(60.0 + 150.0 * std::exp(-d1 * d1 / (2 * sigma * sigma)));
      std::fill_n(&rgb[(size_t(y) * kSide + x) * 3], 3, v);
    }
  source_test::write_png(path, kSide, kSide, 3, rgb.data(), rgb.size());
}

void write_disc(const fs::path& path, double radius) {
  std::vector<uint8_t> gray(size_t(kSide) * kSide);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x)
      gray[size_t(y) * kSide + x] = std::hypot(x - kSide / 2.0, y - kSide / 2.0) <= radius ? 255 : 0;
  source_test::write_png(path, kSide, kSide, 1, gray.data(), gray.size());
}

double hex_cells_per_mm2(double pitch_um) { return 2.0 / (std::numbers::sqrt3 * pitch_um * pitch_um) * 1e6; }

// The records of each CSV file as Python's csv module reads them, as JSON.
Json read_with_python(const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {zorq::test::system_python(), "-c",
                                   "import csv, json, sys\n"
                                   "out = []\n"
                                   "for name in sys.argv[1:]:\n"
                                   "    with open(name, newline='', encoding='utf-8') as f:\n"
                                   "        out.append(list(csv.reader(f)))\n"
                                   "print(json.dumps(out))\n"};
  for (const fs::path& f : files) argv.push_back(f.string());
  std::string out;
  EXPECT_EQ(zorq::test::run_program(argv, &out), 0) << out;
  return Json::parse(out);
}

TEST(CellBlocksEndToEnd, FoldersInResultsTablesOut) {
  zorq::test::TempDir dir;
  const fs::path cells = dir / "cells", borders = dir / "borders", valid = dir / "valid", out = dir / "out";
  for (const fs::path& p : {cells, borders, valid}) fs::create_directories(p);
  // Picture 1 and picture 2, whose name holds a comma; the same layers as boundary masks.
  const std::vector<std::pair<std::string, double>> pictures = {{"img_01.png", 20.0}, {"img,02.png", 24.0}};
  for (const auto& [name, pitch] : pictures) {
    write_layer(cells / name, pitch, false);
    write_layer(borders / name, pitch, true);
  }
  // Two valid areas carry the number 1 (either may win: they are the same); the one named
  // for picture 2 is a folder, so picture 2 is measured whole.
  write_disc(valid / "gt_region01.png", 100);
  write_disc(valid / "GT_REGION1.PNG", 100);
  write_disc(valid / "gt_region1.tif.png.bak", 10);  // does not match the pattern
  fs::create_directories(valid / "gt_region2.png");
  const double reference = std::round(hex_cells_per_mm2(20.0) * 1.1);
  zorq::test::write_file(dir / "ref.csv",
                         fmt::format("Image,Manual Density,Manual Polymegathism,Manual Pleomorphism,Manual Count\n"
                                     "1,{},4.5,95,\n",
                                     reference));

  line_test::World w;
  const Json shared = {{"valid_folder", valid.string()}, {"reference", (dir / "ref.csv").string()}};
  Json fourier = shared, morph = shared;
  fourier["results"] = (out / "fourier.csv").string();
  morph["results"] = (out / "morph.csv").string();
  w.node("pics", "source.folder", {{"folder", cells.string()}})
      .node("masks", "source.folder", {{"folder", borders.string()}})
      .node("density", "measure.fourier_density", fourier)
      .node("morph", "logic.cell_morphometry", morph)
      .edge("pics", "frames", "density", "frames")
      .edge("masks", "frames", "morph", "mask");
  w.start();
  ASSERT_TRUE(w.events().wait_stopped());
  ASSERT_FALSE(w.events().stopped()->error) << *w.events().stopped()->error;
  for (const char* node : {"density", "morph"})
    EXPECT_EQ(w.events().texts(node, runtime::LogLevel::Warn),
              std::vector<std::string>{"no valid area for picture 'img,02.png'; measuring the whole picture"})
        << node;

  const Json tables = read_with_python({out / "fourier.csv", out / "morph.csv"});
  ASSERT_EQ(tables.size(), 2u);
  const auto number = [](const Json& field) { return std::stod(field.get<std::string>()); };

  // Fourier: header, two pictures in folder order (',' sorts before '_'), MEAN and the error lines.
  const Json& f = tables[0];
  ASSERT_EQ(f.size(), 6u) << f.dump();
  EXPECT_EQ(f[0], Json({"image", "density", "spacing_um", "prominence", "manual density", "error %"}));
  EXPECT_EQ(f[1][0], "img,02.png");
  EXPECT_EQ(f[2][0], "img_01.png");
  EXPECT_NEAR(number(f[1][2]), 24.0, 0.5);
  EXPECT_NEAR(number(f[2][2]), 20.0, 0.4);
  EXPECT_NEAR(number(f[2][1]), hex_cells_per_mm2(20.0), 0.04 * hex_cells_per_mm2(20.0));
  EXPECT_EQ(f[1][4], "");
  EXPECT_EQ(number(f[2][4]), reference);
  EXPECT_EQ(f[3][0], "MEAN");
  EXPECT_EQ(f[4][0], "MEAN_ABS_ERROR (n=1)");
  EXPECT_EQ(f[5][0], "MEAN_DENSITY_BIAS");
  EXPECT_EQ(f[5][1].get<std::string>().front(), '-');  // measured below a reference 10 % too high
  for (const Json& record : f) EXPECT_EQ(record.size(), 6u);

  // Morphometry: eleven fields throughout; the cells of a hexagonal mosaic have six sides.
  const Json& m = tables[1];
  ASSERT_EQ(m.size(), 6u) << m.dump();
  for (const Json& record : m) EXPECT_EQ(record.size(), 11u);
  EXPECT_EQ(m[0][7], "manual density");
  EXPECT_EQ(m[1][0], "img,02.png");
  EXPECT_EQ(m[2][0], "img_01.png");
  EXPECT_NEAR(number(m[1][1]), hex_cells_per_mm2(24.0), 0.1 * hex_cells_per_mm2(24.0));
  EXPECT_NEAR(number(m[2][1]), hex_cells_per_mm2(20.0), 0.1 * hex_cells_per_mm2(20.0));
  EXPECT_GT(number(m[2][3]), 90.0);
  EXPECT_EQ(m[2][7], fmt::format("{}", reference));
  EXPECT_EQ(m[2][10], "");  // no count in the reference
  EXPECT_EQ(m[4][0], "MEAN_ABS_ERROR (n=1)");
}

}  // namespace
}  // namespace zorq::nodes
