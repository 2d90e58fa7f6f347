// The attestation rows the directory benchmarks write: "scores" attestations
// from "attester" about "subject", each signed by the attester's key (the
// Ed25519 key of 32 bytes of 5, which its key row must hold: the writes store
// a signed row only when it verifies), the two key rows they name, and the
// bare INSERT of a row that is the writes' floor. Plain functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_runtime.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/record_sql.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "daskor/db/db.hpp"
#include "daskor/directory/attestation.hpp"
#include "key_rows.hpp"
#include "verification/python_canonical.hpp"

namespace bench_support {

// The attester's signing key.
inline const crypto::Ed25519SigningKey& attester_key() {
  static const auto key = *crypto::Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(32, 5));
  return key;
}
// Its public half, as the attester's key row holds it.
inline std::string attester_public_base64() { return common::base64_encode(attester_key().public_key()); }

// Signs `a`'s envelope by the attester's key, its digest the envelope's.
inline void sign_as_attester(daskor::directory::Attestation& a) {
  const std::string signed_bytes = verification::to_canonical_bytes(a.attestation_envelope);
  a.original_content_hash = common::hex_encode(crypto::sha256(signed_bytes));
  a.scrub_signature_classical = common::base64_encode(attester_key().sign(common::bytes_of(signed_bytes)));
}

// The `i`th row: its own id and asserted time (a thousand a second), one of
// seven scores, signed by the attester.
inline daskor::directory::Attestation attestation_row(long i) {
  const std::string text = fmt::format(
      R"({{"attestation_id":"{}","attesting_key_id":"attester","attested_key_id":"subject","attestation_type":"scores",)"
      R"("weight":0.5,"asserted_at":"2026-01-01T00:00:{:02}.{:03}Z","attestation_envelope":{{"dimension":)"
      R"("quality:helpfulness:v1","score":{}}},"original_content_hash":"{}","scrub_signature_classical":"",)"
      R"("scrub_key_id":"attester","scrub_timestamp":"2026-01-01T00:00:00Z","daskor_row_hash":"h"}})",
      fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i), i / 1000 % 60, i % 1000, i % 7, std::string(64, 'a'));
  auto read = common::json::from_text<daskor::directory::Attestation>(text);
  if (!read) fail("sample", read.error().to_string());
  sign_as_attester(*read);
  return std::move(*read);
}

// INSERT of every column of a row, one placeholder each, as bind_row binds them.
inline std::string attestation_insert_text() {
  std::string columns, marks;
  std::size_t n = 0;
  for (auto c : common::sql::row_columns<daskor::directory::Attestation>()) {
    const char* comma = n == 0 ? "" : ", ";
    ++n;
    columns += fmt::format("{}{}", comma, c);
    marks += fmt::format("{}${}", comma, n);
  }
  return fmt::format("INSERT INTO vistrel.federation_attestations ({}) VALUES ({})", columns, marks);
}

// Writes the key rows of "attester" and "subject" straight into a bare
// database (no registration to verify), awaiting the lane on `runtime`; a
// failure ends the run.
inline void add_attestation_keys(daskor::db::DbLane& lane, common::Runtime& runtime) {
  auto added = runtime.block_on(lane.run([](daskor::db::Db& db) -> daskor::db::DbResult<std::int64_t> {
    if (auto attester = insert_key_row(db, "attester", attester_public_base64(), std::nullopt); !attester) return attester;
    return insert_key_row(db, "subject", "AAAA", std::nullopt);
  }));
  if (!added || !*added) fail("keys", added ? added->error().message() : added.error().message());
}

}  // namespace bench_support
