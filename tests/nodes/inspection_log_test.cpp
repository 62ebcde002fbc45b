// The Inspection Log block in running graphs: day files, pictures, and reading them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "io/inspection.h"
#include "media/pictures.h"
#include "nodes/output/inspection_log.h"
#include "nodes/library.h"
#include "nodes/plc_blocks_harness.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace harness;
using runtime::LogLevel;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InspectionLogBlock : public ::testing::Test {
 protected:
  InspectionLogBlock() {
    library = node_library();
    library.insert(feed_kind(feeds));
  }

  // feed -> log, with the frames and detections inputs connected as asked.
  runtime::RunningGraph start(Json params, bool frames, bool detections) {
    params["folder"] = folder.string();
    GraphBuilder g;
    g.node("feed", "test.feed")
        .node("log", "out.inspection", std::move(params))
        .edge("feed", "events", "log", "events");
    if (frames) g.edge("feed", "frames", "log", "frames");
    if (detections) g.edge("feed", "detections", "log", "detections");
    return g.start(library, rec.sink());
  }

  // Closes the feed and waits for the run to end by itself.
  void finish(runtime::RunningGraph& run) {
    feeds->of("feed").close();
    ASSERT_TRUE(rec.wait_stopped());
    run.stop();
  }

  void event(std::string kind, std::string source, uint64_t frame, Json data) {
    feeds->of("feed").send("events", event_packet(std::move(kind), std::move(source), frame, std::move(data)));
  }

  std::vector<io::InspectionRow> rows_of_today() {
    const auto days = io::list_log_days(folder);
    if (days.empty()) return {};
    return io::read_day_rows(folder, days.front());
  }

  test::TempDir dir;
  fs::path folder = dir / "station";
  std::shared_ptr<Feeds> feeds = std::make_shared<Feeds>();
  runtime::NodeLibrary library;
  RunEvents rec;
};

TEST_F(InspectionLogBlock, DescriptorMatchesTheEditorsCatalogue) {
  const Json catalogue =
      Json::parse(test::read_file(fs::path(ZORQ_SOURCE_DIR) / "frontend/src/client/builtin-catalog.json"));
  EXPECT_EQ(library.specs().at("out.inspection").to_json().dump(), catalogue["specs"]["out.inspection"].dump());
}

