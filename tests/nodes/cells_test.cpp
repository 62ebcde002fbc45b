// The cell-layer blocks: their tables, statistics and reference files, and the blocks in runs.
#include "nodes/measure/cells.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/util.h"
#include <fmt/format.h>

#include "core/numeric.h"
#include "inspect_line_harness.h"
#include "source_blocks_util.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using line_test::World;
using ::testing::HasSubstr;

// Tests the two cell blocks from the inside out: first the plain functions for spacing,
// statistics, tables, drawing and field parsing, with values worked out by hand, then whole runs
// through run_cells. The runs feed synthetic pictures, either a hexagonal lattice of bright cells
// or a grid of white borders, whose density is known or can be compared between runs. Valid areas
// and reference rows are paired with a picture by the number in its file name, so the runs name
// their frames with named(). The ReferenceFiles fixture supplies the folder for those files and
// for the results tables.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a final newline start equals the size, so the loop ends without adding an empty last
  // line.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(HexLayer, RingFrequencyGivesSpacingAndDensity) {
  // Spacing is 2 / (sqrt(3) * frequency) pixels: 2 / (1.732 * 0.05) = 23.09. Density is 2 /
  // (sqrt(3) * spacing * spacing), times 1e6 from um² to mm², which gives 2165.1.
  EXPECT_EQ(round_to(hex_spacing(0.05, 1.0), 2), 23.09);
  EXPECT_EQ(round_to(hex_density(0.05, 1.0), 1), 2165.1);
  // Half-size pixels: the same ring means cells half as far apart, four times as dense.
  EXPECT_NEAR(hex_density(0.05, 0.5), 4 * hex_density(0.05, 1.0), 1e-6);
}

TEST(DensityTable, RowsMeansAndErrorsWithNamesQuoted) {
  // The first name holds a comma and the second starts like a spreadsheet formula. Only the first
  // row has a reference, so the error lines must count one picture.
  const std::vector<DensityRow> rows = {
      {"img,12.png", 2750.04, 20.5, 3.456, 2500.0},
      {"=HYPERLINK(\"x\")", 1000.0, 33.333, 1.0, std::nullopt},
  };
  const std::vector<std::string> lines = lines_of(density_table(rows, "ma,nual"));
  // The formula gets a leading apostrophe so that a spreadsheet takes it as text, then quotes with
  // the inner ones doubled. The error is 2750.04 / 2500 - 1 = +10.0 %. MEAN covers both rows:
  // (2750.04 + 1000) / 2 = 1875.0. Fields without a value stay empty but keep their commas.
  const std::vector<std::string> want = {
      "image,density,spacing_um,prominence,\"ma,nual density\",error %",
      "\"img,12.png\",2750.0,20.50,3.46,2500,+10.0",
      "\"'=HYPERLINK(\"\"x\"\")\",1000.0,33.33,1.00,,",
      "MEAN,1875.0,26.92,2.23,,",
      "MEAN_ABS_ERROR (n=1),10.0%,,,,",
      "MEAN_DENSITY_BIAS,+10.0%,,,,",
  };
  EXPECT_EQ(lines, want);
  // Without references the two error lines are left out.
  EXPECT_EQ(lines_of(density_table({rows[1]}, "manual")).size(), 3u);
  // Takes the same rows as the table but shows whole densities. The part about the reference falls
  // away when no row has one, as the next check shows, which also has the singular "picture".
  EXPECT_EQ(density_summary(rows, "manual"),
            "2 pictures \u00b7 density 1875/mm\u00b2 \u00b7 vs manual: \u00b110.0% (bias +10.0%)");
  EXPECT_EQ(density_summary({rows[1]}, "manual"), "1 picture \u00b7 density 1000/mm\u00b2");
}

// Counted and complete are separate: a cell may count towards the density while its area and sides
// are left out of the shape statistics because it is not complete.
imaging::CellRegion cell(size_t area, size_t sides, bool complete, bool counted = true) {
  imaging::CellRegion c;
  c.area = area;
  c.sides = sides;
  c.complete = complete;
  c.counted = counted;
  return c;
}

