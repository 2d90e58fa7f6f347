// Owner of the precompiled header the test executables share; it links like
// a test so that its compile flags are theirs.
#include <gtest/gtest.h>

TEST(TestPch, Builds) { SUCCEED(); }
