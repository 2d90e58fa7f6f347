// What a full replay window costs its process, counted in-process: the
// window's storage is what it says it holds (memory_bytes), and filling it
// takes no more at any moment, nor leaves more with the allocator, than
// that storage: no buffer outgrown on the way stays behind.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <iostream>
#include <string>

#include "heap_watch.hpp"
#include "wendril/runtime/inbound_verifier.hpp"

namespace {

using wendril::runtime::ReplayWindow;

// The default capacity, and what its storage is stated to hold a pair.
constexpr std::size_t kPairs = 400'000;
constexpr double kStatedBytesPerPair = 38.5;
// What the allocator rounds each of the window's blocks up by (a page).
constexpr std::size_t kRounding = 3 * 4096;

// What the process holds of the system's memory through its allocator.
std::size_t process_heap() {
  const struct mallinfo2 m = mallinfo2();
  return m.arena + m.hblkhd;
}

TEST(ReplayWindowMemory, AFullWindowCostsItsProcessWhatItsStorageHolds) {
  const auto now = common::UtcTime::from_unix_seconds(1'800'000'000);
  const auto until = *now.plus(std::chrono::seconds(300));
  malloc_trim(0);
  const std::size_t before = process_heap();
  ReplayWindow window(kPairs);
  const std::size_t peak = heap_watch::peak_of([&] {
    wendril::model::Nonce nonce{};
    for (std::size_t i = 0; i < kPairs; ++i) {
      std::memcpy(nonce.data(), &i, sizeof i);
      // A key id longer than the small-string buffer, as a federation key's.
      ASSERT_EQ(window.record("federation-key-0123456789abcdef", nonce, now, until), ReplayWindow::Answer::fresh);
    }
  });
  ASSERT_EQ(window.size(), kPairs);
  const std::size_t grown = process_heap() - before;
  std::cout << "storage " << window.memory_bytes() << " bytes (" << static_cast<double>(window.memory_bytes()) / kPairs
            << " a pair), peak " << peak << ", the process grew " << grown << " ("
            << static_cast<double>(grown) / kPairs << " a pair)\n";
  EXPECT_LE(static_cast<double>(window.memory_bytes()), kStatedBytesPerPair * kPairs);
  EXPECT_LE(peak, window.memory_bytes() + kRounding) << "the most held at once while it filled";
  EXPECT_LE(grown, window.memory_bytes() + kRounding) << "what the process took from the system";
}

}  // namespace
