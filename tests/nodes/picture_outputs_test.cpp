// Save Snapshots and Contact Sheet in real runs, their pictures decoded back from disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "imaging/resample.h"
#include "media/pictures.h"
#include "nodes/output/contact_sheet.h"
#include "nodes/output/snapshots.h"
#include "one_block.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace line_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zorq::test::FileSizeLimit;
using zorq::test::TempDir;

Frame colour_frame(Rgb c, uint32_t w, uint32_t h, uint64_t seq, const std::string& source = "cam") {
  return rgb_frame(std::vector<Rgb>(size_t(w) * h, c), w, h, seq, source);
}

// Sorts by path because directory_iterator gives its entries in an unspecified order. A missing
// folder makes the iterator throw, so a call that succeeds also shows that the folder exists.
// Temporary files would be listed too, which lets the tests see leftovers by counting.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Finds the first sample of a pixel in row order: in a picture 40 wide with 3 channels, (20, 12)
// starts at (12 * 40 + 20) * 3 = 1500. With fewer than three channels the first sample stands for
// all three colours. Coordinates are not checked, so callers check the picture's size first or
// know it from their input.
Rgb pixel_at(const media::Picture8& p, uint32_t x, uint32_t y) {
  const size_t ch = media::channel_count(p.layout);
  const size_t i = (size_t(y) * p.width + x) * ch;
  if (ch < 3) return {p.samples[i], p.samples[i], p.samples[i]};
  return {p.samples[i], p.samples[i + 1], p.samples[i + 2]};
}

// Within the JPEG's error of the colour.
void expect_near(Rgb got, Rgb want, int tolerance = 6) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(int(got[k]), int(want[k]), tolerance) << "channel " << k;
}

// ---- Save Snapshots ----

TEST(SnapshotNames, IdsSourcesAndReasonsStayInsideTheFolder) {
  struct Case {
    const char* id;
    const char* source;
    const char* reason;
    const char* want;
  } cases[] = {
      {"snap1", "", "timer", "snap1_20250314-093005_000042_timer.jpg"},
      {"snap1", "cam-2", "fail", "snap1_cam-2_20250314-093005_000042_fail.jpg"},
      {"../../etc/x", "rtsp://h/a b", "fail/../../y", "______etc_x_rtsp___h_a_b_20250314-093005_000042_fail_______y.jpg"},
      {"Kamera\u00fc", "\\\\server\\share", "pass", "Kamera____server_share_20250314-093005_000042_pass.jpg"},
  };
  for (const Case& c : cases) {
    const std::string name = snapshot_file_name(c.id, c.source, "20250314-093005", 42, c.reason);
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
  }
  // Six digits are a minimum width, not a limit: 42 is padded to 000042, while 1234567 keeps all
  // seven digits.
  EXPECT_EQ(snapshot_file_name("s", "", "S", 1234567, "timer"), "s_S_1234567_timer.jpg");
}

// A running Save Snapshots block that writes to "shots" inside its own temporary folder. The
// constructor starts the run, so every setting must already be in params. dir is declared before
// w, so w is destroyed first, while the folder's owner is still alive.
struct SnapWorld {
  TempDir dir;
  World w;
  explicit SnapWorld(Json params, const std::string& id = "snap1", bool trigger = false) {
    params["folder"] = (dir / "shots").string();
    w.feed_node("in").node(id, "out.snapshot", params).collect_node("ev");
    w.edge("in", "frames", id, "frames").edge(id, "events", "ev", "in");
    // Left unconnected by default, which is enough for the timer mode; the on_event mode stops the
    // run without this edge.
    if (trigger) w.edge("in", "events", id, "trigger");
    w.start();
  }
  std::vector<SharedEvent> events() { return w.collected().all<SharedEvent>("ev"); }
};

