#pragma once
// Large pixel blocks kept for the next picture of the same size. Every freed picture would
// otherwise go back to the system and the next one fault its pages in again, one per 4 KiB:
// a millisecond or more per 1080p picture. A block enters only when its owner frees it, so
// nothing still in use is ever handed out; what it held is stale and the taker overwrites it.
#include <cstddef>

namespace zorq {

// Blocks below this go straight to the allocator, which reuses them on its own.
inline constexpr size_t PIXEL_RECYCLE_MIN_BYTES = size_t(1) << 20;
// At most this many blocks and bytes are kept; a block beyond either is freed.
inline constexpr size_t PIXEL_RECYCLE_MAX_BLOCKS = 16;
inline constexpr size_t PIXEL_RECYCLE_MAX_BYTES = size_t(64) << 20;

// A kept block of exactly `bytes`, no longer kept; otherwise a fresh one.
void* take_pixel_block(size_t bytes);
// Keeps the block (from take_pixel_block, with the same size) for the next taker, or frees it
// when the recycle is full.
void give_pixel_block(void* block, size_t bytes) noexcept;
// Frees every kept block (when the line stops: memory goes back rather than waits for a run).
void empty_pixel_recycle() noexcept;

struct PixelRecycleHolding {
  size_t blocks = 0;
  size_t bytes = 0;
};
PixelRecycleHolding pixel_recycle_holding() noexcept;

}  // namespace zorq
