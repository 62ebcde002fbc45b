#pragma once
// The byte buffer pictures are decoded and computed into.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/pixel_recycle.h"

namespace zorq {

// Elements whose default construction does nothing, and pairs of them (whose own default
// constructor would zero them), are left as the block holds them.
template <class U>
inline constexpr bool kLeftAsHeld = std::is_trivially_default_constructible_v<U>;
template <class A, class B>
inline constexpr bool kLeftAsHeld<std::pair<A, B>> =
    std::is_trivially_default_constructible_v<A> && std::is_trivially_default_constructible_v<B>;

// Leaves elements default-initialised, so a resize of bytes does not clear them (a pair of
// floats neither). Large blocks go through the pixel recycle: the next picture of the same
// size takes the last one freed instead of faulting in fresh pages.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (!kLeftAsHeld<U>) ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  T* allocate(size_t n) {
    if (!recycled(n)) return std::allocator<T>::allocate(n);
    if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(take_pixel_block(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (recycled(n))
      give_pixel_block(p, n * sizeof(T));
    else
      std::allocator<T>::deallocate(p, n);
  }

 private:
  static constexpr bool recycled(size_t n) noexcept {
    return alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && n >= PIXEL_RECYCLE_MIN_BYTES / sizeof(T);
  }
};

// A result buffer whose every byte is written before it is read: `PixelBytes(n)` skips
// the clearing pass a plain byte vector makes (a whole extra trip through memory), and a
// large one may hold a freed picture's stale bytes. `PixelBytes(n, 0)` when it must be clear.
using PixelBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// The same bytes in the same order, whichever way each side was allocated.
inline bool operator==(const PixelBytes& a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace zorq
