// What registering an accord public key under a key id came to: a new row, a
// repeat of the stored key, or a different key under an id that is taken.
//
//   auto outcome = check_same_public_key(inserted, stored_base64, offered_base64);
//   if (auto* c = std::get_if<RotationCollision>(&outcome)) ... c->existing_key_fingerprint ...
//
// The decision compares the base64 texts as they are (no decoding, trimming
// or case folding), so the same key bytes offered in another text collide.
// A collision is an answer, not an error.
//
// What is registered must be a key: check_accord_public_key refuses an
// algorithm without a known key length and a text that is not the padded
// standard base64 of exactly that length, before anything is stored (a
// malformed text would otherwise sit in the table, and collide, as a key).
//
// Values that own their texts; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "common/error_cases.hpp"
#include "common/export.hpp"

namespace daskor::directory {

struct Registered {
  friend bool operator==(const Registered&, const Registered&) = default;
};
struct AlreadyRegistered {
  friend bool operator==(const AlreadyRegistered&, const AlreadyRegistered&) = default;
};
struct RotationCollision {
  // Lower-case hex SHA-256 of the stored base64 text (not of the decoded key).
  std::string existing_key_fingerprint;
  friend bool operator==(const RotationCollision&, const RotationCollision&) = default;
};
using KeyRegistrationOutcome = std::variant<Registered, AlreadyRegistered, RotationCollision>;

// "registered", "already_registered" or "rotation_collision".
VISTREL_EXPORT std::string_view registration_status(const KeyRegistrationOutcome& outcome);

// Why a text offered as an accord key is not one; the messages are what the
// registering host is told.
struct AccordKeyRefusalCases {
  struct UnknownAlgorithm {
    static constexpr std::string_view kind = "accord_key_unknown_algorithm";
    std::string algorithm;
    std::string message() const;  // "algorithm must be \"Ed25519\" (got \"RSA\")"
  };
  struct NotBase64 {
    static constexpr std::string_view kind = "accord_key_not_base64";
    std::string algorithm;
    std::size_t key_size = 0;     // the algorithm's raw key length
    std::string detail;           // the base64 decoder's text
    std::string message() const;  // "public_key_b64 must be the base64 of a 32-byte Ed25519 key: {detail}"
  };
  struct WrongLength {
    static constexpr std::string_view kind = "accord_key_wrong_length";
    std::string algorithm;
    std::size_t key_size = 0;
    std::size_t decoded_size = 0;
    std::string message() const;  // "... 32-byte Ed25519 key: it decodes to 31 bytes"
  };
};

class AccordKeyRefusal
    : public AccordKeyRefusalCases,
      public common::ErrorCases<AccordKeyRefusalCases::UnknownAlgorithm, AccordKeyRefusalCases::NotBase64,
                                AccordKeyRefusalCases::WrongLength> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Nothing when `public_key_base64` is a key of `algorithm` ("Ed25519": 32
// bytes); otherwise why not.
tl::expected<void, AccordKeyRefusal> check_accord_public_key(std::string_view algorithm,
                                                             std::string_view public_key_base64);

// `inserted`: the registering insert added a row. `stored`: the text the row
// already holding the key id has, when one was read (a row that vanished
// between the insert and the read reads as a repeat).
KeyRegistrationOutcome check_same_public_key(bool inserted, const std::optional<std::string>& stored,
                                             std::string_view offered);

}  // namespace daskor::directory
