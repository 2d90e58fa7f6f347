// The transport's own signing keys, read from seed files on disk: the
// Ed25519 seed always, the ML-DSA-65 seed when one is configured. Each file
// is read as a key file is (owner-only, exactly 32 bytes: key_file.hpp), its
// bytes wiped once the key is made, and never logged.
//
//   auto seed = load_local_seed({.key_id = "node-a", .key_path = dir / "ed25519.seed",
//                                .pqc_key_id = "node-a-pqc", .pqc_key_path = dir / "ml_dsa_65.seed"});
//
// Logs INFO "load_local_seed: classical Ed25519 local identity loaded"
// (key_id, seed_path) once the classical key is made, before the PQC half is
// tried, and "load_local_seed: PQC ML-DSA-65 local identity loaded"
// (pqc_key_id, pqc_seed_path) for the PQC half.
//
// A free function of its arguments; safe from any thread. The signers it
// returns are shared and immutable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "keyring/error.hpp"
#include "keyring/signer.hpp"

namespace keyring {

struct LocalSeedConfig {
    std::string key_id;
    std::filesystem::path key_path;  // the Ed25519 seed
    // Given together or not at all.
    std::optional<std::string> pqc_key_id;
    std::optional<std::filesystem::path> pqc_key_path;
};

struct LocalSeed {
    std::shared_ptr<const HardwareSigner> classical;  // Ed25519, in software
    std::shared_ptr<const PqcSigner> pqc;             // ML-DSA-65, or none
};

// Failures, checked in this order: InvalidKey "pqc_key_id and pqc_key_path
// must both be set or both omitted"; OperationFailed "reading Ed25519 local
// seed from {path}: {why}"; InvalidKey "Ed25519 key must be 32 bytes, got
// {n} bytes"; then those of MlDsa65SoftwareSigner::load_seed_file.
KeyringResult<LocalSeed> load_local_seed(const LocalSeedConfig& config);

}  // namespace keyring
