#include "daskor/directory/key_registration.hpp"

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "crypto/sha.hpp"

namespace daskor::directory {

namespace {

struct AccordKeyShape {
  std::string_view algorithm;
  std::size_t key_size;
};

// The algorithms an accord key may have, with their raw key lengths.
constexpr AccordKeyShape kAccordKeyShapes[] = {{"Ed25519", 32}};

}  // namespace

tl::expected<void, std::string> check_accord_public_key(std::string_view algorithm,
                                                        std::string_view public_key_base64) {
  const AccordKeyShape* shape = nullptr;
  for (const AccordKeyShape& s : kAccordKeyShapes)
    if (s.algorithm == algorithm) shape = &s;
  if (shape == nullptr)
    return tl::make_unexpected(fmt::format("algorithm must be \"Ed25519\" (got {})", common::debug_quoted(algorithm)));
  const auto refused = [&](std::string_view reason) {
    return tl::make_unexpected(fmt::format("public_key_b64 must be the base64 of a {}-byte {} key: {}", shape->key_size,
                                           shape->algorithm, reason));
  };
  const auto key = common::base64_decode(public_key_base64);
  if (!key) return refused(key.error().message());
  if (key->size() != shape->key_size) return refused(fmt::format("it decodes to {} bytes", key->size()));
  return {};
}

std::string_view registration_status(const KeyRegistrationOutcome& outcome) {
  struct Status {
    std::string_view operator()(const Registered&) const { return "registered"; }
    std::string_view operator()(const AlreadyRegistered&) const { return "already_registered"; }
    std::string_view operator()(const RotationCollision&) const { return "rotation_collision"; }
  };
  return std::visit(Status{}, outcome);
}

KeyRegistrationOutcome check_same_public_key(bool inserted, const std::optional<std::string>& stored,
                                             std::string_view offered) {
  if (inserted) return Registered{};
  if (!stored || *stored == offered) return AlreadyRegistered{};
  const auto digest = crypto::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()));
  return RotationCollision{common::hex_encode(digest)};
}

}  // namespace daskor::directory
