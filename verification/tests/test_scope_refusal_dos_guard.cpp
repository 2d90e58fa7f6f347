/*
 * Pins the JSON text of a filing decision, the order of the rejection variants, and the step that
 * turns the guard's expected value into the record that is written. Texts are compared as whole
 * strings, so member order, float spelling and quote escaping are all fixed by these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "verification/filing_guard.hpp"

namespace scope_refusal_dos_guard_test {

using namespace verification;

TEST(DosGuardRejectionJsonTest, WrittenFormsOfTheResult) {
  // JSON has no spelling for NaN or infinity, so the writer is expected to put null in their place
  // while keeping the member.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<AdmitFilingResult, std::string>> cases = {
      {{true, std::nullopt}, R"({"admitted":true})"},
      {{false, EventRateLimited{"e1", 10, 10}},
       R"({"admitted":false,"rejection":{"EventRateLimited":{"event_id":"e1","active":10,"limit":10}}})"},
      {{false, ActorBudgetExhausted{"a", 30, 30, 604800000}},
       R"({"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"a","used":30,"budget":30,"window_ms":604800000}}})"},
      // requester before target; floats in shortest round-trip form.
      {{false, HarassmentClusterDetected{"r", "t", 2.5, 2.0}},
       R"({"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"r","target_id":"t","cluster_score":2.5,"threshold":2.0}}})"},
      {{false, HarassmentClusterDetected{"r", "t", nan, INFINITY}},
       R"({"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"r","target_id":"t","cluster_score":null,"threshold":null}}})"},
      {{false, EventRateLimited{"quote\"d", 1, 10}},
       R"({"admitted":false,"rejection":{"EventRateLimited":{"event_id":"quote\"d","active":1,"limit":10}}})"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(admit_filing_result_json(result), text);
}

TEST(DosGuardRejectionJsonTest, VariantNamesInOrder) {
  EXPECT_EQ(rejection_name(EventRateLimited{}), "EventRateLimited");
  EXPECT_EQ(rejection_name(ActorBudgetExhausted{}), "ActorBudgetExhausted");
  EXPECT_EQ(rejection_name(HarassmentClusterDetected{}), "HarassmentClusterDetected");
  // Index 1 is the second alternative; reordering the variant would break this even though the
  // names still matched.
  EXPECT_EQ(DosGuardRejection(ActorBudgetExhausted{}).index(), 1u);
}

TEST(DosGuardRejectionJsonTest, AdmissionFromTheGuard) {
  // An expected without an error becomes an admission with no rejection; one holding an error
  // becomes a refusal that carries the same rejection value.
  EXPECT_EQ(AdmitFilingResult::of({}), (AdmitFilingResult{true, std::nullopt}));
  const DosGuardRejection r = EventRateLimited{"e", 10, 10};
  EXPECT_EQ(AdmitFilingResult::of(tl::unexpected(r)), (AdmitFilingResult{false, r}));
}

}  // namespace scope_refusal_dos_guard_test
