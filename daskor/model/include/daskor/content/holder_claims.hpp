// The attestations by which a key claims to hold a blob's bytes, and by which
// it takes such a claim back.
//
//   holds_bytes_attestation_type(sha)   "holds_bytes:sha256:" + the first 8 hex digits
//   holds_bytes_envelope(sha)           {"evidence_refs":["<64 hex>"],"kind":"holds_bytes"}
//   withdraw_envelope(id, type)         {"kind":"withdraws","references_attestation_id":..,
//                                        "references_attestation_type":..}
//
// The type carries only 4 bytes of the address, so blobs whose addresses
// share them share a type: the address a claim is about is always read from
// the envelope's evidence_refs (claimed_blob), never from the type.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daskor/content/blob_body.hpp"

namespace daskor::content {

inline constexpr std::string_view kHoldsBytesTypePrefix = "holds_bytes:sha256:";
inline constexpr std::string_view kWithdrawsType = "withdraws";

std::string holds_bytes_attestation_type(const Sha256& sha256);
common::json::Value holds_bytes_envelope(const Sha256& sha256);
common::json::Value withdraw_envelope(std::string_view attestation_id, std::string_view attestation_type);

// Whether `attestation_type` is a holder claim's (begins with the prefix).
bool is_holds_bytes_type(std::string_view attestation_type) noexcept;

// The address the first element of a claim envelope's evidence_refs names:
// exactly 64 hex digits of either case. None for anything else (no array, an
// empty one, a first element that is not such a string).
std::optional<Sha256> claimed_blob(const common::json::Value& envelope);

// Whether evidence_refs holds `sha256_hex` (64 lower-case digits) among its
// string elements, byte for byte.
bool evidences_blob(const common::json::Value& envelope, std::string_view sha256_hex);

}  // namespace daskor::content
