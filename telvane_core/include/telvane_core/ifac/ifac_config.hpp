#pragma once

// Interface access codes: what makes a mesh interface private. Every packet
// sent on an interface with an IfacConfig carries a short code cut from an
// Ed25519 signature made with a key derived from the interface's network
// name and passphrase, and everything but the code is masked with a key
// stream derived from that code; a packet received on such an interface must
// carry a code that matches or it is dropped.
//
// The derivation salt is this system's own (see ifac_config.cpp), so a
// protected interface only talks to nodes of this system.
//
// IfacConfig is a value: copies share the identity's immutable private part,
// and every copy of the 64-byte key wipes itself. apply() and verify() only
// read the configuration, so one configuration may be used from several
// threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/types.hpp"

namespace telvane_core::ifac {

// The largest code: codes are cut from a 64-byte Ed25519 signature.
inline constexpr std::size_t kMaxIfacSize = 64;
inline constexpr std::size_t kIfacKeySize = 64;
// The flags-byte bit that marks a packet as carrying a code.
inline constexpr std::uint8_t kIfacFlag = 0x80;

// IfacError's kinds, pinned to the positions in the case list below.
enum class IfacErrorKind : std::uint8_t {
  SizeTooSmall,
  PacketTooShort,
  VerificationFailed,
  MissingIfacFlag,
  IdentityError,
  SizeTooLarge,
};

// Each case prints as its name, the form the logs show.
namespace ifac_error {
using SizeTooSmall = FixedCase<IfacErrorKind::SizeTooSmall, "SizeTooSmall">;
using PacketTooShort = FixedCase<IfacErrorKind::PacketTooShort, "PacketTooShort">;
using VerificationFailed = FixedCase<IfacErrorKind::VerificationFailed, "VerificationFailed">;
using MissingIfacFlag = FixedCase<IfacErrorKind::MissingIfacFlag, "MissingIfacFlag">;
using IdentityError = FixedCase<IfacErrorKind::IdentityError, "IdentityError">;
// A code longer than the signature it is cut from could not be made.
using SizeTooLarge = FixedCase<IfacErrorKind::SizeTooLarge, "SizeTooLarge">;
}  // namespace ifac_error

class IfacError
    : public common::ErrorCases<ifac_error::SizeTooSmall, ifac_error::PacketTooShort, ifac_error::VerificationFailed,
                                ifac_error::MissingIfacFlag, ifac_error::IdentityError, ifac_error::SizeTooLarge> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using IfacResult = tl::expected<T, IfacError>;

class IfacConfig {
 public:
  // Derives the configuration of an interface from its optional network
  // name and optional passphrase; `size` is the code length in bytes, 1 to 64.
  // Two interfaces interoperate when all three match (neither name nor
  // passphrase is a valid choice too).
  static IfacResult<IfacConfig> create(const std::optional<std::span<const std::uint8_t>>& network_name,
                                       const std::optional<std::span<const std::uint8_t>>& passphrase,
                                       std::size_t size);

  std::size_t size() const noexcept { return size_; }
  // The identity whose signatures make the codes; its private key is the
  // derived interface key.
  const identity::Identity& identity() const noexcept { return identity_; }

  // The packet as it goes on the wire: the code after the hops byte, the
  // access-code flag set, the rest masked. `packet` needs at least 2 bytes.
  // The result is exactly size() bytes longer.
  IfacResult<std::vector<std::uint8_t>> apply(std::span<const std::uint8_t> packet) const;

  // The packet as it was given to apply(), access-code flag clear, when the
  // code matches what this configuration makes of it; else an error, and the
  // frame must be dropped.
  IfacResult<std::vector<std::uint8_t>> verify(std::span<const std::uint8_t> frame) const;

 private:
  IfacConfig(identity::Identity identity, const SecretBytes<kIfacKeySize>& key, std::size_t size)
      : identity_(std::move(identity)), key_(key), size_(size) {}

  // The last size_ bytes of the signature over `packet`.
  IfacResult<void> make_code(ByteView packet, std::span<std::uint8_t> code) const;

  identity::Identity identity_;
  SecretBytes<kIfacKeySize> key_;
  std::size_t size_ = 0;
};

}  // namespace telvane_core::ifac
