// The engine's directory service over the store's directory of each backend a
// suite is instantiated with (database_directory_backends.hpp), no rule of
// its own installed, for the suites that test the service's rules.
#pragma once

#include <initializer_list>
#include <memory>

#include "backend_services.hpp"
#include "daskor/engine/directory_service.hpp"
#include "directory_test_support.hpp"

namespace engine_test {

class DirectoryServiceFixture : public store_test::DirectoryBackendTest {
 protected:
  void SetUp() override {
    DirectoryBackendTest::SetUp();
    service_ = daskor::engine::directory_service_of(under_.directory);
  }
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) under_.seed_key(store_test::contract_key(id));
  }

  daskor::engine::DirectoryService service_{std::shared_ptr<const daskor::engine::DirectoryService::Parts>()};
};

}  // namespace engine_test
