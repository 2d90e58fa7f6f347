#include <gtest/gtest.h>

#include "daskor/directory/key_registration.hpp"

namespace key_registration_test {

using namespace daskor::directory;

TEST(KeyRegistration, InsertRepeatAndCollision) {
  EXPECT_EQ(check_same_public_key(true, std::string("other"), "mine"), KeyRegistrationOutcome(Registered{}));
  EXPECT_EQ(check_same_public_key(false, std::nullopt, "mine"), KeyRegistrationOutcome(AlreadyRegistered{}));
  EXPECT_EQ(check_same_public_key(false, std::string("mine"), "mine"), KeyRegistrationOutcome(AlreadyRegistered{}));
  // Texts are compared, not the key bytes: padding or case is another key.
  for (const char* offered : {"mine ", "MINE", "bWluZQ=="}) {
    const auto outcome = check_same_public_key(false, std::string("abc"), offered);
    ASSERT_TRUE(std::holds_alternative<RotationCollision>(outcome)) << offered;
    // SHA-256("abc"): the fingerprint depends on the stored text only.
    EXPECT_EQ(std::get<RotationCollision>(outcome).existing_key_fingerprint,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(registration_status(outcome), "rotation_collision");
  }
  EXPECT_EQ(registration_status(Registered{}), "registered");
  EXPECT_EQ(registration_status(AlreadyRegistered{}), "already_registered");
}

}  // namespace key_registration_test
