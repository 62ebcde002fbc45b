// Adding pictures: creating the folder, ids, stored files and records, thumbnails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "core/error.h"
#include "core/fileio.h"
#include "core/pool.h"
#include "datasets/collect.h"
#include "datasets_test_util.h"
#include "media/media_test_util.h"
#include "media/pictures.h"
#include "support/kill_points.h"
#include "support/test_util.h"
#include "support/woken_threads.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Gives the error's text, or an empty string when op succeeds, so comparing with a non-empty
// message also proves that something was thrown.
std::string error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

// Pixels follow from the index and seq alone, wrapping at 256, so the same arguments give the same
// picture. Rows are packed at three bytes per pixel, and the frame takes over the buffer.
Frame test_frame(std::string source, uint64_t seq, uint32_t w = 64, uint32_t h = 48) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + seq);
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// The picture reader takes a path, so the bytes go through a scratch file, which is overwritten on
// each call.
std::pair<uint32_t, uint32_t> jpeg_size(const std::vector<uint8_t>& bytes, const fs::path& scratch) {
  write_file(scratch, std::string(bytes.begin(), bytes.end()));
  const media::Picture8 p = media::read_picture(scratch);
  return {p.width, p.height};
}

TEST(OpenOrCreate, NewFoldersBecomeDatasets) {
  test::TempDir tmp;
  // One path is missing together with its parents; the other is a folder that exists but is empty.
  // Both must end up the same.
  for (const fs::path& dir : {tmp / "a/b/c", tmp / "empty"}) {
    fs::create_directories(tmp / "empty");
    const DatasetWriter w = open_or_create_dataset(dir);
    EXPECT_EQ(w.count, 0u);
    const dataset::Manifest m = read_dataset_manifest(dir);
    EXPECT_EQ(m.format, "zorq-dataset");
    EXPECT_EQ(m.version, 1u);
    // A UTC time in the form 2026-01-01T00:00:00Z has 20 characters; the value itself depends on
    // the clock.
    EXPECT_EQ(m.created.size(), 20u);
    EXPECT_TRUE(m.classes.empty());
    for (const char* sub : {"images", "labels", "thumbs"}) EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  }
}

TEST(OpenOrCreate, FolderWithOtherFilesIsRefusedUntouched) {
  test::TempDir tmp;
  // A single empty subfolder is enough for the folder to count as not empty.
  fs::create_directories(tmp / "x/sub");
  EXPECT_EQ(error_of([&] { open_or_create_dataset(tmp / "x"); }),
            display_path(tmp / "x") +
                " already has files in it and is not an ZORQ dataset (no dataset.json); choose an empty or new folder");
  // Still one item, so the refusal came before any dataset folder or manifest was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "x"), fs::directory_iterator()), 1);
}

TEST(OpenOrCreate, ExistingDatasetKeepsItsManifestAndGetsThumbsBack) {
  test::TempDir tmp;
  // This helper makes no "thumbs" folder, so opening the dataset has to add it.
  make_test_dataset(tmp.path(), {"a"});
  for (const char* id : {"p", "q"}) write_picture_label(tmp.path(), id, test_record("images/x.jpg"));
  write_file(tmp / "labels/bad.json", "{");
  const std::string manifest = read_file(tmp / "dataset.json");
  const DatasetWriter w = open_or_create_dataset(tmp.path());
  // The count includes bad.json, which cannot be parsed: label files are counted, not readable
  // records.
  EXPECT_EQ(w.count, 3u);
  EXPECT_TRUE(fs::is_directory(tmp / "thumbs"));
  EXPECT_EQ(read_file(tmp / "dataset.json"), manifest);
  // A dataset of a newer version is refused here too, not just when its manifest is read directly.
  write_file(tmp / "dataset.json", R"({"format":"zorq-dataset","version":3,"created":""})");
  EXPECT_NE(error_of([&] { open_or_create_dataset(tmp.path()); }).find("dataset version 3"), std::string::npos);
}

