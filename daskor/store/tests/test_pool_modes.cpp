// The two ways the store's handles ask a PostgreSQL pool for a connection,
// watched with the server gone (a closed port: the pool's connect fails
// every time). The reads a caller waits on, the analytics, the directory's
// paged listings, the erasure, the queue, maintenance and the blob total ask
// once and fail with the pool's own text; every other operation asks four
// times, its text saying so.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "daskor/store/analytics/analytics_store.hpp"
#include "daskor/store/blobs/blob_store.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/maintenance/maintenance.hpp"
#include "daskor/store/outbound/outbound_queue.hpp"
#include "daskor/store/reads/trace_reads.hpp"
#include "daskor/store/store.hpp"
#include "daskor/store/trace_writes/trace_writes.hpp"
#include "postgres/postgres_backend.hpp"
#include "trace_test_support.hpp"

namespace pool_modes_test {

// What the pool says when it cannot open a connection to the closed port.
constexpr std::string_view kConnectFailed =
    "Error occurred while creating a new object: connection to server at \"127.0.0.1\", port 1 failed";

class PoolModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 4}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override {
    // Nothing is migrated: connect opens no connection.
    auto backend = daskor::db::PostgresBackend::connect(runtime_, "postgresql://127.0.0.1:1/nowhere");
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    store_.emplace(daskor::db::Database(*backend));
  }
  void TearDown() override {
    if (store_) store_->close();
  }

  template <class T>
  static T run(common::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }
  // The text of a failure that must have happened.
  template <class R>
  static std::string failure(const R& outcome) {
    EXPECT_FALSE(outcome.has_value());
    return outcome ? std::string("(succeeded)") : outcome.error().message();
  }

  static inline std::shared_ptr<common::Runtime> runtime_;
  std::optional<daskor::store::Store> store_;
};

TEST_F(PoolModes, WhatACallerWaitsOnAsksOnceAndSaysThePoolsOwnText) {
  auto& store = *store_;
  const std::string pool = fmt::format("backend: pool: {}", kConnectFailed);
  const daskor::store::AnalyticsAdmission anyone{
      std::nullopt, [](const daskor::store::ReaderFacts&) { return daskor::store::AdmittedScope::unauthenticated(); }};
  const struct {
    const char* what;
    std::string text;
    std::string starts;
  } cases[] = {
      {"count_traces", failure(run(store.trace_reads().count_traces({}, store_test::reading_as(std::nullopt)))), pool},
      {"analytics", failure(run(store.analytics().count_overrides(anyone, {}))),
       fmt::format("pool: {}", kConnectFailed)},
      {"key listing",
       failure(run(store.store_directory()->list_federation_keys_page({}, std::nullopt, 10, std::nullopt))), pool},
      {"erasure", failure(run(store.trace_writes(nullptr).delete_traces_for_agent("agent", "key", false))), pool},
      {"vacuum", failure(run(store.maintenance().vacuum())), fmt::format("backend: vacuum pool: {}", kConnectFailed)},
      {"blob total", failure(run(daskor::store::BlobStore(store).stored_bytes())),
       fmt::format("backend: pool get: {}", kConnectFailed)},
      {"outbound listing", failure(run(store.outbound().list_outbound({}, 10))),
       fmt::format("backend: pool: {}", kConnectFailed)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.text.starts_with(c.starts)) << c.what << ": " << c.text;
    EXPECT_EQ(c.text.find("attempts"), std::string::npos) << c.what << ": " << c.text;
  }
}

TEST_F(PoolModes, EveryOtherOperationAsksFourTimes) {
  auto& store = *store_;
  const std::string retried = fmt::format("backend: pool get (after 4 attempts): {}", kConnectFailed);
  const struct {
    const char* what;
    std::string text;
    std::string starts;
  } cases[] = {
      {"key lookup", failure(run(store.directory()->lookup_public_key("k"))),
       "backend: lookup federation_keys: " + retried},
      {"blob read", failure(run(daskor::store::BlobStore(store).has_blob({}))), "backend: " + retried},
      {"blob deletion", failure(run(daskor::store::BlobStore(store).delete_blob({}))), "backend: pool get: " + retried},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.text.starts_with(c.starts)) << c.what << ": " << c.text;
}

}  // namespace pool_modes_test
