// Find Template in real graphs: a template file read when the block is built, copies of it
// found in generated pictures, and what the block reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/pool.h"
#include "finders_harness.h"
#include "media/media_test_util.h"
#include "media/pictures.h"
#include "nodes/measure/template_block.h"
#include "stop_midway.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// Checks template matching end to end on pictures whose right answer is known beforehand. Seeded
// noise makes a scene, a crop of it becomes the template file, and pasting that crop elsewhere
// plants copies at chosen corners. The fixture writes the template to disk before each test, since
// the block reads it while being built, then runs one graph per call and hands back detections,
// logs and passed-on pictures. The stop test wires its own graph because it has to interrupt the
// search, and the last test calls the gray conversion and naming functions directly, without a
// graph.
struct Plane {
  std::vector<uint8_t> v;
  uint32_t w = 0, h = 0;
};

// Noise averaged over 5 x 5 pixels: no two places look alike, yet it survives halving.
Plane texture(uint32_t w, uint32_t h, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, and the plain remainder below
  // avoids library-specific distributions, so a seed gives the same picture everywhere.
  std::mt19937 rng(seed);
  std::vector<int> noise(size_t(w) * h);
  for (int& n : noise) n = int(rng() % 256);
  Plane p{std::vector<uint8_t>(size_t(w) * h), w, h};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The window is cut off at the borders, so n is 25 inside but only 9 in a corner; dividing
      // by n instead of 25 keeps the edges from going dark. A mean of 150 is then stretched to
      // (150 - 128) * 3 + 128 = 194, while a mean of 180 gives 284 and is clamped to 255.
      int sum = 0, n = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          // Signed on purpose: at x = 0 the offset -2 must give -2 for the bounds check to reject,
          // not a huge unsigned number.
          const int xx = int(x) + dx, yy = int(y) + dy;
          if (xx < 0 || yy < 0 || xx >= int(w) || yy >= int(h)) continue;
          sum += noise[size_t(yy) * w + size_t(xx)];
          ++n;
        }
      // Stretched back towards the full range.
      p.v[size_t(y) * w + x] = uint8_t(std::clamp((sum / n - 128) * 3 + 128, 0, 255));
    }
  return p;
}

// The rectangle must lie inside `p`, as nothing here checks it: x0 + w may be at most p.w and y0 +
// h at most p.h.
Plane crop(const Plane& p, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  Plane c{std::vector<uint8_t>(size_t(w) * h), w, h};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) c.v[size_t(y) * w + x] = p.v[size_t(y0 + y) * p.w + x0 + x];
  return c;
}

// Puts `t` at (x0, y0), each value through `f`.
template <class F = uint8_t (*)(uint8_t)>
void paste(Plane& p, const Plane& t, uint32_t x0, uint32_t y0, F f = [](uint8_t v) { return v; }) {
  // Overwrites `p` in place, and `t` must fit completely at (x0, y0). Rows of `p` are stepped by
  // p.w and rows of `t` by t.w, as the two differ in width.
  for (uint32_t y = 0; y < t.h; ++y)
    for (uint32_t x = 0; x < t.w; ++x) p.v[size_t(y0 + y) * p.w + x0 + x] = f(t.v[size_t(y) * t.w + x]);
}

Frame frame_of(const Plane& p, uint64_t seq = 0) { return gray_frame(p.v, p.w, p.h, seq); }

// GoogleTest builds a new fixture for each test, so files one test writes and changes it makes to
// `scene` never reach another.
class FindTemplate : public testing::Test {
 protected:
  // The template file: a 32 x 24 crop of the first texture, taken at (37, 53).
  void SetUp() override {
    scene = texture(160, 120, 1);
    mark = crop(scene, 37, 53, 32, 24);
    // The file's stem matters: tests that set no label expect "mark-A" as the label of what is
    // found.
    write_gray(dir / "mark-A.png", mark);
  }
  void write_gray(const std::filesystem::path& path, const Plane& p) {
    media::test::write_png(path, p.w, p.h, p.v.data(), p.v.size());
  }
  // The template with its contrast halved, at (90, 20) of another scene.
  Plane faint_copy() const {
    // The mapping takes 0 to 64, 128 to 128 and 255 to 191. It is linear except for the integer
    // division, whose rounding keeps the score just short of 1: above 0.99, yet rejected when
    // min_score is 1.0.
    Plane p = texture(160, 120, 2);
    paste(p, mark, 90, 20, [](uint8_t v) { return uint8_t((v + 128) / 2); });
    return p;
  }
  FinderRun run(const std::vector<Frame>& pictures, Json params = Json::object()) {
    // Fills in the default only when the key is absent, so a test can pass a blank template path
    // and have it reach the block. `params` is a copy, and the caller's object stays as it was.
    if (!params.contains("template")) params["template"] = (dir / "mark-A.png").string();
    return run_finder("measure.template", pictures, std::move(params), false);
  }

