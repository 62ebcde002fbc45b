#pragma once
// A result frame's pixel buffer that starts out zero-filled, where possible without a
// serial clearing pass before the pool tasks write the rows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/frame.h"

namespace zorq::imaging {

class ZeroedPixels final : public PixelStorage {
 public:
  explicit ZeroedPixels(size_t size);
  ~ZeroedPixels() override;
  ZeroedPixels(const ZeroedPixels&) = delete;
  ZeroedPixels& operator=(const ZeroedPixels&) = delete;

  std::span<const uint8_t> bytes() const noexcept override { return {data_, size_}; }
  // Writable until the buffer is handed to a frame.
  uint8_t* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

inline std::shared_ptr<ZeroedPixels> zeroed_pixels(size_t size) { return std::make_shared<ZeroedPixels>(size); }

}  // namespace zorq::imaging
