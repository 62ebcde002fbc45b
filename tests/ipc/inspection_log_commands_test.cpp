/*
 * Writes a small inspection log to disk and checks what `inspection_summary` and
 * `inspection_image` answer about it through CommandFixture. write_log lays down two day files and
 * one picture, and the tests compare the JSON replies or the refusal texts with that content. Each
 * test builds its own fixture and keeps its files under that fixture's folder, so the tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "io/inspection.h"
#include "ipc/data_url.h"
#include "ipc/fixture.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;

std::string text_of(const Json& j) { return j.get<std::string>(); }

// A log with one passed and one failed part on 2024-03-05 and an empty file for the 4th.
fs::path write_log(const fs::path& folder) {
  // Creating the deepest folder also creates `folder` itself, which the CSV files below need to be
  // there.
  fs::create_directories(folder / "images" / "2024-03-05");
  zorq::test::write_file(folder / "inspection-2024-03-05.csv",
                         std::string(io::kInspectionHeader) +
                             "\n2024-03-05T10:00:00.000+00:00,p1,pass,0,0.1,,,cam,1\n"
                             "2024-03-05T10:01:00.000+00:00,p2,fail,1,0.9,scratch,images/2024-03-05/p2.jpg,cam,2\n");
  zorq::test::write_file(folder / "inspection-2024-03-04.csv", std::string(io::kInspectionHeader) + "\n");
  // The length 6 is FF D8 plus the four letters of `jpeg`. Six bytes make exactly eight base64
  // characters, so the data URL checked later has no padding.
  zorq::test::write_file(folder / "images" / "2024-03-05" / "p2.jpg", std::string("\xff\xd8jpeg", 6));
  return folder;
}

TEST(InspectionSummary, ResolvesTheFolderAndReadsTheDay) {
  CommandFixture f;
  const fs::path log = write_log(f.dir / "projects" / "line" / "log");
  const std::string project = (f.dir / "projects" / "line" / "a.zorq").string();
  // Relative to the project file's folder; the date trimmed and written back plainly.
  Json j = f.ok("inspection_summary", Json{{"folder", "log"}, {"projectPath", project}, {"date", " 2024-03-05 "}});
  // This test never writes a.zorq: its path alone is enough to find the base folder.
  EXPECT_EQ(j["dir"], log.string());
  EXPECT_EQ(j.begin().key(), "dir");
  EXPECT_EQ(j["date"], "2024-03-05");
  // Newest day first. The 4th is listed although its file holds just the header.
  EXPECT_EQ(j["days"], Json({"2024-03-05", "2024-03-04"}));
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["rejects"].size(), 1u);
  EXPECT_EQ(j["last"]["part"], "p2");

  // Without a project file the projects folder is the base; an absolute folder stands alone.
  j = f.ok("inspection_summary", Json{{"folder", "line/log"}, {"date", "2024-03-05"}});
  EXPECT_EQ(j["dir"], log.string());
  j = f.ok("inspection_summary", Json{{"folder", log.string()}, {"projectPath", ""}, {"date", "2024-03-04"}});
  EXPECT_EQ(j["dir"], log.string());
  // A day file without rows is a valid day with nothing counted, not a refusal.
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["days"].size(), 2u);
}

TEST(InspectionSummary, NoDateMeansTodayAndAMissingFolderIsEmpty) {
  CommandFixture f;
  const std::string today = io::format_date(io::local_date(std::chrono::system_clock::now()));
  const std::string folder = (f.dir / "nowhere").string();
  // Three ways to give no date: the key left out, null, and an empty string.
  for (const Json& args : {Json{{"folder", folder}}, Json{{"folder", folder}, {"date", nullptr}},
                           Json{{"folder", folder}, {"date", ""}}}) {
    Json j = f.ok("inspection_summary", args);
    // Midnight may pass between the two readings of the clock.
    EXPECT_TRUE(j["date"] == today ||
                j["date"] == io::format_date(io::local_date(std::chrono::system_clock::now())));
    EXPECT_EQ(j["days"], Json::array());
    // The hours keep their 24 entries without any data, while values that need at least one part
    // are null.
    EXPECT_EQ(j["hours"].size(), 24u);
    EXPECT_TRUE(j["recent_pass_rate"].is_null());
    EXPECT_TRUE(j["last"].is_null());
  }
}

TEST(InspectionSummary, BadDatesAndArgumentsAreRefused) {
  CommandFixture f;
  // The first date has the right form but names a day that doesn't exist. The last has a leading
  // space, which the message must quote back as it was given.
  for (const char* date : {"2024-02-30", "yesterday", " 2024-13-01"}) {
    const std::string r = text_of(f.refused("inspection_summary", Json{{"folder", "log"}, {"date", date}}));
    // `rfind(prefix, 0) == 0` means "starts with"; the reason after the colon is left open.
    EXPECT_EQ(r.rfind(fmt::format("`{}` is not a date (YYYY-MM-DD): ", date), 0), 0u) << r;
  }
  EXPECT_EQ(text_of(f.refused("inspection_summary", Json{{"date", "2024-03-05"}})),
            "invalid args `folder` for command `inspection_summary`: command inspection_summary missing required key "
            "folder");
}

TEST(InspectionImage, SendsAKeptPictureAndRefusesNamesOutsideTheLog) {
  CommandFixture f;
  const fs::path log = write_log(f.dir / "log");
  EXPECT_EQ(f.ok("inspection_image", Json{{"dir", log.string()}, {"image", "images/2024-03-05/p2.jpg"}}),
            "data:image/jpeg;base64,/9hqcGVn");
  // An empty name, climbing out at the start and after a valid first folder, absolute paths in two
  // styles, and a backslash as separator.
  for (const char* name : {"", "../secret.jpg", "/etc/passwd", "images/../../x.jpg", "C:/x.jpg", "images\\p.jpg"}) {
    EXPECT_EQ(text_of(f.refused("inspection_image", Json{{"dir", log.string()}, {"image", name}})),
              fmt::format("`{}` is not a picture of this inspection log", name));
  }
  // This name is acceptable, so the refusal comes from reading the file and gives its full path.
  const fs::path missing = log / "images" / "none.jpg";
  const std::string r = text_of(f.refused("inspection_image", Json{{"dir", log.string()}, {"image", "images/none.jpg"}}));
  EXPECT_EQ(r.rfind("cannot read " + missing.string() + ": ", 0), 0u) << r;
}

}  // namespace
}  // namespace zorq::ipc
