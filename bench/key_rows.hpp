// A federation key row written straight into an engine's database, for the
// benchmarks that measure what the engine does with keys it already holds,
// not their registration: placeholder signatures and hashes, which nothing
// the benchmarks time reads. Plain function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/db/db.hpp"

namespace bench_support {

// Inserts the row of `key_id` holding `ed25519_base64` and, when given,
// `ml_dsa_65_base64`, its post-quantum half completed; without it the row
// has no post-quantum half yet.
inline daskor::db::DbResult<std::int64_t> insert_key_row(daskor::db::Db& db, const std::string& key_id,
                                                         const std::string& ed25519_base64,
                                                         const std::optional<std::string>& ml_dsa_65_base64) {
  daskor::db::SqlValues v;
  v.text(key_id);
  v.text(ed25519_base64);
  v.optional_text(ml_dsa_65_base64);
  v.blob(std::vector<std::uint8_t>{0});
  // The post-quantum signature and its time are constants, written in the
  // statement so that each dialect reads the time as its column's type.
  const bool completed = ml_dsa_65_base64.has_value();
  return db.execute(
      fmt::format("INSERT INTO vistrel.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
                  "algorithm, identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
                  "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
                  "daskor_row_hash) VALUES ($1, $2, $3, 'hybrid', 'agent', $1, '2025-01-01T00:00:00Z', '{{}}', $4, "
                  "'sig', {}, $1, '2025-01-01T00:00:00Z', {}, 'h')",
                  completed ? "'pq'" : "NULL", completed ? "'2025-01-01T00:00:00Z'" : "NULL"),
      v);
}

}  // namespace bench_support