TEST(AddPicture, StoresPictureThumbnailAndRecord) {
  test::TempDir tmp;
  DatasetWriter w = open_or_create_dataset(tmp.path());
  Frame f = test_frame("Cam 1/Zoom", 7).with_picture_name(share_text("part.png"));
  f.media_pts = 1'234'567'890;
  const std::vector<LabelBox> boxes{LabelBox{"a", 1, 0.5f, 1, 2, 3, 4}};
  const DatasetEntry e = add_dataset_picture(w, f, boxes, "node1", "timer", false, 95);
  EXPECT_EQ(w.count, 1u);
  // The first 15 characters are the date and time, as in 20260101-000000, and are skipped because
  // they change. After them come the source made fit for a file name and the frame number padded
  // to six digits.
  EXPECT_EQ(e.id.substr(15), "_Cam_1_Zoom_000007");
  EXPECT_EQ(e.record.image, "images/" + e.id + ".jpg");
  // The record keeps the source as it was given; only the id uses the cleaned form.
  EXPECT_EQ(e.record.source, "Cam 1/Zoom");
  EXPECT_EQ(e.record.name, "part.png");
  // 1,234,567,890 nanoseconds are 1.23456789 seconds, stored rounded to three decimals.
  EXPECT_EQ(e.record.video_s, 1.235);
  EXPECT_EQ(e.record.boxes, boxes);
  EXPECT_EQ(e.record.node, "node1");
  EXPECT_FALSE(e.record.reviewed);
  // Reading the label back gives an equal record, so what the caller receives is what was stored.
  EXPECT_EQ(read_picture_label(tmp.path(), e.id), e.record);
  const media::Picture8 stored = media::read_picture(tmp / e.record.image);
  EXPECT_EQ(stored.width, 64u);
  EXPECT_TRUE(fs::exists(tmp / ("thumbs/" + e.id + ".jpg")));

  const DatasetEntry png = add_dataset_picture(w, test_frame("", 1234567), {}, "n", "r", true, 95);
  // An empty source leaves two underscores side by side, and a frame number longer than six digits
  // is written in full.
  EXPECT_EQ(png.id.substr(15), "__1234567");
  EXPECT_NO_THROW(check_picture_id(png.id));
  EXPECT_EQ(png.record.image, "images/" + png.id + ".png");
  EXPECT_FALSE(png.record.video_s);
  EXPECT_FALSE(png.record.name);
  // The thumbnail is a JPEG even when the picture itself is stored as PNG.
  EXPECT_TRUE(fs::exists(tmp / ("thumbs/" + png.id + ".jpg")));
  const std::string bytes = read_file(tmp / png.record.image);
  // A PNG file begins with one non-text byte followed by these three letters.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  EXPECT_EQ(w.count, 2u);
}

// Lists subfolders as well as files, without descending into them.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// An add killed at each of its steps, and at the two writes inside them (planted): the next open
// shows the picture with its record and thumbnail or not at all, and leaves no marked name
// behind; the user's files with look-alike names stay.
TEST(AddPicture, AKilledAddLeavesThePictureWithItsRecordOrNothing) {
  // Each name misses the marked form ".zorq-adding." by a little: no leading dot, no dot after the
  // word, or no marker at all. A cleanup that matched more loosely would delete one of them.
  const std::vector<std::string> look_alikes = {"images/holiday.partial", "images/.holiday.jpg",
                                                "images/zorq-adding.a.jpg", "thumbs/.zorq-adding",
                                                "labels/.zorq-adding-notes.txt"};
  int kills = 0;
  bool finished = false;
  // Each round uses a new dataset and kills the add one step later than the round before, until
  // the add survives to its end.
  for (int step = 1; !finished; ++step) {
    // Stops the test if the add never reports that it finished; otherwise the loop would not end.
    ASSERT_LT(step, 20) << "the add never finished";
    SCOPED_TRACE(step);
    test::TempDir tmp;
    DatasetWriter writer = open_or_create_dataset(tmp.path());
    for (const std::string& name : look_alikes) write_file(tmp / name, "the user's");
    // A folder whose name does carry the mark; it must be left alone as well.
    fs::create_directories(tmp / "images/.zorq-adding.folder.jpg");
    const auto end = test::write_killed_at_step(step, [&] {
      add_dataset_picture(writer, test_frame("cam", 3), {}, "n", "r", false, 95);
    });
    finished = end == test::ChildEnd::Finished;
    kills += finished ? 0 : 1;
    // What a kill inside one of the whole-file writes leaves.
    write_file(tmp / "images/.zorq-adding.cut.jpg.partial", "half");
    write_file(tmp / "labels/.zorq-adding.cut.partial", "{\"ha");
    write_file(tmp / "thumbs/.zorq-adding.cut.jpg", "whole, never recorded");

    const Dataset opened = open_dataset(tmp.path());
    // The half-written label planted above must not be counted as a damaged record.
    EXPECT_EQ(opened.damaged, 0u);
    ASSERT_LE(opened.entries.size(), 1u);
    std::set<std::string> pictures, thumbs;
    for (const DatasetEntry& e : opened.entries) {
      EXPECT_TRUE(fs::is_regular_file(tmp / e.record.image)) << e.id;
      EXPECT_TRUE(fs::is_regular_file(tmp / ("thumbs/" + e.id + ".jpg"))) << e.id;
      pictures.insert(fs::path(e.record.image).filename().string());
      thumbs.insert(e.id + ".jpg");
    }
    for (const std::string& name : look_alikes) EXPECT_EQ(read_file(tmp / name), "the user's") << name;
    EXPECT_TRUE(fs::is_directory(tmp / "images/.zorq-adding.folder.jpg"));
    // Nothing else: no picture without its record, no marked name.
    pictures.insert({"holiday.partial", ".holiday.jpg", "zorq-adding.a.jpg", ".zorq-adding.folder.jpg"});
    thumbs.insert(".zorq-adding");
    EXPECT_EQ(names_in(tmp / "images"), pictures);
    EXPECT_EQ(names_in(tmp / "thumbs"), thumbs);
    std::set<std::string> labels = {".zorq-adding-notes.txt"};
    for (const DatasetEntry& e : opened.entries) labels.insert(e.id + ".json");
    EXPECT_EQ(names_in(tmp / "labels"), labels);
    if (finished) {
      EXPECT_EQ(opened.entries.size(), 1u);
    }
  }
  // Guards against a run in which the add finished at once and no kill was tried.
  EXPECT_GE(kills, 3);
}

