// Hybrid signature records as a verifier receives them. Properties: the text
// and byte readers agree; a record that reads writes back as the same record;
// verifying it over a fixed message never succeeds for a record nobody signed,
// and never crashes whatever the lengths inside.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hybrid_signature.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto from_text = crypto::hybrid_signature_from_json(text);
  auto from_bytes = crypto::hybrid_signature_from_json(std::span<const std::uint8_t>(data, size));
  fuzz::require(from_text.has_value() == from_bytes.has_value(), "text and byte readers disagree");
  if (!from_text) {
    fuzz::require(from_text.error().to_string() == from_bytes.error().to_string(),
                  "text and byte readers give different errors");
    return 0;
  }
  fuzz::require(*from_text == *from_bytes, "text and byte readers read different records");
  auto record = fuzz::read_record<crypto::HybridSignature>(text);
  fuzz::require(record.has_value(), "hybrid_signature_from_json reads what from_text refuses");
  const std::string written = crypto::hybrid_signature_to_json(*from_text);
  auto again = crypto::hybrid_signature_from_json(written);
  fuzz::require(again && *again == *from_text, "written signature reads back different", written);

  static constexpr std::string_view kMessage = "fuzzed message";
  const auto verified = crypto::verify_hybrid_signature(
      *from_text, std::span(reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size()));
  fuzz::require(!verified.has_value(), "a record nobody signed verifies", written);
  return 0;
}
