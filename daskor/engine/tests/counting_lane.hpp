// A database lane that counts the bodies run through it, for tests that pin
// how many trips to the database an operation takes.
//
//   auto counting = std::make_shared<CountingLane>(under_.lane);
//   auto rows = std::make_shared<daskor::store::federation::StoreDirectory>(counting);
//   ... counting->jobs ...
//
// Ownership: shares the inner lane. Thread-safety: `jobs` is read and reset
// by the test between operations only.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/task.hpp"
#include "daskor/db/db.hpp"

namespace signer_checks {

class CountingLane final : public daskor::db::DbLane {
 public:
  explicit CountingLane(std::shared_ptr<daskor::db::DbLane> inner) : inner_(std::move(inner)) {}
  daskor::db::SqlDialect dialect() const noexcept override { return inner_->dialect(); }
  int jobs = 0;

 protected:
  common::Task<daskor::db::DbResult<void>> run_job(std::function<void(daskor::db::Db&)> job) override {
    ++jobs;
    // Made in a statement of its own: g++ 12 destroys twice a capturing
    // lambda made inside a co_await expression.
    auto body = [job = std::move(job)](daskor::db::Db& db) {
      job(db);
      return true;
    };
    auto ran = co_await inner_->run(std::move(body));
    if (!ran) co_return common::make_unexpected(std::move(ran).error());
    co_return daskor::db::DbResult<void>{};
  }

 private:
  std::shared_ptr<daskor::db::DbLane> inner_;
};

}  // namespace signer_checks
