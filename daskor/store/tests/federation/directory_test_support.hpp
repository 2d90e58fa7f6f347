// What the directory tests of every backend share: a directory under test
// with its seeders, and the key rows the tests reference.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "hybrid_test_keys.hpp"

namespace store_test {

using daskor::store::federation::FederationDirectory;

struct DirectoryUnderTest {
  std::shared_ptr<FederationDirectory> directory;
  std::function<void(const daskor::directory::KeyRecord&)> seed_key;
  std::function<void(const daskor::directory::Attestation&)> seed_attestation;
  std::shared_ptr<void> keep_alive;  // whatever else the backend needs while the test runs
  // Stores an organization row as given, past the admission's signature and
  // role checks (the database backends only).
  std::function<void(const daskor::groups::Organization&)> seed_organization;
  // The value of a count(*) statement in the portable text (database backends only).
  std::function<std::int64_t(const std::string&)> count;
  // The lane the directory runs its bodies on (database backends only).
  std::shared_ptr<daskor::db::DbLane> lane;
  // A lane of another engine over the same database, with connections of its
  // own, as another process's (database backends only); it closes them
  // when its last owner lets go of it.
  std::function<std::shared_ptr<daskor::db::DbLane>()> another_engine;
  // The database's file (SQLite only), for a writer that is no engine.
  std::string database_file;
};

struct DirectoryBackend {
  std::string name;
  std::function<DirectoryUnderTest(const std::shared_ptr<common::Runtime>&)> make;
};

inline std::string PrintToString(const DirectoryBackend& b) { return b.name; }

// The test name suffix of a backend.
inline std::string backend_name(const ::testing::TestParamInfo<DirectoryBackend>& param) { return param.param.name; }

// The fixture of a suite run once per backend: one runtime for the suite, a
// fresh directory for each test.
class DirectoryBackendTest : public ::testing::TestWithParam<DirectoryBackend> {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override { under_ = GetParam().make(runtime_); }

  FederationDirectory& dir() { return *under_.directory; }
  template <class Task>
  auto run(Task task) {
    return runtime_->block_on(std::move(task));
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
  DirectoryUnderTest under_;
};

inline common::UtcTime hours_from_now(int hours) { return *common::utc_now().plus(std::chrono::hours(hours)); }

// The seed of a test key id's deterministic key pair (keys_of).
inline std::uint8_t seed_of(std::string_view key_id) {
  std::uint8_t seed = 7;
  for (unsigned char c : key_id) seed = static_cast<std::uint8_t>(seed * 31 + c);
  return seed;
}

// The deterministic key pair of a test key id, whose secret signs what the
// key id signs in a test (one per name; two names may share one).
inline const verification::testing::TestSigner& keys_of(std::string_view key_id) {
  return verification::testing::signer(seed_of(key_id));
}

// A key record that carries no signature of its own, as its operator may
// put one (a directory stores a record that carries one only when it
// verifies): the Ed25519 key of keys_of(key_id), its valid_from long past,
// bounding it as given.
inline daskor::directory::KeyRecord contract_key(std::string key_id, std::string identity_type = "temporary") {
  daskor::directory::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = keys_of(key_id).ed_pub_b64();
  k.algorithm = "hybrid";
  k.identity_type = std::move(identity_type);
  k.identity_ref = "ref-" + key_id;
  k.valid_from = common::UtcTime::from_unix_seconds(1'700'000'000);
  k.registration_envelope = common::json::Value(common::json::Object{});
  k.original_content_hash = std::string(64, 'a');
  k.scrub_key_id = key_id;
  k.scrub_timestamp = k.valid_from;
  return k;
}

// A direct, partnered trust grant of `key` by `trusted_by`, with no end.
inline daskor::directory::TrustGrant contract_grant(std::string key, std::string trusted_by) {
  daskor::directory::TrustGrant grant;
  grant.key = std::move(key);
  grant.trust_type = daskor::directory::TrustType::partnered;
  grant.trust_relationship = daskor::directory::TrustRelationship::direct;
  grant.trusted_by = std::move(trusted_by);
  return grant;
}

// A goal of `declarer` in cohort "cohort-1", declared at `declared` (unix
// seconds), its text with whitespace to collapse.
inline daskor::groups::Goal contract_goal(std::string id_text, std::string declarer, std::int64_t declared) {
  daskor::groups::Goal g;
  g.goal_id = *common::parse_uuid(id_text);
  g.declared_by_key_id = std::move(declarer);
  g.declared_at = common::UtcTime::from_unix_seconds(declared);
  g.goal_text = " Grow\t\tthe  commons \n";
  g.scope = daskor::groups::CohortScope{"cohort-1"};
  g.meta_goal_alignment.dimension = daskor::groups::M1Dimension::wonder;
  g.meta_goal_alignment.rationale = "because";
  return g;
}

// The decisions the engine's directory service hands the store's writes,
// reduced to what a test of the statements needs: a change that sets what
// `apply` sets on the live row (none: PeerNotFound), a removal admitted
// whatever it finds, a retirement stamped once (a missing goal refused).
inline daskor::store::federation::PeerChange set_peer(std::function<void(daskor::directory::PeerMetadataRow&)> apply) {
  return [apply = std::move(apply)](const daskor::directory::PeerMetadataRow* live)
             -> daskor::store::federation::DirectoryResult<daskor::directory::PeerMetadataRow> {
    if (live == nullptr)
      return common::make_unexpected(daskor::FederationError(daskor::FederationError::PeerNotFound{"?"}));
    auto row = *live;
    apply(row);
    return row;
  };
}
inline daskor::store::federation::PeerRemovalCheck admit_removal() {
  return [](const daskor::store::federation::PeerRemovalFacts&) {
    return daskor::store::federation::DirectoryResult<void>{};
  };
}
inline daskor::store::federation::GoalRetirement retire_once() {
  return [](const std::optional<daskor::groups::Goal>& stored) -> daskor::store::federation::DirectoryResult<bool> {
    if (!stored)
      return common::make_unexpected(daskor::FederationError(daskor::FederationError::InvalidArgument{"no goal"}));
    return !stored->retired_at;
  };
}

}  // namespace store_test
