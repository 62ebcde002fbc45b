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
  } catch (const std::exception& e) {
    throw Error(std::move(message), e);
  } catch (...) {
    throw Error(std::move(message), std::runtime_error("unknown error"));
  }
}

std::string display_path(const std::filesystem::path& path) {
  // Paths on Linux are bytes; replace what is not valid UTF-8 so messages stay text.
  const std::string raw = path.string();
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace zorq
