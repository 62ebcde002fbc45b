// The dataset files as written and read: manifest, label records, ids, whole-file writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "datasets/dataset.h"
#include "datasets_test_util.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// An empty result means op did not throw, which the cases below use to say that a text reads
// without error.
std::string error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

TEST(DatasetManifest, RoundTripIsByteIdenticalAndWrittenInItsForm) {
  test::TempDir dir;
  // The second class has accented letters and quotes, to show that the letters are written as they
  // are and the quotes are escaped.
  dataset::Manifest m{"zorq-dataset", 1, "2026-01-02T03:04:05Z", {"scratch", "délà \"q\""}};
  write_dataset_manifest(dir.path(), m);
  const std::string first = read_file(dir / "dataset.json");
  // The expected text has two-space indents and no newline at the end.
  EXPECT_EQ(first,
            "{\n  \"format\": \"zorq-dataset\",\n  \"version\": 1,\n  \"created\": \"2026-01-02T03:04:05Z\",\n"
            "  \"classes\": [\n    \"scratch\",\n    \"délà \\\"q\\\"\"\n  ]\n}");
  EXPECT_EQ(read_dataset_manifest(dir.path()), m);
  write_dataset_manifest(dir.path(), read_dataset_manifest(dir.path()));
  EXPECT_EQ(read_file(dir / "dataset.json"), first);
  // The temporary file used while writing is gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir / "dataset.partial"));
}

TEST(DatasetManifest, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string ok_body = R"({"format":"zorq-dataset","version":1,"created":"x"})";
  // Readable texts may start with repeated byte order marks, end in white space, have version 0,
  // and repeat fields the reader does not know. A repeated known field is an error. The format is
  // judged before the version, so a foreign format with version 7 is not called a newer dataset.
  // Versions written as 1.0, -1 or "1" are damage, while bytes that are not UTF-8 count as having
  // no manifest at all.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + ok_body, ""},
      {ok_body + " \r\n\t", ""},
      {R"({"format":"zorq-dataset","version":0,"created":"x","extra":[1,{"a":2}],"extra":3})", ""},
      {R"({"format":"zorq-dataset","version":2,"created":"x"})", "was made by a newer ZORQ (dataset version 2); update ZORQ to open it"},
      {R"({"format":"Zorq-dataset","version":7,"created":"x"})", "is not an ZORQ dataset (format `Zorq-dataset`)"},
      {R"({"format":"zorq-dataset","version":1.0,"created":"x"})", "is damaged"},
      {R"({"format":"zorq-dataset","version":-1,"created":"x"})", "is damaged"},
      {R"({"format":"zorq-dataset","version":"1","created":"x"})", "is damaged"},
      {R"({"format":"zorq-dataset","version":1})", "missing field `created`"},
      {R"({"format":"zorq-dataset","format":"zorq-dataset","version":1,"created":"x"})", "duplicate field `format`"},
      {ok_body + "{}", "is damaged"},
      {ok_body + "x", "is damaged"},
      {"\xFF" + ok_body, "is not an ZORQ dataset (no dataset.json)"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    write_file(dir / "dataset.json", c.text);
    const std::string err = error_of([&] { read_dataset_manifest(dir.path()); });
    // An expected success must give no error at all; an expected failure is matched on part of its
    // message, since the rest holds the temporary folder's path.
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
    }
  }
  test::TempDir dir;
  write_file(dir / "dataset.json", "{\"format\":\"zorq-dataset\",\"version\":1,\"created\":\"x\"}");
  const dataset::Manifest m = read_dataset_manifest(dir.path());
  // The classes field may be missing and reads as an empty list, which is then written out
  // explicitly.
  EXPECT_TRUE(m.classes.empty());
  write_dataset_manifest(dir.path(), m);
  EXPECT_NE(read_file(dir / "dataset.json").find("\"classes\": []"), std::string::npos);
}

TEST(DatasetManifest, FolderWithoutManifestIsNoDataset) {
  test::TempDir dir;
  // A match at position 0 means the message starts with this text; the system's reason that
  // follows is not compared.
  EXPECT_EQ(error_of([&] { read_dataset_manifest(dir.path()); }).rfind(display_path(dir.path()) +
                                                                         " is not an ZORQ dataset (no dataset.json): ", 0),
            0u);
  // A folder with the manifest's name is no manifest either.
  fs::create_directory(dir / "dataset.json");
  EXPECT_NE(error_of([&] { read_dataset_manifest(dir.path()); }).find("(no dataset.json)"), std::string::npos);
}

