/*
 * Finds the class names that belong to a YOLO folder and reads the numbers out of a label line.
 * yolo_class_names tries the folder and then its parent, and the position of a name in its result
 * is the class number that label lines refer to. parse_number_fields splits at Unicode white space
 * and lets is_number_word decide which words reach strtof. Read errors turn into absent values, so
 * a caller gets an empty list and no exception for a bad names file.
 */
#include "datasets/yolo_names.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"

namespace zorq::datasets {

namespace {

// Names files are tiny; anything this large is not one.
constexpr uint64_t NAMES_LIMIT = 16ull << 20;

std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  try {
    std::string text = read_file_bytes(path, NAMES_LIMIT);
    if (!valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Unlike a plain getline loop, this also yields the empty piece after a final line feed, and one
  // empty line for empty text. The callers here skip blank lines or stop at them.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// Leading Unicode white space removed.
std::string_view trim_start(std::string_view s) {
  // The trimmed view points into s, so the distance between the two data pointers is the number of
  // leading bytes to drop.
  const std::string_view t = trim_unicode(s);
  return t.empty() ? t : s.substr(static_cast<size_t>(t.data() - s.data()));
}

std::string unquote(std::string_view item) {
  // White space goes first, so that the quotes are at the ends when they are looked for; blanks
  // inside the quotes stay.
  item = trim_unicode(item);
  while (!item.empty() && (item.front() == '\'' || item.front() == '"')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == '\'' || item.back() == '"')) item.remove_suffix(1);
  return std::string(item);
}

std::optional<std::vector<std::string>> yaml_names(std::string_view text) {
  const auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view head = trim_start(lines[i]);
    // The first line that starts with the key decides, whatever its indentation; a result without
    // a value means no line had it.
    if (!head.starts_with("names:")) continue;
    std::string_view rest = trim_unicode(head.substr(head.find(':') + 1));
    std::vector<std::string> names;
    if (rest.starts_with("[")) {
      while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
      size_t start = 0;
      while (true) {
        const size_t comma = rest.find(',', start);
        std::string item = unquote(rest.substr(start, comma == std::string_view::npos ? rest.npos : comma - start));
        // "[]" is stripped to nothing and still passes once through this loop; dropping the empty
        // item gives an empty list and not one nameless class.
        if (!item.empty()) names.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return names;
    }
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view item = trim_start(lines[j]);
      // The first line that isn't a "- " item ends the list, and a blank line does too.
      if (!item.starts_with("- ")) break;
      names.push_back(unquote(item.substr(2)));
    }
    return names;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> yolo_class_names(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> candidates{folder};
  // The parent of a root path is the root itself, which would otherwise be searched twice.
  if (folder.has_parent_path() && folder.parent_path() != folder) candidates.push_back(folder.parent_path());
  for (const auto& dir : candidates) {
    // Within a folder a readable classes.txt wins over data.yaml, and it settles the search even
    // when it holds only blank lines.
    if (auto text = read_utf8(dir / "classes.txt")) {
      std::vector<std::string> names;
      for (auto line : split_lines(*text)) {
        const auto t = trim_unicode(line);
        if (!t.empty()) names.emplace_back(t);
      }
      return names;
    }
    if (auto text = read_utf8(dir / "data.yaml"))
      if (auto names = yaml_names(*text)) return *names;
  }
  return {};
}

namespace {

// Optional sign, then digits with an optional point and exponent, or inf/infinity/nan.
bool is_number_word(std::string_view w) {
  // Checks the whole word because strtof stops quietly at the first character it can't use:
  // "12abc" would read as 12. It also turns away hexadecimal forms, which strtof accepts.
  size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  const std::string_view body = w.substr(i);
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
    return true;
  };
  if (same(body, "inf") || same(body, "infinity") || same(body, "nan")) return true;
  size_t digits = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits;
  if (i < w.size() && w[i] == '.') {
    ++i;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits;
  }
  // Digits may stand on either side of the point, so "5." and ".5" pass while "." and "-" don't.
  if (digits == 0) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    size_t exp = 0;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == w.size();
}

}  // namespace

std::vector<float> parse_number_fields(std::string_view line) {
  std::vector<float> out;
  size_t i = 0;
  while (i < line.size()) {
    uint32_t cp = 0;
    size_t len = utf8_sequence(line, i, cp);
    if (len > 0 && is_unicode_space(cp)) {
      i += len;
      continue;
    }
    size_t end = i;
    while (end < line.size()) {
      len = utf8_sequence(line, end, cp);
      if (len > 0 && is_unicode_space(cp)) break;
      // A byte that doesn't start a valid sequence counts as part of the word and moves the scan
      // on by one, so broken UTF-8 can't stall the loop.
      end += len > 0 ? len : 1;
    }
    const std::string word(line.substr(i, end - i));
    // Other words vanish without leaving a gap: "cat 0.5 0.5 0.2 0.2" gives four numbers, too few
    // for yolo_label_boxes.
    if (is_number_word(word)) out.push_back(std::strtof(word.c_str(), nullptr));
    i = end;
  }
  return out;
}

}  // namespace zorq::datasets
