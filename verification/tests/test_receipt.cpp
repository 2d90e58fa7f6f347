/*
 * Checks that a delivery receipt is read from JSON objects with members in any order, from arrays
 * and from parsed values, and is written back in one fixed order. Small builders make a single
 * valid text, which serves both as input and as the exact expected output. The refusal cases each
 * alter one spot in that text and compare the start of the error message.
 */
#include <gtest/gtest.h>

#include "verification/delivery_receipt.hpp"

namespace receipt_test {

using verification::DeliveryReceipt;
namespace json = common::json;

// Element i holds the value i, so a shifted or reversed read is noticed. Lengths other than 32
// serve the refusal cases.
std::string root_json(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(i);
  }
  return out + "]";
}

std::string signature_json() {
  crypto::HybridSignature s;
  s.classical.signature = {1, 2};
  s.classical.public_key = {3};
  s.pqc.signature = {4};
  s.pqc.public_key = {5};
  return json::to_text(s);
}

// Members stand in declaration order without spaces, because the writer's output is compared with
// this text byte for byte.
std::string receipt_json() {
  return R"({"stream_id":"s1","subscriber_key_id":"k1","epoch":3,"k":7,"chunk_root":)" + root_json(32) +
         R"(,"signature":)" + signature_json() + "}";
}

TEST(DeliveryReceiptTest, ReadsInAnyOrderAndWritesInDeclarationOrder) {
  auto r = json::from_text<DeliveryReceipt>(receipt_json());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stream_id, "s1");
  EXPECT_EQ(r->k, 7u);
  EXPECT_EQ(r->chunk_root[31], 31);
  EXPECT_EQ(json::to_text(*r), receipt_json());

  // The unknown member holds nested values, so the reader has to skip a whole structure and still
  // find those after it.
  const std::string shuffled = R"({"signature":)" + signature_json() + R"(,"k":7,"stream_id":"s1","chunk_root":)" +
                               root_json(32) + R"(,"unknown":{"x":[1]},"epoch":3,"subscriber_key_id":"k1"})";
  EXPECT_EQ(json::from_text<DeliveryReceipt>(shuffled), r);
  const std::string array = R"(["s1","k1",3,7,)" + root_json(32) + "," + signature_json() + "]";
  EXPECT_EQ(json::from_text<DeliveryReceipt>(array), r);
  EXPECT_EQ(json::from_value<DeliveryReceipt>(*json::parse(receipt_json())), r);
}

TEST(DeliveryReceiptTest, Refusals) {
  const std::string good = receipt_json();
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    // The searched text must occur in the receipt: otherwise find returns npos and replace throws,
    // so a stale case cannot quietly test the unchanged text.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"31-element root", replace(root_json(32), root_json(31)), "invalid length 31, expected an array of length 32"},
      {"33-element root", replace(root_json(32), root_json(33)), "trailing characters"},
      {"negative epoch", replace(R"("epoch":3)", R"("epoch":-3)"), "invalid value: integer `-3`, expected u64"},
      {"fractional k", replace(R"("k":7)", R"("k":7.5)"), "invalid type: floating point `7.5`, expected u64"},
      {"repeated key", replace(R"("k":7)", R"("k":7,"k":8)"), "duplicate field `k`"},
      {"missing key", replace(R"("stream_id":"s1",)", ""), "missing field `stream_id`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<DeliveryReceipt>(c.text);
    ASSERT_FALSE(r) << c.name;
    // Only the beginning has to match, which leaves out whatever the message adds after it.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().to_string();
  }
}

}  // namespace receipt_test
