#include "daskor/directory/key_registration.hpp"

#include "common/encoding.hpp"
#include "crypto/sha.hpp"

namespace daskor::directory {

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
