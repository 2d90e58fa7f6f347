// The rules the engine's transport services hold between the transport and
// the store: which deny-list rule is in force at an instant, and how a trust
// score, an unknown key or a failed scorer becomes the judgement of the
// inbound short-circuit.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/transport_services.hpp"
#include "engine_test_support.hpp"
#include "runtime_test_support.hpp"

namespace transport_services_test {

using namespace std::chrono_literals;

std::vector<std::uint8_t> identity(std::uint8_t n) { return std::vector<std::uint8_t>(16, n); }

TEST(DenyListService, TheRuleInForceIsTheIdentitysOwnUntilItsUntil) {
  engine_test::TempDir dir;
  auto cell = daskor::engine::open_engine(engine_test::sqlite_config("sqlite:///" + dir.file("e.db")),
                                          engine_test::quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  const auto& runtime = (*cell)->runtime();
  const auto& deny = (*cell)->transport_services().deny_list;
  // Stored to the microsecond, as the rules keep their instants.
  const common::UtcTime now = common::UtcTime::from_unix_seconds(1'800'000'000);
  ASSERT_TRUE(runtime->block_on(deny->blackhole_upsert(identity(1), std::nullopt, "permanent")));
  ASSERT_TRUE(runtime->block_on(deny->blackhole_upsert(identity(2), *now.plus(1h), "later")));
  ASSERT_TRUE(runtime->block_on(deny->blackhole_upsert(identity(3), now, "ends now")));
  ASSERT_TRUE(runtime->block_on(deny->blackhole_upsert(identity(4), *now.plus(-1s), "ended")));
  struct Case {
    std::uint8_t identity;
    std::optional<std::string> reason;  // of the rule in force; none: not denied
  };
  const Case cases[] = {
      {1, "permanent"}, {2, "later"}, {3, std::nullopt}, {4, std::nullopt}, {5, std::nullopt},
  };
  for (const Case& c : cases) {
    auto rule = runtime->block_on(deny->rule_in_force(identity(c.identity), now));
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(*rule ? (*rule)->reason : std::nullopt, c.reason) << int(c.identity);
    if (*rule) {
      EXPECT_EQ((*rule)->identity_hash, identity(c.identity));
    }
  }
  // Looking a rule up counts no hit: the caller counts the refusal it makes.
  auto listed = runtime->block_on(deny->blackhole_list());
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& rule : *listed) EXPECT_EQ(rule.hits, 0);
  (*cell)->release_resources();
}

// The transport looks at the rules on every send and every identified link,
// and the engine keeps them between those look-ups: a rule this engine
// writes counts from its next look-up, one that another process writes over
// a connection of its own (added, revised or removed) as soon as the
// database's stamp tells of it (on SQLite at the next look-up, on
// PostgreSQL once the commit's notification came), never left unseen
// behind the rules kept; a hit counted elsewhere changes no verdict.
class DenyListOnBackend : public ::testing::TestWithParam<bool> {};

TEST_P(DenyListOnBackend, ARuleWrittenHereOrByAnotherProcessCountsFromTheNextLookUps) {
  const bool postgres = GetParam();
  if (postgres) VISTREL_SKIP_WITHOUT_PG();
  engine_test::TempDir dir;
  std::optional<pg_test::Database> db;
  const std::string dsn = engine_test::fresh_database(postgres, dir, db);
  auto cell = daskor::engine::open_engine(engine_test::sqlite_config(dsn), engine_test::quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  const auto& runtime = (*cell)->runtime();
  const auto& deny = (*cell)->transport_services().deny_list;
  const common::UtcTime now = common::utc_now();
  // The reason of the rule in force for the identity; none: not denied.
  auto in_force = [&](std::uint8_t n) -> std::optional<std::string> {
    auto rule = runtime->block_on(deny->rule_in_force(identity(n), now));
    EXPECT_TRUE(rule) << rule.error().message();
    if (!rule || !*rule) return std::nullopt;
    return (*rule)->reason.value_or("");
  };
  // A statement of another process, over a connection of its own.
  auto elsewhere = [&](const std::string& sql) {
    if (postgres) {
      auto connection = db->connect();
      auto done = connection.execute_batch(sql);
      return done.has_value();
    }
    // SQLite's file holds the tables without the schema's name.
    std::string text = sql;
    for (auto at = text.find("vistrel."); at != std::string::npos; at = text.find("vistrel.")) text.erase(at, 8);
    sqlite3* other = nullptr;
    const bool opened = sqlite3_open((dir.path() / "engine.db").string().c_str(), &other) == SQLITE_OK;
    sqlite3_busy_timeout(other, 10'000);
    const bool done = opened && sqlite3_exec(other, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(other);
    return done;
  };
  const std::string one =
      postgres ? "'\\x01010101010101010101010101010101'::bytea" : "X'01010101010101010101010101010101'";
  ASSERT_EQ(in_force(1), std::nullopt);
  ASSERT_EQ(in_force(1), std::nullopt);  // the rules kept now

  struct Step {
    const char* what;
    std::function<bool()> write;
    bool ours;  // by this engine: counts at its very next look-up
    std::uint8_t identity;
    std::optional<std::string> reason;  // in force once written
  };
  auto upsert = [&](std::uint8_t n, std::string reason) {
    return [&, n, reason] {
      return runtime->block_on(deny->blackhole_upsert(identity(n), std::nullopt, reason)).has_value();
    };
  };
  auto remove = [&](std::uint8_t n) {
    return [&, n] { return runtime->block_on(deny->blackhole_remove(identity(n))).has_value(); };
  };
  auto statement = [&](std::string sql) { return [&, sql] { return elsewhere(sql); }; };
  const Step steps[] = {
      {"added here", upsert(2, "ours"), true, 2, "ours"},
      {"removed here", remove(2), true, 2, std::nullopt},
      {"added elsewhere",
       statement("INSERT INTO vistrel.blackhole_rules (identity_hash, reason, daskor_row_hash) VALUES (" + one +
                 ", 'theirs', 'h')"),
       false, 1, "theirs"},
      {"a hit counted elsewhere", statement("UPDATE vistrel.blackhole_rules SET hits = hits + 1"), false, 1, "theirs"},
      {"revised elsewhere", statement("UPDATE vistrel.blackhole_rules SET reason = 'revised'"), false, 1, "revised"},
      {"revised here", upsert(1, "revised here"), true, 1, "revised here"},
      {"ended elsewhere", statement("UPDATE vistrel.blackhole_rules SET until = '2000-01-01T00:00:00Z'"), false, 1,
       std::nullopt},
      {"added here again", upsert(3, "again"), true, 3, "again"},
      {"emptied elsewhere", statement("DELETE FROM vistrel.blackhole_rules"), false, 3, std::nullopt},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.write()) << step.what;
    if (step.ours) {
      EXPECT_EQ(in_force(step.identity), step.reason) << step.what;
    } else {
      EXPECT_TRUE(common::testing::eventually([&] { return in_force(step.identity) == step.reason; }))
          << step.what << ": still " << in_force(step.identity).value_or("not denied");
    }
    EXPECT_EQ(in_force(step.identity), step.reason) << step.what << ", looked up again";
  }
  (*cell)->release_resources();
}

INSTANTIATE_TEST_SUITE_P(Backends, DenyListOnBackend, ::testing::Bool(), engine_test::backend_name);

// A scorer that answers what the test sets and counts its calls.
class SetScore final : public daskor::directory::TrustScoring {
 public:
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string, std::uint32_t) override {
    ++calls;
    co_return answer;
  }
  common::Result<double, daskor::TrustScoringError> answer = 1.0;
  int calls = 0;
};

TEST(TrustScoringService, JudgesTheScoreAgainstTheThreshold) {
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  using TE = daskor::TrustScoringError;
  struct Case {
    std::string name;
    common::Result<double, TE> score;
    double threshold;
    bool admitted;
    double judged_score;
    bool failure_reported;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"above", 0.9, 0.5, true, 0.9, false, true},
      {"at the threshold", 0.5, 0.5, true, 0.5, false, true},
      {"below", 0.49, 0.5, false, 0.49, false, true},
      {"a NaN score", std::nan(""), 0.5, false, std::nan(""), false, true},
      {"an infinite score", std::numeric_limits<double>::infinity(), 0.5, false,
       std::numeric_limits<double>::infinity(), false, true},
      {"unknown key", tl::unexpected(TE(TE::KeyNotFound{"k"})), 0.5, false, 0.0, false, true},
      {"scorer failed", tl::unexpected(TE(TE::Backend{"down"})), 0.5, false, 0.0, true, true},
      {"no threshold", 0.0, 0.0, true, 0.0, false, false},
      {"a negative threshold", 0.0, -1.0, true, 0.0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scorer = std::make_shared<SetScore>();
    scorer->answer = c.score;
    const daskor::engine::TrustScoringService trust(scorer);
    const auto judged = runtime->block_on(trust.judge("k", c.threshold, 3));
    EXPECT_EQ(judged.admitted, c.admitted);
    if (std::isnan(c.judged_score)) {
      EXPECT_TRUE(std::isnan(judged.score));
    } else {
      EXPECT_EQ(judged.score, c.judged_score);
    }
    EXPECT_EQ(judged.scorer_failure.has_value(), c.failure_reported);
    EXPECT_EQ(scorer->calls, c.asked ? 1 : 0);
  }
  // Without a scorer everyone is admitted.
  const auto unscored = runtime->block_on(daskor::engine::TrustScoringService().judge("k", 0.5, 3));
  EXPECT_TRUE(unscored.admitted);
  EXPECT_FALSE(unscored.scorer_failure);
}

}  // namespace transport_services_test