// A pass and a fail with its picture, read back through the day file and the reader.
TEST_F(InspectionLogBlock, LogsVerdictsWithRejectPicturesAndReadsThemBack) {
  auto run = start({{"save_images", "fail"}, {"draw", true}, {"quality", 90}}, true, true);

  feeds->of("feed").send("frames", grey_frame("camA", 1, 64, 48));
  event("pass", "camA", 1,
        {{"verdict", "pass"}, {"defects", 0}, {"worst_score", 0.0}, {"labels", Json::array()}, {"part", "P-1"}});
  const Frame bad = grey_frame("camA", 2, 64, 48, 20, 10, 8);
  auto set = std::make_shared<DetectionSet>();
  Detection box;
  box.x1 = 16;
  box.y1 = 6;
  box.x2 = 32;
  box.y2 = 22;
  box.score = 0.87f;
  box.label = share_text("scratch");
  set->detections = {box};
  set->source = bad.source;
  set->seq = 2;
  set->width = 64;
  set->height = 48;
  feeds->of("feed").send("frames", bad);
  feeds->of("feed").send("detections", SharedDetections(set));
  const std::string part = "P,2 \"x\"";
  event("fail", "camA", 2,
        {{"verdict", "fail"}, {"defects", 1}, {"worst_score", double(0.87f)}, {"labels", {"scratch"}}, {"part", part}});
  finish(run);
  ASSERT_FALSE(rec.stopped()->error) << *rec.stopped()->error;

  const auto days = io::list_log_days(folder);
  ASSERT_EQ(days.size(), 1u);
  const fs::path day_file = io::day_file_path(folder, days[0]);
  const std::string text = read_text(day_file);
  EXPECT_TRUE(text.starts_with("time,part,verdict,defects,worst_score,labels,image,source,frame\n"));
  EXPECT_NE(text.find(",\"P,2 \"\"x\"\"\",fail,1,0.870,scratch,images/"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const auto rows = io::read_day_rows(folder, days[0]);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].part, "P-1");
  EXPECT_EQ(rows[0].verdict, "pass");
  EXPECT_EQ(rows[0].image, "");  // only rejects keep a picture
  EXPECT_EQ(rows[1].part, part);
  EXPECT_EQ(rows[1].defects, 1u);
  EXPECT_FLOAT_EQ(rows[1].worst_score, 0.87f);
  EXPECT_EQ(rows[1].labels, std::vector<std::string>{"scratch"});
  EXPECT_EQ(rows[1].source, "camA");
  EXPECT_EQ(rows[1].frame, 2u);
  // The picture lies under the row's own date, named by its time, the safe part id and the verdict.
  const std::string date = rows[1].time.substr(0, 10);
  EXPECT_TRUE(std::regex_match(rows[1].image, std::regex("images/" + date + R"(/\d{6}-\d{3}_P_2__x__fail\.jpg)")))
      << rows[1].image;
  EXPECT_TRUE(std::regex_match(rows[1].time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << rows[1].time;

  const auto picture = media::read_picture(io::inspection_picture_path(folder, rows[1].image));
  ASSERT_EQ(picture.width, 64u);
  ASSERT_EQ(picture.height, 48u);
  auto red = [&](uint32_t x, uint32_t y) {
    return int(picture.samples[(size_t(y) * picture.width + x) * channel_count(picture.layout)]);
  };
  EXPECT_GT(red(24, 14), 200);              // the bright defect
  EXPECT_LT(red(50, 40), 100);              // plain grey
  EXPECT_GT(std::abs(red(24, 6) - 60), 40);  // the box drawn on its top edge

  const io::DaySummary summary = io::inspection_day_summary(folder, days[0]);
  EXPECT_EQ(summary.total, 2u);
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_EQ(summary.defects, (std::vector<std::pair<std::string, uint32_t>>{{"scratch", 1}}));
  ASSERT_EQ(summary.rejects.size(), 1u);
  EXPECT_EQ(summary.rejects[0].image, rows[1].image);
  ASSERT_TRUE(summary.last);
  EXPECT_EQ(summary.last->part, part);

  const auto status = rec.texts("log", LogLevel::Info);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0], "Today 0 parts · 100.0% pass · 0 rejected");
  EXPECT_EQ(status[1], "Today 1 part · 100.0% pass · 0 rejected");
  EXPECT_EQ(status[2], "Today 2 parts · 50.0% pass · 1 rejected · last reject " + rows[1].time.substr(11, 5) +
                           " (scratch)");
}

// A second run on the same day appends to the file and starts its count from it; an empty
// file found at the start gets the header.
TEST_F(InspectionLogBlock, SameDayRunsShareOneFileAndOneHeader) {
  fs::create_directories(folder);
  const fs::path day_file = io::day_file_path(folder, io::local_date(std::chrono::system_clock::now()));
  std::ofstream(day_file).close();

  {
    auto run = start({{"save_images", "none"}}, false, false);
    event("fail", "cam", 1, {{"part", "A"}, {"labels", Json::array()}});
    finish(run);
  }
  const auto first = rows_of_today();
  ASSERT_EQ(first.size(), 1u);

  RunEvents second;
  rec = second;
  feeds->of("feed").reopen();
  {
    auto run = start({{"save_images", "none"}}, false, false);
    event("pass", "cam", 2, {{"part", "B"}});
    finish(run);
  }
  const auto status = rec.texts("log", LogLevel::Info);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0], "Today 1 part · 0.0% pass · 1 rejected · last reject " + first[0].time.substr(11, 5));

  const std::string text = read_text(day_file);
  size_t headers = 0;
  for (size_t at = text.find("time,part"); at != std::string::npos; at = text.find("time,part", at + 1)) ++headers;
  EXPECT_EQ(headers, 1u);
  EXPECT_TRUE(text.starts_with("time,part,"));
  const auto rows = rows_of_today();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].part, "B");
}

