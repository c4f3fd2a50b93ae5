// Memory for message objects. A request and its reply make and drop about a
// dozen small objects on each side; each thread keeps a few freed blocks of
// each size for the next ones, which costs a fraction of malloc and free.
// Bounded per thread and size, returned when the thread ends; while kept, a
// block is poisoned for the address sanitizer, so that a use after free is
// still caught.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>

#include <sanitizer/asan_interface.h>

#include "platform/xpc/object.h"

namespace quarn::xpc::detail {
namespace {

constexpr std::size_t smallestKeptBlock = 32;
constexpr std::size_t keptBlockSizes = 4;  // 32, 64, 128 and 256 bytes
constexpr std::size_t largestKeptBlock = smallestKeptBlock << (keptBlockSizes - 1);
constexpr std::uint32_t keptBlocksPerSize = 16;

// Trivially destructible, so that objects freed by later destructors of an
// ending thread still find it (and then free their memory at once). The
// blocks are listed here rather than linked through themselves: a leak
// checker reads no pointers out of poisoned memory.
struct KeptBlocks {
  void* blocks[keptBlockSizes][keptBlocksPerSize];
  std::uint32_t count[keptBlockSizes];
  bool releaseArmed;
  bool threadEnding;
};
constinit thread_local KeptBlocks keptBlocks{};

std::size_t sizeIndex(std::size_t size) {
  return size <= smallestKeptBlock ? 0 : std::bit_width((size - 1) / smallestKeptBlock);
}

struct ReleaseKeptBlocks {
  void arm() {}
  ~ReleaseKeptBlocks() {
    keptBlocks.threadEnding = true;
    for (std::size_t index = 0; index < keptBlockSizes; ++index) {
      while (keptBlocks.count[index] > 0) {
        void* block = keptBlocks.blocks[index][--keptBlocks.count[index]];
        ASAN_UNPOISON_MEMORY_REGION(block, smallestKeptBlock << index);
        ::operator delete(block);
      }
    }
  }
};
thread_local ReleaseKeptBlocks releaseKeptBlocks;

}  // namespace

void* ObjectBase::operator new(std::size_t size) {
  if (size > largestKeptBlock) return ::operator new(size);
  const std::size_t index = sizeIndex(size);
  if (keptBlocks.count[index] > 0) {
    void* block = keptBlocks.blocks[index][--keptBlocks.count[index]];
    ASAN_UNPOISON_MEMORY_REGION(block, smallestKeptBlock << index);
    return block;
  }
  return ::operator new(smallestKeptBlock << index);
}

void ObjectBase::operator delete(void* memory, std::size_t size) noexcept {
  if (size > largestKeptBlock) return ::operator delete(memory);
  const std::size_t index = sizeIndex(size);
  if (keptBlocks.threadEnding || keptBlocks.count[index] == keptBlocksPerSize) return ::operator delete(memory);
  if (!keptBlocks.releaseArmed) {
    keptBlocks.releaseArmed = true;
    releaseKeptBlocks.arm();  // the thread's first use: its end returns the blocks
  }
  ASAN_POISON_MEMORY_REGION(memory, smallestKeptBlock << index);
  keptBlocks.blocks[index][keptBlocks.count[index]++] = memory;
}

}  // namespace quarn::xpc::detail
