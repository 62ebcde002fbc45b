// The event text and time placeholder shared by outputs, CSV Log and Preview in real graphs.
#include <gtest/gtest.h>

#include "core/util.h"
#include "inspect_line_harness.h"
#include "nodes/output/output.h"
#include "runtime/clock.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using zorq::test::FileSizeLimit;
using zorq::test::read_file;
using zorq::test::TempDir;
using zorq::test::write_file;

// Width and height are fixed at 64 x 48; source and seq are the parts the tests vary, as they
// appear in CSV rows and tie a set to its frame.
SharedDetections set_of(std::vector<Detection> dets, uint64_t seq, const char* source = "cam") {
  auto s = std::make_shared<DetectionSet>();
  s->detections = std::move(dets);
  s->source = share_text(source);
  s->seq = seq;
  s->width = 64;
  s->height = 48;
  return s;
}

// The box is x1, y1, x2, y2. Without a label the CSV row shows `class_id` in its place, and
// without a track its column stays empty.
Detection det(std::optional<std::string> label, float score, std::array<float, 4> box,
              std::optional<uint64_t> track = std::nullopt, uint32_t class_id = 0) {
  Detection d;
  if (label) d.label = share_text(*label);
  d.score = score;
  d.x1 = box[0];
  d.y1 = box[1];
  d.x2 = box[2];
  d.y2 = box[3];
  d.track_id = track;
  d.class_id = class_id;
  return d;
}

// The source holds quotes on purpose: they must come out as \" in JSON and doubled in CSV. The
// fixed timestamp replaces the one from NodeEvent::make, so expected rows can be written out
// literally.
SharedEvent event_of(std::string node, std::string kind, uint64_t frame, Json data, uint64_t ms = 1700000000123) {
  NodeEvent e = NodeEvent::make(std::move(node), std::move(kind), share_text("line \"A\""), frame, std::move(data));
  e.timestamp_ms = ms;
  return std::make_shared<const NodeEvent>(std::move(e));
}

// ---- descriptors and shared helpers ----