// How the data of verdict events becomes rows; other kinds and packets leave no trace.
TEST_F(InspectionLogBlock, EventDataBecomesRows) {
  auto run = start({{"save_images", "none"}}, false, false);
  event("pass", "cam", 7, Json::object());
  event("PASS", "cam", 70, {{"part", "ignored"}});
  event("fail", "cam", 8, {{"part", nullptr}, {"defects", 2.0}, {"labels", {"a", 3, "b"}}, {"worst_score", 0.5}});
  event("inspect", "cam", 71, {{"part", "ignored"}});
  feeds->of("feed").send("events", grey_frame("cam", 72, 4, 4));
  event("fail", "cam", 9, {{"part", 5}, {"defects", -1}, {"labels", {"dent"}}});
  event("pass", "cam", 10, {{"part", "=SUM(A1)"}, {"defects", 4}});
  finish(run);
  ASSERT_FALSE(rec.stopped()->error);

  struct Want {
    std::string part, verdict;
    uint32_t defects;
    float worst;
    std::vector<std::string> labels;
    uint64_t frame;
  };
  const std::vector<Want> want = {
      {"cam#7", "pass", 0, 0.f, {}, 7},
      {"cam#8", "fail", 2, 0.5f, {"a", "b"}, 8},  // a float count falls back to the labels
      {"cam#9", "fail", 1, 0.f, {"dent"}, 9},     // so does a negative one
      {"=SUM(A1)", "pass", 4, 0.f, {}, 10},
  };
  const auto rows = rows_of_today();
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].part, want[i].part);
    EXPECT_EQ(rows[i].verdict, want[i].verdict);
    EXPECT_EQ(rows[i].defects, want[i].defects);
    EXPECT_FLOAT_EQ(rows[i].worst_score, want[i].worst);
    EXPECT_EQ(rows[i].labels, want[i].labels);
    EXPECT_EQ(rows[i].source, "cam");
    EXPECT_EQ(rows[i].frame, want[i].frame);
    EXPECT_EQ(rows[i].image, "");
  }
  // A part id a spreadsheet would run as a formula is written as text.
  EXPECT_NE(read_text(io::day_file_path(folder, io::list_log_days(folder).front())).find(",'=SUM(A1),pass,4,"),
            std::string::npos);
}

// Which frame a verdict's picture comes from, and when there is none.
TEST_F(InspectionLogBlock, FindsTheJudgedFrameOrWarns) {
  auto run = start({{"save_images", "all"}, {"draw", false}}, true, false);
  // A later frame of the source already went by: the judged one is gone.
  feeds->of("feed").send("frames", grey_frame("camB", 5, 16, 8));
  event("fail", "camB", 3, {{"part", "gone"}});
  // The frame comes only after the block has begun to wait for it.
  event("pass", "camC", 1, {{"part", "late"}});
  feeds->of("feed").await_receiver("frames");
  feeds->of("feed").send("frames", grey_frame("camC", 1, 16, 8));
  // A serial from outside cannot steer the picture out of its folder.
  const std::string hostile = "../../" + std::string(70, 'z') + " /x";
  feeds->of("feed").send("frames", grey_frame("camC", 2, 16, 8));
  event("fail", "camC", 2, {{"part", hostile}});
  finish(run);
  ASSERT_FALSE(rec.stopped()->error);

  const auto rows = rows_of_today();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].image, "");
  EXPECT_EQ(rec.texts("log", LogLevel::Warn), std::vector<std::string>{"no picture found for part gone"});
  EXPECT_TRUE(rows[1].image.ends_with("_late_pass.jpg")) << rows[1].image;
  EXPECT_TRUE(fs::is_regular_file(io::inspection_picture_path(folder, rows[1].image)));

  EXPECT_EQ(rows[2].part, hostile);
  const std::string safe = "______" + std::string(54, 'z');  // 60 characters, "." and "/" replaced
  EXPECT_TRUE(rows[2].image.ends_with("_" + safe + "_fail.jpg")) << rows[2].image;
  const fs::path written = io::inspection_picture_path(folder, rows[2].image);
  EXPECT_TRUE(fs::is_regular_file(written));
  EXPECT_EQ(written.parent_path().parent_path(), folder / "images");
  // Every file the block wrote is inside its folder.
  size_t pictures = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.path().extension() == ".jpg") {
      ++pictures;
      EXPECT_EQ(e.path().parent_path().parent_path(), folder / "images");
    }
  EXPECT_EQ(pictures, 2u);
}