TEST(SaveSnapshots, TimerSavesTheFirstFrameAndThenWaitsForTheInterval) {
  // An interval of 86400 s is a whole day, so frames 43 and 44 cannot fall due however slowly the
  // test runs.
  SnapWorld s(Json{{"interval", 86400.0}, {"quality", 95}});
  s.w.feed("in").frame(colour_frame({200, 30, 60}, 40, 24, 42));
  s.w.feed("in").frame(colour_frame({10, 10, 10}, 40, 24, 43));
  s.w.feed("in").frame(colour_frame({10, 10, 10}, 40, 24, 44));
  EXPECT_EQ(run_error(s.w), "");

  const auto events = s.events();
  ASSERT_EQ(events.size(), 1u);
  const NodeEvent& e = *events[0];
  EXPECT_EQ(e.kind, "snapshot");
  EXPECT_EQ(e.node, "snap1");
  EXPECT_EQ(*e.source, "cam");
  EXPECT_EQ(e.frame, 42u);
  ASSERT_EQ(e.data.size(), 2u);
  // The path must be the first of the two keys, so the order of the event's data is checked as
  // well as its content.
  EXPECT_EQ(e.data.begin().key(), "path");
  EXPECT_EQ(e.data["reason"], "timer");

  const auto files = files_in(s.dir / "shots");
  ASSERT_EQ(files.size(), 1u);  // no temporary left behind
  EXPECT_EQ(e.data["path"], files[0].string());
  const std::string name = files[0].filename().string();
  EXPECT_THAT(name, StartsWith("snap1_cam_"));
  EXPECT_THAT(name, ::testing::EndsWith("_000042_timer.jpg"));
  const media::Picture8 p = media::read_picture(files[0]);
  EXPECT_EQ(p.width, 40u);
  EXPECT_EQ(p.height, 24u);
  expect_near(pixel_at(p, 20, 12), {200, 30, 60});
}

TEST(SaveSnapshots, EventsBetweenFramesGiveOneSnapshotOfTheNextFrame) {
  SnapWorld s(Json{{"mode", "on_event"}}, "snap1", true);
  auto event = [](const char* kind) {
    return Packet(SharedEvent(
        std::make_shared<const NodeEvent>(NodeEvent::make("pf", kind, share_text("cam"), 0, Json::object()))));
  };
  // Polls the run's handled count for the block; value_or(0) covers the time before there is a
  // count. Waiting on it keeps the steps below apart, since frames and events reach the block
  // through separate inputs.
  auto handled = [&](uint64_t n) {
    return zorq::test::eventually([&] { return s.w.events().handled("snap1").value_or(0) >= n; });
  };
  s.w.feed("in").send("events", event("pass"));  // before the first frame
  s.w.feed("in").frame(colour_frame({0, 0, 255}, 16, 16, 1));
  ASSERT_TRUE(handled(1));
  s.w.feed("in").frame(colour_frame({0, 0, 255}, 16, 16, 2));  // no event: not saved
  // Frame 2 has to be dealt with before more events are sent, or one of them could be taken as its
  // trigger and save it.
  ASSERT_TRUE(handled(2));
  // Three events before one frame give a single picture, and the reason expected for it is "fail",
  // the last one sent.
  for (const char* kind : {"warn", "pass", "fail"}) s.w.feed("in").send("events", event(kind));
  s.w.feed("in").frame(colour_frame({0, 255, 0}, 16, 16, 3));
  EXPECT_EQ(run_error(s.w), "");

  const auto events = s.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->frame, 1u);
  EXPECT_EQ(events[0]->data["reason"], "pass");
  EXPECT_EQ(events[1]->frame, 3u);
  EXPECT_EQ(events[1]->data["reason"], "fail");
  ASSERT_EQ(files_in(s.dir / "shots").size(), 2u);
  EXPECT_THAT(events[1]->data["path"].get<std::string>(), ::testing::EndsWith("_000003_fail.jpg"));
  expect_near(pixel_at(media::read_picture(events[1]->data["path"].get<std::string>()), 8, 8), {0, 255, 0});
}

