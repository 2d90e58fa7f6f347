// What reading a hostile envelope costs on the heap, counted in-process: an
// envelope is read, and its witness payload kept, before anything knows
// whether its signer is in force, so a stranger's envelope must cost a small
// multiple of its own bytes whatever its shape; the canonical bytes, made
// once the signer is known, stay within a larger one.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "envelope_fixture.hpp"
#include "heap_watch.hpp"
#include "wendril/model/delivery.hpp"
#include "wendril/model/envelope.hpp"

namespace envelope_memory_test {

using namespace wendril::model;
using namespace envelope_fixture;

// Each shape fills about this many bytes.
constexpr std::size_t kShapeBytes = std::size_t{1} << 21;
// Heap a read may take at its peak, the envelope it returns included, per
// byte of the envelope (envelope.hpp).
constexpr double kReadBound = 3.0;
// The same for the canonical bytes of an envelope already read, beside
// what the allocator rounds a large block up by (a page).
constexpr double kCanonicalBound = 6.0;
constexpr std::size_t kRounding = 16 * 1024;

// `unit` repeated inside `open` ... `close` until about kShapeBytes.
std::string repeated(const std::string& open, const std::string& unit, const std::string& close) {
  std::string out = open;
  while (out.size() < kShapeBytes) out += unit;
  return out + close;
}

// {"0":0,"1":0,...}: the shortest distinct names first, over 62 characters,
// each after `prefix`.
std::string many_names(const std::string& extra_members = "", const std::string& prefix = "") {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out = "{" + extra_members;
  std::string name;
  for (std::size_t i = 0; out.size() < kShapeBytes; ++i) {
    name.clear();
    std::size_t n = i;
    do {
      name.push_back(kAlphabet[n % kAlphabet.size()]);
      n /= kAlphabet.size();
    } while (n != 0);
    if (out.size() > 1) out += ',';
    out += '"' + prefix + name + "\":0";
  }
  return out + "}";
}

std::string nested(const std::string& open, const std::string& close) {
  const std::size_t levels = kShapeBytes / (open.size() + close.size());
  std::string out;
  out.reserve(levels * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += "0";
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

std::string witness_of(const std::string& payload) {
  return R"({"kind":"w","payload":)" + payload + R"(,"issuer_key_id":"i","issued_at":"2026-01-01T00:00:00Z"})";
}

// The object of members member(0), member(1), ... of about kShapeBytes.
std::string members_of(const std::function<std::string(std::size_t)>& member) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() < kShapeBytes; ++i) out += (i != 0 ? "," : "") + member(i);
  return out + "}";
}

// About kShapeBytes of U+00E9, as UTF-8 or as \u escapes.
std::string accented_text(std::size_t bytes = kShapeBytes, bool escaped = false) {
  std::string out = "\"";
  while (out.size() < bytes) out += escaped ? "\\u00e9" : "\xc3\xa9";
  return out + "\"";
}

// A text whose escapes are sparse: runs of 999 bytes, each ended by "\n",
// the run a buffer grown by doubling would have just filled at each step.
std::string sparse_escapes(std::size_t bytes = kShapeBytes) {
  const std::string unit = std::string(999, 'a') + "\\n";
  std::string out = "\"";
  while (out.size() < bytes) out += unit;
  return out + "\"";
}

// About `bytes` of U+007F, one byte each, whose escape is six.
std::string delete_text(std::size_t bytes = kShapeBytes) {
  std::string out = "\"";
  out.append(bytes, '\x7f');
  return out + "\"";
}

struct Shape {
  std::string name;
  std::function<std::string()> envelope;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

auto body(std::function<std::string()> make) {
  return [make] { return object_of(replaced(required_members(), "body", make())); };
}
auto member(const char* name, std::function<std::string()> make) {
  return [name, make] { return object_of(plus(required_members(), name, make())); };
}

// Envelopes that read, each filling one member with a hostile shape.
std::vector<Shape> readable_shapes() {
  return {
      {"body_deep_arrays", body([] { return nested("[", "]"); })},
      {"body_deep_objects", body([] { return nested(R"({"":)", "}"); })},
      {"body_wide_array", body([] { return repeated("[0", ",0", "]"); })},
      {"body_wide_objects", body([] { return repeated("[{}", ",{}", "]"); })},
      {"body_many_names", body([] { return many_names(); })},
      {"witness_wide_array", member("testimonial_witness", [] { return witness_of(repeated("[0", ",0", "]")); })},
      {"witness_many_names", member("testimonial_witness", [] { return witness_of(many_names()); })},
      {"witness_wide_objects", member("testimonial_witness", [] { return witness_of(repeated("[{}", ",{}", "]")); })},
      {"unknown_member_many_names", member("zz_extra", [] { return many_names(); })},
      {"many_unknown_members",
       [] {
         const std::string envelope = object_of(required_members());
         return envelope.substr(0, envelope.size() - 1) + "," + many_names("", "x").substr(1);
       }},
      {"scope_many_names",
       member("key_boundary_scope", [] { return many_names(R"("kind":"tenant","tenant_id":"t")", "x"); })},
      {"long_signature",
       [] { return object_of(replaced(required_members(), "signature", repeated("\"", "A", "\""))); }},
      // Texts whose canonical form is longer than they are: each U+00E9 of
      // 2 bytes is a \u escape of 6.
      {"body_accented_text", body([] { return "{\"a\":" + accented_text() + "}"; })},
      {"body_accented_texts_out_of_order", body([] {
         std::string out = "{";
         for (std::size_t i = 0; out.size() < kShapeBytes; ++i)
           out += (i != 0 ? ",\"" : "\"") + std::to_string(1'000'000 - i) + "\":" + accented_text(64);
         return out + "}";
       })},
      {"body_accented_names_out_of_order", body([] {
         return members_of(
             [](std::size_t i) { return "\"\xc3\xa9\xc3\xa9\xc3\xa9" + std::to_string(9'999'999 - i) + "\":0"; });
       })},
      {"body_accented_text_deep_in_objects_out_of_order", body([] {
         std::string open, close;
         for (int level = 0; level < 100; ++level) open += R"({"z":0,"a":)", close += "}";
         return open + accented_text(kShapeBytes - open.size()) + close;
       })},
      {"body_escaped_accents", body([] { return "[" + accented_text(kShapeBytes, true) + "]"; })},
      {"body_control_escapes", body([] { return repeated("[\"", "\\u0001", "\"]"); })},
      {"body_four_byte_characters", body([] { return repeated("[\"", "\xf0\x9f\x98\x80", "\"]"); })},
      {"body_many_names_in_reverse",
       body([] { return members_of([](std::size_t i) { return "\"" + std::to_string(9'999'999 - i) + "\":0"; }); })},
      {"witness_accented_payload",
       member("testimonial_witness", [] { return witness_of("{\"a\":" + accented_text() + "}"); })},
      // The payload's escapes made once the body's are: a second buffer.
      {"body_accented_then_one_accent_in_witness",
       [] {
         return object_of(plus(replaced(required_members(), "body", "[" + accented_text() + "]"), "testimonial_witness",
                               witness_of("[\"\xc3\xa9\"]")));
       }},
      // U+007F, one byte written as six: the most any character costs.
      {"body_delete_text", body([] { return "{\"text\":" + delete_text() + "}"; })},
      {"body_sparse_escapes", body([] { return "{\"text\":" + sparse_escapes() + "}"; })},
      {"witness_sparse_escapes",
       member("testimonial_witness", [] { return witness_of("[" + sparse_escapes() + "]"); })},
      // A tagged member is read twice: its members buffered, then read.
      {"tenant_id_sparse_escapes",
       member("key_boundary_scope", [] { return R"({"kind":"tenant","tenant_id":)" + sparse_escapes() + "}"; })},
      {"cohort_id_sparse_escapes",
       member("cohort_scope", [] { return R"({"kind":"cohort","cohort_id":)" + sparse_escapes() + "}"; })},
      {"body_delete_text_deep_in_objects_out_of_order", body([] {
         std::string open, close;
         for (int level = 0; level < 100; ++level) open += R"({"z":0,"a":)", close += "}";
         return open + delete_text(kShapeBytes - open.size()) + close;
       })},
      {"body_and_witness_delete",
       [] {
         return object_of(plus(replaced(required_members(), "body", "[" + delete_text(kShapeBytes / 2) + "]"),
                               "testimonial_witness", witness_of("[" + delete_text(kShapeBytes / 2) + "]")));
       }},
      {"body_and_witness_accented",
       [] {
         return object_of(plus(replaced(required_members(), "body", "[" + accented_text(kShapeBytes / 2) + "]"),
                               "testimonial_witness", witness_of("[" + accented_text(kShapeBytes / 2) + "]")));
       }},
  };
}

// Every string member outside the body, each filled with one character:
// U+007F (a byte, whose escape in the canonical bytes is six), U+00E9 (two
// bytes, six), an emoji (four bytes, twelve), a control character (its
// escape in the text is as long as in the canonical bytes) and ASCII.
struct FilledMember {
  const char* name;
  std::function<Members(const std::string& text)> members;  // `text`: a JSON string
};
struct Character {
  const char* name;
  const char* unit;  // as it stands in the text
};
std::vector<Shape> member_shapes() {
  const std::string witness_rest = R"("payload":null,"issued_at":"2026-01-01T00:00:00Z")";
  const std::vector<FilledMember> members = {
      {"signing_key_id", [](const std::string& t) { return replaced(required_members(), "signing_key_id", t); }},
      {"destination_key_id",
       [](const std::string& t) { return replaced(required_members(), "destination_key_id", t); }},
      {"cohort_id",
       [](const std::string& t) {
         return plus(required_members(), "cohort_scope", R"({"kind":"cohort","cohort_id":)" + t + "}");
       }},
      {"tenant_id",
       [](const std::string& t) {
         return plus(required_members(), "key_boundary_scope", R"({"kind":"tenant","tenant_id":)" + t + "}");
       }},
      {"witness_kind",
       [witness_rest](const std::string& t) {
         return plus(required_members(), "testimonial_witness",
                     R"({"kind":)" + t + R"(,"issuer_key_id":"i",)" + witness_rest + "}");
       }},
      {"witness_issuer",
       [witness_rest](const std::string& t) {
         return plus(required_members(), "testimonial_witness",
                     R"({"kind":"w","issuer_key_id":)" + t + "," + witness_rest + "}");
       }},
  };
  const std::vector<Character> characters = {
      {"u007f", "\x7f"},      {"u00e9", "\xc3\xa9"}, {"emoji", "\xf0\x9f\x98\x80"},
      {"control", "\\u0001"}, {"ascii", "abcdefgh"}, {"sparse_escapes", "abcdefghijklmnopqrstuvwxyz0123456789\\n"}};
  std::vector<Shape> out;
  for (const FilledMember& m : members)
    for (const Character& c : characters)
      out.push_back({std::string(m.name) + "_" + c.name,
                     [m, unit = std::string(c.unit)] { return object_of(m.members(repeated("\"", unit, "\""))); }});
  return out;
}

// Envelopes refused as they are read: a name repeated in one of their objects.
std::vector<Shape> refused_shapes() {
  auto one_name = [] { return repeated(R"({"":0)", R"(,"":0)", "}"); };
  return {
      {"body_one_name_repeated", body(one_name)},
      {"witness_one_name_repeated", member("testimonial_witness", [one_name] { return witness_of(one_name()); })},
      {"unknown_member_one_name_repeated", member("zz_extra", one_name)},
      {"body_every_name_twice", body([] {
         const std::string names = many_names();
         return names.substr(0, names.size() - 1) + "," + names.substr(1);
       })},
      {"body_one_long_name_twice", body([] {
         const std::string name(kShapeBytes / 2, 'n');
         return "{\"" + name + "\":0,\"" + name + "\":0}";
       })},
  };
}

class EnvelopeMemory : public ::testing::TestWithParam<Shape> {};

// The heap a read takes at its peak, per byte of the envelope; whether it read.
std::pair<double, bool> read_cost(const std::string& text) {
  bool read = false;
  const std::size_t peak = heap_watch::peak_of([&] { read = read_envelope(text).has_value(); });
  return {static_cast<double>(peak) / static_cast<double>(text.size()), read};
}

TEST_P(EnvelopeMemory, ReadingCostsASmallMultipleOfTheEnvelope) {
  const std::string text = GetParam().envelope();
  ASSERT_GE(text.size(), kShapeBytes);
  const auto [ratio, read] = read_cost(text);
  ASSERT_TRUE(read) << read_envelope(text).error().to_string();
  RecordProperty("read_peak_per_byte", std::to_string(ratio));
  std::cout << GetParam().name << ": read peak " << ratio << " bytes per byte\n";
  EXPECT_LE(ratio, kReadBound) << "for an envelope of " << text.size() << " bytes";
}

TEST_P(EnvelopeMemory, CanonicalBytesCostABoundedMultipleOfTheEnvelope) {
  const std::string text = GetParam().envelope();
  auto envelope = read_envelope(text);
  ASSERT_TRUE(envelope);
  bool made = false;
  const std::size_t peak = heap_watch::peak_of([&] { made = canonical_bytes(*envelope).has_value(); });
  // A body too deep to sign is refused, at no more cost.
  const double ratio = static_cast<double>(peak) / static_cast<double>(text.size());
  RecordProperty("canonical_peak_per_byte", std::to_string(ratio));
  std::cout << GetParam().name << ": canonical peak " << ratio << " bytes per byte" << (made ? "" : " (refused)")
            << "\n";
  EXPECT_LE(static_cast<double>(peak), kCanonicalBound * static_cast<double>(text.size()) + kRounding)
      << ratio << " bytes per byte for an envelope of " << text.size();
}

INSTANTIATE_TEST_SUITE_P(Shapes, EnvelopeMemory, ::testing::ValuesIn(readable_shapes()),
                         [](const auto& shape) { return shape.param.name; });
INSTANTIATE_TEST_SUITE_P(Members, EnvelopeMemory, ::testing::ValuesIn(member_shapes()),
                         [](const auto& shape) { return shape.param.name; });

class RefusedEnvelopeMemory : public ::testing::TestWithParam<Shape> {};

// A repeated name is found before its check costs more than a read may.
TEST_P(RefusedEnvelopeMemory, RefusingARepeatedNameCostsASmallMultipleOfTheEnvelope) {
  const std::string text = GetParam().envelope();
  ASSERT_GE(text.size(), kShapeBytes);
  const auto [ratio, read] = read_cost(text);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read_envelope(text).error().is<common::json::json_error::DuplicateField>())
      << read_envelope(text).error().to_string();
  RecordProperty("read_peak_per_byte", std::to_string(ratio));
  std::cout << GetParam().name << ": refusal peak " << ratio << " bytes per byte\n";
  EXPECT_LE(ratio, kReadBound) << "for an envelope of " << text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Shapes, RefusedEnvelopeMemory, ::testing::ValuesIn(refused_shapes()),
                         [](const auto& shape) { return shape.param.name; });

// What a sender reads of its receiver's answer, a delivery attestation or
// a refusal (the body of the answer's envelope), costs a stated multiple of
// the body whatever the receiver put in it: an unknown member of the
// refusal's reason is skipped, not built (a value costs some 40 bytes per
// byte of a wide array), and the texts are read once.
constexpr double kAnswerBound = 2.0;

// A refusal body whose reason holds `reason_members`, and whose own members
// are followed by `extra`.
std::string refusal_body(const std::string& reason_members, const std::string& extra = "") {
  return R"({"announcement_id":"00000000-0000-4000-8000-000000000000",)"
         R"("announcement_canonical_hash_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
         R"("peer_key_id":"node-b","peer_pubkey_ed25519_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
         R"("refused_at":"2026-01-01T00:00:00Z","transport_id":"telvane",)"
         R"("refusal_reason":{"kind":"dispatch_refused",)" +
         reason_members + R"(},"signature_classical_base64":""})" + extra;
}
std::string attestation_body(const std::string& members) {
  return R"({"announcement_id":"00000000-0000-4000-8000-000000000000",)"
         R"("announcement_canonical_hash_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
         R"("peer_pubkey_ed25519_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
         R"("received_at":"2026-01-01T00:00:00Z","transport_id":"telvane","signature_classical_base64":"",)" +
         members + "}";
}

struct Answer {
  std::string name;
  std::function<std::string()> body;
  bool refusal = true;  // else an attestation
};
void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

class AnswerMemory : public ::testing::TestWithParam<Answer> {};

TEST_P(AnswerMemory, ReadingAnAnswerCostsAtMostItsStatedMultiple) {
  const std::string body = GetParam().body();
  ASSERT_GE(body.size(), kShapeBytes);
  bool read = false;
  const std::size_t peak = heap_watch::peak_of([&] {
    read = GetParam().refusal ? read_delivery_refusal_attestation(body).has_value()
                              : read_delivery_attestation(body).has_value();
  });
  EXPECT_TRUE(read);
  const double ratio = static_cast<double>(peak) / static_cast<double>(body.size());
  RecordProperty("read_peak_per_byte", std::to_string(ratio));
  std::cout << GetParam().name << ": read peak " << ratio << " bytes per byte\n";
  EXPECT_LE(ratio, kAnswerBound) << "for an answer of " << body.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerMemory,
    ::testing::Values(
        Answer{"reason_unknown_member_wide_array",
               [] { return refusal_body(R"("reason":"r","detail":"d","x":)" + repeated("[0", ",0", "]")); }},
        Answer{"reason_unknown_member_wide_objects",
               [] { return refusal_body(R"("reason":"r","detail":"d","x":)" + repeated("[{}", ",{}", "]")); }},
        Answer{"reason_unknown_member_many_names",
               [] { return refusal_body(R"("reason":"r","detail":"d","x":)" + many_names()); }},
        Answer{"reason_many_unknown_members",
               [] {
                 const std::string names = many_names();
                 return refusal_body(R"("reason":"r","detail":"d",)" + names.substr(1, names.size() - 2));
               }},
        Answer{"reason_detail_ascii",
               [] { return refusal_body(R"("reason":"r","detail":)" + repeated("\"", "a", "\"")); }},
        Answer{"reason_detail_escapes",
               [] { return refusal_body(R"("reason":"r","detail":)" + repeated("\"", "\\u00e9", "\"")); }},
        Answer{"reason_detail_short_escapes",
               [] { return refusal_body(R"("reason":"r","detail":)" + repeated("\"", "\\n", "\"")); }},
        Answer{"reason_detail_and_reason",
               [] {
                 return refusal_body(R"("reason":)" + repeated("\"", "\\n", "\"") + R"(,"detail":)" +
                                     repeated("\"", "\\n", "\""));
               }},
        Answer{"refusal_unknown_member_wide_array",
               [] {
                 return refusal_body(R"("reason":"r","detail":"d")")
                     .insert(1, R"("x":)" + repeated("[0", ",0", "]") + ",");
               }},
        Answer{"attestation_unknown_member_wide_array",
               [] { return attestation_body(R"("peer_key_id":"k","x":)" + repeated("[0", ",0", "]")); }, false},
        Answer{"attestation_long_key_id",
               [] { return attestation_body(R"("peer_key_id":)" + repeated("\"", "\\u0001", "\"")); }, false},
        Answer{"reason_detail_sparse_escapes",
               [] { return refusal_body(R"("reason":"r","detail":)" + sparse_escapes()); }},
        Answer{"attestation_key_id_sparse_escapes",
               [] { return attestation_body(R"("peer_key_id":)" + sparse_escapes()); }, false}),
    [](const auto& answer) { return answer.param.name; });

}  // namespace envelope_memory_test
