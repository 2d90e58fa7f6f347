// What judging a hostile envelope costs on the heap at its peak, counted
// in-process: an envelope of the largest size, claiming a signer the
// directory holds but carrying no signature that holds (all a sender
// without that signer's key can send), costs a stated multiple of its bytes
// whatever its body holds: its canonical bytes are made before the signature
// is checked, and U+007F, one byte, is a six-byte escape in them.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "classification_fixture.hpp"
#include "heap_watch.hpp"

namespace {

using namespace classification_test;
using wendril::model::MessageType;

// The verifier's largest envelope, as the Wendril object's default.
constexpr std::size_t kLargest = 8'388'608;
// The stated bound (classification.hpp), per byte of the envelope, beside
// what the allocator rounds a large block up by (a page).
constexpr double kBound = 7.0;
constexpr std::size_t kRounding = 16 * 1024;

// Builds node-a's envelopes to node-b, unsigned, and judges them as node-b.
class ClassificationMemoryBase {
 protected:
  ClassificationMemoryBase()
      : a_(*wendril::model::KeyPairSigner::from_seeds("node-a", seed(3), std::nullopt)),
        verifier_(std::make_shared<KnownKeys>(*a_), verification::HybridPolicy::ed25519_fallback(), "node-b", kLargest,
                  300, 16) {}

  wendril::model::WendrilEnvelope envelope(MessageType type) const {
    return wendril::model::build_envelope_at(type, "node-a", "node-b", common::json::Value(nullptr), std::nullopt, t0_,
                                             *wendril::model::random_uuid_v4_bytes());
  }

  // Judged as far as its signature, within the bound.
  void expect_within_bound(const std::string& text, const std::string& name) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    ASSERT_LE(bytes.size(), kLargest);
    ASSERT_GE(bytes.size(), kLargest - 16);
    std::optional<Classification> out;
    const std::size_t peak =
        heap_watch::peak_of([&] { out = judged(std::span<const std::uint8_t>(bytes), t0_, verifier_); });
    ASSERT_TRUE(out->refusal);
    EXPECT_EQ(out->refusal->reason(), "signature_mismatch") << out->refusal->message();
    EXPECT_EQ(out->signer, wendril::runtime::SignerAnswer::keys) << "judged as far as its signature";
    const double ratio = static_cast<double>(peak) / static_cast<double>(bytes.size());
    ::testing::Test::RecordProperty("peak_per_byte", std::to_string(ratio));
    std::cout << name << ": peak " << ratio << " bytes per byte\n";
    EXPECT_LE(static_cast<double>(peak), kBound * static_cast<double>(bytes.size()) + kRounding)
        << ratio << " bytes per byte for an envelope of " << bytes.size();
  }

