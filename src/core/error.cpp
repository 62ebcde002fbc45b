#include "core/error.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "core/stop_check.h"

namespace zorq {

Error::Error(std::string message) : message_(std::move(message)) { rebuild(); }

Error::Error(std::string message, const std::exception& cause) : message_(std::move(message)) {
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    causes_.reserve(inner->causes_.size() + 1);
    causes_.push_back(inner->message_);
    causes_.insert(causes_.end(), inner->causes_.begin(), inner->causes_.end());
  } else {
    causes_.emplace_back(error_text(cause));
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
  } catch (const Stopped&) {
    throw;  // work ended by its run's stop is no failure to explain
  } catch (const std::exception& e) {
    throw Error(std::move(message), e);
  } catch (...) {
    throw Error(std::move(message), std::runtime_error("unknown error"));
  }
}

namespace {

// The end of the UTF-8 sequence starting at s[i] and whether it is well formed; when it is
// not, the end is that of the maximal invalid sequence (stray continuation bytes, overlong
// forms, surrogates, truncated sequences), which one U+FFFD stands for.
std::pair<size_t, bool> utf8_sequence_end(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {i + 1, true};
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
  while (got < need && j < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++j;
    ++got;
  }
  return {j, need > 0 && got == need};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto [end, ok] = utf8_sequence_end(bytes, i);
    if (ok) {
      out.append(bytes, i, end - i);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = end;
  }
  return out;
}

bool valid_utf8(std::string_view bytes) noexcept {
  // Text is mostly ASCII: eight bytes without a high bit are skipped at once.
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
  for (size_t i = 0; i < bytes.size();) {
    if (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & HIGH_BITS) == 0) {
        i += 8;
        continue;
      }
    }
    const auto [end, ok] = utf8_sequence_end(bytes, i);
    if (!ok) return false;
    i = end;
  }
  return true;
}

// Paths on Linux are bytes.
std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string error_text(const std::exception& e) {
  // The allocator's own text ("std::bad_alloc") tells a user nothing.
  if (dynamic_cast<const std::bad_alloc*>(&e))
    return "out of memory: the computer could not give the memory this needed";
  return e.what();
}

}  // namespace zorq
