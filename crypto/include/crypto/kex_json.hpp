// The key exchange as the engine offers it over text: handshake messages and
// results as JSON records whose byte strings are padded base64 (RFC 4648
// section 4, decoded strictly), and the four operations over them.
//
// Ownership: the operations borrow their texts for the call and return new JSON
// text the caller owns; a result that carries a session key is the caller's to
// wipe (wipe_text), and the records that hold one wipe it themselves when
// destroyed. Thread-safety: stateless beyond the process's random source; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include "common/export.hpp"

#include <tl/expected.hpp>

#include "common/operation_error.hpp"
#include "common/record.hpp"
#include "crypto/kex.hpp"
#include "crypto/primitives.hpp"  // WipeOnExit, used with these operations

namespace crypto {

// Overwrites text that held a secret (the session key or DEK in base64).
VISTREL_EXPORT void wipe_text(std::string& text) noexcept;

namespace hybrid_kex {

// The readers check neither the suite name nor the base64: the responder does.
// Unknown members (the initiator's session_key_b64 among them) are skipped.
struct HybridHandshakeMsgB64 {
    std::string algorithm;
    std::string x25519_ephemeral_pub_b64;
    std::string mlkem768_ciphertext_b64;

    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<HybridHandshakeMsgB64>(
            "HybridHandshakeMsgB64", field("algorithm", &HybridHandshakeMsgB64::algorithm),
            field("x25519_ephemeral_pub_b64", &HybridHandshakeMsgB64::x25519_ephemeral_pub_b64),
            field("mlkem768_ciphertext_b64", &HybridHandshakeMsgB64::mlkem768_ciphertext_b64));
        return r;
    }
};

struct ClassicalHandshakeMsgB64 {
    std::string algorithm;
    std::string x25519_ephemeral_pub_b64;

    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<ClassicalHandshakeMsgB64>(
            "ClassicalHandshakeMsgB64", field("algorithm", &ClassicalHandshakeMsgB64::algorithm),
            field("x25519_ephemeral_pub_b64", &ClassicalHandshakeMsgB64::x25519_ephemeral_pub_b64));
        return r;
    }
};

// The responder's result. The text is wiped when the record goes away.
struct SessionKeyB64 {
    std::string session_key_b64;

    ~SessionKeyB64() { wipe_text(session_key_b64); }

    static const auto& json_record() {
        using namespace common::json;
        static const auto r =
            record<SessionKeyB64>("SessionKeyB64", field("session_key_b64", &SessionKeyB64::session_key_b64));
        return r;
    }
};

// The initiator's results: the message's members, then the session key,
// which stays with the initiator.
struct HybridKexInitiationB64 {
    std::string algorithm;
    std::string x25519_ephemeral_pub_b64;
    std::string mlkem768_ciphertext_b64;
    std::string session_key_b64;

    ~HybridKexInitiationB64() { wipe_text(session_key_b64); }

    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<HybridKexInitiationB64>(
            "HybridKexInitiationB64", field("algorithm", &HybridKexInitiationB64::algorithm),
            field("x25519_ephemeral_pub_b64", &HybridKexInitiationB64::x25519_ephemeral_pub_b64),
            field("mlkem768_ciphertext_b64", &HybridKexInitiationB64::mlkem768_ciphertext_b64),
            field("session_key_b64", &HybridKexInitiationB64::session_key_b64));
        return r;
    }
};

struct ClassicalKexInitiationB64 {
    std::string algorithm;
    std::string x25519_ephemeral_pub_b64;
    std::string session_key_b64;

    ~ClassicalKexInitiationB64() { wipe_text(session_key_b64); }

    static const auto& json_record() {
        using namespace common::json;
        static const auto r = record<ClassicalKexInitiationB64>(
            "ClassicalKexInitiationB64", field("algorithm", &ClassicalKexInitiationB64::algorithm),
            field("x25519_ephemeral_pub_b64", &ClassicalKexInitiationB64::x25519_ephemeral_pub_b64),
            field("session_key_b64", &ClassicalKexInitiationB64::session_key_b64));
        return r;
    }
};

// Between the binary messages and their base64 records. Decoding refuses
// undecodable text ("{name}: base64 decode failed: {why}") and an ephemeral
// key of other than 32 bytes ("{name}: X25519 key MUST be 32 bytes (got n)"),
// both as invalid input; the ciphertext's length is the responder's to judge.
HybridHandshakeMsgB64 to_b64(const HybridHandshakeMsg& message);
ClassicalHandshakeMsgB64 to_b64(const ClassicalHandshakeMsg& message);
common::OperationResult<HybridHandshakeMsg> from_b64(const HybridHandshakeMsgB64& message);
common::OperationResult<ClassicalHandshakeMsg> from_b64(const ClassicalHandshakeMsgB64& message);

// The engine's operations. Checks run in argument order and the first
// failure is returned: argument decoding and an unreadable handshake_msg_json
// ("handshake_msg_json parse failed: ...") are invalid input; a failed exchange
// ("hybrid_kex initiate failed: ...", "hybrid_kex respond failed: ...",
// "classical_kex initiate failed: ...", "classical_kex respond failed: ...")
// is a failed operation. Results are compact JSON text.
VISTREL_EXPORT common::OperationResult<std::string> initiate_hybrid_kex_b64(
    std::string_view recipient_x25519_pub_b64, std::string_view recipient_mlkem768_pub_b64);
VISTREL_EXPORT common::OperationResult<std::string> respond_hybrid_kex_b64(std::string_view recipient_x25519_priv_b64,
                                                                           std::string_view recipient_mlkem768_priv_b64,
                                                                           std::string_view recipient_mlkem768_pub_b64,
                                                                           std::string_view handshake_msg_json);
VISTREL_EXPORT common::OperationResult<std::string> initiate_classical_kex_b64(
    std::string_view recipient_x25519_pub_b64);
VISTREL_EXPORT common::OperationResult<std::string> respond_classical_kex_b64(
    std::string_view recipient_x25519_priv_b64, std::string_view handshake_msg_json);

}  // namespace hybrid_kex
}  // namespace crypto

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<crypto::hybrid_kex::HybridHandshakeMsgB64>;
extern template struct common::json::RecordCodec<crypto::hybrid_kex::ClassicalHandshakeMsgB64>;
extern template struct common::json::RecordCodec<crypto::hybrid_kex::SessionKeyB64>;
extern template struct common::json::RecordCodec<crypto::hybrid_kex::HybridKexInitiationB64>;
extern template struct common::json::RecordCodec<crypto::hybrid_kex::ClassicalKexInitiationB64>;
