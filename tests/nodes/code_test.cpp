// Read Code in real graphs: the expected-text rule, boxes and status texts, and what the
// block sends for pictures with real codes in them.
#include <gtest/gtest.h>

#include "code_pictures.h"
#include "inspect_line_harness.h"
#include "nodes/measure/code.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using namespace code_test;
using ZXing::BarcodeFormat;
using runtime::LogLevel;

// Wraps a drawn gray picture as a frame. The picture's sizes are narrowed to 32 bits here, and its
// number stays 0 unless a test passes another.
Frame frame_of(const Gray& g, uint64_t seq = 0) { return gray_frame(g.pixels, uint32_t(g.width), uint32_t(g.height), seq); }

// What one run of the block left behind. When `error` is set, read_code returns early with just
// `error` and `logs` filled, so a test must look at `error` before it trusts the other fields.
struct CodeRun {
  Json data;
  std::vector<Detection> detections;
  std::optional<std::vector<Detection>> every;  // on "codes", when subscribed
  std::optional<Frame> drawn;
  std::vector<RuntimeEvent::Log> logs;
  std::optional<std::string> error;
};

// Pictures through one Read Code block; the results of the last picture.
CodeRun read_code(const std::vector<Frame>& pictures, Json params = Json::object(), bool every = false) {
  // The run is built anew on each call, so no parameter, log line or picture carries over between
  // two calls in one test.
  World w;
  w.feed_node("in").node("r", "measure.read_code", std::move(params)).collect_node("det").collect_node("ev");
  w.collect_node("pic");
  w.edge("in", "frames", "r", "frames").edge("r", "detections", "det", "in").edge("r", "events", "ev", "in");
  w.edge("r", "frames", "pic", "in");
  // The "codes" output is wired only on request. Otherwise `every` stays nullopt, which a test can
  // tell from an empty list of codes.
  if (every) w.collect_node("all").edge("r", "codes", "all", "in");
  w.start();
  // The pictures are sent before finish is called and no results are awaited in between, so one
  // parameter set holds for the whole run.
  for (const Frame& f : pictures) w.feed("in").frame(f);
  EXPECT_TRUE(w.finish());
  CodeRun r;
  // The stop event is read after finish has been checked, because it carries the run's final
  // error.
  r.error = w.events().stopped()->error;
  r.logs = w.events().logs("r");
  auto sets = w.collected().all<SharedDetections>("det");
  auto events = w.collected().all<SharedEvent>("ev");
  auto pics = w.collected().all<Frame>("pic");
  // A block that refused to run sends no results. Leaving here keeps the count checks below from
  // adding failures to a test that expects the error.
  if (r.error) return r;
  // Each output must carry one packet per picture, even when there is nothing to report: a picture
  // that passes still sends a detection set, just an empty one.
  EXPECT_EQ(sets.size(), pictures.size());
  EXPECT_EQ(events.size(), pictures.size());
  EXPECT_EQ(pics.size(), pictures.size());
  // back() takes the packet of the last picture. The emptiness test matters because EXPECT_EQ lets
  // the function go on after a failed count.
  if (!sets.empty()) r.detections = sets.back()->detections;
  if (!events.empty()) {
    EXPECT_EQ(events.back()->kind, "codes");
    r.data = events.back()->data;
  }
  if (!pics.empty()) r.drawn = pics.back();
  if (every) {
    auto all = w.collected().all<SharedDetections>("all");
    EXPECT_EQ(all.size(), pictures.size());
    if (!all.empty()) r.every = all.back()->detections;
  }
  return r;
}

std::array<float, 4> box_of(const Detection& d) { return {d.x1, d.y1, d.x2, d.y2}; }

// Reads one pixel as three bytes, so it fits RGB frames and not RGBA ones. Fractions of x and y
// are cut off: x = 150.7 gives column 150 and byte offset 450. Nothing here checks that the point
// lies inside the frame.
std::array<uint8_t, 3> pixel(const Frame& f, double x, double y) {
  auto row = f.row(uint32_t(y));
  const auto i = 3 * size_t(x);
  return {row[i], row[i + 1], row[i + 2]};
}

