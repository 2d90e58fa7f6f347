// The shared error-case holder: built from a case, tested by case, compared
// case by case.
#include <gtest/gtest.h>

#include <string>

#include "common/error_cases.hpp"

namespace {

struct Full {
  int capacity = 0;
  friend bool operator==(const Full&, const Full&) = default;
};
struct Closed {
  std::string why;
  friend bool operator==(const Closed&, const Closed&) = default;
};

struct Refused : common::ErrorCases<Full, Closed> {
  using ErrorCases::ErrorCases;
};

TEST(ErrorCases, HoldsTheCaseItWasBuiltFrom) {
  const Refused full = Full{3};
  EXPECT_TRUE(full.is<Full>());
  EXPECT_FALSE(full.is<Closed>());
  EXPECT_EQ(full.index(), 0u);
  EXPECT_EQ(full.as<Full>().capacity, 3);
  EXPECT_EQ(full.get_if<Closed>(), nullptr);

  const Refused closed = Closed{"maintenance"};
  ASSERT_NE(closed.get_if<Closed>(), nullptr);
  EXPECT_EQ(closed.get_if<Closed>()->why, "maintenance");
  EXPECT_EQ(closed.index(), 1u);
}

TEST(ErrorCases, EqualOnlyWithTheSameCaseAndContents) {
  EXPECT_EQ(Refused(Full{3}), Refused(Full{3}));
  EXPECT_NE(Refused(Full{3}), Refused(Full{4}));
  EXPECT_NE(Refused(Closed{""}), Refused(Full{0}));
}

}  // namespace
