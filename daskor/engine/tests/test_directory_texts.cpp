// The text rule over every write of the directory service, on a SQLite file
// and on PostgreSQL: each record carries one text the rule refuses, deep in
// the record where one is (a list's element, a nested record's member, a
// document's text), and the write answers that text's refusal and leaves
// the directory as it was; texts the rule admits are stored and read back,
// a signed envelope with them exactly as it was signed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admission_test_records.hpp"
#include "common/json.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/rules/record_texts.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "database_directory_backends.hpp"
#include "directory_service_fixture.hpp"
#include "directory_test_support.hpp"
#include "key_directory_test_records.hpp"
#include "topology_test_records.hpp"

namespace directory_texts_test {

using daskor::FederationError;
using store_test::contract_goal;
using store_test::contract_key;

common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }

common::json::Value object_with(std::initializer_list<std::pair<const char*, common::json::Value>> members) {
  common::json::Object o;
  for (const auto& [name, value] : members) o.insert_or_assign(name, value);
  return common::json::Value(std::move(o));
}

const std::string kNulText("a\0b", 3);

// The three membership revocations the tables write, each witnessed by
// `witnesses`.
struct Revocations {
  daskor::groups::IdentityOccurrenceRevocation occurrence;
  daskor::groups::FamilyMembershipRevocation family;
  daskor::groups::CommunityMembershipRevocation community;
};
Revocations revocations_witnessed_by(const std::vector<std::string>& witnesses) {
  Revocations r;
  r.occurrence.identity_key_id = "id";
  r.occurrence.occurrence_key_id = "occ";
  r.occurrence.revoked_at = at(1'700'000'200);
  r.family.family_key_id = "fam";
  r.family.removed_identity_key_id = "m";
  r.family.removed_at = at(1'700'000'200);
  r.community.community_key_id = "com";
  r.community.removed_identity_key_id = "m";
  r.community.removed_at = at(1'700'000'200);
  r.occurrence.effective_at = r.family.effective_at = r.community.effective_at = at(1'700'000'200);
  r.occurrence.witness_set = r.family.witness_set = r.community.witness_set = witnesses;
  return r;
}

// The refusal a write answered, none for success.
template <class T>
std::optional<FederationError> refusal_of(const daskor::engine::DirectoryService::Result<T>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// The service over the store's own directory, as an engine holds it: its
// writes run the store's statements, those that look inside envelopes too.
class DirectoryTextsTest : public engine_test::DirectoryServiceFixture {
 protected:
  void SetUp() override {
    DirectoryServiceFixture::SetUp();
    auto store_rows = std::dynamic_pointer_cast<daskor::store::federation::StoreDirectory>(under_.directory);
    ASSERT_NE(store_rows, nullptr);
    service_ = daskor::engine::directory_service_of(std::move(store_rows));
  }
  std::int64_t rows(const std::string& table) { return under_.count("SELECT count(*) FROM vistrel." + table); }
  // Every table a directory write fills, and the row the peer tests change.
  std::vector<std::int64_t> every_table() {
    std::vector<std::int64_t> counts;
    for (const char* table :
         {"federation_keys", "federation_attestations", "federation_revocations", "federation_identity_occurrences",
          "federation_families", "federation_communities", "federation_location_proofs", "federation_organizations",
          "federation_org_memberships", "federation_partner_records", "federation_identity_occurrence_revocations",
          "federation_family_membership_revocations", "federation_community_membership_revocations",
          "federation_peer_metadata", "goals"})
      counts.push_back(rows(table));
    counts.push_back(under_.count("SELECT count(*) FROM vistrel.federation_keys WHERE trust_relationship IS NOT NULL"));
    return counts;
  }
  std::optional<daskor::directory::PeerMetadataRow> peer(const std::string& key_id) {
    auto found = run(service_.peer_metadata_for(key_id));
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  }
};

// One table over every write: the refusal's text, and no row written or changed.
TEST_P(DirectoryTextsTest, EveryWriteRefusesATextOfItsRecordAndStoresNothing) {
  using namespace store_test::fed_attestation;
  using namespace store_test::operational;
  seed_keys({"alice", "bob", "steward", "k1", "occ", "id", "m", "a", "granter", "declarer"});
  const std::string pub = contract_key("p").pubkey_ed25519_base64;
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::nullopt)));

  auto attestation_with = [](auto change) {
    auto a = attestation("scores", "bob", with({{"dimension", "capacity:coding:v1"}}));
    change(a);
    return a;
  };
  auto local_with = [](common::json::Value envelope) {
    return store_test::key_records::local_input("occ", std::move(envelope));
  };
  auto occurrence = [] {
    daskor::groups::IdentityOccurrence o;
    o.identity_key_id = "id";
    o.occurrence_key_id = "occ";
    o.device_class = "laptop";
    o.asserted_at = at(1'700'000'100);
    o.hardware_attestation = std::string(70'000, 'h');
    return o;
  };
  auto family = [] {
    daskor::groups::Family f;
    f.family_key_id = "fam";
    f.family_name = "f";
    f.members.push_back({"m", at(1'700'000'000), std::nullopt});
    f.members.push_back({std::string(10'000, 'k'), at(1'700'000'000), std::nullopt});
    f.founded_at = at(1'700'000'000);
    f.consensus_protocol = "majority";
    return f;
  };
  auto community = [] {
    auto c = store_test::topology_contract::community("com", {"m"}, std::nullopt);
    c.policy_blob = object_with({{"rules", common::json::Value(common::json::Array{common::json::Value(kNulText)})}});
    return c;
  };
  auto goal_with = [](auto change) {
    auto g = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
    change(g);
    return g;
  };
  const auto revocations = revocations_witnessed_by({"k1", std::string(2000, 'w')});
  daskor::directory::TrustGrant trust_grant;
  trust_grant.key = "a";
  trust_grant.trust_relationship = daskor::directory::TrustRelationship::registry;
  trust_grant.trust_domains = std::vector<std::string>{"medical", std::string(100'000, 'd')};
  trust_grant.trusted_by = "granter";
  auto partner_record = partner("p-1", 1, {"steward"}, 1);
  partner_record.steward_signatures.front().member_id = std::string(2000, 's');
  auto membership = grant("g-1", "admin", "active", "steward", common::utc_now());
  membership.role = std::string(70'000, 'r');
  common::json::Array many_texts;
  for (int i = 0; i < 20; ++i) many_texts.push_back(common::json::Value(std::string(60'000, 'p')));
  const std::vector<verification::ThresholdMember> stewards{member("steward")};
  const std::vector<std::string> roots{"steward"};
  const auto& s = service_;

  struct Case {
    const char* name;
    std::function<std::optional<FederationError>()> write;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"a key's identity_ref past an identifier's bound",
       [&] {
         auto k = contract_key("k2");
         k.identity_ref = std::string(10'000, 'r');
         return refusal_of(run(s.put_public_key(k)));
       },
       "identity_ref is 10000 bytes, above the 1024 bytes an identifier may hold"},
      {"a key's role past free text's bound",
       [&] {
         auto k = contract_key("k2");
         k.roles = {"relay", std::string(70'000, 'r')};
         return refusal_of(run(s.put_public_key(k)));
       },
       "roles[1] is 70000 bytes, above the 65536 bytes free text may hold"},
      {"an attestation's subject key one byte past an identifier's bound",
       [&] {
         return refusal_of(run(s.put_attestation(attestation_with([](auto& a) {
           a.subject_key_ids = {"bob", std::string(1025, 's')};
         }))));
       },
       "subject_key_ids[1] is 1025 bytes, above the 1024 bytes an identifier may hold"},
      {"an attestation's type past an identifier's bound",
       [&] {
         return refusal_of(
             run(s.put_attestation(attestation_with([](auto& a) { a.attestation_type = std::string(2000, 't'); }))));
       },
       "attestation_type is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"a signed envelope's dimension holding a NUL",
       [&] {
         return refusal_of(run(s.put_attestation(attestation_with([](auto& a) {
           a.attestation_envelope = object_with({{"dimension", common::json::Value("capacity:" + kNulText + ":v1")}});
         }))));
       },
       "attestation_envelope.dimension holds a NUL byte"},
      {"a local envelope holding a NUL",
       [&] {
         return refusal_of(run(s.attestation_upsert_local(local_with(
             object_with({{"dimension", common::json::Value("mood:v1")}, {"note", common::json::Value(kNulText)}})))));
       },
       "attestation_envelope holds a NUL byte"},
      {"a local envelope's dimension past an identifier's bound",
       [&] {
         return refusal_of(run(s.attestation_insert_local(
             local_with(object_with({{"dimension", common::json::Value(std::string(2000, 'd') + ":v1")}})))));
       },
       "attestation_envelope.dimension is 2003 bytes, above the 1024 bytes an identifier may hold"},
      {"a revocation's reason past free text's bound",
       [&] {
         auto r = store_test::key_records::key_revocation("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "k1", 1'700'000'100);
         r.reason = std::string(70'000, 'r');
         return refusal_of(run(s.put_revocation(r)));
       },
       "reason is 70000 bytes, above the 65536 bytes free text may hold"},
      {"an occurrence's hardware evidence past free text's bound",
       [&] { return refusal_of(run(s.put_identity_occurrence(occurrence()))); },
       "hardware_attestation is 70000 bytes, above the 65536 bytes free text may hold"},
      {"a family member's key id past an identifier's bound", [&] { return refusal_of(run(s.put_family(family()))); },
       "members[1].key_id is 10000 bytes, above the 1024 bytes an identifier may hold"},
      {"a community policy holding a NUL", [&] { return refusal_of(run(s.put_community(community()))); },
       "policy_blob holds a NUL byte"},
      {"a location proof's cell past an identifier's bound",
       [&] {
         auto p = store_test::topology_contract::proof("m", 7, 1'700'000'000);
         p.cell_id = std::string(2000, 'c');
         return refusal_of(run(s.put_location_proof(p)));
       },
       "cell_id is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"an organization's name past free text's bound",
       [&] {
         auto o = org("o-1", "steward");
         o.name = std::string(70'000, 'n');
         return refusal_of(run(s.put_organization(o, stewards, roots)));
       },
       "name is 70000 bytes, above the 65536 bytes free text may hold"},
      {"a membership's role past free text's bound",
       [&] { return refusal_of(run(s.put_org_membership(membership, stewards, roots))); },
       "role is 70000 bytes, above the 65536 bytes free text may hold"},
      {"a steward signature's member past an identifier's bound",
       [&] { return refusal_of(run(s.put_partner_record(partner_record, stewards))); },
       "steward_signatures[0].member_id is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"an occurrence revocation's witness past an identifier's bound",
       [&] { return refusal_of(run(s.put_identity_occurrence_revocation(revocations.occurrence))); },
       "witness_set[1] is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"a family membership revocation's witness past an identifier's bound",
       [&] { return refusal_of(run(s.put_family_membership_revocation(revocations.family))); },
       "witness_set[1] is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"a community membership revocation's witness past an identifier's bound",
       [&] { return refusal_of(run(s.put_community_membership_revocation(revocations.community))); },
       "witness_set[1] is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"a new peer's transport identity past free text's bound",
       [&] { return refusal_of(run(s.add_peer_record("peer-2", pub, "temporary", std::string(70'000, 't')))); },
       "transport_identity is 70000 bytes, above the 65536 bytes free text may hold"},
      {"a peer's alias past an identifier's bound",
       [&] { return refusal_of(run(s.update_peer_alias("peer", std::string(3000, 'a')))); },
       "alias is 3000 bytes, above the 1024 bytes an identifier may hold"},
      {"a peer policy of many values with no text",
       [&] {
         return refusal_of(run(s.update_peer_policy(
             "peer", object_with({{"nulls", common::json::Value(common::json::Array(300'000))}}))));
       },
       "PeerMetadataRow holds more than the 1048576 bytes of text a record may hold"},
      {"an attestation with many empty subject keys",
       [&] {
         return refusal_of(run(
             s.put_attestation(attestation_with([](auto& a) { a.subject_key_ids.assign(600'000, std::string()); }))));
       },
       "Attestation holds more than the 1048576 bytes of text a record may hold"},
      {"a peer's notes holding a NUL", [&] { return refusal_of(run(s.update_peer_notes("peer", "note " + kNulText))); },
       "notes holds a NUL byte"},
      {"a peer policy of one text of 10,000,000 bytes",
       [&] {
         return refusal_of(run(
             s.update_peer_policy("peer", object_with({{"note", common::json::Value(std::string(10'000'000, 'p'))}}))));
       },
       "policy_blob holds a text of 10000000 bytes, above the 65536 bytes free text may hold"},
      {"a peer policy of many texts each within free text's bound",
       [&] {
         return refusal_of(
             run(s.update_peer_policy("peer", object_with({{"notes", common::json::Value(many_texts)}}))));
       },
       "PeerMetadataRow holds more than the 1048576 bytes of text a record may hold"},
      {"a list of peers whose second one's notes pass free text's bound",
       [&] {
         std::vector<daskor::engine::DirectoryService::PeerSeed> peers(2);
         peers[0] = {"boot-0", pub, "agent", std::nullopt, "zero", std::nullopt};
         peers[1] = {"boot-1", pub, "agent", std::nullopt, "boot", std::string(10 << 20, 'd')};
         return refusal_of(run(s.add_peers(peers)));
       },
       "notes is 10485760 bytes, above the 65536 bytes free text may hold"},
      {"a trust domain past free text's bound", [&] { return refusal_of(run(s.grant_trust(trust_grant))); },
       "trust_domains[1] is 100000 bytes, above the 65536 bytes free text may hold"},
      {"a trust revocation's revoker past an identifier's bound",
       [&] { return refusal_of(run(s.revoke_trust("a", std::string(2000, 'g')))); },
       "revoked_by is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"a goal's rationale of 1,000,000 bytes",
       [&] {
         return refusal_of(run(
             s.put_goal(goal_with([](auto& g) { g.meta_goal_alignment.rationale = std::string(1'000'000, 'r'); }))));
       },
       "meta_goal_alignment.rationale is 1000000 bytes, above the 65536 bytes free text may hold"},
      {"a goal's cohort past an identifier's bound",
       [&] {
         return refusal_of(run(
             s.put_goal(goal_with([](auto& g) { g.scope = daskor::groups::CohortScope{std::string(10'000, 'c')}; }))));
       },
       "scope.cohort_id is 10000 bytes, above the 1024 bytes an identifier may hold"},
  };
  const auto before = every_table();
  const auto peer_before = peer("peer");
  for (const auto& c : cases) {
    auto refused = c.write();
    ASSERT_TRUE(refused) << c.name << ": stored";
    EXPECT_TRUE(refused->is<FederationError::TextRefused>()) << c.name << ": " << refused->message();
    EXPECT_EQ(refused->message(), c.refusal) << c.name;
    EXPECT_EQ(every_table(), before) << c.name << ": a refused write stored something";
  }
  EXPECT_EQ(peer("peer"), peer_before) << "a refused change leaves the peer as it was";
}

// The whole record's bound counts every member as the record's text takes
// it: names, brackets and separators, nested records, byte strings as
// their encoded text, escapes. Each record below holds less than the bound
// in its texts alone, and more in its text: refused, nothing stored.
TEST_P(DirectoryTextsTest, TheWholeRecordBoundCountsEveryMemberAsTheRecordsTextTakesIt) {
  using namespace store_test::fed_attestation;
  using namespace store_test::operational;
  seed_keys({"alice", "bob", "steward", "k1", "id", "occ", "m", "a", "granter"});
  const std::string pub = contract_key("p").pubkey_ed25519_base64;
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::nullopt)));
  // 400,000 empty texts take 800,000 bytes with their quotes and 1.2 MB with
  // their commas and the list's brackets.
  const std::vector<std::string> empties(400'000);
  auto members = [](auto member) {
    std::vector<decltype(member)> out(20'000, member);
    for (std::size_t i = 0; i < out.size(); ++i) out[i].key_id = "m" + std::to_string(i);
    return out;
  };
  const auto revocations = revocations_witnessed_by(empties);
  // 600,000 quotes, each written as two bytes.
  common::json::Array quoted_texts;
  for (int i = 0; i < 10; ++i) quoted_texts.push_back(common::json::Value(std::string(60'000, '"')));
  const std::vector<verification::ThresholdMember> stewards{member("steward")};
  const auto& s = service_;

  struct Case {
    const char* name;
    std::function<std::optional<FederationError>()> write;
    const char* record;
  };
  const std::vector<Case> cases{
      {"a key with 400,000 empty roles",
       [&] {
         auto k = contract_key("k2");
         k.roles = empties;
         return refusal_of(run(s.put_public_key(k)));
       },
       "KeyRecord"},
      {"an attestation with 400,000 empty subject keys",
       [&] {
         auto a = attestation("scores", "bob", with({{"dimension", "capacity:coding:v1"}}));
         a.subject_key_ids = empties;
         return refusal_of(run(s.put_attestation(a)));
       },
       "Attestation"},
      {"a local attestation with 400,000 empty subject keys",
       [&] {
         auto input =
             store_test::key_records::local_input("occ", object_with({{"dimension", common::json::Value("mood:v1")}}));
         input.subject_key_ids = empties;
         return refusal_of(run(s.attestation_insert_local(input)));
       },
       "LocalAttestationInput"},
      {"a family of 20,000 members",
       [&] {
         daskor::groups::Family f;
         f.family_key_id = "fam";
         f.family_name = "f";
         f.members = members(daskor::groups::FamilyMember{"", at(1'700'000'000), std::nullopt});
         f.founded_at = at(1'700'000'000);
         f.consensus_protocol = "majority";
         return refusal_of(run(s.put_family(f)));
       },
       "Family"},
      {"a community of 20,000 members",
       [&] {
         auto c = store_test::topology_contract::community("com", {"m"}, std::nullopt);
         c.members = members(c.members.front());
         return refusal_of(run(s.put_community(c)));
       },
       "Community"},
      {"a location proof with 400,000 bytes of attestation evidence",
       [&] {
         auto p = store_test::topology_contract::proof("m", 7, 1'700'000'000);
         p.attestation_evidence = std::vector<std::uint8_t>(400'000, 255);
         return refusal_of(run(s.put_location_proof(p)));
       },
       "LocationProof"},
      {"an occurrence revocation with 400,000 empty witnesses",
       [&] { return refusal_of(run(s.put_identity_occurrence_revocation(revocations.occurrence))); },
       "IdentityOccurrenceRevocation"},
      {"a family membership revocation with 400,000 empty witnesses",
       [&] { return refusal_of(run(s.put_family_membership_revocation(revocations.family))); },
       "FamilyMembershipRevocation"},
      {"a community membership revocation with 400,000 empty witnesses",
       [&] { return refusal_of(run(s.put_community_membership_revocation(revocations.community))); },
       "CommunityMembershipRevocation"},
      {"a partner record of 20,000 steward signatures",
       [&] {
         auto p = partner("p-1", 1, {"steward"}, 1);
         p.steward_signatures.assign(20'000, p.steward_signatures.front());
         return refusal_of(run(s.put_partner_record(p, stewards)));
       },
       "SignedPartnerRecord"},
      {"a trust grant of 400,000 empty domains",
       [&] {
         daskor::directory::TrustGrant g;
         g.key = "a";
         g.trust_relationship = daskor::directory::TrustRelationship::registry;
         g.trust_domains = empties;
         g.trusted_by = "granter";
         return refusal_of(run(s.grant_trust(g)));
       },
       "TrustGrant"},
      {"a peer policy whose texts' escapes take it past the bound",
       [&] {
         return refusal_of(
             run(s.update_peer_policy("peer", object_with({{"notes", common::json::Value(quoted_texts)}}))));
       },
       "PeerMetadataRow"},
  };
  const auto before = every_table();
  const auto peer_before = peer("peer");
  for (const auto& c : cases) {
    auto refused = c.write();
    if (!refused) {
      ADD_FAILURE() << c.name << ": stored";
      continue;
    }
    EXPECT_TRUE(refused->is<FederationError::TextRefused>()) << c.name << ": " << refused->message();
    EXPECT_EQ(refused->message(),
              fmt::format("{} holds more than the 1048576 bytes of text a record may hold", c.record))
        << c.name;
    EXPECT_EQ(every_table(), before) << c.name << ": a refused write stored something";
  }
  EXPECT_EQ(peer("peer"), peer_before) << "a refused change leaves the peer as it was";
}

// A key record whose text, as its row holds it (the row hash the store
// writes, 64 hexadecimal digits, in daskor_row_hash), takes `stored_size`
// bytes; `given_hash` is what the caller sent in daskor_row_hash.
daskor::directory::KeyRecord key_stored_at(const std::string& key_id, std::size_t stored_size,
                                           std::string given_hash) {
  auto key = contract_key(key_id);
  common::json::Array evidence(20, common::json::Value(std::string(50'000, 'e')));
  evidence.emplace_back(std::string());
  key.attestation_evidence = common::json::Value(evidence);
  key.daskor_row_hash = std::string(64, '0');
  const std::size_t base = common::json::to_text(key).size();
  evidence.back() = common::json::Value(std::string(stored_size - base, 'p'));
  key.attestation_evidence = common::json::Value(std::move(evidence));
  EXPECT_EQ(common::json::to_text(key).size(), stored_size);
  key.daskor_row_hash = std::move(given_hash);
  return key;
}

// The bound counts a key record as its row holds it, whatever its
// daskor_row_hash carried (the store writes its own there), and a record
// past it is one refusal however far past, put or put in another's place.
TEST_P(DirectoryTextsTest, TheKeyRecordBoundCountsTheRecordAsStored) {
  constexpr std::size_t kBound = daskor::rules::kRecordTextMaxBytes;
  const std::string refused = "KeyRecord holds more than the 1048576 bytes of text a record may hold";
  struct Case {
    std::string given_hash;
    std::size_t stored_size;
    bool stored;
  };
  const std::vector<Case> cases{
      {"", kBound, true},       {"", kBound + 1, false},         {"", kBound + 64, false},
      {std::string(64, 'f'), kBound, true}, {std::string(64, 'f'), kBound + 1, false},
      {std::string(1000, 'x'), kBound, true}, {std::string(1000, 'x'), kBound + 1, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (const bool replace : {false, true}) {
      const std::string key_id = fmt::format("{}-{}", replace ? "replaced" : "put", i);
      SCOPED_TRACE(fmt::format("{}: {} bytes stored, daskor_row_hash of {} bytes", key_id, c.stored_size,
                               c.given_hash.size()));
      if (replace) {
        ASSERT_TRUE(run(service_.put_public_key(contract_key(key_id))));
      }
      const auto before = run(service_.lookup_public_key(key_id));
      ASSERT_TRUE(before);
      auto key = key_stored_at(key_id, c.stored_size, c.given_hash);
      const auto refusal =
          replace ? refusal_of(run(service_.replace_public_key(key))) : refusal_of(run(service_.put_public_key(key)));
      if (c.stored) {
        EXPECT_FALSE(refusal) << refusal->message();
        auto stored = run(service_.lookup_public_key(key_id));
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(common::json::to_text(**stored).size(), kBound);
        continue;
      }
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->is<FederationError::TextRefused>()) << refusal->message();
      EXPECT_EQ(refusal->message(), refused);
      auto after = run(service_.lookup_public_key(key_id));
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, *before) << "a refused write changes nothing";
    }
  }
}

// What the rule admits is stored on both backends and reads back: an
// organization's name longer than an identifier, texts at their bounds, a
// family member a listing can be asked for, and a signed envelope holding
// an escaped NUL, kept as the six characters of its escape and read back as
// the value that was signed, its row still found by the statements that
// look inside envelopes (a composer's repeat).
TEST_P(DirectoryTextsTest, AdmittedTextsAreStoredAndReadBack) {
  using namespace store_test::fed_attestation;
  using namespace store_test::operational;
  seed_keys({"alice", "bob", "steward", "fam"});
  auto o = org("o-1", "steward");
  o.name = std::string(2000, 'n');
  ASSERT_TRUE(run(service_.put_organization(o, {member("steward")}, {"steward"})));
  auto orgs = run(dir().list_organizations_for("org-1"));
  ASSERT_TRUE(orgs && orgs->size() == 1u);
  EXPECT_EQ(orgs->front().name, o.name);

  const std::string member_key(1024, 'k');
  daskor::groups::Family f;
  f.family_key_id = "fam";
  f.family_name = std::string(65'536, 'f');
  f.members.push_back({member_key, at(1'700'000'000), std::nullopt});
  f.founded_at = at(1'700'000'000);
  f.consensus_protocol = "majority";
  auto family = run(service_.put_family(f));
  ASSERT_TRUE(family) << family.error().message();
  auto families = run(service_.list_families_for_member(member_key));
  ASSERT_TRUE(families && families->size() == 1u) << (families ? "" : families.error().message());
  EXPECT_EQ(families->front().family_name, f.family_name);

  // Signed with a NUL inside a text: kept, and the directory still reads
  // inside the envelope of that row when it looks for a composer's repeat.
  auto withdraws = [&](const char* id, const char* referenced, std::optional<std::string> note) {
    auto a = attestation("withdraws", "bob", with({{"references_attestation_id", referenced}}));
    a.attestation_id = id;
    if (note) a.attestation_envelope.as_object().insert_or_assign("note", common::json::Value(*note));
    return signed_by_attester(std::move(a));
  };
  const auto with_nul = withdraws("0f8fad5b-d9cb-469f-a165-708677289501", "ref-1", kNulText);
  auto first = run(service_.put_attestation(with_nul));
  ASSERT_TRUE(first && *first) << (first ? "held" : first.error().message());
  auto other = run(service_.put_attestation(withdraws("0f8fad5b-d9cb-469f-a165-708677289502", "ref-2", std::nullopt)));
  ASSERT_TRUE(other && *other) << (other ? "held" : other.error().message());
  auto repeat = run(service_.put_attestation(withdraws("0f8fad5b-d9cb-469f-a165-708677289503", "ref-1", std::nullopt)));
  ASSERT_TRUE(repeat) << repeat.error().message();
  EXPECT_FALSE(*repeat) << "the repeat of the first is found inside its envelope";
  EXPECT_EQ(under_.count("SELECT count(*) FROM vistrel.federation_attestations WHERE attestation_envelope LIKE "
                         "'%\"note\":\"a\\u0000b\"%' ESCAPE '!'"),
            1)
      << "the escape is stored as written";
  auto back = run(service_.get_attestation(with_nul.attestation_id));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->attestation_envelope, with_nul.attestation_envelope);
  EXPECT_EQ((*back)->daskor_row_hash, daskor::directory::row_hash_attestation(**back));
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryTextsTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace directory_texts_test
