/*
 * Exercises the inspection log from end to end: rows are built, appended to one CSV file per local
 * day, read back, and condensed into a status line or a day summary, with pictures stored beside
 * them. Writing tests go through a day log object that picks its file from the instant of each
 * row, then read the file as raw text or as parsed rows. Local dates depend on the process's TZ
 * variable, so the fixture pins the zone before a test body runs. Damaged files, short writes and
 * hostile names are produced on purpose to fix what is kept and what is refused.
 */
#include "io/inspection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/util.h"
#include "support/test_util.h"

namespace zorq::io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every test runs in a fixed zone one hour east of UTC, whatever the machine's zone.
class LocalZone {
 public:
  // POSIX zone texts count westward, so "UTC-1" is one hour east of UTC. The setting holds for the
  // whole process, and tzset makes the C library read it again.
  explicit LocalZone(const char* tz) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  ~LocalZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

constexpr Date kDay = 2024y / March / 5;

// 2024-03-05 at the given UTC time of day.
Instant utc(hours h, minutes m = 0min, seconds s = 0s, milliseconds ms = 0ms) {
  // The parts are simply added up, so 299 seconds gives 4 minutes 59. In the fixture's zone
  // utc(23h) is already midnight of the next local day.
  return Instant(sys_days(kDay) + h + m + s + ms);
}

std::string header() { return std::string(kInspectionHeader) + "\n"; }

// Builds a row as the writer expects it. The time text is made in the zone in force at the call,
// so the zone has to be set first. The defect count is taken from the labels, and the image stays
// empty.
InspectionRow make_row(Instant t, std::string part, std::string verdict, std::vector<std::string> labels = {},
                       float score = 0.0f) {
  InspectionRow r;
  r.time = local_time_text(t);
  r.part = std::move(part);
  r.verdict = std::move(verdict);
  r.defects = uint32_t(labels.size());
  r.worst_score = score;
  r.labels = std::move(labels);
  r.source = "cam";
  r.frame = 7;
  return r;
}

// Both members are set up before each test body, so rows made there carry +01:00 and land in a
// fresh folder.
class InspectionLog : public ::testing::Test {
 protected:
  LocalZone zone{"UTC-1"};
  TempDir dir;
};

// ---- local time ----

TEST(InspectionTime, LocalTimesCarryMillisecondsAndANumericOffset) {
  const Instant t = utc(10h, 15min, 30s, 250ms);
  {
    LocalZone z("UTC-1");
    EXPECT_EQ(local_time_text(t), "2024-03-05T11:15:30.250+01:00");
  }
  {
    // UTC itself is written as the numeric offset +00:00, not as Z.
    LocalZone z("UTC0");
    EXPECT_EQ(local_time_text(t), "2024-03-05T10:15:30.250+00:00");
  }
  {
    LocalZone z("XST+10:30");
    // Ten and a half hours west of UTC, 10:15 becomes 23:45 of the day before, so the local date
    // moves back as well.
    EXPECT_EQ(local_time_text(t), "2024-03-04T23:45:30.250-10:30");
    EXPECT_EQ(local_date(t), 2024y / March / 4);
  }
}

// ---- writing ----

TEST_F(InspectionLog, FirstRowCreatesTheFileWithHeaderAndARestartAppendsWithoutOne) {
  const auto path = day_file_path(dir.path(), kDay);
  EXPECT_EQ(path, dir.path() / "inspection-2024-03-05.csv");
  const auto a = make_row(utc(10h, 15min, 30s, 250ms), "SN-1", "pass");
  const auto b = make_row(utc(10h, 16min), "SN-2", "fail", {"scratch", "dent"}, 0.87f);
  {
    DayLog log(dir.path());
    // The instant chooses the day file, while the row brings its own time text. Both are given the
    // same moment here.
    open_day_log(log, utc(10h, 15min, 30s, 250ms), a);
    open_day_log(log, utc(10h, 16min), b);
    EXPECT_EQ(log.open_date(), kDay);
    // Each row is in the file as soon as it is appended.
    EXPECT_EQ(read_file(path), header() + "2024-03-05T11:15:30.250+01:00,SN-1,pass,0,0.000,,,cam,7\n" +
                                   "2024-03-05T11:16:00.000+01:00,SN-2,fail,2,0.870,scratch;dent,,cam,7\n");
  }
  {
    // A second log object on the same folder stands for a restarted program. It finds the file
    // non-empty and appends without a header.
    DayLog log(dir.path());
    open_day_log(log, utc(11h), a);
  }
  const auto rows = read_day_rows(dir.path(), kDay);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], a);
  EXPECT_EQ(rows[1], b);
  EXPECT_EQ(rows[2], a);
  // The search starts at offset 1 to pass over the header at offset 0, so a hit would be a second
  // one.
  EXPECT_EQ(read_file(path).find(header(), 1), std::string::npos);
}

