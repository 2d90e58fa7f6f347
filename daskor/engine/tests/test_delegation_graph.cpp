// The delegation walk over the store's directory on both backends, which
// reads a level's keys in batched statements: its graph must be the one the
// walk makes when it reads one key at a time (the in-memory directory), and
// the batching must not mix up what belongs to which key or level.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/record.hpp"
#include "topology_walks.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "database_directory_backends.hpp"
#include "directory_test_support.hpp"
#include "federation/memory_directory.hpp"

namespace test_delegation_graph {

using daskor::directory::Attestation;
using store_test::DirectoryBackendTest;

constexpr std::size_t kBatch = daskor::store::federation::StoreDirectory::kMaxKeysPerDelegationRead;

std::string member(std::size_t i) { return fmt::format("m{:03}", i); }

class DelegationGraphTest : public DirectoryBackendTest {
 protected:
  // The row goes to the store and to the reference directory alike. Ids
  // follow the order rows are added in, so that rows of one instant come in
  // the same order from both.
  void add(const std::string& by, const std::string& of, const std::string& type, int second,
           const std::string& tier = "federation") {
    Attestation a;
    a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012}", ++rows_);
    a.attesting_key_id = by;
    a.attested_key_id = of;
    a.attestation_type = type;
    a.asserted_at = common::UtcTime::from_unix_seconds(1'767'225'600 + second);
    a.attestation_envelope = *common::json::parse(fmt::format(R"({{"scope":"s{}","evidence_refs":["e"]}})", rows_));
    a.original_content_hash = std::string(64, 'c');
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = by;
    a.scrub_timestamp = a.asserted_at;
    a.tier = tier;
    under_.seed_attestation(a);
    reference_->seed_attestation(a);
  }
  void keys(const std::vector<std::string>& ids) {
    for (const auto& id : ids) under_.seed_key(store_test::contract_key(id));
  }

  std::shared_ptr<store_test::MemoryDirectory> reference_ = std::make_shared<store_test::MemoryDirectory>();
  int rows_ = 0;
};

TEST_P(DelegationGraphTest, BatchedLevelsGiveTheGraphOfOneReadPerKey) {
  // The root's first level holds more keys than one statement takes, so the
  // level is read in two batches.
  const std::size_t width = kBatch + 4;
  std::vector<std::string> ids{"r", "x", "y", "d", "e", "f"};
  for (std::size_t i = 0; i < width; ++i) ids.push_back(member(i));
  keys(ids);
  for (std::size_t i = 0; i < width; ++i) add("r", member(i), "delegates_to", static_cast<int>(i));
  const std::string last = member(width - 1);  // in the level's second batch
  // x is reached at depth 1 and again at depth 2: read once, at depth 1.
  add("r", "x", "delegates_to", 1000);
  add("r", "x", "delegates_to", 1000);  // same instant: ties keep the id order
  add(last, "x", "delegates_to", 1001);
  add("x", "y", "delegates_to", 1002);
  // d is reached at depth 2 from both batches; only m000's edge to it is
  // withdrawn, by its newer withdrawal, though m001 in the same batch
  // delegates to it too.
  add(member(0), "d", "delegates_to", 1003);
  add(member(1), "d", "delegates_to", 1004);
  add(last, "d", "delegates_to", 1005);
  add(member(0), "d", "recants", 1006);
  add(member(0), "d", "withdraws", 1007);
  add(member(1), "e", "withdraws", 1008);  // about another key: leaves m001's edge to d alone
  add("d", "e", "delegates_to", 1009);
  add("e", "f", "delegates_to", 1010);
  // Neither read by the walk: another kind, and a local-tier delegation.
  add("r", "f", "vouches", 1011);
  add("r", "f", "delegates_to", 1012, "local");

  for (std::uint64_t depth : {1, 2, 3, 16}) {
    auto graph = runtime_->block_on(daskor::engine::delegates_to_graph(under_.directory, "r", depth));
    ASSERT_TRUE(graph) << graph.error().message();
    auto expected = runtime_->block_on(daskor::engine::delegates_to_graph(reference_, "r", depth));
    ASSERT_TRUE(expected);
    EXPECT_EQ(common::json::to_text(*graph), common::json::to_text(*expected)) << "depth " << depth;
  }

  auto graph = runtime_->block_on(daskor::engine::delegates_to_graph(under_.directory, "r", 16));
  ASSERT_TRUE(graph);
  std::vector<std::string> deeper;
  std::size_t first_level = 0;
  for (const auto& e : graph->edges) {
    if (e.depth == 1) {
      ++first_level;
      continue;
    }
    deeper.push_back(fmt::format("{}>{}@{}{}", e.from_key, e.to_key, e.depth,
                                 e.withdrawn_by ? " " + e.withdrawn_by->kind + "@" + e.withdrawn_by->key_id : ""));
  }
  EXPECT_EQ(first_level, width + 2);
  EXPECT_EQ(deeper, (std::vector<std::string>{"m000>d@2 withdraws@m000", "m001>d@2", fmt::format("{}>d@2", last),
                                              fmt::format("{}>x@2", last), "x>y@2", "d>e@3", "e>f@4"}));
  std::vector<std::string> ties;
  for (const auto& e : graph->edges)
    if (e.to_key == "x" && e.depth == 1) ties.push_back(e.scope);
  EXPECT_EQ(ties, (std::vector<std::string>{fmt::format("s{}", width + 1), fmt::format("s{}", width + 2)}));
}

TEST_P(DelegationGraphTest, AStatementTakesABoundedNumberOfKeys) {
  auto* store = dynamic_cast<daskor::store::federation::StoreDirectory*>(under_.directory.get());
  ASSERT_NE(store, nullptr);
  keys({"k", "t"});
  add("k", "t", "delegates_to", 1);
  struct Case {
    const char* name;
    std::size_t keys;
    bool refused;
  };
  const Case cases[] = {{"a full batch", kBatch, false}, {"one key too many", kBatch + 1, true}, {"no keys", 0, false}};
  for (const auto& c : cases) {
    auto rows = runtime_->block_on(store->list_delegations_by(std::vector<std::string>(c.keys, "k")));
    ASSERT_EQ(!rows, c.refused) << c.name;
    if (rows) {
      EXPECT_EQ(rows->size(), c.keys == 0 ? 0U : 1U) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DelegationGraphTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace test_delegation_graph
