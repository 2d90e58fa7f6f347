// The contract of the key directory as its users meet it, for both dialects:
// the keyset-paged key listing with its filter (verification through the
// directory is the engine's directory service's, and tested there). Included after
// key_directory_contract.hpp, whose fixture these tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "key_directory_contract.hpp"

namespace store_test {
namespace key_use_contract {

using daskor::directory::KeyRecord;
using daskor::read::FederationKeyCursor;
using daskor::read::FederationKeyFilter;
using key_records::at;
using key_records::key_revocation;
using key_records::Signer;

// A key of the contract valid from `seconds`.
KeyRecord key_from(std::string key_id, std::int64_t seconds) {
  auto k = contract_key(std::move(key_id));
  k.valid_from = at(seconds);
  k.scrub_timestamp = k.valid_from;
  return k;
}

// Every key the filter lists, page after page of `limit`, with the page
// count, so that a walk that ends early or runs on shows. `page(filter,
// cursor, limit)` reads one page.
template <class Page>
std::pair<std::vector<std::string>, int> walk(Page&& page, const FederationKeyFilter& filter, std::int64_t limit) {
  std::vector<std::string> ids;
  std::optional<FederationKeyCursor> cursor;
  for (int pages = 1; pages <= 100; ++pages) {
    auto p = page(filter, cursor, limit);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {ids, pages};
    for (const auto& k : p->items) ids.push_back(k.key_id);
    if (!p->next_cursor) return {ids, pages};
    cursor = p->next_cursor;
  }
  return {ids, -1};
}

}  // namespace key_use_contract

TEST_P(KeyDirectoryContractTest, KeyListingPagesNewestFirstAndSplitsTiesByKeyId) {
  using namespace key_use_contract;
  // Three keys share one valid_from; "d" is newer, "e" older.
  for (const auto& k : {key_from("b", 1'700'000'100), key_from("a", 1'700'000'100), key_from("c", 1'700'000'100),
                        key_from("d", 1'700'000'200), key_from("e", 1'700'000'000)})
    ASSERT_TRUE(run(dir().put_public_key(k)));
  auto page = [this](FederationKeyFilter f, std::optional<FederationKeyCursor> c, std::int64_t limit) {
    return run(store_dir().list_federation_keys_page(std::move(f), std::move(c), limit, std::nullopt));
  };
  const std::vector<std::string> newest_first{"d", "c", "b", "a", "e"};
  struct Walk {
    std::int64_t limit;
    int pages;  // a full last page still hands out a cursor, and the page after it is empty
  };
  for (const Walk w : {Walk{1, 6}, Walk{2, 3}, Walk{3, 2}, Walk{5, 2}, Walk{6, 1}, Walk{10'000, 1}}) {
    const auto [ids, count] = walk(page, {}, w.limit);
    EXPECT_EQ(ids, newest_first) << "limit " << w.limit;
    EXPECT_EQ(count, w.pages) << "limit " << w.limit;
  }

  auto first = page({}, std::nullopt, 2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next_cursor);
  EXPECT_EQ(first->next_cursor->version, "v1");
  EXPECT_EQ(first->next_cursor->last_id, "c");
  EXPECT_EQ(first->next_cursor->last_at, at(1'700'000'100));

  const bool sqlite = GetParam().name == std::string("sqlite");
  auto wrong_version = *first->next_cursor;
  wrong_version.version = "V1";
  struct Refusal {
    const char* name;
    std::optional<FederationKeyCursor> cursor;
    std::int64_t limit;
    std::string_view kind;
    std::string text;
  };
  const std::vector<Refusal> refusals{
      {"limit 0", std::nullopt, 0, "read_invalid_argument", "invalid argument: limit must be in [1, 10000], got 0"},
      {"limit -1", std::nullopt, -1, "read_invalid_argument", "invalid argument: limit must be in [1, 10000], got -1"},
      {"limit 10001", std::nullopt, 10'001, "read_invalid_argument",
       "invalid argument: limit must be in [1, 10000], got 10001"},
      {"the limit is checked before the cursor", wrong_version, 0, "read_invalid_argument",
       "invalid argument: limit must be in [1, 10000], got 0"},
      {"version other than v1", wrong_version, 2, "read_invalid_cursor",
       sqlite ? "invalid cursor: FederationKeyCursor version V1 unsupported; v1 only"
              : "invalid cursor: FederationKeyCursor version V1 unsupported; v0.5.5 ships v1"},
  };
  for (const auto& r : refusals) {
    auto refused = page({}, r.cursor, r.limit);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().kind(), r.kind) << r.name;
    EXPECT_EQ(refused.error().message(), r.text) << r.name;
  }

  // A cursor naming a key that no longer exists still places the next page.
  FederationKeyCursor gone{"v1", at(1'700'000'100), "bb"};
  auto after_gone = page({}, gone, 10);
  ASSERT_TRUE(after_gone);
  std::vector<std::string> after;
  for (const auto& k : after_gone->items) after.push_back(k.key_id);
  EXPECT_EQ(after, (std::vector<std::string>{"b", "a", "e"}));
}

TEST_P(KeyDirectoryContractTest, KeyTimesAreKeptToTheMicrosecondAndTheRowHashCoversThem) {
  using namespace key_use_contract;
  // Finer times than the columns keep: the row hash must cover what is
  // stored, or a record read back and handed on would no longer match it.
  auto fine = key_from("fine", 1'700'000'100);
  fine.valid_from = *fine.valid_from.plus(std::chrono::nanoseconds(1'500'999));
  fine.scrub_timestamp = fine.valid_from;
  fine.valid_until = *fine.valid_from.plus(std::chrono::nanoseconds(86'400'000'000'001));
  ASSERT_TRUE(run(dir().put_public_key(fine)));
  auto stored = run(dir().lookup_public_key("fine"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->valid_from, (common::UtcTime{1'700'000'100, 1'500'000}));
  EXPECT_EQ((*stored)->valid_until, (common::UtcTime{1'700'086'500, 1'501'000}));
  EXPECT_EQ((*stored)->daskor_row_hash, daskor::directory::row_hash_key(**stored));
  ASSERT_TRUE(run(dir().put_public_key(**stored))) << "the record as read back is the same record";
  ASSERT_TRUE(run(dir().put_public_key(fine))) << "and so is the one first sent";

  // A cursor between two stored microseconds: every key of the microsecond
  // below it follows it, whatever its id.
  for (const char* id : {"a", "z"}) ASSERT_TRUE(run(dir().put_public_key(key_from(id, 1'700'000'100))));
  const FederationKeyCursor between{"v1", *at(1'700'000'100).plus(std::chrono::nanoseconds(500)), "m"};
  auto page = run(store_dir().list_federation_keys_page({}, between, 10, std::nullopt));
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> ids;
  for (const auto& k : page->items) ids.push_back(k.key_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a"}));
}

TEST_P(KeyDirectoryContractTest, KeyListingFilters) {
  using namespace key_use_contract;
  seed_keys({"steward"});
  auto agent = key_from("agent-key", 1'700'000'300);
  agent.identity_type = "agent";
  agent.identity_ref = "h1";
  auto same_ref = key_from("device-key", 1'700'000'200);
  same_ref.identity_type = "device";
  same_ref.identity_ref = "h1";
  auto complete = key_from("complete", 1'700'000'100);
  const Signer signer(4);
  complete.pubkey_ml_dsa_65_base64 = signer.key("x").pubkey_ml_dsa_65_base64;
  complete.scrub_signature_pqc = "cHFj";
  complete.pqc_completed_at = at(1'700'000'150);
  for (const auto& k : {agent, same_ref, complete}) ASSERT_TRUE(run(dir().put_public_key(k)));
  ASSERT_TRUE(
      run(dir().put_revocation(key_revocation("5b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "device-key", 1'700'000'400))));
  // A revocation whose time has not come counts as a revocation here.
  auto future = key_revocation("6b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "complete", 1'700'000'400);
  future.effective_at = at(4'000'000'000);
  ASSERT_TRUE(run(dir().put_revocation(future)));
  for (const char* peer : {"agent-key", "complete"}) {
    ASSERT_TRUE(run(dir().add_peer_record(peer, contract_key(peer).pubkey_ed25519_base64, "temporary", std::nullopt)));
    common::json::Object policy;
    policy.insert_or_assign("cohort_scope", common::json::Value(std::string("c1")));
    auto with_policy =
        set_peer([policy = common::json::Value(std::move(policy))](auto& row) { row.policy_blob = policy; });
    ASSERT_TRUE(run(dir().update_peer_metadata(peer, std::move(with_policy))));
  }
  ASSERT_TRUE(run(dir().remove_peer_record("complete", false, admit_removal()))) << "soft removal";

  auto page = [this](FederationKeyFilter f, std::optional<FederationKeyCursor> c, std::int64_t limit) {
    return run(store_dir().list_federation_keys_page(std::move(f), std::move(c), limit, std::nullopt));
  };
  auto filter = [](auto set) {
    FederationKeyFilter f;
    set(f);
    return f;
  };
  struct Case {
    const char* name;
    FederationKeyFilter filter;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"none", {}, {"agent-key", "device-key", "complete", "steward"}},
      {"agent", filter([](auto& f) { f.agent_id_hash = "h1"; }), {"agent-key"}},
      {"agent nobody is", filter([](auto& f) { f.agent_id_hash = ""; }), {}},
      {"algorithm",
       filter([](auto& f) { f.algorithm = "hybrid"; }),
       {"agent-key", "device-key", "complete", "steward"}},
      {"other algorithm", filter([](auto& f) { f.algorithm = "Hybrid"; }), {}},
      {"revoked", filter([](auto& f) { f.revoked = true; }), {"device-key", "complete"}},
      {"not revoked", filter([](auto& f) { f.revoked = false; }), {"agent-key", "steward"}},
      {"pending", filter([](auto& f) { f.pqc_completed = false; }), {"agent-key", "device-key", "steward"}},
      {"complete", filter([](auto& f) { f.pqc_completed = true; }), {"complete"}},
      {"live peers of a cohort", filter([](auto& f) { f.cohort_scope = "c1"; }), {"agent-key"}},
      {"another cohort", filter([](auto& f) { f.cohort_scope = "c2"; }), {}},
      {"all together",
       filter([](auto& f) {
         f.agent_id_hash = "h1";
         f.algorithm = "hybrid";
         f.revoked = false;
         f.pqc_completed = false;
         f.cohort_scope = "c1";
       }),
       {"agent-key"}},
  };
  for (const auto& c : cases) {
    // Two to a page, so the cursor's condition joins the filter's.
    EXPECT_EQ(walk(page, c.filter, 2).first, c.ids) << c.name;
  }
}

}  // namespace store_test