TEST_F(InspectionLog, AnEmptyExistingFileGetsTheHeader) {
  // The header depends on the file being empty, not on its being absent.
  write_file(day_file_path(dir.path(), kDay), "");
  DayLog log(dir.path());
  open_day_log(log, utc(9h), make_row(utc(9h), "p", "pass"));
  EXPECT_EQ(read_file(day_file_path(dir.path(), kDay)).rfind(header(), 0), 0u);
}

TEST_F(InspectionLog, TheFileSwitchesAtTheFirstRowAfterLocalMidnight) {
  DayLog log(dir.path());
  // The two instants are one millisecond apart, which pins the switch to local midnight exactly.
  // In UTC both still lie on 5 March.
  const Instant before = utc(22h, 59min, 59s, 999ms);  // 23:59:59.999 local
  const Instant after = utc(23h);                       // 00:00 local, next day
  open_day_log(log, before, make_row(before, "late", "pass"));
  open_day_log(log, after, make_row(after, "early", "fail"));
  EXPECT_EQ(log.open_date(), 2024y / March / 6);
  EXPECT_EQ(read_day_rows(dir.path(), kDay).at(0).part, "late");
  const auto next = read_day_rows(dir.path(), 2024y / March / 6);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].time, "2024-03-06T00:00:00.000+01:00");
}

TEST_F(InspectionLog, ADayFileDeletedWhileOpenIsStartedAgain) {
  DayLog log(dir.path());
  open_day_log(log, utc(9h), make_row(utc(9h), "one", "pass"));
  // On POSIX an open file lives on after its name is removed. The log has to notice this, or later
  // rows would go into a file nobody can open.
  fs::remove(day_file_path(dir.path(), kDay));
  open_day_log(log, utc(9h, 1min), make_row(utc(9h, 1min), "two", "pass"));
  const auto rows = read_day_rows(dir.path(), kDay);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].part, "two");
}

// A row the disk took only part of is taken back: the file keeps its whole rows (or stays
// empty, and the next row brings the header again), and the next row starts on its own line.
TEST_F(InspectionLog, AFailedWriteTakesBackThePartOfTheRowItWrote) {
  const auto path = day_file_path(dir.path(), kDay);
  for (const bool earlier_row : {false, true}) {
    SCOPED_TRACE(earlier_row ? "after a row" : "into a new file");
    // Removes what the first round left behind. On that first round there is nothing to remove,
    // which is no error.
    fs::remove(path);
    DayLog log(dir.path());
    if (earlier_row) open_day_log(log, utc(9h), make_row(utc(9h), "SN-1", "pass"));
    // The exact content before the failing write, empty when there is no file yet.
    const std::string kept = fs::exists(path) ? read_file(path) : "";
    std::string error;
    {
      // Leaves room for ten more bytes. The write therefore stops inside the header in the first
      // round and inside the row in the second. The block ends the limit before the file is
      // checked and written again.
      test::FileSizeLimit limit(kept.size() + 10);
      try {
        open_day_log(log, utc(9h, 1min), make_row(utc(9h, 1min), "SN-2", "fail", {"scratch"}));
      } catch (const Error& e) {
        error = e.what();
      }
    }
    EXPECT_EQ(error, "cannot write " + display_path(path) + ": File too large");
    EXPECT_EQ(read_file(path), kept);
    // Uses the same log object, which shows that a failed write does not leave it unusable.
    open_day_log(log, utc(9h, 2min), make_row(utc(9h, 2min), "SN-3", "pass"));
    std::vector<std::string> parts;
    for (const auto& r : read_day_rows(dir.path(), kDay)) parts.push_back(r.part);
    // SN-2 is absent in both rounds: a row that failed is dropped and not retried with the next
    // one.
    const std::vector<std::string> want =
        earlier_row ? std::vector<std::string>{"SN-1", "SN-3"} : std::vector<std::string>{"SN-3"};
    EXPECT_EQ(parts, want);
    EXPECT_EQ(read_file(path).rfind(header(), 0), 0u);
  }
}