TEST(SaveSnapshots, DetectionsOfTheFrameAreDrawnWhenAsked) {
  // Both settings run in a world of their own, so the undrawn picture serves as the control: it
  // shows that the colour difference comes from the box and not from the JPEG.
  for (bool draw : {true, false}) {
    TempDir dir;
    World w;
    w.feed_node("in").node("snap", "out.snapshot", Json{{"folder", (dir / "s").string()}, {"draw", draw}, {"quality", 100}});
    w.edge("in", "frames", "snap", "frames").edge("in", "detections", "snap", "detections");
    w.start();
    auto set = std::make_shared<DetectionSet>();
    Detection d;
    d.x1 = 10;
    d.y1 = 10;
    d.x2 = 50;
    d.y2 = 40;
    d.score = 0.9f;
    set->detections = {d};
    // Source, frame number and size all agree with the grey frame sent below, which makes this set
    // the detections of that frame.
    set->source = share_text("cam");
    set->seq = 3;
    set->width = 64;
    set->height = 48;
    w.feed("in").send("detections", Packet(SharedDetections(set)));
    w.feed("in").frame(colour_frame({128, 128, 128}, 64, 48, 3));
    EXPECT_EQ(run_error(w), "");
    const auto files = files_in(dir / "s");
    ASSERT_EQ(files.size(), 1u);
    const media::Picture8 p = media::read_picture(files[0]);
    const Rgb edge = pixel_at(p, 30, 10);  // on the box's top side
    // Sums the distance from grey 128 over the three channels. More than 60 means a drawn line;
    // less than 10 leaves room for the JPEG's own error at quality 100.
    const int off = std::abs(edge[0] - 128) + std::abs(edge[1] - 128) + std::abs(edge[2] - 128);
    if (draw) {
      EXPECT_GT(off, 60) << "box not drawn";
    } else {
      EXPECT_LT(off, 10);
    }
    expect_near(pixel_at(p, 30, 25), {128, 128, 128});  // inside the box: the picture
  }
}

TEST(SaveSnapshots, OnEventWithoutTriggerStopsTheRun) {
  // The third argument stays false, so the trigger input has no edge. The expected error names the
  // block, the setting and the input.
  SnapWorld s(Json{{"mode", "on_event"}});
  EXPECT_EQ(run_error(s.w), "snap1: mode is on_event: input `trigger` is not connected");
}

TEST(SaveSnapshots, MergedCamerasWithOneFrameNumberKeepBothPictures) {
  // The id holds a path step on purpose: its "../" must turn into three underscores and not lead
  // out of the folder.
  SnapWorld s(Json{{"mode", "on_event"}}, "../snap", true);
  for (const char* cam : {"left", "right"}) {
    s.w.feed("in").send("events", Packet(SharedEvent(std::make_shared<const NodeEvent>(
                                      NodeEvent::make("pf", "fail", share_text(cam), 7, Json::object())))));
    // Both cameras send frame number 7 with the same reason, and usually within the same second,
    // so only the source in the name keeps the second picture from replacing the first.
    s.w.feed("in").frame(colour_frame(std::string(cam) == "left" ? Rgb{255, 0, 0} : Rgb{0, 0, 255}, 16, 16, 7, cam));
    // Waits for this camera's snapshot event before the next camera's input goes in, so that each
    // trigger meets its own frame.
    ASSERT_TRUE(s.w.collected().wait_count("ev", std::string(cam) == "left" ? 1 : 2));
  }
  EXPECT_EQ(run_error(s.w), "");
  const auto files = files_in(s.dir / "shots");
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f.filename().string());
  // The set is ordered by name and the prefixes are equal, so "left" comes first and "right" last.
  EXPECT_THAT(*names.begin(), StartsWith("___snap_left_"));
  EXPECT_THAT(*names.rbegin(), StartsWith("___snap_right_"));
  // Nothing was written beside the folder.
  EXPECT_EQ(files_in(s.dir.path()).size(), 1u);
}

TEST(SaveSnapshots, AFailedWriteLeavesNoPartOfAPicture) {
  SnapWorld s(Json{{"quality", 100}});
  {
    // 64 bytes are too few for this picture, so the write fails partway. run_error stays inside
    // the scope because the limit must still hold while the block writes; the checks after it run
    // with the limit gone.
    FileSizeLimit limit(64);
    s.w.feed("in").frame(colour_frame({120, 130, 140}, 64, 64, 1));
    const std::string error = run_error(s.w);
    EXPECT_THAT(error, StartsWith("snap1: cannot write "));
    EXPECT_THAT(error, HasSubstr("snap1_cam_"));
  }
  // Listing the folder succeeds, so it was created, and it holds neither a cut-off picture nor a
  // temporary. No event may announce the failed snapshot either.
  EXPECT_TRUE(files_in(s.dir / "shots").empty());
  EXPECT_TRUE(s.events().empty());
}

