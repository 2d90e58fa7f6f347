// The directory contracts over the SQLite directory.
#include "admission_contract.hpp"
#include "directory_contract.hpp"
#include "exactness_contract.hpp"
#include "key_directory_contract.hpp"
#include "key_use_contract.hpp"
#include "sqlite_directory_support.hpp"
#include "topology_contract.hpp"

namespace store_test {
namespace sqlite_directory_contract_test {

// The fixture is a temporary that is gone once this returns, so the result must itself keep alive
// whatever the directory needs and must not point back into the fixture.
DirectoryUnderTest make_sqlite_directory(const std::shared_ptr<common::Runtime>& runtime) {
  return SqliteDirectoryFixture(runtime).under_test();
}

// The parameter carries a function, not a finished directory, so tests can each make their own.
INSTANTIATE_TEST_SUITE_P(Sqlite, DirectoryContractTest,
                         ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}), backend_name);
// Its cases come from the headers included above, topology_contract.hpp among them; dropping an
// include silently drops its cases.
INSTANTIATE_TEST_SUITE_P(Sqlite, StoreDirectoryContractTest,
                         ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}), backend_name);

INSTANTIATE_TEST_SUITE_P(Sqlite, KeyDirectoryContractTest,
                         ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}), backend_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, DirectoryAdmissionContractTest,
                         ::testing::Values(DirectoryBackend{"sqlite", &make_sqlite_directory}), backend_name);

}  // namespace sqlite_directory_contract_test
}  // namespace store_test