TEST_F(InspectionLog, AFolderThatCannotHoldTheFileIsNamedInTheError) {
  write_file(dir / "not-a-folder", "x");
  // Constructed outside the try block, because the unusable folder is reported by the first write
  // and not by the constructor.
  DayLog log(dir / "not-a-folder");
  try {
    open_day_log(log, utc(9h), make_row(utc(9h), "p", "pass"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot open " + display_path(dir / "not-a-folder" / "inspection-2024-03-05.csv"));
  }
}

TEST(InspectionFields, TextFieldsAreQuotedAndFormulaStartsAreDisarmed) {
  struct Case {
    std::string text, written;
  };
  // A leading formula character gets an apostrophe first, and CSV quoting goes around the result.
  // A leading apostrophe is doubled, so that removing one on reading gives the text back. Only the
  // first character counts, so a=b stays as it is.
  const std::vector<Case> cases{
      {"SN-1", "SN-1"},
      {"A,1", "\"A,1\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-5", "'-5"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"'quoted", "''quoted"},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_csv_field(c.text), c.written);
    // What a CSV reader sees of the field never starts a formula.
    const std::string seen = parse_csv_line(c.written).at(0);
    // An empty field has no first character, and calling front() on it would be undefined.
    if (!seen.empty()) {
      EXPECT_EQ(std::string_view("=+-@\t\r").find(seen.front()), std::string_view::npos);
    }
    // Undoing the quoting and then the guard must return the original text, so both directions
    // have to change together.
    EXPECT_EQ(unguard_csv_field(seen), c.text);
  }
}

TEST_F(InspectionLog, HostileTextsSurviveTheRoundTripThroughTheFile) {
  InspectionRow r = make_row(utc(9h), "=cmd|' /C calc'!A0", "fail", {"-2+3", "@x", "ok;part"}, -1.5f);
  // This text needs both treatments: the leading apostrophe is doubled, and the comma and quotes
  // force CSV quoting.
  r.source = "'+cam, \"left\"";
  r.image = "images/2024-03-05/x.jpg";
  DayLog log(dir.path());
  open_day_log(log, utc(9h), r);
  const auto rows = read_day_rows(dir.path(), kDay);
  ASSERT_EQ(rows.size(), 1u);
  InspectionRow expected = r;
  expected.labels = {"-2+3", "@x", "ok", "part"};  // a label holding ";" reads back as two
  EXPECT_EQ(rows[0], expected);
}

TEST(InspectionFields, RowsAreReadBackFieldByField) {
  struct Case {
    const char* line;
    uint32_t defects;
    float score;
    std::vector<std::string> labels;
    uint64_t frame;
  };
  // Numbers that do not parse become 0 and keep the row. 4294967296 is one more than 32 bits hold
  // and 18446744073709551616 one more than 64 bits hold, and both give 0 instead of wrapping or
  // clamping. A leading plus is accepted, empty labels are dropped, and a tenth field is ignored.
  const std::vector<Case> cases{
      {"t,p,fail,-3,0.870,a;;b,,s,+12", 0, 0.87f, {"a", "b"}, 12},
      {"t,p,fail,2.5,abc,;,,s,x", 0, 0.0f, {}, 0},
      {"t,p,fail,,,,,s,", 0, 0.0f, {}, 0},
      {"t,p,fail,+4,1e3,a,,s,18446744073709551615,extra", 4, 1000.0f, {"a"}, 18446744073709551615u},
      {"t,p,fail,4294967296,inf,a,,s,18446744073709551616", 0, INFINITY, {"a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto row = parse_day_row(c.line);
    // An assert, because the optional is dereferenced below.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->defects, c.defects);
    EXPECT_EQ(row->worst_score, c.score);
    EXPECT_EQ(row->labels, c.labels);
    EXPECT_EQ(row->frame, c.frame);
  }
  // This line has eight fields. Without the ninth, the frame, it is no row, whereas an empty ninth
  // field reads as frame 0.
  EXPECT_FALSE(parse_day_row("t,p,fail,1,0.5,a,,s"));
  EXPECT_FALSE(parse_day_row(""));
}

TEST_F(InspectionLog, ReadingCopesWithMissingShortDamagedAndForeignFiles) {
  // The file does not exist yet. That means a day without rows, not an error.
  EXPECT_TRUE(read_day_rows(dir.path(), kDay).empty());
  const auto path = day_file_path(dir.path(), kDay);
  write_file(path, header());
  EXPECT_TRUE(read_day_rows(dir.path(), kDay).empty());

  // Windows line ends, a blank line, a part id holding a line break, a half-written last row.
  write_file(path, header() + "t1,A,pass,0,0.000,,,s,1\r\n\r\nt2,\"B\nC\",fail,1,0.5,x,,s,2\nt3,D,pa");
  const auto rows = read_day_rows(dir.path(), kDay);
  // The last line ends after three fields and is left out without an error, as is the blank line.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].part, "A");
  EXPECT_EQ(rows[0].frame, 1u);
  EXPECT_EQ(rows[1].part, "B\nC");

  // Bytes that are not UTF-8 make the read of the whole file fail, unlike a damaged row, which
  // costs only itself.
  write_file(path, header() + "t,\xff\xfe,pass,0,0,,,s,1\n");
  try {
    read_day_rows(dir.path(), kDay);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + display_path(path) + ": stream did not contain valid UTF-8");
  }
}

// A row cut short inside a quoted field (full disk, crash) must not hide the rows after it:
// the open quote ends at the next line that starts a row, and the damaged row is dropped.
TEST_F(InspectionLog, AnUnclosedQuoteCostsOnlyItsOwnRow) {
  // The number serves as both the second and the frame. The full timestamp matters, because the
  // reader recognises by it where a new row starts after an open quote.
  auto row = [](int n, std::string part) {
    return fmt::format("2024-03-05T10:00:{:02}.000+01:00,{},pass,0,0.000,,,cam,{}\n", n, part, n);
  };
  const std::string cut = "2024-03-05T10:00:09.000+01:00,\"B, cut";  // no closing quote, no line feed
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> parts;
  };
  // Where the next row is glued onto the cut one, C is lost too, since it does not begin a line;
  // reading resumes at D. A date alone at a line start does not close a quote, so a part id may
  // contain one. Rows are also read after a damaged header.
  const std::vector<Case> cases = {
      {"cut row on a line of its own", header() + row(1, "A") + cut + "\n" + row(3, "C") + row(4, "D"),
       {"A", "C", "D"}},
      {"next row glued onto the cut one", header() + row(1, "A") + cut + row(3, "C") + row(4, "D") + row(5, "E"),
       {"A", "D", "E"}},
      {"cut last row", header() + row(1, "A") + cut, {"A"}},
      {"cut row before a quoted line break", header() + cut + "\n" + row(2, "\"X\nY\"") + row(3, "C"),
       {"X\nY", "C"}},
      {"doubled quote inside the cut field", header() + row(1, "A") + cut + "\"\"x\n" + row(3, "C"), {"A", "C"}},
      {"damaged header", "time,\"part\n" + row(1, "A") + row(2, "B"), {"A", "B"}},
      {"line break followed by text like a date",
       header() + row(1, "\"X\n2024-03-05 shift 2\"") + row(2, "B"), {"X\n2024-03-05 shift 2", "B"}},
      {"quoted line break kept with CR LF", header() + row(1, "\"X\r\nY\"") + row(2, "B"), {"X\r\nY", "B"}},
  };
  const auto path = day_file_path(dir.path(), kDay);
  for (const Case& c : cases) {
    write_file(path, c.text);
    std::vector<std::string> parts;
    for (const auto& r : read_day_rows(dir.path(), kDay)) parts.push_back(r.part);
    EXPECT_EQ(parts, c.parts) << c.name;
  }
}

TEST_F(InspectionLog, AReaderNeverSeesAHalfRowWhileTheWriterAppends) {
  // Enough rows for reads and appends to overlap many times. At one second apart they all stay in
  // the same day file.
  constexpr int kRows = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    DayLog log(dir.path());
    for (int i = 0; i < kRows; ++i)
      open_day_log(log, utc(9h, 0min, seconds(i)), make_row(utc(9h, 0min, seconds(i)), "SN-" + std::to_string(i), "pass"));
    // Set after the last append, so a reader that sees it true can expect the complete file.
    done = true;
  });
  size_t seen = 0;
  // Runs until the writer is finished and its rows have all been seen. The first reads may find no
  // file and get an empty list.
  while (!done || seen < kRows) {
    const auto rows = read_day_rows(dir.path(), kDay);
    // The number of rows may only grow, and the check below wants each one whole and in order, so
    // a gap or a half row shows at once.
    ASSERT_GE(rows.size(), seen);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].part, "SN-" + std::to_string(i));
    seen = rows.size();
    // The writer may finish between the read above and this check. A fresh read must then give the
    // full count, and the next pass updates seen.
    if (done && seen < kRows) {
      ASSERT_EQ(read_day_rows(dir.path(), kDay).size(), size_t(kRows));
    }
  }
  writer.join();
}

