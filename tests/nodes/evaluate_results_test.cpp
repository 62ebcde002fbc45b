// Evaluate Results in real runs: rows per part from one or two judging inputs, the truth from
// a file, a name pattern or the dataset labels, pictures paired by part, the folder written
// whole, the status line and the closing "evaluation" event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/json.h"
#include "evaluation/results_folder.h"
#include "one_block.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace line_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using zorq::test::TempDir;
using zorq::test::write_file;

// The source is "cam" throughout, so an event without a part is keyed by its frame number: frame 2
// becomes "cam#2".
Packet event(const std::string& node, const std::string& kind, uint64_t frame, Json data) {
  return Packet(SharedEvent(std::make_shared<const NodeEvent>(NodeEvent::make(node, kind, share_text("cam"), frame, std::move(data)))));
}

// The default 960x240 is wider than the 480 limit for saved pictures, so it has to be scaled down.
// Without a name the picture can pair with a row only by its source and `seq`.
Frame picture(uint64_t seq, std::optional<std::string> name, uint32_t w = 960, uint32_t h = 240) {
  Frame f = rgb_frame(std::vector<Rgb>(size_t(w) * h, Rgb{200, 10, 10}), w, h, seq);
  if (name) f = f.with_picture_name(share_text(*name));
  return f;
}

// Builds the graph but does not start it, so a test can fill the results folder first. `dir` is
// declared before `folder` because the default folder is made from it. Passing `in` lets several
// runs share one folder that outlives them.
struct EvalRun {
  TempDir dir;
  fs::path folder;
  World w;
  EvalRun(Json params, bool compare = false, bool frames = true, fs::path in = {})
      : folder(in.empty() ? dir / "results" : std::move(in)) {
    // Set last, so that the block writes where results() reads, whatever the test passed.
    params["folder"] = folder.string();
    w.feed_node("a").node("ev", "logic.evaluate", std::move(params)).collect_node("out");
    w.edge("a", "events", "ev", "events").edge("ev", "events", "out", "in");
    if (frames) w.edge("a", "frames", "ev", "frames");
    // The compare input is wired only on request; a run without it judges with one model.
    if (compare) w.feed_node("b").edge("b", "events", "ev", "compare");
  }
  evaluation::Results results() { return evaluation::read_evaluation_results(folder); }
  std::vector<std::string> infos() { return w.events().texts("ev", runtime::LogLevel::Info); }
};

