// Key grants as the engine carries them over text: JSON envelopes whose byte
// strings are padded base64 (RFC 4648 section 4, decoded strictly), and the
// four wrap and unwrap operations over them.
//
// Ownership: the operations borrow their texts for the call and return new text
// the caller owns; an unwrap's result is the DEK in base64, which the caller
// wipes (wipe_text) when done with it. Thread-safety: stateless beyond the
// process's random source; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include "common/export.hpp"

#include "common/record.hpp"
#include "crypto/kex_json.hpp"
#include "crypto/key_grant.hpp"

namespace crypto::key_grant {

inline constexpr std::string_view kV1Algorithm = "x25519-aes256-gcm-hkdf-sha256";
inline constexpr std::string_view kV2Algorithm = "x25519-mlkem768-aes256-gcm-hkdf-sha256";

// Written compactly with the members in name order (the declaration order
// below). Read by looking up the members a grant needs, in a fixed order:
// "algorithm" and unknown members are ignored, and the first member that is
// absent or not a string is reported as "wrap_json: missing {name}".
struct KeyGrantWrapB64 {
    std::string algorithm;
    std::string ciphertext_b64;
    std::string ephemeral_public_key_b64;
    std::string nonce_b64;

    static const auto& json_record() {
        using namespace common::json;
        static const auto r =
            record<KeyGrantWrapB64>("KeyGrantWrap", field("algorithm", &KeyGrantWrapB64::algorithm),
                                    field("ciphertext_b64", &KeyGrantWrapB64::ciphertext_b64),
                                    field("ephemeral_public_key_b64", &KeyGrantWrapB64::ephemeral_public_key_b64),
                                    field("nonce_b64", &KeyGrantWrapB64::nonce_b64));
        return r;
    }
};

struct KeyGrantWrapV2B64 {
    std::string algorithm;
    std::string ciphertext_b64;
    std::string ephemeral_x25519_public_key_b64;
    std::string ml_kem_ciphertext_b64;
    std::string nonce_b64;

    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<KeyGrantWrapV2B64>(
            "KeyGrantWrapV2", field("algorithm", &KeyGrantWrapV2B64::algorithm),
            field("ciphertext_b64", &KeyGrantWrapV2B64::ciphertext_b64),
            field("ephemeral_x25519_public_key_b64", &KeyGrantWrapV2B64::ephemeral_x25519_public_key_b64),
            field("ml_kem_ciphertext_b64", &KeyGrantWrapV2B64::ml_kem_ciphertext_b64),
            field("nonce_b64", &KeyGrantWrapV2B64::nonce_b64));
        return r;
    }
};

// The envelope JSON of a grant, "algorithm" set to the version's name.
std::string to_json(const KeyGrantWrap& wrap);
std::string to_json(const KeyGrantWrapV2& wrap);

// Reading and decoding an envelope; every failure is invalid input:
// "wrap_json decode: ..." (not JSON), "wrap_json: missing {member}", then
// per member in order "{member} b64 decode: ..." / "{member} must be 32
// bytes, got n" (ephemeral key), "ml_kem_ciphertext_b64 decode: ...",
// "nonce_b64 decode: ..." / "nonce must be 12 bytes, got n",
// "ciphertext_b64 decode: ...".
common::OperationResult<KeyGrantWrap> wrap_from_json(std::string_view wrap_json);
common::OperationResult<KeyGrantWrapV2> wrap_v2_from_json(std::string_view wrap_json);

// The engine's operations. Arguments are checked in order before the grant
// runs; a 32-byte argument fails as "{name} b64 decode: ..." or "{name} must
// be 32 bytes, got n", an ML-KEM key as "{name} decode: ..." (invalid input).
// A failed grant is a failed operation: "key_grant wrap: ...", "key_grant v2
// wrap: ...", "key_grant unwrap: ...", "key_grant v2 unwrap: ...". The wraps
// return the envelope JSON, the unwraps the DEK in base64.
VISTREL_EXPORT common::OperationResult<std::string> wrap_dek_for_recipient_b64(
    std::string_view recipient_x25519_pub_b64, std::string_view dek_b64);
VISTREL_EXPORT common::OperationResult<std::string> unwrap_dek_b64(std::string_view recipient_x25519_priv_b64,
                                                                   std::string_view wrap_json);
VISTREL_EXPORT common::OperationResult<std::string> wrap_dek_for_recipient_v2_b64(
    std::string_view recipient_x25519_pub_b64, std::string_view recipient_ml_kem_pub_b64, std::string_view dek_b64);
VISTREL_EXPORT common::OperationResult<std::string> unwrap_dek_v2_b64(std::string_view recipient_x25519_priv_b64,
                                                                      std::string_view recipient_ml_kem_priv_b64,
                                                                      std::string_view recipient_ml_kem_pub_b64,
                                                                      std::string_view wrap_json);

}  // namespace crypto::key_grant

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<crypto::key_grant::KeyGrantWrapB64>;
extern template struct common::json::RecordCodec<crypto::key_grant::KeyGrantWrapV2B64>;
