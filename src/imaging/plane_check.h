#pragma once
// The size check that guards the plane operations against a caller's slip: a slice
// that does not hold width * height values is a programming error.
#include <fmt/format.h>

#include <cstddef>
#include <limits>

#include "core/error.h"

namespace zorq::imaging::detail {

inline void require_plane(size_t have, size_t width, size_t height, const char* what) {
  if (width != 0 && height > std::numeric_limits<size_t>::max() / width)
    throw Bug(fmt::format("{}: {}x{} plane is too large", what, width, height));
  if (have != width * height) throw Bug(fmt::format("{}: {} values for a {}x{} plane", what, have, width, height));
}

}  // namespace zorq::imaging::detail
