// A whole inspection line on a folder of generated pictures:
// Image Folder -> Threshold -> Clean Mask -> Blob Analysis -> Pass / Fail -> CSV Log, with the
// painted blobs previewed and a hot parameter changed while the line runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/util.h"
#include "inspect_line_harness.h"
#include "nodes/output/output.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;

struct Rect {
  uint32_t x, y, w, h;
};

struct Picture {
  std::string name;
  std::vector<Rect> blobs;  // bright
  std::vector<Rect> holes;  // dark, inside blobs
  std::vector<Rect> specks;
};

constexpr uint32_t kW = 96, kH = 64;

void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
}

// A 24-bit BMP of a dark background (40) with bright (220) blobs and specks, dark holes.
void write_bmp(const fs::path& path, const Picture& p) {
  std::vector<uint8_t> g(size_t(kW) * kH, 40);
  auto fill = [&](const Rect& r, uint8_t v) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y)
      for (uint32_t x = r.x; x < r.x + r.w; ++x) g[size_t(y) * kW + x] = v;
  };
  for (const Rect& r : p.blobs) fill(r, 220);
  for (const Rect& r : p.specks) fill(r, 220);
  for (const Rect& r : p.holes) fill(r, 30);
  const uint32_t row = (kW * 3 + 3) / 4 * 4;
  std::string bmp = "BM";
  put_le(bmp, 54 + row * kH, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 54, 4);
  put_le(bmp, 40, 4);
  put_le(bmp, kW, 4);
  put_le(bmp, kH, 4);  // bottom-up rows
  put_le(bmp, 1, 2);
  put_le(bmp, 24, 2);
  put_le(bmp, 0, 4);
  put_le(bmp, row * kH, 4);
  put_le(bmp, 2835, 4);
  put_le(bmp, 2835, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 0, 4);
  for (uint32_t y = kH; y-- > 0;) {
    std::string line(row, '\0');
    for (uint32_t x = 0; x < kW; ++x) line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = char(g[size_t(y) * kW + x]);
    bmp += line;
  }
  // Written beside and renamed in, so a watching folder never sees half a picture.
  const fs::path partial = path.parent_path() / (path.filename().string() + ".partial");
  zorq::test::write_file(partial, bmp);
  fs::rename(partial, path);
}

struct Expect {
  const char* verdict;
  size_t kept;
};

// Blob areas with min_area 50 first, 150 after the live edit; the line fails from 2 blobs.
const Picture kFirst[] = {
    {"part-01.bmp", {{10, 10, 10, 10}, {40, 10, 10, 20}}, {{43, 15, 3, 3}}, {{70, 50, 2, 1}, {80, 5, 1, 2}}},
    {"part-02.bmp", {{20, 20, 10, 10}}, {}, {{60, 40, 2, 2}}},
    {"part-03.bmp", {{5, 5, 6, 10}, {30, 30, 8, 8}, {60, 10, 20, 20}}, {}, {}},
};
const Expect kFirstWant[] = {{"fail", 2}, {"pass", 1}, {"fail", 3}};
const Picture kSecond[] = {
    {"part-04.bmp", {{10, 10, 10, 10}, {40, 10, 10, 20}}, {{43, 15, 3, 3}}, {{70, 50, 2, 1}}},
    {"part-05.bmp", {{10, 10, 16, 10}, {40, 30, 15, 20}}, {}, {}},
    {"part-06.bmp", {}, {}, {{10, 10, 3, 3}, {50, 50, 2, 2}}},
};
const Expect kSecondWant[] = {{"pass", 1}, {"fail", 2}, {"pass", 0}};

constexpr const char* kLabel = "blob \"big\", round";

std::vector<std::vector<std::string>> csv_rows(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto records = read_csv_records(text);
  if (!records.empty()) records.erase(records.begin());  // header
  return records;
}

