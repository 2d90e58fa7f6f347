/*
 * Pins how a requested trust threshold becomes the stored one: finite values are clamped to 0.0
 * through 1.0, and the rest are refused with an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daskor/engine/trust_threshold.hpp"

namespace trust_threshold_test {

struct ThresholdCase {
  double requested;
  double stored;
};

TEST(TrustThreshold, ValuesOutsideTheRangeAreBroughtToTheNearerEnd) {
  const ThresholdCase cases[] = {{0.0, 0.0}, {0.25, 0.25}, {1.0, 1.0}, {1.5, 1.0}, {-2.0, 0.0}, {-0.0, 0.0}};
  for (const auto& c : cases) {
    auto stored = daskor::engine::clamp_trust_threshold(c.requested);
    ASSERT_TRUE(stored.has_value()) << c.requested;
    EXPECT_EQ(*stored, c.stored) << c.requested;
    // -0.0 equals 0.0 under EXPECT_EQ, so only the sign bit shows that it is stored as plain zero.
    EXPECT_FALSE(std::signbit(*stored)) << c.requested;
  }
}

TEST(TrustThreshold, NotANumberAndInfinitiesAreRefused) {
  // Infinity is not clamped as 1.5 is; NaN compares false with both ends.
  const double refused[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double value : refused) {
    auto stored = daskor::engine::clamp_trust_threshold(value);
    ASSERT_FALSE(stored.has_value()) << value;
    EXPECT_EQ(stored.error(), common::OperationError::InvalidInput{"trust threshold must be a finite number"});
  }
}

}  // namespace trust_threshold_test