  test::TempDir dir;
  Plane scene, mark;
};

TEST_F(FindTemplate, AnExactCopyScoresOneAtItsCornerAndThePictureGoesOnUntouched) {
  const Frame f = frame_of(scene, 9);
  const FinderRun r = run({f});
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.sets.size(), 1u);
  ASSERT_EQ(r.detections().size(), 1u);
  const Detection& d = r.detections()[0];
  // The box runs from the top left corner to just past the bottom right one: 37 + 32 = 69 and 53 +
  // 24 = 77.
  EXPECT_EQ(box_of(d), (std::array<float, 4>{37, 53, 69, 77}));
  EXPECT_NEAR(d.score, 1.0f, 1e-6f);
  EXPECT_EQ(*d.label, "mark-A");
  EXPECT_FALSE(d.track_id);
  EXPECT_EQ(r.sets[0]->seq, 9u);
  EXPECT_EQ(r.logs, (std::vector<std::string>{"Template 32\u00d724 px", "1 found \u00b7 best match 1.00"}));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].pixels.get(), f.pixels.get());  // the very picture, not a copy
}

TEST_F(FindTemplate, LowContrastCopiesAtMostAndTheOverlapRule) {
  // The copy's contrast halved, in another scene: the correlation does not mind.
  const FinderRun low = run({frame_of(faint_copy())});
  ASSERT_EQ(low.detections().size(), 1u);
  EXPECT_EQ(box_of(low.detections()[0]), (std::array<float, 4>{90, 20, 122, 44}));
  EXPECT_GT(low.detections()[0].score, 0.99f);

  // Two exact copies far apart.
  Plane two = texture(200, 140, 3);
  // The copies cover x 11 to 43 and x 140 to 172, so they share no pixel and neither can suppress
  // the other as an overlap.
  paste(two, mark, 11, 15);
  paste(two, mark, 140, 101);
  struct Case {
    int64_t max_matches;
    size_t found;
  };
  // max_matches is a ceiling, not a target: asked for 3, the block still reports 2, because places
  // next to a copy must not count as further matches.
  for (const Case c : {Case{1, 1}, Case{3, 2}}) {
    const FinderRun r = run({frame_of(two)}, {{"max_matches", c.max_matches}});
    ASSERT_EQ(r.detections().size(), c.found) << c.max_matches;
    std::set<std::pair<float, float>> corners;
    for (const Detection& d : r.detections()) {
      corners.insert({d.x1, d.y1});
      EXPECT_NEAR(d.score, 1.0f, 1e-5f);
    }
    // With max_matches 1 both copies are equally good, so either corner is accepted.
    for (const auto& corner : corners)
      EXPECT_TRUE(corner == std::pair(11.f, 15.f) || corner == std::pair(140.f, 101.f)) << corner.first;
    EXPECT_EQ(r.logs.back(), fmt::format("{} found \u00b7 best match 1.00", c.found));
  }
}

TEST_F(FindTemplate, LabelsFallBackToTheFileNameOnlyWhenBlank) {
  struct Case {
    const char* label;
    const char* want;
  };
  // A label made only of spaces counts as blank, but one with other text keeps its outer spaces: "
  // word " is not trimmed.
  for (const Case c : {Case{"", "mark-A"}, Case{"   ", "mark-A"}, Case{" word ", " word "}, Case{"hole", "hole"}}) {
    const FinderRun r = run({frame_of(scene)}, {{"label", c.label}});
    ASSERT_EQ(r.detections().size(), 1u) << c.label;
    EXPECT_EQ(*r.detections()[0].label, c.want);
  }
}

