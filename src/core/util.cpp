#include "core/util.h"

#include <cstdint>
#include <istream>

#include <fmt/format.h>

namespace zorq {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian date of whole seconds since 1970 (negative counts as 0),
// over 400-year eras of 146097 days with the year starting in March.
Civil civil_from_seconds(int64_t secs) {
  if (secs < 0) secs = 0;
  const int64_t days = secs / 86400;
  const int64_t sod = secs % 86400;
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d, unsigned(sod / 3600), unsigned(sod % 3600 / 60), unsigned(sod % 60)};
}

int64_t whole_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string timestamp_text(int64_t secs) {
  const Civil c = civil_from_seconds(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string file_stamp_text(int64_t secs) {
  const Civil c = civil_from_seconds(secs);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Reads one record from `src` (get/peek/at_end); false when nothing is left.
template <class Source>
bool read_record(Source& src, std::vector<std::string>& fields) {
  fields.clear();
  if (src.at_end()) return false;
  fields.emplace_back();
  bool quoted = false;
  while (!src.at_end()) {
    const char c = src.get();
    if (c == '"') {
      if (quoted && src.next_is('"')) {
        src.get();
        fields.back() += '"';
      } else {
        quoted = !quoted;
      }
    } else if (quoted) {
      fields.back() += c;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      return true;
    } else if (c == '\r' && src.next_is('\n')) {
      src.get();
      return true;
    } else {
      fields.back() += c;
    }
  }
  return true;
}

struct ViewSource {
  std::string_view text;
  size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
  char get() { return text[pos++]; }
  bool next_is(char c) const { return pos < text.size() && text[pos] == c; }
};

struct StreamSource {
  std::streambuf* buf;
  using Traits = std::istream::traits_type;
  bool at_end() const { return buf == nullptr || Traits::eq_int_type(buf->sgetc(), Traits::eof()); }
  char get() { return Traits::to_char_type(buf->sbumpc()); }
  bool next_is(char c) const {
    const auto v = buf->sgetc();
    return !Traits::eq_int_type(v, Traits::eof()) && Traits::to_char_type(v) == c;
  }
};

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) { return timestamp_text(whole_seconds(time)); }
std::string utc_timestamp(std::chrono::sys_seconds time) { return timestamp_text(time.time_since_epoch().count()); }
std::string utc_file_stamp(std::chrono::system_clock::time_point time) {
  return file_stamp_text(whole_seconds(time));
}
std::string utc_file_stamp(std::chrono::sys_seconds time) { return file_stamp_text(time.time_since_epoch().count()); }

std::vector<std::string> parse_csv_line(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string csv_field(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_line(const std::vector<std::string>& fields) {
  if (fields.size() == 1 && fields[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += csv_field(fields[i]);
  }
  return out;
}

std::vector<std::vector<std::string>> read_csv_records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  ViewSource src{text};
  std::vector<std::string> fields;
  while (read_record(src, fields)) records.push_back(std::move(fields));
  return records;
}

bool CsvReader::next(std::vector<std::string>& fields) {
  StreamSource src{in_.rdbuf()};
  const bool got = read_record(src, fields);
  if (!got) in_.setstate(std::ios::eofbit);
  return got;
}

}  // namespace zorq