TEST(SaveSnapshots, TheTimerNeverHoldsUpTheSenderOfTriggers) {
  // The trigger input is connected although the timer mode does not need it. The 20 events must
  // still be taken in, or a full queue could block their sender, and they must not change the
  // reason, which stays "timer".
  SnapWorld s(Json{{"interval", 86400.0}}, "snap1", true);
  for (int i = 0; i < 20; ++i)
    s.w.feed("in").send("events", Packet(SharedEvent(std::make_shared<const NodeEvent>(
                                      NodeEvent::make("pf", "fail", share_text("cam"), 0, Json::object())))));
  s.w.feed("in").frame(colour_frame({1, 2, 3}, 16, 16, 5));
  EXPECT_EQ(run_error(s.w), "");
  const auto events = s.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->data["reason"], "timer");
}

// ---- Contact Sheet ----

TEST(ContactSheetParts, TimeLabelsLayoutAndFileNames) {
  // Seconds are cut, not rounded, so 65.99 gives 1:05, and negative times show as 0:00. Hours
  // appear only once there is one: 3599 is 59:59, while 3725 = 3600 + 2 * 60 + 5 is 1:02:05.
  struct Case {
    double t;
    const char* want;
  } times[] = {{0, "0:00"}, {65, "1:05"}, {65.99, "1:05"}, {-3, "0:00"}, {3599, "59:59"}, {3725, "1:02:05"}};
  for (const Case& c : times) EXPECT_EQ(sheet_time_text(c.t), c.want) << c.t;

  imaging::RgbImage pic{std::vector<uint8_t>(240 * 135 * 3, 200), 240, 135};
  // Each picture takes its own size plus a gap of 4, with one more gap to close the row. Five
  // pictures do not fill six columns, and the sheet shrinks to those used: 5 * 244 + 4 = 1224 wide
  // and 139 + 4 = 143 high.
  const imaging::RgbImage five = lay_out_sheet(std::vector<imaging::RgbImage>(5, pic), 6);
  EXPECT_EQ(five.width, 1224u);
  EXPECT_EQ(five.height, 143u);
  // Seven pictures in three columns need three rows, the last holding a single picture; the sheet
  // keeps its full width and height.
  const imaging::RgbImage seven = lay_out_sheet(std::vector<imaging::RgbImage>(7, pic), 3);
  EXPECT_EQ(seven.width, 3u * 244 + 4);
  EXPECT_EQ(seven.height, 3u * 139 + 4);

  // The index counts from 0 but the suffix from 2: the first sheet keeps the plain name, and index
  // 1 becomes "-2" before the extension.
  EXPECT_EQ(sheet_file("out/contact-sheet-x.png", 0), fs::path("out/contact-sheet-x.png"));
  EXPECT_EQ(sheet_file("out/contact-sheet-x.png", 1), fs::path("out/contact-sheet-x-2.png"));
  EXPECT_EQ(sheet_file("out/contact-sheet-x.png", 2), fs::path("out/contact-sheet-x-3.png"));
}

TEST(ContactSheetParts, TriangleScalingAveragesWhatItDrops) {
  // Columns alternating black and white: halving must give mid-grey, not one of the two.
  imaging::RgbImage stripes{std::vector<uint8_t>(8 * 4 * 3), 8, 4};
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x)
      for (int k = 0; k < 3; ++k) stripes.pixels[(y * 8 + x) * 3 + k] = x % 2 ? 255 : 0;
  const imaging::RgbImage half = imaging::resize_triangle(stripes, 4, 2);
  ASSERT_EQ(half.pixels.size(), 4u * 2 * 3);
  // Only the inner columns are checked. At the left and right edges the filter has neighbours on
  // one side only, so black and white need not balance there.
  for (uint32_t x = 1; x < 3; ++x) EXPECT_NEAR(int(half.pixels[x * 3]), 128, 2) << x;

  const imaging::RgbImage flat{std::vector<uint8_t>(1920 * 1080 * 3, 77), 1920, 1080};
  const imaging::RgbImage small = imaging::resize_triangle(flat, 240, 135);
  EXPECT_EQ(small.width, 240u);
  EXPECT_EQ(small.height, 135u);
  // Every sample must still be exactly 77: the filter's weights have to add up to one, with no
  // drift from rounding, even when 8 x 8 pixels shrink to one.
  EXPECT_EQ(std::count(small.pixels.begin(), small.pixels.end(), 77), long(small.pixels.size()));
}

