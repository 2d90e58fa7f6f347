// The directory contract over the in-memory directory: the provided
// operations' own logic, apart from any backend.
#include "directory_contract.hpp"
#include "memory_directory.hpp"

namespace store_test {
namespace memory_directory_contract_test {

DirectoryUnderTest make_memory_directory(const std::shared_ptr<common::Runtime>&) {
  auto memory = std::make_shared<MemoryDirectory>();
  return {memory, [memory](const auto& key) { memory->seed_key(key); },
          [memory](const auto& a) { memory->seed_attestation(a); }, nullptr};
}

INSTANTIATE_TEST_SUITE_P(Memory, DirectoryContractTest,
                         ::testing::Values(DirectoryBackend{"memory", &make_memory_directory}), backend_name);

// What only a directory that counts its calls can show: the refusals made
// before any lookup.
class ProvidedWithoutLookups : public MemoryDirectoryTest {};

TEST_F(ProvidedWithoutLookups, ContentRatingsOfAMalformedHashAskNothing) {
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto none = runtime_->block_on(dir_.list_content_ratings_for(bad));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(dir_.calls, 0);
}

TEST_F(ProvidedWithoutLookups, EmptyBatchWritesNothing) {
  auto ids = runtime_->block_on(dir_.attestation_upsert_local_many({}));
  ASSERT_TRUE(ids);
  EXPECT_EQ(dir_.calls, 0);
}

TEST_F(ProvidedWithoutLookups, AFailingInnerOperationEndsTheOuterOneWithItsError) {
  dir_.failing = {"list_keys_by_identity_type"};
  auto ratings = runtime_->block_on(dir_.list_content_ratings_for(std::string(64, 'a')));
  ASSERT_FALSE(ratings);
  EXPECT_EQ(ratings.error().message(), "backend: list_keys_by_identity_type failed");
}

}  // namespace memory_directory_contract_test
}  // namespace store_test
