// The process-wide slot: empty until installed, never keeping its object
// alive, and always naming the newest object installed.
#include <gtest/gtest.h>

#include "wendril/ffi/c_abi/slot.hpp"
#include "wendril/runtime/wendril.hpp"

namespace {

using wendril::ffi::c_abi::install_wendril;
using wendril::ffi::c_abi::installed_wendril;
using wendril::runtime::Wendril;

// The slot only holds references, so an object without state stands in for
// an assembled one.
std::shared_ptr<const Wendril> object() { return std::make_shared<const Wendril>(nullptr); }

TEST(WendrilSlot, HoldsTheNewestObjectWithoutKeepingItAlive) {
  EXPECT_EQ(installed_wendril(), nullptr);

  auto first = object();
  install_wendril(first);
  EXPECT_EQ(installed_wendril(), first);

  auto second = object();
  install_wendril(second);
  EXPECT_EQ(installed_wendril(), second);

  // Dropping the newest object empties the slot even though an earlier
  // one is still held.
  second.reset();
  EXPECT_EQ(installed_wendril(), nullptr);
  EXPECT_NE(first, nullptr);

  auto third = object();
  install_wendril(third);
  EXPECT_EQ(installed_wendril(), third);
}

}  // namespace