TEST(EvaluateResults, JudgesPartsAgainstANamePattern) {
  // The blanks around the pattern are dropped, as truth_from shows below, and upper and lower case
  // are treated alike: *damaged* matches part_DAMAGED_1.png.
  EvalRun e(Json{{"bad_names", " *damaged* "}, {"border", 0.5}});
  e.w.start();
  Feed& a = e.w.feed("a");
  a.frame(picture(1, "lot/part_DAMAGED_1.png"));
  a.send("events", event("ad", "fail", 1, Json{{"score", 0.5}, {"part", "lot/part_DAMAGED_1.png"}}));
  // The kind wins over the data's verdict; a null part keys the row by source and frame.
  a.send("events", event("ad", "fail", 2, Json{{"verdict", "pass"}, {"part", nullptr}}));
  // This frame comes after its event, whereas the first one came before. Pairing must work in both
  // orders. It has no name either, so source and frame number form the key "cam#2".
  a.frame(picture(2, std::nullopt, 100, 50));
  a.send("events", event("ad", "anomaly", 3, Json{{"score", 0.49}, {"verdict", "fail"}, {"part", "good_3.png"}}));
  a.send("events", event("ad", "anomaly", 4, Json{{"confidence", 0.9}}));  // no judgement: ignored
  // A second judgement of the same part replaces the first whole.
  a.send("events", event("ad", "anomaly", 5, Json{{"score", 0.1}, {"class", "x"}, {"part", "good_3.png"}}));
  // Nothing of the earlier judgements of good_3.png may remain: neither the "fail" verdict from
  // frame 3 nor the class "x".
  a.send("events", event("ad", "anomaly", 5, Json{{"score", 0.2}, {"part", "good_3.png"}}));
  EXPECT_EQ(run_error(e.w), "");

  const evaluation::Results r = e.results();
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.a_name, "ad");
  EXPECT_EQ(r.truth_from, "names like *damaged*");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].part, "lot/part_DAMAGED_1.png");
  EXPECT_EQ(r.rows[0].truth, "bad");
  EXPECT_EQ(r.rows[0].a->score, 0.5f);
  EXPECT_EQ(r.rows[0].picture, "pictures/00000.jpg");
  EXPECT_EQ(r.rows[1].part, "cam#2");
  EXPECT_EQ(r.rows[1].a->verdict, "fail");
  EXPECT_EQ(r.rows[1].truth, "good");
  EXPECT_EQ(r.rows[1].picture, "pictures/00001.jpg");
  EXPECT_EQ(r.rows[2].a, (evaluation::Judged{0.2f, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(r.rows[2].picture);

  // Pictures: at most 480 on the longer side, JPEG.
  const std::string jpeg = zorq::test::read_file(e.folder / "pictures/00000.jpg");
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(uint8_t(jpeg[0]), 0xff);
  EXPECT_EQ(uint8_t(jpeg[1]), 0xd8);
  EXPECT_TRUE(fs::exists(e.folder / "results.csv"));

  // The damaged part failed and is right. "cam#2" failed but its name does not match the pattern,
  // so it is a false reject. good_3.png scored 0.2, below the border of 0.5, so it passes and is
  // right: 2 of 3 is 66.7%.
  EXPECT_THAT(e.infos(), Contains("3 parts \u00b7 2 right (66.7%) \u00b7 0 missed \u00b7 1 false reject"));
  const auto out = e.w.collected().all<SharedEvent>("out");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->kind, "evaluation");
  // good_3.png was judged again at frame 5, but its row was created at frame 3.
  EXPECT_EQ(out[0]->frame, 3u);  // of the last row: the event that created it
  EXPECT_EQ(dump_json(out[0]->data),
            R"({"parts":3,"failed":2,"known":3,"right":2,"missed":0,"false_rejects":1,"border":0.5})");
}

TEST(EvaluateResults, TruthFileSecondModelAndProducts) {
  TempDir truth;
  // The table names its pictures with a Windows path, capitals and other extensions than the
  // events use. "C:\pics\A1.PNG" still has to match "a1.jpg", so folder, case and extension do not
  // count. NG means bad and ok means good.
  write_file(truth / "truth.csv", "file,verdict\nC:\\pics\\A1.PNG,NG\nb2.jpg,ok\n");
  // The pattern "*" would make every part bad. That b2.png is good and c3.png has no truth shows
  // that the file replaces the pattern altogether.
  EvalRun e(Json{{"truth", (truth / "truth.csv").string()}, {"bad_names", "*"}, {"pictures", false}}, true, false);
  e.w.start();
  e.w.feed("a").send("events", event("m1", "fail", 1, Json{{"part", "a1.jpg"}, {"unknown_product", true},
                                                             {"product", "cup"}, {"dataset_product", "bottle"}}));
  // The two inputs race; the row takes its product from the event that makes it, so B's
  // judgement of a1 goes in only once A's has made the row (the first row is written at once).
  ASSERT_TRUE(eventually([&] {
    // Until the first results are on disk, reading them throws; that counts as "not yet" and the
    // wait goes on.
    try {
      return e.results().rows.size() == 1;
    } catch (const std::exception&) {
      return false;
    }
  }));
  e.w.feed("a").send("events", event("m1", "pass", 2, Json{{"part", "b2.png"}, {"product", "cup"}}));
  e.w.feed("b").send("events", event("m2", "pass", 1, Json{{"part", "a1.jpg"}}));
  // Only the second model judges c3.png. Its row exists, but the "unknown_product" of a compare
  // event is not taken over.
  e.w.feed("b").send("events", event("m2", "pass", 3, Json{{"part", "c3.png"}, {"unknown_product", true}}));
  EXPECT_EQ(run_error(e.w), "");
  const evaluation::Results r = e.results();
  EXPECT_EQ(r.truth_from, "truth.csv");
  EXPECT_EQ(r.b_name, "m2");
  ASSERT_EQ(r.rows.size(), 3u);
  // Rows are looked up by part because b2.png and c3.png come through different inputs and may be
  // written in either order. A missing part fails the check and gives an empty row instead of
  // reading past the end.
  const auto row = [&](const std::string& part) {
    const auto it = std::find_if(r.rows.begin(), r.rows.end(), [&](const auto& x) { return x.part == part; });
    EXPECT_NE(it, r.rows.end()) << part;
    return it == r.rows.end() ? evaluation::Row{} : *it;
  };
  const evaluation::Row a1 = row("a1.jpg");
  EXPECT_EQ(a1.truth, "bad");
  // dataset_product wins over product when both are present; b2.png, which has no dataset_product,
  // keeps "cup".
  EXPECT_EQ(a1.product, "bottle");
  EXPECT_EQ(a1.recognised, "unknown");
  EXPECT_EQ(a1.b->verdict, "pass");
  EXPECT_EQ(row("b2.png").truth, "good");
  EXPECT_EQ(row("b2.png").product, "cup");
  const evaluation::Row c3 = row("c3.png");
  EXPECT_FALSE(c3.truth);  // not in the table; the pattern is not used
  EXPECT_FALSE(c3.product);
  EXPECT_FALSE(c3.recognised);
  EXPECT_THAT(e.infos(), Contains("2 parts in the truth file"));
  // Only a1.jpg and b2.png have a judgement from A, and both are right. B passed the bad a1.jpg,
  // which is its one known part, so it has 0 right and disagrees with A once.
  EXPECT_THAT(e.infos(), Contains("2 parts \u00b7 2 right (100.0%) \u00b7 0 missed \u00b7 0 false rejects \u00b7 B: 0 right \u00b7 1 disagree"));
}

TEST(EvaluateResults, DatasetLabelsAndClasses) {
  EvalRun e(Json::object(), false, false);
  e.w.start();
  e.w.feed("a").send("events", event("cls", "class", 1, Json{{"class", "Good"}, {"confidence", 0.8}, {"truth", "ok"}}));
  // Class and truth are compared by meaning, not by spelling: "Good" agrees with "ok" above, while
  // "good" against "NG" is wrong, which gives 1 of 2.
  e.w.feed("a").send("events", event("cls", "class", 2, Json{{"class", "good"}, {"truth", "NG"}}));
  EXPECT_EQ(run_error(e.w), "");
  EXPECT_EQ(e.results().truth_from, "the dataset's labels");
  EXPECT_THAT(e.infos(), Contains("2 parts \u00b7 1 of 2 classified right (50.0%)"));
  const auto out = e.w.collected().all<SharedEvent>("out");
  ASSERT_EQ(out.size(), 1u);
  // Rows with only a class are counted under "classified" and not under "parts", so the pass and
  // fail numbers stay 0. The border of 0.5 is the default, as this test sets none.
  EXPECT_EQ(dump_json(out[0]->data),
            R"({"parts":0,"failed":0,"known":0,"right":0,"missed":0,"false_rejects":0,"border":0.5,)"
            R"("classified":2,"classified_right":1,"accuracy":0.5})");
}

TEST(EvaluateResults, NothingJudgedAndForeignFolders) {
  {
    EvalRun e(Json::object());
    e.w.start();
    // A picture alone makes no row and is not saved. The run fails for want of judgements but
    // still leaves a finished, empty result.
    e.w.feed("a").frame(picture(1, "x.png", 8, 8));
    EXPECT_EQ(run_error(e.w), "ev: no verdicts or scores arrived; connect the events of Anomaly Detection or Pass / Fail");
    const evaluation::Results r = e.results();
    EXPECT_FALSE(r.running);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(fs::is_empty(e.folder / "pictures"));
  }
  {
    EvalRun e(Json::object());
    fs::create_directories(e.folder);
    // Placed before the start: a folder holding files that are not from an evaluation is refused,
    // and its content is left alone.
    write_file(e.folder / "mine.txt", "keep");
    e.w.start();
    EXPECT_THAT(run_error(e.w), HasSubstr("has other files in it; choose an empty or new folder for the results"));
    EXPECT_TRUE(fs::exists(e.folder / "mine.txt"));
  }
}

TEST(EvaluateResults, ANewRunStartsOver) {
  TempDir shared;
  const fs::path folder = shared / "results";
  {
    EvalRun e(Json::object(), false, true, folder);
    e.w.start();
    e.w.feed("a").frame(picture(1, "p1.png", 16, 16));
    e.w.feed("a").send("events", event("pf", "fail", 1, Json{{"part", "p1.png"}}));
    EXPECT_EQ(run_error(e.w), "");
    EXPECT_TRUE(fs::exists(folder / "pictures/00000.jpg"));
  }
  // The folder now holds the first run's results. Unlike the foreign file in the test above, these
  // do not make the block refuse; they are replaced.
  EvalRun e(Json::object(), false, true, folder);
  e.w.start();
  e.w.feed("a").send("events", event("pf", "pass", 9, Json{{"part", "other.png"}}));
  EXPECT_EQ(run_error(e.w), "");
  const evaluation::Results r = e.results();
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].part, "other.png");
  // The second run receives no frame, so a picture found here could only be left over from the
  // first.
  EXPECT_FALSE(fs::exists(folder / "pictures/00000.jpg"));
}

TEST(EvaluateResults, FramesAreDrainedWithoutPictures) {
  // With pictures off, the frames input is still read, so a source that feeds both the judging
  // side and this block never waits on a full queue.
  EvalRun e(Json{{"pictures", false}});
  e.w.start(runtime::RunOptions::make());
  Feed& a = e.w.feed("a");
  for (uint64_t i = 0; i < 400; ++i) a.frame(picture(i, std::nullopt, 4, 4));
  // No "part" is given, so the row is keyed "cam#1". The 400 frames before it make no rows of
  // their own.
  a.send("events", event("pf", "fail", 1, Json::object()));
  EXPECT_EQ(run_error(e.w), "");
  EXPECT_EQ(e.results().rows.size(), 1u);
  EXPECT_TRUE(fs::is_empty(e.folder / "pictures"));
}

}  // namespace
}  // namespace zorq::nodes
