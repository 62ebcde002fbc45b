// The augmentation text: parsing with the user's messages, the canonical text, the random
// draw and the editor's note.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/augment.h"

namespace zorq::imaging {
namespace {

// Turns a short augmentation text into an AugmentSpec, writes a spec back as text, draws one
// random Augmentation from it and describes that draw in words. Parsing cuts the text into items,
// trims and lowercases the keys, and throws Error with a message for the user on a bad item. A
// spec holds the limits of each change; drawing picks actual amounts within them from a SplitMix64
// state that the caller keeps and that moves on with each output. The order of the draws therefore
// decides what a given state produces.
constexpr std::string_view KNOWN_KEYS = "flip, turn, rotate, scale, shift, brightness, contrast, gamma, blur, noise, copies";

// Needs i < s.size(). `len` gets the byte length of the white space found, and is 1 when there is
// none.
bool is_space_at(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  if (c < 0x80) return false;
  // The multi-byte Unicode white space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return (len = 2), true;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return (len = 3), true;
  // Bytes past the end read as 0, which would pass the `<= 0x8a` test; the final `>= 0x80` keeps a
  // sequence cut off after two bytes from counting as a space.
  if (c == 0xe2 && at(1) == 0x80 && (at(2) <= 0x8a || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf) && at(2) >= 0x80)
    return (len = 3), true;
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return (len = 3), true;
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return (len = 3), true;
  return false;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  // Trailing: walk back to the start of the last character and test it.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    // The space must reach exactly to the end. With a blank followed by a stray continuation byte,
    // the walk stops at the blank with len 1, and removing one byte would take the stray one
    // instead.
    if (!is_space_at(s, start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte characters pass through
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Decimal float grammar: sign, digits with an optional point, optional exponent, or
// inf / infinity / nan in any case.
std::optional<float> read_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // from_chars takes no leading plus, so the sign is removed here and applied at the end. A
    // second sign, as in `--5`, then fails for want of digits.
    body.remove_prefix(1);
  }
  const std::string lower = ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  // Digits, an optional point and digits (at least one digit in all), optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // `5.` and `.5` both pass; a lone point or an empty text does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must be used up, so `10%` is no number.
  if (i != body.size()) return std::nullopt;
  float value = 0.f;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    const size_t e = body.find_first_of("eE");
    // from_chars leaves `value` untouched when out of range, so the sign of the exponent picks the
    // result: `1e99` gives infinity, `1e-99` gives 0.
    value = e != std::string_view::npos && body.substr(e + 1).starts_with('-') ? 0.f : INFINITY;
  } else if (r.ec != std::errc{} || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Shortest text that reads back as the same float, always positional.
std::string augment_number_text(float value) {
  std::string s = fmt::format("{}", value);
  const size_t e = s.find('e');
  if (e == std::string::npos) {
    // Whole numbers lose a trailing `.0`, so 4.0 is written as 4.
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
  }
  const int exponent = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') negative = true, mantissa.erase(0, 1);
  const size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  int point = int(mantissa.size());  // digits before the point
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    point = int(dot);
  }
  // `point` is now where the decimal point falls within `digits`, and may lie outside them. For
  // 1.5e-05 the digits are 15 and point is 1 - 5 = -4, giving `0.` + `0000` + `15` = 0.000015. For
  // 1.5e+20 point is 21, so 19 zeros follow the 15.
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    out = digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace

// Items are applied from left to right. A repeated number key keeps its last value, while `flip=h;
// flip=v` adds up to both flips.
AugmentSpec parse_augment_spec(std::string_view text) {
  AugmentSpec spec;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = trim(text.substr(start, end - start));
    // At the last item end is text.size(), so start goes one past it and ends the loop.
    start = end + 1;
    if (item.empty()) continue;

    const size_t eq = item.find('=');
    const std::string key = ascii_lower(trim(item.substr(0, eq)));
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? trim(item.substr(eq + 1)) : std::string_view{};

    if (key == "flip") {
      // A bare `flip` means h, but `flip=` with nothing after it switches both flips off.
      const std::string v = has_value ? ascii_lower(value) : "h";
      if (v == "h") {
        spec.flip_h = true;
      } else if (v == "v") {
        spec.flip_v = true;
      } else if (v == "hv" || v == "vh" || v == "both") {
        spec.flip_h = spec.flip_v = true;
      } else if (v == "none" || v == "0" || v.empty()) {
        spec.flip_h = spec.flip_v = false;
      } else {
        throw Error(fmt::format("`flip={}`: use h (left\u2013right), v (up\u2013down) or hv", v));
      }
      continue;
    }
    if (key == "turn") {
      if (!has_value) {
        spec.turn = true;
        continue;
      }
      const std::string v = ascii_lower(value);
      if (v == "1" || v == "yes" || v == "true") {
        spec.turn = true;
      } else if (v == "0" || v == "no" || v == "false") {
        spec.turn = false;
      } else {
        throw Error(fmt::format("`turn={}`: write just `turn` to turn by 90\u00b0 steps", v));
      }
      continue;
    }

    struct NumberKey {
      std::string_view key;
      // Member pointer to the field the key sets, so one path serves all the number keys.
      float AugmentSpec::*field;
      float max;
    };
    // `zoom` is a second name for `scale`; both write the same field, and augment_spec_text writes
    // it as `scale`.
    static constexpr NumberKey numbers[] = {
        {"rotate", &AugmentSpec::rotate, 180.f},   {"scale", &AugmentSpec::scale, 0.9f},
        {"zoom", &AugmentSpec::scale, 0.9f},       {"shift", &AugmentSpec::shift, 0.5f},
        {"brightness", &AugmentSpec::brightness, 1.f}, {"contrast", &AugmentSpec::contrast, 1.f},
        {"gamma", &AugmentSpec::gamma, 1.f},       {"blur", &AugmentSpec::blur, 10.f},
        {"noise", &AugmentSpec::noise, 0.5f},
    };
    const NumberKey* number = nullptr;
    for (const auto& n : numbers)
      if (n.key == key) number = &n;
    const bool is_copies = key == "copies";
    // Past this check `number` is null only for `copies`, which the uses of `number` below rely
    // on.
    if (!number && !is_copies) throw Error(fmt::format("`{}` is not a change ZORQ knows ({})", key, KNOWN_KEYS));

    const float max = is_copies ? 20.f : number->max;
    // Catches both `blur` and `blur=`.
    if (value.empty())
      throw Error(fmt::format("`{}` needs a value, e.g. {}={}", key, key, is_copies ? "4" : "0.1"));
    const std::optional<float> v = read_float(value);
    if (!v) throw Error(fmt::format("`{}={}` is not a number", key, value));
    // Written as a negated test so that NaN, which fails every comparison, is refused along with
    // infinity and negative values.
    if (!(*v >= 0.f && *v <= max))
      throw Error(fmt::format("`{}` must be between 0 and {}", key, augment_number_text(max)));
    if (is_copies) {
      // Tests the value and not its spelling: `4.0` and `4e0` pass, `2.5` does not.
      if (std::floor(*v) != *v) throw Error("`copies` must be a whole number");
      spec.copies = static_cast<uint32_t>(*v);
    } else {
      spec.*(number->field) = *v;
    }
  }
  return spec;
}

// The parts come in a fixed order and zero amounts are left out, so specs with equal settings give
// the same text however the user wrote them. A spec with nothing set gives an empty text.
std::string augment_spec_text(const AugmentSpec& spec) {
  std::vector<std::string> parts;
  if (spec.flip_h && spec.flip_v) parts.emplace_back("flip=hv");
  else if (spec.flip_h) parts.emplace_back("flip=h");
  else if (spec.flip_v) parts.emplace_back("flip=v");
  if (spec.turn) parts.emplace_back("turn");
  const std::pair<const char*, float> numbers[] = {
      {"rotate", spec.rotate},         {"scale", spec.scale},       {"shift", spec.shift},
      {"brightness", spec.brightness}, {"contrast", spec.contrast}, {"gamma", spec.gamma},
      {"blur", spec.blur},             {"noise", spec.noise},
  };
  for (const auto& [key, value] : numbers)
    if (value > 0.f) parts.push_back(fmt::format("{}={}", key, augment_number_text(value)));
  if (spec.copies > 0) parts.push_back(fmt::format("copies={}", spec.copies));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// `copies` is not counted: a spec with only `copies=4` changes no picture and is not active.
bool is_active(const AugmentSpec& s) {
  return s.flip_h || s.flip_v || s.turn || s.rotate > 0.f || s.scale > 0.f || s.shift > 0.f || s.brightness > 0.f ||
         s.contrast > 0.f || s.gamma > 0.f || s.blur > 0.f || s.noise > 0.f;
}

// The state itself only grows by a constant, modulo 2^64, and the mixing touches just the returned
// value. Output n can therefore be reached directly by adding n times the constant to the starting
// state.
uint64_t splitmix64_next(uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A change that is switched off takes no output from the stream, so switching one on shifts the
// draws after it. Reordering these lines would change the result for a given state.
Augmentation draw_augmentation(const AugmentSpec& spec, uint64_t& state) {
  // The top 24 bits fit a float exactly, giving steps of 2^-24 from 0 up to but not including 1.
  auto uniform = [&] { return float(splitmix64_next(state) >> 40) * 0x1.0p-24f; };
  // Spreads the draw over -a to a: with a = 10, a uniform of 0.25 gives 0.25 * 20 - 10 = -5.
  auto signed_amount = [&](float a) { return uniform() * (a + a) - a; };
  auto coin = [&] { return (splitmix64_next(state) & 1u) != 0; };

  Augmentation a;
  if (spec.flip_h) a.mirror_lr = coin();
  if (spec.flip_v) a.mirror_ud = coin();
  if (spec.turn) a.quarter_turns = uint8_t(splitmix64_next(state) & 3u);
  if (spec.rotate > 0.f) a.angle = signed_amount(spec.rotate);
  // Centred on 1. The parser's limit of 0.9 keeps the factor from falling below about 0.1.
  if (spec.scale > 0.f) a.scale = signed_amount(spec.scale) + 1.f;
  if (spec.shift > 0.f) {
    a.shift_x = signed_amount(spec.shift);
    a.shift_y = signed_amount(spec.shift);
  }
  if (spec.contrast > 0.f) a.contrast = signed_amount(spec.contrast) + 1.f;
  if (spec.brightness > 0.f) a.brightness = signed_amount(spec.brightness);
  // The exponential makes darker and lighter equally likely in ratio: gamma=0.5 gives factors from
  // about 0.61 to 1.65, which are each other's inverse.
  if (spec.gamma > 0.f) a.gamma = std::exp(signed_amount(spec.gamma));
  // Half of the draws stay sharp and skip the second output. The others get a quarter of the limit
  // up to the limit: blur=2 with a uniform of 0.5 gives 0.5 + 0.5 * 1.5 = 1.25.
  if (spec.blur > 0.f && coin()) a.blur_sigma = 0.25f * spec.blur + uniform() * (spec.blur - 0.25f * spec.blur);
  if (spec.noise > 0.f) a.noise = spec.noise * uniform();
  // Drawn even without noise, so each call takes at least one output.
  a.noise_seed = splitmix64_next(state);
  return a;
}

// Amounts too small to show at the printed precision are left out, so an angle of 0.3 is not
// reported as a rotation of 0.
std::string describe_augmentation(const Augmentation& a) {
  std::vector<std::string> parts;
  if (a.mirror_lr) parts.emplace_back("mirrored left\u2013right");
  if (a.mirror_ud) parts.emplace_back("mirrored up\u2013down");
  if (a.quarter_turns != 0) parts.push_back(fmt::format("turned {}\u00b0", 90 * unsigned(a.quarter_turns)));
  if (std::fabs(a.angle) >= 0.5f) parts.push_back(fmt::format("rotated {:+.0f}\u00b0", a.angle));
  if (std::fabs(a.scale - 1.f) >= 0.005f) parts.push_back(fmt::format("zoom {:.0f} %", double(a.scale) * 100.0));
  // Both shifts are printed as soon as one of them counts, so the other may read as 0 %.
  if (std::fabs(a.shift_x) >= 0.005f || std::fabs(a.shift_y) >= 0.005f)
    parts.push_back(fmt::format("moved {:+.0f} %, {:+.0f} %", double(a.shift_x) * 100.0, double(a.shift_y) * 100.0));
  if (std::fabs(a.contrast - 1.f) >= 0.005f)
    parts.push_back(fmt::format("contrast {:.0f} %", double(a.contrast) * 100.0));
  if (std::fabs(a.brightness) >= 0.005f) parts.push_back(fmt::format("brightness {:+.2f}", a.brightness));
  if (std::fabs(a.gamma - 1.f) >= 0.005f) parts.push_back(fmt::format("gamma {:.2f}", a.gamma));
  if (a.blur_sigma > 0.f) parts.push_back(fmt::format("blur {:.1f} px", a.blur_sigma));
  if (a.noise > 0.f) parts.push_back(fmt::format("noise {:.3f}", a.noise));
  if (parts.empty()) return "unchanged";
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace zorq::imaging