TEST(AddPicture, TakenIdsGetACounter) {
  // Three adds in one second share a base id; try again when a second boundary fell between,
  // in a new dataset, since the last attempt's ids are taken there.
  for (int attempt = 0; attempt < 5; ++attempt) {
    test::TempDir tmp;
    DatasetWriter w = open_or_create_dataset(tmp.path());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(add_dataset_picture(w, test_frame("cam 1", 7), {}, "n", "r", false, 95).id);
    // If the first and the third id share a second, so does the one between them.
    if (ids[0].substr(0, 15) != ids[2].substr(0, 15)) continue;
    EXPECT_EQ(ids[0].substr(15), "_cam_1_000007");
    // The counter starts at 2, so the first picture keeps the plain id.
    EXPECT_EQ(ids[1], ids[0] + "-2");
    EXPECT_EQ(ids[2], ids[0] + "-3");
    return;
  }
  FAIL() << "no three adds within one second";
}

TEST(AddPicture, IdTakenRules) {
  test::TempDir tmp;
  make_test_dataset(tmp.path());
  write_picture_label(tmp.path(), "a", test_record("images/a.jpg"));
  write_file(tmp / "images/b.png", "x");
  write_file(tmp / "thumbs/c.jpg", "x");
  // With false, a label record makes an id taken but a lone picture file does not; with true, the
  // picture file counts too. Here "b" has just a picture and "c" just a thumbnail.
  EXPECT_TRUE(picture_id_taken(tmp.path(), false, "a"));
  EXPECT_TRUE(picture_id_taken(tmp.path(), true, "a"));
  EXPECT_TRUE(picture_id_taken(tmp.path(), true, "b"));
  EXPECT_FALSE(picture_id_taken(tmp.path(), false, "b"));
  EXPECT_FALSE(picture_id_taken(tmp.path(), false, "c"));
}

TEST(AddPicture, FileNameSafe) {
  EXPECT_EQ(file_name_safe("Cam 1/Zoom"), "Cam_1_Zoom");
  EXPECT_EQ(file_name_safe(""), "");
  EXPECT_EQ(file_name_safe("a.b_c-d"), "a_b_c-d");
  // The two bytes of é become one underscore and the exclamation mark another, so replacement goes
  // by character and not by byte.
  EXPECT_EQ(file_name_safe("caf\xC3\xA9!"), "caf__");
}

TEST(Thumbnails, Sizes) {
  test::TempDir tmp;
  // Each pair is a size and its expected thumbnail. Only the width is limited, to 320: 200 by 5000
  // stays as it is. For 1000 by 3 the height works out at 0.96 and becomes 1, not 0; for 640 by
  // 481 it is 240.5 and becomes 240.
  const std::pair<uint32_t, uint32_t> cases[][2] = {
      {{1000, 3}, {320, 1}}, {{320, 240}, {320, 240}}, {{200, 5000}, {200, 5000}}, {{640, 481}, {320, 240}}};
  for (const auto& c : cases) {
    imaging::RgbImage img;
    img.width = c[0].first;
    img.height = c[0].second;
    img.pixels.assign(size_t(img.width) * img.height * 3, 90);
    EXPECT_EQ(jpeg_size(make_thumbnail(img), tmp / "t.jpg"), c[1]) << c[0].first << "x" << c[0].second;
  }
}

