#pragma once
// The inspection log: one CSV file per local calendar day with one row per part,
// the pictures of parts under images/YYYY-MM-DD, and the reading side (day lists,
// day summaries, safe picture lookup). No graph types here: the Inspection Log
// block feeds rows in and the commands read summaries out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/fileio.h"

namespace zorq::io {

using Date = std::chrono::year_month_day;
using Instant = std::chrono::system_clock::time_point;

// ---- local time ----

// The instant's calendar date in the computer's time zone.
Date local_date(Instant instant);
// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" in the computer's time zone (UTC as +00:00).
std::string local_time_text(Instant instant);
// "YYYY-MM-DD".
std::string format_date(Date date);

// ---- day files ----

struct InspectionRow {
  std::string time;
  std::string part;
  std::string verdict;
  uint32_t defects = 0;
  float worst_score = 0.0f;
  std::vector<std::string> labels;
  std::string image;
  std::string source;
  uint64_t frame = 0;

  bool operator==(const InspectionRow&) const = default;
};

inline constexpr std::string_view kInspectionHeader =
    "time,part,verdict,defects,worst_score,labels,image,source,frame";

// folder / "inspection-YYYY-MM-DD.csv"
std::filesystem::path day_file_path(const std::filesystem::path& folder, Date date);

// One text field of a day file. A text a spreadsheet would take for a formula
// (first character = + - @ tab or CR) gets a leading apostrophe, and so does one
// that already begins with an apostrophe, so the reader can strip exactly one;
// then it is quoted as CSV when it holds a comma, quote, CR or LF.
std::string quote_csv_field(std::string_view text);
// The reader's half: one leading apostrophe removed.
std::string unguard_csv_field(std::string text);

// The row as written, with its line feed.
std::string format_day_row(const InspectionRow& row);
// A row from the fields of one CSV record; nothing when it has fewer than nine.
std::optional<InspectionRow> parse_day_fields(std::vector<std::string> fields);
// A row from one line of a day file.
std::optional<InspectionRow> parse_day_row(std::string_view line);

// A day file larger than this is refused, not read (millions of rows).
inline constexpr uint64_t DAY_FILE_LIMIT = 1ull << 30;

// The rows of a date's day file in file order; no rows when the file does not exist;
// Error "cannot read {path}" when it cannot be read, is no regular file or is not UTF-8.
std::vector<InspectionRow> read_day_rows(const std::filesystem::path& folder, Date date);

// Appends rows to the day file of each row's local date, opening the next day's
// file at the first row after midnight. Other programs may read, write or delete
// the file meanwhile; every row reaches the file before append returns.
class DayLog {
 public:
  explicit DayLog(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const noexcept { return folder_; }
  std::optional<Date> open_date() const noexcept { return file_.is_open() ? open_date_ : std::nullopt; }
  void close() noexcept;

 private:
  friend void open_day_log(DayLog& log, Instant instant, const InspectionRow& row);
  void open(Date date);

  std::filesystem::path folder_;
  AppendFile file_;
  std::optional<Date> open_date_;
  // The file was empty when opened and has not got its header yet.
  bool header_owed_ = false;
};

// Appends `row` to the file of `instant`'s local date. Errors: "cannot open {path}"
// when the file cannot be opened or created; "cannot write {path}" when the row
// cannot be written.
void open_day_log(DayLog& log, Instant instant, const InspectionRow& row);

// ---- rows from verdict events ----

// The event data's "part" when it is a string, else "{source}#{frame}".
std::string inspection_part_id(const nlohmann::ordered_json& data, std::string_view source, uint64_t frame);
// The string elements of the data's "labels" array, in order.
std::vector<std::string> inspection_labels(const nlohmann::ordered_json& data);
// A row for a "pass" or "fail" event: `defects` when a non-negative whole number
// (else the number of labels), `worst_score` when any number (else 0).
InspectionRow inspection_row_from_event(std::string time, std::string_view kind,
                                        const nlohmann::ordered_json& data, std::string_view source,
                                        uint64_t frame, std::string image);

// ---- pictures ----

// The first 60 characters of a part id, each one that is not an ASCII letter,
// digit or "-" replaced by "_": safe as part of a file name.
std::string safe_part_name(std::string_view part);
// "HHMMSS-mmm_{safe part}_{safe verdict}.jpg", local time.
std::string inspection_picture_name(Instant instant, std::string_view part, std::string_view verdict);
// "images/YYYY-MM-DD/{picture name}" relative to the log folder.
std::filesystem::path inspection_picture_relpath(Instant instant, std::string_view part, std::string_view verdict);
// Writes the JPEG bytes under the folder (creating the picture's folder; whole file
// or nothing) and returns the row's image text, "/" separated. Errors:
// "cannot create {full path}" and "cannot write {full path}".
std::string save_inspection_picture(const std::filesystem::path& folder, const std::filesystem::path& relpath,
                                    std::string_view jpeg);

// ---- running tally (status line) ----

struct LastReject {
  std::string time;    // as shown: HH:MM when the time text allows it
  std::string labels;  // joined with ", "
};

struct InspectionTally {
  Date date{};
  uint32_t passed = 0;
  uint32_t failed = 0;
  std::optional<LastReject> last_reject;
};

// Characters 11 to 15 of a row time ("HH:MM"), or the whole text when it is too short.
std::string shown_reject_time(std::string_view time);
InspectionTally tally_from_rows(Date date, const std::vector<InspectionRow>& rows);
// Counts a row made on `date`; a new date starts the tally afresh.
void tally_add(InspectionTally& tally, Date date, const InspectionRow& row);
// "Today {} parts · {:.1}% pass · {} rejected{}" ("1 part" for one).
std::string inspection_status_text(const InspectionTally& tally);

// ---- reading side ----

struct HourTally {
  uint32_t hour = 0;
  uint32_t passed = 0;
  uint32_t failed = 0;
  bool operator==(const HourTally&) const = default;
};

struct DaySummary {
  Date date{};
  std::vector<Date> days;
  uint32_t total = 0;
  uint32_t passed = 0;
  uint32_t failed = 0;
  std::vector<HourTally> hours;  // 24 entries
  std::vector<std::pair<std::string, uint32_t>> defects;
  std::optional<float> recent_pass_rate;
  std::vector<InspectionRow> rejects;  // newest first
  std::optional<InspectionRow> last;
};

// The dates of the folder's day files, newest first; empty when it cannot be listed.
std::vector<Date> list_log_days(const std::filesystem::path& folder);
// The date of a day-file entry ("inspection-YYYY-MM-DD.csv"), else nothing.
std::optional<Date> inspection_day_files(const std::filesystem::directory_entry& entry);
// Error "`{}` is not a date (YYYY-MM-DD)".
Date parse_log_date(std::string_view text);
// The hour as written in an RFC 3339 date-time (T, t or a space between date and
// time; fraction and offset or Z read); nothing when it does not parse.
std::optional<unsigned> rfc3339_hour(std::string_view text);

DaySummary summarise_day_log(Date date, const std::vector<Date>& days, const std::vector<InspectionRow>& rows);
// The summary of `date` (today, local time, when none) from the folder.
DaySummary inspection_day_summary(const std::filesystem::path& folder, std::optional<Date> date);

// folder / name for a picture name of this log; Error "`{}` is not a picture of this
// inspection log" when the name is empty, absolute or would leave the folder.
std::filesystem::path inspection_picture_path(const std::filesystem::path& folder, std::string_view name);

// JSON forms for the commands (keys in the listed order; floats widened from 32 bits).
nlohmann::ordered_json inspection_row_json(const InspectionRow& row);
nlohmann::ordered_json day_summary_json(const DaySummary& summary);

}  // namespace zorq::io
