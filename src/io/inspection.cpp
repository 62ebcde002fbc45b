/*
 * Keeps a daily CSV log of inspection verdicts with their pictures, and reads it back as tallies,
 * day summaries and JSON. A verdict event becomes an InspectionRow, open_day_log appends it to the
 * file of its local date, and read_day_rows turns that file into rows again for tally_from_rows
 * and summarise_day_log. Writer and reader share one column order, one quoting rule and one fixed
 * time form, so a change to any of them must be made on both sides. A row counts as rejected
 * exactly when its verdict is "fail"; every other verdict counts as passed. DayLog holds the state
 * between writes: the open file, its date and whether the header is still to be written.
 */
#include "io/inspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <map>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"
#include "core/util.h"

namespace zorq::io {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The date, clock time and offset of one conversion, so that they agree with each other around
// midnight and clock changes.
struct LocalParts {
  Date date;
  int hour, minute, second, milli;
  long offset;  // seconds east of UTC
};

// Splits an instant into whole seconds for localtime_r and the milliseconds that it cannot carry.
LocalParts local_parts(Instant instant) {
  const int64_t ms = floor<milliseconds>(instant).time_since_epoch().count();
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  // Division rounds towards zero, so an instant before 1970 leaves a negative remainder. For -1
  // ms, secs is 0 and milli -1; the correction gives second -1 and 999 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  ::tzset();  // follow changes of TZ while running
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) {
    // Out of the calendar's range: fall back to UTC arithmetic.
    const sys_days midnight = floor<days>(sys_seconds(seconds(secs)));
    // The floor to days keeps the time of day between 0 and 86399 even before 1970: second -1
    // belongs to the previous day and reads 23:59:59.
    const auto tod = seconds(secs) - midnight.time_since_epoch();
    return {Date(midnight), int(tod.count() / 3600), int(tod.count() / 60 % 60), int(tod.count() % 60), int(milli), 0};
  }
  return {Date(year(tm.tm_year + 1900), month(unsigned(tm.tm_mon + 1)), day(unsigned(tm.tm_mday))),
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          int(milli),
          tm.tm_gmtoff};
}

// Whether cutting before byte i leaves UTF-8 characters whole: bytes of the form 10xxxxxx continue
// a character. The end of the text and anything past it count as boundaries.
bool is_char_boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// False for empty text, so a missing number is not taken for zero by parse_unsigned.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits with an optional leading "+"; nothing on overflow or anything else.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  T value{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports a value too large for T as an error, so for uint32_t the text "4294967296"
  // gives nothing instead of wrapping to 0.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

// Reads the sign by hand because from_chars takes no leading "+". The whole text must be a number;
// an out-of-range one still yields a value.
std::optional<float> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars would itself accept a "-", so without this check "+-1" or "--1" would pass as a
  // number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  float value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (p != s.data() + s.size()) return std::nullopt;
    // Too large or too small for a float: infinity or zero, as the nearest value.
    double d = 0;
    // from_chars leaves the value untouched when out of range, so the wider double tells the two
    // cases apart: "1e50" is above 1 and becomes infinity, "1e-50" becomes zero.
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    bool huge;
    if (r.ec == std::errc()) {
      huge = std::fabs(d) > 1.0;
    } else {
      // Out of range even for a double, so the exponent's sign decides: "1e999" is huge, "1e-999"
      // is zero.
      const auto e = s.find_first_of("eE");
      huge = e == std::string_view::npos || e + 1 >= s.size() || s[e + 1] != '-';
    }
    value = huge ? HUGE_VALF : 0.0f;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Narrows with the limits checked first, since converting a finite double beyond float's range is