// Noise, so the sheet's PNG is far larger than a few hundred bytes.
Frame bench_like_frame() {
  std::vector<Rgb> px(256 * 144);
  // A fixed start value gives the same noise in every run. The unsigned product wraps by design,
  // and the lowest 8 bits are left out because they are the least random in this kind of
  // generator.
  uint32_t v = 1;
  for (Rgb& p : px) {
    v = v * 1664525u + 1013904223u;
    p = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8)};
  }
  return rgb_frame(px, 256, 144, 0);
}

// A running Contact Sheet block whose sheets go to disk and, as frames, to the "sheets" collector.
// The block fills in {time} itself. As in SnapWorld, params must be complete before the
// constructor starts the run, and dir outlives w.
struct SheetWorld {
  TempDir dir;
  World w;
  explicit SheetWorld(Json params) {
    params["path"] = (dir / "sheets/contact-{time}.png").string();
    w.feed_node("in").node("cs", "out.contact_sheet", params).collect_node("sheets");
    w.edge("in", "frames", "cs", "frames").edge("cs", "sheet", "sheets", "in");
    w.start();
  }
  std::vector<fs::path> files() { return files_in(dir / "sheets"); }
};

// Frame i in its own colour, so a sheet shows which frames were taken.
Rgb colour_of(uint64_t i) { return {uint8_t(40 + 5 * i), uint8_t(200 - 3 * i), uint8_t(i % 2 ? 250 : 20)}; }

TEST(ContactSheet, FramesWithoutPositionsAreTakenEveryFpsFrames) {
  SheetWorld s(Json{{"width", 64}, {"times", false}});
  // These frames carry no media position and the settings name no interval, so the block counts
  // frames: of 0 to 64 it takes 0, 30 and 60.
  for (uint64_t i = 0; i < 65; ++i) s.w.feed("in").frame(colour_frame(colour_of(i), 128, 72, i));
  EXPECT_EQ(run_error(s.w), "");

  const auto files = s.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), ::testing::MatchesRegex("contact-[0-9]{8}-[0-9]{6}\\.png"));
  const media::Picture8 sheet = media::read_picture(files[0]);
  // Frames 0, 30 and 60 as three 64 x 36 pictures in one row.
  ASSERT_EQ(sheet.width, 3u * 68 + 4);
  ASSERT_EQ(sheet.height, 36u + 8);
  EXPECT_EQ(pixel_at(sheet, 1, 1), (Rgb{24, 24, 24}));
  EXPECT_EQ(pixel_at(sheet, 4 + 68 + 66, 20), (Rgb{24, 24, 24}));  // the gap between pictures
  // Samples the middle of each picture: for k = 2 that is x = 4 + 136 + 32 = 172. PNG is lossless
  // and the colour is flat, so exact equality holds even after scaling. The colours wrap at 256:
  // frame 60 has red 40 + 300 = 340, stored as 84.
  for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(pixel_at(sheet, uint32_t(4 + 68 * k + 32), 22), colour_of(30 * k)) << k;

  const auto sent = s.w.collected().all<Frame>("sheets");
  ASSERT_FALSE(sent.empty());
  // The frame sent on names the block as its source, not the camera, and its number is that of the
  // sheet, counted from 0.
  EXPECT_EQ(*sent.back().source, "cs");
  EXPECT_EQ(sent.back().seq, 0u);
  EXPECT_EQ(sent.back().width, sheet.width);
  EXPECT_THAT(s.w.events().texts("cs").back(), HasSubstr("3 pictures on 1 sheet: "));
}

