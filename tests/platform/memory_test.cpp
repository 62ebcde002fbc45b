#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace zorq::platform {
namespace {

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Takes a block and writes every page of it, in a way the compiler cannot drop before free.
void* take_and_write(size_t bytes, int value) {
  void* block = std::malloc(bytes);
  std::memset(block, value, bytes);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

// A 1080p RGBA frame is 8 MiB; a line frees and takes blocks like it every frame.
TEST(Allocator, APictureFreedAtTheTopOfTheHeapIsTakenAgainWithoutFreshPages) {
  tune_allocator();
  constexpr size_t kBytes = 16 << 20;
  constexpr long kPages = long(kBytes / 4096);

  std::free(take_and_write(kBytes, 1));

  const long before = minor_faults();
  void* second = take_and_write(kBytes, 2);
  const long taken = minor_faults() - before;
  std::free(second);
  EXPECT_LT(taken, kPages / 8) << "the freed block went back to the system";

  // At a line stop it does go back: the next one is faulted in afresh.
  release_free_memory();
  const long after_release = minor_faults();
  void* third = take_and_write(kBytes, 3);
  EXPECT_GT(minor_faults() - after_release, kPages / 2) << "the stop kept the block";
  std::free(third);
  release_free_memory();
}

}  // namespace
}  // namespace zorq::platform
