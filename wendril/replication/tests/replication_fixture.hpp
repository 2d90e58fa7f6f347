// Shared by the replication tests: a node is a real storage engine (SQLite
// in the test's folder, or a fresh PostgreSQL database) with the keys the
// records name; `seed_every_kind` stores one record of each trust kind, and
// `refs` reads what a node holds of a kind through a bridge of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"

#include "common/runtime.hpp"
#include "daskor/db/database.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_test_support.hpp"
#include "engine_test_support.hpp"
#include "key_directory_test_records.hpp"
#include "pg_test_support.hpp"
#include "runtime_test_support.hpp"
#include "wendril/replication/bridge.hpp"
#include "wendril/replication/kinds.hpp"
#include "wendril/replication/runtime.hpp"

namespace replication_test {

using namespace std::chrono_literals;
using common::testing::eventually;
using wendril::replication::Digest32;
using wendril::replication::EnvelopeKind;

inline const std::vector<EnvelopeKind>& trust_kinds() {
  static const std::vector<EnvelopeKind> kinds{
      EnvelopeKind::key,
      EnvelopeKind::attestation,
      EnvelopeKind::revocation,
      EnvelopeKind::identity_occurrence,
      EnvelopeKind::family,
      EnvelopeKind::community,
      EnvelopeKind::identity_occurrence_revocation,
      EnvelopeKind::family_membership_revocation,
      EnvelopeKind::community_membership_revocation,
      EnvelopeKind::location_proof,
  };
  return kinds;
}

// Every key id whose records the tests replicate.
inline std::vector<std::string> test_key_ids() {
  return {"alice", "bob", "carol", "dave", "alice-phone", "fam-1", "com-1"};
}

// Polls `pred` every 20 ms (each poll reads directories) until it holds or
// `limit` passes.
template <class Pred>
bool within(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline common::UtcTime at(std::int64_t s) { return common::UtcTime::from_unix_seconds(s); }

// An engine's own federation key: its key id and the file of its Ed25519 seed.
struct LocalKey {
  std::string key_id;
  std::string seed_path;
};

class Node {
 public:
  // `pubkeys`: the Ed25519 keys (base64) of the ids that need real ones;
  // `local`: the engine's own key, when it has one.
  Node(engine_test::TempDir& dir, const std::string& name, std::string dsn = {},
       std::map<std::string, std::string> pubkeys = {}, std::optional<LocalKey> local = std::nullopt)
      : pubkeys_(std::move(pubkeys)) {
    if (dsn.empty()) dsn = "sqlite:///" + dir.file(name + ".db");
    dsn_ = dsn;
    auto config = engine_test::sqlite_config(dsn);
    if (local) {
      config.local_key_id = local->key_id;
      config.local_key_path = local->seed_path;
    }
    auto cell = daskor::engine::open_engine(config, engine_test::quiet_seams(dir));
    if (!cell) throw std::runtime_error(cell.error().message());
    cell_ = *cell;
    for (const char* key : {"alice", "bob", "alice-phone", "fam-1", "com-1"}) put_key(key);
  }
  ~Node() {
    if (cell_) cell_->release_resources();
  }

  const std::shared_ptr<common::Runtime>& runtime() const { return cell_->runtime(); }
  const std::shared_ptr<daskor::engine::EngineCell>& cell() const { return cell_; }
  // The cell's directory service, as the transport reaches the directory.
  const daskor::engine::DirectoryService& directory() const { return cell_->directory(); }
  const daskor::engine::DirectoryService& directory_service() const { return cell_->directory(); }
  template <class T>
  auto run(T task) {
    return runtime()->block_on(std::move(task));
  }

  // The deterministic signer of a key id: the same keys on every node.
  static store_test::key_records::Signer signer_of(const std::string& key_id) {
    return store_test::key_records::Signer(store_test::seed_of(key_id));
  }
  // The key's record signed by itself; an id given a key of its own
  // (`pubkeys`), whose secret the test does not hold, is put unsigned, on the
  // operator's word.
  static daskor::directory::KeyRecord key_record(const std::string& key_id,
                                                 const std::map<std::string, std::string>& pubkeys = {}) {
    if (auto it = pubkeys.find(key_id); it != pubkeys.end()) {
      auto record = store_test::contract_key(key_id);
      record.pubkey_ed25519_base64 = it->second;
      return record;
    }
    return store_test::key_records::self_signed_key(signer_of(key_id), key_id);
  }
  // A key record `signer` registered: its provenance roots under it.
  static daskor::directory::KeyRecord key_signed_by(const std::string& key_id, const std::string& signer) {
    return store_test::key_records::signed_key(signer_of(key_id).key(key_id, false), signer_of(signer), signer);
  }
  void put_key(const std::string& key_id) { put_record(key_record(key_id, pubkeys_)); }
  void put_record(daskor::directory::KeyRecord record) {
    auto put = run(directory().put_public_key(std::move(record)));
    ASSERT_TRUE(put) << put.error().message();
  }
  // The operator's put of a revocation.
  void put_revocation(daskor::directory::Revocation revocation) {
    auto put = run(directory().put_revocation(std::move(revocation)));
    ASSERT_TRUE(put) << put.error().message();
  }
  // Registers the key first (the same key again is no change).
  void grant_trust(const std::string& key) {
    put_key(key);
    daskor::directory::TrustGrant grant;
    grant.key = key;
    grant.trust_type = daskor::directory::TrustType::partnered;
    grant.trust_relationship = daskor::directory::TrustRelationship::direct;
    grant.trusted_by = "operator";
    auto granted = run(directory().grant_trust(std::move(grant)));
    ASSERT_TRUE(granted) << granted.error().message();
  }

  static daskor::directory::Attestation attestation() {
    daskor::directory::Attestation a;
    a.attestation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    a.attesting_key_id = "alice";
    a.attested_key_id = "bob";
    a.attestation_type = "vouches_for";
    a.asserted_at = at(1'700'000'000);
    a.scrub_timestamp = a.asserted_at;
    return signed_by_attester(std::move(a));
  }
  // The attestation with its own id and time, for tables of many.
  static daskor::directory::Attestation attestation(int n) {
    auto a = attestation();
    a.attestation_id = fmt::format("0f8fad5b-d9cb-469f-a165-{:012x}", n);
    a.asserted_at = at(1'700'000'000 + n);
    return signed_by_attester(std::move(a));
  }
  // `a` signed by its attesting key over an envelope naming it.
  static daskor::directory::Attestation signed_by_attester(daskor::directory::Attestation a) {
    a.attestation_envelope = common::json::Value(common::json::Object{{"attestation", a.attestation_id}});
    const std::string signer = a.attesting_key_id;
    return store_test::key_records::signed_attestation(std::move(a), signer_of(signer), signer);
  }
  // Stores attestations `from` to `to` (not included).
  void put_attestations(int from, int to) {
    for (int n = from; n < to; ++n) {
      auto written = run(directory().put_attestation(attestation(n)));
      ASSERT_TRUE(written) << written.error().message();
    }
  }
  // Attestation `n` of bob by `signer`, signed by it.
  static daskor::directory::Attestation attestation_by(const std::string& signer, int n) {
    auto a = attestation(n);
    a.attesting_key_id = signer;
    return signed_by_attester(std::move(a));
  }
  // Stores attestations `from` to `to` (not included) by `signer`, whose
  // key the node must hold.
  void put_attestations_by(const std::string& signer, int from, int to) {
    for (int n = from; n < to; ++n) {
      auto written = run(directory().put_attestation(attestation_by(signer, n)));
      ASSERT_TRUE(written) << written.error().message();
    }
  }
  // Attestation `n` stored as an older engine could store it: an envelope
  // past the bound a record's text may take today, written past the
  // directory's writes, under the row hash of what it holds.
  // Its envelope takes `bytes` bytes or so.
  void put_attestation_over_the_bound(int n, std::size_t bytes = 1'100'000) {
    auto written = run(directory().put_attestation(attestation(n)));
    ASSERT_TRUE(written) << written.error().message();
    auto big = attestation(n);
    big.attestation_envelope = common::json::Value(common::json::Object{{"note", std::string(bytes, 'x')}});
    const auto dialect = dsn_.starts_with("sqlite") ? daskor::db::SqlDialect::sqlite : daskor::db::SqlDialect::postgres;
    auto db = run(daskor::db::open_database(runtime(), dsn_, dialect, false));
    ASSERT_TRUE(db) << db.error().message();
    auto body = [&](daskor::db::Db& d) {
      daskor::db::SqlValues values;
      values.text(big.attestation_id);
      values.json(common::json::to_text(big.attestation_envelope));
      values.text(daskor::directory::row_hash_attestation(big));
      return d.execute(
          "UPDATE vistrel.federation_attestations SET attestation_envelope = $2, daskor_row_hash = $3 WHERE "
          "attestation_id = $1",
          values);
    };
    auto updated = run(db->lane()->run(body));
    ASSERT_TRUE(updated && *updated && **updated == 1);
  }
  // A record stored past the directory's checks, as an earlier release or a
  // peer's own engine could hold it (a revocation so stored counts until
  // this engine judges it).
  template <class Record>
  void store_unchecked(const Record& record) {
    const auto dialect = dsn_.starts_with("sqlite") ? daskor::db::SqlDialect::sqlite : daskor::db::SqlDialect::postgres;
    auto db = run(daskor::db::open_database(runtime(), dsn_, dialect, false));
    ASSERT_TRUE(db) << db.error().message();
    daskor::store::federation::StoreDirectory rows(db->lane());
    daskor::directory::DirectoryResult<void> stored;
    if constexpr (std::is_same_v<Record, daskor::directory::KeyRecord>)
      stored = run(rows.put_public_key(record));
    else if constexpr (std::is_same_v<Record, daskor::directory::Attestation>)
      stored = run(rows.put_attestation(record));
    else
      stored = run(rows.put_revocation(record));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // 64 bytes that are no one's signature.
  static std::string random_signature() { return common::base64_encode(std::vector<std::uint8_t>(64, 0x5a)); }
  // A revocation `id` of `revoked` by `revoking`, signed by it (`forged`:
  // its signature random bytes).
  static daskor::directory::Revocation revocation_by(const std::string& id, const std::string& revoked,
                                                     const std::string& revoking, bool forged) {
    daskor::directory::Revocation r;
    r.revocation_id = id;
    r.revoked_key_id = revoked;
    r.revoking_key_id = revoking;
    r.revoked_at = at(1'700'000'300);
    r.effective_at = r.scrub_timestamp = r.revoked_at;
    r.revocation_envelope = common::json::Value(common::json::Object{{"revoked_key_id", revoked}});
    r = store_test::key_records::signed_revocation(std::move(r), signer_of(revoking), revoking);
    if (forged) r.scrub_signature_classical = random_signature();
    return r;
  }
  // A record of a key nobody holds, in force from long ago, its signature random.
  static daskor::directory::KeyRecord forged_key(const std::string& key_id) {
    auto record = key_record(key_id);
    record.scrub_signature_classical = random_signature();
    return record;
  }

  // Attestations `from` to `to` (not included) stored as an older engine
  // could store them: a type past the bound an identifier may take today,
  // written past the directory's writes, each under the row hash of what it
  // holds. This directory's writes refuse each of them for good.
  void put_attestations_past_the_identifier_bound(int from, int to) {
    put_attestations(from, to);
    const auto dialect = dsn_.starts_with("sqlite") ? daskor::db::SqlDialect::sqlite : daskor::db::SqlDialect::postgres;
    auto db = run(daskor::db::open_database(runtime(), dsn_, dialect, false));
    ASSERT_TRUE(db) << db.error().message();
    auto body = [&](daskor::db::Db& d) {
      return d.transaction([&](daskor::db::Db& tx) -> daskor::db::DbResult<std::int64_t> {
        std::int64_t updated = 0;
        for (int n = from; n < to; ++n) {
          auto long_typed = attestation(n);
          long_typed.attestation_type = std::string(1100, 't');
          daskor::db::SqlValues values;
          values.text(long_typed.attestation_id);
          values.text(long_typed.attestation_type);
          values.text(daskor::directory::row_hash_attestation(long_typed));
          auto one = tx.execute(
              "UPDATE vistrel.federation_attestations SET attestation_type = $2, daskor_row_hash = $3 WHERE "
              "attestation_id = $1",
              values);
          if (!one) return one;
          updated += *one;
        }
        return updated;
      });
    };
    auto updated = run(db->lane()->run(body));
    ASSERT_TRUE(updated && *updated && **updated == to - from);
  }
  // The count `sql` (a statement whose one column is named `n`) reads on the
  // node's database, past its directory: what no listing shows, such as a
  // revocation kept counting for nothing.
  std::int64_t count(const std::string& sql) {
    const auto dialect = dsn_.starts_with("sqlite") ? daskor::db::SqlDialect::sqlite : daskor::db::SqlDialect::postgres;
    auto db = run(daskor::db::open_database(runtime(), dsn_, dialect, false));
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return -1;
    auto n = run(db->lane()->run([&](daskor::db::Db& d) {
      return d.query_optional<std::int64_t>(sql, daskor::db::SqlValues(),
                                             [](daskor::db::DbRow& r) { return r.int64("n"); });
    }));
    EXPECT_TRUE(n && *n && **n) << sql;
    return n && *n && **n ? ***n : -1;
  }
  // Whether the node holds the revocation, counting or not; whether it
  // counts (one that takes effect later counts before it does).
  bool holds_revocation(const std::string& revocation_id) {
    return count(fmt::format("SELECT count(*) AS n FROM vistrel.federation_revocations WHERE CAST(revocation_id AS "
                             "TEXT) = '{}'",
                             revocation_id)) == 1;
  }
  bool counts_revocation(const std::string& revocation_id) {
    return count(fmt::format("SELECT count(*) AS n FROM vistrel.federation_revocations WHERE CAST(revocation_id AS "
                             "TEXT) = '{}' AND admitted IS NOT FALSE",
                             revocation_id)) == 1;
  }
  // Runs `sql` on the node's database past its directory, as an earlier
  // version's database or an operator's hand might leave a row.
  void execute_past_the_directory(const std::string& sql) {
    const auto dialect = dsn_.starts_with("sqlite") ? daskor::db::SqlDialect::sqlite : daskor::db::SqlDialect::postgres;
    auto db = run(daskor::db::open_database(runtime(), dsn_, dialect, false));
    ASSERT_TRUE(db) << db.error().message();
    auto done = run(db->lane()->run([&](daskor::db::Db& d) { return d.execute(sql, daskor::db::SqlValues()); }));
    ASSERT_TRUE(done && *done) << sql;
  }
  static daskor::groups::Family family() {
    daskor::groups::Family f;
    f.family_key_id = "fam-1";
    f.family_name = "the family";
    f.members.push_back({"alice", at(1'700'000'000), {}});
    f.members.push_back({"bob", at(1'700'000'000), std::string("elder")});
    f.founded_at = at(1'700'000'000);
    f.consensus_protocol = "majority";
    return f;
  }
  static daskor::groups::IdentityOccurrence occurrence() {
    daskor::groups::IdentityOccurrence o;
    o.identity_key_id = "alice";
    o.occurrence_key_id = "alice-phone";
    o.device_class = "phone";
    o.asserted_at = at(1'700'000'100);
    return o;
  }

  // One record of each trust kind (and the key "carol" they need).
  void seed_every_kind() {
    // Registered by alice, who may then revoke it.
    put_record(key_signed_by("carol", "alice"));
    auto check = [](const auto& written, const char* what) {
      ASSERT_TRUE(written) << what << ": " << written.error().message();
    };
    check(run(directory().put_attestation(attestation())), "attestation");

    daskor::directory::Revocation r;
    r.revocation_id = "6a2f41a3-c54c-fce8-32d2-0324e1c32e22";
    r.revoked_key_id = "carol";
    r.revoking_key_id = "alice";
    r.reason = "lost";
    r.revoked_at = at(1'700'000'300);
    r.effective_at = at(1'700'000'300);
    r.revocation_envelope = common::json::Value(common::json::Object{{"revocation", r.revocation_id}});
    r.scrub_timestamp = r.revoked_at;
    r.observed_region = "eu";
    check(run(directory().put_revocation(store_test::key_records::signed_revocation(std::move(r), signer_of("alice"),
                                                                                    "alice"))),
          "revocation");

    check(run(directory().put_identity_occurrence(occurrence())), "occurrence");
    check(run(directory().put_family(family())), "family");

    daskor::groups::Community c;
    c.community_key_id = "com-1";
    c.community_name = "the community";
    c.members.push_back({"alice", at(1'700'000'000), {}});
    c.founded_at = at(1'700'000'000);
    c.consensus_protocol = "majority";
    check(run(directory().put_community(std::move(c))), "community");

    daskor::groups::IdentityOccurrenceRevocation ior;
    ior.identity_key_id = "alice";
    ior.occurrence_key_id = "alice-phone";
    ior.revoked_at = at(1'700'000'200);
    ior.effective_at = at(common::utc_now().unix_seconds() + 365 * 86'400);
    check(run(directory().put_identity_occurrence_revocation(std::move(ior))), "occurrence revocation");

    daskor::groups::FamilyMembershipRevocation fr;
    fr.family_key_id = "fam-1";
    fr.removed_identity_key_id = "bob";
    fr.removed_at = at(1'700'000'200);
    fr.effective_at = at(common::utc_now().unix_seconds() + 365 * 86'400);
    fr.witness_set = {"alice"};
    check(run(directory().put_family_membership_revocation(std::move(fr))), "family revocation");

    daskor::groups::CommunityMembershipRevocation cr;
    cr.community_key_id = "com-1";
    cr.removed_identity_key_id = "alice";
    cr.removed_at = at(1'700'000'200);
    cr.effective_at = at(common::utc_now().unix_seconds() + 365 * 86'400);
    cr.reason = "moved";
    check(run(directory().put_community_membership_revocation(std::move(cr))), "community revocation");

    daskor::groups::LocationProof p;
    p.subject_key_id = "alice";
    p.cell_id = "85283473fffffff";
    p.cell_resolution = 5;
    p.asserted_at = at(1'700'000'000);
    p.attestation_evidence = std::vector<std::uint8_t>{1, 2, 255};
    check(run(directory().put_location_proof(std::move(p))), "location proof");
  }

  // What the node holds of `kind` among the test's key ids, by name; each
  // listed record must be served and its bytes hash to its name. The
  // bridge's cache holds one record, so the rest are read again from the
  // directory, as a peer's wants would be.
  std::set<Digest32> refs(EnvelopeKind kind) {
    wendril::replication::DirectoryBridge bridge(directory_service(), test_key_ids, 1, 1024);
    auto refs = run(bridge.local_refs(kind));
    std::vector<Digest32> names;
    for (const auto& r : refs) names.push_back(r.envelope_hash);
    auto served = run(bridge.envelopes(kind, names));
    EXPECT_EQ(served.size(), names.size()) << "listed " << wendril::replication::log_name(kind) << " rows not served";
    // A row past the bound a delivered record is read within (an older
    // engine's) is offered, and refused unread by every peer.
    for (std::size_t i = 0; i < std::min(served.size(), names.size()); ++i)
      if (served[i].size() <= wendril::replication::kDeliveredRecordMaxBytes) {
        EXPECT_EQ(wendril::replication::DirectoryBridge::envelope_hash(kind, served[i]), names[i])
            << "a " << wendril::replication::log_name(kind) << " row does not verify";
      }
    return {names.begin(), names.end()};
  }

 private:
  std::map<std::string, std::string> pubkeys_;
  std::string dsn_;
  std::shared_ptr<daskor::engine::EngineCell> cell_;
};

// Collects round reports from any thread.
class Reports {
 public:
  std::function<void(const wendril::replication::RoundReport&)> sink() {
    return [this](const wendril::replication::RoundReport& r) {
      std::lock_guard lock(mutex_);
      reports_.push_back(r);
    };
  }
  std::vector<wendril::replication::RoundReport> all() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The outcomes of the rounds that completed, in order.
  std::vector<wendril::replication::RoundOutcome> completed() const {
    std::vector<wendril::replication::RoundOutcome> out;
    for (const auto& r : all())
      if (auto* o = std::get_if<wendril::replication::RoundOutcome>(&r.result)) out.push_back(*o);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<wendril::replication::RoundReport> reports_;
};

}  // namespace replication_test