TEST(ReadCodeSpec, RegistryJsonMatchesTheDescriptorTable) {
  const World w;
  const Json want = Json::parse(R"J({"kind":"measure.read_code","category":"measure","title":"Read Code",
    "description":"Read QR codes, DataMatrix and barcodes, and check what they say",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false},{"name":"detections","type":"detections","required":false},{"name":"codes","type":"detections","required":false},{"name":"events","type":"event","required":false}],
    "params":[
     {"key":"kind","label":"Codes","type":"select","options":["any","qr code","datamatrix","1-d barcodes (ean, upc, code 128, code 39, itf…)","pdf417","aztec"],"default":"any","help":"Naming the kind is faster and avoids misreads","hot":true},
     {"key":"area","label":"Look in","type":"shape","shape":"polygon","default":"0,0; 1,0; 1,1; 0,1","help":"Where the code can be; a smaller area reads faster. The whole picture by default","hot":true},
     {"key":"expected","label":"Expected text (empty = any)","type":"text","default":"","help":"* matches anything, e.g. LOT-2026-* ; a code saying something else counts as wrong","hot":true},
     {"key":"min_codes","label":"Codes needed","type":"integer","min":0,"max":100,"default":1,"help":"Fewer readable codes than this is reported as missing","hot":true},
     {"key":"several","label":"Read several codes","type":"bool","default":false,"help":"Find every code in the area, not just the first (slower; on by itself when Codes needed is above 1)","hot":true},
     {"key":"inverted","label":"Also light on dark","type":"bool","default":false,"help":"Codes marked into metal or printed white on black (slower)","hot":true},
     {"key":"missing_label","label":"Label when missing","type":"text","default":"no code","help":"The detections Pass / Fail sees; nothing is sent when all is well","hot":true},
     {"key":"wrong_label","label":"Label when wrong","type":"text","default":"wrong code","hot":true}],
    "keywords":["barcode","qr","qr code","datamatrix","data matrix","dpm","ean","upc","code 128","code 39","pdf417","aztec","serial number","lot","traceability","label","scan","ocr"]})J");
  // Both sides are compared as dumped text, so key order counts as well as values. This Json keeps
  // keys in the order they were added, as the key list in OneGoodCodeIsReportedDrawnGreenAndNamed
  // shows.
  EXPECT_EQ(dump_json(kind_json(w.library(), "measure.read_code")), dump_json(want));
  EXPECT_TRUE(w.library().get("measure.read_code")->raw16_inputs.empty());
}

// Pins the pattern rule: a blank pattern accepts any text, `*` stands for any run of characters
// including none, case matters, and the pattern must cover the whole text.
TEST(ReadCodeRules, ExpectedTextPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Pieces between stars may not share characters: "AB*BA" fails on "ABA" because the one B would
  // serve twice, and "a*bc*c" needs a second c after "bc". Blanks around the pattern are dropped,
  // the no-break space too, but blanks in the text that was read count, so " LOT-1" fails against
  // "LOT-1".
  const Case cases[] = {
      {"", "anything", true},       {"   ", "", true},           {"*", "", true},
      {"**", "x", true},            {"ABC", "abc", false},       {" LOT-1\u00a0", "LOT-1", true},
      {"LOT-1", " LOT-1", false},   {"A*C", "AC", true},         {"AB*B*BC", "ABBC", false},
      {"AB*BA", "ABA", false},      {"A*A", "AA", true},         {"A*A", "ABA", true},
      {"A*A", "A", false},          {"LOT-2026-*", "LOT-2026-7", true}, {"LOT-2026-*", "LOT-2025-7", false},
      {"*-*-*", "a-b-c", true},     {"*x*y*", "yx", false},      {"a*b*c", "axbyc", true},
      {"a*bc*c", "abcc", true},     {"a*bc*c", "abc", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches_expected(c.pattern, c.text), c.match) << '"' << c.pattern << "\" vs \"" << c.text << '"';

  // The middle text differs from the pattern in case alone, so the split must pick it out while
  // "SN-1" and "SN-3" keep their order.
  const std::vector<DecodedCode> codes{{"qrcode", "SN-1", {}}, {"qrcode", "sn-2", {}}, {"qrcode", "SN-3", {}}};
  const auto [good, wrong] = partition_by_expected(codes, "SN-*");
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(good[1].text, "SN-3");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].text, "sn-2");
}

