#include "core/error.h"

namespace zorq {

Error::Error(std::string message) : message_(std::move(message)) { rebuild(); }

Error::Error(std::string message, const std::exception& cause) : message_(std::move(message)) {
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    causes_.reserve(inner->causes_.size() + 1);
    causes_.push_back(inner->message_);
    causes_.insert(causes_.end(), inner->causes_.begin(), inner->causes_.end());
  } else {
    causes_.emplace_back(cause.what());
  }
  rebuild();
}

void Error::rebuild() {
  full_ = message_;
  for (const auto& c : causes_) {
    full_ += ": ";
    full_ += c;
  }
}

void rethrow_with_context(std::string message) {
  try {
    throw;
  } catch (const Bug&) {
    throw;  // a broken invariant keeps its fixed text and its type
  } catch (const std::exception& e) {
    throw Error(std::move(message), e);
  } catch (...) {
    throw Error(std::move(message), std::runtime_error("unknown error"));
  }
}

std::string display_path(const std::filesystem::path& path) {
  // Paths on Linux are bytes: each maximal invalid UTF-8 sequence (stray continuation
  // bytes, overlong forms, surrogates, truncated sequences) becomes one U+FFFD.
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the next byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < raw.size()) {
      const unsigned char b = static_cast<unsigned char>(raw[j]);
      if (b < lo || b > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(raw, i, j - i);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace zorq