// undefined in C++. Such values become infinity of the same sign.
float to_f32(double d) {
  if (std::isnan(d)) return NAN;
  if (std::fabs(d) > FLT_MAX) return d > 0 ? HUGE_VALF : -HUGE_VALF;
  return static_cast<float>(d);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Checks against the real calendar, leap years included: 2024-02-29 is in range, 2023-02-29 is
// not.
bool days_in_range(int y, unsigned m, unsigned d) { return Date(year(y), month(m), day(d)).ok(); }

// "%Y-%m-%d": 1 to 4 year digits, 1 or 2 month and day digits, a real date, nothing after.
std::optional<Date> try_parse_date(std::string_view text, const char** why) {
  // Takes at most max_digits digits off the front of s, which also keeps the sum far from
  // overflow. With "12024-01-01" the year stops at 1202 and the next character, 4, then fails as
  // the separator.
  auto number = [&](std::string_view& s, size_t max_digits, unsigned& out) {
    size_t n = 0;
    out = 0;
    while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') out = out * 10 + unsigned(s[n++] - '0');
    if (n == 0) {
      *why = s.empty() ? "premature end of input" : "input contains invalid characters";
      return false;
    }
    s.remove_prefix(n);
    return true;
  };
  auto literal = [&](std::string_view& s, char c) {
    if (s.empty()) {
      *why = "premature end of input";
      return false;
    }
    if (s.front() != c) {
      *why = "input contains invalid characters";
      return false;
    }
    s.remove_prefix(1);
    return true;
  };
  std::string_view s = text;
  unsigned y, m, d;
  // The order of the calls matters: each one consumes its part of s, and the first failure stops
  // the chain with its reason in *why. On success *why is left alone.
  if (!number(s, 4, y) || !literal(s, '-') || !number(s, 2, m) || !literal(s, '-') || !number(s, 2, d))
    return std::nullopt;
  if (!s.empty()) {
    *why = "trailing input";
    return std::nullopt;
  }
  if (!days_in_range(int(y), m, d)) {
    *why = "input is out of range";
    return std::nullopt;
  }
  return Date(year(int(y)), month(m), day(d));
}

// The text's lines without their line feeds; nothing after a final one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// An odd number of quotes leaves a quoted field open at the line's end ("" counts twice).
bool odd_quotes(std::string_view line) { return std::count(line.begin(), line.end(), '"') % 2 == 1; }

// Whether the line begins as the writer begins every row: its time in the fixed form
// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" (never quoted) and a comma.
bool starts_row(std::string_view line) {
  // A pattern, not a time: "0" stands for any digit, "+" for either sign, and every other
  // character for itself. It must match what local_time_text writes, or read_day_rows can no
  // longer tell where a cut-off row ends.
  constexpr std::string_view form = "0000-00-00T00:00:00.000+00:00,";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = line[i];
    const bool ok = form[i] == '0' ? c >= '0' && c <= '9' : form[i] == '+' ? c == '+' || c == '-' : c == form[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- local time ----

Date local_date(Instant instant) { return local_parts(instant).date; }

std::string format_date(Date date) {
  return fmt::format("{:04}-{:02}-{:02}", int(date.year()), unsigned(date.month()), unsigned(date.day()));
}

// Writes the fixed-width RFC 3339 form that starts_row, rfc3339_hour and shown_reject_time rely
// on.
std::string local_time_text(Instant instant) {
  const LocalParts p = local_parts(instant);
  const long off = p.offset;
  // The sign is written separately, so hours and minutes come from the absolute offset: -12600
  // seconds is 210 minutes and reads "-03:30".
  const long abs_min = (off < 0 ? -off : off) / 60;
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", format_date(p.date), p.hour, p.minute, p.second,
                     p.milli, off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

// ---- day files ----

fs::path day_file_path(const fs::path& folder, Date date) {
  return folder / fmt::format("inspection-{}.csv", format_date(date));
}

// Puts an apostrophe before text whose first character could make a spreadsheet treat the cell as
// a formula. A leading apostrophe is guarded as well, so that unguard_csv_field can undo it: "'a"
// is stored as "''a" and comes back as "'a".
std::string quote_csv_field(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r'").find(text.front()) != std::string_view::npos) {
    std::string guarded = "'";
    guarded += text;
    return csv_field(guarded);
  }
  return csv_field(text);
}

std::string unguard_csv_field(std::string text) {
  if (!text.empty() && text.front() == '\'') text.erase(0, 1);
  return text;
}

// The column order is the one parse_day_fields reads by index. The time starts with a digit, so it
// gets no guard, and the score keeps three decimals.
std::string format_day_row(const InspectionRow& row) {
  return fmt::format("{},{},{},{},{:.3f},{},{},{},{}\n", quote_csv_field(row.time), quote_csv_field(row.part),
                     quote_csv_field(row.verdict), row.defects, row.worst_score,
                     quote_csv_field(join(row.labels, ";")), quote_csv_field(row.image),
                     quote_csv_field(row.source), row.frame);
}

// Fewer than nine fields is no row; further ones are ignored. Numbers that do not parse become 0
// rather than costing the whole row.
std::optional<InspectionRow> parse_day_fields(std::vector<std::string> f) {
  if (f.size() < 9) return std::nullopt;
  InspectionRow row;
  row.time = unguard_csv_field(std::move(f[0]));
  row.part = unguard_csv_field(std::move(f[1]));
  row.verdict = unguard_csv_field(std::move(f[2]));
  row.defects = parse_unsigned<uint32_t>(f[3]).value_or(0);
  row.worst_score = parse_float(f[4]).value_or(0.0f);
  const std::string labels = unguard_csv_field(std::move(f[5]));
  size_t start = 0;
  // Empty pieces are dropped, so "a;;b" gives two labels and an empty field gives none, not one
  // empty label.
  while (start <= labels.size()) {
    size_t end = labels.find(';', start);
    if (end == std::string::npos) end = labels.size();
    if (end > start) row.labels.push_back(labels.substr(start, end - start));
    start = end + 1;
  }
  row.image = unguard_csv_field(std::move(f[6]));
  row.source = unguard_csv_field(std::move(f[7]));
  row.frame = parse_unsigned<uint64_t>(f[8]).value_or(0);
  return row;
}

std::optional<InspectionRow> parse_day_row(std::string_view line) { return parse_day_fields(parse_csv_line(line)); }

// A day without a file is an empty day, while any other trouble in reading it is thrown. Rows come
// back in file order, which the summary takes as oldest first.
std::vector<InspectionRow> read_day_rows(const fs::path& folder, Date date) {
  const fs::path path = day_file_path(folder, date);
  struct stat st {};
  // Only a missing file ends here; other stat failures go on to the read below, which reports
  // them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  // Only a regular file, and never all of memory: the folder is the user's choice.
  const std::string text = context_cannot_read(path, [&] { return read_file_bytes(path, DAY_FILE_LIMIT); });
  if (!valid_utf8(text))
    throw Error("cannot read " + display_path(path), Error("stream did not contain valid UTF-8"));
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<InspectionRow> rows;
  auto add = [&](std::string_view record) {
    // Drops the carriage return of a file saved with CRLF line ends, which would otherwise stick
    // to the frame number and make it parse as 0.
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (auto row = parse_day_row(record)) rows.push_back(std::move(*row));
  };
  // The first line is the header, whatever it holds.
  for (size_t i = 1; i < lines.size();) {
    if (!odd_quotes(lines[i])) {
      add(lines[i++]);
      continue;
    }
    // A quoted field (a part id with a line break) runs on to the line that closes it. One
    // still open at the next row's start or at the end of the file belongs to a row cut short
    // by a full disk or a crash: that row is skipped, since what is left of it cannot be
    // trusted (a garbled verdict would count as a pass), and reading goes on with the line
    // after it.
    std::string record(lines[i]);
    size_t next = i + 1;
    bool closed = false;
    // The next row's start is tested before a line is joined, so a cut-off row cannot swallow the
    // good one after it. When a line closes the quote, next has already moved past it.
    for (; next < lines.size() && !starts_row(lines[next]) && !closed; ++next) {
      record += '\n';
      record += lines[next];
      closed = odd_quotes(lines[next]);
    }
    if (!closed) {
      // Moves on by one line only, so the lines gathered in the failed attempt are looked at again
      // as possible rows.
      ++i;
      continue;
    }
    add(record);
    i = next;
  }
  return rows;
}

void DayLog::close() noexcept {
  file_.close();
  open_date_.reset();
  header_owed_ = false;
}

// Closes first, so if opening the new file throws, the log is left closed and without a date, and
// the next row tries again.
void DayLog::open(Date date) {
  close();
  AppendFile file(day_file_path(folder_, date));
  // Only an empty file gets a header; one that already has content, for instance after a restart,
  // is simply continued.
  header_owed_ = file.size() == 0;
  file_ = std::move(file);
  open_date_ = date;
}

// Appends one row, first switching to the file of the instant's local date when none is open, the
// day has changed or the file was deleted.
void open_day_log(DayLog& log, Instant instant, const InspectionRow& row) {
  const Date date = local_date(instant);
  // A day file deleted meanwhile is started again rather than written where nobody sees it.
  if (!log.file_.is_open() || log.open_date_ != date || log.file_.deleted()) log.open(date);
  std::string bytes;
  if (log.header_owed_) {
    bytes += kInspectionHeader;
    bytes += '\n';
  }
  bytes += format_day_row(row);
  // One write per row, so readers see whole rows; a failed one leaves the file as it was.
  log.file_.append(bytes);
  // Cleared only after the append has succeeded; if it throws, the header is still owed and goes
  // out with the next row.
  log.header_owed_ = false;
}

// ---- rows from verdict events ----

std::string inspection_part_id(const Json& data, std::string_view source, uint64_t frame) {
  if (data.is_object()) {
    auto it = data.find("part");
    if (it != data.end() && it->is_string()) return it->get<std::string>();
  }
  return fmt::format("{}#{}", source, frame);
}

std::vector<std::string> inspection_labels(const Json& data) {
  std::vector<std::string> labels;
  if (!data.is_object()) return labels;
  auto it = data.find("labels");
  if (it == data.end() || !it->is_array()) return labels;
  for (const auto& v : *it)
    if (v.is_string()) labels.push_back(v.get<std::string>());
  return labels;
}

// The number of labels is the defect count unless the event carries a whole, non-negative
// "defects", which then wins. Both are capped at the 32-bit limit instead of wrapping; a negative
// or fractional "defects" is ignored.
InspectionRow inspection_row_from_event(std::string time, std::string_view kind, const Json& data,
                                        std::string_view source, uint64_t frame, std::string image) {
  InspectionRow row;
  row.time = std::move(time);
  row.part = inspection_part_id(data, source, frame);
  row.verdict = std::string(kind);
  row.labels = inspection_labels(data);
  row.defects = static_cast<uint32_t>(std::min<size_t>(row.labels.size(), UINT32_MAX));
  if (data.is_object()) {
    if (auto it = data.find("defects"); it != data.end()) {
      if (it->is_number_unsigned())
        row.defects = static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), UINT32_MAX));
      else if (it->is_number_integer() && it->get<int64_t>() >= 0)
        row.defects = static_cast<uint32_t>(std::min<int64_t>(it->get<int64_t>(), UINT32_MAX));
    }
    if (auto it = data.find("worst_score"); it != data.end() && it->is_number())
      row.worst_score = to_f32(it->get<double>());
  }
  row.image = std::move(image);
  row.source = std::string(source);
  row.frame = frame;
  return row;
}