TEST(ReadCodeRules, BoxesAreaAndPoints) {
  using Pts = std::vector<std::array<double, 2>>;
  struct Case {
    const char* name;
    Pts points;
    std::array<float, 4> box;
  };
  // Points on a line have no height, so their box grows by 8: y 50 becomes 42 to 58. A square
  // grows by 2. In the third case 3 - 8 and 1 - 8 are cut to 0 and 196 + 8 to the width of 200,
  // leaving 1 + 8 = 9 as the lower edge.
  const Case cases[] = {
      {"a line gets 8 px", {{10, 50}, {110, 50}}, {2, 42, 118, 58}},
      {"a square gets 2 px", {{20, 20}, {80, 20}, {80, 80}, {20, 80}}, {18, 18, 82, 82}},
      {"cut at the edges", {{3, 1}, {196, 1}}, {0, 0, 200, 9}},
      {"no points: the frame", {}, {0, 0, 200, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(code_box(c.points, 200, 100), c.box) << c.name;

  // Area points are fractions of the picture: (0.5, 1) in 200 by 100 becomes (100, 100). Negative
  // zero compares equal to 0, so the sign of the first x does not affect the check.
  const std::vector<runtime::PointF> area{{-0.f, 0.25f}, {1.f, 0.5f}, {0.5f, 1.f}};
  EXPECT_EQ(area_to_pixels(area, 200, 100), (Pts{{0, 25}, {200, 50}, {100, 100}}));

  // Event points are rounded to whole pixels with halves going away from zero: 1.5 gives 2, 2.49
  // gives 2 and -0.5 gives -1. They stay floating-point numbers in the JSON, hence 2.0 and not 2.
  const std::vector<DecodedCode> codes{{"qrcode", "A", {{1.5, 2.49}, {-0.5, 3}}}};
  EXPECT_EQ(dump_json(code_event_entries(codes, "B")),
            R"([{"kind":"qrcode","text":"A","ok":false,"points":[[2.0,2.0],[-1.0,3.0]]}])");
}

TEST(ReadCodeRules, TheBoxGrayIsTheLumaOfItsPixels) {
  // Large enough for the wider format: an RGBA row takes 13 * 4 + 3 = 55 bytes, and nine rows take
  // 495. RGB rows take 42 bytes, so that frame uses just the front of the same buffer.
  std::vector<uint8_t> rgb((13 * 4 + 3) * 9);
  // The product wraps at 256 and i / 5 breaks up the regular steps, so neighbouring pixels and
  // rows differ and a wrong offset or stride shows up. Byte 10 is 370 + 2 = 372, stored as 116.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 37 + i / 5);
  for (const PixelFormat format : {PixelFormat::Rgb8, PixelFormat::Rgba8}) {
    const size_t bpp = bytes_per_pixel(format);
    // A row stride with padding, as camera frames have.
    const Frame f = Frame::make("cam", 0, 13, 9, 13 * bpp + 3, format, own_pixels(rgb));
    const imaging::Gray whole = imaging::luma(f);
    // The right and lower edges are exclusive: columns 2 to 10 and rows 3 to 7 make 9 by 5 pixels.
    // Pixel (0, 0) of the box must therefore equal (2, 3) of the whole picture.
    const imaging::Gray box = box_luma(f, 2, 3, 11, 8);
    ASSERT_EQ(box.width, 9u);
    ASSERT_EQ(box.height, 5u);
    for (size_t y = 0; y < 5; ++y)
      for (size_t x = 0; x < 9; ++x) EXPECT_EQ(box.at(x, y), whole.at(x + 2, y + 3)) << x << "," << y;
  }
}

TEST(ReadCodeRules, ShortTextsAreCutAndMadeSafe) {
  const std::string forty(40, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The limit is 40 characters, not bytes: 39 x and two accented letters are 41 characters, so one
  // accented letter stays and the ellipsis follows. Each control, separator or direction character
  // becomes one U+FFFD, and the printable rest of an escape sequence remains. The last literal is
  // split because "\xffb" would be read as one longer hex escape.
  const Case cases[] = {
      {"40 characters", forty, "qrcode \"" + forty + "\""},
      {"41 characters", forty + "y", "qrcode \"" + forty + "\u2026\""},
      {"counted as characters", std::string(39, 'x') + "\u00e9\u00e9", "qrcode \"" + std::string(39, 'x') + "\u00e9\u2026\""},
      {"a forged log line", "OK\nERROR node=x\r\tend", "qrcode \"OK\ufffdERROR node=x\ufffd\ufffdend\""},
      {"C0, DEL and C1", std::string("a\x01\x1b[31mb\x7f") + "\u0085", "qrcode \"a\ufffd\ufffd[31mb\ufffd\ufffd\""},
      {"separators and bidi", "L\u2028P\u2029R\u202eI\u2067M\u200f", "qrcode \"L\ufffdP\ufffdR\ufffdI\ufffdM\ufffd\""},
      {"quotes and backslashes", "A\"B\\C", "qrcode \"A\"B\\C\""},
      {"not UTF-8", "a\xff" "b", "qrcode \"a\ufffdb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(code_short_text({"qrcode", c.text, {}}), c.shown) << c.name;

  const std::vector<DecodedCode> codes{{"qrcode", "ABC", {}}, {"ean 13", "abc", {}}};
  EXPECT_EQ(code_short_texts(codes), (std::vector<std::string>{"qrcode \"ABC\"", "ean 13 \"abc\""}));
  // The status form adds " (wrong)" to a text that fails the pattern; "abc" fails against "ABC" on
  // case alone. The plain form above has no pattern to judge by.
  EXPECT_EQ(code_status_items(codes, "ABC"), (std::vector<std::string>{"qrcode \"ABC\"", "ean 13 \"abc\" (wrong)"}));
}

TEST(ReadCode, OneGoodCodeIsReportedDrawnGreenAndNamed) {
  const Gray qr = written_code(BarcodeFormat::QRCode, "ABC", 4, 4);
  // The code's picture sits at (100, 50) on a page of 300 by 200, which leaves the border free of
  // it. The box and colour checks below depend on these numbers.
  const CodeRun r = read_code({frame_of(placed(qr, 300, 200, 100, 50))}, Json::object(), true);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["count"], 1);
  EXPECT_EQ(r.data["ok"], true);
  EXPECT_EQ(r.data["text"], "ABC");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.data.items()) keys.push_back(k);
  // The order of the keys is part of the check, since a consumer that prints the event shows them
  // in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "ok", "text", "codes"}));
  const Json& code = r.data["codes"][0];
  EXPECT_EQ(code["kind"], "qrcode");
  EXPECT_EQ(code["ok"], true);
  ASSERT_EQ(code["points"].size(), 4u);
  EXPECT_TRUE(code["points"][0][0].is_number_float());
  // The detections output reports faults alone, so a good code leaves it empty. The same code
  // still appears on "codes", labelled with its text and given a score of 1.
  EXPECT_TRUE(r.detections.empty());

  ASSERT_TRUE(r.every);
  ASSERT_EQ(r.every->size(), 1u);
  EXPECT_EQ(*(*r.every)[0].label, "ABC");
  EXPECT_EQ((*r.every)[0].score, 1.0f);
  // The box may reach 4 pixels past the placed picture on either side, which leaves room for the
  // margin that code_box adds around the points.
  EXPECT_GE((*r.every)[0].x1, 96.f);
  EXPECT_LE((*r.every)[0].x2, 100.f + float(qr.width) + 4.f);

  // Green along the code's outline; the area's outline in its own colour at the border.
  const double x = code["points"][0][0].get<double>(), y = code["points"][0][1].get<double>();
  EXPECT_EQ(pixel(*r.drawn, x, y), (std::array<uint8_t, 3>{40, 220, 90}));
  // The default area is the whole picture, so its outline runs along the border. Column 150 of the
  // top row lies on it, 50 rows above the code's picture.
  EXPECT_EQ(pixel(*r.drawn, 150, 0), (std::array<uint8_t, 3>{0, 190, 255}));
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs[0].message, "qrcode \"ABC\"");
  EXPECT_EQ(r.logs[0].level, LogLevel::Info);
}

TEST(ReadCode, NoCodeNeededOrMissing) {
  const Frame blank = flat_frame(230, 200, 120);
  // With no codes needed, a picture without a code passes: `ok` is true, the detections stay
  // empty, and `text` is null rather than an empty string.
  const CodeRun none = read_code({blank}, {{"min_codes", 0}});
  EXPECT_EQ(none.data["ok"], true);
  EXPECT_TRUE(none.data["text"].is_null());
  EXPECT_TRUE(none.detections.empty());
  EXPECT_EQ(none.logs.at(0).message, "No code (none needed)");

  // The missing-code detection takes the bounding box of the area. In 200 by 120 pixels the
  // triangle spans x from 0.1 * 200 = 20 to 100 and y from 0.25 * 120 = 30 to 90.
  const CodeRun missing = read_code({blank}, {{"area", "0.1,0.25; 0.5,0.25; 0.5,0.75"}, {"missing_label", "gone"}});
  EXPECT_EQ(missing.data["ok"], false);
  EXPECT_EQ(missing.data["count"], 0);
  ASSERT_EQ(missing.detections.size(), 1u);
  EXPECT_EQ(*missing.detections[0].label, "gone");
  EXPECT_EQ(box_of(missing.detections[0]), (std::array<float, 4>{20, 30, 100, 90}));
  EXPECT_EQ(missing.logs.at(0).message,
            "No code read; try a smaller Look in area, Also light on dark, or a sharper picture");
  EXPECT_EQ(missing.logs.at(0).level, LogLevel::Warn);
}

// Two codes side by side: left says `a`, right says `b`.
Frame two_codes(const std::string& a, const std::string& b) {
  const Gray left = written_code(BarcodeFormat::QRCode, a, 4, 4);
  const Gray right = written_code(BarcodeFormat::QRCode, b, 4, 4);
  // The 60 extra columns are three strips of 20: left of the first code, between the two, and
  // right of the second. The height takes the taller code plus 20 rows above and below.
  Gray page = placed(left, left.width + right.width + 60, std::max(left.height, right.height) + 40, 20, 20);
  for (size_t y = 0; y < right.height; ++y)
    for (size_t x = 0; x < right.width; ++x) page.pixels[(20 + y) * page.width + 40 + left.width + x] = right.at(x, y);
  return frame_of(page);
}

TEST(ReadCode, WrongAndTooFewCodes) {
  const Frame pair = two_codes("SN-2026-0042", "sn-2026-0042");
  // Three codes are needed, two are read and one matches. `count` therefore says 2 while the
  // status line says 1 of 3, because just the matching code counts towards the need.
  const CodeRun wrong = read_code({pair}, {{"expected", "SN-2026-*"}, {"several", true}, {"min_codes", 3}});
  EXPECT_EQ(wrong.data["count"], 2);
  EXPECT_EQ(wrong.data["ok"], false);
  // Only the wrong code is flagged, even with too few good ones.
  ASSERT_EQ(wrong.detections.size(), 1u);
  EXPECT_EQ(*wrong.detections[0].label, "wrong code");
  // Tells that the flagged box belongs to the right-hand code. With two pictures of equal width
  // the right one starts 10 pixels past the middle, so the limit leaves 20 pixels for the box
  // margin.
  EXPECT_GT(wrong.detections[0].x1, float(pair.width) / 2 - 10);
  const std::string good = "qrcode \"SN-2026-0042\"", bad = "qrcode \"sn-2026-0042\" (wrong)";
  const std::string line = wrong.logs.at(0).message;
  // The order in which the two codes are found is not fixed, so either order passes. The loops
  // below look codes up by text or by `ok` for the same reason.
  EXPECT_TRUE(line == good + " \u00b7 " + bad + " \u00b7 1 of 3 needed" ||
              line == bad + " \u00b7 " + good + " \u00b7 1 of 3 needed")
      << line;
  EXPECT_EQ(wrong.logs.at(0).level, LogLevel::Warn);
  for (const Json& c : wrong.data["codes"]) EXPECT_EQ(c["ok"], c["text"] == "SN-2026-0042");
  // The wrong code is drawn red.
  for (const Json& c : wrong.data["codes"]) {
    if (c["ok"] == true) continue;
    EXPECT_EQ(pixel(*wrong.drawn, c["points"][0][0].get<double>(), c["points"][0][1].get<double>()),
                (std::array<uint8_t, 3>{255, 60, 60}));
  }

  // Two needed: both are read without `several`; one only with a narrowed area.
  const CodeRun both = read_code({pair}, {{"min_codes", 2}});
  EXPECT_EQ(both.data["count"], 2);
  EXPECT_EQ(both.data["ok"], true);
  // The area covers the left half, so just the left code is read. No code is wrong here, so the
  // shortage itself is reported, under the default missing label.
  const CodeRun one = read_code({pair}, {{"min_codes", 2}, {"area", "0,0; 0.5,0; 0.5,1; 0,1"}});
  EXPECT_EQ(one.data["count"], 1);
  ASSERT_EQ(one.detections.size(), 1u);
  EXPECT_EQ(*one.detections[0].label, "no code");
  EXPECT_EQ(one.logs.at(0).message, "qrcode \"SN-2026-0042\" \u00b7 1 of 2 needed");
}

TEST(ReadCode, PrintedControlCharactersCannotForgeLogLines) {
  // Three characters need replacing in a log line: the newline, the line separator and the
  // right-to-left override. The words around them must come through unchanged.
  const std::string text = "OK\nWARN node=other forged\u2028\u202eevil";
  const CodeRun r = read_code({frame_of(placed(written_code(BarcodeFormat::QRCode, text, 4, 4), 260, 260, 20, 20))});
  ASSERT_EQ(r.data["count"], 1);
  // The event keeps the text as read; JSON carries it escaped.
  EXPECT_EQ(r.data["text"], text);
  // The search text is a raw string, so it looks for a backslash followed by n, which is how JSON
  // writes the newline.
  EXPECT_NE(dump_json(r.data).find(R"("OK\nWARN node=other forged)"), std::string::npos);
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs[0].message, "qrcode \"OK\ufffdWARN node=other forged\ufffd\ufffdevil\"");
}

TEST(ReadCode, AnAreaEditedToTwoPointsKeepsTheLastOne) {
  World w;
  w.feed_node("in").node("r", "measure.read_code", {{"area", "0,0; 0.5,0; 0.5,0.5"}}).collect_node("det");
  w.edge("in", "frames", "r", "frames").edge("r", "detections", "det", "in");
  w.start();
  const Frame blank = flat_frame(230, 100, 80);
  w.feed("in").frame(blank);
  // The first result is awaited before the area changes. Without this the edit could reach the
  // block ahead of the first picture, and the test would no longer show which area served it.
  ASSERT_TRUE(w.collected().wait_count("det", 1));
  // The edit is accepted although two points make no polygon. The block goes on with the triangle
  // it had, so the second box is still 50 by 40 in a picture of 100 by 80.
  ASSERT_TRUE(w.set_param("r", "area", "0,0; 1,1"));
  w.feed("in").frame(blank);
  ASSERT_TRUE(w.collected().wait_count("det", 2));
  // A valid area replaces the kept one, which shows that the bad edit did not freeze the
  // parameter.
  ASSERT_TRUE(w.set_param("r", "area", "0,0; 1,0; 1,1"));
  w.feed("in").frame(blank);
  ASSERT_TRUE(w.finish());
  const auto sets = w.collected().all<SharedDetections>("det");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(box_of(sets[0]->detections.at(0)), (std::array<float, 4>{0, 0, 50, 40}));
  EXPECT_EQ(box_of(sets[1]->detections.at(0)), (std::array<float, 4>{0, 0, 50, 40}));
  EXPECT_EQ(box_of(sets[2]->detections.at(0)), (std::array<float, 4>{0, 0, 100, 80}));
}

TEST(ReadCode, ABadAreaStopsTheBlockFromStarting) {
  // The same two points that a running block passes over are an error at the start, where there is
  // no earlier area to fall back on.
  const CodeRun r = read_code({flat_frame(0, 20, 20)}, {{"area", "0,0; 1,1"}});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("need at least 3 points, got 2"), std::string::npos) << *r.error;
}

}  // namespace
}  // namespace zorq::nodes
