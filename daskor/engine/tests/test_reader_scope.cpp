// Who may read what: the judgement over the directory's facts about a
// caller, and the engine's reads and analytics that apply it, on a SQLite
// file and on PostgreSQL.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daskor/engine/ops/analytics.hpp"
#include "daskor/engine/ops/attestations.hpp"
#include "daskor/engine/ops/reads.hpp"
#include "engine_test_support.hpp"
#include "read_seed_support.hpp"
#include "reader_scope.hpp"
#include "sqlite/sqlite_backend.hpp"

namespace reader_scope_test {

using namespace daskor;
using engine::admitted_scope_of;
using engine::reader_scope_of;
using store::AuthenticatedReader;
using store::OccurrenceBinding;
using store::ReaderFacts;
using store::RosterListing;

const common::UtcTime kNow = common::UtcTime::from_unix_seconds(1'700'000'000);  // 2023-11-14T22:13:20Z
const std::string kBefore = "2023-11-14T22:13:19.999Z";
const std::string kAt = "2023-11-14T22:13:20.000Z";
const std::string kAfter = "2023-11-14T22:13:20.001Z";
const std::string kNoInstant = "not an instant";

TEST(ReaderScope, TheFactsAndTheMomentDecideWhatAKeyReadsAs) {
  struct Case {
    std::string name;
    ReaderFacts facts;
    store::ReaderScope expected;
  };
  const std::vector<RosterListing> rosters = {{"me", "F", std::nullopt}, {"occ", "K", std::nullopt}};
  auto bound = [&](std::vector<std::optional<std::string>> revoked_at) {
    return ReaderFacts{"occ", OccurrenceBinding{"me", std::move(revoked_at)}, rosters, {}};
  };
  const AuthenticatedReader as_identity{"occ", "me", {"F"}, {}};
  const AuthenticatedReader as_itself{"occ", "occ", {"K"}, {}};
  const Case cases[] = {
      {"no key", ReaderFacts{}, std::nullopt},
      {"unbound", ReaderFacts{"occ", std::nullopt, rosters, {}}, as_itself},
      {"bound, never revoked", bound({}), as_identity},
      {"revoked before now", bound({kBefore}), as_itself},
      {"revoked at now", bound({kAt}), as_itself},
      {"revoked after now", bound({kAfter}), as_identity},
      {"revocation without an instant", bound({std::nullopt}), as_identity},
      {"revocation at no instant", bound({kNoInstant}), as_identity},
      {"one of several revocations in force", bound({kAfter, kNoInstant, kBefore}), as_itself},
      {"the empty key, unbound", ReaderFacts{"", std::nullopt, {}, {}}, AuthenticatedReader{"", "", {}, {}}},
      // Removals count against the member they name, in either kind of group.
      {"removals",
       ReaderFacts{"occ",
                   OccurrenceBinding{"me", {}},
                   {{"me", "gone", kBefore},
                    {"me", "at-now", kAt},
                    {"me", "later", kAfter},
                    {"me", "garbled", kNoInstant},
                    {"me", "twice", kAfter},
                    {"me", "twice", kBefore},
                    {"me", "kept", std::nullopt},
                    {"occ", "kept-by-key", std::nullopt},
                    {"me", "removed-key", std::nullopt},
                    {"occ", "removed-key", kBefore}},
                   {{"me", "C", std::nullopt}, {"me", "C-gone", kBefore}, {"me", "C", kAfter}}},
       AuthenticatedReader{"occ", "me", {"garbled", "kept", "later", "removed-key"}, {"C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_scope_of(c.facts, kNow), c.expected);
  }
}

// The analytics read the identity and its groups alone: two occurrences of
// one identity share one admitted scope, and so the caches' entries.
TEST(ReaderScope, AnalyticsAdmitTheIdentityAndItsGroups) {
  EXPECT_EQ(admitted_scope_of(std::nullopt), store::AdmittedScope::unauthenticated());
  const store::AdmittedScope one = admitted_scope_of(AuthenticatedReader{"occ-1", "me", {"F2", "F1"}, {"C"}});
  EXPECT_EQ(one, (store::AdmittedScope{true, "me", {"F1", "F2"}, {"C"}}));
  EXPECT_EQ(admitted_scope_of(AuthenticatedReader{"occ-2", "me", {"F1", "F2"}, {"C"}}), one);
  EXPECT_NE(admitted_scope_of(AuthenticatedReader{"me", "me", {}, {}}), store::AdmittedScope::unauthenticated());
}

// An engine whose database holds the shared directory of the read tests and
// one trace per cohort scope.
class ReaderScopes : public engine_test::EngineOnBackend {
 protected:
  void SetUp() override {
    EngineOnBackend::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam()) {
      seed_ = std::make_unique<store_test::PostgresReadSeed>(db_->dsn());
    } else {
      auto opened =
          db::SqliteBackend::open(cell_->runtime(), "sqlite:///" + (dir_.path() / "engine.db").string(), false);
      ASSERT_TRUE(opened) << opened.error().message();
      sqlite_ = *opened;
      seed_ = std::make_unique<store_test::SqliteReadSeed>(cell_->runtime(), sqlite_);
    }
    store_test::seed_reader_directory(*seed_);
    int second = 0;
    for (const Row& r : kRows) {
      store_test::EventSpec e;
      e.trace_id = r.trace;
      e.thought_id = "th-" + r.trace;
      e.task_id = "task-" + r.trace;
      e.ts = fmt::format("2025-01-01T00:00:{:02}.000Z", second++);
      e.cohort_scope = r.scope;
      e.cohort_target_id = r.target;
      seed_->event(e);
    }
  }
  void TearDown() override {
    seed_.reset();
    if (sqlite_) sqlite_->close();
    EngineOnBackend::TearDown();
  }

  // Every trace id the caller's summary listing walks to, page by page.
  std::vector<std::string> walk(const std::optional<std::string>& caller) {
    return store_test::walk_summaries([&](const std::optional<read::TraceCursor>& cursor) {
      return wait(engine::ops::list_trace_summaries(cell_, {}, cursor, 3, caller));
    });
  }

  struct Row {
    std::string trace;
    std::string scope;
    std::optional<std::string> target;
  };
  inline static const std::vector<Row> kRows = {
      {"public", "federation", std::nullopt},
      {"species", "species", std::nullopt},
      {"self-me", "self", "me"},
      {"self-occ", "self", "occ"},
      {"self-old", "self", "old-occ"},
      {"fam-F", "family", "F"},
      {"fam-G", "family", "G"},
      {"fam-later", "family", "F-later"},
      {"com-C", "community", "C"},
      {"com-D", "community", "D"},
      {"com-E", "community", "E"},
  };

  std::shared_ptr<db::SqliteBackend> sqlite_;
  std::unique_ptr<store_test::ReadSeed> seed_;
};

TEST_P(ReaderScopes, VisibilityFollowsTheCallersIdentityAndGroups) {
  struct Case {
    std::optional<std::string> caller;
    std::set<std::string> sees;
  };
  const std::set<std::string> open = {"public", "species"};
  auto with = [&](std::set<std::string> more) {
    more.insert(open.begin(), open.end());
    return more;
  };
  const Case cases[] = {
      {std::nullopt, open},
      // Bound, not revoked: the identity's rows, not the key's own.
      {"occ", with({"self-me", "fam-F", "fam-later", "com-C"})},
      // The identity itself, not bound as an occurrence: the same.
      {"me", with({"self-me", "fam-F", "fam-later", "com-C"})},
      // A revoked binding falls back to the key standing for itself, in its
      // own groups.
      {"old-occ", with({"self-old", "com-E"})},
      {"other", with({"fam-F", "fam-G", "com-D"})},
      {"", open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller.value_or("<none>"));
    const std::vector<std::string> listed = walk(c.caller);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.sees);
    EXPECT_EQ(listed.size(), c.sees.size());
    auto n = wait(engine::ops::count_traces(cell_, {}, c.caller));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<std::int64_t>(c.sees.size()));
    for (const Row& r : kRows) {
      auto summary = wait(engine::ops::get_trace_summary(cell_, r.trace, c.caller));
      ASSERT_TRUE(summary) << summary.error().message();
      EXPECT_EQ(summary->has_value(), c.sees.contains(r.trace)) << r.trace;
      auto detail = wait(engine::ops::get_trace_detail(cell_, r.trace, c.caller));
      ASSERT_TRUE(detail) << detail.error().message();
      EXPECT_EQ(detail->has_value(), c.sees.contains(r.trace)) << r.trace;
    }
  }
}

// The analytics admit their caller by the same rule, and the repository
// cache keys on what it admitted: an occurrence and its identity share an
// entry, another reader never does.
TEST_P(ReaderScopes, AnalyticsAdmitByTheSameRuleAndCacheByTheAdmittedScope) {
  read::RepositoryFilter filter;
  filter.window = read::TimeWindow{common::UtcTime::from_unix_seconds(1'735'689'600 - 60),
                                   common::UtcTime::from_unix_seconds(1'735'689'600 + 60)};
  struct Case {
    std::optional<std::string> caller;
    std::int64_t traces;
    bool cache_hit;
  };
  const Case cases[] = {
      {"occ", 6, false}, {"me", 6, true}, {"old-occ", 4, false}, {std::nullopt, 2, false}, {"old-occ", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller.value_or("<none>"));
    auto stats = wait(engine::ops::get_repository_statistics(cell_, c.caller, filter));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->totals.traces, c.traces);
    EXPECT_EQ(stats->cache_hit, c.cache_hit);
  }
}

// A directory the caller's look-up cannot read refuses the caller with the
// database's text, in the reads, the analytics and the listings alike;
// without a key nothing is looked up, so nothing is refused.
TEST_P(ReaderScopes, ADirectoryThatCannotBeReadRefusesTheCaller) {
  auto drop = [&](const std::string& sql) {
    if (GetParam()) {
      dynamic_cast<store_test::PostgresReadSeed&>(*seed_).exec(sql, {});
    } else {
      dynamic_cast<store_test::SqliteReadSeed&>(*seed_).exec(sql, {});
    }
  };
  drop(GetParam() ? "DROP TABLE vistrel.federation_identity_occurrence_revocations CASCADE"
                  : "DROP TABLE federation_identity_occurrence_revocations");
  auto page = wait(engine::ops::list_trace_summaries(cell_, {}, std::nullopt, 10, std::string("occ")));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), "caller_admission_failed");
  auto stats = wait(engine::ops::count_overrides(cell_, std::string("occ"), {}));
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().is<AnalyticsError::AdmissionFailed>()) << stats.error().message();
  auto listed = wait(engine::ops::list_attestations(cell_, {}, std::nullopt, 10, std::string("occ")));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), "caller_admission_failed");
  auto revocations = wait(engine::ops::list_revocations(cell_, {}, std::nullopt, 10, std::string("occ")));
  ASSERT_FALSE(revocations);
  EXPECT_EQ(revocations.error().kind(), "caller_admission_failed");
  // Unbound keys never read the revocations.
  auto unbound = wait(engine::ops::count_traces(cell_, {}, std::string("other")));
  ASSERT_TRUE(unbound) << unbound.error().message();
  auto keyless = wait(engine::ops::count_traces(cell_, {}, std::nullopt));
  ASSERT_TRUE(keyless) << keyless.error().message();
}

INSTANTIATE_TEST_SUITE_P(Backends, ReaderScopes, ::testing::Values(false, true), engine_test::backend_name);

}  // namespace reader_scope_test
