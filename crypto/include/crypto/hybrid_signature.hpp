// Hybrid signatures: an Ed25519 half over the message M and an ML-DSA-65
// half over M followed by the Ed25519 signature, valid only when both verify
// (the classical half checked first); and the record that carries the pair.
//
// The records are plain values that own their bytes; the functions borrow the
// keys and message for the call and return new records. Safe from any thread
// (signing with one pair of keys from several threads included, as the keys are
// immutable).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/hybrid_signature_algorithms.hpp"
#include "crypto/primitives.hpp"

template <>
struct common::json::EnumNames<crypto::ClassicalSignatureAlgorithm> {
    static constexpr auto names = crypto::named_variants(crypto::kClassicalSignatureAlgorithms);
};
template <>
struct common::json::EnumNames<crypto::PqcSignatureAlgorithm> {
    static constexpr auto names = crypto::named_variants(crypto::kPqcSignatureAlgorithms);
};
template <>
struct common::json::EnumNames<crypto::SignatureMode> {
    static constexpr auto names = crypto::named_variants(crypto::kSignatureModes);
};

namespace crypto {

// "QLM1": the kind tag of every hybrid signature this system makes.
inline constexpr CryptoKind kHybridCryptoKind{0x51, 0x4c, 0x4d, 0x31};

// JSON: an array of exactly four integers 0..255.
struct CryptoKindCodec {
    static common::json::Result<void> read(common::json::Reader& reader, CryptoKind& out);
    static common::json::Result<void> read(const common::json::Value& value, CryptoKind& out);
    template <class W>
    static void write(W& writer, const CryptoKind& kind) {
        writer.begin_array();
        for (const std::uint8_t b : kind) writer.unsigned_integer(b);
        writer.end_array();
    }
};

struct TaggedClassicalSignature {
    ClassicalSignatureAlgorithm algorithm = ClassicalSignatureAlgorithm::Ed25519;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> public_key;

    friend bool operator==(const TaggedClassicalSignature&, const TaggedClassicalSignature&) = default;
    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<TaggedClassicalSignature>(
            "TaggedClassicalSignature", field("algorithm", &TaggedClassicalSignature::algorithm),
            field("signature", &TaggedClassicalSignature::signature),
            field("public_key", &TaggedClassicalSignature::public_key));
        return r;
    }
};

struct TaggedPqcSignature {
    PqcSignatureAlgorithm algorithm = PqcSignatureAlgorithm::MlDsa65;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> public_key;

    friend bool operator==(const TaggedPqcSignature&, const TaggedPqcSignature&) = default;
    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<TaggedPqcSignature>(
            "TaggedPqcSignature", field("algorithm", &TaggedPqcSignature::algorithm),
            field("signature", &TaggedPqcSignature::signature), field("public_key", &TaggedPqcSignature::public_key));
        return r;
    }
};

// Plain data: reading checks the JSON shape only; lengths are checked by
// whoever verifies. Members written in declaration order, none omitted.
struct HybridSignature {
    CryptoKind crypto_kind = kHybridCryptoKind;
    TaggedClassicalSignature classical;
    TaggedPqcSignature pqc;
    SignatureMode mode = SignatureMode::HybridRequired;

    friend bool operator==(const HybridSignature&, const HybridSignature&) = default;
    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<HybridSignature>(
            "HybridSignature", field<CryptoKindCodec>("crypto_kind", &HybridSignature::crypto_kind),
            field("classical", &HybridSignature::classical), field("pqc", &HybridSignature::pqc),
            field("mode", &HybridSignature::mode));
        return r;
    }
};

// The message the ML-DSA-65 half signs: M followed by the classical signature.
std::vector<std::uint8_t> hybrid_pqc_message(std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> classical_signature);

// Signs M with both keys: "QLM1", Ed25519, ML-DSA-65, HybridRequired.
HybridSignature hybrid_sign(const Ed25519SigningKey& classical_key, const MlDsa65SigningKey& pqc_key,
                            std::span<const std::uint8_t> message);

// The record for a pair held as separate parts ("QLM1", Ed25519, ML-DSA-65, HybridRequired).
HybridSignature make_hybrid_signature(std::span<const std::uint8_t> ed25519_signature,
                                      std::span<const std::uint8_t> ed25519_public_key,
                                      std::span<const std::uint8_t> mldsa65_signature,
                                      std::span<const std::uint8_t> mldsa65_public_key);

// The hybrid rule over borrowed parts: Ed25519 over M first, then ML-DSA-65
// over M || ed25519_signature. Malformed inputs give the wrappers' errors; a
// half that does not verify gives ClassicalVerificationFailed(Ed25519) or
// PqcVerificationFailed(MlDsa65).
CryptoResult<void> verify_ed25519_mldsa65_pair(std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> ed25519_signature,
                                               std::span<const std::uint8_t> ed25519_public_key,
                                               std::span<const std::uint8_t> mldsa65_signature,
                                               std::span<const std::uint8_t> mldsa65_public_key);
// The same with the ML-DSA-65 key parsed once (mldsa65_verifying_key).
CryptoResult<void> verify_ed25519_mldsa65_pair(std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> ed25519_signature,
                                               std::span<const std::uint8_t> ed25519_public_key,
                                               std::span<const std::uint8_t> mldsa65_signature,
                                               const MlDsa65VerifyingKey& mldsa65_key);

// The same for a record. Only what this system verifies is accepted: kind
// "QLM1" (else KindMismatch), mode HybridRequired, classical Ed25519 and
// post-quantum ML-DSA-65 (else UnsupportedAlgorithm, or
// InsufficientPqcAlgorithm for ML-DSA-44); both halves are always checked.
CryptoResult<void> verify_hybrid_signature(const HybridSignature& signature, std::span<const std::uint8_t> message);

std::string hybrid_signature_to_json(const HybridSignature& signature);
// The two readers (text and bytes) apply the same rules.
common::json::Result<HybridSignature> hybrid_signature_from_json(std::string_view text);
common::json::Result<HybridSignature> hybrid_signature_from_json(std::span<const std::uint8_t> bytes);

}  // namespace crypto

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<crypto::TaggedClassicalSignature>;
extern template struct common::json::RecordCodec<crypto::TaggedPqcSignature>;
extern template struct common::json::RecordCodec<crypto::HybridSignature>;
