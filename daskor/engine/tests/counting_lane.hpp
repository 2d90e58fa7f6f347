// A database lane that counts the bodies run through it, for the engine tests
// that show how many trips to the database an operation takes.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/task.hpp"
#include "daskor/db/db.hpp"

namespace engine_test {

// Counts the bodies run through it, then runs them on `inner`.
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

}  // namespace engine_test