// ---- pictures ----

std::string safe_part_name(std::string_view part) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < part.size() && chars < 60; ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if ((c & 0xC0) == 0x80) continue;  // rest of a multi-byte character
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? char(c) : '_';
    ++chars;
  }
  return out;
}

// Starts with the local time, so a day's names sort by time: 13:45:07.042 gives "134507-042_",
// then part and verdict.
std::string inspection_picture_name(Instant instant, std::string_view part, std::string_view verdict) {
  const LocalParts p = local_parts(instant);
  return fmt::format("{:02}{:02}{:02}-{:03}_{}_{}.jpg", p.hour, p.minute, p.second, p.milli, safe_part_name(part),
                     safe_part_name(verdict));
}

fs::path inspection_picture_relpath(Instant instant, std::string_view part, std::string_view verdict) {
  return fs::path("images") / format_date(local_date(instant)) / inspection_picture_name(instant, part, verdict);
}

std::string save_inspection_picture(const fs::path& folder, const fs::path& relpath, std::string_view jpeg) {
  const std::string rel = relpath.generic_string();
  // Goes through the same check as reading a picture, so nothing is saved under a name that would
  // later be refused.
  const fs::path full = inspection_picture_path(folder, rel);
  std::error_code ec;
  fs::create_directories(full.parent_path(), ec);
  if (ec) throw Error("cannot create " + display_path(full), Error(ec.message()));
  write_file_atomic(full, jpeg);
  // Returned only once the picture is written; the "/" separators are kept whatever the platform.
  return rel;
}