// ---- rows from verdict events ----

TEST(InspectionEvents, EventDataBecomesARow) {
  struct Case {
    const char* data;
    std::string part;
    uint32_t defects;
    float score;
    std::vector<std::string> labels;
  };
  // The event's count wins over the labels when it is a non-negative integer, as with 3. For 2.0
  // or -1 the number of usable labels is taken, giving 1 and 2. Labels that are not strings are
  // skipped, and a part that is not text becomes the source and frame, cam#7. Data that is no
  // object gives a row of defaults.
  const std::vector<Case> cases{
      {R"({"verdict":"fail","defects":3,"worst_score":0.7,"labels":["a",1,"b"],"part":"SN-9"})", "SN-9", 3, 0.7f,
       {"a", "b"}},
      {R"({"defects":2.0,"labels":["a"],"part":null})", "cam#7", 1, 0.0f, {"a"}},
      {R"({"defects":-1,"labels":["a","b"],"part":42,"worst_score":1})", "cam#7", 2, 1.0f, {"a", "b"}},
      {R"({"worst_score":"0.5","labels":"a"})", "cam#7", 0, 0.0f, {}},
      {R"([1,2])", "cam#7", 0, 0.0f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // The verdict comes from the argument, not from the data, which mostly has none.
    const auto row = inspection_row_from_event("T", "fail", Json::parse(c.data), "cam", 7, "img");
    EXPECT_EQ(row.part, c.part);
    EXPECT_EQ(row.defects, c.defects);
    EXPECT_EQ(row.worst_score, c.score);
    EXPECT_EQ(row.labels, c.labels);
    EXPECT_EQ(row.verdict, "fail");
    EXPECT_EQ(row.image, "img");
  }
}

// ---- pictures ----

TEST(InspectionPictures, PartIdsBecomeSafeFileNames) {
  // Each character outside the allowed set becomes one underscore, so the six characters of
  // "../../" give six of them.
  EXPECT_EQ(safe_part_name("SN-12 A/B"), "SN-12_A_B");
  EXPECT_EQ(safe_part_name("../../etc/passwd"), "______etc_passwd");
  EXPECT_EQ(safe_part_name("caf\xc3\xa9"), "caf_");
  EXPECT_EQ(safe_part_name(std::string(70, 'x')), std::string(60, 'x'));
  // The limit counts characters, not bytes. The accented letter takes two bytes but is the
  // sixtieth character, so it becomes one underscore and only "zz" is cut.
  EXPECT_EQ(safe_part_name(std::string(59, 'x') + "\xc3\xa9zz"), std::string(59, 'x') + "_");
}

TEST_F(InspectionLog, PicturesLandUnderTheDayFolderInsideTheLog) {
  const Instant t = utc(10h, 15min, 30s, 250ms);
  // Folder and file name use local time: 10:15:30.250 UTC becomes 111530-250.
  EXPECT_EQ(inspection_picture_relpath(t, "SN 1", "fail").generic_string(),
            "images/2024-03-05/111530-250_SN_1_fail.jpg");
  for (const std::string& part : std::vector<std::string>{"../../outside", "/abs/path", "..", std::string(100, '.')}) {
    SCOPED_TRACE(part);
    // The returned text is relative to the log folder, which is the form kept in a row's image
    // field.
    const std::string image = save_inspection_picture(dir.path(), inspection_picture_relpath(t, part, "pass"), "JPEG");
    // Resolves dots and links first, so that a path leading out of the day folder would show up in
    // the parent comparison.
    const fs::path full = fs::weakly_canonical(dir.path() / image);
    EXPECT_EQ(full.parent_path(), fs::weakly_canonical(dir.path() / "images" / "2024-03-05"));
    EXPECT_EQ(read_file(full), "JPEG");
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside"));
}

TEST_F(InspectionLog, APictureFolderThatCannotBeMadeIsReported) {
  write_file(dir / "images", "a file where the folder should be");
  const auto rel = inspection_picture_relpath(utc(9h), "p", "fail");
  try {
    save_inspection_picture(dir.path(), rel, "JPEG");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The error names the picture that could not be stored, not the folder that stood in the way.
    EXPECT_EQ(e.message(), "cannot create " + display_path(dir.path() / rel));
  }
}

// ---- tally ----

TEST(InspectionTallyText, StatusLineCountsTheDayAndShowsTheLastReject) {
  // A day without parts counts as 100 percent instead of dividing by zero.
  EXPECT_EQ(inspection_status_text(tally_from_rows(kDay, {})), "Today 0 parts · 100.0% pass · 0 rejected");

  std::vector<InspectionRow> rows(3);
  rows[0].verdict = "pass";
  rows[1].verdict = "fail";
  rows[1].time = "2024-03-05T11:15:30.250+01:00";
  rows[1].labels = {"scratch", "dent"};
  // An upper-case PASS is counted as passed, so two of three parts give 66.7 percent.
  rows[2].verdict = "PASS";
  auto tally = tally_from_rows(kDay, rows);
  EXPECT_EQ(inspection_status_text(tally), "Today 3 parts · 66.7% pass · 1 rejected · last reject 11:15 (scratch, dent)");

  InspectionRow unlabelled;
  unlabelled.verdict = "fail";
  // Too short to cut hours and minutes from, so the text appears whole. Having no labels, this
  // reject also brings no brackets, and it replaces the earlier last reject.
  unlabelled.time = "short";
  tally_add(tally, kDay, unlabelled);
  EXPECT_EQ(inspection_status_text(tally), "Today 4 parts · 50.0% pass · 2 rejected · last reject short");

  // A row of another day starts the tally afresh, so the four parts before it are gone, the last
  // reject with them.
  tally_add(tally, 2024y / March / 6, rows[0]);
  EXPECT_EQ(inspection_status_text(tally), "Today 1 part · 100.0% pass · 0 rejected");
}

// ---- reading side ----

TEST_F(InspectionLog, DaysAreListedNewestFirstFromDayFileNamesOnly) {
  // Names count only if they match in full and hold a real date. Month 13, another ending and a
  // further suffix after .csv are all left out.
  for (const char* name : {"inspection-2024-03-05.csv", "inspection-2024-03-06.csv", "inspection-2023-12-31.csv",
                           "inspection-.csv", "inspection-2024-13-01.csv", "inspection-2024-03-07.txt", "other.csv",
                           "inspection-2024-03-08.csv.partial"})
    write_file(dir / name, "");
  // A directory with a fitting name is listed as well, because only names are looked at here.
  // Whether it is a regular file is checked when the day is read.
  fs::create_directory(dir / "inspection-2024-01-01.csv");
  EXPECT_EQ(list_log_days(dir.path()),
            (std::vector<Date>{2024y / March / 6, 2024y / March / 5, 2024y / January / 1, 2023y / December / 31}));
  EXPECT_TRUE(list_log_days(dir / "missing").empty());
}

// The folder is the user's: a pipe or a device under a day file's name is refused at once.
TEST(InspectionReader, ADayFileMustBeARegularFile) {
  TempDir dir;
  const fs::path fifo = day_file_path(dir.path(), kDay);
  // Opening a pipe for reading normally waits for a writer, so without the refusal this test would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The check has to look at the link's target. /dev/zero has no end, and reading it whole would
  // not finish.
  fs::create_symlink("/dev/zero", day_file_path(dir.path(), 2024y / March / 6));
  for (const Date day : {kDay, 2024y / March / 6}) {
    const fs::path path = day_file_path(dir.path(), day);
    try {
      read_day_rows(dir.path(), day);
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + path.string() + ": " + path.filename().string() +
                                           " is not a regular file");
    }
  }
}

TEST(InspectionReader, DatesAreParsedOrRefusedByName) {
  EXPECT_EQ(parse_log_date("2024-03-05"), kDay);
  // The first text is well formed but names no existing day. The others break off, run on or hold
  // no date, and each gets its own reason.
  for (auto [text, why] : std::vector<std::pair<std::string, std::string>>{
           {"2024-02-30", "input is out of range"},
           {"yesterday", "input contains invalid characters"},
           {"2024-03-05x", "trailing input"},
           {"2024-03", "premature end of input"},
       }) {
    try {
      parse_log_date(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "`" + text + "` is not a date (YYYY-MM-DD): " + why);
    }
  }
}

TEST(InspectionReader, HoursAreTakenAsWrittenInTheRowsOwnOffset) {
  struct Case {
    const char* time;
    std::optional<unsigned> hour;
  };
  // The hour is not converted, so 18:30 at -05:30 stays 18. T, t or a space may separate date and
  // time, but an offset is required. Hour 24 and 30 February give no value.
  for (const auto& c : std::vector<Case>{{"2024-03-05T23:59:59.999+01:00", 23},
                                         {"2024-03-05 07:00:00Z", 7},
                                         {"2024-03-05t18:30:00-05:30", 18},
                                         {"2024-03-05T18:30:00", std::nullopt},
                                         {"2024-03-05T24:00:00Z", std::nullopt},
                                         {"2024-02-30T10:00:00Z", std::nullopt},
                                         {"garbage", std::nullopt}}) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(rfc3339_hour(c.time), c.hour);
  }
}

