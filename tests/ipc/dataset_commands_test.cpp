/*
 * Runs the dataset and picture folder commands against real files in a temporary data folder and
 * compares both the replies and what is left on disk. DatasetFixture builds one small dataset
 * under the projects folder; a test then calls a command through ok or refused, and often reads
 * the label, manifest or picture file back to see that the reply and the disk agree. Refusals are
 * compared as text, since that text is what the caller gets. Each test builds its own fixture, so
 * edits in one do not reach another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "datasets/dataset.h"
#include "imaging/preview.h"
#include "ipc/data_url.h"
#include "ipc/fixture.h"
#include "media/picture_writer.h"
#include "media/pictures.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;
namespace ds = datasets::dataset;

// get throws when the value is not a string, so a refusal sent as an object fails the test here.
std::string text_of(const Json& j) { return j.get<std::string>(); }

imaging::RgbImage grey(uint32_t w, uint32_t h) {
  imaging::RgbImage img;
  img.width = w;
  img.height = h;
  // The cast comes before the product so that it is computed in size_t, not in 32 bits. Three
  // bytes a pixel, all equal, give grey.
  img.pixels.assign(size_t(w) * h * 3, 90);
  return img;
}

// The path's extension picks the format: a.jpg is written as JPEG, b.bmp as BMP. Missing parent
// folders are made first.
void write_picture(const fs::path& p, uint32_t w, uint32_t h) {
  const auto bytes = media::encode_picture_for(p, grey(w, h));
  fs::create_directories(p.parent_path());
  zorq::test::write_file(p, std::string(bytes.begin(), bytes.end()));
}

// Leaves the name, the video time and the verdict unset; the dataset_open test relies on this for
// its missing key and its two nulls.
ds::Record record(const std::string& image, uint32_t w = 64, uint32_t h = 48) {
  ds::Record r;
  r.image = image;
  r.width = w;
  r.height = h;
  r.source = "cam";
  r.frame = 3;
  r.time = "2026-01-01T00:00:00Z";
  r.node = "collect";
  r.reason = "every";
  return r;
}

// A dataset "projects/set" with the classes given and pictures a (JPEG) and b (BMP).
struct DatasetFixture : CommandFixture {
  // The base class is built before this member, so dir is already usable here.
  fs::path root = dir / "projects" / "set";
  explicit DatasetFixture(std::vector<std::string> classes = {"scratch"}) {
    fs::create_directories(root / "labels");
    fs::create_directories(root / "images");
    // Without the manifest a folder is refused as not being a dataset, even if it exists.
    datasets::write_dataset_manifest(root, ds::Manifest{"zorq-dataset", 1, "2026-01-01T00:00:00Z", classes});
    write_picture(root / "images" / "a.jpg", 64, 48);
    write_picture(root / "images" / "b.bmp", 8, 4);
    datasets::write_picture_label(root, "a", record("images/a.jpg"));
    // The record states the size of b.bmp as written above, 8 by 4, in place of the default 64 by
    // 48.
    datasets::write_picture_label(root, "b", record("images/b.bmp", 8, 4));
  }
  // Takes the arguments by value, so a test can pass a braced list of pairs and the added "dir"
  // stays in the copy.
  Json with_dir(Json args) const {
    args["dir"] = root.string();
    return args;
  }
};

TEST(DatasetOpen, RepliesEntriesInIdOrderAndCountsDamagedLabels) {
  DatasetFixture f;
  // A label that cannot be parsed must not make the whole dataset unreadable: it is left out of
  // the entries and counted as damaged.
  zorq::test::write_file(f.root / "labels" / "c.json", "{ not json");
  // A relative folder with no project path is looked up in the projects folder, which gives
  // f.root.
  const Json j = f.ok("dataset_open", Json{{"folder", "set"}, {"projectPath", nullptr}});
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "created", "classes", "entries", "damaged"}));
  EXPECT_EQ(j["dir"], f.root.string());
  EXPECT_EQ(j["classes"], Json({"scratch"}));
  EXPECT_EQ(j["damaged"], 1);
  ASSERT_EQ(j["entries"].size(), 2u);
  const Json& a = j["entries"][0];
  // The vector still holds the keys of the outer reply, so it is emptied before reuse.
  keys.clear();
  for (auto& [k, v] : a.items()) keys.push_back(k);
  // "name" is left out when the record has none; video_s and verdict are null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "image", "width", "height", "source", "frame", "video_s", "time",
                                            "node", "reason", "boxes", "reviewed", "verdict"}));
  EXPECT_EQ(a["id"], "a");
  EXPECT_TRUE(a["video_s"].is_null());
  EXPECT_TRUE(a["verdict"].is_null());
  EXPECT_EQ(j["entries"][1]["id"], "b");
}

TEST(DatasetOpen, MissingFoldersAndFoldersWithoutAManifestAreRefused) {
  DatasetFixture f;
  // The folder text is not trimmed: " set" is another folder.
  const fs::path spaced = f.dir / "projects" / " set";
  EXPECT_EQ(text_of(f.refused("dataset_open", Json{{"folder", " set"}})),
            fmt::format("{} doesn't exist yet; run the graph to start collecting, or import labelled pictures",
                        spaced.string()));
  fs::create_directories(f.dir / "projects" / "plain");
  // Only the fixed part of the message is looked for; the folder's path is also printed when the
  // check fails.
  const std::string r = text_of(f.refused("dataset_open", Json{{"folder", "plain"}}));
  EXPECT_NE(r.find("is not an ZORQ dataset"), std::string::npos) << r;
  EXPECT_EQ(text_of(f.refused("dataset_open", Json::object())),
            "invalid args `folder` for command `dataset_open`: command dataset_open missing required key folder");
}

// Base64 has no comma, so the first one ends the prefix, which keeps it. Without a comma, npos + 1
// wraps to 0: the prefix is then empty and the comparison in the test fails.
std::pair<std::string, std::vector<uint8_t>> split_url(const Json& url) {
  const std::string t = url.get<std::string>();
  const size_t comma = t.find(',');
  return {t.substr(0, comma + 1), base64_decode(std::string_view(t).substr(comma + 1))};
}

TEST(DatasetPictures, ImagesAreSentAsStoredOrReencodedAsPng) {
  DatasetFixture f;
  auto [prefix, bytes] = split_url(f.ok("dataset_image", f.with_dir({{"id", "a"}})));
  EXPECT_EQ(prefix, "data:image/jpeg;base64,");
  // Equal bytes show that the stored JPEG is sent as it is; encoding it again would be lossy and
  // could change them.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), zorq::test::read_file(f.root / "images" / "a.jpg"));

  // A BMP becomes a PNG of the same size.
  std::tie(prefix, bytes) = split_url(f.ok("dataset_image", f.with_dir({{"id", "b"}})));
  EXPECT_EQ(prefix, "data:image/png;base64,");
  zorq::test::write_file(f.dir / "b.png", std::string(bytes.begin(), bytes.end()));
  const auto pic = media::read_picture(f.dir / "b.png");
  EXPECT_EQ(std::pair(pic.width, pic.height), std::pair(8u, 4u));

  // A JPEG start marker is trusted even when the file is cut short.
  zorq::test::write_file(f.root / "images" / "a.jpg", std::string("\xff\xd8", 2));
  // FF D8 is 11111111 11011000; in groups of six bits that is 63, 61 and 32 (padded with zeros),
  // or "/", "9" and "g", and one "=" fills the group of four.
  EXPECT_EQ(f.ok("dataset_image", f.with_dir({{"id", "a"}})), "data:image/jpeg;base64,/9g=");

  // An id becomes part of a file name, so one with a path in it is refused before it can lead out
  // of the dataset.
  EXPECT_EQ(text_of(f.refused("dataset_image", f.with_dir({{"id", "../a"}}))), "`../a` is not a dataset picture id");
  fs::remove(f.root / "images" / "b.bmp");
  const std::string r = text_of(f.refused("dataset_image", f.with_dir({{"id", "b"}})));
  // rfind with position 0 matches only at the start. The end of the message is the reason for the
  // failed read, which can differ between systems.
  EXPECT_EQ(r.rfind("cannot read " + (f.root / "images" / "b.bmp").string() + ": ", 0), 0u) << r;
}

// The fixture writes no thumbs folder, so the command has to make both the folder and the file.
// The reply must carry the same bytes as the file it kept.
TEST(DatasetPictures, AMissingThumbnailIsMadeAndKept) {
  DatasetFixture f;
  auto [prefix, bytes] = split_url(f.ok("dataset_thumbnail", f.with_dir({{"id", "a"}})));
  EXPECT_EQ(prefix, "data:image/jpeg;base64,");
  ASSERT_TRUE(fs::exists(f.root / "thumbs" / "a.jpg"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), zorq::test::read_file(f.root / "thumbs" / "a.jpg"));
}

TEST(FolderPictures, CountsTrimsAndLimitsThumbnails) {
  CommandFixture f;
  const fs::path shots = f.dir / "projects" / "shots";
  // Seven pictures are more than the five names and five thumbnails that a reply holds at most, so
  // both limits show.
  for (int i = 0; i < 7; ++i) write_picture(shots / fmt::format("p{}.jpg", i), 320, 120);
  zorq::test::write_file(shots / "notes.txt", "x");
  // Thumbnails asked for and received: a missing or null count gives 4, 0 gives none, and 20 is
  // cut to 5. The first case also has blanks around the folder name, which are dropped.
  const std::pair<Json, size_t> cases[] = {
      {Json{{"folder", " shots "}}, 4},
      {Json{{"folder", "shots"}, {"thumbs", 0}}, 0},
      {Json{{"folder", "shots"}, {"thumbs", 20}}, 5},
      {Json{{"folder", "shots"}, {"thumbs", nullptr}}, 4},
  };
  for (const auto& [args, thumbs] : cases) {
    const Json j = f.ok("folder_pictures", args);
    EXPECT_EQ(j["pictures"], 7) << args;
    EXPECT_EQ(j["other_files"], 1) << args;
    // The list of first names stays at five whatever the number of thumbnails.
    EXPECT_EQ(j["first"].size(), 5u) << args;
    EXPECT_EQ(j["below"], Json::array()) << args;
    EXPECT_EQ(j["thumbs"].size(), thumbs) << args;
  }
  auto [prefix, bytes] = split_url(f.ok("folder_pictures", Json{{"folder", "shots"}, {"thumbs", 1}})["thumbs"][0]);
  zorq::test::write_file(f.dir / "t.jpg", std::string(bytes.begin(), bytes.end()));
  const auto pic = media::read_picture(f.dir / "t.jpg");
  // The sides keep their ratio: 320 by 120 scaled to 160 wide gives 120 * 160 / 320 = 60.
  EXPECT_EQ(std::pair(pic.width, pic.height), std::pair(160u, 60u));

  write_picture(f.dir / "projects" / "up" / "sub" / "deeper" / "x.png", 4, 4);
  Json j = f.ok("folder_pictures", Json{{"folder", "up"}});
  // Only the folder that holds pictures itself is listed, with its path from "up" and its count;
  // "sub" has none of its own.
  EXPECT_EQ(j["below"], Json::parse(R"([["sub/deeper", 1]])"));
  // A folder that does not exist is a normal answer here, with exists false and everything else
  // empty, unlike in dataset_open.
  j = f.ok("folder_pictures", Json{{"folder", "none"}});
  EXPECT_EQ(j, Json::parse(R"({"exists":false,"pictures":0,"first":[],"other_files":0,"below":[],"thumbs":[]})"));
  // A negative count fails while the arguments are decoded, so the missing folder "x" plays no
  // part.
  EXPECT_EQ(text_of(f.refused("folder_pictures", Json{{"folder", "x"}, {"thumbs", -1}})).rfind(
                "invalid args `thumbs` for command `folder_pictures`: ", 0),
            0u);
}

TEST(DatasetSaveLabels, StoresNormalisedBoxesAndRepliesEntryAndClasses) {
  DatasetFixture f;
  // Picture a is 64 by 48. The first box has its x ends swapped and corners between pixels: it
  // becomes 10 to 40 and 11 to 20. The second, about 2 wide, is too thin and is dropped. The third
  // reaches past the picture and is cut at its edge.
  const Json boxes = Json::parse(R"([
    {"label":" dent ","x1":40,"y1":10.5,"x2":10,"y2":20.4},
    {"label":"scratch","x1":1,"y1":1,"x2":2.5,"y2":30},
    {"label":"maybe","score":0.5,"class_id":3,"x1":0,"y1":0,"x2":100,"y2":100}])");
  const Json j = f.ok("dataset_save_labels", f.with_dir({{"id", "a"}, {"boxes", boxes}, {"verdict", "ng"}, {"reviewed", false}}));
  EXPECT_EQ(j.begin().key(), "entry");
  // "dent" is trimmed and added after the existing class. The box "maybe" has a score, which marks
  // it as a suggestion, so its label is not added.
  EXPECT_EQ(j["classes"], Json({"scratch", "dent"})) << "suggestions add no class";
  const Json& e = j["entry"];
  EXPECT_EQ(e["id"], "a");
  EXPECT_EQ(e["verdict"], "ng");
  ASSERT_EQ(e["boxes"].size(), 2u) << e;
  EXPECT_EQ(e["boxes"][0], Json::parse(R"({"label":"dent","x1":10.0,"y1":11.0,"x2":40.0,"y2":20.0})"));
  // Index 1 is the third box sent, since the thin one was dropped; its x2 of 100 is cut to the
  // width of 64.
  EXPECT_EQ(e["boxes"][1]["x2"], 64.0);
  EXPECT_EQ(e["boxes"][1]["class_id"], 3);
  // Read back from disk, to show that the reply describes what was stored.
  EXPECT_EQ(datasets::read_picture_label(f.root, "a").boxes.size(), 2u);

  // No verdict clears it; an empty list removes every box.
  const Json cleared = f.ok("dataset_save_labels", f.with_dir({{"id", "a"}, {"boxes", Json::array()}, {"reviewed", true}}));
  EXPECT_TRUE(cleared["entry"]["verdict"].is_null());
  EXPECT_EQ(cleared["entry"]["boxes"], Json::array());
  EXPECT_EQ(cleared["entry"]["reviewed"], true);
}

TEST(DatasetSaveLabels, BadArgumentsAndValuesAreRefusedBeforeWriting) {
  DatasetFixture f;
  // Kept to compare the label byte for byte at the end, so a call that writes first and refuses
  // later is caught.
  const std::string before = zorq::test::read_file(f.root / "labels" / "a.json");
  // Verdicts are matched by exact case, so "OK" fails. A missing verdict is allowed, but a missing
  // "reviewed" is refused.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"id", "a"}, {"boxes", Json::array()}, {"verdict", "OK"}, {"reviewed", false}}, "`OK` is not a verdict (ok or ng)"},
      {Json{{"id", "a"}, {"boxes", Json::parse(R"([{"label":"  ","x1":0,"y1":0,"x2":9,"y2":9}])")}, {"reviewed", false}},
       "a box needs a class name"},
      {Json{{"id", "a"}, {"boxes", Json::parse(R"([{"label":"x","x1":0,"y1":0,"x2":9}])")}, {"reviewed", false}},
       "invalid args `boxes` for command `dataset_save_labels`: missing field `y2`"},
      {Json{{"id", "a"}, {"boxes", Json::parse(R"([{"label":1,"x1":0,"y1":0,"x2":9,"y2":9}])")}, {"reviewed", false}},
       "invalid args `boxes` for command `dataset_save_labels`: invalid type: integer `1`, expected a string"},
      {Json{{"id", "a"}, {"boxes", Json::array()}},
       "invalid args `reviewed` for command `dataset_save_labels`: command dataset_save_labels missing required key "
       "reviewed"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(text_of(f.refused("dataset_save_labels", f.with_dir(args))), text);
  EXPECT_EQ(zorq::test::read_file(f.root / "labels" / "a.json"), before);
}

TEST(DatasetEdits, VerdictsClassesRenamesAndRemovalReplyAsTheViewNeeds) {
  DatasetFixture f;
  Json j = f.ok("dataset_set_verdicts", f.with_dir({{"ids", {"b", "a"}}, {"verdict", "ok"}}));
  ASSERT_EQ(j.size(), 2u);
  // The reply follows the order of the ids in the call, not the id order that dataset_open uses.
  EXPECT_EQ(j[0]["id"], "b");
  EXPECT_EQ(j[1]["verdict"], "ok");
  EXPECT_EQ(f.ok("dataset_set_verdicts", f.with_dir({{"ids", Json::array()}, {"verdict", nullptr}})), Json::array());
  // The verdict is checked even when there are no pictures to give it to.
  EXPECT_EQ(text_of(f.refused("dataset_set_verdicts", f.with_dir({{"ids", Json::array()}, {"verdict", "bad"}}))),
            "`bad` is not a verdict (ok or ng)");
  // The first failure ends the call; earlier pictures keep their change.
  const std::string r = text_of(f.refused("dataset_set_verdicts", f.with_dir({{"ids", {"a", "missing", "b"}}, {"verdict", "ng"}})));
  EXPECT_EQ(r.rfind("cannot read " + (f.root / "labels" / "missing.json").string(), 0), 0u) << r;
  EXPECT_EQ(datasets::read_picture_label(f.root, "a").verdict, "ng");
  EXPECT_EQ(datasets::read_picture_label(f.root, "b").verdict, "ok");

  // " a" is trimmed first and then equals "a", so the duplicate goes and two classes remain.
  EXPECT_EQ(f.ok("dataset_set_classes", f.with_dir({{"classes", {" a", "a", "b"}}})), Json({"a", "b"}));
  EXPECT_EQ(text_of(f.refused("dataset_set_classes", f.with_dir({{"classes", {"a", " "}}}))), "a box needs a class name");

  // The fixture's records have no boxes, so one of class "a" is saved to give the rename something
  // to change.
  f.ok("dataset_save_labels", f.with_dir({{"id", "a"}, {"boxes", Json::parse(R"([{"label":"a","x1":0,"y1":0,"x2":9,"y2":9}])")},
                                          {"reviewed", true}}));
  // The new name is trimmed before it is compared, so this renames "a" to itself and changes
  // nothing.
  EXPECT_EQ(f.ok("dataset_rename_class", f.with_dir({{"from", "a"}, {"to", " a "}})), 0);
  EXPECT_EQ(f.ok("dataset_rename_class", f.with_dir({{"from", "a"}, {"to", " b "}})), 1);
  // "b" was already a class, so renaming "a" to it merges the two and the manifest lists "b" once.
  EXPECT_EQ(datasets::read_dataset_manifest(f.root).classes, (std::vector<std::string>{"b"}));

  EXPECT_EQ(f.ok("dataset_remove", f.with_dir({{"ids", Json::array()}})), 0);
  // The reply counts the removed pictures. Both the label and the picture file must go.
  EXPECT_EQ(f.ok("dataset_remove", f.with_dir({{"ids", {"a", "b"}}})), 2);
  EXPECT_FALSE(fs::exists(f.root / "labels" / "a.json"));
  EXPECT_FALSE(fs::exists(f.root / "images" / "a.jpg"));
}

}  // namespace
}  // namespace zorq::ipc
