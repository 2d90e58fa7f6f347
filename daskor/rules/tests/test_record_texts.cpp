// The whole-record bound counts what the record's compact JSON text takes,
// byte for byte: a record of exactly kRecordTextMaxBytes is stored and one of
// a byte more is refused, whatever its documents hold (lists in lists,
// objects in objects, texts whose escapes take more than their characters).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/json.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/rules/record_texts.hpp"

namespace record_texts_test {

using common::json::Array;
using common::json::Object;
using common::json::Value;
using daskor::directory::KeyRecord;
using daskor::rules::kRecordTextMaxBytes;

KeyRecord key_with_evidence(Value evidence) {
  KeyRecord k;
  k.key_id = "k";
  k.pubkey_ed25519_base64 = "pk";
  k.algorithm = "hybrid";
  k.identity_type = "node";
  k.identity_ref = "k";
  k.registration_envelope = Value(Object{});
  k.original_content_hash = "00";
  k.scrub_signature_classical = "sig";
  k.scrub_key_id = "k";
  // As the store writes it, so that the record's text is its row's.
  k.daskor_row_hash = std::string(daskor::rules::kRowHashDigits, '0');
  k.attestation_evidence = std::move(evidence);
  return k;
}

// A key whose evidence is `units` copies of `unit` and then a padding text,
// its compact JSON exactly `size` bytes long.
KeyRecord key_of_size(const Value& unit, std::size_t size) {
  auto build = [&unit](std::size_t units, std::size_t pad) {
    Array items(units, unit);
    items.emplace_back(std::string(pad, 'p'));
    return key_with_evidence(Value(std::move(items)));
  };
  const std::size_t empty = common::json::to_text(build(0, 0)).size();
  const std::size_t per_unit = common::json::to_text(build(1, 0)).size() - empty;
  // Leaves the padding text a few hundred bytes, well within free text's bound.
  const std::size_t units = (size - empty - 300) / per_unit;
  const std::size_t base = common::json::to_text(build(units, 0)).size();
  KeyRecord key = build(units, size - base);
  EXPECT_EQ(common::json::to_text(key).size(), size);
  return key;
}

TEST(RecordTextBound, CountsTheCompactTextExactlyAtTheBoundAndOneByteOver) {
  Object nested_object;
  nested_object.insert_or_assign("a", Value(Object{{"b", Value(0)}}));
  struct Case {
    std::string name;
    Value unit;
  };
  const Case cases[] = {
      {"lists in lists", Value(Array{Value(Array{Value(0)})})},
      {"objects in objects", Value(std::move(nested_object))},
      {"texts whose escapes take more than their characters", Value(std::string("\"\\\n\x01"))},
      {"empty lists and objects", Value(Array{Value(Array{}), Value(Object{})})},
      {"literals", Value(Array{Value(nullptr), Value(true), Value(false)})},
  };
  const std::string refused = "KeyRecord holds more than the 1048576 bytes of text a record may hold";
  for (const Case& c : cases) {
    const auto at_bound = daskor::rules::record_text_refusal(key_of_size(c.unit, kRecordTextMaxBytes));
    EXPECT_FALSE(at_bound.has_value()) << c.name << ": " << at_bound.value_or("");
    EXPECT_EQ(daskor::rules::record_text_refusal(key_of_size(c.unit, kRecordTextMaxBytes + 1)), refused) << c.name;
  }
}

// The shape that was refused well inside the bound: 800,357 bytes of
// evidence lists.
TEST(RecordTextBound, AKeyOfEvidenceListsWellWithinTheBoundIsStorable) {
  const KeyRecord key = key_of_size(Value(Array{Value(Array{Value(0)})}), 800'357);
  EXPECT_EQ(daskor::rules::record_text_refusal(key), std::nullopt);
}

}  // namespace record_texts_test
