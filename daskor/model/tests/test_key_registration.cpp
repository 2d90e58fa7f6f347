/*
 * Checks how an offered public key is compared with a stored one, and how an algorithm name and
 * key text are accepted or refused. The comparison takes a flag, the stored text if there is one,
 * and the offered text, and gives one of three outcomes, each with its status word. The key check
 * is fed one good key and a table of bad ones, and both the kind and the exact message of each
 * refusal are compared.
 */
#include <gtest/gtest.h>

#include "daskor/directory/key_registration.hpp"

namespace key_registration_test {

using namespace daskor::directory;

TEST(KeyRegistration, InsertRepeatAndCollision) {
  // With the flag set the stored text does not matter: other and mine differ, yet the outcome is
  // Registered.
  EXPECT_EQ(check_same_public_key(true, std::string("other"), "mine"), KeyRegistrationOutcome(Registered{}));
  EXPECT_EQ(check_same_public_key(false, std::nullopt, "mine"), KeyRegistrationOutcome(AlreadyRegistered{}));
  EXPECT_EQ(check_same_public_key(false, std::string("mine"), "mine"), KeyRegistrationOutcome(AlreadyRegistered{}));
  // Texts are compared, not the key bytes: padding or case is another key.
  for (const char* offered : {"mine ", "MINE", "bWluZQ=="}) {
    const auto outcome = check_same_public_key(false, std::string("abc"), offered);
    // std::get below throws unless the outcome holds a RotationCollision, so the test stops here
    // if it does not.
    ASSERT_TRUE(std::holds_alternative<RotationCollision>(outcome)) << offered;
    // SHA-256("abc"): the fingerprint depends on the stored text only.
    EXPECT_EQ(std::get<RotationCollision>(outcome).existing_key_fingerprint,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(registration_status(outcome), "rotation_collision");
  }
  EXPECT_EQ(registration_status(Registered{}), "registered");
  EXPECT_EQ(registration_status(AlreadyRegistered{}), "already_registered");
}

TEST(KeyRegistration, OnlyKeysOfAKnownAlgorithmAreRegistered) {
  const char* key = "q83vEjRWeJASNFZ4kBI0VniQEjRWeJASNFZ4kBI0Vng=";
  EXPECT_TRUE(check_accord_public_key("Ed25519", key));
  using E = AccordKeyRefusal;
  struct Refused {
    const char* algorithm;
    const char* key;
    std::string_view kind;
    const char* text;
  };
  // A 32-byte key takes 43 symbols and one padding sign. The 43 symbols carry 258 bits, two more
  // than needed, and those two must be zero: ending in h instead of g sets one, so symbol 104 (the
  // code of h) at offset 42 is refused.
  const Refused cases[] = {
      {"ed25519", key, E::UnknownAlgorithm::kind, "algorithm must be \"Ed25519\" (got \"ed25519\")"},
      {"", key, E::UnknownAlgorithm::kind, "algorithm must be \"Ed25519\" (got \"\")"},
      {"Ed25519", "q83vEjRWeJASNFZ4kBI0VniQEjRWeJASNFZ4kBI0Vng", E::NotBase64::kind,
       "public_key_b64 must be the base64 of a 32-byte Ed25519 key: Invalid padding"},
      {"Ed25519", "q83vEjRWeJASNFZ4kBI0VniQEjRWeJASNFZ4kBI0Vnh=", E::NotBase64::kind,
       "public_key_b64 must be the base64 of a 32-byte Ed25519 key: Invalid last symbol 104, offset 42."},
      {"Ed25519", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", E::WrongLength::kind,
       "public_key_b64 must be the base64 of a 32-byte Ed25519 key: it decodes to 31 bytes"},
      {"Ed25519", "", E::WrongLength::kind,
       "public_key_b64 must be the base64 of a 32-byte Ed25519 key: it decodes to 0 bytes"},
      {"Ed25519", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", E::WrongLength::kind,
       "public_key_b64 must be the base64 of a 32-byte Ed25519 key: it decodes to 34 bytes"},
  };
  for (const Refused& c : cases) {
    const auto checked = check_accord_public_key(c.algorithm, c.key);
    ASSERT_FALSE(checked) << c.key;
    EXPECT_EQ(checked.error().kind(), c.kind);
    EXPECT_EQ(checked.error().message(), c.text);
  }
}

}  // namespace key_registration_test
