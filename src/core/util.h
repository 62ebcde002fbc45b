#pragma once
// Small shared helpers: UTC time texts for records and file names, and CSV fields.
#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace zorq {

// "2024-02-29T23:59:59Z": whole seconds, UTC; times before 1970 give 1970-01-01T00:00:00Z.
std::string utc_timestamp(std::chrono::system_clock::time_point time);
std::string utc_timestamp(std::chrono::sys_seconds time);

// "20250102-030405" for file and folder names; same rules as utc_timestamp.
std::string utc_file_stamp(std::chrono::system_clock::time_point time);
std::string utc_file_stamp(std::chrono::sys_seconds time);

// One CSV line (without its line ending) split at commas outside double quotes.
// A quote toggles quoting anywhere in a field, "" inside quotes is one quote,
// nothing is trimmed, an empty line gives one empty field.
std::vector<std::string> parse_csv_line(std::string_view line);

// A field as a writer puts it: quoted, with inner quotes doubled, when it holds a
// comma, a double quote, CR or LF; otherwise unchanged.
std::string csv_field(std::string_view field);

// The fields joined by commas, without a line ending. A record of one empty field
// is written as "" so that it never looks like a blank line.
std::string csv_line(const std::vector<std::string>& fields);

// Splits CSV text into records. Quoted fields may span line breaks (kept as they
// are); outside quotes a record ends at LF or CRLF. Every line, a blank one too,
// is a record (a blank line gives one empty field); a final line ending adds no
// record. An unclosed quote keeps the rest of the text in the last field.
std::vector<std::vector<std::string>> read_csv_records(std::string_view text);

// The same records read one at a time from a stream.
class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : in_(in) {}
  // Fills `fields` with the next record; false at the end of the stream.
  bool next(std::vector<std::string>& fields);

 private:
  std::istream& in_;
};

}  // namespace zorq