TEST_F(FindTemplate, TooLargeOrNotThereStillSendsAnEmptyList) {
  write_gray(dir / "big.png", texture(100, 80, 4));
  struct Case {
    const char* name;
    Frame picture;
    std::string templ;
    double min_score;
    const char* status;
  };
  // The second case is a single row short (79 against 80), so a check of the width alone would let
  // it through. The flat picture has no variation to correlate with and must end as an ordinary
  // "Not found", not as an error.
  const Case cases[] = {
      {"100 x 80 on 64 x 64", frame_of(texture(64, 64, 5)), (dir / "big.png").string(), 0.8,
       "The template is larger than the picture"},
      {"as wide, not as high", frame_of(texture(100, 79, 5)), (dir / "big.png").string(), 0.8,
       "The template is larger than the picture"},
      {"a flat picture", flat_frame(128, 64, 64), (dir / "mark-A.png").string(), 0.8, "Not found"},
      {"another scene", frame_of(texture(160, 120, 6)), (dir / "mark-A.png").string(), 0.8, "Not found"},
      {"nothing but a perfect match", frame_of(faint_copy()), (dir / "mark-A.png").string(), 1.0, "Not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FinderRun r = run({c.picture}, {{"template", c.templ}, {"min_score", c.min_score}});
    ASSERT_FALSE(r.error) << *r.error;
    // One set arrives even though it is empty, so whatever follows the block hears about every
    // picture, including those without a match.
    ASSERT_EQ(r.sets.size(), 1u);
    EXPECT_TRUE(r.detections().empty());
    EXPECT_EQ(r.logs.back(), c.status);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].pixels.get(), c.picture.pixels.get());
  }
}

TEST_F(FindTemplate, BuildFailsOnABlankParameterOrAnUnreadableFile) {
  // This file exists and has a picture's extension, so reading it fails on its content, unlike the
  // missing one.
  test::write_file(dir / "notes.png", "not a picture");
  struct Case {
    std::string templ;
    std::string error_start;
  };
  const Case cases[] = {
      {"", "f: choose a template picture (a crop of what to find)"},
      {" \t ", "f: choose a template picture (a crop of what to find)"},
      {(dir / "missing.png").string(), "f: cannot read " + (dir / "missing.png").string() + ": "},
      {(dir / "notes.png").string(), "f: cannot read " + (dir / "notes.png").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templ);
    const FinderRun r = run({frame_of(scene)}, {{"template", c.templ}});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with(c.error_start)) << *r.error;
    // Only the blank cases have no slash, and their message is fixed, so it is compared whole. For
    // real paths the reason after the last colon is left open and just the start is checked.
    if (c.templ.find('/') == std::string::npos) {
      EXPECT_EQ(*r.error, c.error_start);
    }
    EXPECT_TRUE(r.frames.empty());
  }
}

TEST_F(FindTemplate, SixteenBitPicturesLeaveAsTheirDisplayForm) {
  std::vector<uint16_t> v(scene.v.begin(), scene.v.end());
  // The 16-bit samples hold the same 0 to 255 values as the scene, so the match has to land on the
  // same corner as in the 8-bit tests.
  const Frame deep = Frame::from_gray16(share_text("cam"), 0, scene.w, scene.h, v, ValueScale::make(8));
  const FinderRun r = run({deep});
  ASSERT_EQ(r.detections().size(), 1u);
  EXPECT_EQ(box_of(r.detections()[0]), (std::array<float, 4>{37, 53, 69, 77}));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].format, PixelFormat::Rgb8);
  EXPECT_EQ(r.frames[0].row(0)[0], scene.v[0]);
}

TEST_F(FindTemplate, ResultsDoNotDependOnTheThreadCount) {
  // A 48 x 48 template is searched over two pyramid levels.
  Plane big = texture(480, 360, 7);
  // Cropped before the paste below changes `big`; the pasted area (x 21 to 69) stays clear of the
  // original at x 301 to 349, which remains an exact match.
  const Plane t = crop(big, 301, 203, 48, 48);
  // Brightens and cuts the contrast to three quarters: 0 becomes 255 - 191 = 64 and 255 stays 255.
  // This copy scores a little lower, so the exact one is expected first in the list.
  paste(big, t, 21, 33, [](uint8_t v) { return uint8_t(255 - (255 - v) * 3 / 4); });
  write_gray(dir / "t48.png", t);
  const Json params{{"template", (dir / "t48.png").string()}, {"max_matches", 5}, {"min_score", 0.5}};
  const FinderRun many = run({frame_of(big)}, params);
  FinderRun one;
  {
    // The inner block ends the limit's lifetime right after the second run; `one` is declared
    // outside so that its results outlast it.
    ComputeThreadLimit limit{1};
    one = run({frame_of(big)}, params);
  }
  ASSERT_GE(many.detections().size(), 2u);
  EXPECT_EQ(box_of(many.detections()[0]), (std::array<float, 4>{301, 203, 349, 251}));
  ASSERT_EQ(one.detections().size(), many.detections().size());
  for (size_t i = 0; i < one.detections().size(); ++i) {
    EXPECT_EQ(box_of(one.detections()[i]), box_of(many.detections()[i]));
    // Compared exactly, not within a tolerance: splitting the work differently must not change
    // even the last bit of a score.
    EXPECT_EQ(one.detections()[i].score, many.detections()[i].score);
  }
}

