// The engine's directory service over the store's directory of each backend a
// suite is instantiated with (database_directory_backends.hpp), no rule of
// its own installed, for the suites that test the service's rules: the path
// an engine's own service takes.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "backend_services.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "directory_test_support.hpp"

namespace engine_test {

class DirectoryServiceFixture : public store_test::DirectoryBackendTest {
 protected:
  void SetUp() override {
    DirectoryBackendTest::SetUp();
    service_ = daskor::engine::directory_service_of(store_directory());
  }
  // The directory under test as the store's own, which the service takes.
  std::shared_ptr<daskor::store::federation::StoreDirectory> store_directory() {
    auto store = std::dynamic_pointer_cast<daskor::store::federation::StoreDirectory>(under_.directory);
    EXPECT_NE(store, nullptr) << "the database backends' directory is the store's";
    return store;
  }
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) under_.seed_key(store_test::contract_key(id));
  }
  // One statement in the portable text on the directory's lane, for a test
  // that puts the database in a state no write of the directory would.
  void execute(const std::string& sql) {
    auto body = [sql](daskor::db::Db& db) { return db.execute(sql); };
    auto done = run(under_.lane->run(body));
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
    ASSERT_TRUE(*done) << sql << ": " << done->error().message();
  }

  daskor::engine::DirectoryService service_{std::shared_ptr<const daskor::engine::DirectoryService::Parts>()};
};

}  // namespace engine_test