// Unlike make_row, this takes the time as raw text, so that rows with unreadable times can be
// made.
InspectionRow row_at(std::string time, std::string verdict, std::vector<std::string> labels = {}) {
  InspectionRow r;
  r.time = std::move(time);
  r.verdict = std::move(verdict);
  r.labels = std::move(labels);
  return r;
}

TEST(InspectionReader, ASummaryCountsHoursDefectsAndRecentRejects) {
  const std::vector<Date> days{2024y / March / 6, kDay};
  // Only the exact text "fail" is a reject, so FAIL counts as passed. That gives hour 8 two passes
  // and one reject. The row without a readable time is counted under hour 0 instead of being
  // dropped.
  const std::vector<InspectionRow> rows{
      row_at("2024-03-05T23:59:59.999+01:00", "fail", {"b", "a"}),
      row_at("2024-03-05T08:00:00.000+01:00", "FAIL"),
      row_at("not a time", "fail"),
      row_at("2024-03-05T08:10:00.000+01:00", "fail", {"B", "b"}),
      row_at("2024-03-05T08:20:00.000+01:00", "pass"),
  };
  const DaySummary s = summarise_day_log(kDay, days, rows);
  EXPECT_EQ(s.total, 5u);
  EXPECT_EQ(s.failed, 3u);
  EXPECT_EQ(s.passed, 2u);
  ASSERT_EQ(s.hours.size(), 24u);
  EXPECT_EQ(s.hours[23], (HourTally{23, 0, 1}));
  EXPECT_EQ(s.hours[8], (HourTally{8, 2, 1}));
  EXPECT_EQ(s.hours[0], (HourTally{0, 0, 1}));
  // Sorted by count, then by byte order among equals: the bracket, then B, then a. Labels differ
  // by case, and a reject without labels goes under its own entry.
  EXPECT_EQ(s.defects, (std::vector<std::pair<std::string, uint32_t>>{{"b", 2}, {"(unlabelled)", 1}, {"B", 1}, {"a", 1}}));
  // Two passes in five rows. With fewer rows than the window holds, all of them count.
  EXPECT_EQ(s.recent_pass_rate, 0.4f);
  ASSERT_EQ(s.rejects.size(), 3u);
  // The newest reject comes first, by position in the file and not by time text.
  EXPECT_EQ(s.rejects[0].time, rows[3].time);
  EXPECT_EQ(s.last, rows[4]);

  const Json j = day_summary_json(s);
  // The keys are compared in order, so the JSON type has to keep them as inserted.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "days", "total", "passed", "failed", "hours", "defects",
                                            "recent_pass_rate", "rejects", "last"}));
  EXPECT_EQ(j["date"], "2024-03-05");
  EXPECT_EQ(j["days"], Json::parse(R"(["2024-03-06","2024-03-05"])"));
  EXPECT_EQ(j["hours"][8].dump(), R"({"hour":8,"passed":2,"failed":1})");
  EXPECT_EQ(j["defects"][0].dump(), R"(["b",2])");
  // The rate is a float. Widened to double it would print as 0.4000000059604645, so the dump has
  // to use the shortest text for a float.
  EXPECT_EQ(dump_json(j["recent_pass_rate"]), "0.4");
  EXPECT_EQ(j["last"].dump(), R"({"time":"2024-03-05T08:20:00.000+01:00","part":"","verdict":"pass","defects":0,)"
                              R"("worst_score":0.0,"labels":[],"image":"","source":"","frame":0})");
}

