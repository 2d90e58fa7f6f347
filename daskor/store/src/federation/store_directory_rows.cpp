#include "store_directory_rows.hpp"

#include <sodium.h>

#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "crypto/sha.hpp"
#include "verification/hybrid_verify.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::store::federation::dirrows {

bool is_uuid_text(const std::string& text) { return common::parse_uuid(text).has_value(); }

std::string new_uuid_text() {
  common::Uuid id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return common::to_string(id);
}

std::string_view row_lock_clause(SqlDialect dialect) noexcept {
  return dialect == SqlDialect::postgres ? " FOR UPDATE" : "";
}

std::string envelope_text_field(SqlDialect dialect, std::string_view column, std::string_view field) {
  if (dialect == SqlDialect::postgres)
    return fmt::format("(CASE WHEN jsonb_typeof({0}->'{1}') = 'string' THEN {0}->>'{1}' END)", column, field);
  return fmt::format("(CASE WHEN json_type({0}, '$.{1}') = 'text' THEN json_extract({0}, '$.{1}') END)", column, field);
}

common::Result<void, std::string> verify_completion(const common::json::Value& envelope,
                                                    std::string_view original_content_hash,
                                                    std::string_view classical_signature,
                                                    std::string_view pqc_signature, std::string_view ed25519_pubkey,
                                                    std::string_view ml_dsa_65_pubkey) {
  auto bytes = verification::to_canonical_bytes(envelope);
  const auto digest = common::hex_encode(crypto::sha256(bytes));
  if (digest != original_content_hash)
    return common::make_unexpected(
        fmt::format("envelope digest {} does not match original_content_hash {}", digest, original_content_hash));
  const std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
  auto verified = verification::verify_hybrid(message, classical_signature, pqc_signature, ed25519_pubkey,
                                              ml_dsa_65_pubkey, verification::HybridPolicy::strict(), std::nullopt);
  if (!verified) return common::make_unexpected(verified.error().message());
  return {};
}

}  // namespace daskor::store::federation::dirrows
