// The configuration fingerprint.

#include <gtest/gtest.h>

#include <string>

#include "daskor/engine/config.hpp"

namespace engine_config_test {

using daskor::engine::config_fingerprint;
using daskor::engine::EngineConfig;

// The length 39 is given because the text holds NUL bytes: built from the literal alone, the
// string would end after the first 19 characters. The parts add up as 19 + 1 + 5 + 1 + 5 + 1 + 7.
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
  // The labels stay when an id is unset, so lk= and lpk= appear with nothing after them.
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
  // The id counts although its path does not, so the equality above is no accident of a constant
  // result.
  b.local_pqc_key_id = "p";
  EXPECT_NE(config_fingerprint(a), config_fingerprint(b));
}

}  // namespace engine_config_test
