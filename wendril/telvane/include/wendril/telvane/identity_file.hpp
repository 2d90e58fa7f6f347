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

#include "common/result.hpp"
#include "telvane_core/identity/identity.hpp"

namespace wendril::telvane {

// Failures: "read identity {}: {}", "parse identity {}: {}", "create
// identity dir {}: {}", "write identity {}: {}", "serialize identity: {}".
common::Result<telvane_core::identity::Identity, std::string> load_or_create_transport_identity(
    const std::filesystem::path& path);

}  // namespace wendril::telvane