  std::shared_ptr<const wendril::model::KeyPairSigner> a_;
  InboundVerifier verifier_;
  const common::UtcTime t0_ = common::UtcTime::from_unix_seconds(1'800'000'000);
};

struct Shape {
  std::string name;
  MessageType type;
  std::string unit;  // repeated in a string of the body until the envelope is as large as it may be
  std::string open, close;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class ClassificationMemory : public ::testing::TestWithParam<Shape>, protected ClassificationMemoryBase {};

TEST_P(ClassificationMemory, AnUnsignedEnvelopeOfAKnownSignerCostsAtMostItsStatedMultiple) {
  const Shape& shape = GetParam();
  auto e = envelope(shape.type);
  const std::size_t around = wendril::model::write_envelope(e).size() + shape.open.size() + shape.close.size() + 2;
  std::string text;
  while (around + text.size() + shape.unit.size() <= kLargest) text += shape.unit;
  e.body = shape.open + "\"" + text + "\"" + shape.close;
  expect_within_bound(wendril::model::write_envelope(e), shape.name);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ClassificationMemory,
    ::testing::Values(Shape{"text_of_u007f", MessageType::InlineText, "\x7f", "{\"text\":", "}"},
                      Shape{"text_of_u00e9", MessageType::InlineText, "\xc3\xa9", "{\"text\":", "}"},
                      Shape{"text_of_u10000", MessageType::InlineText, "\xf0\x90\x80\x80", "{\"text\":", "}"},
                      Shape{"text_of_escapes", MessageType::InlineText, "\\u0001", "{\"text\":", "}"},
                      Shape{"ascii_text", MessageType::InlineText, "abcdefgh", "{\"text\":", "}"},
                      Shape{"u007f_out_of_order", MessageType::FederationAnnouncement, "\x7f", "{\"z\":0,\"a\":", "}"},
                      Shape{"u007f_in_an_array", MessageType::ContentFetch, "\x7f", "[", "]"}),
    [](const auto& shape) { return shape.param.name; });

// The members outside the body a sender without the signer's key may fill
// (the destination must be the receiver's, the signer one it holds), each
// with one character throughout: U+007F (a byte, whose escape in the
// canonical bytes is six), U+00E9 (two bytes, six), an emoji (four,
// twelve), a control character (written as long as its escape) and ASCII.
using Fill = std::function<void(wendril::model::WendrilEnvelope&, std::string text)>;
struct MemberShape {
  std::string name;
  Fill fill;
  std::string unit;  // repeated in the member until the envelope is as large as it may be
};
void PrintTo(const MemberShape& s, std::ostream* os) { *os << s.name; }

std::vector<MemberShape> member_shapes() {
  using Envelope = wendril::model::WendrilEnvelope;
  namespace scope = daskor::trace;
  const std::pair<const char*, Fill> members[] = {
      {"cohort_id", [](Envelope& e, std::string t) { e.cohort_scope = scope::cohort_scope::Cohort{std::move(t)}; }},
      {"tenant_id",
       [](Envelope& e, std::string t) { e.key_boundary_scope = scope::key_boundary_scope::Tenant{std::move(t)}; }},
      {"witness_kind",
       [](Envelope& e, std::string t) {
         e.testimonial_witness = wendril::model::TestimonialWitness{std::move(t), {}, "i", e.sent_at};
       }},
      {"witness_issuer",
       [](Envelope& e, std::string t) {
         e.testimonial_witness = wendril::model::TestimonialWitness{"w", {}, std::move(t), e.sent_at};
       }},
  };
  const std::pair<const char*, const char*> characters[] = {{"u007f", "\x7f"},
                                                            {"u00e9", "\xc3\xa9"},
                                                            {"emoji", "\xf0\x9f\x98\x80"},
                                                            {"control", "\x01"},
                                                            {"ascii", "abcdefgh"}};
  std::vector<MemberShape> out;
  for (const auto& [member, fill] : members)
    for (const auto& [character, unit] : characters) out.push_back({std::string(member) + "_" + character, fill, unit});
  return out;
}

class ClassificationMemberMemory : public ::testing::TestWithParam<MemberShape>, protected ClassificationMemoryBase {};

TEST_P(ClassificationMemberMemory, AnUnsignedEnvelopeOfAKnownSignerCostsAtMostItsStatedMultiple) {
  const MemberShape& shape = GetParam();
  auto e = envelope(MessageType::InlineText);
  e.body = R"({"text":"x"})";
  // As many units as the largest envelope holds, each as long as it is written.
  shape.fill(e, std::string());
  const std::size_t around = wendril::model::write_envelope(e).size();
  shape.fill(e, shape.unit);
  const std::size_t written = wendril::model::write_envelope(e).size() - around;
  std::string text;
  for (std::size_t n = (kLargest - around) / written; n != 0; --n) text += shape.unit;
  shape.fill(e, std::move(text));
  expect_within_bound(wendril::model::write_envelope(e), shape.name);
}

INSTANTIATE_TEST_SUITE_P(Members, ClassificationMemberMemory, ::testing::ValuesIn(member_shapes()),
                         [](const auto& shape) { return shape.param.name; });

}  // namespace
