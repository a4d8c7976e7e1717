// The allocator's parts that behave the same in every process: how a
// KILN_ALLOCATOR value is read, the dump record's bytes, both heaps, and the
// replaced operator new. The per-process choice and tracking are tested in
// allocator_process_test.cpp, through child processes.

#include "kiln_base/allocator.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend.hpp"

// Huge requests below must come back as null, which the sanitizers
// otherwise report as an error instead.
extern "C" const char* __asan_default_options();
// Exercises allocation through tables of inputs, byte patterns and address arithmetic. The
// HeapTest cases run once for each heap, reached through a `Backend`, while the EntryPointTest
// cases go through the free functions and operator new of the running process. Each `release` call
// passes the block's current size and alignment, so a test that resizes a block must keep track of
// both. The sanitizer runtimes find these option functions by their exact names, which is why they
// have C linkage.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace kiln_base {
namespace {

// Too large for an address space to supply, yet far enough below the maximum that adding a header
// or rounding up to an alignment does not wrap to a small size.
constexpr std::size_t kHugeSize = std::numeric_limits<std::size_t>::max() / 2;

TEST(AllocatorSettingsTest, ValuesSelectByCaseSensitiveSubstring) {
  struct Case {
    const char* value;
    AllocatorBackend backend;
    bool tracking;
  };
  // The two words are looked for independently, so their order and the text around them do not
  // matter. The later rows differ in case, break a word up or name something unknown, and must
  // fall back to the defaults.
  const Case cases[] = {
      {nullptr, AllocatorBackend::kDefault, false},
      {"", AllocatorBackend::kDefault, false},
      {"system", AllocatorBackend::kSystem, false},
      {"tracking", AllocatorBackend::kDefault, true},
      {"systemtracking", AllocatorBackend::kSystem, true},
      {"tracking,system", AllocatorBackend::kSystem, true},
      {"use-the-system-heap", AllocatorBackend::kSystem, false},
      {"SYSTEM", AllocatorBackend::kDefault, false},
      {"Tracking", AllocatorBackend::kDefault, false},
      {"sys tem track", AllocatorBackend::kDefault, false},
      {"mimalloc", AllocatorBackend::kDefault, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.value == nullptr ? "(unset)" : row.value);
    const AllocatorSettings settings = parse_allocator_settings(row.value);
    EXPECT_EQ(settings.backend, row.backend);
    EXPECT_EQ(settings.tracking, row.tracking);
  }
}

TEST(AllocationRecordTest, FieldsAreLittleEndianAtFixedOffsets) {
  AllocationRecord record;
  // Each byte of these two values is different, so a reversed or shifted field shows up: the
  // lowest byte, 0x08, must land at offset 0 and the highest, 0x01, at offset 7.
  record.time_us = 0x0102030405060708;
  record.address = 0x1112131415161718;
  record.size = kReleasedSize;
  for (std::size_t slot = 0; slot < kAllocationStackSlots; ++slot) {
    record.stack[slot] = 0xA0 + slot;
  }
  const AllocationRecordBytes bytes = encode_allocation_record(record);

  EXPECT_EQ(bytes[0], std::byte{0x08});
  EXPECT_EQ(bytes[7], std::byte{0x01});
  EXPECT_EQ(bytes[8], std::byte{0x18});
  EXPECT_EQ(bytes[15], std::byte{0x11});
  for (std::size_t i = 16; i < 24; ++i) EXPECT_EQ(bytes[i], std::byte{0xFF}) << "offset " << i;
  EXPECT_EQ(bytes[24], std::byte{8});
  for (std::size_t i = 25; i < 32; ++i) EXPECT_EQ(bytes[i], std::byte{0}) << "offset " << i;
  for (std::size_t slot = 0; slot < kAllocationStackSlots; ++slot) {
    // Slots start at offset 32 and are 8 bytes apart, so slot 3 puts 0xA3 at offset 56. Only the
    // low byte is compared here; the round trip below covers the others.
    EXPECT_EQ(bytes[32 + 8 * slot], std::byte(0xA0 + slot)) << "slot " << slot;
  }

  const AllocationRecord decoded = decode_allocation_record(bytes);
  EXPECT_EQ(decoded, record);
  EXPECT_TRUE(decoded.is_release());
}

struct HeapCase {
  const char* name;
  // A function rather than a heap reference, so a heap is first asked for when a test calls
  // `heap()`, not while the cases are being registered.
  const allocator::Backend& (*heap)();
};

class HeapTest : public testing::TestWithParam<HeapCase> {
 protected:
  const allocator::Backend& heap() const { return GetParam().heap(); }
};

bool is_aligned(const void* block, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

constexpr std::size_t kAlignments[] = {8, 16, 32, 64, 256, 4096};
// Includes zero, which must still give a block, and sizes that are not multiples of the alignment.
constexpr std::size_t kSizes[] = {0, 1, 24, 100, 256, 512, 1024, 5000, 70000};

TEST_P(HeapTest, BlocksAreAlignedWritableAndZeroedOnRequest) {
  for (std::size_t alignment : kAlignments) {
    for (std::size_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << "alignment " << alignment << ", size " << size);
      // Dirty a block first, so the zeroed one is likely to reuse memory
      // that held something.
      void* dirty = heap().allocate(size, alignment);
      ASSERT_NE(dirty, nullptr);
      EXPECT_TRUE(is_aligned(dirty, alignment));
      std::memset(dirty, 0xEE, size);
      heap().release(dirty, size, alignment);

      auto* zeroed = static_cast<unsigned char*>(heap().allocate_zeroed(size, alignment));
      ASSERT_NE(zeroed, nullptr);
      EXPECT_TRUE(is_aligned(zeroed, alignment));
      std::size_t nonzero = 0;
      // Counting the bad bytes gives one failure for a block instead of up to 70000.
      for (std::size_t i = 0; i < size; ++i) nonzero += zeroed[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      heap().release(zeroed, size, alignment);
    }
  }
}

TEST_P(HeapTest, ReallocationKeepsContentsUpToTheSmallerSize) {
  // From 8 bytes the block grows three times, shrinks to 17 and grows again, so both directions
  // are covered at each alignment.
  const std::size_t steps[] = {40, 3000, 100000, 17, 64};
  for (std::size_t alignment : kAlignments) {
    SCOPED_TRACE(testing::Message() << "alignment " << alignment);
    std::size_t size = 8;
    auto* block = static_cast<unsigned char*>(heap().allocate(size, alignment));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i * 7);
    for (std::size_t new_size : steps) {
      auto* resized = static_cast<unsigned char*>(heap().reallocate(block, size, alignment, new_size));
      ASSERT_NE(resized, nullptr);
      EXPECT_TRUE(is_aligned(resized, alignment)) << "to " << new_size;
      // Byte i holds i * 7 modulo 256 throughout. Going from 100000 to 17 checks 17 bytes; going
      // on to 64 checks those same 17, then fills 17 to 63 for the next step.
      const std::size_t kept = std::min(size, new_size);
      std::size_t changed = 0;
      for (std::size_t i = 0; i < kept; ++i) changed += resized[i] != static_cast<unsigned char>(i * 7);
      EXPECT_EQ(changed, 0u) << "from " << size << " to " << new_size;
      for (std::size_t i = kept; i < new_size; ++i) resized[i] = static_cast<unsigned char>(i * 7);
      block = resized;
      size = new_size;
    }
    heap().release(block, size, alignment);
  }
}

TEST_P(HeapTest, ReallocatingNullAllocates) {
  // One ordinary alignment and one well above what plain malloc promises, since the two may be
  // served differently.
  for (std::size_t alignment : {std::size_t{16}, std::size_t{128}}) {
    void* block = heap().reallocate(nullptr, 0, alignment, 48);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(is_aligned(block, alignment));
    heap().release(block, 48, alignment);
  }
}

TEST_P(HeapTest, ExhaustionGivesNullAndLeavesTheOldBlockAlone) {
  for (std::size_t alignment : {std::size_t{16}, std::size_t{128}}) {
    SCOPED_TRACE(testing::Message() << "alignment " << alignment);
    EXPECT_EQ(heap().allocate(kHugeSize, alignment), nullptr);
    EXPECT_EQ(heap().allocate_zeroed(kHugeSize, alignment), nullptr);

    auto* block = static_cast<unsigned char*>(heap().allocate(64, alignment));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x3C, 64);
    // A failed resize leaves the caller owning the old block, which is why it is read and then
    // released with its old size of 64.
    EXPECT_EQ(heap().reallocate(block, 64, alignment, kHugeSize), nullptr);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < 64; ++i) changed += block[i] != 0x3C;
    EXPECT_EQ(changed, 0u);
    heap().release(block, 64, alignment);
  }
}

