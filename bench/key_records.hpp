#pragma once
// A directory key record with the fixed registration the benchmarks store
// for the keys they use: it carries no signature of its own (as its operator
// may put one), since the benchmarks measure what is done with the key, not
// its registration.
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/time.hpp"
#include "daskor/directory/key_record.hpp"

namespace bench_support {

inline daskor::directory::KeyRecord key_record(std::string key_id, std::string ed25519_b64, std::string identity_ref,
                                               std::optional<std::string> ml_dsa_b64 = std::nullopt) {
  daskor::directory::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = std::move(ed25519_b64);
  k.pubkey_ml_dsa_65_base64 = std::move(ml_dsa_b64);
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = std::move(identity_ref);
  k.valid_from = common::UtcTime::from_unix_seconds(1'700'000'000);
  k.registration_envelope = common::json::Value(common::json::Object{});
  k.original_content_hash = std::string(64, 'a');
  k.scrub_key_id = std::move(key_id);
  k.scrub_timestamp = k.valid_from;
  return k;
}

}  // namespace bench_support
