#include "media/pairing.h"

#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "media/pictures.h"

namespace zorq::media {

namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool glob_points(const std::vector<uint32_t>& p, const std::vector<uint32_t>& n) {
  // Greedy match with backtracking to the last star: linear in practice, never exponential.
  size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
  auto same = [](uint32_t a, uint32_t b) {
    if (a < 0x80 && b < 0x80) return ascii_lower(char(a)) == ascii_lower(char(b));
    return a == b;
  };
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && (p[pi] == '?' || same(p[pi], n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// The last component of a name read as a Windows path; none for an empty text, a root or a
// name ending in "..".
std::optional<std::string_view> last_component(std::string_view name) {
  // A drive prefix ("C:") belongs to no component.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name.remove_prefix(2);
  std::optional<std::string_view> last;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;  // "." in a path names nothing new
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// Before the last ".", unless that dot is the first character (".123" is its own stem).
std::string_view stem_of(std::string_view component) {
  const size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return component;
  return component.substr(0, dot);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  return glob_points(utf8_code_points(pattern), utf8_code_points(name));
}

std::optional<uint64_t> number_in_file_name(std::string_view name) {
  const std::optional<std::string_view> component = last_component(name);
  if (!component) return std::nullopt;
  // Invalid bytes read as U+FFFD, which is no digit: the raw bytes work the same way, since
  // only ASCII digits count and UTF-8 never hides one inside a longer sequence.
  const std::string_view stem = stem_of(*component);
  size_t end = stem.size();
  while (end > 0 && !(stem[end - 1] >= '0' && stem[end - 1] <= '9')) --end;
  if (end == 0) return std::nullopt;
  size_t begin = end;
  while (begin > 0 && stem[begin - 1] >= '0' && stem[begin - 1] <= '9') --begin;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const auto digit = uint64_t(stem[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> picture_number(const std::string* picture_name) {
  if (!picture_name) return std::nullopt;
  return number_in_file_name(*picture_name + ".x");
}

std::unordered_map<uint64_t, fs::path> files_by_number(const fs::path& folder, std::string_view pattern) {
  const std::vector<uint32_t> wanted = utf8_code_points(trim_unicode(pattern));
  std::unordered_map<uint64_t, fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error("cannot read folder " + display_path(folder), Error(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(fmt::format("{}: {}", display_path(folder), ec.message()));
    const fs::path path = it->path();
    std::error_code status_ec;
    const fs::file_status status = fs::status(path, status_ec);  // a link is followed
    if (status_ec || !fs::exists(status) || fs::is_directory(status)) continue;
    // Shown lossily: a name that is not UTF-8 still pairs by its digits.
    const std::string name = lossy_utf8(path.filename().string());
    if (wanted.empty() || !glob_points(wanted, utf8_code_points(name))) continue;
    if (const auto number = number_in_file_name(name)) out[*number] = path;
  }
  if (ec) throw Error(fmt::format("{}: {}", display_path(folder), ec.message()));
  return out;
}

std::vector<uint8_t> load_matching_mask(const fs::path& path, size_t width, size_t height) {
  const Picture8 picture = read_picture(path);
  if (picture.width != width || picture.height != height)
    throw Error(fmt::format("{} is {}\u00d7{}, but the picture is {}\u00d7{}", display_path(path), picture.width,
                            picture.height, width, height));
  const unsigned channels = channel_count(picture.layout);
  const bool colour = picture.layout == SampleLayout::Rgb || picture.layout == SampleLayout::Rgba;
  std::vector<uint8_t> out(width * height);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* s = &picture.samples[i * channels];
    double gray = s[0];
    if (colour) gray = std::round(0.2126 * s[0] + 0.7152 * s[1] + 0.0722 * s[2]);
    out[i] = gray >= 128.0 ? 1 : 0;
  }
  return out;
}

}  // namespace zorq::media
