#include "imaging/zeroed_pixels.h"

#include <cstdlib>
#include <new>

namespace zorq::imaging {

// calloc hands out fresh memory that is known to be zero without clearing it again,
// unlike a value-initialised vector, which always clears on the calling thread.
ZeroedPixels::ZeroedPixels(size_t size)
    : data_(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1))), size_(size) {
  if (!data_) throw std::bad_alloc();
}

ZeroedPixels::~ZeroedPixels() { std::free(data_); }

}  // namespace zorq::imaging
