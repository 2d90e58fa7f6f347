/*
 * Checks that each link in a set names a signer within that set and carries that signer's valid
 * signature. Links are first indexed by key id, then checked in span order, stopping at the first
 * failure. An empty span passes.
 */
#include "verification/key_chain.hpp"

#include <unordered_map>

#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"
#include "verification/hybrid_verify.hpp"

namespace verification {

std::string_view KeyChainRejection::reason() const noexcept {
  return visit([](const auto& c) { return c.reason; });
}

std::string KeyChainRejection::message() const { return common::case_message(*this); }

tl::expected<void, KeyChainRejection> verify_key_chain(std::span<const KeyChainLink> links) {
  std::unordered_map<std::string_view, const KeyChainLink*> by_key_id;
  by_key_id.reserve(links.size());
  // Indexing everything first lets a link name a signer that comes later in the span. If a key id
  // repeats, the last link with it is the one used. The map holds views and pointers into links.
  for (const KeyChainLink& link : links) by_key_id[link.key_id] = &link;

  for (const KeyChainLink& link : links) {
    auto unsigned_link = [&](std::string detail) {
      return tl::unexpected(KeyChainRejection(KeyChainRejection::UnsignedProvenanceLink{
          std::string(link.key_id), std::string(link.scrub_key_id), std::move(detail)}));
    };
    const auto signer_at = by_key_id.find(link.scrub_key_id);
    if (signer_at == by_key_id.end())
      return tl::unexpected(KeyChainRejection(
          KeyChainRejection::BrokenProvenanceLink{std::string(link.key_id), std::string(link.scrub_key_id)}));
    const KeyChainLink& signer = *signer_at->second;

    auto hash = common::hex_decode(link.original_content_hash);
    if (!hash) return unsigned_link("original_content_hash hex decode: " + hash.error().message());
    // With its content at hand, a link's signature covers those bytes, and
    // the hash must name them; without, it covers the hash's bytes.
    std::span<const std::uint8_t> signed_bytes = *hash;
    if (link.content) {
      const auto digest = crypto::sha256(*link.content);
      if (!crypto::constant_time_equal(digest, *hash)) return unsigned_link("original_content_hash mismatch");
      signed_bytes = *link.content;
    }

    // Under this policy Ed25519 alone suffices when neither a post-quantum signature nor a signer
    // key is given. If just one of them is present, the link fails. The fallback does not look at
    // row age, hence nullopt.
    auto verdict = verify_hybrid(signed_bytes, link.scrub_signature_classical, link.scrub_signature_pqc,
                                 signer.pubkey_ed25519_base64, signer.pubkey_ml_dsa_65_base64,
                                 HybridPolicy::ed25519_fallback(), std::nullopt);
    if (!verdict) return unsigned_link(std::string(verdict.error().token()));
  }
  return {};
}

}  // namespace verification
