/*
 * Splits a dropped URI list into lines and turns each file URI on this machine into a plain path,
 * with hex_value reading the percent escapes; a line that does not fit is left out by itself, so
 * the rest of the list still counts.
 */
#include "shell/window.h"

namespace zorq::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(const std::string& uri_list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < uri_list.size()) {
    size_t end = uri_list.find('\n', start);
    if (end == std::string::npos) end = uri_list.size();
    std::string line = uri_list.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    constexpr std::string_view scheme = "file://";
    if (line.compare(0, scheme.size(), scheme) != 0) continue;
    std::string rest = line.substr(scheme.size());
    // "file:///path" or "file://localhost/path"; another host is not a local file.
    if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
    if (rest.empty() || rest[0] != '/') continue;
    std::string path;
    bool ok = true;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        // An escape cut short by the end of the line reads as -1, as a wrong digit does, and the
        // whole line is dropped.
        const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          ok = false;
          break;
        }
        // "%41" gives 4 * 16 + 1 = 65, the letter A. Bytes are added one by one, so a UTF-8
        // character written as several escapes comes together again.
        path += char(hi * 16 + lo);
        i += 2;
      } else {
        path += rest[i];
      }
    }
    // A decoded "%00" would end the path early in any call that takes a C string.
    if (ok && path.find('\0') == std::string::npos) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace zorq::shell
