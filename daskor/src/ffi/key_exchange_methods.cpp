// Key exchange and key-grant methods: base64 and JSON text in, base64 and
// JSON text out, over the crypto library's text operations. They read no
// engine state, so they run no usability check and work on a closed engine
// and in a forked child. Session keys and DEKs leave as Python text; the
// native copies are wiped.

#include "crypto/kex_json.hpp"
#include "crypto/key_grant_json.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace key_exchange_methods_unit {
namespace {

// The Python text of a secret-bearing result; the native copy is wiped.
pyffi::PyResult<pyffi::Ref> secret_text_or_raise(common::OperationResult<std::string> result) {
  // A failed result holds no text, so there is nothing to wipe on this path.
  if (!result) return pyffi::raise_operation_error(result.error());
  // The conversion's outcome is kept in a variable instead of being returned directly, so the wipe
  // below runs even when creating the Python string failed.
  auto text = pyffi::to_python(*result);
  // Must come after the conversion, which reads this text; wiping first would hand Python the
  // wiped content. The Python string is a separate copy that this wipe does not touch.
  crypto::wipe_text(*result);
  return text;
}

// Runs `operation` over the method's text arguments, with faults contained.
template <class... Texts, class Operation>
pyffi::PyResult<pyffi::Ref> text_method(const pyffi::Args& args, Operation&& operation) {
  // One string per method parameter: the number of Texts must match the signature's Param list, as
  // with the four of respond_hybrid and the four entries of kRespondHybridParams.
  std::tuple<Texts...> texts;
  // std::apply unpacks the tuple into references, so into() fills its elements in place and the
  // wipe below works on those same strings.
  auto taken = std::apply([&](auto&... t) { return args.into(t...); }, texts);
  if (!taken) return pyffi::error_set();
  // The result is stored, not returned, so that control reaches the wipe below on success, on an
  // operation error and on a C++ exception that contain_faults has turned into a Python one.
  auto result = pyffi::contain_faults(
      vistrel_query_error(), kInternalFaultPrefix,
      [&]() -> pyffi::PyResult<pyffi::Ref> { return secret_text_or_raise(std::apply(operation, texts)); });
  // Private keys came in as arguments; their native copies go too.
  std::apply([](auto&... t) { (crypto::wipe_text(t), ...); }, texts);
  return result;
}

constexpr pyffi::Param kInitiateClassicalParams[] = {{"recipient_x25519_pub_b64"}};
constexpr pyffi::Signature kInitiateClassical{"Engine", "initiate_classical_kex_b64", kInitiateClassicalParams};
// The handle is unnamed because nothing is read from it. There is no call.wait either, so the
// operation runs on the calling thread. The text bounds still apply, since engine_entry checks
// them before this function is entered.
pyffi::PyResult<pyffi::Ref> initiate_classical(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string>(
      args, [](const std::string& pub) { return crypto::hybrid_kex::initiate_classical_kex_b64(pub); });
}

constexpr pyffi::Param kRespondClassicalParams[] = {{"recipient_x25519_priv_b64"}, {"handshake_msg_json"}};
constexpr pyffi::Signature kRespondClassical{"Engine", "respond_classical_kex_b64", kRespondClassicalParams};
// The lambda's parameters follow the order of kRespondClassicalParams, private key first. Both are
// strings, so exchanging them would compile and feed the message in as the key.
pyffi::PyResult<pyffi::Ref> respond_classical(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string, std::string>(args, [](const std::string& priv, const std::string& message) {
    return crypto::hybrid_kex::respond_classical_kex_b64(priv, message);
  });
}

constexpr pyffi::Param kInitiateHybridParams[] = {{"recipient_x25519_pub_b64"}, {"recipient_mlkem768_pub_b64"}};
constexpr pyffi::Signature kInitiateHybrid{"Engine", "initiate_hybrid_kex_b64", kInitiateHybridParams};
// Needs both public keys of the recipient, X25519 before ML-KEM; initiate_classical is the variant
// for a recipient with just the first.
pyffi::PyResult<pyffi::Ref> initiate_hybrid(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string, std::string>(args, [](const std::string& x25519, const std::string& mlkem) {
    return crypto::hybrid_kex::initiate_hybrid_kex_b64(x25519, mlkem);
  });
}

constexpr pyffi::Param kRespondHybridParams[] = {{"recipient_x25519_priv_b64"},
                                                 {"recipient_mlkem768_priv_b64"},
                                                 {"recipient_mlkem768_pub_b64"},
                                                 {"handshake_msg_json"}};
constexpr pyffi::Signature kRespondHybrid{"Engine", "respond_hybrid_kex_b64", kRespondHybridParams};
// Takes the recipient's ML-KEM public key besides the private one, so the caller has to keep both
// halves of that pair. The order is X25519 private, ML-KEM private, ML-KEM public, then the
// message.
pyffi::PyResult<pyffi::Ref> respond_hybrid(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string, std::string, std::string, std::string>(
      args, [](const std::string& x25519_priv, const std::string& mlkem_priv, const std::string& mlkem_pub,
               const std::string& message) {
        return crypto::hybrid_kex::respond_hybrid_kex_b64(x25519_priv, mlkem_priv, mlkem_pub, message);
      });
}

constexpr pyffi::Param kWrapParams[] = {{"recipient_x25519_pub_b64"}, {"dek_b64"}};
constexpr pyffi::Signature kWrap{"Engine", "wrap_dek_for_recipient_b64", kWrapParams};
// The DEK is a secret that comes in as an argument. It needs no step of its own here, because
// text_method wipes all its texts after the operation, public ones included.
pyffi::PyResult<pyffi::Ref> wrap_dek(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string, std::string>(args, [](const std::string& pub, const std::string& dek) {
    return crypto::key_grant::wrap_dek_for_recipient_b64(pub, dek);
  });
}

constexpr pyffi::Param kUnwrapParams[] = {{"recipient_x25519_priv_b64"}, {"wrap_json"}};
constexpr pyffi::Signature kUnwrap{"Engine", "unwrap_dek_b64", kUnwrapParams};
// Here the secret is the result: the recovered DEK goes through secret_text_or_raise, which wipes
// the native string once Python has its copy.
pyffi::PyResult<pyffi::Ref> unwrap_dek(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string, std::string>(args, [](const std::string& priv, const std::string& wrap) {
    return crypto::key_grant::unwrap_dek_b64(priv, wrap);
  });
}

constexpr pyffi::Param kWrapV2Params[] = {{"recipient_x25519_pub_b64"}, {"recipient_ml_kem_pub_b64"}, {"dek_b64"}};
constexpr pyffi::Signature kWrapV2{"Engine", "wrap_dek_for_recipient_v2_b64", kWrapV2Params};
// Nothing here chooses between the two wrap formats: a wrap made by this method has to be opened
// with unwrap_dek_v2, and one made by wrap_dek with unwrap_dek.
pyffi::PyResult<pyffi::Ref> wrap_dek_v2(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string, std::string, std::string>(
      args, [](const std::string& x25519, const std::string& mlkem, const std::string& dek) {
        return crypto::key_grant::wrap_dek_for_recipient_v2_b64(x25519, mlkem, dek);
      });
}

// These names spell ml_kem where the hybrid exchange spells mlkem768. They appear in the Python
// signature and in text-bound refusals, so making them uniform would change what callers see.
constexpr pyffi::Param kUnwrapV2Params[] = {
    {"recipient_x25519_priv_b64"}, {"recipient_ml_kem_priv_b64"}, {"recipient_ml_kem_pub_b64"}, {"wrap_json"}};
constexpr pyffi::Signature kUnwrapV2{"Engine", "unwrap_dek_v2_b64", kUnwrapV2Params};
// Same key order as respond_hybrid, with the wrap JSON in the place of the handshake message.
pyffi::PyResult<pyffi::Ref> unwrap_dek_v2(EngineHandle&, const pyffi::Args& args) {
  return text_method<std::string, std::string, std::string, std::string>(
      args, [](const std::string& x25519_priv, const std::string& mlkem_priv, const std::string& mlkem_pub,
               const std::string& wrap) {
        return crypto::key_grant::unwrap_dek_v2_b64(x25519_priv, mlkem_priv, mlkem_pub, wrap);
      });
}

}  // namespace
}  // namespace key_exchange_methods_unit