TEST(CellStatistics, MeasuresFromTheCellList) {
  struct Case {
    const char* what;
    std::vector<imaging::CellRegion> cells;
    double pixel_size;
    // The number of pixels in the valid area. Without it the measured area is the sum of the
    // counted cells.
    std::optional<uint64_t> valid;
    CellStats want;
  };
  // One cell of 400 px at 0.5 um is 100 um², so 1e6 / 100 = 10000 per mm². In the mixed case the
  // density takes all three cells, 3 / 600, but the variation takes the two complete ones: areas
  // 100 and 300, mean 200, sample deviation sqrt(20000), about 70.7 %. The valid area of 1000 px
  // at 2 um is 4000 um², hence 250. With no counted cell, or a single complete one, the results
  // are 0 instead of a division by zero.
  const std::vector<Case> cases = {
      {"no cells", {}, 1.0, std::nullopt, {0, 0, 0, 0, 0, 0}},
      {"one complete cell", {cell(400, 6, true)}, 0.5, std::nullopt, {10000, 0, 100, 1, 1, 100}},
      {"cells touching the border count for nothing",
       {cell(400, 6, false, false)}, 1.0, std::nullopt, {0, 0, 0, 0, 0, 0}},
      {"size variation and six-sided share",
       {cell(100, 6, true), cell(300, 5, true), cell(200, 6, false)}, 1.0, std::nullopt,
       {3.0 / 600 * 1e6, std::sqrt(20000.0) / 200 * 100, 50, 3, 2, 200}},
      {"a valid area sets the measured area", {cell(100, 6, true)}, 2.0, 1000, {250, 0, 100, 1, 1, 400}},
  };
  for (const Case& c : cases) {
    const CellStats s = cell_statistics(c.cells, c.pixel_size, c.valid);
    EXPECT_NEAR(s.density, c.want.density, 1e-9) << c.what;
    EXPECT_NEAR(s.polymegathism, c.want.polymegathism, 1e-9) << c.what;
    EXPECT_NEAR(s.pleomorphism, c.want.pleomorphism, 1e-9) << c.what;
    EXPECT_EQ(s.count, c.want.count) << c.what;
    EXPECT_EQ(s.complete, c.want.complete) << c.what;
    EXPECT_NEAR(s.mean_area_um2, c.want.mean_area_um2, 1e-9) << c.what;
  }
}

TEST(MorphometryTable, ElevenFieldsEverywhereAndSignedBias) {
  // Both rows have a density reference, but the first has no count, so its last field must be
  // empty and not 0.
  std::vector<MorphometryRow> rows(2);
  rows[0].image = "+a,1.png";
  rows[0].stats = {2558.5, 30.04, 61.25, 120, 90, 390.6};
  rows[0].reference = ReferenceValues{2500, 28.5, 60, std::nullopt};
  rows[1].image = "b2.png";
  rows[1].stats = {2000, 20, 50, 80, 70, 500};
  rows[1].reference = ReferenceValues{2512.5, 21, 52, 81};
  const std::string text = morphometry_table(rows, "manual");
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "image,density,polymegathism,pleomorphism,count,complete,mean_area_um2,manual density,manual "
            "polymegathism,manual pleomorphism,manual count");
  // 61.25 is exact in binary and formatting rounds the tie to the even digit, so it is written
  // 61.2.
  EXPECT_EQ(lines[1], "\"'+a,1.png\",2558.5,30.0,61.2,120,90,390.6,2500,28.5,60,");
  EXPECT_EQ(lines[2], "b2.png,2000.0,20.0,50.0,80,70,500.0,2512.5,21,52,81");
  // Count and complete have no mean, and their fields stay empty. The density mean 2279.25 is
  // another tie that rounds to the even digit.
  EXPECT_EQ(lines[3], "MEAN,2279.2,25.0,55.6,,,445.3,,,,");
  // (+2.34 % and -20.398 %) / 2
  EXPECT_EQ(lines[4], "MEAN_ABS_ERROR (n=2),11.4%,1.3,1.6,,,,,,,");
  // The bias keeps the signs: (2.34 - 20.398) / 2 = -9.0 %, where the absolute mean above is 11.4
  // %. The other columns have no bias.
  EXPECT_EQ(lines[5], "MEAN_DENSITY_BIAS,-9.0%,,,,,,,,,");
  // Read back through the CSV parser, because counting commas would split the quoted name.
  for (const auto& record : read_csv_records(text)) EXPECT_EQ(record.size(), 11u);
  EXPECT_EQ(morphometry_summary("manual", rows),
            "2 pictures \u00b7 density 2279/mm\u00b2 \u00b7 CV 25.0% \u00b7 HEX 55.6% \u00b7 vs manual: density "
            "-9.0% (\u00b111.4%), CV \u00b11.3, HEX \u00b11.6");
  // With the first row alone the bias is positive and must show its plus sign.
  rows.resize(1);  // +2.34 %
  EXPECT_THAT(morphometry_table(rows, "manual"), HasSubstr("MEAN_DENSITY_BIAS,+2.3%,"));
}