INSTANTIATE_TEST_SUITE_P(Heaps, HeapTest,
                         testing::Values(HeapCase{"system", &allocator::system_heap},
                                         HeapCase{"default", &allocator::default_heap}),
                         [](const testing::TestParamInfo<HeapCase>& row) {
                           // Becomes the suffix of the test's name, so it must be unique and made
                           // of letters, digits or underscores.
                           return std::string(row.param.name);
                         });

// The entry points and operator new of this test process, whatever heap its
// environment selected.
TEST(EntryPointTest, OverAlignedRequestsAreHonoured) {
  // The 300 bytes are padded to 512, a multiple of the alignment, so vector elements after the
  // first stay aligned too. An alignment this large makes `new` choose the overload that takes
  // one.
  struct alignas(256) Wide {
    unsigned char bytes[300];
  };
  auto* wide = new Wide;
  EXPECT_TRUE(is_aligned(wide, 256));
  delete wide;
  std::vector<Wide> several(3);
  EXPECT_TRUE(is_aligned(several.data(), 256));

  void* page = allocate(100, 4096);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(is_aligned(page, 4096));
  // The resized block must meet the original alignment again, even if it has moved.
  void* bigger = reallocate(page, 100, 4096, 9000);
  ASSERT_NE(bigger, nullptr);
  EXPECT_TRUE(is_aligned(bigger, 4096));
  release(bigger, 9000, 4096);
}

