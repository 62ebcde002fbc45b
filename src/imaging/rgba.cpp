/*
 * Sizes a packed RGBA picture of at least 1 x 1, zero-fills it when the frame lacks columns or
 * rows, then lets convert_rows write each row in place.
 */
#include "imaging/rgba.h"

#include <algorithm>

#include "imaging/rgba_out.h"

namespace zorq::imaging {

using detail::convert_rows;
using detail::no_more;
using detail::whole;

RgbaBuffer to_rgba(const Frame& frame) {
  RgbaBuffer b;
  b.width = std::max<uint32_t>(frame.width, 1);
  b.height = std::max<uint32_t>(frame.height, 1);
  b.pixels.resize(size_t(b.width) * b.height * 4);
  if (!whole(frame)) std::fill(b.pixels.begin(), b.pixels.end(), uint8_t(0));
  convert_rows(frame, b.pixels.data(), b.width, no_more);
  return b;
}

}  // namespace zorq::imaging