// A 400 x 300 template over a 1080p picture, every place down to score 0 wanted, takes
// seconds; a stop during the search ends it at once: no matches, no status, the run clean.
TEST_F(FindTemplate, StopEndsTheSearchOfALargeTemplate) {
  const Plane big = texture(1920, 1080, 7);
  write_gray(dir / "large.png", crop(big, 700, 400, 400, 300));
  World w;
  w.feed_node("in")
      .node("f", "measure.template", {{"template", (dir / "large.png").string()}, {"min_score", 0}, {"max_matches", 200}})
      .collect_node("pic")
      .collect_node("det");
  // The edge into "f" has to be added first, because stop_while_working watches queue 0 to tell
  // when the block has taken the picture.
  w.edge("in", "frames", "f", "frames").edge("f", "frames", "pic", "in").edge("f", "detections", "det", "in");
  w.start();
  ASSERT_TRUE(stop_while_working(w, frame_of(big)));
  // Comparing the whole list also proves that no "Not found" or match count was logged after the
  // stop.
  EXPECT_EQ(w.events().texts("f"), std::vector<std::string>{"Template 400\u00d7300 px"});
  EXPECT_TRUE(w.collected().of("det").empty());
  EXPECT_TRUE(w.collected().of("pic").empty());
}

TEST(TemplateFile, GrayWeightsAndNames) {
  struct Px {
    media::SampleLayout layout;
    std::vector<uint8_t> samples;
    uint8_t want;
  };
  // The values agree with the Rec. 709 weights, rounded once after summing: 10, 20, 30 gives 2.13
  // + 14.30 + 2.17 = 18.6, hence 19. White gives 255 although the three separately rounded
  // channels add up to only 254.
  const Px pixels[] = {
      {media::SampleLayout::Rgb, {255, 0, 0}, 54},   {media::SampleLayout::Rgb, {0, 255, 0}, 182},
      {media::SampleLayout::Rgb, {0, 0, 255}, 18},   {media::SampleLayout::Rgb, {255, 255, 255}, 255},
      {media::SampleLayout::Rgba, {10, 20, 30, 0}, 19},  // alpha ignored
      {media::SampleLayout::GrayAlpha, {77, 255}, 77},
  };
  for (const Px& p : pixels) {
    const media::Picture8 pic{1, 1, p.layout, {p.samples.begin(), p.samples.end()}};
    EXPECT_EQ(template_gray(pic).pixels, std::vector<uint8_t>{p.want}) << int(p.samples[0]);
  }
  // Gray files keep their values exactly, so they match gray pictures with a score of 1.
  media::Picture8 ramp{256, 1, media::SampleLayout::Gray, {}};
  // Counts in int, since a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int v = 0; v < 256; ++v) ramp.samples.push_back(uint8_t(v));
  const imaging::Gray g = template_gray(ramp);
  EXPECT_EQ(g.pixels, ramp.samples);
  EXPECT_EQ(g.width, 256u);
  EXPECT_EQ(g.height, 1u);

  struct Name {
    const char* path;
    const char* want;
  };
  // Only the last extension is removed, and a leading dot does not start one, so ".mark" stays
  // whole. A path ending in a slash has no file name and falls back to "template". The byte 0xff
  // is not valid UTF-8 and comes out as the replacement character U+FFFD, which is the bytes ef bf
  // bd.
  for (const Name n : {Name{"parts/mark-A.png", "mark-A"}, Name{"/a/b.c.tiff", "b.c"}, Name{"/a/.mark", ".mark"},
                       Name{"/a/README", "README"}, Name{"/a/b/", "template"}, Name{"/", "template"},
                       Name{"/a/bad\xff.png", "bad\xef\xbf\xbd"}})
    EXPECT_EQ(template_name(n.path), n.want) << n.path;
}

}  // namespace
}  // namespace zorq::nodes