TEST(DrawCells, ColoursBySidesAndDimsOutsideTheValidArea) {
  // Six pixels in one row: a border pixel, four cells of one pixel, and a pixel that belongs to no
  // cell.
  Mask boundary{{1, 0, 0, 0, 0, 0}, 6, 1};
  imaging::CellRegions r;
  r.cells = {cell(1, 4, true), cell(1, 6, true), cell(1, 9, true), cell(1, 6, false)};
  // Labels count from 1, so label 1 is cells[0], and 0 means no cell.
  r.labels = {0, 1, 2, 3, 4, 0};
  const std::vector<uint8_t> rgb = draw_cells(boundary, r, nullptr);
  // White is the border. The complete cells are red for 4 sides, green for 6 and blue for 9. The
  // fourth cell has 6 sides too but is not complete, so it is gray, and the pixel without a label
  // is black.
  EXPECT_EQ(rgb, (std::vector<uint8_t>{255, 255, 255, 220, 60, 60, 60, 190, 90, 160, 90, 220, 70, 70, 70, 0, 0, 0}));
  // Pixels 0 and 2 lie outside the valid area.
  const std::vector<uint8_t> valid = {0, 1, 0, 1, 1, 1};
  const std::vector<uint8_t> dim = draw_cells(boundary, r, &valid);
  // Outside, each channel is divided by three: 255 becomes 85, and 60, 190, 90 become 20, 63, 30.
  // Pixel 1 is inside and keeps its colour.
  EXPECT_EQ(std::vector<uint8_t>(dim.begin(), dim.begin() + 9), (std::vector<uint8_t>{85, 85, 85, 220, 60, 60, 20, 63, 30}));
}

