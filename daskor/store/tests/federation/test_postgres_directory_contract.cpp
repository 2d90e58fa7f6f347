// The directory contracts over the PostgreSQL directory, on a database of its
// own per test (needs VISTREL_TEST_PG_DSN).
#include "admission_contract.hpp"
#include "directory_contract.hpp"
#include "exactness_contract.hpp"
#include "key_directory_contract.hpp"
#include "key_use_contract.hpp"
#include "postgres_directory_support.hpp"
#include "topology_contract.hpp"

namespace store_test {
namespace postgres_directory_contract_test {

DirectoryUnderTest make_postgres_directory(const std::shared_ptr<common::Runtime>& runtime) {
  return PostgresDirectoryFixture::under_test(std::make_shared<PostgresDirectoryFixture>(runtime));
}

// Without a server the suite has no instance, so nothing runs.
std::vector<DirectoryBackend> postgres_backends() {
  if (!pg_test::server_dsn()) return {};
  return {DirectoryBackend{"postgres", &make_postgres_directory}};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DirectoryContractTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DirectoryAdmissionContractTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreDirectoryContractTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeyDirectoryContractTest);
INSTANTIATE_TEST_SUITE_P(Postgres, DirectoryContractTest, ::testing::ValuesIn(postgres_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Postgres, StoreDirectoryContractTest, ::testing::ValuesIn(postgres_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Postgres, KeyDirectoryContractTest, ::testing::ValuesIn(postgres_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Postgres, DirectoryAdmissionContractTest, ::testing::ValuesIn(postgres_backends()),
                         backend_name);

}  // namespace postgres_directory_contract_test
}  // namespace store_test