// Pictures wanted without a frames input: one warning for the whole run.
TEST_F(InspectionLogBlock, WarnsOnceWithoutAFramesInput) {
  auto run = start({{"save_images", "fail"}}, false, false);
  event("fail", "cam", 1, {{"part", "a"}});
  event("fail", "cam", 2, {{"part", "b"}});
  finish(run);
  EXPECT_EQ(rec.texts("log", LogLevel::Warn),
            std::vector<std::string>{"connect the frames input to keep pictures of the parts"});
  EXPECT_EQ(rows_of_today().size(), 2u);
}

// A picture that cannot be stored costs a warning, never the row.
TEST_F(InspectionLogBlock, KeepsTheRowWhenThePictureCannotBeWritten) {
  fs::create_directories(folder / "images");
  const std::string date = io::format_date(io::local_date(std::chrono::system_clock::now()));
  std::ofstream(folder / "images" / date).close();  // a file where the day's folder belongs

  auto run = start({{"save_images", "fail"}}, true, false);
  feeds->of("feed").send("frames", grey_frame("cam", 1, 8, 8));
  event("fail", "cam", 1, {{"part", "kept"}});
  finish(run);
  ASSERT_FALSE(rec.stopped()->error);
  const auto warnings = rec.texts("log", LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("cannot create " + (folder / "images" / date).string() + "/")) << warnings[0];
  const auto rows = rows_of_today();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].part, "kept");
  EXPECT_EQ(rows[0].image, "");
}

TEST_F(InspectionLogBlock, FolderAndDayFileFailuresEndTheRun) {
  {
    // The folder cannot be made below a file.
    std::ofstream(dir / "plain").close();
    folder = dir / "plain" / "log";
    auto run = start(Json::object(), false, false);
    ASSERT_TRUE(rec.wait_stopped());
    ASSERT_TRUE(rec.stopped()->error);
    EXPECT_TRUE(rec.stopped()->error->starts_with("log: cannot create " + folder.string() + ": "))
        << *rec.stopped()->error;
    feeds->of("feed").close();
  }
  {
    // Today's file is a folder.
    RunEvents fresh;
    rec = fresh;
    feeds = std::make_shared<Feeds>();
    library = node_library();
    library.insert(feed_kind(feeds));
    folder = dir / "station";
    const fs::path day_file = io::day_file_path(folder, io::local_date(std::chrono::system_clock::now()));
    fs::create_directories(day_file);
    auto run = start({{"save_images", "none"}}, false, false);
    event("pass", "cam", 1, {{"part", "x"}});
    ASSERT_TRUE(rec.wait_stopped());
    ASSERT_TRUE(rec.stopped()->error);
    EXPECT_EQ(*rec.stopped()->error, "log: cannot open " + day_file.string() + ": Is a directory");
    feeds->of("feed").close();
  }
}

}  // namespace
}  // namespace zorq::nodes
