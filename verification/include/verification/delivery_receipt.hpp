// A stream subscriber's signed acknowledgement of the first k chunks of a
// stream under a Merkle root that the producer published in a tree head.
//
//   auto receipt = common::json::from_text<DeliveryReceipt>(receipt_json);
//   std::string back = common::json::to_text(*receipt);   // declaration order
//
// A plain value that owns its members; copyable. Safe from any thread like any
// value.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/record.hpp"
#include "common/record_fixed_bytes.hpp"
#include "crypto/hybrid_signature.hpp"

namespace verification {

struct DeliveryReceipt {
  std::string stream_id;
  std::string subscriber_key_id;  // the federation key that signs the receipt
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;  // chunks acknowledged
  std::array<std::uint8_t, 32> chunk_root{};
  crypto::HybridSignature signature;  // over the receipt's signing bytes

  static const auto& json_record() {
    using namespace common::json;
    using R = DeliveryReceipt;
    static const auto r =
        record<R>("DeliveryReceipt", field("stream_id", &R::stream_id),
                  field("subscriber_key_id", &R::subscriber_key_id), field("epoch", &R::epoch), field("k", &R::k),
                  field<FixedBytesCodec<32>>("chunk_root", &R::chunk_root), field("signature", &R::signature));
    return r;
  }
  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
};

}  // namespace verification

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<verification::DeliveryReceipt>;