TEST(DatasetRecord, RoundTripKeepsListedFieldsAndDropsOthers) {
  test::TempDir dir;
  fs::create_directory(dir / "labels");
  // The byte order mark needs an ordinary literal, since a raw string would keep its escapes as
  // plain characters.
  const std::string text = "\xEF\xBB\xBF" R"({"image":"images/p.jpg","width":640,"height":480,"source":"cam",
    "frame":18446744073709551615,"name":null,"time":"t","node":"n","reason":"r","odd":1,"odd":2,
    "boxes":[{"label":"a","x1":10,"y1":1.5,"x2":20,"y2":30,"score":null,"zz":true},
             {"label":"b","class_id":3,"score":0.7,"x1":0,"y1":0,"x2":1e30,"y2":2}]})";
  write_file(dir / "labels/p.json", text);
  const dataset::Record r = read_picture_label(dir.path(), "p");
  // This is the largest 64-bit value; passing through a double would change it.
  EXPECT_EQ(r.frame, 18446744073709551615ull);
  EXPECT_FALSE(r.name);
  EXPECT_FALSE(r.verdict);
  EXPECT_FALSE(r.reviewed);
  ASSERT_EQ(r.boxes.size(), 2u);
  EXPECT_FALSE(r.boxes[0].score);
  EXPECT_EQ(r.boxes[1].class_id, 3u);
  write_picture_label(dir.path(), "p", r);
  const std::string written = read_file(dir / "labels/p.json");
  // Absent values are treated differently by field: name, class_id and score are left out, while
  // video_s and verdict are written as null. Coordinates keep a decimal point, so 10 becomes 10.0,
  // and the 32-bit score prints as 0.7 without widened digits. The unknown fields odd and zz are
  // gone.
  EXPECT_EQ(written,
            "{\n  \"image\": \"images/p.jpg\",\n  \"width\": 640,\n  \"height\": 480,\n  \"source\": \"cam\",\n"
            "  \"frame\": 18446744073709551615,\n  \"video_s\": null,\n  \"time\": \"t\",\n  \"node\": \"n\",\n"
            "  \"reason\": \"r\",\n  \"boxes\": [\n    {\n      \"label\": \"a\",\n      \"x1\": 10.0,\n"
            "      \"y1\": 1.5,\n      \"x2\": 20.0,\n      \"y2\": 30.0\n    },\n    {\n      \"label\": \"b\",\n"
            "      \"class_id\": 3,\n      \"score\": 0.7,\n      \"x1\": 0.0,\n      \"y1\": 0.0,\n"
            "      \"x2\": 1e30,\n      \"y2\": 2.0\n    }\n  ],\n  \"reviewed\": false,\n  \"verdict\": null\n}");
  // write -> read -> write is byte-identical
  write_picture_label(dir.path(), "p", read_picture_label(dir.path(), "p"));
  EXPECT_EQ(read_file(dir / "labels/p.json"), written);
}

TEST(DatasetRecord, NonFiniteValuesWriteNullAndReadAbsent) {
  test::TempDir dir;
  fs::create_directory(dir / "labels");
  dataset::Record r = test_record("images/q.jpg");
  // JSON has no form for infinity or NaN, so such values are lost on writing, but the record stays
  // readable.
  r.video_s = std::numeric_limits<double>::infinity();
  r.boxes.push_back(LabelBox{"a", 1, std::numeric_limits<float>::quiet_NaN(), 0, 0, 4, 4});
  r.name = "x.png";
  write_picture_label(dir.path(), "q", r);
  const dataset::Record back = read_picture_label(dir.path(), "q");
  EXPECT_FALSE(back.video_s);
  EXPECT_FALSE(back.boxes[0].score);
  EXPECT_EQ(back.name, "x.png");
}

