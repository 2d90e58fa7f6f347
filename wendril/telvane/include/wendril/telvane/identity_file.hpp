#pragma once
// The mesh transport's identity file: the 64 private key bytes of its mesh
// identity (X25519, then the Ed25519 seed), nothing else. Keeping it keeps
// the transport's address on the mesh across restarts.
//
// A new file is written owner-only from its creation (never readable by
// others, not even for a moment) and renamed into place whole. A file that
// is there but cannot be read or is not an identity is refused, never
// replaced: replacing it would silently give the deployment a new address.
//
// Stateless functions; callers serialise writes of one path.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/result.hpp"
#include "telvane_core/identity/identity.hpp"

namespace wendril::telvane {

namespace identity_file_error {
// "identity path is empty", "identity path {} holds a NUL byte".
struct InvalidPath {
  static constexpr std::string_view kind = "invalid_path";
  std::string detail;
  std::string message() const { return detail; }
};
struct Unreadable {
  static constexpr std::string_view kind = "unreadable";
  std::string path;  // as shown: clipped
  std::string detail;
  std::string message() const;  // "read identity {}: {}"
};
struct NotAnIdentity {
  static constexpr std::string_view kind = "not_an_identity";
  std::string path;
  std::string detail;
  std::string message() const;  // "parse identity {}: {}"
};
// "create identity dir {}: {}", "write identity {}: {}", "serialize identity: {}".
struct NotSaved {
  static constexpr std::string_view kind = "not_saved";
  std::string detail;
  std::string message() const { return detail; }
};
}  // namespace identity_file_error

class IdentityFileError
    : public common::ErrorCases<identity_file_error::InvalidPath, identity_file_error::Unreadable,
                                identity_file_error::NotAnIdentity, identity_file_error::NotSaved> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

common::Result<telvane_core::identity::Identity, IdentityFileError> load_or_create_transport_identity(
    const std::filesystem::path& path);

}  // namespace wendril::telvane
