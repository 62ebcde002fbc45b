/*
 * Reads a block's typed settings from a JSON object laid over the defaults in its spec, and adds
 * path, unit and number-text helpers. Typed reads from both views take the same path:
 * value_or_default picks the JSON value, then a conversion checks its type. NodeParams does both
 * steps under a shared lock on values its copies share, while set validates first and takes the
 * exclusive lock just to store. Bug marks a disagreement between a block and its spec, Error marks
 * input a user can correct. parse_points builds on trim, read_f32 and format_f32_plain, and
 * limit_text on format_measure.
 */
#include "runtime/params.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::runtime {

namespace {

const ParamSpec& find_spec(const NodeSpec& spec, std::string_view key) {
  if (const ParamSpec* p = spec.find_param(key)) return *p;
  throw Bug(fmt::format("node kind `{}` has no parameter `{}`", spec.kind, key));
}

// The instance's value when the object holds the key (whatever it is), else the default.
const Json& value_or_default(const NodeSpec& spec, const Json& params, std::string_view key) {
  // Looked up before the object is, so a key the spec lacks throws even when the JSON holds it.
  const ParamSpec& ps = find_spec(spec, key);
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end()) return *it;
  }
  return ps.default_value;
}

const std::string& param_text_ref(const Json& value, std::string_view key) {
  if (!value.is_string()) throw Bug(fmt::format("parameter `{}` is not text", key));
  return value.get_ref<const std::string&>();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only `a`, so `b` must already be lower case: ("INF", "inf") matches, ("inf", "INF") does
// not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A 32-bit float read the way the points of shape parameters are written: an optional sign,
// then digits with an optional point and exponent, or inf, infinity or nan.
float read_f32(std::string_view text) {
  if (text.empty()) throw Error("cannot parse float from empty string");
  const bool negative = text.front() == '-';
  std::string_view body = (text.front() == '-' || text.front() == '+') ? text.substr(1) : text;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and a lone
  // sign fail.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) throw Error("invalid float literal");
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) throw Error("invalid float literal");
  }
  if (i != body.size()) throw Error("invalid float literal");

  float value = 0.f;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Out of range can mean too large or too small, and from_chars leaves `value` untouched, so the
  // text is read again as a double. 1e-50 fits a double and narrows to 0; 1e400 fits neither, and
  // the sign of its exponent then picks infinity.
  if (ec == std::errc::result_out_of_range) {
    double wide = 0.0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), wide, std::chars_format::general);
    if (r.ec == std::errc()) {
      value = static_cast<float>(wide);
    } else {
      value = negative_exponent ? 0.f : std::numeric_limits<float>::infinity();
    }
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    throw Error("invalid float literal");
  }
  return negative ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversions

double param_number(const Json& value, std::string_view key) {
  // Unsigned is tested first because is_number_integer also accepts unsigned values; taken as
  // int64_t, one above 2^63-1 would come out negative.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  if (value.is_number_float()) return value.get<double>();
  throw Bug(fmt::format("parameter `{}` is not a number", key));
}

int64_t param_integer(const Json& value, std::string_view key) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(u);
  } else if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  throw Bug(fmt::format("parameter `{}` is not an integer", key));
}

bool param_boolean(const Json& value, std::string_view key) {
  if (!value.is_boolean()) throw Bug(fmt::format("parameter `{}` is not a bool", key));
  return value.get<bool>();
}

// ---------------------------------------------------------------------------------------------
// ParamView

const Json& ParamView::lookup(std::string_view key) const { return value_or_default(*spec_, *params_, key); }

double ParamView::number(std::string_view key) const { return param_number(lookup(key), key); }
int64_t ParamView::integer(std::string_view key) const { return param_integer(lookup(key), key); }
// Hands out a reference into the JSON or the spec's default, so it must not outlive either;
// NodeParams::text returns a copy instead, because set may replace the string.
const std::string& ParamView::text(std::string_view key) const { return param_text_ref(lookup(key), key); }
bool ParamView::boolean(std::string_view key) const { return param_boolean(lookup(key), key); }

// ---------------------------------------------------------------------------------------------
// NodeParams

NodeParams NodeParams::make(NodeSpec spec, const Json& params) {
  return make(std::make_shared<const NodeSpec>(std::move(spec)), params);
}

// The getters and set dereference both pointers filled here, so `spec` must not be null and a
// default-constructed NodeParams must not be read.
NodeParams NodeParams::make(std::shared_ptr<const NodeSpec> spec, const Json& params) {
  NodeParams p;
  p.spec_ = std::move(spec);
  p.values_ = std::make_shared<Values>();
  // Anything but an object becomes an empty one, so reads give the defaults and set can insert by
  // key. The copy also cuts the tie to the caller's JSON.
  p.values_->object = params.is_object() ? params : Json::object();
  return p;
}

Json NodeParams::value(std::string_view key) const {
  std::shared_lock lock(values_->lock);
  return value_or_default(*spec_, values_->object, key);
}

double NodeParams::number(std::string_view key) const {
  std::shared_lock lock(values_->lock);
  return param_number(value_or_default(*spec_, values_->object, key), key);
}

int64_t NodeParams::integer(std::string_view key) const {
  std::shared_lock lock(values_->lock);
  return param_integer(value_or_default(*spec_, values_->object, key), key);
}

std::string NodeParams::text(std::string_view key) const {
  std::shared_lock lock(values_->lock);
  return param_text_ref(value_or_default(*spec_, values_->object, key), key);
}

