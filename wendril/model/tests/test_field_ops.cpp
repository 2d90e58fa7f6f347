// Digest text, the base64 Ed25519 check and the delivery state of a row.
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "signer_fixture.hpp"
#include "wendril/model/field_ops.hpp"

namespace field_ops_test {

using namespace wendril::model;
using daskor::outbound::AbandonedReason;
using daskor::outbound::OutboundRow;
using daskor::outbound::OutboundStatus;

// Pins three conversions with literal examples: a 32-byte digest to hex text and back, a base64
// signature checked against a key and message, and an outbound row mapped to a delivery state. The
// first two are also fed malformed text and must refuse it. The delivery test changes one row in
// place, so its later steps depend on the earlier ones.
TEST(Hex32, RoundTripsAndRefusesWrongLengthsAndDigits) {
  Digest32 d{};
  // Bytes run 1, 9, 17 up to 249, so none wraps; 17 is 0x11, which gives the prefix 010911.
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string text = encode_hex32(d);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 6), "010911");
  EXPECT_EQ(decode_hex32(text), d);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_hex32(upper), d);
  EXPECT_FALSE(decode_hex32(text.substr(0, 63)));
  EXPECT_FALSE(decode_hex32(text + "0"));
  std::string bad = text;
  // The length stays 64, so only the digit check can refuse this text.
  bad[10] = 'g';
  EXPECT_FALSE(decode_hex32(bad));
  EXPECT_FALSE(decode_hex32(""));
}

TEST(VerifyEd25519B64, TrueOnlyForACanonicalSixtyFourByteSignatureThatVerifies) {
  auto s = signer_fixture::make_signer("k", 0, false);
  const std::vector<std::uint8_t> msg{1, 2, 3};
  const auto sig = *s->sign_ed25519(msg);
  const auto key = s->ed25519_public_key();
  EXPECT_TRUE(verify_ed25519_b64(key, msg, common::base64_encode(sig)));
  EXPECT_FALSE(verify_ed25519_b64(key, std::vector<std::uint8_t>{1, 2, 4}, common::base64_encode(sig)));
  std::string unpadded = common::base64_encode(sig);
  // Sixty-four bytes encode to 88 characters ending in ==; cutting at the first = leaves 86 with
  // every signature bit present, yet the missing padding must be refused.
  unpadded.erase(unpadded.find('='));
  EXPECT_FALSE(verify_ed25519_b64(key, msg, unpadded));
  EXPECT_FALSE(verify_ed25519_b64(key, msg, common::base64_encode(std::span(sig).first(63))));
  std::vector<std::uint8_t> longer(sig.begin(), sig.end());
  // Sixty-five bytes also encode to 88 characters, so only the decoded size tells this from a real
  // signature.
  longer.push_back(0);
  EXPECT_FALSE(verify_ed25519_b64(key, msg, common::base64_encode(longer)));
  // A key that is not a curve point is false, not a failure.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  EXPECT_FALSE(verify_ed25519_b64(not_a_point, msg, common::base64_encode(sig)));
}

TEST(DeliveryState, OneCasePerStatusWithNowForMissingTimes) {
  // The two times differ so that each expectation shows whether the row's own time or the fallback
  // was used.
  const common::UtcTime now{2000, 0}, t{1000, 5};
  OutboundRow row;
  row.status = OutboundStatus::pending;
  row.next_attempt_after = t;
  // A negative count must come out as 0.
  row.attempt_count = -3;
  EXPECT_EQ(delivery_state_of(row, now), DeliveryState(delivery_state::Pending{t, 0}));
  row.attempt_count = 4;
  EXPECT_EQ(delivery_state_of(row, now), DeliveryState(delivery_state::Pending{t, 4}));
  row.status = OutboundStatus::sending;
  EXPECT_EQ(delivery_state_of(row, now), DeliveryState(delivery_state::Sending{}));
  row.status = OutboundStatus::awaiting_ack;
  EXPECT_EQ(delivery_state_of(row, now), DeliveryState(delivery_state::AwaitingAck{now}));
  row.transport_delivered_at = t;
  EXPECT_EQ(delivery_state_of(row, now), DeliveryState(delivery_state::AwaitingAck{t}));
  // transport_delivered_at still holds t from the step above, yet now is expected: the delivered
  // state does not take its time from that field.
  row.status = OutboundStatus::delivered;
  EXPECT_EQ(delivery_state_of(row, now), DeliveryState(delivery_state::Delivered{now}));
  row.status = OutboundStatus::abandoned;
  row.abandoned_reason = AbandonedReason::ttl_expired;
  EXPECT_EQ(delivery_state_of(row, now),
            DeliveryState(delivery_state::Abandoned{AbandonedReason::ttl_expired, now, std::nullopt}));
  row.abandoned_at = t;
  row.last_error_class = "timeout";
  EXPECT_EQ(delivery_state_of(row, now),
            DeliveryState(delivery_state::Abandoned{AbandonedReason::ttl_expired, t, "timeout"}));
}

}  // namespace field_ops_test
