#pragma once
// Large scratch planes lent out and taken back, so a pass over a fresh picture reuses pages
// already faulted in: on some virtual machines a fresh page costs more than the pass that
// fills it. Lending goes through a lock, not a thread-local buffer, because a thread waiting
// on a parallel loop may run another loop's chunks, which can borrow a plane of their own.
#include <cstddef>
#include <memory>
#include <new>

namespace zorq::imaging {

namespace detail {
struct PlaneBlock {
  void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t(64)); }
};
using PlaneBytes = std::unique_ptr<std::byte[], PlaneBlock>;
// At least `bytes` bytes, uninitialised; `capacity` gets what the block holds.
PlaneBytes borrow_plane(size_t bytes, size_t& capacity);
void return_plane(PlaneBytes block, size_t capacity);
}  // namespace detail

// n values of T, uninitialised, back to the cache when it goes.
template <class T>
class ScratchPlane {
 public:
  explicit ScratchPlane(size_t n) : block_(detail::borrow_plane(n * sizeof(T), capacity_)) {}
  ~ScratchPlane() { detail::return_plane(std::move(block_), capacity_); }
  ScratchPlane(const ScratchPlane&) = delete;
  ScratchPlane& operator=(const ScratchPlane&) = delete;

  T* data() const { return reinterpret_cast<T*>(block_.get()); }

 private:
  size_t capacity_ = 0;
  detail::PlaneBytes block_;
};

}  // namespace zorq::imaging