bool NodeParams::boolean(std::string_view key) const {
  std::shared_lock lock(values_->lock);
  return param_boolean(value_or_default(*spec_, values_->object, key), key);
}

// Const because it changes the shared Values, not this object: the other copies of this NodeParams
// see the new value at their next read.
bool NodeParams::set(std::string_view key, const Json& value) const {
  const ParamSpec* ps = spec_->find_param(key);
  if (!ps) throw Error(fmt::format("{} has no setting `{}`", spec_->title, key));
  // Checked ahead of the hot test, so a bad value is reported even for a parameter whose change
  // would be dropped.
  if (auto reason = ps->check(value)) throw Error(fmt::format("{}: {}", ps->label, *reason));
  if (!ps->is_hot) return false;
  std::unique_lock lock(values_->lock);
  values_->object[std::string(key)] = value;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Paths

std::filesystem::path normalize_join(const std::filesystem::path& base, std::string_view text) {
  const std::filesystem::path given{std::string(text)};
  const std::filesystem::path joined = given.is_absolute() ? given : base / given;
  // `parts` is a stack of components: base "/data/run" with "../img/./a.png" pushes data and run,
  // pops run, then adds img and a.png, giving "/data/img/a.png". Symlinks are not resolved.
  std::vector<std::filesystem::path> parts;
  for (const auto& part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing normal left to remove is kept: base "a" with "../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::filesystem::path out = joined.root_path();
  for (auto& p : parts) out /= p;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Measuring helpers

std::pair<double, std::string> measure_scale(const NodeParams& params, const Frame& frame) {
  const double pixel_size = params.number("pixel_size");
  std::string unit = params.text("unit");
  // 1 px counts as not set, so a user who typed exactly that gets the frame's calibration too. A
  // calibration without a unit yields an empty one.
  if (pixel_size == 1.0 && trim(unit) == "px" && frame.calibration) {
    const auto& cal = *frame.calibration;
    return {cal.pixel_size, cal.unit ? *cal.unit : std::string()};
  }
  return {pixel_size, std::move(unit)};
}

std::string format_measure(double value, std::optional<std::string_view> unit) {
  std::string number;
  if (std::isnan(value)) {
    number = "NaN";
  } else {
    const double magnitude = std::fabs(value);
    // The band is chosen before rounding, so 99.999 still gets two decimals and prints as
    // "100.00"; 250.4 prints as "250" and 0.5 as "0.5000".
    const int decimals = magnitude >= 100 ? 0 : magnitude >= 1 ? 2 : 4;
    number = fmt::format("{:.{}f}", value, decimals);
  }
  if (unit) return fmt::format("{} {}", number, *unit);
  return number;
}

std::optional<std::string> limit_text(double value, double min, double max, std::optional<std::string_view> unit) {
  // With min 5, max 0 and unit mm, a value of 3 gives "below 5.00 mm". NaN fails both comparisons
  // and so yields no text.
  if (min != 0 && value < min) return "below " + format_measure(min, unit);
  if (max != 0 && value > max) return "above " + format_measure(max, unit);
  return std::nullopt;
}

std::string format_f32_plain(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", value);  // shortest digits that read back as this float
  const size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  const int exponent = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  const size_t point = mantissa.find('.');
  std::string digits = mantissa;
  int int_len = int(mantissa.size());
  if (point != std::string::npos) {
    digits.erase(point, 1);
    int_len = int(point);
  }
  // Position of the decimal point counted from the start of `digits`. "1e-07" gives 1 - 7 = -6:
  // six zeros and then "1" after "0.", so 0.0000001. "1.5e+20" gives 21 with two digits, so 19
  // zeros follow "15".
  const int new_point = int_len + exponent;
  std::string out;
  if (new_point <= 0) {
    out = "0." + std::string(size_t(-new_point), '0') + digits;
  } else if (size_t(new_point) >= digits.size()) {
    out = digits + std::string(size_t(new_point) - digits.size(), '0');
  } else {
    out = digits.substr(0, size_t(new_point)) + "." + digits.substr(size_t(new_point));
  }
  // Trailing zeros after the point and leading zeros before it carry nothing.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  while (out.size() > 1 && out.front() == '0' && out[1] != '.') out.erase(0, 1);
  return sign + out;
}

std::vector<PointF> parse_points(std::string_view text, size_t minimum) {
  std::vector<PointF> points;
  size_t start = 0;
  // The last piece sets `start` to size + 1, which ends the loop. Empty pieces are skipped, so
  // "0,0;;1,1;" holds two points.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const size_t comma = piece.find(',');
    // A piece that is not two numbers joined by a comma is shown to the user whole; the bare
    // float reader's message would name neither the text nor where it came from.
    float x = 0.f, y = 0.f;
    try {
      if (comma == std::string_view::npos) throw Error("no comma");
      x = read_f32(trim(piece.substr(0, comma)));
      y = read_f32(trim(piece.substr(comma + 1)));
    } catch (const Error&) {
      throw Error(fmt::format("`{}` is not `x,y`", piece));
    }
    // Written as a negated in-range test so that NaN, which fails these comparisons, is rejected
    // as well; infinities fail too.
    if (!(x >= 0.f && x <= 1.f && y >= 0.f && y <= 1.f)) {
      throw Error(fmt::format("point {},{} is outside 0..1 (use fractions of the frame)", format_f32_plain(x),
                              format_f32_plain(y)));
    }
    points.push_back({x, y});
  }
  if (points.size() < minimum) throw Error(fmt::format("need at least {} points, got {}", minimum, points.size()));
  return points;
}

}  // namespace zorq::runtime
