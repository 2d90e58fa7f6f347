// Provenance chains of directory keys: each link is signed by the link it
// names as its scrub key, up to a self-signed bootstrap key. The signature
// covers the link's content (the registration's canonical bytes) when the
// caller gives it, else the bytes of its original_content_hash. The chain is checked as the directory assembled
// it; nothing is looked up.
//
//   auto r = verify_key_chain(provenance_chain);   // any chain whose `chain`
//   if (!r) reject(r.error().reason());            // holds links with the
//                                                  // provenance field names
//
// Ownership: a KeyChainLink only borrows its texts and content (views into the
// caller's records), which must outlive the verify_key_chain call that reads
// them; the rejection owns copies of the key ids it names. Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace verification {

// The fields of one link the check reads, borrowed.
struct KeyChainLink {
  std::string_view key_id;
  std::string_view pubkey_ed25519_base64;
  std::optional<std::string_view> pubkey_ml_dsa_65_base64;
  std::string_view original_content_hash;  // hexadecimal, either case
  std::string_view scrub_signature_classical;
  std::optional<std::string_view> scrub_signature_pqc;
  std::string_view scrub_key_id;
  // The bytes original_content_hash names, when the caller has them: their
  // SHA-256 must then equal the decoded hash, and the signature covers them.
  std::optional<std::span<const std::uint8_t>> content;
};

// Each case has a wire name (`reason`) and a kind token, which is also its text.
struct KeyChainRejectionCases {
  struct BrokenProvenanceLink {
    static constexpr std::string_view kind = "rooting_broken_provenance_link";
    static constexpr std::string_view reason = "broken_provenance_link";
    std::string key_id;
    std::string missing_parent_key_id;
    std::string message() const { return std::string(kind); }
    friend bool operator==(const BrokenProvenanceLink&, const BrokenProvenanceLink&) = default;
  };
  struct UnsignedProvenanceLink {
    static constexpr std::string_view kind = "rooting_unsigned_provenance_link";
    static constexpr std::string_view reason = "unsigned_provenance_link";
    std::string key_id;
    std::string signed_by_key_id;
    std::string detail;
    std::string message() const { return std::string(kind); }
    friend bool operator==(const UnsignedProvenanceLink&, const UnsignedProvenanceLink&) = default;
  };
};

class KeyChainRejection : public KeyChainRejectionCases,
                          public common::ErrorCases<KeyChainRejectionCases::BrokenProvenanceLink,
                                                    KeyChainRejectionCases::UnsignedProvenanceLink> {
 public:
  using ErrorCases::ErrorCases;
  // The wire name: "broken_provenance_link" / "unsigned_provenance_link".
  std::string_view reason() const noexcept;
  // The kind token: "rooting_broken_provenance_link" / "rooting_unsigned_provenance_link".
  std::string message() const;
};

// Indexes the links by key id (a later duplicate wins), then checks each in
// order: its signer is present, its hash decodes (and is the SHA-256 of its
// content when given: "original_content_hash mismatch" otherwise), and
// verify_hybrid under Ed25519Fallback accepts its scrub signatures over the
// signed bytes under the signer's keys. The first failing link is reported.
tl::expected<void, KeyChainRejection> verify_key_chain(std::span<const KeyChainLink> links);

// The same over a chain record whose `chain` holds links with the provenance
// field names (key_id, pubkey_ed25519_base64, ...), without their content.
template <class Chain>
requires requires(const Chain& c) { c.chain.begin()->scrub_key_id; }
tl::expected<void, KeyChainRejection> verify_key_chain(const Chain& chain) {
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (s) return std::string_view(*s);
    return std::nullopt;
  };
  std::vector<KeyChainLink> links;
  links.reserve(chain.chain.size());
  for (const auto& l : chain.chain)
    links.push_back(KeyChainLink{l.key_id, l.pubkey_ed25519_base64, view(l.pubkey_ml_dsa_65_base64),
                                 l.original_content_hash, l.scrub_signature_classical, view(l.scrub_signature_pqc),
                                 l.scrub_key_id, std::nullopt});
  return verify_key_chain(std::span<const KeyChainLink>(links));
}

}  // namespace verification