TEST(InspectionLine, FolderToVerdictsCsvAndPreviewsWithALiveEdit) {
  zorq::test::TempDir dir;
  const fs::path pictures = dir / "pictures";
  fs::create_directories(pictures);
  for (const Picture& p : kFirst) write_bmp(pictures / p.name, p);
  const fs::path log = dir / "logs" / "line.csv";

  World w;
  ASSERT_NE(w.library().get("source.folder"), nullptr);
  w.node("cam", "source.folder", {{"folder", pictures.string()}, {"watch", "all_files"}})
      .node("thr", "transform.threshold", {{"level", 128}})
      .node("clean", "transform.clean_mask", {{"fill_holes", 20}, {"remove_specks", 20}})
      .node("blobs", "measure.blobs", {{"min_area", 50}, {"label", kLabel}})
      .node("verdict", "logic.pass_fail", {{"min_count", 2}})
      .node("log", "out.csv", {{"path", log.string()}})
      .node("view", "out.preview")
      .collect_node("events");
  w.edge("cam", "frames", "thr", "frames")
      .edge("thr", "frames", "clean", "frames")
      .edge("clean", "frames", "blobs", "mask")
      .edge("blobs", "detections", "verdict", "detections")
      .edge("verdict", "events", "log", "in")
      .edge("blobs", "detections", "log", "in")
      .edge("blobs", "blobs", "view", "frames")
      .edge("blobs", "detections", "view", "detections")
      .edge("verdict", "events", "events", "in");
  runtime::RunOptions options = runtime::RunOptions::make();
  options.preview_fps = 1e9f;  // every picture previewed
  w.start(options);

  ASSERT_TRUE(w.collected().wait_count("events", 3));
  // A live edit: larger objects only, from the next picture on.
  ASSERT_TRUE(w.set_param("blobs", "min_area", 150));
  for (const Picture& p : kSecond) write_bmp(pictures / p.name, p);
  ASSERT_TRUE(w.collected().wait_count("events", 6));

  // Verdicts, one per part, named by their picture.
  std::vector<Expect> want(std::begin(kFirstWant), std::end(kFirstWant));
  want.insert(want.end(), std::begin(kSecondWant), std::end(kSecondWant));
  std::vector<std::string> names;
  for (const Picture& p : kFirst) names.push_back(p.name);
  for (const Picture& p : kSecond) names.push_back(p.name);
  const auto events = w.collected().all<SharedEvent>("events");
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(events[i]->kind, want[i].verdict);
    EXPECT_EQ(events[i]->node, "verdict");
    EXPECT_EQ(events[i]->frame, i);
    EXPECT_EQ(events[i]->data["part"], names[i]);
    EXPECT_EQ(events[i]->data["defects"], want[i].kept);
    EXPECT_EQ(events[i]->data["labels"], Json(std::vector<std::string>(want[i].kept, kLabel)));
  }

  // The log: one row per kept blob and one per verdict, once every row is in.
  const size_t detections = 2 + 1 + 3 + 1 + 2 + 0;
  ASSERT_TRUE(eventually([&] { return csv_rows(log).size() >= detections + 6; })) << csv_rows(log).size();
  ASSERT_TRUE(w.events().wait_count(
      [](const RuntimeEvent& e) {
        auto* p = e.as<RuntimeEvent::Preview>();
        return p && p->node == "view";
      },
      6));
  w.stop();

  const auto rows = csv_rows(log);
  ASSERT_EQ(rows.size(), detections + 6);
  std::map<uint64_t, size_t> boxes_per_frame;
  std::map<uint64_t, std::string> verdict_per_frame;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 13u);
    const uint64_t frame = std::stoull(r[3]);
    EXPECT_EQ(r[2], "cam");
    if (r[4] == "detection") {
      EXPECT_EQ(r[1], "log");
      EXPECT_EQ(r[5], kLabel);
      EXPECT_EQ(r[6], "1.000");
      EXPECT_EQ(r[12], "");
      ++boxes_per_frame[frame];
    } else {
      ASSERT_EQ(r[4], "event");
      EXPECT_EQ(r[1], "verdict");
      const Json data = Json::parse(r[12]);
      EXPECT_EQ(data["part"], names.at(frame));
      verdict_per_frame[frame] = r[5];
    }
  }
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(boxes_per_frame[i], want[i].kept) << i;
    EXPECT_EQ(verdict_per_frame[i], want[i].verdict) << i;
  }
  // Fields with commas or quotes are quoted, quotes doubled.
  const std::string text = zorq::test::read_file(log);
  EXPECT_EQ(text.rfind(std::string(kCsvHeader) + "\n", 0), 0u);
  EXPECT_NE(text.find(",detection,\"blob \"\"big\"\", round\",1.000,"), std::string::npos);
  EXPECT_NE(text.find(",event,fail,,,,,,,\"{\"\"verdict\"\":\"\"fail\"\",\"\"defects\"\":2,"), std::string::npos);

  // Previews of the painted blobs, each with the boxes of its own picture.
  const auto previews = w.events().previews("view");
  ASSERT_EQ(previews.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(previews[i].detections, want[i].kept) << i;
    EXPECT_EQ(previews[i].width, kW);
    EXPECT_EQ(previews[i].height, kH);
  }
  EXPECT_EQ(w.events().texts("verdict").back(), "3 pass \u00b7 3 fail (50.0% rejected)");
  EXPECT_FALSE(w.events().stopped()->error.has_value());
}

}  // namespace
}  // namespace zorq::nodes
