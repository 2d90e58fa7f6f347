// The classification vocabulary: content classes, methods, actions,
// sensitivities, learning states, match addresses and match records.

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "daskor/scrub/classification.hpp"

namespace scrub_classification_test {

namespace scrub = daskor::scrub;
using scrub::ContentClass;
using scrub::ContentClassMatch;
using scrub::ContentKind;
using scrub::LearningState;
using scrub::MatchAddress;

// Comparing written text, not only parsed trees, pins member order and number formatting as well
// as the values.
template <class T>
std::string written_text(const T& v) {
  return common::json::to_text(v);
}

// Reads `input` as text and as a parsed value; both must give a record that
// is written back as `expected`.
template <class T>
void expect_reads(std::string_view input, std::string_view expected) {
  // The text reader and the tree reader are exercised separately, since a form accepted by one
  // could be refused by the other. The assertion on each result must come before it is
  // dereferenced.
  auto from_text = common::json::from_text<T>(input);
  ASSERT_TRUE(from_text) << input << ": " << from_text.error().to_string();
  EXPECT_EQ(written_text(*from_text), expected) << input;
  auto parsed = common::json::parse(input);
  ASSERT_TRUE(parsed);
  auto from_value = common::json::from_value<T>(*parsed);
  ASSERT_TRUE(from_value) << input << ": " << from_value.error().to_string();
  // The tree reader is tied to the text reader by record equality, so the text check above covers
  // both results.
  EXPECT_EQ(*from_value, *from_text) << input;
  // The value writer holds the same members.
  EXPECT_EQ(common::json::to_value(*from_text), *common::json::parse(expected)) << input;
}

// Text reading fails with a message containing `fragment`; a parsed value
// fails too unless `value_reads` (repeated members collapse in a tree).
template <class T>
void expect_fails(std::string_view input, std::string_view fragment, bool value_reads = false) {
  auto from_text = common::json::from_text<T>(input);
  ASSERT_FALSE(from_text) << input;
  // An empty fragment is found in every string, so callers pass "" to require a failure without
  // pinning its wording.
  EXPECT_NE(from_text.error().message().find(fragment), std::string::npos)
      << input << ": " << from_text.error().message();
  auto parsed = common::json::parse(input);
  // Input that is not well-formed JSON yields no tree, which leaves nothing for the second reader
  // to refuse.
  if (!parsed) return;
  auto from_value = common::json::from_value<T>(*parsed);
  // The outcome is compared exactly, so with `value_reads` set the tree reader must succeed; a
  // failure there is an error too.
  EXPECT_EQ(static_cast<bool>(from_value), value_reads) << input;
}

// Members may come in any order, unknown ones are ignored, and a kind may be a plain name or a
// one-member object holding null. The pair form lists kind, then value. Whatever the input form, a
// fixed kind is written without `value`, and Custom is written with `kind` first.
TEST(ContentClassJson, ReadsEveryAcceptedForm) {
  expect_reads<ContentClass>(R"({"kind":"ApiKey","value":null})", R"({"kind":"ApiKey"})");
  expect_reads<ContentClass>(R"({"value":null,"kind":"ApiKey"})", R"({"kind":"ApiKey"})");
  expect_reads<ContentClass>(R"({"note":[1,2],"kind":"UserId"})", R"({"kind":"UserId"})");
  expect_reads<ContentClass>(R"({"kind":{"Password":null}})", R"({"kind":"Password"})");
  // The value arrives before the kind that gives it meaning, so the result must not depend on
  // which is read first.
  expect_reads<ContentClass>(R"({"value":"ApiKey","kind":"Custom"})", R"({"kind":"Custom","value":"ApiKey"})");
  // An empty name counts as present. Only a missing or null value is refused for Custom, as the
  // refusal cases show.
  expect_reads<ContentClass>(R"({"kind":"Custom","value":""})", R"({"kind":"Custom","value":""})");
  expect_reads<ContentClass>(R"(["MessageId",null])", R"({"kind":"MessageId"})");
  expect_reads<ContentClass>(R"(["Custom","x"])", R"({"kind":"Custom","value":"x"})");
  expect_reads<ContentClass>(R"({"kind":"ThoughtContent"})", R"({"kind":"ThoughtContent"})");
}

TEST(ContentClassJson, CustomKeepsItsTextEvenWhenItNamesAFixedKind) {
  auto c = ContentClass::from_json_text(R"({"kind":"Custom","value":"ApiKey"})");
  ASSERT_TRUE(c);
  // The kind comes from the tag alone. If the value were matched against the fixed names, this
  // record would turn into an ApiKey and lose its text.
  EXPECT_EQ(c->kind, ContentKind::Custom);
  EXPECT_EQ(c->custom_name, "ApiKey");
}

// Custom needs a string value and every fixed kind tested here tolerates only null. The
// repeated-member cases pass true because the parsed tree keeps a single member, which then reads
// normally.
TEST(ContentClassJson, RefusesBadForms) {
  expect_fails<ContentClass>(R"({"kind":"Custom"})", "missing field `value`");
  expect_fails<ContentClass>(R"({"kind":"Custom","value":null})", "invalid type: null");
  expect_fails<ContentClass>(R"({"value":null})", "missing field `kind`");
  expect_fails<ContentClass>("{}", "missing field `kind`");
  expect_fails<ContentClass>(R"({"kind":"ApiKey","kind":"Password"})", "duplicate field `kind`", true);
  expect_fails<ContentClass>(R"({"kind":"ApiKey","value":null,"value":null})", "duplicate field `value`", true);
  // A fixed kind has no place to keep the text, so a non-null value is an error instead of being
  // dropped.
  expect_fails<ContentClass>(R"({"kind":"ApiKey","value":"x"})", "unit variant ContentClass::ApiKey");
  expect_fails<ContentClass>(R"({"kind":"apikey"})", "unknown variant `apikey`, expected one of `ApiKey`");
  // The object form of a kind must hold exactly one member, and that member must be null.
  expect_fails<ContentClass>(R"({"kind":{"Password":1}})", "");
  expect_fails<ContentClass>(R"({"kind":{"Password":null,"ApiKey":null}})", "");
  // The pair form cannot leave out its second element, even for a fixed kind where it is null; the
  // object form can leave `value` out.
  expect_fails<ContentClass>(R"(["MessageId"])", "invalid length 1");
  expect_fails<ContentClass>(R"([])", "invalid length 0");
  expect_fails<ContentClass>(R"(["MessageId",null,null])", "");
  // An object naming the kind is accepted as the `kind` member but not as the first element of a
  // pair.
  expect_fails<ContentClass>(R"([{"MessageId":null},null])", "");
  expect_fails<ContentClass>(R"("ApiKey")", "adjacently tagged enum ContentClass");
}

TEST(ContentClassJson, NameParserListsAllNamesInOrder) {
  EXPECT_EQ(ContentClass::from_variant_name("Custom").value(), ContentKind::Custom);
  EXPECT_EQ(ContentClass::from_variant_name("ApiKey").value(), ContentKind::ApiKey);
  // Names match exactly: empty text, a leading space and a lower-case first letter are each
  // refused. The two fragments check the start and the end of the list in the message, with Custom
  // last.
  for (const char* bad : {"", " ApiKey", "apiKey"}) {
    auto r = ContentClass::from_variant_name(bad);
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_NE(m.find("expected one of `ApiKey`, `BearerToken`, `Password`"), std::string::npos) << m;
    EXPECT_NE(m.find("`ThoughtContent`, `Custom`"), std::string::npos) << m;
  }
}

TEST(PlainNamesJson, ReadAndWrite) {
  // Like the content kinds, these enums also read from a one-member object holding null, but they
  // are written as the bare name.
  expect_reads<scrub::Action>(R"({"hash":null})", R"("hash")");
  expect_reads<scrub::DetectionMethod>(R"("walker")", R"("walker")");
  expect_reads<scrub::DetectionMethod>(R"("semantic")", R"("semantic")");
  expect_reads<scrub::Sensitivity>(R"("critical")", R"("critical")");
  expect_fails<scrub::Sensitivity>(R"("High")",
                                   "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`");
  expect_fails<scrub::Action>(R"({"hash":null,"drop":null})", "");
  expect_fails<scrub::Action>("3", "");
  EXPECT_EQ(scrub::from_variant_name<scrub::Action>("encrypt_and_store").value(), scrub::Action::EncryptAndStore);
  // The names are lower case on the wire, so the capitalised spelling is refused although "regex"
  // is a valid method.
  EXPECT_FALSE(scrub::from_variant_name<scrub::DetectionMethod>("Regex"));
  EXPECT_EQ(scrub::as_str(scrub::DetectionMethod::Ner), "ner");
}

// Members stand here in the order the writer uses, and the unset `last_triggered` is written as
// null, not left out. The match tests embed this same text as a nested record.
constexpr std::string_view kLearning =
    R"({"effectiveness":0.5,"false_positive_rate":0.1,"true_positive_count":3,)"
    R"("false_positive_count":0,"last_triggered":null,"created_at":"2025-01-01T00:00:00Z",)"
    R"("created_by":"ops","enabled":true})";

TEST(LearningStateJson, ReadsAndWritesEveryMember) {
  // Reading converts the offset to UTC: 02:00 at +02:00 becomes 00:00Z. The absent
  // `last_triggered` reads as unset and comes back as null, while the unknown `extra` member
  // disappears.
  expect_reads<LearningState>(
      R"({"enabled":true,"created_by":"ops","created_at":"2025-01-01T02:00:00+02:00","extra":{},)"
      R"("false_positive_count":0,"true_positive_count":3,"false_positive_rate":0.1,"effectiveness":0.5})",
      kLearning);
  // The array form gives members by position. Fractions are written at the width they need: .5
  // becomes .500, while .0000015 is 1500 nanoseconds, too fine for three digits, and is written
  // with nine as .000001500. Whole seconds, as in the other cases, carry no fraction.
  expect_reads<LearningState>(
      R"([0.5,0.1,3,0,"2025-01-01T00:00:00.5Z","2025-01-01T00:00:00.0000015Z","",false])",
      R"({"effectiveness":0.5,"false_positive_rate":0.1,"true_positive_count":3,"false_positive_count":0,)"
      R"("last_triggered":"2025-01-01T00:00:00.500Z","created_at":"2025-01-01T00:00:00.000001500Z",)"
      R"("created_by":"","enabled":false})");
  // The count is the largest unsigned 64-bit value and must survive without passing through a
  // floating-point number, which could not hold it exactly. Integers are accepted for the rates,
  // but 1 is written back as 1.0 to keep it a float.
  expect_reads<LearningState>(
      R"({"effectiveness":1,"false_positive_rate":1e20,"true_positive_count":18446744073709551615,)"
      R"("false_positive_count":0,"created_at":"2025-01-01T00:00:00Z","created_by":"x","enabled":true})",
      R"({"effectiveness":1.0,"false_positive_rate":1e+20,"true_positive_count":18446744073709551615,)"
      R"("false_positive_count":0,"last_triggered":null,"created_at":"2025-01-01T00:00:00Z",)"
      R"("created_by":"x","enabled":true})");
}

TEST(LearningStateJson, RefusesBadMembers) {
  // Only `last_triggered`, `created_by` and `enabled` are left out. The first is optional, so the
  // errors below name the other two.
  const std::string base = R"("effectiveness":0.5,"false_positive_rate":0.1,"true_positive_count":3,)"
                           R"("false_positive_count":0,"created_at":"2025-01-01T00:00:00Z")";
  expect_fails<LearningState>("{" + base + R"(,"created_by":"x"})", "missing field `enabled`");
  // With both `created_by` and `enabled` absent, the error names the one that comes first in
  // member order.
  expect_fails<LearningState>("{" + base + "}", "missing field `created_by`");
  expect_fails<LearningState>(R"({"effectiveness":"1"})", "invalid type");
  expect_fails<LearningState>("{" + base + R"(,"created_by":"x","enabled":true,"enabled":true})",
                              "duplicate field `enabled`", true);
  // The last count is one more than the unsigned 64-bit maximum, so it must be refused and not
  // wrapped to zero. Negative and fractional counts are refused as well.
  for (const char* count : {"-1", "1.5", "18446744073709551616"}) {
    expect_fails<LearningState>(std::string(R"({"true_positive_count":)") + count + "}", "");
  }
  // A count of seconds is not taken for a timestamp, even though it could name the same instant;
  // only a string is accepted.
  expect_fails<LearningState>(
      R"({"effectiveness":0.5,"false_positive_rate":0.1,"true_positive_count":3,"false_positive_count":0,)"
      R"("created_at":1735689600,"created_by":"x","enabled":true})",
      "an RFC 3339 formatted date and time string");
  expect_fails<LearningState>(
      R"({"effectiveness":0.5,"false_positive_rate":0.1,"true_positive_count":3,"false_positive_count":0,)"
      R"("created_at":"2025-01-01","created_by":"x","enabled":true})",
      "premature end of input");
  // Elements are matched by position, so the array needs all eight, and an unset `last_triggered`
  // must be spelled as null. A ninth element is refused too, unlike an unknown member in the
  // object form.
  expect_fails<LearningState>(R"([0.5,0.1,3,0,null,"2025-01-01T00:00:00Z","x"])",
                              "invalid length 7, expected struct LearningState with 8 elements");
  expect_fails<LearningState>(R"([0.5,0.1,3,0,null,"2025-01-01T00:00:00Z","x",true,1])", "");
  // The rates are 32-bit floats with a maximum near 3.4e38. A value of 1e39 would become infinity,
  // whereas the 1e20 read earlier fits.
  expect_fails<LearningState>(R"({"effectiveness":1e39})", "a finite f32");
  expect_fails<LearningState>("true", "invalid type");
}

// The three optional members, `span`, `learning` and `secret_uuid`, are written as null when
// unset, so every record has the same ten members.
constexpr std::string_view kMinimalMatch =
    R"({"class":{"kind":"EmailAddress"},"method":"regex","sensitivity":"high","action":"scrub_replace",)"
    R"("matcher_id":"email","address":{"kind":"inline_text"},"span":null,"confidence":0.9,)"
    R"("learning":null,"secret_uuid":null})";

TEST(ContentClassMatchJson, WritesEveryMember) {
  // Here the optional members are missing altogether and the rest come in reverse order, yet the
  // output is the same as for explicit nulls.
  expect_reads<ContentClassMatch>(
      R"({"note":"x","confidence":0.9,"address":{"kind":"inline_text"},"matcher_id":"email",)"
      R"("action":"scrub_replace","sensitivity":"high","method":"regex","class":{"kind":"EmailAddress"}})",
      kMinimalMatch);
  expect_reads<ContentClassMatch>(
      R"([{"kind":"EmailAddress"},"regex","high","scrub_replace","email",["inline_text"],null,0.9,null,null])",
      kMinimalMatch);
  // Compact forms may be nested: the class and address are arrays and the method is an object, and
  // each is written back in its usual form. The record does not check meaning, so a span running
  // from 3 to 1 and a `secret_uuid` that is no UUID are both kept unchanged.
  expect_reads<ContentClassMatch>(
      std::string(R"({"class":["Custom","badge"],"method":{"ner":null},"sensitivity":"low","action":"hash",)"
                  R"("matcher_id":"","address":["batch_component",4],"span":[3,1],"confidence":1,"learning":)") +
          std::string(kLearning) + R"(,"secret_uuid":"not-a-uuid"})",
      std::string(R"({"class":{"kind":"Custom","value":"badge"},"method":"ner","sensitivity":"low",)"
                  R"("action":"hash","matcher_id":"","address":{"kind":"batch_component","index":4},)"
                  R"("span":[3,1],"confidence":1.0,"learning":)") +
          std::string(kLearning) + R"(,"secret_uuid":"not-a-uuid"})");
}

TEST(ContentClassMatchJson, RefusesBadMembers) {
  // The text stops after a comma with its object still open, so each case below supplies the
  // remaining members and the closing brace.
  const std::string head = R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"low","action":"drop",)"
                           R"("matcher_id":"m",)";
  expect_fails<ContentClassMatch>(head + R"("address":{"kind":"inline_text"}})", "missing field `confidence`");
  expect_fails<ContentClassMatch>(head + R"("confidence":1})", "missing field `address`");
  // A span is exactly two numbers; one or three are refused, while null or absence means no span.
  expect_fails<ContentClassMatch>(head + R"("address":{"kind":"inline_text"},"confidence":1,"span":[1]})",
                                  "invalid length 1");
  expect_fails<ContentClassMatch>(head + R"("address":{"kind":"inline_text"},"confidence":1,"span":[1,2,3]})", "");
  // Null stands for absence only in the optional members, so a required number does not accept it.
  expect_fails<ContentClassMatch>(head + R"("address":{"kind":"inline_text"},"confidence":null})",
                                  "invalid type: null");
  // Nine elements leave out `secret_uuid`. The object form allows that, but the array form must
  // spell it as null.
  expect_fails<ContentClassMatch>(R"([{"kind":"ApiKey"},"regex","low","drop","m",{"kind":"inline_text"},null,1,null])",
                                  "invalid length 9, expected struct ContentClassMatch with 10 elements");
  expect_fails<ContentClassMatch>(R"("match")", "invalid type");
}