// ---- running tally ----

std::string shown_reject_time(std::string_view time) {
  if (time.size() >= 16 && is_char_boundary(time, 11) && is_char_boundary(time, 16))
    return std::string(time.substr(11, 5));
  return std::string(time);
}

InspectionTally tally_from_rows(Date date, const std::vector<InspectionRow>& rows) {
  InspectionTally tally;
  // Set before the rows are added, so a day without rows still carries its date.
  tally.date = date;
  for (const auto& row : rows) tally_add(tally, date, row);
  return tally;
}

void tally_add(InspectionTally& tally, Date date, const InspectionRow& row) {
  // A row of another date starts the tally afresh, which is how the counts return to zero at
  // midnight.
  if (tally.date != date) tally = InspectionTally{date, 0, 0, std::nullopt};
  if (row.verdict == "fail") {
    ++tally.failed;
    tally.last_reject = LastReject{shown_reject_time(row.time), join(row.labels, ", ")};
  } else {
    ++tally.passed;
  }
}

std::string inspection_status_text(const InspectionTally& tally) {
  const uint64_t total = uint64_t(tally.passed) + tally.failed;
  // No parts yet reads as 100% and avoids a division by zero; 3 passed and 1 failed read "75.0%".
  const double rate = total == 0 ? 100.0 : double(tally.passed) * 100.0 / double(total);
  std::string suffix;
  if (tally.last_reject) {
    suffix = tally.last_reject->labels.empty()
                 ? fmt::format(" · last reject {}", tally.last_reject->time)
                 : fmt::format(" · last reject {} ({})", tally.last_reject->time, tally.last_reject->labels);
  }
  return fmt::format("Today {} · {:.1f}% pass · {} rejected{}", count_text(total, "part", "parts"), rate, tally.failed,
                     suffix);
}

