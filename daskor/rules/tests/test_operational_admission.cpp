#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "daskor/rules/operational_admission.hpp"

namespace daskor::rules {
namespace operational_admission_test {

TEST(ClockSkewTest, AtMostFiveMinutesAhead) {
  const auto now = common::UtcTime::from_unix_seconds(1'700'000'000);
  auto ahead = [&](std::chrono::nanoseconds d) { return *now.plus(d); };
  EXPECT_TRUE(check_not_future_dated(ahead(std::chrono::seconds(300)), now));
  EXPECT_TRUE(check_not_future_dated(common::UtcTime::from_unix_seconds(0), now));
  auto late = check_not_future_dated(ahead(std::chrono::seconds(300) + std::chrono::nanoseconds(1)), now);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), "federation_clock_skew_violation");
  // The text shows now itself, not the bound.
  EXPECT_EQ(late.error().message(),
            "clock-skew violation: asserted_at 2023-11-14T22:18:20.000000001+00:00 is more than 5 minutes past now "
            "2023-11-14T22:13:20+00:00 (\u00a70.7)");
}

TEST(PaymentProcessorTest, PrefixFollowedByMoreAnywhere) {
  struct Case {
    const char* envelope;
    const char* prefix;  // nullptr: passes
  };
  const Case cases[] = {
      {R"({"customer":"cus_"})", nullptr},
      {R"({"customer":"cus_1"})", "cus_"},
      {R"({"customer":"CUS_1"})", nullptr},
      {R"({"cus_1":true})", "cus_"},
      {R"({"a":["x",{"b":"pi_3"}],"z":"ch_9"})", "pi_"},
      {R"({"b":"ch_9","a":"tok_1"})", "tok_"},  // members in name order
      {R"("sub_5")", "sub_"},
      {R"([1, null, "price"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    auto checked = reject_payment_processor_ids(*common::json::parse(c.envelope));
    if (!c.prefix) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              FederationError(FederationError::PaymentProcessorIdentifier{c.prefix}).message());
  }
}

TEST(PaymentProcessorTest, OneTextMatchesAtMostItsPrefix) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> prefix;
  };
  const Case cases[] = {
      {"ch_", std::nullopt}, {"sub", std::nullopt}, {"CH_1", std::nullopt}, {"", std::nullopt}, {"xch_1", std::nullopt},
      {"ch_1", "ch_"},       {"sub_x", "sub_"},     {"price_1", "price_"},  {"pi_1", "pi_"},    {"ii_0", "ii_"},
      {"in_1", "in_"},       {"seti_a", "seti_"},   {"cus_\u00e9", "cus_"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_payment_processor_id(c.text), c.prefix) << c.text;
}

TEST(PartnerRevisionTest, AboveEveryStoredRevision) {
  groups::PartnerRecord submitted;
  submitted.license_id = "lic";
  std::vector<groups::PartnerRecord> stored(2);
  stored[0].revision = 5;
  stored[1].revision = 2;
  submitted.revision = 0;
  EXPECT_TRUE(check_partner_record_revision(submitted, {}));
  submitted.revision = 5;
  auto equal = check_partner_record_revision(submitted, stored);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().message(),
            FederationError(FederationError::PartnerRecordRevisionRollback{"lic", 5, 5}).message());
  submitted.revision = 6;
  EXPECT_TRUE(check_partner_record_revision(submitted, stored));
}

}  // namespace operational_admission_test
}  // namespace daskor::rules