TEST(ReferenceFields, NumbersAndDecimals) {
  // Surrounding spaces, leading zeros and one plus sign are accepted, so "007" and "+12" find
  // pictures 7 and 12. The last bad text is 2 to the power 64, one more than 64 bits hold, and
  // must be refused rather than wrap to 0.
  EXPECT_EQ(parse_picture_number(" 007 "), 7u);
  EXPECT_EQ(parse_picture_number("+12"), 12u);
  for (const char* bad : {"12a", "-3", "", "img7", "++1", "18446744073709551616"})
    EXPECT_EQ(parse_picture_number(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_decimal(" 2512.5"), 2512.5);
  EXPECT_EQ(parse_decimal("+1e3"), 1000.0);
  EXPECT_EQ(parse_decimal("-.5"), -0.5);
  // Infinity parses as a number, so a caller that needs a finite value has to check for it. The
  // reference rows below rely on that check.
  EXPECT_TRUE(std::isinf(*parse_decimal("inf")));
  // A comma is not a decimal point, and a text must be a number to its end: "1.2.3" does not give
  // 1.2.
  for (const char* bad : {"n/a", "", "1,5", "0x10", "1.2.3"}) EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
}

// ---- the blocks in runs ----

// Runs one cell block on the given pictures; what it sent and said, and how the run ended.
struct CellRun {
  std::vector<SharedEvent> events;
  std::vector<Frame> pictures;  // "profile" or "cells"
  std::vector<std::string> infos;
  std::vector<std::string> warnings;
  // Empty when the run ended without an error.
  std::string error;
};

// Builds a graph of a feed, the block and two collectors, one for events and one for the drawn
// picture, then feeds the pictures in the order given. An empty list still builds and finishes the
// graph, which is how the tests get at errors raised while building.
CellRun run_cells(const std::string& kind, Json params, const std::vector<Frame>& pictures) {
  // The two kinds name their ports differently. A kind other than the Fourier one is taken to be
  // the morphometry block.
  const bool fourier = kind == "measure.fourier_density";
  const std::string in = fourier ? "frames" : "mask", drawn = fourier ? "profile" : "cells";
  World w;
  w.feed_node("feed").node("b", kind, std::move(params)).collect_node("ev").collect_node("pic");
  w.edge("feed", "frames", "b", in).edge("b", "events", "ev", "in").edge("b", drawn, "pic", "in");
  w.start();
  for (const Frame& f : pictures) w.feed("feed").frame(f);
  // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. Runs that stop
  // with an error pass here as well, and the tests look for it in the result.
  EXPECT_TRUE(w.finish());
  CellRun r;
  r.events = w.collected().all<SharedEvent>("ev");
  r.pictures = w.collected().all<Frame>("pic");
  r.infos = w.events().texts("b", runtime::LogLevel::Info);
  r.warnings = w.events().texts("b", runtime::LogLevel::Warn);
  const auto stopped = w.events().stopped();
  if (stopped && stopped->error) r.error = *stopped->error;
  return r;
}

// Takes the frame by value, so the caller's own frame keeps its name.
Frame named(Frame f, const std::string& name) { return std::move(f).with_picture_name(share_text(name)); }

// Bright round cells on a hexagonal lattice of the given centre spacing.
Frame cell_picture(uint32_t w, uint32_t h, double pitch, uint64_t seq = 0) {
  std::vector<uint8_t> v(size_t(w) * h);
  // Rows of a hexagonal lattice are pitch * sqrt(3) / 2 apart, and the odd ones are shifted by
  // half a pitch.
  const double row = pitch * std::numbers::sqrt3 / 2, sigma = pitch / 4;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Nearest centre of the two row families.
      double best = 1e30;
      for (int parity = 0; parity < 2; ++parity) {
        // Rounds to the nearest row of this parity. With pitch 20 the rows are 17.32 apart: for y
        // = 40 and parity 1, (40 - 17.32) / 34.64 rounds to 1, so j = 1 * 2 + 1 = 3. Stepping by 2
        // in the next loop keeps the parity.
        const double j = std::round((y - parity * row) / (2 * row)) * 2 + parity;
        for (double jj : {j - 2, j, j + 2}) {
          // Compared with != 0 because the remainder of a negative odd row is -1, not 1.
          const double cy = jj * row, shift = (int(jj) % 2 != 0) ? pitch / 2 : 0.0;
          const double i = std::round((x - shift) / pitch);
          for (double ii : {i - 1, i, i + 1}) {
            const double cx = ii * pitch + shift;
            // Keeps the squared distance. The brightness below needs just the square, so no root
            // is taken.
            best = std::min(best, (x - cx) * (x - cx) + (y - cy) * (y - cy));
          }
        }
      }
      // The brightness falls from 210 at a centre towards the background of 60.
      v[size_t(y) * w + x] = to_u8(60.0 + 150.0 * std::exp(-best / (2 * sigma * sigma)));
    }
  return line_test::gray_frame(v, w, h, seq);
}

// One cell of the lattice covers sqrt(3) / 2 * pitch * pitch um², and 1e6 um² make one mm². A
// pitch of 20 um gives about 2887 cells per mm².
double expected_density(double pitch_um) { return 2.0 / (std::numbers::sqrt3 * pitch_um * pitch_um) * 1e6; }

