// The local identity "local" a benchmark's engine signs with: its Ed25519
// and ML-DSA-65 seeds, written as the engine reads them, and its directory
// row, inserted directly, since a benchmark measures what the engine does
// with the key, not the key's registration. Plain functions; a failure ends
// the benchmark (bench_runtime.hpp's fail).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_runtime.hpp"
#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
#include "daskor/db/db.hpp"
#include "daskor/engine/config.hpp"
#include "key_rows.hpp"
#include "keyring/pqc.hpp"

namespace bench_support {

// The identity's Ed25519 seed and, from it, its ML-DSA-65 seed.
inline std::array<std::uint8_t, 32> local_ed25519_seed() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}
inline std::array<std::uint8_t, 32> local_ml_dsa_seed() {
  auto seed = local_ed25519_seed();
  for (auto& b : seed) b = static_cast<std::uint8_t>(b + 100);
  return seed;
}

// A seed file as the engine reads one: ours alone.
inline void write_local_seed(const std::filesystem::path& path, const std::array<std::uint8_t, 32>& seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ::write(fd, seed.data(), seed.size()) != static_cast<ssize_t>(seed.size())) fail("seed", path.string());
  ::close(fd);
}

// The engine's local identity "local" from those seeds, its files in `folder`
// (a ScratchEngine::Configure).
inline void local_identity(daskor::engine::EngineConfig& config, const std::filesystem::path& folder) {
  write_local_seed(folder / "local.seed", local_ed25519_seed());
  write_local_seed(folder / "local-pq.seed", local_ml_dsa_seed());
  config.local_key_id = "local";
  config.local_key_path = (folder / "local.seed").string();
  config.local_pqc_key_id = "bench-pq";
  config.local_pqc_key_path = (folder / "local-pq.seed").string();
}

// Inserts the local key's directory row, complete, with both public keys,
// on `db` (the engine's database).
inline daskor::db::DbResult<std::int64_t> insert_local_key_row(daskor::db::Db& db) {
  auto ed = crypto::Ed25519SigningKey::from_seed(local_ed25519_seed());
  auto pqc = keyring::MlDsa65SoftwareSigner::from_seed(local_ml_dsa_seed(), "bench-pq", std::nullopt);
  if (!ed || !pqc) fail("keys", "seed");
  auto ml_dsa = pqc->public_key();
  if (!ml_dsa) fail("public key", ml_dsa.error().message());
  return insert_key_row(db, "local", common::base64_encode(ed->public_key()), common::base64_encode(*ml_dsa));
}

}  // namespace bench_support