TEST(Thumbnails, MissingOneIsRemadeAndStored) {
  test::TempDir tmp;
  DatasetWriter w = open_or_create_dataset(tmp.path());
  const DatasetEntry e = add_dataset_picture(w, test_frame("cam", 1, 800, 600), {}, "n", "r", false, 95);
  const fs::path thumb = tmp / ("thumbs/" + e.id + ".jpg");
  const std::string original = read_file(thumb);
  // While the stored thumbnail exists, its bytes are returned unchanged.
  EXPECT_EQ(dataset_thumbnail_bytes(tmp.path(), e.id), std::vector<uint8_t>(original.begin(), original.end()));
  fs::remove(thumb);
  const std::vector<uint8_t> remade = dataset_thumbnail_bytes(tmp.path(), e.id);
  EXPECT_EQ(jpeg_size(remade, tmp / "t.jpg"), std::make_pair(320u, 240u));
  EXPECT_EQ(read_file(thumb), std::string(remade.begin(), remade.end()));
  // "thumbs" cannot be written: the thumbnail is still returned
  fs::remove_all(tmp / "thumbs");
  // A plain file in place of the folder makes both reading and storing a thumbnail fail, whatever
  // the user's permissions.
  write_file(tmp / "thumbs", "not a folder");
  EXPECT_EQ(dataset_thumbnail_bytes(tmp.path(), e.id), remade);
  EXPECT_EQ(error_of([&] { dataset_thumbnail_bytes(tmp.path(), ".hidden"); }), "`.hidden` is not a dataset picture id");
  // a label leading out of the dataset is refused before any picture is read
  write_picture_label(tmp.path(), e.id, test_record("../outside.jpg"));
  EXPECT_NE(error_of([&] { dataset_thumbnail_bytes(tmp.path(), e.id); }).find("points outside the dataset"),
            std::string::npos);
}

// A remade thumbnail is the one of the picture's RGB copy, whatever the picture's samples
// and whether or not the width shrinks by a whole factor.
TEST(Thumbnails, RemadeAsFromThePicturesRgbCopy) {
  test::TempDir tmp;
  open_or_create_dataset(tmp.path());
  struct Case {
    const char* id;
    uint8_t color_type;
    unsigned channels;
    uint32_t w, h;
  };
  // A width of 640 shrinks to 320 by exactly 2, 701 by about 2.19, and 300 is already narrow
  // enough to stay.
  const Case cases[] = {{"rgb", SPNG_COLOR_TYPE_TRUECOLOR, 3, 640, 480},
                        {"rgb-odd", SPNG_COLOR_TYPE_TRUECOLOR, 3, 701, 333},
                        {"rgba", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4, 640, 480},
                        {"rgba-odd", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4, 701, 333},
                        {"gray", SPNG_COLOR_TYPE_GRAYSCALE, 1, 640, 480},
                        {"narrow", SPNG_COLOR_TYPE_TRUECOLOR, 3, 300, 200}};
  for (const Case& c : cases) {
    std::vector<uint8_t> samples(size_t(c.w) * c.h * c.channels);
    // The second term changes every 977 samples, which keeps the pattern from simply repeating; in
    // the RGBA cases alpha varies as well.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t((i * 31) ^ (i / 977));
    const std::string image = fmt::format("images/{}.png", c.id);
    media::test::write_png(tmp / image, c.w, c.h, samples.data(), samples.size(), {c.color_type, 8, std::nullopt});
    write_picture_label(tmp.path(), c.id, test_record(image, c.w, c.h));
    // The reference takes the long way: decode, convert to RGB, then shrink. Any shorter way the
    // library takes must give the same bytes.
    const std::vector<uint8_t> want = make_thumbnail(picture_rgb(media::read_picture(tmp / image)));
    EXPECT_EQ(dataset_thumbnail_bytes(tmp.path(), c.id), want) << c.id;
  }
}

// Remaking a camera-sized picture's thumbnail is some 2 ms, mostly its decoding: its shrinking
// wakes no worker, since thumbnails are asked for a page at a time from threads of their own.
TEST(Thumbnails, RemakingASmallOneWakesNoWorker) {
  test::TempDir tmp;
  DatasetWriter w = open_or_create_dataset(tmp.path());
  const DatasetEntry e = add_dataset_picture(w, test_frame("cam", 1, 640, 480), {}, "n", "r", false, 95);
  const ComputeThreadLimit limit(8);
  parallel_for(64, 1, [](size_t, size_t) {});  // the pool's workers exist before counting
  const fs::path thumb = tmp / ("thumbs/" + e.id + ".jpg");
  EXPECT_EQ(zorq::test::fewest_threads_woken([&] {
              // The removal belongs inside the measured work: with the thumbnail in place, the
              // call would return the stored file and measure nothing.
              fs::remove(thumb);
              dataset_thumbnail_bytes(tmp.path(), e.id);
            }),
            0u);
}

}  // namespace
}  // namespace zorq::datasets