TEST(FourierDensityBlock, MeasuresALatticeAndHalvesABoxBeyondTheTransform) {
  // 2100 px wide: halved once to fit the 2048 transform; spacings come back at full scale.
  struct Case {
    uint32_t w, h;
    double pitch, pixel_size;
  };
  for (const Case c : {Case{300, 260, 20, 1.5}, Case{2100, 200, 24, 1.0}}) {
    // The file name is written as two literals because \xff followed directly by 1 would be read
    // as one longer hex escape.
    const CellRun r = run_cells("measure.fourier_density", {{"pixel_size", c.pixel_size}},
                                {named(cell_picture(c.w, c.h, c.pitch), "p\xff" "1.png")});
    ASSERT_EQ(r.error, "") << c.w;
    ASSERT_EQ(r.events.size(), 1u) << c.w;
    const Json& d = r.events[0]->data;
    const double spacing = c.pitch * c.pixel_size;
    // The true spacing is the pitch in pixels times the pixel size: 20 * 1.5 = 30 um, and 24 um
    // for the wide picture. A result left at the halved scale would be 12 and fail.
    EXPECT_NEAR(d["spacing_um"].get<double>(), spacing, 0.02 * spacing) << c.w;
    // Density goes with the inverse square of the spacing, so an error of 2 % there becomes about
    // 4 % here.
    EXPECT_NEAR(d["density"].get<double>(), expected_density(spacing), 0.04 * expected_density(spacing)) << c.w;
    EXPECT_EQ(d["image"], "p\uFFFD1.png");  // not UTF-8: shown lossily, not dropped
    ASSERT_EQ(r.pictures.size(), 1u);
    // The profile has the same size for both pictures, whatever their own size.
    EXPECT_EQ(std::pair(r.pictures[0].width, r.pictures[0].height), std::pair(640u, 240u));
  }
}

// The two limits may come in either order. The whole event data is compared, so the prominence and
// the other fields must agree too.
TEST(FourierDensityBlock, SwappedLimitsMeasureTheSame) {
  const Frame f = named(cell_picture(256, 256, 22), "a.png");
  const CellRun a = run_cells("measure.fourier_density", {{"min_spacing", 15}, {"max_spacing", 50}}, {f});
  const CellRun b = run_cells("measure.fourier_density", {{"min_spacing", 50}, {"max_spacing", 15}}, {f});
  ASSERT_EQ(a.events.size(), 1u);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(a.events[0]->data, b.events[0]->data);
}

// A reference CSV whose rows the blocks must skip or take.
class ReferenceFiles : public ::testing::Test {
 protected:
  // Returns the full path because the blocks quote it in their messages. Writing the same name
  // again replaces the file, as the loop over bad files does.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    zorq::test::write_file(p, text);
    return p;
  }
  // Googletest makes a new fixture object for each test, so files from one test are not seen by
  // another.
  zorq::test::TempDir dir_;
};

TEST_F(ReferenceFiles, FourierReferencesSkipBadRowsWithAWarning) {
  // Covers what a reader must put up with: a blank line before the header, spaces around the
  // names, a \r\n ending, a plus sign. "n/a" is taken as no value and "img3" as no picture number,
  // both without a report. Picture 12 has two usable rows.
  const fs::path csv = write("ref.csv",
                             "\n Image , Manual Density \r\n"
                             "12,n/a\n"
                             "12,2000\n"
                             "7,inf\n"
                             "8,0\n"
                             "9,-5\n"
                             "img3,100\n"
                             "\n"
                             "+12,2400\n");
  // The digits in "cam_0012" are the number 12, which matches the rows for 12 and "+12".
  const CellRun r = run_cells("measure.fourier_density", {{"reference", csv.string()}},
                              {named(cell_picture(256, 256, 20), "cam_0012.png")});
  ASSERT_EQ(r.error, "");
  EXPECT_THAT(r.infos, ::testing::Contains("1 reference value \u00b7 waiting for pictures"));
  ASSERT_EQ(r.warnings.size(), 1u);
  // The three rows reported are 7 (infinite), 8 (zero) and 9 (negative). An error in percent
  // divides by the reference, so it must be finite and above 0. They share one warning that names
  // the first.
  EXPECT_EQ(r.warnings[0], csv.string() + ": 3 reference rows skipped, the density must be a number above 0 "
                                          "(first: picture 7)");
  ASSERT_EQ(r.events.size(), 1u);
  // The later row for picture 12 replaces the earlier one, so this is 2400 and not 2000.
  EXPECT_EQ(r.events[0]->data["reference"], (Json{{"set", "manual"}, {"density", 2400.0}}));
  EXPECT_THAT(r.infos.back(), HasSubstr(" \u00b7 vs manual: \u00b1"));
  EXPECT_THAT(r.infos.back(), ::testing::Not(HasSubstr("nan")));
}