// The tag sits beside the members it governs, so it may come after them. An unset `json_path` is
// left out of the output, whereas a match record writes its unset members as null.
TEST(MatchAddressJson, TaggedInsideTheObject) {
  expect_reads<MatchAddress>(R"({"index":2,"kind":"batch_component"})", R"({"kind":"batch_component","index":2})");
  expect_reads<MatchAddress>(R"({"kind":"batch_component","json_path":null,"index":2})",
                             R"({"kind":"batch_component","index":2})");
  expect_reads<MatchAddress>(R"({"kind":"batch_component","index":0,"json_path":"$.a"})",
                             R"({"kind":"batch_component","index":0,"json_path":"$.a"})");
  expect_reads<MatchAddress>(R"({"kind":"inline_text","json_path":"p"})", R"({"kind":"inline_text","json_path":"p"})");
  // The array form starts with the tag, followed by the members of that kind. The trailing path
  // may be omitted, but the index may not, so ["batch_component"] alone is too short. For
  // inline_text the path comes second and a third element is too many.
  expect_reads<MatchAddress>(R"(["batch_component",4])", R"({"kind":"batch_component","index":4})");
  expect_fails<MatchAddress>(R"({"kind":"batch_component"})", "missing field `index`");
  expect_fails<MatchAddress>(R"({"index":1})", "missing field `kind`");
  expect_fails<MatchAddress>(R"({"kind":"BatchComponent","index":1})",
                             "unknown variant `BatchComponent`, expected `batch_component` or `inline_text`");
  expect_fails<MatchAddress>(R"({"kind":1})", "");
  expect_fails<MatchAddress>(R"("inline_text")", "invalid type");
  expect_fails<MatchAddress>(R"([])", "");
  expect_fails<MatchAddress>(R"(["batch_component"])", "invalid length");
  expect_fails<MatchAddress>(R"(["inline_text","p","q"])", "");
  for (const char* index : {"-1", "1.5", R"("1")"})
    expect_fails<MatchAddress>(std::string(R"({"kind":"batch_component","index":)") + index + "}", "");
  // The result is the position in the list of accepted names shown by the refusal above, where
  // inline_text is second, hence 1.
  EXPECT_EQ(scrub::match_address_kind_from_str("inline_text").value(), 1u);
  EXPECT_FALSE(scrub::match_address_kind_from_str("Inline_text"));
}

TEST(ClassificationsJson, WholeDocumentReadsOrFails) {
  auto empty = scrub::classifications_from_json_text(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(scrub::classifications_to_json_text(*empty), "[]");

  // The outer array holds one list with a match and one empty list. The empty list must be kept,
  // or the size would be 1 and later lists would shift position.
  const std::string doc = "[[" + std::string(kMinimalMatch) + "],[]]";
  auto read = scrub::classifications_from_json_text(doc);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(scrub::classifications_to_json_text(*read), doc);
  auto from_value = scrub::classifications_from_json_value(scrub::classifications_to_json_value(*read));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *read);

  // One incomplete match in the second list fails the whole document; the valid list before it is
  // not returned on its own.
  EXPECT_FALSE(scrub::classifications_from_json_text("[[],[{\"class\":{\"kind\":\"ApiKey\"}}]]"));
}

}  // namespace scrub_classification_test
