/*
 * Checks how picture files are paired by the number in their names, and how a mask picture becomes
 * zeros and ones. The name tests run tables of inputs through one loop, while the folder and mask
 * tests write small files into a temporary directory and read them back. Failures are compared as
 * text obtained through error_of, so the wording of the messages is part of what is tested.
 */
#include "media/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <string>
#include <vector>

#include "media_test_util.h"
#include "support/test_util.h"

namespace zorq::media {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using ::testing::HasSubstr;

// The stem is what remains after the last extension is dropped, so "x.123.png" still offers 123
// and "name7." loses just its dot. Where a name holds several runs, the last one counts:
// "cam2_take15.png" gives 15, not 2.
TEST(NumberInFileName, ReadsTheLastDigitRunOfTheStem) {
  struct Case {
    std::string name;
    std::optional<uint64_t> number;
  };
  // Zero and no number are different results: "0000.png" gives 0, while a name without digits, or
  // with a value above UINT64_MAX, gives nullopt. In "a7/.." the last component is "..", so the 7
  // of the folder before it must not be picked up.
  const std::vector<Case> cases = {
      {"segmentation_0012.png", 12},
      {"cam2_take15.png", 15},
      {"a12b.png", 12},
      {"mask.png", std::nullopt},
      {"img_0012.png.x", 12},  // a frame's name: its own extension is part of the stem
      {"scan 3 of 10.png", 10},
      {"10.png", 10},
      {".123", 123},
      {"x.123.png", 123},
      {"name7.", 7},
      {"0000.png", 0},
      {"000000000000000000012.png", 12},        // leading zeros never overflow
      {"18446744073709551615.png", UINT64_MAX},  // the largest that fits
      {"18446744073709551616.png", std::nullopt},
      {"\u0663.png", std::nullopt},  // an Arabic-Indic digit is no digit here
      // Either separator, on every platform; a trailing one is ignored.
      {"C:\\data\\set4\\img_07.png", 7},
      {"/data/set4/img_07.png", 7},
      {"folder9\\", 9},
      {"dir1/sub2/", 2},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"a7/..", std::nullopt},
      {"img\xff" "5.png", 5},  // bytes that are not UTF-8 do not hide the digits
  };
  for (const Case& c : cases) EXPECT_EQ(number_in_file_name(c.name), c.number) << c.name;
  // A null name has to yield no number instead of being dereferenced.
  EXPECT_EQ(picture_number(nullptr), std::nullopt);
  const std::string name = "img_0012.png";
  EXPECT_EQ(picture_number(&name), 12u);
}

