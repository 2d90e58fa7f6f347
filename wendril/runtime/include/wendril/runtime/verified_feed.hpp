#pragma once
// The verified feed: one item for every inbound envelope whose signature
// held, offered before admission may drop it (Wendril::subscribe_feed).
#include <string>

#include "common/broadcast.hpp"
#include "common/time.hpp"
#include "wendril/model/envelope.hpp"

namespace wendril::runtime {

// One verified inbound envelope, as the verified feed tells it.
struct VerifiedFeedItem {
  model::MessageType message_type = model::MessageType::AccordEventsBatch;
  std::string signing_key_id;
  std::string destination_key_id;
  model::Digest32 body_sha256{};
  std::string transport_id;
  common::UtcTime received_at;
};
using VerifiedFeed = common::Broadcast<VerifiedFeedItem>;

}  // namespace wendril::runtime
