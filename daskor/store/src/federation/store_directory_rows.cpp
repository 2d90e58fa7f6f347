#include "store_directory_rows.hpp"

#include <algorithm>

#include <sodium.h>

#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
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

std::string_view row_lock_clause(db::SqlDialect dialect) noexcept {
  return dialect == db::SqlDialect::postgres ? " FOR UPDATE" : "";
}

db::DbResult<bool> holds_same_row(db::Db& db, std::string_view table, std::string_view id_column,
                                  std::string_view id_cast, const std::string& id, const std::string& row_hash) {
  if (!id_cast.empty() && db.dialect() == db::SqlDialect::postgres && !is_uuid_text(id)) return false;
  db::SqlValues values;
  values.text(id);
  auto stored = db.query_optional<std::string>(
      fmt::format("SELECT daskor_row_hash FROM vistrel.{} WHERE {} = $1{}", table, id_column, id_cast), values,
      [](db::DbRow& r) { return r.text("daskor_row_hash"); });
  if (!stored) return common::make_unexpected(std::move(stored).error());
  return *stored && **stored == row_hash;
}

std::string envelope_text_field(db::SqlDialect dialect, std::string_view column, std::string_view field) {
  if (dialect == db::SqlDialect::postgres)
    return fmt::format("(CASE WHEN jsonb_typeof(({0})::jsonb->'{1}') = 'string' THEN ({0})::jsonb->>'{1}' END)", column,
                       field);
  return fmt::format("(CASE WHEN json_type({0}, '$.{1}') = 'text' THEN json_extract({0}, '$.{1}') END)", column, field);
}

common::Result<CompletionKeys, std::string> completion_keys(std::string_view ed25519_pubkey,
                                                            std::string_view ml_dsa_65_pubkey) {
  auto ed25519 = common::base64_decode(ed25519_pubkey);
  if (!ed25519) return common::make_unexpected(fmt::format("base64 decode ed25519_pubkey: {}", ed25519.error()));
  if (ed25519->size() != crypto::kEd25519PublicKeySize)
    return common::make_unexpected(fmt::format("invalid length for ed25519_pubkey: got {}, expected {}",
                                               ed25519->size(), crypto::kEd25519PublicKeySize));
  auto ml_dsa = common::base64_decode(ml_dsa_65_pubkey);
  if (!ml_dsa) return common::make_unexpected(fmt::format("base64 decode ml_dsa_65_pubkey: {}", ml_dsa.error()));
  auto verifying = crypto::mldsa65::VerifyingKey::from_bytes(*ml_dsa);
  if (!verifying) return common::make_unexpected(fmt::format("ml_dsa_65_pubkey: {}", verifying.error().message()));
  return CompletionKeys{std::move(*ed25519), std::move(*verifying)};
}

common::Result<ClassicalHalf, std::string> verify_classical_half(
    const common::json::Value& envelope, std::string_view original_content_hash, std::string_view classical_signature,
    std::span<const std::uint8_t> ed25519_pubkey,
    const std::function<crypto::Ed25519Signature(std::span<const std::uint8_t>)>* resign) {
  ClassicalHalf half{verification::to_canonical_bytes(envelope), {}};
  const auto bytes = common::bytes_of(half.canonical);
  const auto digest = common::hex_encode(crypto::sha256(bytes));
  if (digest != original_content_hash)
    return common::make_unexpected(
        fmt::format("envelope digest {} does not match original_content_hash {}", digest, original_content_hash));
  auto classical = common::base64_decode(classical_signature);
  if (!classical) return common::make_unexpected(fmt::format("base64 decode ed25519_sig: {}", classical.error()));
  if (classical->size() != crypto::kEd25519SignatureSize)
    return common::make_unexpected(fmt::format("invalid length for ed25519_sig: got {}, expected {}", classical->size(),
                                               crypto::kEd25519SignatureSize));
  const bool own = resign != nullptr && std::ranges::equal((*resign)(bytes), *classical);
  if (!own) {
    auto classical_verdict = crypto::ed25519_verify(ed25519_pubkey, bytes, *classical);
    if (!classical_verdict || !*classical_verdict)
      return common::make_unexpected(std::string("ed25519 signature mismatch"));
  }
  half.signature = std::move(*classical);
  return half;
}

common::Result<void, std::string> verify_completion(const common::json::Value& envelope,
                                                    std::string_view original_content_hash,
                                                    std::string_view classical_signature,
                                                    std::string_view pqc_signature, const CompletionKeys& keys) {
  auto classical = verify_classical_half(envelope, original_content_hash, classical_signature, keys.ed25519);
  if (!classical) return common::make_unexpected(std::move(classical).error());
  auto pqc = common::base64_decode(pqc_signature);
  if (!pqc) return common::make_unexpected(fmt::format("base64 decode ml_dsa_65_sig: {}", pqc.error()));
  if (!keys.ml_dsa_65.verify(crypto::hybrid_pqc_message(common::bytes_of(classical->canonical), classical->signature),
                             *pqc))
    return common::make_unexpected(std::string("ml-dsa-65 signature mismatch"));
  return {};
}

}  // namespace daskor::store::federation::dirrows