TEST(OutputSpecs, RegistryJsonMatchesTheDescriptorTables) {
  // The world is never started; only its library of block kinds is read. Both sides pass through
  // dump_json, so the line breaks in the raw literals make no difference.
  const World w;
  EXPECT_EQ(dump_json(kind_json(w.library(), "out.csv")),
            dump_json(Json::parse(R"J({"kind":"out.csv","category":"output","title":"CSV Log",
    "description":"Append events and detections to a CSV file",
    "inputs":[{"name":"in","type":"any","required":true}],"outputs":[],
    "params":[{"key":"path","label":"File","type":"path","directory":false,"save":true,"extensions":["csv"],"default":"out/log.csv"}],
    "keywords":["log","excel","spreadsheet","export"]})J")));
  EXPECT_EQ(dump_json(kind_json(w.library(), "out.preview")),
            dump_json(Json::parse(R"J({"kind":"out.preview","category":"output","title":"Preview",
    "description":"Live view with detections drawn",
    "inputs":[{"name":"frames","type":"frame","required":true},{"name":"detections","type":"detections","required":false}],
    "outputs":[],"params":[],"keywords":["view","display","monitor","show"]})J")));
  // The inputs that take 16-bit frames are not part of the JSON above, so they are checked on the
  // kind itself.
  EXPECT_TRUE(w.library().get("out.csv")->raw16_inputs.empty());
  EXPECT_EQ(w.library().get("out.preview")->raw16_inputs, std::vector<std::string>{"frames"});
}

TEST(EventRecord, CompactJsonAndTheTimePlaceholder) {
  Json data = Json::object();
  data["verdict"] = "fail";
  // Widening 0.7f to double shows the float's real value, hence 0.699999988079071 and not 0.7 in
  // the expected text.
  data["worst_score"] = json_f32_wide(0.7f);
  data["labels"] = Json::array({"a,b"});
  // The text starts with "x" to prove that event_json appends to the string and does not replace
  // it.
  std::string out = "x";
  event_json(*event_of("pf", "fail", 12, data), out);
  EXPECT_EQ(out, R"(x{"node":"pf","kind":"fail","timestamp_ms":1700000000123,"source":"line \"A\"","frame":12,)"
                 R"("data":{"verdict":"fail","worst_score":0.699999988079071,"labels":["a,b"]}})");

  // Each {time} is replaced, even twice in one path, while a near miss such as {tim} stays as
  // written.
  EXPECT_EQ(expand_time_placeholder("out/recording-{time}.mp4", "20250314-093005"), "out/recording-20250314-093005.mp4");
  EXPECT_EQ(expand_time_placeholder("{time}/a-{time}", "S"), "S/a-S");
  EXPECT_EQ(expand_time_placeholder("plain/{tim}.mp4", "S"), "plain/{tim}.mp4");
}

// ---- CSV Log ----

struct CsvRun {
  // The feed's port is named "frames", but the log's input accepts any packet type, so push() can
  // send sets, frames and events through the same edge.
  World w;
  explicit CsvRun(const std::filesystem::path& file) {
    w.feed_node("in").node("log", "out.csv", {{"path", file.string()}});
    w.edge("in", "frames", "log", "in");
    w.start();
  }
  void push(Packet p) { w.feed("in").send("frames", std::move(p)); }
};

// Five packets give five rows: three from the first set, none from the frame and the empty set,
// and one from each event. With the header that makes six records.
TEST(CsvLog, RowsQuotingAndTheHeaderOfANewFile) {
  TempDir dir;
  const auto file = dir / "out" / "deep" / "log.csv";  // folders are made
  // Detection rows are stamped with the clock at the time of logging, so their time can only be
  // bounded by readings before and after the run. Event rows carry the event's own timestamp.
  const uint64_t before = NodeEvent::unix_millis(std::chrono::system_clock::now());
  {
    CsvRun run(file);
    // These values cover the number formats: the score 0.87654 becomes 0.877 with three decimals,
    // and box edges get one decimal. The comma and the quotes in the labels force quoted fields.
    run.push(Packet(set_of({det("bolt, M6", 0.87654f, {12, 3.3f, 40, 7}, 17),
                            det("say \"hi\"", 1.f, {0, 0, 1, 1}), det(std::nullopt, 0.5f, {1, 2, 3, 4}, std::nullopt, 3)},
                           4, "cam,1")));
    run.push(Packet(flat_frame(9, 2, 2)));                   // no rows
    run.push(Packet(set_of({}, 5)));                          // no rows
    run.push(Packet(event_of("pf", "fail", 4, Json{{"part", "p,1"}, {"n", 2}})));
    run.push(Packet(event_of("pf", "pass", 5, Json(nullptr))));
    // The feed must be closed and the run ended before the file is read. All five packets count as
    // handled, including the two that write no row.
    ASSERT_TRUE(run.w.finish());
    EXPECT_FALSE(run.w.events().stopped()->error.has_value());
    EXPECT_EQ(run.w.events().handled("log"), 5u);
  }
  const uint64_t after = NodeEvent::unix_millis(std::chrono::system_clock::now());
  const std::string text = read_file(file);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Parsing checks the number of records and supplies the stamp; the comparison of raw text
  // further down checks the exact quoting.
  const auto records = read_csv_records(text);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], parse_csv_line(kCsvHeader));
  // The same clock reading for every row of one set.
  const std::string stamp = records[1][0];
  const uint64_t t = std::stoull(stamp);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(records[2][0], stamp);
  EXPECT_EQ(records[3][0], stamp);
  // Drops the header by cutting after the first line break.
  const std::string rows = text.substr(text.find('\n') + 1);
  EXPECT_EQ(rows,
            stamp + R"(,log,"cam,1",4,detection,"bolt, M6",0.877,12.0,3.3,40.0,7.0,17,)" "\n" +
            stamp + R"(,log,"cam,1",4,detection,"say ""hi""",1.000,0.0,0.0,1.0,1.0,,)" "\n" +
            stamp + R"(,log,"cam,1",4,detection,3,0.500,1.0,2.0,3.0,4.0,,)" "\n"
            R"(1700000000123,pf,"line ""A""",4,event,fail,,,,,,,"{""part"":""p,1"",""n"":2}")" "\n"
            R"(1700000000123,pf,"line ""A""",5,event,pass,,,,,,,null)" "\n");

  // A second run continues the file without a second header.
  {
    CsvRun run(file);
    run.push(Packet(event_of("pf", "pass", 6, Json::object())));
    ASSERT_TRUE(run.w.finish());
  }
  const std::string again = read_file(file);
  // The old content must remain byte for byte as the start of the file, with just the new row
  // behind it.
  EXPECT_EQ(again.substr(0, text.size()), text);
  EXPECT_EQ(again.substr(text.size()), "1700000000123,pf,\"line \"\"A\"\"\",6,event,pass,,,,,,,{}\n");
}

// The relative path is resolved against options.project, and the test makes neither "project" nor
// "out" itself. No packet is sent, so the file holds the header alone.
TEST(CsvLog, ARelativeFileLandsBesideTheProjectAndTheBlockSaysWhere) {
  TempDir dir;
  World w;
  w.feed_node("in").node("log", "out.csv", {{"path", "out/log.csv"}});
  w.edge("in", "frames", "log", "in");
  runtime::RunOptions options = runtime::RunOptions::make();
  options.project = dir.path() / "project";
  w.start(options);
  ASSERT_TRUE(w.finish());
  const auto file = dir / "project" / "out" / "log.csv";
  EXPECT_EQ(read_file(file), std::string(kCsvHeader) + "\n");
  EXPECT_EQ(w.events().texts("log"), std::vector<std::string>{"Appending to " + file.string()});
}

// The header depends on the file being empty, not on its being missing: a file of zero bytes is
// treated like a new one.
TEST(CsvLog, AnEmptyFileGetsTheHeaderEvenWithoutRows) {
  TempDir dir;
  write_file(dir / "log.csv", "");
  CsvRun run(dir / "log.csv");
  ASSERT_TRUE(run.w.finish());
  EXPECT_EQ(read_file(dir / "log.csv"), std::string(kCsvHeader) + "\n");
}

// The first path needs a folder where a plain file already stands, so creating it fails; the
// second is itself a folder, so opening it for writing fails.
TEST(CsvLog, BuildFailuresNameThePath) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder.csv");
  struct Case {
    std::filesystem::path path;
    std::string want;
  };
  const Case cases[] = {
      {dir / "file" / "log.csv", "log: cannot create " + (dir / "file").string() + ": "},
      {dir / "folder.csv", "log: cannot open " + (dir / "folder.csv").string() + ": "},
  };
  for (const Case& c : cases) {
    CsvRun run(c.path);
    // The run stops by itself with the error, so the feed is never closed here.
    ASSERT_TRUE(run.w.events().wait_stopped());
    const auto stopped = run.w.events().stopped();
    ASSERT_TRUE(stopped->error.has_value()) << c.path;
    // Only the start is compared, because the system's own error text follows the colon.
    EXPECT_EQ(stopped->error->rfind(c.want, 0), 0u) << *stopped->error;
  }
}

// The expected result is all or nothing: a row that cannot be written whole leaves no trace, and
// the run stops with an error naming the file.
TEST(CsvLog, AFailedWriteKeepsEveryEarlierRowWhole) {
  TempDir dir;
  const auto file = dir / "log.csv";
  CsvRun run(file);
  run.push(Packet(set_of({det("a", 1.f, {0, 0, 1, 1}), det("b", 1.f, {0, 0, 1, 1})}, 1)));
  // Each packet's rows are in the file before the next packet is taken.
  std::string kept;
  // The condition stores each reading in `kept`, which ends up as the content that passed: the
  // header and both rows, three records. The size limit and the final comparison both rest on it.
  ASSERT_TRUE(eventually([&] { return read_csv_records(kept = read_file(file)).size() >= 3; }));
  {
    // Room for a few bytes only: the next row is cut off by the system and must be taken back.
    FileSizeLimit limit(kept.size() + 10);
    run.push(Packet(event_of("pf", "fail", 2, Json{{"labels", Json::array({"scratch", "dent"})}})));
    // The wait has to stay in the scope of the limit; if the limit were lifted earlier, the write
    // might still succeed.
    ASSERT_TRUE(run.w.events().wait_stopped());
  }
  const auto stopped = run.w.events().stopped();
  ASSERT_TRUE(stopped->error.has_value());
  EXPECT_EQ(stopped->error->rfind("log: cannot write " + file.string() + ": ", 0), 0u) << *stopped->error;
  // Equality shows that even the few bytes that fitted under the limit are gone again.
  EXPECT_EQ(read_file(file), kept);
}

// ---- Preview ----

struct PreviewRun {
  // The run uses a manual clock that moves only when a test advances it, so whether a frame falls
  // within the preview interval does not depend on the speed of the machine.
  World w;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  explicit PreviewRun(bool with_detections, float fps = 15.f) {
    w.feed_node("in").node("pv", "out.preview");
    w.edge("in", "frames", "pv", "frames");
    // The detections input is optional, so tests without detections leave it unconnected.
    if (with_detections) w.edge("in", "detections", "pv", "detections");
    runtime::RunOptions options = runtime::RunOptions::make();
    options.clock = clock;
    options.preview_fps = fps;
    w.start(options);
  }
};

Frame rgb_frame(uint32_t w, uint32_t h, uint64_t seq) {
  std::vector<uint8_t> px(size_t(w) * h * 3, 90);
  return Frame::make("cam", seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// The tests give their frames different widths, so a preview can be traced back to the frame it
// shows.
bool has_preview(const RuntimeEvent& e, uint32_t width) {
  auto* p = e.as<RuntimeEvent::Preview>();
  return p && p->width == width;
}

// The width of 3840 is cut to 960, a factor of four, which takes the height from 8 to 2. Frames
// that are not shown still count as handled, hence four, while the probe stays at seq 0.
TEST(Preview, WithinTheIntervalFramesAreDroppedAndTheProbeKeepsTheShownOne) {
  PreviewRun run(false);
  // The run clock stands still: only the first frame is shown.
  for (uint64_t i = 0; i < 4; ++i) run.w.feed("in").frame(rgb_frame(3840, 8, i));
  ASSERT_TRUE(run.w.finish());
  const auto previews = run.w.events().previews("pv");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].width, 960u);  // limited to the preview width
  EXPECT_EQ(previews[0].height, 2u);
  EXPECT_EQ(previews[0].detections, 0u);
  ASSERT_GE(previews[0].jpeg.size(), 2u);
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(previews[0].jpeg[0], 0xFF);
  EXPECT_EQ(previews[0].jpeg[1], 0xD8);
  EXPECT_EQ(run.w.run().probe_frames()->get("pv")->seq, 0u);
  EXPECT_EQ(run.w.events().handled("pv"), 4u);
}

TEST(Preview, ANewPreviewOnceTheIntervalHasPassed) {
  PreviewRun run(false);
  run.w.feed("in").frame(rgb_frame(640, 4, 0));
  // The first preview must be out before the clock moves. Otherwise both frames might be handled
  // at the later time, and the second would fall within the interval.
  ASSERT_TRUE(run.w.events().wait_for([](const RuntimeEvent& e) { return has_preview(e, 640); }));
  // At 15 pictures a second the interval is about 66.7 ms, so 67 ms is just past it.
  run.clock->advance(std::chrono::milliseconds(67));  // 1/15 s
  run.w.feed("in").frame(rgb_frame(320, 4, 1));
  ASSERT_TRUE(run.w.events().wait_for([](const RuntimeEvent& e) { return has_preview(e, 320); }));
  EXPECT_EQ(run.w.run().probe_frames()->get("pv")->seq, 1u);
  ASSERT_TRUE(run.w.finish());
  EXPECT_EQ(run.w.events().previews("pv").size(), 2u);
}

// The set and the frame share the source "cam" and seq 5, so the preview counts all three
// detections.
TEST(Preview, CountsTheMatchedDetectionsAndProbesSixteenBitValues) {
  PreviewRun run(true);
  std::vector<uint16_t> v(16 * 8, 1000);
  Frame deep = Frame::from_gray16(share_text("cam"), 5, 16, 8, v, ValueScale::make(12));
  run.w.feed("in").send("detections",
                        Packet(set_of({det("a", 1, {0, 0, 4, 4}), det("b", 1, {1, 1, 5, 5}), det("c", 1, {2, 2, 6, 6})}, 5)));
  run.w.feed("in").frame(deep);
  ASSERT_TRUE(run.w.events().wait_for([](const RuntimeEvent& e) { return e.as<RuntimeEvent::Preview>(); }));
  const auto previews = run.w.events().previews("pv");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].detections, 3u);
  EXPECT_EQ(previews[0].width, 16u);
  const auto probe = run.w.run().probe_frames()->get("pv");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->format, PixelFormat::Gray16);
  // The probe holds the original 16-bit samples: 1000 would not fit into the 8 bits of a picture
  // converted for display.
  EXPECT_EQ(probe->gray16_values()->front(), 1000);
  ASSERT_TRUE(run.w.finish());
}

}  // namespace
}  // namespace zorq::nodes
