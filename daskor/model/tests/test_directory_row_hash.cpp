// Row hashes of the key-directory records. The fixed digests were computed
// independently as Python's
//   sha256(json.dumps(row, sort_keys=True, separators=(",", ":"), ensure_ascii=True))
// over each row without its daskor_row_hash member.
#include <string>

#include <gtest/gtest.h>

#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_graph.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/peer.hpp"
#include "daskor/directory/revocation.hpp"

namespace directory_row_hash_test {

using namespace daskor::directory;
// Some members below get a std::string ("x"s) rather than a literal: GCC 12 at
// -O3 reports a bogus overflow for assigning those literals in place.
using namespace std::string_literals;

template <class T>
T read(std::string_view text) {
  auto r = common::json::from_text<T>(text);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(T{});
}

const KeyRecord kKey = read<KeyRecord>(
    R"({"key_id":"k1","pubkey_ed25519_base64":"PK","algorithm":"hybrid","identity_type":"agent",)"
    R"("identity_ref":"é-a1","valid_from":"2025-03-01T12:00:00+02:00",)"
    R"("registration_envelope":{"b":1,"a":[2,"😀"],"daskor_row_hash":"inner"},"original_content_hash":"h",)"
    R"("scrub_signature_classical":"sig","scrub_key_id":"k1","scrub_timestamp":"2025-03-01T10:00:00Z",)"
    R"("daskor_row_hash":"rh"})");

TEST(RowHash, KeyRecord) {
  EXPECT_EQ(row_hash_key(kKey), "d867de2e5c9759b1db16c92d1ccec0b681a8a4f7f68c4c2f0e7e5a42e8c14216");

  // The stored value never counts; a nested member of the same name does.
  KeyRecord other_stored = kKey;
  other_stored.daskor_row_hash = "";
  EXPECT_EQ(row_hash_key(other_stored), row_hash_key(kKey));
  KeyRecord nested = kKey;
  nested.registration_envelope.as_object().insert_or_assign("daskor_row_hash", "changed");
  EXPECT_NE(row_hash_key(nested), row_hash_key(kKey));

  // Attaching the post-quantum half changes the hash.
  KeyRecord complete = kKey;
  complete.pubkey_ml_dsa_65_base64 = "ML";
  complete.scrub_signature_pqc = "PQ";
  complete.pqc_completed_at = common::UtcTime{1'740'823'201, 0};
  EXPECT_NE(row_hash_key(complete), row_hash_key(kKey));
  EXPECT_EQ(row_hash_key(complete).size(), 64u);
}

TEST(RowHash, Attestation) {
  auto input = read<LocalAttestationInput>(
      R"({"attesting_key_id":"k1","attestation_type":"scores","weight":0.5,"attestation_envelope":{"dimension":"d"}})");
  const Attestation local = Attestation::from_local_input(input, "at1", common::UtcTime{1'740'823'200, 123'000'000});
  EXPECT_EQ(row_hash_attestation(local), "9126bd87b498a9f4bb86db545baa2abe80b46e9432c651a37aad637d55e67d1e");

  // Members at their defaults hash as if they did not exist.
  Attestation federation = local;
  federation.tier = "federation";
  federation.cohort_scope = "federation";
  federation.subject_key_ids.clear();
  federation.weight.reset();
  common::json::Value without = local.to_row_value();
  for (const char* member : {"tier", "cohort_scope", "weight"}) without.as_object().erase(member);
  EXPECT_EQ(federation.to_row_value(), without);
  Attestation with_subjects = federation;
  with_subjects.subject_key_ids = {"s"};
  EXPECT_NE(row_hash_attestation(with_subjects), row_hash_attestation(federation));
}

TEST(RowHash, Revocation) {
  Revocation r = read<Revocation>(
      R"({"revocation_id":"r1","revoked_key_id":"kb","revoking_key_id":"ka","revoked_at":"2024-03-01T10:00:00Z",)"
      R"("effective_at":"2024-03-02T00:00:00Z","revocation_envelope":{"why":"lost\u007f"},"original_content_hash":"h",)"
      R"("scrub_signature_classical":"sig","scrub_key_id":"ka","scrub_timestamp":"2024-03-01T10:00:00Z",)"
      R"("daskor_row_hash":"rh"})");
  const std::string us = "c4ac9a216effc92e4381b7841ad0a1716f22dc2a85ecab83833158973f8d47e1";
  EXPECT_EQ(row_hash_revocation(r), us);
  r.observed_region = "us";
  EXPECT_EQ(row_hash_revocation(r), us);
  r.observed_region = "eu";
  EXPECT_NE(row_hash_revocation(r), us);
}

TEST(RowHash, BlackholeRule) {
  BlackholeRecord rule;
  rule.identity_hash = std::vector<std::uint8_t>(16, 0);
  rule.added_at = common::UtcTime{1'740'823'200, 0};
  const std::string permanent = "00e9e9d515b889f97e664b7e913ca200c5bed07ca87cb36081d2c033126913c2";
  EXPECT_EQ(row_hash_blackhole_rule(rule), permanent);
  rule.hits = 41;  // counting hits never changes the hash
  rule.daskor_row_hash = "x"s;
  EXPECT_EQ(row_hash_blackhole_rule(rule), permanent);
  rule.until = common::UtcTime{1'740'909'600, 0};  // revising the rule does
  EXPECT_NE(row_hash_blackhole_rule(rule), permanent);
}

TEST(RowHash, PeerMetadata) {
  PeerMetadataRow row;
  row.key_id = "k9";
  row.transport_identity = "host:4242";
  row.inserted_at = common::UtcTime{1'740'823'200, 0};
  row.updated_at = row.inserted_at;
  row.daskor_row_hash = "rh"s;
  EXPECT_EQ(row_hash_peer_metadata(row), "8d63905857e8407384a2262e7b58e33abdfae9381baae7edb28a225149ab9476");
  PeerMetadataRow trusted = row;
  trusted.trust = TrustClass::trusted;
  EXPECT_NE(row_hash_peer_metadata(trusted), row_hash_peer_metadata(row));
}

}  // namespace directory_row_hash_test
