// The directory service's rules of the operator's own rows, on a SQLite file
// and on PostgreSQL: managed peers (their changes, soft and hard removal),
// trust grants and goals, each refusal answered before or inside the store's
// one write and leaving the rows as they were; and the deny-list's rules
// through the engine's operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "backend_services.hpp"
#include "common/json.hpp"
#include "counting_lane.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/ops/peers.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "database_directory_backends.hpp"
#include "directory_service_fixture.hpp"
#include "directory_test_support.hpp"
#include "engine_test_support.hpp"
#include "hybrid_test_keys.hpp"

namespace directory_peers_test {

using daskor::FederationError;
using store_test::contract_goal;
using store_test::contract_key;
using store_test::hours_from_now;

// One of the two domains holds a comma, so a list kept as comma-joined text would show itself: the
// filter "b,example" has to find the grant, the filter "b" must not, and lookup_trust has to give
// back these two strings in this order.
const std::vector<std::string> kDomainsOfA{"medical", "b,example"};

// Tests write through service_ and read the result back through dir(), so a check rests on what
// the store holds and not only on what the write returned. under_ reaches the lane beneath both,
// for rows the service does not write itself. Tests count whole tables, as in two goals or none,
// so each needs a directory that starts without rows of its kind.
class DirectoryPeersTest : public engine_test::DirectoryServiceFixture {
 protected:
  // Whole seconds only, so an instant read back can be compared with == without a backend's
  // sub-second precision mattering.
  static common::UtcTime at(std::int64_t seconds) { return common::UtcTime::from_unix_seconds(seconds); }
};

TEST_P(DirectoryPeersTest, GoalsStoreOnceRoundTripAndRetireOnce) {
  seed_keys({"declarer"});
  const auto g1 = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
  // Stored after g1 but with the smaller id, 0b6f... against 6f1c..., so the listing below can
  // tell ordering by goal_id from ordering by insertion.
  auto g2 = contract_goal("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "declarer", 1'700'000'000);
  // The empty scope keeps g2 out of the cohort filter further down, and the deliberation reference
  // gives the round trip an optional part to bring back.
  g2.scope = daskor::groups::FederationScope{};
  g2.meta_goal_alignment.deliberation_ref = daskor::groups::DeliberationRef{"thread", "t-1"};
  ASSERT_TRUE(run(service_.put_goal(g1)));
  // Storing is idempotent: a goal whose id and content both match the stored row succeeds and adds
  // no second row, which the count of two below confirms.
  ASSERT_TRUE(run(service_.put_goal(g1))) << "same content again";
  ASSERT_TRUE(run(service_.put_goal(g2)));

  // The copy keeps g1's goal_id, so the id is already taken and only the comparison of contents
  // decides between "same again" and a conflict.
  auto whitespace = g1;
  whitespace.goal_text = "Grow the commons";
  auto stranger = contract_goal("1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "nobody", 1'700'000'000);
  struct Case {
    const char* name;
    daskor::groups::Goal goal;
    const char* error_prefix;
  };
  const std::vector<Case> cases{
      {"other content, whitespace only", whitespace,
       "conflicts with existing row: goal_id 6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61 already exists with different "
       "content"},
      {"unregistered declarer", stranger, "invalid argument: FK constraint violated on put_goal: "},
  };
  // Only the start of the message is compared, because the foreign-key refusal goes on after its
  // colon with text that is not fixed here.
  for (const auto& c : cases) {
    auto put = run(service_.put_goal(c.goal));
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().message().starts_with(c.error_prefix)) << c.name << ": " << put.error().message();
  }

  auto back = run(dir().get_goal(g2.goal_id));
  // Reads answer in two layers: the outer value says whether the read worked, the inner one
  // whether there is such a row. Both must be checked before the double dereference.
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().message());
  EXPECT_EQ(**back, g2);
  auto missing = run(dir().get_goal(*common::parse_uuid("2b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f")));
  ASSERT_TRUE(missing);
  // An id with no row is a successful read with an empty inside, not an error. retire_goal
  // differs: it refuses an unknown id.
  EXPECT_FALSE(missing->has_value());

  // Equal declared_at: ordered by goal_id.
  auto listed = run(dir().list_goals({}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].goal_id, g2.goal_id);
  daskor::read::GoalsFilter by_scope;
  by_scope.scope_kind = "cohort";
  by_scope.cohort_id = "cohort-1";
  auto scoped = run(dir().list_goals(by_scope));
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->size(), 1u);
  // g1 is the only match, since g2's scope was replaced by an empty one. Both the kind and the
  // cohort id are set in the filter.
  EXPECT_EQ(scoped->front().goal_id, g1.goal_id);