std::span<const PyMethodDef> key_exchange_methods() {
  using namespace key_exchange_methods_unit;
  // Python sees the name in each signature, not the C++ function's: initiate_classical is called
  // as initiate_classical_kex_b64.
  static const PyMethodDef methods[] = {
      engine_method<kInitiateClassical, initiate_classical>(
          "Classical X25519 exchange, initiator side: JSON {algorithm, x25519_ephemeral_pub_b64,\n"
          "session_key_b64}. Send the first two; keep the session key secret."),
      engine_method<kRespondClassical, respond_classical>(
          "Classical exchange, responder side: JSON {session_key_b64} from the initiator's message."),
      engine_method<kInitiateHybrid, initiate_hybrid>(
          "Hybrid X25519 + ML-KEM-768 exchange, initiator side: JSON {algorithm,\n"
          "x25519_ephemeral_pub_b64, mlkem768_ciphertext_b64, session_key_b64}."),
      engine_method<kRespondHybrid, respond_hybrid>(
          "Hybrid exchange, responder side: JSON {session_key_b64} from the initiator's message."),
      engine_method<kWrap, wrap_dek>(
          "Wraps a 32-byte DEK for an X25519 recipient: KeyGrantWrap JSON (fresh ephemeral key and\n"
          "nonce on every call)."),
      engine_method<kUnwrap, unwrap_dek>("The DEK of a KeyGrantWrap, in base64, with the recipient's private key."),
      engine_method<kWrapV2, wrap_dek_v2>(
          "Wraps a 32-byte DEK for an X25519 + ML-KEM-768 recipient: KeyGrantWrapV2 JSON."),
      engine_method<kUnwrapV2, unwrap_dek_v2>(
          "The DEK of a KeyGrantWrapV2, in base64, with the recipient's private keys."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