// ---- reading side ----

std::optional<Date> inspection_day_files(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  constexpr std::string_view prefix = "inspection-", suffix = ".csv";
  // Prefix and suffix take 15 characters together, so the length check keeps the subtraction below
  // from going under zero.
  if (name.size() <= 14 || !valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  const char* why = nullptr;
  return try_parse_date(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()),
                        &why);
}

// Newest day first. A folder that cannot be opened gives an empty list, and an error on the way
// keeps the days found so far.
std::vector<Date> list_log_days(const fs::path& folder) {
  std::vector<Date> days;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return days;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto d = inspection_day_files(*it)) days.push_back(*d);
  }
  std::sort(days.begin(), days.end(), std::greater<>());
  // Month and day may have one digit, so "inspection-2024-5-1.csv" and "inspection-2024-05-01.csv"
  // name the same day. Sorting has put such twins side by side, as unique needs.
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

Date parse_log_date(std::string_view text) {
  const char* why = "input contains invalid characters";
  if (auto d = try_parse_date(text, &why)) return *d;
  throw Error(fmt::format("`{}` is not a date (YYYY-MM-DD)", text), Error(why));
}

// Checks the whole timestamp, offset included, but returns the hour as written, without converting
// to UTC: "2024-05-01T23:10:00+02:00" gives 23.
std::optional<unsigned> rfc3339_hour(std::string_view s) {
  auto num = [&](size_t pos, size_t len, unsigned& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + unsigned(s[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, se;
  // The length test comes before the first direct index, so every fixed position up to 18 can be
  // read below.
  if (!num(0, 4, y) || s.size() < 19 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) return {};
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return {};
  if (!num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) return {};
  // Second 60 is allowed, as RFC 3339 has it for leap seconds.
  if (!days_in_range(int(y), mo, d) || h > 23 || mi > 59 || se > 60) return {};
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return {};
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return {};
    // Sign, two digits, colon and two digits; anything after them fails the end check below.
    i += 6;
  } else {
    return {};
  }
  if (i != s.size()) return {};
  return h;
}

DaySummary summarise_day_log(Date date, const std::vector<Date>& days, const std::vector<InspectionRow>& rows) {
  DaySummary s;
  s.date = date;
  s.days = days;
  s.hours.resize(24);
  for (unsigned h = 0; h < 24; ++h) s.hours[h].hour = h;
  std::map<std::string, uint32_t> defects;
  for (const auto& row : rows) {
    // A row whose time cannot be read is counted under hour 0, so the hours still add up to the
    // total.
    HourTally& hour = s.hours[rfc3339_hour(row.time).value_or(0)];
    if (row.verdict == "fail") {
      ++hour.failed;
      ++s.failed;
      if (row.labels.empty()) ++defects["(unlabelled)"];
      // Counts labels, not parts: a reject with two labels adds to both, so these counts can
      // exceed the number of failed parts.
      for (const auto& label : row.labels) ++defects[label];
    } else {
      ++hour.passed;
    }
  }
  s.defects.assign(defects.begin(), defects.end());
  // The map delivers labels in byte order and the stable sort keeps that order among equal counts,
  // so the list does not change from one call to the next.
  std::stable_sort(s.defects.begin(), s.defects.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  s.total = static_cast<uint32_t>(rows.size());
  s.passed = s.total - s.failed;
  if (!rows.empty()) {
    // Looks at the last 100 rows, or all when there are fewer: with 250 rows, 97 passes among the
    // last 100 give 0.97.
    const size_t n = std::min<size_t>(100, rows.size());
    const auto recent = std::count_if(rows.end() - static_cast<std::ptrdiff_t>(n), rows.end(),
                                      [](const InspectionRow& r) { return r.verdict != "fail"; });
    s.recent_pass_rate = float(recent) / float(n);
    s.last = rows.back();
  }
  // Walks backwards, so the list holds the newest rejects first and stops at 60.
  for (auto it = rows.rbegin(); it != rows.rend() && s.rejects.size() < 60; ++it)
    if (it->verdict == "fail") s.rejects.push_back(*it);
  return s;
}

// Without a date it takes today in local time. The list of days covers the whole folder, whichever
// day is asked for.
DaySummary inspection_day_summary(const fs::path& folder, std::optional<Date> date) {
  const Date day = date.value_or(local_date(system_clock::now()));
  auto rows = read_day_rows(folder, day);
  return summarise_day_log(day, list_log_days(folder), rows);
}

// Turns a picture name into a path under the folder and throws for names that could lead
// elsewhere. It looks at the text alone and does not ask whether the picture exists.
fs::path inspection_picture_path(const fs::path& folder, std::string_view name) {
  auto refuse = [&] { return Error(fmt::format("`{}` is not a picture of this inspection log", name)); };
  // Backslashes and drive prefixes are refused too, so a name means the same on every system.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    throw refuse();
  const fs::path rel{std::string(name)};
  // Joining a path with an absolute one discards the left side, so such a name would ignore the
  // folder.
  if (rel.is_absolute() || rel.has_root_path()) throw refuse();
  bool first = true;
  for (const auto& part : rel) {
    const std::string p = part.string();
    // ".." is refused at any depth, even where it would stay inside, as in "images/../x.jpg"; "."
    // only at the front.
    if (p == ".." || (first && p == ".")) throw refuse();
    if (first && p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) throw refuse();
    first = false;
  }
  return folder / rel;
}

Json inspection_row_json(const InspectionRow& row) {
  Json j = Json::object();
  j["time"] = row.time;
  j["part"] = row.part;
  j["verdict"] = row.verdict;
  j["defects"] = row.defects;
  j["worst_score"] = json_f32(row.worst_score);
  j["labels"] = row.labels;
  j["image"] = row.image;
  j["source"] = row.source;
  j["frame"] = row.frame;
  return j;
}

// "recent_pass_rate" and "last" are null for a day without rows, so a reader can tell no data from
// a rate of zero.
Json day_summary_json(const DaySummary& s) {
  Json j = Json::object();
  j["date"] = format_date(s.date);
  Json days = Json::array();
  for (const auto& d : s.days) days.push_back(format_date(d));
  j["days"] = std::move(days);
  j["total"] = s.total;
  j["passed"] = s.passed;
  j["failed"] = s.failed;
  Json hours = Json::array();
  for (const auto& h : s.hours) hours.push_back(Json{{"hour", h.hour}, {"passed", h.passed}, {"failed", h.failed}});
  j["hours"] = std::move(hours);
  Json defects = Json::array();
  // Pairs in an array, not an object keyed by label, so the order by count is kept.
  for (const auto& [label, count] : s.defects) defects.push_back(Json::array({label, count}));
  j["defects"] = std::move(defects);
  j["recent_pass_rate"] = s.recent_pass_rate ? json_f32(*s.recent_pass_rate) : Json(nullptr);
  Json rejects = Json::array();
  for (const auto& r : s.rejects) rejects.push_back(inspection_row_json(r));
  j["rejects"] = std::move(rejects);
  j["last"] = s.last ? inspection_row_json(*s.last) : Json(nullptr);
  return j;
}

}  // namespace zorq::io
