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
// IfacConfig is a value: copying it shares the immutable signing key, and the
// 64-byte secret it was derived into is wiped when the last copy goes. apply()
// and verify() only read the configuration, so one configuration may be used
// from several threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace crypto {
class Ed25519SigningKey;
}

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

namespace ifac_error {
// Each case prints as its name, the form the logs show.
struct SizeTooSmall {
  static constexpr IfacErrorKind kind = IfacErrorKind::SizeTooSmall;
  std::string message() const { return "SizeTooSmall"; }
};
struct PacketTooShort {
  static constexpr IfacErrorKind kind = IfacErrorKind::PacketTooShort;
  std::string message() const { return "PacketTooShort"; }
};
struct VerificationFailed {
  static constexpr IfacErrorKind kind = IfacErrorKind::VerificationFailed;
  std::string message() const { return "VerificationFailed"; }
};
struct MissingIfacFlag {
  static constexpr IfacErrorKind kind = IfacErrorKind::MissingIfacFlag;
  std::string message() const { return "MissingIfacFlag"; }
};
struct IdentityError {
  static constexpr IfacErrorKind kind = IfacErrorKind::IdentityError;
  std::string message() const { return "IdentityError"; }
};
// A code longer than the signature it is cut from could not be made.
struct SizeTooLarge {
  static constexpr IfacErrorKind kind = IfacErrorKind::SizeTooLarge;
  std::string message() const { return "SizeTooLarge"; }
};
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

  IfacConfig(const IfacConfig&) = default;
  IfacConfig& operator=(const IfacConfig&) = default;
  IfacConfig(IfacConfig&&) noexcept = default;
  IfacConfig& operator=(IfacConfig&&) noexcept = default;
  ~IfacConfig();

  std::size_t size() const noexcept { return size_; }

  // The packet as it goes on the wire: the code after the hops byte, the
  // access-code flag set, the rest masked. `packet` needs at least 2 bytes.
  // The result is exactly size() bytes longer.
  IfacResult<std::vector<std::uint8_t>> apply(std::span<const std::uint8_t> packet) const;

  // The packet as it was given to apply(), access-code flag clear, when the
  // code matches what this configuration makes of it; else an error, and the
  // frame must be dropped.
  IfacResult<std::vector<std::uint8_t>> verify(std::span<const std::uint8_t> frame) const;

 private:
  struct Secret;
  IfacConfig(std::shared_ptr<const Secret> secret, std::size_t size) noexcept;

  // The last size_ bytes of the signature over `packet`.
  void make_code(std::span<const std::uint8_t> packet, std::span<std::uint8_t> code) const;

  std::shared_ptr<const Secret> secret_;
  std::size_t size_ = 0;
};

}  // namespace telvane_core::ifac