TEST_F(ReferenceFiles, BadFilesStopTheBuild) {
  struct Case {
    const char* kind;
    std::string text;
    std::string set;
    std::string error;  // after the path
  };
  // Blank lines alone count as an empty file. Headers are compared in lower case and the set name
  // without its outer spaces. In the last case two of the three columns are there, but the message
  // names all the columns the block needs and then those it found.
  const std::vector<Case> cases = {
      {"measure.fourier_density", "\n  \r\n\n", "manual", " is empty"},
      {"measure.fourier_density", "Image, Manual Density\n1,2\n", "auto",
       " has no 'auto density' column (it has: image, manual density)"},
      {"logic.cell_morphometry", "Image, MANUAL Density, Manual Polymegathism\n", " manual ",
       " has no 'manual density', 'manual polymegathism' and 'manual pleomorphism' columns (it has: image, manual "
       "density, manual polymegathism)"},
  };
  for (const Case& c : cases) {
    const fs::path csv = write("bad.csv", c.text);
    // No pictures are fed, so the error has to come from reading the file and not from a
    // measurement.
    const CellRun r = run_cells(c.kind, {{"reference", csv.string()}, {"reference_set", c.set}}, {});
    EXPECT_THAT(r.error, HasSubstr(csv.string() + c.error)) << c.text;
  }
  const CellRun missing = run_cells("measure.fourier_density", {{"reference", (dir_ / "none.csv").string()}}, {});
  EXPECT_THAT(missing.error, HasSubstr("cannot read " + (dir_ / "none.csv").string()));
  // The folder exists and holds bad.csv, so it is the pattern that finds nothing, not the folder
  // that is absent.
  const CellRun nothing = run_cells("logic.cell_morphometry",
                                    {{"valid_folder", dir_.path().string()}, {"valid_files", "gt_*.png"}}, {});
  EXPECT_THAT(nothing.error, HasSubstr("no files matching 'gt_*.png' in " + dir_.path().string()));
}

// Boundary masks: a grid of square cells w x w with one-pixel white borders.
Frame grid_mask(uint32_t w, uint32_t h, uint32_t cell_size, uint64_t seq = 0) {
  std::vector<uint8_t> v(size_t(w) * h);
  // Size 81 with cells of 10 puts borders at 0, 10 and so on up to 80, so the last cell in a row
  // is closed too: 8 x 8 cells of 9 x 9 px inside.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[size_t(y) * w + x] = (x % cell_size == 0 || y % cell_size == 0) ? 255 : 0;
  return line_test::gray_frame(v, w, h, seq);
}

