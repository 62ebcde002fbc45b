/*
 * Checks the record that marks a model folder as installed, and the rows that set those records
 * beside the catalog. Records start as Installed values, become JSON bytes and are parsed back;
 * for the rows they are written into temporary model folders, where installed_models finds them.
 * The expected sizes are computed from the same files.
 */
#include "models/installed.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// The fraction grows in groups of three digits: 250 ms is written ".250" and not ".25", 250001 µs
// takes six digits, and 7 ns needs all nine. A whole second has no fraction at all.
TEST(InstalledRecord, TimeTextHasTheFewestFractionDigits) {
  const sys_seconds base = sys_days{2026y / 12 / 16} + hours(8) + minutes(30) + seconds(12);
  const struct {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2026-12-16T08:30:12+00:00"},
      {milliseconds(250), "2026-12-16T08:30:12.250+00:00"},
      {microseconds(250001), "2026-12-16T08:30:12.250001+00:00"},
      {nanoseconds(7), "2026-12-16T08:30:12.000000007+00:00"},
  };
  for (const auto& c : cases) {
    // The sum is cast to the clock's own unit. The 7 ns row needs a system_clock that counts
    // nanoseconds, as the one in libstdc++ does.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + c.extra))),
              c.text);
  }
}

TEST(InstalledRecord, WritesOnlyWhatItHasAndReadsItBack) {
  Installed r{"m", "1", "Model", "2026-12-16T08:30:12+00:00", std::nullopt, std::nullopt};
  const std::string bytes = installed_record_bytes(r);
  // Pins the exact bytes: the order of the keys, two spaces of indent and no newline at the end.
  // Fields without a value are left out rather than written as null.
  EXPECT_EQ(bytes,
            "{\n  \"id\": \"m\",\n  \"version\": \"1\",\n  \"title\": \"Model\",\n  \"installed\": "
            "\"2026-12-16T08:30:12+00:00\"\n}");
  const auto back = parse_installed_record(bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->source);
  EXPECT_FALSE(back->license);

  r.source = Json{{"huggingface", "a/b"}};
  r.license = "MIT";
  const auto full = parse_installed_record(installed_record_bytes(r));
  // All three are checked at once and fatally, because the lines below dereference both optional
  // fields.
  ASSERT_TRUE(full && full->source && full->license);
  EXPECT_EQ(full->source->dump(), R"({"huggingface":"a/b"})");
  EXPECT_EQ(*full->license, "MIT");

  // An unknown key is tolerated, and a null source does not make the record invalid.
  EXPECT_TRUE(parse_installed_record(
      R"({"later": 1, "id": "m", "version": "1", "title": "t", "installed": "x", "source": null})"));
  // In order: a required field is missing, a key appears twice, the id is a number, a byte-order
  // mark comes first, and text follows the object. Each makes the whole record unreadable.
  for (std::string bad : {R"({"id": "m", "version": "1", "title": "t"})",
                          R"({"id": "m", "id": "m", "version": "1", "title": "t", "installed": "x"})",
                          R"({"id": 1, "version": "1", "title": "t", "installed": "x"})",
                          "\xEF\xBB\xBF{\"id\": \"m\", \"version\": \"1\", \"title\": \"t\", \"installed\": \"x\"}",
                          R"({"id": "m", "version": "1", "title": "t", "installed": "x"} x)"}) {
    EXPECT_FALSE(parse_installed_record(bad)) << bad;
  }
}

TEST(InstalledRecord, RowsJoinTheCatalogWithTheFolders) {
  test::TempDir dir;
  const fs::path models = dir / "models";
  // The digest of 64 hex digits makes this entry published; the copies below change one or two
  // fields each.
  Entry published{"a", "A", "ai.detect", "d", "MIT", "2", "a.zip", 10, 0, std::string(64, 'f')};
  Entry unpublished = published;
  unpublished.id = "b";
  unpublished.sha256 = "";
  Entry same = published;
  same.id = "c";
  same.version = "1";
  Entry absent = published;
  absent.id = "d";
  const Catalog catalog{1, "https://h/", {published, unpublished, same, absent}};
  // "d" gets no folder, so its row shows a model that is not installed. The others are all
  // recorded with version "1", which is behind the catalog only for "a" and "b".
  for (const char* id : {"a", "b", "c"}) {
    fs::create_directories(models / id / "sub");
    test::write_file(models / id / kInstalledRecordName,
                     installed_record_bytes(Installed{id, "1", "T", "x", std::nullopt, std::nullopt}));
    test::write_file(models / id / "sub" / "w.bin", std::string(5, 'x'));
  }
  // A link to a large folder adds only itself.
  fs::create_directories(dir / "big");
  test::write_file(dir / "big" / "huge.bin", std::string(100000, 'x'));
  fs::create_directory_symlink(dir / "big", models / "a" / "link");
  // The size of a symbolic link is the length of the path it stores, so the expected figure
  // follows from the target's name.
  const uint64_t link_size = fs::path(dir / "big").string().size();

  const auto rows = installed_models(catalog, models);
  ASSERT_EQ(rows.size(), 4u);
  const uint64_t record_size = fs::file_size(models / "a" / kInstalledRecordName);
  EXPECT_EQ(*rows[0].installed, "1");
  EXPECT_TRUE(rows[0].update);
  // The record, the 5 bytes of w.bin and the link itself; the 100000 bytes behind the link are not
  // counted.
  EXPECT_EQ(rows[0].bytes, record_size + 5 + link_size);
  EXPECT_FALSE(rows[1].update);  // not published
  EXPECT_FALSE(rows[2].update);  // same version
  EXPECT_FALSE(rows[3].installed);
  EXPECT_FALSE(rows[3].update);
  EXPECT_EQ(rows[3].bytes, 0u);
  // The path is filled in even when nothing is installed there.
  EXPECT_EQ(rows[3].path, models / "d");
}

}  // namespace
}  // namespace zorq::models
