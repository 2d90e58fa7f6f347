/*
 * Checks an accord public key before use and describes how a key registration ended.
 * check_accord_public_key tests the algorithm, then the base64, then the decoded length, and
 * returns the first refusal, which carries what its message needs. check_same_public_key sorts a
 * registration into new, repeated or colliding, and registration_status gives that outcome its
 * status word.
 */
#include "daskor/directory/key_registration.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "crypto/sha.hpp"

namespace daskor::directory {

namespace {

// An accepted algorithm name with the length its decoded key must have; the name is matched
// exactly, case included.
struct AccordKeyShape {
  std::string_view algorithm;
  std::size_t key_size;
};

// The algorithms an accord key may have, with their raw key lengths.
constexpr AccordKeyShape kAccordKeyShapes[] = {{"Ed25519", 32}};

}  // namespace

// The accepted name is spelled out in this text, apart from kAccordKeyShapes, so a new entry there
// needs a change here too.
std::string AccordKeyRefusalCases::UnknownAlgorithm::message() const {
  return fmt::format("algorithm must be \"Ed25519\" (got {})", common::debug_quoted(algorithm));
}
std::string AccordKeyRefusalCases::NotBase64::message() const {
  return fmt::format("public_key_b64 must be the base64 of a {}-byte {} key: {}", key_size, algorithm, detail);
}
std::string AccordKeyRefusalCases::WrongLength::message() const {
  return fmt::format("public_key_b64 must be the base64 of a {}-byte {} key: it decodes to {} bytes", key_size,
                     algorithm, decoded_size);
}
std::string AccordKeyRefusal::message() const { return common::case_message(*this); }

tl::expected<void, AccordKeyRefusal> check_accord_public_key(std::string_view algorithm,
                                                             std::string_view public_key_base64) {
  using Refused = tl::unexpected<AccordKeyRefusal>;
  const AccordKeyShape* shape = nullptr;
  for (const AccordKeyShape& s : kAccordKeyShapes)
    if (s.algorithm == algorithm) shape = &s;
  if (shape == nullptr) return Refused(AccordKeyRefusal::UnknownAlgorithm{std::string(algorithm)});
  const std::string name(shape->algorithm);
  const auto key = common::base64_decode(public_key_base64);
  if (!key) return Refused(AccordKeyRefusal::NotBase64{name, shape->key_size, key.error().message()});
  // A 31-byte key in valid base64 ends up here, and the refusal reports the 31 bytes.
  if (key->size() != shape->key_size) return Refused(AccordKeyRefusal::WrongLength{name, shape->key_size, key->size()});
  return {};
}

std::string_view registration_status(const KeyRegistrationOutcome& outcome) {
  struct Status {
    std::string_view operator()(const Registered&) const { return "registered"; }
    std::string_view operator()(const AlreadyRegistered&) const { return "already_registered"; }
    std::string_view operator()(const RotationCollision&) const { return "rotation_collision"; }
  };
  // Every alternative of the outcome needs an overload in Status, or this call does not compile.
  return std::visit(Status{}, outcome);
}

KeyRegistrationOutcome check_same_public_key(bool inserted, const std::optional<std::string>& stored,
                                             std::string_view offered) {
  if (inserted) return Registered{};
  // A row that was not inserted but has no stored key to compare counts as already registered, as
  // does an equal key. The texts are compared as they stand, without decoding.
  if (!stored || *stored == offered) return AlreadyRegistered{};
  // The collision reports a digest of the stored key, not the key. It is taken over the characters
  // of the stored text, not over decoded key bytes.
  const auto digest = crypto::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()));
  return RotationCollision{common::hex_encode(digest)};
}

}  // namespace daskor::directory
