// What judging a hostile envelope costs on the heap at its peak, counted
// in-process: an envelope of the largest size, claiming a signer the
// directory holds but carrying no signature that holds (all a sender
// without that signer's key can send), costs a stated multiple of its bytes
// whatever its body holds: its canonical bytes are made before the signature
// is checked, and U+007F, one byte, is a six-byte escape in them.
#include <gtest/gtest.h>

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

struct Shape {
  std::string name;
  MessageType type;
  std::string unit;  // repeated in a string of the body until the envelope is as large as it may be
  std::string open, close;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class ClassificationMemory : public ::testing::TestWithParam<Shape> {
 protected:
  ClassificationMemory()
      : a_(*wendril::model::KeyPairSigner::from_seeds("node-a", seed(3), std::nullopt)),
        verifier_(std::make_shared<KnownKeys>(*a_), verification::HybridPolicy::ed25519_fallback(), "node-b", kLargest,
                  300, 16) {}

  // An envelope of node-a's, unsigned, as close to the largest as the unit allows.
  std::string unsigned_envelope(const Shape& shape) const {
    auto e = wendril::model::build_envelope_at(shape.type, "node-a", "node-b", common::json::Value(nullptr),
                                               std::nullopt, t0_, *wendril::model::random_uuid_v4_bytes());
    const std::size_t around = wendril::model::write_envelope(e).size() + shape.open.size() + shape.close.size() + 2;
    std::string text;
    while (around + text.size() + shape.unit.size() <= kLargest) text += shape.unit;
    e.body = shape.open + "\"" + text + "\"" + shape.close;
    return wendril::model::write_envelope(e);
  }

  std::shared_ptr<const wendril::model::KeyPairSigner> a_;
  InboundVerifier verifier_;
  const common::UtcTime t0_ = common::UtcTime::from_unix_seconds(1'800'000'000);
};

TEST_P(ClassificationMemory, AnUnsignedEnvelopeOfAKnownSignerCostsAtMostItsStatedMultiple) {
  const std::string text = unsigned_envelope(GetParam());
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  ASSERT_LE(bytes.size(), kLargest);
  ASSERT_GE(bytes.size(), kLargest - 16);
  std::optional<Classification> out;
  const std::size_t peak = heap_watch::peak_of([&] { out = judged(std::span<const std::uint8_t>(bytes), t0_, verifier_); });
  ASSERT_TRUE(out->refusal);
  EXPECT_EQ(out->refusal->reason(), "signature_mismatch") << out->refusal->message();
  EXPECT_EQ(out->signer, wendril::runtime::SignerAnswer::keys) << "judged as far as its signature";
  const double ratio = static_cast<double>(peak) / static_cast<double>(bytes.size());
  RecordProperty("peak_per_byte", std::to_string(ratio));
  std::cout << GetParam().name << ": peak " << ratio << " bytes per byte\n";
  EXPECT_LE(static_cast<double>(peak), kBound * static_cast<double>(bytes.size()) + kRounding)
      << ratio << " bytes per byte for an envelope of " << bytes.size();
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

}  // namespace