TEST_F(ReferenceFiles, MorphometryPairsMasksAndReferencesByNumber) {
  const fs::path valid = dir_ / "valid";
  fs::create_directories(valid);
  {
    // The left half is the valid area of picture 12.
    std::vector<uint8_t> rgb(size_t(81) * 81 * 3, 0);
    // Columns 0 to 39 are white, which covers four of the eight columns of cells.
    for (size_t y = 0; y < 81; ++y)
      for (size_t x = 0; x < 40; ++x) std::fill_n(&rgb[(y * 81 + x) * 3], 3, 255);
    source_test::write_png(valid / "gt_region12.png", 81, 81, 3, rgb.data(), rgb.size());
  }
  // "12a" and "-3" are not picture numbers and are passed over in silence. Rows 5 (density 0) and
  // 6 (nan) are for real numbers but have unusable values, so they are reported. There is no count
  // column, which is allowed and gives a null count.
  const fs::path csv = write("ref.csv",
                             "image,manual density,manual polymegathism,manual pleomorphism\n"
                             "12a,1,1,1\n"
                             "-3,1,1,1\n"
                             "5,0,10,60\n"
                             "6,2500,nan,60\n"
                             "+12,2500,10,60\n");
  // The folder "out" is not made by the test, so the block has to create it.
  const fs::path results = dir_ / "out" / "morpho.csv";
  // The three masks are identical, so a difference between the results can come only from the
  // valid area. Their names try a number with a mask, a number without one, and no number.
  const CellRun r = run_cells("logic.cell_morphometry",
                              {{"valid_folder", valid.string()},
                               {"reference", csv.string()},
                               {"results", results.string()},
                               {"min_cell", 5}},
                              {named(grid_mask(81, 81, 10, 0), "img_0012.png"),
                               named(grid_mask(81, 81, 10, 1), "img_0013.png"),
                               named(grid_mask(81, 81, 10, 2), "img.png")});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.events.size(), 3u);
  const Json& first = r.events[0]->data;
  EXPECT_EQ(first["image"], "img_0012.png");
  EXPECT_EQ(first["reference"],
            (Json{{"set", "manual"}, {"density", 2500.0}, {"polymegathism", 10.0}, {"pleomorphism", 60.0},
                  {"count", nullptr}}));
  // The other two are measured whole; only the numbered one without a mask is reported.
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{csv.string() + ": 2 reference rows skipped, the values must be numbers and the "
                                                     "density above 0 (first: picture 5)",
                                      "no valid area for picture 'img_0013.png'; measuring the whole picture"}));
  EXPECT_FALSE(r.events[1]->data.contains("reference"));
  // Both are measured whole on the same mask, so the densities must match exactly.
  EXPECT_EQ(r.events[1]->data["density"], r.events[2]->data["density"]);
  // The valid area covers about half the mask, so fewer cells are counted.
  EXPECT_LT(first["count"].get<uint64_t>(), r.events[1]->data["count"].get<uint64_t>());
  EXPECT_THAT(r.infos, ::testing::Contains("1 reference value \u00b7 waiting for masks"));
  EXPECT_THAT(r.infos.back(), ::testing::StartsWith("3 pictures \u00b7 density "));
  const std::vector<std::string> lines = lines_of(zorq::test::read_file(results));
  // A header, three pictures, MEAN and the two error lines. The error lines are there because one
  // picture has a reference.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[1].starts_with("img_0012.png,")) << lines[1];
  // The trailing comma is the empty count field.
  EXPECT_TRUE(lines[1].ends_with(",2500,10,60,")) << lines[1];
  EXPECT_TRUE(lines[5].starts_with("MEAN_ABS_ERROR (n=1),")) << lines[5];
  ASSERT_EQ(r.pictures.size(), 3u);
  EXPECT_EQ(r.pictures[0].format, PixelFormat::Rgb8);
}

TEST_F(ReferenceFiles, AFailedRunKeepsThePreviousTable) {
  const fs::path valid = dir_ / "valid";
  fs::create_directories(valid);
  // The mask is wholly white, so its size, 64 x 48 against a picture of 128 x 128, is the one
  // thing wrong with it.
  std::vector<uint8_t> rgb(size_t(64) * 48 * 3, 255);
  source_test::write_png(valid / "gt_region1.png", 64, 48, 3, rgb.data(), rgb.size());
  const fs::path results = dir_ / "density.csv";
  zorq::test::write_file(results, "previous table\n");
  const Json params = {{"valid_folder", valid.string()}, {"results", results.string()}};
  // Picture 2 is measured; picture 1's mask has the wrong size and stops the run.
  const CellRun r = run_cells("measure.fourier_density", params,
                              {named(cell_picture(128, 128, 16, 0), "p2.png"),
                               named(cell_picture(128, 128, 16, 1), "p1.png")});
  EXPECT_THAT(r.error, HasSubstr((valid / "gt_region1.png").string() + " is 64\u00d748, but the picture is "
                                                                        "128\u00d7128"));
  EXPECT_EQ(zorq::test::read_file(results), "previous table\n");
  // The unfinished table must not stay behind next to the old one.
  EXPECT_FALSE(fs::exists(results.string() + ".partial"));
  // A run with nothing measured writes nothing either.
  const CellRun none = run_cells("measure.fourier_density", {{"results", results.string()}}, {});
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(zorq::test::read_file(results), "previous table\n");
  // A results path that cannot be written is the run's error, and what is there stays.
  fs::create_directories(dir_ / "blocked.csv" / "x");
  const CellRun blocked = run_cells("measure.fourier_density", {{"results", (dir_ / "blocked.csv").string()}},
                                    {named(cell_picture(128, 128, 16), "p2.png")});
  EXPECT_THAT(blocked.error, HasSubstr("cannot write " + (dir_ / "blocked.csv").string()));
  // The failed write must leave the folder and what it holds in place.
  EXPECT_TRUE(fs::is_directory(dir_ / "blocked.csv" / "x"));
}

}  // namespace
}  // namespace zorq::nodes