TEST(GlobMatch, WholeNameWithStarsQuestionMarksAndAsciiCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A star may stand for nothing, a question mark for exactly one character: "gt_region?.png"
  // takes "gt_region7.png" but neither "gt_region17.png" nor "gt_region.png". Brackets are
  // literal, and since case is folded for ASCII letters alone, a capital accented letter does not
  // match its small form.
  const std::vector<Case> cases = {
      {"gt_region*.png", "gt_region01.png", true},   {"gt_region*.png", "GT_REGION1.PNG", true},
      {"gt_region*.png", "gt_region1.tif", false},   {"gt_region*.png", "gt_region.png", true},
      {"gt_region?.png", "gt_region7.png", true},    {"gt_region?.png", "gt_region17.png", false},
      {"gt_region?.png", "gt_region.png", false},    {"*", "", true},
      {"", "", true},                                {"", "a", false},
      {"a*b*c", "aXbYbZc", true},                    {"a*b*c", "aXbYbZ", false},
      {"[1].png", "1.png", false},                   {"\u00c9t\u00e9*", "\u00e9t\u00e9 1", false},
      {"?.png", "\u00e9.png", true},  // one character, not one byte
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

void write_gray(const fs::path& path, uint32_t w, uint32_t h, uint8_t level) {
  // The width is widened to size_t before multiplying, so the product is not computed in 32 bits.
  const std::vector<uint8_t> v(size_t(w) * h, level);
  test::write_png(path, w, h, v.data(), v.size(), {SPNG_COLOR_TYPE_GRAYSCALE, 8, std::nullopt});
}

void write_rgb(const fs::path& path, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < size_t(w) * h; ++i) v.insert(v.end(), {r, g, b});
  test::write_png(path, w, h, v.data(), v.size(), {SPNG_COLOR_TYPE_TRUECOLOR, 8, std::nullopt});
}

TEST(FilesByNumber, MatchesFilesByPatternAndNumber) {
  zorq::test::TempDir dir;
  // With "gt_region*.png", the .tif and "other4.png" fail the pattern, and "gt_region.png" matches
  // but has no number to be filed under. That leaves 1 (twice), 3 and, from the file written
  // below, 6.
  for (const char* name : {"gt_region01.png", "GT_REGION1.PNG", "gt_region1.tif", "gt_region3.png", "gt_region.png",
                           "other4.png"})
    zorq::test::write_file(dir / name, "x");
  fs::create_directory(dir / "gt_region5.png");
  // The literal is split because a hex escape takes in as many hex digits as follow; unsplit, the
  // 6 would become part of it.
  zorq::test::write_file(dir / "gt_region\xfe" "6.png", "x");  // not UTF-8: paired all the same

  // Blanks around the pattern, including the wide U+3000 space, are trimmed before matching.
  const auto files = files_by_number(dir.path(), "  gt_region*.png\t\u3000");
  ASSERT_EQ(files.size(), 3u);
  // Two files carry 1; the listing's order decides, so either may win.
  const std::string one = files.at(1).filename().string();
  EXPECT_TRUE(one == "gt_region01.png" || one == "GT_REGION1.PNG") << one;
  EXPECT_EQ(files.at(3), dir / "gt_region3.png");
  EXPECT_EQ(files.at(6), dir / "gt_region\xfe" "6.png");
  EXPECT_FALSE(files.count(5));  // a folder

  // A pattern that is blank after trimming selects nothing; it does not act like "*".
  EXPECT_TRUE(files_by_number(dir.path(), " \t").empty());
  // "gt_region01.png" has two characters where the question mark allows one, so number 1 now comes
  // from GT_REGION1.PNG alone.
  EXPECT_EQ(files_by_number(dir.path(), "gt_region?.png").size(), 2u);  // GT_REGION1.PNG and gt_region3.png
  EXPECT_THAT(error_of([&] { files_by_number(dir / "missing", "*"); }),
              ::testing::StartsWith("cannot read folder " + (dir / "missing").string() + ": "));
}

TEST(LoadMatchingMask, ThresholdsTheGrayAtHalfAndChecksTheSize) {
  zorq::test::TempDir dir;
  struct Case {
    const char* name;
    uint8_t r, g, b;
    bool gray;
    uint8_t expect;
  };
  // The cut lies between 127 and 128. The same levels are written once as gray and once as RGB,
  // because a colour mask is first reduced to gray: pure red weighs too little to pass, pure green
  // enough.
  const std::vector<Case> cases = {
      {"g127.png", 127, 127, 127, true, 0}, {"g128.png", 128, 128, 128, true, 1},
      {"red.png", 255, 0, 0, false, 0},     // gray 54
      {"green.png", 0, 255, 0, false, 1},   // gray 182
      {"c127.png", 127, 127, 127, false, 0}, {"c128.png", 128, 128, 128, false, 1},
  };
  for (const Case& c : cases) {
    if (c.gray) write_gray(dir / c.name, 5, 3, c.r);
    else write_rgb(dir / c.name, 5, 3, c.r, c.g, c.b);
    EXPECT_EQ(load_matching_mask(dir / c.name, 5, 3), std::vector<uint8_t>(15, c.expect)) << c.name;
  }
  write_gray(dir / "m.png", 640, 480, 255);
  // One row of difference is enough for a refusal; the mask is not scaled or cropped to fit.
  EXPECT_EQ(error_of([&] { load_matching_mask(dir / "m.png", 640, 481); }),
            (dir / "m.png").string() + " is 640\u00d7480, but the picture is 640\u00d7481");
  EXPECT_THAT(error_of([&] { load_matching_mask(dir / "none.png", 1, 1); }), HasSubstr("cannot read "));
}

}  // namespace
}  // namespace zorq::media