TEST(InspectionReader, OnlyTheLatestRowsCountForTheRecentRateAndRejects) {
  std::vector<InspectionRow> rows;
  for (int i = 0; i < 50; ++i) rows.push_back(row_at("x", "fail"));
  // The last 100 rows begin with 25 rejects, so the recent rate is 75 in 100. The 50 rejects
  // before them do not lower it.
  for (int i = 0; i < 100; ++i) rows.push_back(row_at("x", i < 25 ? "fail" : "pass"));
  // The position goes into the frame, so the rows can be told apart below.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].frame = i;
  const DaySummary s = summarise_day_log(kDay, {}, rows);
  EXPECT_EQ(s.recent_pass_rate, 0.75f);
  // Of the 75 rejects only the newest 60 are kept, frames 74 down to 15.
  ASSERT_EQ(s.rejects.size(), 60u);
  EXPECT_EQ(s.rejects.front().frame, 74u);
  EXPECT_EQ(s.rejects.back().frame, 15u);
}

TEST_F(InspectionLog, ADayWithoutAFileSummarisesAsEmptyButListsTheOtherDays) {
  write_file(day_file_path(dir.path(), 2024y / March / 4), header() + "t,p,fail,0,0,,,s,1\n");
  write_file(day_file_path(dir.path(), kDay), header());
  // The first day has a file holding just the header, the second has no file. Both must give the
  // same empty summary.
  for (Date d : {kDay, 2024y / March / 1}) {
    const DaySummary s = inspection_day_summary(dir.path(), d);
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.hours.size(), 24u);
    EXPECT_TRUE(s.defects.empty());
    EXPECT_TRUE(s.rejects.empty());
    // No rate at all, rather than 0 or 100 percent, when there are no rows; in the JSON it becomes
    // null.
    EXPECT_FALSE(s.recent_pass_rate);
    EXPECT_FALSE(s.last);
    // The list comes from the folder, so the header-only day is in it and the requested 1 March is
    // not.
    EXPECT_EQ(s.days, (std::vector<Date>{kDay, 2024y / March / 4}));
    const Json j = day_summary_json(s);
    EXPECT_TRUE(j["recent_pass_rate"].is_null());
    EXPECT_TRUE(j["last"].is_null());
  }
  EXPECT_TRUE(inspection_day_summary(dir / "missing", kDay).days.empty());
  // Without a date: today's local date.
  EXPECT_EQ(inspection_day_summary(dir.path(), std::nullopt).date, local_date(system_clock::now()));
}

TEST(InspectionReader, PictureNamesMustStayInsideTheLogFolder) {
  const fs::path folder = "/data/inspection";
  for (const char* ok : {"images/2024-03-05/111530-250_SN_fail.jpg", "a.jpg", "images/./a.jpg"}) {
    SCOPED_TRACE(ok);
    // The name is joined on unchanged. Path comparison goes element by element, so the dot in
    // "images/./a.jpg" must still be there.
    EXPECT_EQ(inspection_picture_path(folder, ok), folder / ok);
  }
  // Refused by their text alone. Drive letters and backslashes are ordinary characters on Linux
  // but lead elsewhere on Windows. A dot is accepted in the middle of a name, but not at its
  // start.
  for (const char* bad : {"", "../x.jpg", "images/../../x.jpg", "/etc/passwd", "./a.jpg", "C:/x.jpg", "c:x.jpg",
                          "images\\..\\..\\x.jpg", ".."}) {
    SCOPED_TRACE(bad);
    try {
      inspection_picture_path(folder, bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("`{}` is not a picture of this inspection log", bad));
    }
  }
}

}  // namespace
}  // namespace zorq::io
