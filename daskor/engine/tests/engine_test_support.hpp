// Shared by the engine tests: seed files, environment variables set for one
// test, signers that need no key directory, and construction seams that keep
// a test's bootstrap lock and key files in its own folder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daskor/engine/engine_cell.hpp"
#include "keyring/software.hpp"
#include "pg_test_support.hpp"
#include "store_test_support.hpp"

namespace engine_test {

using store_test::TempDir;

// Writes `bytes` to `path`, replacing it.
inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
  out.close();
  // Seeds and key files are only read when nobody but their owner may access them.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A seed of `length` bytes whose values start at `first`.
inline std::vector<std::uint8_t> seed_bytes(std::size_t length = 32, std::uint8_t first = 1) {
  std::vector<std::uint8_t> seed(length);
  for (std::size_t i = 0; i < length; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// An in-memory Ed25519 signer: no key directory, no TPM.
inline daskor::engine::SharedSigner memory_signer(const std::string& alias) {
  const auto seed = seed_bytes(32, 7);
  auto signer = keyring::Ed25519SoftwareSigner::import_key(seed, alias);
  EXPECT_TRUE(signer);
  return daskor::engine::SharedSigner(std::move(*signer));
}

// Seams that keep construction inside `dir`: its bootstrap lock there, an
// in-memory signer, no TPM, no sleeping between signer attempts, a small runtime.
inline daskor::engine::EngineSeams quiet_seams(const TempDir& dir) {
  daskor::engine::EngineSeams seams;
  seams.signer_factory = [](const std::string& key_id) -> keyring::KeyringResult<daskor::engine::SharedSigner> {
    return memory_signer(key_id);
  };
  seams.retry_sleep = [](std::chrono::milliseconds) {};
  seams.tpm_device_present = [] { return false; };
  seams.bootstrap_lock_path = dir.path() / "bootstrap.lock";
  seams.runtime.worker_threads = 2;
  seams.runtime.blocking_threads = 2;
  return seams;
}

inline daskor::engine::EngineConfig sqlite_config(const std::string& dsn, const std::string& key = "deploy-key") {
  daskor::engine::EngineConfig config;
  config.dsn = dsn;
  config.signing_key_id = key;
  return config;
}

// A fresh migrated database for an engine to open, as its DSN: on
// PostgreSQL a clone that `db` keeps for the test, else a SQLite file in
// `dir`. A PostgreSQL test calls VISTREL_SKIP_WITHOUT_PG() before it.
inline std::string fresh_database(bool postgres, const TempDir& dir, std::optional<pg_test::Database>& db) {
  if (postgres) {
    db.emplace(pg_test::Database::migrated());
    return db->dsn();
  }
  return "sqlite:///" + (dir.path() / "engine.db").string();
}

// An engine on a fresh, empty database: PostgreSQL's when the parameter is
// true (skipped without one), else a SQLite file's.
class EngineOnBackend : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) VISTREL_SKIP_WITHOUT_PG();
    const std::string dsn = fresh_database(GetParam(), dir_, db_);
    auto cell = daskor::engine::open_engine(sqlite_config(dsn), quiet_seams(dir_));
    ASSERT_TRUE(cell) << cell.error().message();
    cell_ = std::move(*cell);
  }
  void TearDown() override {
    if (cell_) cell_->release_resources();
  }

  template <class T>
  T wait(common::Task<T> task) {
    return cell_->runtime()->block_on(std::move(task));
  }

  TempDir dir_;
  std::optional<pg_test::Database> db_;
  std::shared_ptr<daskor::engine::EngineCell> cell_;
};

// The test names' suffix of an EngineOnBackend suite.
inline std::string backend_name(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "postgres" : "sqlite";
}

}  // namespace engine_test
