// Pieces both trace-writing backends share: the signing-key rows as the
// directory stores them, folded into what the ingest decides on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "daskor/ingest/ingest_backend.hpp"

namespace daskor::store::detail {

// One stored key with one of its revocations (none when it has none).
struct KeyRevocationRow {
  std::string key_id;
  std::optional<common::UtcTime> valid_from;
  std::optional<common::UtcTime> valid_until;
  std::optional<common::UtcTime> effective_at;
};

// The earliest of the instants; revocations are compared as instants, so
// rows written in different text forms still order correctly.
inline void keep_earliest(std::optional<common::UtcTime>& earliest, const std::optional<common::UtcTime>& t) {
  if (t && (!earliest || *t < *earliest)) earliest = t;
}

// The keys in force at `now` among rows sorted by key_id (a key may repeat,
// once per revocation).
inline ingest::SignerKeySample sample_in_force(const std::vector<KeyRevocationRow>& rows, std::size_t limit,
                                               const common::UtcTime& now) {
  std::map<std::string, ingest::SignerKeyRow> keys;
  for (const KeyRevocationRow& r : rows) {
    ingest::SignerKeyRow& key = keys[r.key_id];
    key.valid_from = r.valid_from;
    key.valid_until = r.valid_until;
    keep_earliest(key.revoked_from, r.effective_at);
  }
  ingest::SignerKeySample sample;
  for (const auto& [id, key] : keys) {
    if (!ingest::signer_key_in_force(key, now)) continue;
    ++sample.count;
    if (sample.key_ids.size() < limit) sample.key_ids.push_back(id);
  }
  return sample;
}

}  // namespace daskor::store::detail