TEST(DatasetRecord, DamagedRecordsNameTheFileAndTheCause) {
  // Has every required field except reason, so each case can add that and then one fault.
  const std::string base = R"("image":"i","width":1,"height":1,"source":"s","frame":1,"time":"t","node":"n")";
  struct Case {
    std::string body;
    std::string cause;
  };
  // Causes are reported in reading order: a second frame is a duplicate before its value -1 is
  // looked at. The width 4294967296 is one more than 32 bits can hold. Boxes may be left out, as
  // the first test of records with no list shows elsewhere, but null is not accepted for them.
  const Case cases[] = {
      {"{" + base + "}", "missing field `reason`"},
      {"{" + base + R"(,"reason":"r","image":"j"})", "duplicate field `image`"},
      {"{" + base + R"(,"reason":"r","boxes":[{"label":"a","x1":1,"x1":2,"y1":0,"x2":0,"y2":0}]})", "duplicate field `x1`"},
      {"{" + base + R"(,"reason":"r","frame":-1})", "duplicate field `frame`"},
      {R"({"image":"i","width":4294967296,"height":1,"source":"s","frame":1,"time":"t","node":"n","reason":"r"})", "u32"},
      {R"({"image":"i","width":1,"height":1,"source":"s","frame":1.5,"time":"t","node":"n","reason":"r"})", "u64"},
      {"{" + base + R"(,"reason":"r","boxes":null})", "invalid type"},
      {"{", "end of input"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    fs::create_directory(dir / "labels");
    write_file(dir / "labels/p.json", c.body);
    const std::string err = error_of([&] { read_picture_label(dir.path(), "p"); });
    EXPECT_EQ(err.rfind(display_path(dir / "labels/p.json") + " is damaged: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << c.body << " -> " << err;
  }
  test::TempDir dir;
  // A missing file is reported as unreadable, not as damaged.
  EXPECT_EQ(error_of([&] { read_picture_label(dir.path(), "gone"); })
                .rfind("cannot read " + display_path(dir / "labels/gone.json"), 0),
            0u);
}

TEST(DatasetIds, TheIdRule) {
  // Dots are fine anywhere but at the start, so "a..b" passes: without a slash it cannot lead to
  // another folder.
  for (const char* good : {"a", "a.", "a..b", "Ab-9_x.y", "20260101-000000_cam_000001"})
    EXPECT_NO_THROW(check_picture_id(good)) << good;
  for (const char* bad : {"", ".", "..", ".a", "a b", "a/b", "a\\b", "caf\xC3\xA9"})
    EXPECT_EQ(error_of([&] { check_picture_id(bad); }), std::string("`") + bad + "` is not a dataset picture id")
        << bad;
  test::TempDir dir;
  // There is no labels folder here, so this message shows that the id is checked before any file
  // is opened.
  EXPECT_EQ(error_of([&] { read_picture_label(dir.path(), "../x"); }), "`../x` is not a dataset picture id");
}

TEST(DatasetFiles, PartialNames) {
  // Just the last extension is replaced, so "_annotations.coco.json" keeps its ".coco". A name
  // that merely begins with a dot has no extension and gets ".partial" added.
  EXPECT_EQ(atomic_partial_path("d/dataset.json"), fs::path("d/dataset.partial"));
  EXPECT_EQ(atomic_partial_path("d/_annotations.coco.json"), fs::path("d/_annotations.coco.partial"));
  EXPECT_EQ(atomic_partial_path("d/x"), fs::path("d/x.partial"));
  EXPECT_EQ(atomic_partial_path("d/.x"), fs::path("d/.x.partial"));
}

TEST(DatasetFiles, FailedWriteLeavesNoTemporaryAndKeepsTheOldFile) {
  test::TempDir dir;
  const std::string err = error_of([&] { write_picture_label(dir.path(), "p", test_record("images/p.jpg")); });
  EXPECT_EQ(err.rfind("cannot write " + display_path(dir / "labels/p.json"), 0), 0u) << err;
  // Writing a label does not create the missing folder; that is left to whoever sets up the
  // dataset.
  EXPECT_FALSE(fs::exists(dir / "labels"));
  // Rename over a folder fails: the temporary is removed.
  fs::create_directories(dir / "labels/p.json");
  EXPECT_NE(error_of([&] { write_picture_label(dir.path(), "p", test_record("images/p.jpg")); }), "");
  EXPECT_FALSE(fs::exists(dir / "labels/p.partial"));
  // The failed rename left what was at the target in place.
  EXPECT_TRUE(fs::is_directory(dir / "labels/p.json"));
}

}  // namespace
}  // namespace zorq::datasets