TEST(ContactSheet, MediaPositionsPickTheNextSlotAfterAJump) {
  SheetWorld s(Json{{"width", 64}, {"every", 1.0}});
  // After a jump the next slot follows the grid of whole seconds, not the picture just taken. 5.3
  // is taken late for an earlier slot, 5.4 is skipped, and 6.0 is taken although only 0.7 s have
  // passed.
  const double at[] = {0.0, 0.5, 1.0, 5.3, 5.4, 6.0, 3725.0};
  for (size_t i = 0; i < std::size(at); ++i) {
    Frame f = colour_frame(colour_of(i), 64, 36, i);
    // Positions are in nanoseconds and start at 7 s instead of 0, so 0.5 becomes 7,500,000,000.
    f.media_pts = uint64_t(7'000'000'000) + uint64_t(at[i] * 1e9);
    s.w.feed("in").frame(std::move(f));
  }
  EXPECT_EQ(run_error(s.w), "");
  const media::Picture8 sheet = media::read_picture(s.files().at(0));
  ASSERT_EQ(sheet.width, 5u * 68 + 4);  // taken at 0, 1.0, 5.3, 6.0 and 3725 s
  const size_t taken[] = {0, 2, 3, 5, 6};
  // Samples towards the lower right of each picture, clear of the time label in its top left
  // corner.
  for (size_t k = 0; k < 5; ++k)
    EXPECT_EQ(pixel_at(sheet, uint32_t(4 + 68 * k + 50), 30), colour_of(taken[k])) << k;
  // The label sits at (4, 4) at scale 2 on a black box with white glyphs.
  size_t white = 0, black = 0;
  // The window starts at 8 because the sheet's margin of 4 and the label's own offset of 4 add up.
  // Counting pure white and pure black pixels shows that a label is there without tying the test
  // to its glyphs.
  for (uint32_t y = 8; y < 8 + 14; ++y)
    for (uint32_t x = 8; x < 8 + 40; ++x) {
      const Rgb p = pixel_at(sheet, x, y);
      white += p == Rgb{255, 255, 255};
      black += p == Rgb{0, 0, 0};
    }
  EXPECT_GT(white, 10u);
  EXPECT_GT(black, 10u);
}

TEST(ContactSheet, AFullSheetStartsTheNextFile) {
  // At 25 frames per second, 0.04 s is exactly one frame, so all three frames are taken; with two
  // to a sheet, the third starts a new file.
  SheetWorld s(Json{{"width", 64}, {"every", 0.04}, {"fps", 25}, {"per_sheet", 2}, {"times", false}});
  for (uint64_t i = 0; i < 3; ++i) s.w.feed("in").frame(colour_frame(colour_of(i), 64, 36, i));
  EXPECT_EQ(run_error(s.w), "");
  auto files = s.files();
  ASSERT_EQ(files.size(), 2u);
  // Sorting puts "contact-T-2.png" before "contact-T.png", because '-' comes before '.' in ASCII.
  // The shorter name is the first sheet, so the two are swapped by length.
  if (files[1].filename().string().size() < files[0].filename().string().size()) std::swap(files[0], files[1]);
  const media::Picture8 first = media::read_picture(files[0]);
  const media::Picture8 second = media::read_picture(files[1]);
  EXPECT_EQ(files[1].filename().string(), files[0].stem().string() + "-2.png");
  EXPECT_EQ(first.width, 2u * 68 + 4);
  // The last sheet holds one picture and is only one column wide.
  EXPECT_EQ(second.width, 68u + 4);
  EXPECT_EQ(pixel_at(second, 30, 20), colour_of(2));
  const auto sent = s.w.collected().all<Frame>("sheets");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].seq, 0u);
  EXPECT_EQ(sent[1].seq, 1u);
  EXPECT_THAT(s.w.events().texts("cs").back(), HasSubstr("3 pictures on 2 sheets: "));
}

TEST(ContactSheet, AFailedWriteLeavesNoPartOfASheet) {
  SheetWorld s(Json{{"width", 256}});
  {
    // The 256 x 144 noise frame is 110,592 bytes raw and hardly compresses, and a width of 256
    // keeps it at full size, so its PNG far exceeds the 256 bytes allowed.
    FileSizeLimit limit(256);
    s.w.feed("in").frame(bench_like_frame());
    const std::string error = run_error(s.w);
    EXPECT_THAT(error, StartsWith("cs: cannot write "));
    EXPECT_THAT(error, HasSubstr(".png"));
  }
  EXPECT_TRUE(s.files().empty());
}

TEST(ContactSheet, NoPicturesIsAnError) {
  SheetWorld s(Json::object());
  EXPECT_EQ(run_error(s.w), "cs: no pictures arrived");
  // The output folder is not created in advance: a run without pictures leaves nothing on disk.
  EXPECT_FALSE(fs::exists(s.dir / "sheets"));
}

}  // namespace
}  // namespace zorq::nodes
