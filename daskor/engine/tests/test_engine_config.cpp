// The configuration fingerprint and the DSN forms that choose the backend.

#include <gtest/gtest.h>

#include <string>

#include "daskor/engine/config.hpp"

namespace engine_config_test {

using daskor::engine::classify_dsn;
using daskor::engine::config_fingerprint;
using daskor::engine::EngineConfig;
using daskor::store::BackendKind;

TEST(ConfigFingerprint, JoinsFourArgumentsWithNulBytes) {
  EngineConfig config;
  config.dsn = "sqlite::memory:";
  config.signing_key_id = "sk";
  config.local_key_id = "lk";
  config.local_pqc_key_id = "lpk";
  EXPECT_EQ(config_fingerprint(config), std::string("dsn=sqlite::memory:\0sk=sk\0lk=lk\0lpk=lpk", 39));
}

TEST(ConfigFingerprint, AbsentIdsAndEmptyIdsLookAlike) {
  EngineConfig absent;
  absent.dsn = "d";
  absent.signing_key_id = "k";
  EngineConfig empty = absent;
  empty.local_key_id = "";
  EXPECT_EQ(config_fingerprint(absent), std::string("dsn=d\0sk=k\0lk=\0lpk=", 19));
  EXPECT_EQ(config_fingerprint(absent), config_fingerprint(empty));
}

TEST(ConfigFingerprint, IgnoresPathsScrubberAndFlags) {
  EngineConfig a;
  a.dsn = "d";
  a.signing_key_id = "k";
  a.local_key_id = "l";
  EngineConfig b = a;
  b.local_key_path = "/elsewhere";
  b.local_pqc_key_path = "/pqc";
  b.pqc_sweep_on_init = false;
  b.replication_sweeper_enabled = false;
  EXPECT_EQ(config_fingerprint(a), config_fingerprint(b));
  b.local_pqc_key_id = "p";
  EXPECT_NE(config_fingerprint(a), config_fingerprint(b));
}

struct DsnCase {
  const char* dsn;
  bool recognised;
  BackendKind backend;
  bool in_memory;
};

class DsnForms : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnForms, ChooseTheBackend) {
  const auto& c = GetParam();
  auto choice = classify_dsn(c.dsn);
  ASSERT_EQ(choice.has_value(), c.recognised) << c.dsn;
  if (!choice) return;
  EXPECT_EQ(choice->backend, c.backend) << c.dsn;
  EXPECT_EQ(choice->sqlite_in_memory, c.in_memory) << c.dsn;
}

INSTANTIATE_TEST_SUITE_P(Table, DsnForms,
                         ::testing::Values(DsnCase{"postgresql://u@h/db", true, BackendKind::Postgres, false},
                                           DsnCase{"postgres://u@h/db", true, BackendKind::Postgres, false},
                                           DsnCase{"postgresql://", true, BackendKind::Postgres, false},
                                           DsnCase{"sqlite:///data/x.db", true, BackendKind::Sqlite, false},
                                           DsnCase{"sqlite:////var/lib/x.db", true, BackendKind::Sqlite, false},
                                           DsnCase{"sqlite://x.db", true, BackendKind::Sqlite, false},
                                           DsnCase{"sqlite://", true, BackendKind::Sqlite, false},
                                           DsnCase{"sqlite::memory:", true, BackendKind::Sqlite, true},
                                           DsnCase{"sqlite://:memory:", true, BackendKind::Sqlite, true},
                                           DsnCase{"sqlite:///:memory:", true, BackendKind::Sqlite, true},
                                           DsnCase{"sqlite:////:memory:", true, BackendKind::Sqlite, false},
                                           DsnCase{"sqlite::memory:?cache=shared", false, BackendKind::Sqlite, false},
                                           DsnCase{"sqlite:memory:", false, BackendKind::Sqlite, false},
                                           DsnCase{"sqlite:/x.db", false, BackendKind::Sqlite, false},
                                           DsnCase{"SQLITE://x.db", false, BackendKind::Sqlite, false},
                                           DsnCase{"Postgres://h/db", false, BackendKind::Sqlite, false},
                                           DsnCase{" postgres://h/db", false, BackendKind::Sqlite, false},
                                           DsnCase{"mysql://h/db", false, BackendKind::Sqlite, false},
                                           DsnCase{"", false, BackendKind::Sqlite, false}));

TEST(DsnForms, RefusalNamesTheDsn) {
  EXPECT_EQ(daskor::engine::unrecognized_dsn_message("mysql://db"),
            "unrecognized dsn scheme: mysql://db (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
            "`sqlite::memory:`)");
}

}  // namespace engine_config_test
