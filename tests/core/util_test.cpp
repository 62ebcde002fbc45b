#include <gtest/gtest.h>

#include <sstream>

#include "core/util.h"

namespace zorq {
namespace {

using namespace std::chrono;
using Fields = std::vector<std::string>;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(UtcTime, TextsOfKnownTimes) {
  struct Case {
    sys_seconds time;
    const char* stamp;
    const char* file;
  };
  const Case cases[] = {
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "19700101-000000"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z", "20240229-235959"},
      {at(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05Z", "20250102-030405"},
      {at(2000, 2, 29, 12, 0, 0), "2000-02-29T12:00:00Z", "20000229-120000"},  // 400-year leap day
      {at(2100, 3, 1, 0, 0, 0), "2100-03-01T00:00:00Z", "21000301-000000"},    // 2100 is no leap year
      {at(1999, 12, 31, 23, 59, 59), "1999-12-31T23:59:59Z", "19991231-235959"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z", "99991231-235959"},
      {at(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z", "100000101-000000"},
      {at(32767, 7, 8, 9, 10, 11), "32767-07-08T09:10:11Z", "327670708-091011"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_timestamp(c.time), c.stamp);
    EXPECT_EQ(utc_file_stamp(c.time), c.file);
  }
}

TEST(UtcTime, EveryDayOfFourCenturiesMatchesTheCalendar) {
  // The library's calendar is an independent oracle for the civil-date conversion.
  for (sys_days d = sys_days{year{1970} / 1 / 1}; d < sys_days{year{2400} / 3 / 2}; d += days{1}) {
    const year_month_day ymd{d};
    const std::string want = std::to_string(int(ymd.year())) + "-" +
                             (unsigned(ymd.month()) < 10 ? "0" : "") + std::to_string(unsigned(ymd.month())) + "-" +
                             (unsigned(ymd.day()) < 10 ? "0" : "") + std::to_string(unsigned(ymd.day())) +
                             "T13:07:42Z";
    ASSERT_EQ(utc_timestamp(d + hours{13} + minutes{7} + seconds{42}), want);
  }
}

TEST(UtcTime, FractionsAreDroppedAndTimesBefore1970CountAsZero) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(utc_timestamp(epoch + milliseconds{999}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point{at(2024, 2, 29, 23, 59, 59)} + nanoseconds{999'999'999}),
            "2024-02-29T23:59:59Z");
  EXPECT_EQ(utc_timestamp(epoch - milliseconds{1}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(epoch - hours{24 * 400}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_file_stamp(epoch - seconds{1}), "19700101-000000");
  EXPECT_EQ(utc_timestamp(at(1969, 12, 31, 23, 59, 59)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(sys_seconds{seconds{std::numeric_limits<int64_t>::min()}}), "1970-01-01T00:00:00Z");
}

TEST(UtcTime, LargestSecondsCountDoesNotOverflow) {
  // 2^63-1 seconds lies in the year 292277026596.
  EXPECT_EQ(utc_timestamp(sys_seconds{seconds{std::numeric_limits<int64_t>::max()}}),
            "292277026596-12-04T15:30:07Z");
}

TEST(ParseCsvLine, Table) {
  struct Case {
    const char* line;
    Fields fields;
  };
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"", {""}},
      {"a,b,", {"a", "b", ""}},
      {",", {"", ""}},
      {"\"x, \"\"y\"\"\",z", {"x, \"y\"", "z"}},
      {" a , b ", {" a ", " b "}},
      {"ab\"c,d\"e", {"abc,de"}},
      {"a,\"b,c", {"a", "b,c"}},
      {"\"\"", {""}},
      {"\"\"\"\"", {"\""}},
      {"a\"\"b", {"ab"}},  // two quotes outside quotes open and close
      {"a\r", {"a\r"}},    // the caller strips line endings
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv_line(c.line), c.fields) << c.line;
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* field;
    const char* written;
  };
  const Case cases[] = {
      {"plain", "plain"},     {"", ""},
      {" spaced ", " spaced "}, {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""}, {"\"", "\"\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.field), c.written) << c.field;
  EXPECT_EQ(csv_line({"a", "b,c", ""}), "a,\"b,c\",");
  EXPECT_EQ(csv_line({""}), "\"\"");
  EXPECT_EQ(csv_line({"", ""}), ",");
}

const std::vector<Fields> kAwkwardRecords = {
    {"id", "name", "note"},
    {"1", "a,b", "say \"hi\""},
    {"2", "two\nlines", "crlf\r\ninside"},
    {"3", "lone\rcr", ""},
    {""},
    {"", ""},
    {"\"", "\"\"", ",\","},
    {" padded ", "\n", "\r"},
    {"last"},
};

std::string write_records(const std::vector<Fields>& records, const char* ending) {
  std::string text;
  for (const auto& r : records) text += csv_line(r) + ending;
  return text;
}

TEST(CsvRecords, WrittenRecordsReadBackUnchanged) {
  for (const char* ending : {"\n", "\r\n"}) {
    const std::string text = write_records(kAwkwardRecords, ending);
    EXPECT_EQ(read_csv_records(text), kAwkwardRecords) << "ending " << (ending[0] == '\r' ? "CRLF" : "LF");

    std::istringstream in(text);
    CsvReader reader(in);
    std::vector<Fields> streamed;
    Fields f;
    while (reader.next(f)) streamed.push_back(f);
    EXPECT_EQ(streamed, kAwkwardRecords);
    EXPECT_FALSE(reader.next(f));
  }
}

TEST(CsvRecords, LineEndingsAndEdges) {
  using Records = std::vector<Fields>;
  struct Case {
    const char* text;
    Records records;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {{"a"}}},
      {"a\n", {{"a"}}},
      {"a\r\nb\r\n", {{"a"}, {"b"}}},
      {"a\n\nb", {{"a"}, {""}, {"b"}}},  // a blank line is one empty field, as for one line
      {"\n", {{""}}},
      {"a\rb\n", {{"a\rb"}}},  // a lone CR is data
      {"\"x\ny\",z\nw", {{"x\ny", "z"}, {"w"}}},
      {"a,\"open\nstill,open", {{"a", "open\nstill,open"}}},  // unclosed quote keeps the rest
      {"\"a\"\"\nb\"", {{"a\"\nb"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_csv_records(c.text), c.records) << c.text;
}

TEST(CsvRecords, EachLineAgreesWithParseCsvLine) {
  const std::string text = "a,b,c\n\"x, \"\"y\"\"\",z\n ab\"c,d\"e \n,\n";
  std::istringstream lines(text);
  std::vector<Fields> per_line;
  for (std::string line; std::getline(lines, line);) per_line.push_back(parse_csv_line(line));
  EXPECT_EQ(read_csv_records(text), per_line);
}

}  // namespace
}  // namespace zorq