  ASSERT_TRUE(run(service_.retire_goal(g1.goal_id, at(1'700'000'100))));
  // The second retirement succeeds but must not move the date: the goal keeps 1'700'000'100 and
  // the later 1'700'000'200 is dropped.
  ASSERT_TRUE(run(service_.retire_goal(g1.goal_id, at(1'700'000'200))));
  auto retired = run(dir().get_goal(g1.goal_id));
  ASSERT_TRUE(retired && *retired);
  EXPECT_EQ((*retired)->retired_at, at(1'700'000'100));
  auto live = run(dir().list_goals({}));
  ASSERT_TRUE(live);
  // A retired goal leaves the default listing, so two become one, while get_goal above still
  // returns it with its retired_at.
  EXPECT_EQ(live->size(), 1u);
  // The stranger's goal was refused earlier for its declarer, so its id belongs to no row and can
  // serve here as the missing one.
  auto retire_missing = run(service_.retire_goal(stranger.goal_id, at(1'700'000'100)));
  ASSERT_FALSE(retire_missing);
  EXPECT_EQ(retire_missing.error().message(),
            "invalid argument: goal_id 1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f does not exist");
}

// One peer is taken through its states in order: added, changed, softly removed, added again, then
// kept from hard removal by an attestation. Each stage starts from the rows the one before left,
// so the blocks cannot be reordered. A second peer, "quiet", shows the hard removal that goes
// through.
TEST_P(DirectoryPeersTest, PeerRecordsLiveSoftRemovedAndHardRemoved) {
  const std::string pub = contract_key("p").pubkey_ed25519_base64;
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::string("tel:1"))));
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::string("tel:1")))) << "same key again";
  struct Refusal {
    const char* name;
    std::string key_id;
    std::string pub;
    const char* error;
  };
  // A key id stays bound to its first public key: adding "peer" again with the same key succeeds
  // above, with another key it conflicts. The other two cases use ids that have no row, so only
  // the arguments can be what is refused.
  const std::vector<Refusal> refusals{
      {"other pubkey", "peer", verification::testing::signer(3).ed_pub_b64(),
       "conflicts with existing row: key_id peer already exists with different pubkey"},
      // The identity element's encoding: a canonical point, but of small order.
      {"small-order key", "p2", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "invalid argument: public_key parse: not a point of the prime-order group"},
      {"empty key id", "", pub, "invalid argument: key_id must be non-empty"},
  };
  for (const auto& r : refusals) {
    auto added = run(service_.add_peer_record(r.key_id, r.pub, "temporary", std::nullopt));
    ASSERT_FALSE(added) << r.name;
    EXPECT_EQ(added.error().message(), r.error) << r.name;
  }

  auto aliased = run(service_.update_peer_alias("peer", std::string("Alice")));
  ASSERT_TRUE(aliased) << aliased.error().message();
  // The hash is computed again from the returned row and must match, so an update has to renew the
  // hash along with the column it changes.
  EXPECT_EQ(aliased->daskor_row_hash, daskor::directory::row_hash_peer_metadata(*aliased));
  common::json::Object policy;
  policy.insert_or_assign("cohort_scope", common::json::Value(std::string("family")));
  auto with_policy = run(service_.update_peer_policy("peer", common::json::Value(std::move(policy))));
  ASSERT_TRUE(with_policy) << with_policy.error().message();
  ASSERT_TRUE(run(service_.update_peer_trust("peer", daskor::directory::TrustClass::trusted)));
  ASSERT_TRUE(run(service_.update_peer_notes("peer", std::string("met at the market"))));
  auto meta = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(meta && *meta) << (meta ? "" : meta.error().message());
  EXPECT_EQ((*meta)->alias, std::optional<std::string>("Alice"));
  EXPECT_EQ((*meta)->notes, std::optional<std::string>("met at the market"));
  // policy was moved into the call, so the stored blob is compared with the one the update
  // returned.
  EXPECT_EQ((*meta)->policy_blob, with_policy->policy_blob);
  EXPECT_EQ((*meta)->trust, daskor::directory::TrustClass::trusted);
  EXPECT_EQ((*meta)->transport_identity, std::optional<std::string>("tel:1"));
  // Checked again after four separate updates: every earlier change has survived the later ones,
  // and the stored hash covers the final row.
  EXPECT_EQ((*meta)->daskor_row_hash, daskor::directory::row_hash_peer_metadata(**meta));

  // Soft removal: gone from reads and updates, back fresh when added again.
  ASSERT_TRUE(run(service_.remove_peer_record("peer", false)));
  auto gone = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // The text is a valid one, so the refusal can only come from the peer no longer being live.
  auto update_gone = run(service_.update_peer_notes("peer", std::string("n")));
  ASSERT_FALSE(update_gone);
  EXPECT_TRUE(update_gone.error().is<FederationError::PeerNotFound>());
  auto remove_again = run(service_.remove_peer_record("peer", false));
  ASSERT_FALSE(remove_again);
  EXPECT_TRUE(remove_again.error().is<FederationError::PeerNotFound>());
  // Adding a softly removed peer again starts over: the alias "Alice" is gone, trust is back from
  // trusted to untrusted, and the transport identity is the new "tel:2". Nothing of the old
  // metadata may shine through.
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::string("tel:2"))));
  auto fresh = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE((*fresh)->alias);
  EXPECT_EQ((*fresh)->trust, daskor::directory::TrustClass::untrusted);
  EXPECT_EQ((*fresh)->transport_identity, std::optional<std::string>("tel:2"));

  // Hard removal: refused while an attestation names the key, then the key
  // row and its metadata go.
  daskor::directory::Attestation a;
  a.attestation_id = "00000000-0000-4000-8000-000000000001";
  // The peer attests itself and is also the scrub key, so this one row names "peer" in all three
  // places and needs no other key to exist.
  a.attesting_key_id = "peer";
  a.attested_key_id = "peer";
  a.attestation_type = "vouch";
  a.asserted_at = at(1'700'000'000);
  a.attestation_envelope = common::json::Value(common::json::Object{});
  a.original_content_hash = std::string(64, 'c');
  a.scrub_signature_classical = "sig";
  a.scrub_key_id = "peer";
  a.scrub_timestamp = a.asserted_at;
  under_.seed_attestation(a);
  auto hard = run(service_.remove_peer_record("peer", true));
  ASSERT_FALSE(hard);
  EXPECT_TRUE(hard.error().is<FederationError::HardRemoveWithActiveAttestations>()) << hard.error().message();
  // The refusal has to come before the metadata is touched, or the peer would be left half
  // removed.
  auto still = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(still && *still) << "a refused removal changes nothing";

  // Uses the same public key as "peer", which is allowed: the key id has to be unique, the key
  // material does not. No attestation names "quiet", so its hard removal succeeds.
  ASSERT_TRUE(run(service_.add_peer_record("quiet", pub, "temporary", std::nullopt)));
  ASSERT_TRUE(run(service_.remove_peer_record("quiet", true)));
  auto key = run(dir().lookup_public_key("quiet"));
  ASSERT_TRUE(key);
  // Both the key row and the metadata are looked up, since a hard removal that left either behind
  // would still pass a check of the other.
  EXPECT_FALSE(key->has_value());
  auto quiet = run(dir().peer_metadata_for("quiet"));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->has_value());
}

// Shows why replacement exists beside removal: queue rows that name a peer block its hard removal,
// whereas replace_public_key changes the key under the same id and leaves queue, alias and
// transport identity alone. It also pins down when the listeners of on_key_row_replaced are told.
TEST_P(DirectoryPeersTest, AKeyRowIsReplacedInPlaceKeepingEveryRowThatNamesIt) {
  seed_keys({"sender"});
  const std::string old_key = contract_key("peer").pubkey_ed25519_base64;
  ASSERT_TRUE(run(service_.add_peer_record("peer", old_key, "temporary", std::string("tel:1"))));
  ASSERT_TRUE(run(service_.update_peer_alias("peer", std::string("Alice"))));
  // Rows of the queue to and from the peer, as the transport leaves them:
  // one still to send, one delivered.
  const std::vector<std::uint8_t> envelope{'{', '}'};
  // Has the 32-byte length of a SHA-256 but is not the digest of the envelope; the row is inserted
  // directly and only has to exist.
  const std::vector<std::uint8_t> sha(32, 7);
  struct QueueRow {
    const char* id;
    const char* from;
    const char* to;
    const char* status;
  };
  // One row in each direction and in two states, so the count of 2 in the refusal shows that both
  // the sender and the destination column are looked at and that delivered rows count too.
  for (const QueueRow& row : {QueueRow{"00000000-0000-4000-8000-00000000000a", "sender", "peer", "pending"},
                              QueueRow{"00000000-0000-4000-8000-00000000000b", "peer", "sender", "delivered"}}) {
    auto body = [&](daskor::db::Db& db) {
      daskor::db::SqlValues v;
      // Each v call binds one value and yields the text standing for it in the statement. The id
      // is bound as text, so on PostgreSQL it is cast to uuid. delivered_at is filled only for the
      // delivered row and is null for the pending one.
      const std::string sql = fmt::format(
          "INSERT INTO vistrel.wendril_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
          "wendril_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
          "next_attempt_after, delivered_at, max_attempts, ttl_seconds, requires_ack) VALUES ({}{}, {}, {}, {}, {}, "
          "{}, "
          "{}, {}, {}, {}, {}, {}, {}, {}, {})",
          v.text(row.id), db.dialect() == daskor::db::SqlDialect::postgres ? "::uuid" : "", v.text(row.from),
          v.text(row.to), v.text("inline_text"), v.text("2"), v.blob(envelope), v.blob(sha), v.int64(2),
          v.text(row.status), v.instant(at(1'700'000'000)), v.instant(at(1'700'000'000)),
          std::string_view(row.status) == "delivered" ? v.instant(at(1'700'000'001)) : v.null(), v.int64(3),
          v.int64(3600), v.boolean(false));
      return db.execute(sql, v);
    };
    auto inserted = run(under_.lane->run(body));
    // The outer value says whether the lane ran the job, the inner one whether the statement
    // succeeded; a check of the first alone would miss a rejected INSERT.
    ASSERT_TRUE(inserted && *inserted) << row.id;
  }
  // Folds each row into "sender>destination:status", so one comparison covers who, to whom and
  // state. Ordering by queue_id, ...0a before ...0b, keeps the result the same on each backend.
  auto queue_rows = [&] {
    auto body = [](daskor::db::Db& db) {
      return db.query_list<std::string>(
          "SELECT sender_key_id || '>' || destination_key_id || ':' || status AS r FROM vistrel.wendril_outbound_queue "
          "ORDER BY queue_id",
          {}, [](daskor::db::DbRow& r) { return r.text("r"); });
    };
    auto rows = run(under_.lane->run(body));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a lambda
    // that returns one. On failure the list comes back empty and the comparison fails as well.
    EXPECT_TRUE(rows && *rows);
    return rows && *rows ? **rows : std::vector<std::string>{};
  };
  const std::vector<std::string> queued{"sender>peer:pending", "peer>sender:delivered"};
  // Confirms the starting state, so that the same comparison after the replacement proves the rows
  // were kept.
  ASSERT_EQ(queue_rows(), queued);

  // The removal those rows refuse says so, and which call replaces the row.
  auto removed = run(service_.remove_peer_record("peer", true));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "backend: remove_peer_record: key_id peer is named by 2 rows of the outbound queue (to or from it, in any "
            "state), which keep it; put_public_key(record, replace=True) replaces its key row instead");

  // Declared before the subscription whose callback holds a reference to it, so it is destroyed
  // after the subscription and the callback cannot outlive it.
  std::vector<std::string> told;
  auto subscription = service_.on_key_row_replaced([&](const std::string& key_id) { told.push_back(key_id); });
  auto rekeyed = contract_key("peer");
  rekeyed.pubkey_ed25519_base64 = verification::testing::signer(3).ed_pub_b64();
  auto replaced = run(service_.replace_public_key(rekeyed));
  ASSERT_TRUE(replaced) << replaced.error().message();
  // The value inside a successful result says whether the row changed: true here, false when the
  // same record is put again.
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(told, std::vector<std::string>{"peer"});
  auto row = run(dir().lookup_public_key("peer"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->pubkey_ed25519_base64, rekeyed.pubkey_ed25519_base64);
  EXPECT_EQ((*row)->daskor_row_hash, daskor::directory::row_hash_key(**row));
  // The queue rows still name "peer", as they would not had the replacement removed the key row
  // along with what refers to it.
  EXPECT_EQ(queue_rows(), queued);
  auto meta = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(meta && *meta);
  // Unlike a removal followed by a new add, replacing the key keeps the alias and the transport
  // identity.
  EXPECT_EQ((*meta)->alias, std::optional<std::string>("Alice"));
  EXPECT_EQ((*meta)->transport_identity, std::optional<std::string>("tel:1"));

  // The same content again replaces nothing and tells nobody; a dropped
  // subscription hears no later replacement.
  auto again = run(service_.replace_public_key(rekeyed));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(told.size(), 1u);
  // The listener hears replacements only while this object holds the subscription; resetting it is
  // what ends them.
  subscription.reset();
  auto back = contract_key("peer");
  // Puts the first key back, a real change that nobody hears of. It also sets up the last check,
  // which expects old_key to be the stored one.
  ASSERT_TRUE(run(service_.replace_public_key(back)));
  EXPECT_EQ(told.size(), 1u);
  // A refused record replaces nothing.
  auto bad = contract_key("peer");
  // The algorithm name is compared with its case, so "Hybrid" is not taken for "hybrid".
  bad.algorithm = "Hybrid";
  auto refused = run(service_.replace_public_key(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid argument: algorithm must be 'hybrid' (got 'Hybrid')");
  auto kept = run(dir().lookup_public_key("peer"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->pubkey_ed25519_base64, old_key);
}

// Every key the directory comes to hold or to trust is told to the
// listeners of on_key_learned once its write is done; a write that stores
// nothing new, a refused one, and any after the subscription is dropped
// tell nothing.
TEST_P(DirectoryPeersTest, EveryKeyTheDirectoryComesToHoldOrTrustIsToldToItsListeners) {
  // Done before subscribing, so the granter's own key does not show up among the ids told.
  seed_keys({"granter"});
  std::vector<std::string> told;
  auto subscription = service_.on_key_learned([&](const std::string& key_id) { told.push_back(key_id); });
  const std::string pub = contract_key("p").pubkey_ed25519_base64;
  auto seed = [&](const char* key_id) {
    return daskor::engine::DirectoryService::PeerSeed{key_id,       pub,          "temporary",
                                                      std::nullopt, std::nullopt, std::nullopt};
  };
  // The grant is for k3, which is not seeded: it exists only once the case "a row put in the place
  // of none" has run. The grant's case therefore has to stay after that one.
  daskor::directory::TrustGrant grant;
  grant.key = "k3";
  grant.trust_type = daskor::directory::TrustType::partnered;
  grant.trust_relationship = daskor::directory::TrustRelationship::direct;
  grant.trusted_by = "granter";
  auto rekeyed = contract_key("k1");
  rekeyed.pubkey_ed25519_base64 = verification::testing::signer(3).ed_pub_b64();
  auto refused = contract_key("k2");
  refused.algorithm = "Hybrid";
  struct Case {
    const char* name;
    // Kept as a callable so the write runs in the loop, after told is cleared, and not while the
    // table is being built.
    std::function<bool()> write;  // whether it went as the case says
    std::vector<std::string> told;
  };
  // The cases share one directory and run top to bottom. k1 must be put before it is put again or
  // replaced, and an empty list means that nobody may be told. Peers added in one call are told
  // one by one, in the order of the seeds.
  const std::vector<Case> cases{
      {"a key row put", [&] { return bool(run(service_.put_public_key(contract_key("k1")))); }, {"k1"}},
      {"the same row again", [&] { return bool(run(service_.put_public_key(contract_key("k1")))); }, {}},
      {"a refused row", [&] { return !run(service_.put_public_key(refused)); }, {}},
      {"a row replaced", [&] { return bool(run(service_.replace_public_key(rekeyed))); }, {"k1"}},
      {"a row put in the place of none",
       [&] { return bool(run(service_.replace_public_key(contract_key("k3")))); },
       {"k3"}},
      {"a peer added",
       [&] { return bool(run(service_.add_peer_record("peer", pub, "temporary", std::nullopt))); },
       {"peer"}},
      {"peers added",
       [&] {
         return bool(run(service_.add_peers({seed("s1"), seed("s2")})));
       },
       {"s1", "s2"}},
      {"a trust grant", [&] { return bool(run(service_.grant_trust(grant))); }, {"k3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    EXPECT_TRUE(c.write());
    // The whole list is compared, so an id told twice or in another order fails too.
    EXPECT_EQ(told, c.told);
  }
  subscription.reset();
  told.clear();
  // k4 is a new key and would have been told a moment ago, so the empty list is due to the dropped
  // subscription alone.
  ASSERT_TRUE(run(service_.put_public_key(contract_key("k4"))));
  EXPECT_TRUE(told.empty());
}

TEST_P(DirectoryPeersTest, TrustGrants) {
  seed_keys({"granter", "a", "b", "c"});
  using daskor::directory::TrustGrant;
  using daskor::directory::TrustRelationship;
  using daskor::directory::TrustType;
  auto grant = [](std::string key, TrustType type, std::optional<std::vector<std::string>> domains,
                  std::optional<common::UtcTime> expires) {
    TrustGrant g;
    g.key = std::move(key);
    g.trust_type = type;
    // Follows from the domains: a registry grant without any is refused, so a grant given domains
    // is made registry and any other direct.
    g.trust_relationship = domains ? TrustRelationship::registry : TrustRelationship::direct;
    g.trust_domains = std::move(domains);
    g.trusted_by = "granter";
    g.expires_at = expires;
    return g;
  };
  auto granted = run(service_.grant_trust(grant("a", TrustType::partnered, kDomainsOfA, std::nullopt)));
  ASSERT_TRUE(granted) << granted.error().message();
  // The end lies an hour in the past and the grant is still accepted. It is left out of the
  // default listing and appears only with include_expired.
  ASSERT_TRUE(run(service_.grant_trust(grant("b", TrustType::temporary, std::nullopt, hours_from_now(-1)))));
  ASSERT_TRUE(run(service_.grant_trust(grant("c", TrustType::partnered, std::nullopt, std::nullopt))));
  auto unknown = run(service_.grant_trust(grant("ghost", TrustType::partnered, std::nullopt, std::nullopt)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "invalid argument: federation_keys row ghost does not exist — call put_public_key first");

  struct Case {
    const char* name;
    daskor::read::TrustFilter filter;
    std::vector<std::string> keys;
  };
  daskor::read::TrustFilter all;
  daskor::read::TrustFilter with_expired;
  with_expired.include_expired = true;
  daskor::read::TrustFilter partnered;
  partnered.trust_type = TrustType::partnered;
  daskor::read::TrustFilter medical;
  medical.domain = "medical";
  daskor::read::TrustFilter capital;
  capital.domain = "Medical";
  daskor::read::TrustFilter comma;
  comma.domain = "b,example";
  daskor::read::TrustFilter part;
  part.domain = "b";
  // With a and c in force and b expired, the default lists a and c. Domains match as whole strings
  // and by case: "medical" finds a, "Medical" and "b" find nothing.
  const std::vector<Case> cases{
      {"in force", all, {"c", "a"}},
      {"expired included", with_expired, {"c", "b", "a"}},
      {"by type", partnered, {"c", "a"}},
      {"by domain", medical, {"a"}},
      {"domain compared exactly", capital, {}},
      {"domain holding a comma", comma, {"a"}},
      {"part of a domain", part, {}},
  };
  for (const auto& c : cases) {
    auto listed = run(dir().list_trusted_keys(c.filter));
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().message();
    std::vector<std::string> keys;
    for (const auto& row : *listed) keys.push_back(row.key);
    std::sort(keys.begin(), keys.end(), std::greater<>());
    auto expected = c.keys;
    // Both sides are sorted the same way, so the order in which the store lists grants is left
    // open.
    std::sort(expected.begin(), expected.end(), std::greater<>());
    EXPECT_EQ(keys, expected) << c.name;
  }

  auto domains = run(dir().lookup_trust("a"));
  ASSERT_TRUE(domains && *domains);
  EXPECT_EQ((*domains)->trust_domains, std::optional<std::vector<std::string>>(kDomainsOfA));
  auto no_domains = run(dir().lookup_trust("c"));
  ASSERT_TRUE(no_domains && *no_domains);
  EXPECT_FALSE((*no_domains)->trust_domains);

  ASSERT_TRUE(run(service_.revoke_trust("a", "granter")));
  auto revoked = run(dir().lookup_trust("a"));
  ASSERT_TRUE(revoked && *revoked);
  // Revoking keeps the row and gives it an end: a was granted without expires_at and has one now.
  ASSERT_TRUE((*revoked)->expires_at);
  const auto first_end = *(*revoked)->expires_at;
  ASSERT_TRUE(run(service_.revoke_trust("a", "granter")));
  // A second revocation succeeds yet leaves the first end in place, so repeating it does not move
  // the moment the trust ended.
  EXPECT_EQ((*run(dir().lookup_trust("a")))->expires_at, first_end);
  // The key is unknown and the revoker empty; the answer names the revoker, so the arguments are
  // judged before any row is looked up.
  auto no_revoker = run(service_.revoke_trust("ghost", ""));
  ASSERT_FALSE(no_revoker);
  EXPECT_EQ(no_revoker.error().message(), "invalid argument: revoked_by must be non-empty");
  // A held key that nobody granted trust reads as an empty value, not as an error.
  auto none = run(dir().lookup_trust("granter"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A change is judged over the live row inside the store's write: no live
// peer is not found whatever the change carries, and a row a backend could
// not hold is refused with its column's text; neither writes anything.
TEST_P(DirectoryPeersTest, ChangesOfNoLivePeerAreNotFoundBeforeTheirTextsAreJudged) {
  const std::string pub = contract_key("p").pubkey_ed25519_base64;
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::nullopt)));
  common::json::Object holds_nul;
  // The length 3 is needed: built from the literal alone, the string would stop at the NUL and
  // hold just "x", which is a valid text.
  holds_nul.insert_or_assign("a", common::json::Value(std::string("x\0y", 3)));
  struct Case {
    const char* name;
    // Takes the service and a key id, so that one and the same change can be tried on a stranger
    // and on the live peer.
    std::function<common::Task<daskor::engine::DirectoryService::Result<daskor::directory::PeerMetadataRow>>(
        const daskor::engine::DirectoryService&, const std::string&)>
        change;
    const char* refusal;
  };
  const std::vector<Case> cases{
      {"alias holding a NUL",
       [](const auto& s, const std::string& k) { return s.update_peer_alias(k, std::string("a\0b", 3)); },
       "alias holds a NUL byte"},
      {"notes past free text's bound",
       [](const auto& s, const std::string& k) { return s.update_peer_notes(k, std::string(70'000, 'n')); },
       "notes is 70000 bytes, above the 65536 bytes free text may hold"},
      {"alias that is no UTF-8",
       [](const auto& s, const std::string& k) { return s.update_peer_alias(k, std::string("\xff")); },
       "alias is not valid UTF-8"},
      {"policy holding a NUL",
       [&](const auto& s, const std::string& k) { return s.update_peer_policy(k, common::json::Value(holds_nul)); },
       "policy_blob holds a NUL byte"},
  };
  const auto before = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(before && *before);
  for (const auto& c : cases) {
    // The text is just as unacceptable here as for the live peer, yet the answer is PeerNotFound:
    // the row is looked for first and the text judged only over a live one.
    auto unknown = run(c.change(service_, "stranger"));
    ASSERT_FALSE(unknown) << c.name;
    EXPECT_TRUE(unknown.error().is<FederationError::PeerNotFound>()) << c.name << ": " << unknown.error().message();
    auto live = run(c.change(service_, "peer"));
    ASSERT_FALSE(live) << c.name;
    EXPECT_TRUE(live.error().is<FederationError::TextRefused>()) << c.name;
    EXPECT_EQ(live.error().message(), c.refusal) << c.name;
  }
  auto after_refusals = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(after_refusals && *after_refusals);
  EXPECT_EQ(**after_refusals, **before) << "a refused change writes nothing";
  // An acceptable change still goes through after four refusals. It alters trust alone, keeps the
  // alias, and what it returns equals what is stored.
  auto trusted = run(service_.update_peer_trust("peer", daskor::directory::TrustClass::blocked));
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->trust, daskor::directory::TrustClass::blocked);
  EXPECT_EQ(trusted->alias, (*before)->alias);
  EXPECT_EQ(trusted->daskor_row_hash, daskor::directory::row_hash_peer_metadata(*trusted));
  auto stored = run(dir().peer_metadata_for("peer"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *trusted);
}

// The grant's own rules come before the key is looked for, and a grant's or
// a revocation's texts before anything is written.
TEST_P(DirectoryPeersTest, GrantAndRevocationRefusals) {
  seed_keys({"granter", "a"});
  using daskor::directory::TrustGrant;
  using daskor::directory::TrustRelationship;
  // Builds a grant that breaks no rule for a held key and applies the change last, so a case can
  // override any field set here.
  auto grant = [](std::string key, std::function<void(TrustGrant&)> change) {
    TrustGrant g;
    g.key = std::move(key);
    g.trust_relationship = TrustRelationship::direct;
    g.trusted_by = "granter";
    change(g);
    return g;
  };
  struct Case {
    const char* name;
    TrustGrant grant;
    const char* refusal;
  };
  // The first case breaks two rules at once, an unknown key and self-trust, and the answer names
  // self-trust. The same unknown key with a proper grantor, in the last case, is what brings out
  // the refusal for a missing key row.
  const std::vector<Case> cases{
      {"self-trust of an unknown key", grant("ghost", [](TrustGrant& g) { g.trusted_by = "ghost"; }),
       "invalid argument: grant.trusted_by must differ from grant.key (no self-trust); got ghost"},
      {"registry without domains",
       grant("a", [](TrustGrant& g) { g.trust_relationship = TrustRelationship::registry; }),
       "invalid argument: Registry-relationship grants require a non-empty trust_domains list"},
      {"a domain holding a NUL",
       grant("a",
             [](TrustGrant& g) {
               // Set together with the domains so that the relationship's own rule is met and only
               // the NUL is left to refuse. The message carries the index of the offending domain,
               // here 0.
               g.trust_relationship = TrustRelationship::registry;
               g.trust_domains = std::vector<std::string>{std::string("m\0d", 3)};
             }),
       "trust_domains[0] holds a NUL byte"},
      {"a grantor past an identifier's bound", grant("a", [](TrustGrant& g) { g.trusted_by = std::string(2000, 'g'); }),
       "trusted_by is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"a key the directory does not hold", grant("ghost", [](TrustGrant&) {}),
       "invalid argument: federation_keys row ghost does not exist — call put_public_key first"},
  };
  for (const auto& c : cases) {
    auto granted = run(service_.grant_trust(c.grant));
    ASSERT_FALSE(granted) << c.name;
    EXPECT_EQ(granted.error().message(), c.refusal) << c.name;
  }
  auto none = run(dir().lookup_trust("a"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "a refused grant writes nothing";

  struct Revocation {
    std::string key;
    std::string revoked_by;
    const char* refusal;
  };
  // The first and third rows have something wrong in both arguments, which fixes the order: key is
  // judged before revoked_by, for emptiness and for text alike. Only with an acceptable key does
  // the revoker's refusal appear.
  const std::vector<Revocation> revocations{
      {"", "", "invalid argument: key must be non-empty"},
      {"a", "", "invalid argument: revoked_by must be non-empty"},
      {std::string(2000, 'k'), std::string("r\0", 2), "key is 2000 bytes, above the 1024 bytes an identifier may hold"},
      {"a", std::string("r\0", 2), "revoked_by holds a NUL byte"},
  };
  for (const auto& r : revocations) {
    auto revoked = run(service_.revoke_trust(r.key, r.revoked_by));
    ASSERT_FALSE(revoked) << r.refusal;
    EXPECT_EQ(revoked.error().message(), r.refusal);
  }
}

TEST_P(DirectoryPeersTest, AGoalsTextsAreJudgedBeforeItIsStored) {
  seed_keys({"declarer"});
  struct Case {
    const char* name;
    std::function<void(daskor::groups::Goal&)> change;
    const char* refusal;
  };
  const std::vector<Case> cases{
      {"text holding a NUL", [](auto& g) { g.goal_text = std::string("a\0b", 3); }, "goal_text holds a NUL byte"},
      {"rationale holding a NUL", [](auto& g) { g.meta_goal_alignment.rationale = std::string("a\0b", 3); },
       "meta_goal_alignment.rationale holds a NUL byte"},
      {"a declarer past an identifier's bound", [](auto& g) { g.declared_by_key_id = std::string(2000, 'd'); },
       "declared_by_key_id is 2000 bytes, above the 1024 bytes an identifier may hold"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid goal, so it carries its own change only.
    auto goal = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
    c.change(goal);
    auto put = run(service_.put_goal(goal));
    ASSERT_FALSE(put) << c.name;
    // The kind matters for the last case: 2000 letters d name no registered key either, but the
    // refusal is TextRefused and not the foreign-key one, so the text was judged before the
    // insert.
    EXPECT_TRUE(put.error().is<FederationError::TextRefused>()) << c.name;
    EXPECT_EQ(put.error().message(), c.refusal) << c.name;
  }
  auto listed = run(dir().list_goals({}));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A rule that needs a stored row runs inside the store's one write, and a
// rule over the arguments alone before it: each operation costs the trips it
// did when the store judged it, none for a refusal of its arguments.
TEST_P(DirectoryPeersTest, EachOperationTakesOneTripOrNoneWhenItsArgumentsAreRefused) {
  seed_keys({"granter", "declarer", "a"});
  const std::string pub = contract_key("p").pubkey_ed25519_base64;
  ASSERT_TRUE(run(service_.add_peer_record("peer", pub, "temporary", std::nullopt)));
  ASSERT_TRUE(run(service_.add_peer_record("other", pub, "temporary", std::nullopt)));
  // Wraps the fixture's own lane, so the second service built on it sees the rows seeded above
  // while the seeding itself is not counted.
  auto counting = std::make_shared<engine_test::CountingLane>(under_.lane);
  const auto counted =
      daskor::engine::directory_service_of(std::make_shared<daskor::store::federation::StoreDirectory>(counting));
  daskor::directory::TrustGrant grant;
  grant.key = "a";
  grant.trusted_by = "granter";
  auto unknown_key = grant;
  unknown_key.key = "ghost";
  auto self_trust = grant;
  self_trust.trusted_by = "a";
  const auto goal = contract_goal("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61", "declarer", 1'700'000'000);
  auto other_content = goal;
  other_content.goal_text = "other";
  auto nul_text = goal;
  nul_text.goal_text = std::string("a\0b", 3);
  const auto missing_goal = *common::parse_uuid("1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f");
  auto rekeyed = contract_key("a");
  rekeyed.pubkey_ed25519_base64 = verification::testing::signer(3).ed_pub_b64();
  auto refused_key = contract_key("a");
  // The NUL sits in the key id, so the record is refused on its own content and the call must not
  // reach the store.
  refused_key.key_id = std::string("a\0b", 3);
  using Outcome = std::function<bool(const daskor::engine::DirectoryService&)>;
  auto ok = [](const auto& r) { return static_cast<bool>(r); };
  struct Case {
    const char* name;
    Outcome call;
    bool succeeds;
    int trips;
  };
  // The cases build on each other. The alias and trust changes need "peer" live, so they precede
  // its soft removal, and the hard removal after it finds no live peer. The grant precedes its
  // revocation, and the goal its repeat, its conflict and its retirement. A NUL costs one trip in
  // an alias, judged over the live row, but none in a goal, judged from the arguments.
  const std::vector<Case> cases{
      {"alias", [&](const auto& s) { return ok(run(s.update_peer_alias("peer", std::string("A")))); }, true, 1},
      {"alias of no peer", [&](const auto& s) { return ok(run(s.update_peer_alias("ghost", std::string("A")))); },
       false, 1},
      {"alias no backend holds",
       [&](const auto& s) { return ok(run(s.update_peer_alias("peer", std::string("a\0b", 3)))); }, false, 1},
      {"trust",
       [&](const auto& s) { return ok(run(s.update_peer_trust("peer", daskor::directory::TrustClass::trusted))); },
       true, 1},
      {"soft removal", [&](const auto& s) { return ok(run(s.remove_peer_record("peer", false))); }, true, 1},
      {"removal of no live peer", [&](const auto& s) { return ok(run(s.remove_peer_record("peer", true))); }, false, 1},
      {"hard removal", [&](const auto& s) { return ok(run(s.remove_peer_record("other", true))); }, true, 1},
      {"key row replaced", [&](const auto& s) { return ok(run(s.replace_public_key(rekeyed))); }, true, 1},
      {"key row replaced by a refused record",
       [&](const auto& s) { return ok(run(s.replace_public_key(refused_key))); }, false, 0},
      {"grant", [&](const auto& s) { return ok(run(s.grant_trust(grant))); }, true, 1},
      {"grant of a key not held", [&](const auto& s) { return ok(run(s.grant_trust(unknown_key))); }, false, 1},
      {"self-trust", [&](const auto& s) { return ok(run(s.grant_trust(self_trust))); }, false, 0},
      {"revocation", [&](const auto& s) { return ok(run(s.revoke_trust("a", "granter"))); }, true, 1},
      {"revocation without a revoker", [&](const auto& s) { return ok(run(s.revoke_trust("a", ""))); }, false, 0},
      {"goal", [&](const auto& s) { return ok(run(s.put_goal(goal))); }, true, 1},
      {"the same goal again", [&](const auto& s) { return ok(run(s.put_goal(goal))); }, true, 1},
      {"other content under its id", [&](const auto& s) { return ok(run(s.put_goal(other_content))); }, false, 1},
      {"a goal no backend holds", [&](const auto& s) { return ok(run(s.put_goal(nul_text))); }, false, 0},
      {"retirement", [&](const auto& s) { return ok(run(s.retire_goal(goal.goal_id, at(1'700'000'100)))); }, true, 1},
      {"retirement of no goal", [&](const auto& s) { return ok(run(s.retire_goal(missing_goal, at(1'700'000'100)))); },
       false, 1},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the count is that of a single call.
    counting->jobs = 0;
    EXPECT_EQ(c.call(counted), c.succeeds) << c.name;
    EXPECT_EQ(counting->jobs, c.trips) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryPeersTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

// ---------------------------------------------------------------------------
// The deny-list, through the operations every client calls.

class DenyListRules : public engine_test::EngineOnBackend {
 protected:
  // Counts the stored rules through the listing operation. A failed listing gives 0, which is also
  // what the refusal tests hope for, so the EXPECT is needed to keep that 0 from passing
  // unnoticed.
  std::size_t rules() {
    auto listed = wait(daskor::engine::ops::blackhole_list(cell_));
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? listed->size() : 0;
  }
};

TEST_P(DenyListRules, IdentityHashOfAnotherLengthIsRefusedBeforeAnythingIsWritten) {
  namespace ops = daskor::engine::ops;
  // Empty, one byte to each side of the required 16, and double the length, so a check for a
  // minimum or a maximum alone would let one of them through.
  for (std::size_t size : {0u, 15u, 17u, 32u}) {
    const std::vector<std::uint8_t> id(size, 0x11);
    const std::string expected = fmt::format("invalid argument: identity_hash must be 16 bytes, got {}", size);
    // The reason is an acceptable one, so the length of the hash is all there is to refuse.
    auto up = wait(ops::blackhole_upsert(cell_, id, std::nullopt, std::string("r")));
    auto removed = wait(ops::blackhole_remove(cell_, id));
    auto counted = wait(ops::blackhole_record_hit(cell_, id));
    // All three operations must give the same message. The braced list needs one common pointer
    // type, so the loop compiles only while the three return the same result type.
    for (const auto* outcome : {&up, &removed, &counted}) {
      ASSERT_FALSE(outcome->has_value()) << size;
      EXPECT_TRUE(outcome->error().is<FederationError::InvalidArgument>());
      EXPECT_EQ(outcome->error().message(), expected);
    }
  }
  EXPECT_EQ(rules(), 0u);
}

TEST_P(DenyListRules, AReasonNoListingCouldReadBackIsRefused) {
  namespace ops = daskor::engine::ops;
  // Three ways to fail: the bytes ff and fe, which occur in no UTF-8 text; a NUL inside five
  // bytes, kept by the explicit length; and 70'000 bytes, above the bound of 65'536.
  for (const std::string& reason : {std::string("cut \xff\xfe"), std::string("nul\0x", 5), std::string(70'000, 'r')}) {
    auto done = wait(ops::blackhole_upsert(cell_, std::vector<std::uint8_t>(16, 0x08), std::nullopt, reason));
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().is<FederationError::TextRefused>()) << done.error().message();
  }
  EXPECT_EQ(rules(), 0u);
  // The bound is inclusive, as 65'536 bytes are stored. The hash is the one used in the refusals,
  // so they have not left anything behind that stands in its way.
  ASSERT_TRUE(
      wait(ops::blackhole_upsert(cell_, std::vector<std::uint8_t>(16, 0x08), std::nullopt, std::string(65'536, 'r'))))
      << "a reason at free text's bound is stored";
  EXPECT_EQ(rules(), 1u);
}

// The parameter here is a plain bool and not an entry of the backend list used above, so this
// suite takes its name function from engine_test.
INSTANTIATE_TEST_SUITE_P(Backends, DenyListRules, ::testing::Values(false, true), engine_test::backend_name);

}  // namespace directory_peers_test