int g_handler_calls = 0;

// Operator new retries for as long as a handler is installed. Removing itself lets the second
// attempt fail for good; otherwise the huge request would loop forever.
void give_up_handler() {
  ++g_handler_calls;
  std::set_new_handler(nullptr);
}

TEST(EntryPointTest, OperatorNewCallsTheNewHandlerThenThrows) {
  g_handler_calls = 0;
  std::set_new_handler(give_up_handler);
  EXPECT_THROW((void)::operator new(kHugeSize), std::bad_alloc);
  EXPECT_EQ(g_handler_calls, 1);

  g_handler_calls = 0;
  std::set_new_handler(give_up_handler);
  // The nothrow form still runs the handler, but reports failure as null.
  EXPECT_EQ(::operator new (kHugeSize, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(std::get_new_handler(), nullptr);
}

// Requests aligned to 16 reach the default heap's plain functions with their
// size rounded up to whole 16-byte units: every size, the small classes that
// align only to 8 included, must still come back aligned, zeroed on request,
// and keep its contents when resized.
TEST(EntryPointTest, EverySizeComesBackAlignedAsAsked) {
  for (std::size_t alignment : {std::size_t{8}, std::size_t{16}, std::size_t{32}}) {
    // Steps by 1 up to 160, then by 37, ending at 1085.
    for (std::size_t size = 0; size <= 1100; size += size < 160 ? 1 : 37) {
      SCOPED_TRACE(testing::Message() << "alignment " << alignment << ", size " << size);
      auto* block = static_cast<unsigned char*>(allocate(size, alignment));
      ASSERT_NE(block, nullptr);
      EXPECT_TRUE(is_aligned(block, alignment));
      std::memset(block, 0x5a, size);
      // Taken while `block` is live: if the two overlapped, zeroing this one would wipe the 0x5a
      // pattern checked after the resize. The extra byte keeps the request above zero.
      auto* zeroed = static_cast<unsigned char*>(allocate_zeroed(size + 1, alignment));
      ASSERT_NE(zeroed, nullptr);
      EXPECT_TRUE(is_aligned(zeroed, alignment));
      EXPECT_TRUE(std::all_of(zeroed, zeroed + size + 1, [](unsigned char b) { return b == 0; }));
      release(zeroed, size + 1, alignment);
      // Strictly larger for each size, zero included: 0 becomes 1 and 100 becomes 301.
      auto* grown = static_cast<unsigned char*>(reallocate(block, size, alignment, size * 3 + 1));
      ASSERT_NE(grown, nullptr);
      EXPECT_TRUE(is_aligned(grown, alignment));
      EXPECT_TRUE(std::all_of(grown, grown + size, [](unsigned char b) { return b == 0x5a; }));
      release(grown, size * 3 + 1, alignment);
    }
  }
}

TEST(EntryPointTest, ZeroBytesGiveDistinctBlocks) {
  void* first = ::operator new(0);
  void* second = ::operator new(0);
  EXPECT_NE(first, nullptr);
  // Both blocks are still live here; after a delete, the same address could rightly come back.
  EXPECT_NE(first, second);
  ::operator delete(first);
  ::operator delete(second);
}

}  // namespace
}  // namespace kiln_base
