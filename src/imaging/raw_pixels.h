#pragma once
// A result frame's pixel buffer left uninitialised: the producer writes every byte, so the
// pages are first touched by the pool's workers instead of being zeroed on the calling thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/frame.h"

namespace zorq::imaging {

class RawPixels final : public PixelStorage {
 public:
  explicit RawPixels(size_t n) : data_(new uint8_t[n]), size_(n) {}
  std::span<const uint8_t> bytes() const noexcept override { return {data_.get(), size_}; }
  // Writable until the buffer is handed to a frame.
  uint8_t* data() noexcept { return data_.get(); }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

}  // namespace zorq::imaging
