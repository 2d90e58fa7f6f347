// Signing with the engine's two identities (the keyring's platform signer and
// the optional local signer), their public halves and ids, where the keyring
// keeps its key, the digest of wire bytes, and the registration of the local
// key in the federation key directory. Key material never leaves:
// the host hands in bytes and gets signatures or public text back.

#include "common/encoding.hpp"
#include "common/overloaded.hpp"
#include "common/utf8.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace signing_methods_unit {
namespace {

// Raised as ValueError by the methods that need the local signer's Ed25519 side or its id, and by
// the registration, when the engine holds no local signer.
constexpr std::string_view kNoLocalKey =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";
// Stands for two states in the key and id getters: no local signer at all, or a local signer
// without a post-quantum half. The host sees the same text for both.
constexpr std::string_view kNoLocalPqcKey =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";

// Views the bytes as char without changing them. The length travels with the view, so a zero byte
// inside a signature or digest does not end it. The span must stay valid until bytes_to_python
// returns.
pyffi::PyResult<pyffi::Ref> bytes_result(std::span<const std::uint8_t> bytes) {
  return pyffi::bytes_to_python(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Shared by the three signing methods. There is no default, so the message has to be passed.
constexpr pyffi::Param kMessageParams[] = {{"message"}};

constexpr pyffi::Signature kSign{"Engine", "sign", kMessageParams};
// The signer reports failure in its result, which becomes a Python exception once the interpreter
// lock is held again.
pyffi::PyResult<pyffi::Ref> sign(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes message;
  // Arguments are converted before the frame is entered, so a wrong argument is reported ahead of
  // anything in_frame checks. The Python exception is already set here and error_set just passes
  // that on.
  if (!args.into(message)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& signer = call.engine().platform_signer();
    // Other Python threads can run while the keyring signs. The closure must not call the Python
    // API, so the error is kept in the result and raised on the next line.
    auto signature = pyffi::without_gil([&] { return signer->sign(message); });
    if (!signature) return raise_error(signature.error(), "sign");
    return bytes_result(*signature);
  });
}

constexpr pyffi::Signature kLocalSign{"Engine", "local_sign", kMessageParams};
// Unlike the platform signer, the local Ed25519 signer gives its bytes directly, with no result to
// test, and it is called with the interpreter lock held.
pyffi::PyResult<pyffi::Ref> local_sign(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes message;
  if (!args.into(message)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& local = call.engine().local_signer();
    // The local signer is optional, so this test must precede any use of it.
    if (!local) return pyffi::raise(PyExc_ValueError, kNoLocalKey);
    // A temporary returned by sign lives to the end of this statement, so the span that
    // bytes_result reads stays valid.
    return bytes_result(local->sign(message));
  });
}

constexpr pyffi::Signature kLocalPqcSign{"Engine", "local_pqc_sign", kMessageParams};
// Signs with the post-quantum half of the local signer. The message is signed as given: for a
// hybrid signature the host has to append the Ed25519 signature itself before calling.
pyffi::PyResult<pyffi::Ref> local_pqc_sign(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes message;
  if (!args.into(message)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& local = call.engine().local_signer();
    // This test covers the local signer as a whole. A failure of the post-quantum half comes back
    // in pqc_sign's result and is raised below.
    if (!local) return pyffi::raise(PyExc_ValueError, kNoLocalPqcKey);
    auto signature = pyffi::without_gil([&] { return local->pqc_sign(message); });
    if (!signature) return raise_error(signature.error());
    return bytes_result(*signature);
  });
}

constexpr pyffi::Signature kPublicKey{"Engine", "public_key_b64", {}};
// Asking the platform signer for its public key can fail, as signing can, so it follows the same
// path: lock released, result tested, then encoding with the lock held.
pyffi::PyResult<pyffi::Ref> public_key_b64(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& signer = call.engine().platform_signer();
    auto key = pyffi::without_gil([&] { return signer->public_key(); });
    if (!key) return raise_error(key.error(), "public_key");
    return pyffi::to_python(common::base64_encode(*key));
  });
}

constexpr pyffi::Signature kLocalPublicKey{"Engine", "local_public_key_b64", {}};
// The key comes straight from the local signer with no result to test, so a missing signer is the
// one failure raised here.
pyffi::PyResult<pyffi::Ref> local_public_key_b64(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& local = call.engine().local_signer();
    if (!local) return pyffi::raise(PyExc_ValueError, kNoLocalKey);
    return pyffi::to_python(common::base64_encode(local->public_key()));
  });
}

constexpr pyffi::Signature kLocalPqcPublicKey{"Engine", "local_pqc_public_key_b64", {}};
// Reads the key through the post-quantum signer inside the local one. That call can fail and runs
// without the interpreter lock, in contrast to the Ed25519 getter.
pyffi::PyResult<pyffi::Ref> local_pqc_public_key_b64(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& local = call.engine().local_signer();
    // The order matters: the left test stops the right one from reaching through an absent local
    // signer. Past this line both can be dereferenced.
    if (!local || !local->pqc_signer()) return pyffi::raise(PyExc_ValueError, kNoLocalPqcKey);
    const auto& pqc = local->pqc_signer();
    auto key = pyffi::without_gil([&] { return pqc->public_key(); });
    if (!key) return raise_error(key.error());
    return pyffi::to_python(common::base64_encode(*key));
  });
}

constexpr pyffi::Signature kLocalKeyId{"Engine", "local_key_id", {}};
// This is the id that belongs to the Ed25519 key; the post-quantum key has its own, answered by
// local_pqc_key_id.
pyffi::PyResult<pyffi::Ref> local_key_id(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& local = call.engine().local_signer();
    if (!local) return pyffi::raise(PyExc_ValueError, kNoLocalKey);
    return pyffi::to_python(local->key_id());
  });
}

constexpr pyffi::Signature kLocalPqcKeyId{"Engine", "local_pqc_key_id", {}};
pyffi::PyResult<pyffi::Ref> local_pqc_key_id(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& local = call.engine().local_signer();
    // Both levels are tested, outer first, because the next line reaches through both.
    if (!local || !local->pqc_signer()) return pyffi::raise(PyExc_ValueError, kNoLocalPqcKey);
    // The post-quantum signer calls its id an alias; the host gets it as the key id.
    return pyffi::to_python(local->pqc_signer()->alias());
  });
}

// Where the keyring keeps the platform key: a path on disk or nothing, and
// the kind of store. Both answer from the signer the handle holds, also on a
// closed engine and in a forked child.
struct KeyringStorage {
  // Empty when the store has no file to point at: a key held in hardware alone, an OS keyring or
  // memory.
  std::optional<std::string> path;
  // Filled from string literals alone, so the view stays valid when the struct is returned by
  // value. A text built at run time would dangle here.
  std::string_view kind;
};

// Picks a handler by the descriptor's alternative. std::visit needs one for each alternative and
// one common return type, so a new kind of store fails to compile until it is added here. A
// software file at /keys/seed, for example, gives the path "/keys/seed" and the kind
// "software_file".
KeyringStorage keyring_storage(const keyring::HardwareSigner& signer) {
  return std::visit(common::Overloaded{
                        [](const keyring::storage::Hardware& h) {
                          // Hardware stores split in two: without a blob path there is nothing on
                          // disk to name, with one the wrapped blob's path is reported.
                          if (!h.blob_path) return KeyringStorage{std::nullopt, "hardware_hsm_only"};
                          // A file name on disk need not be UTF-8, while a Python str has to be
                          // built from valid text. A path with other bytes is therefore not
                          // returned byte for byte.
                          return KeyringStorage{common::utf8::to_valid(h.blob_path->string()), "hardware_wrapped_blob"};
                        },
                        [](const keyring::storage::SoftwareFile& f) {
                          return KeyringStorage{common::utf8::to_valid(f.path.string()), "software_file"};
                        },
                        [](const keyring::storage::SoftwareOsKeyring& k) {
                          switch (k.scope) {
                            case keyring::KeyringScope::User:
                              return KeyringStorage{std::nullopt, "software_os_keyring_user"};
                            case keyring::KeyringScope::System:
                              return KeyringStorage{std::nullopt, "software_os_keyring_system"};
                            // Covers a scope outside the two named ones, so the lambda returns on
                            // each path and the host still gets a kind.
                            default: return KeyringStorage{std::nullopt, "software_os_keyring_unknown"};
                          }
                        },
                        [](const keyring::storage::InMemory&) {
                          return KeyringStorage{std::nullopt, "in_memory"};
                        },
                    },
                    signer.storage_descriptor());
}

constexpr pyffi::Signature kKeyringPath{"Engine", "keyring_path", {}};
// Uses in_frame_unchecked, since a host may ask for the path after closing the engine. An empty
// path becomes None.
pyffi::PyResult<pyffi::Ref> keyring_path(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    return pyffi::to_python(keyring_storage(*call.engine().platform_signer()).path);
  });
}

constexpr pyffi::Signature kKeyringStorageKind{"Engine", "keyring_storage_kind", {}};
// Shares keyring_storage with keyring_path, so path and kind cannot disagree about the same
// descriptor. The texts are part of what hosts see: changing one changes the API.
pyffi::PyResult<pyffi::Ref> keyring_storage_kind(EngineHandle& engine, const pyffi::Args&) {
  return in_frame_unchecked(engine, [&](EngineCall& call) {
    return pyffi::to_python(keyring_storage(*call.engine().platform_signer()).kind);
  });
}

constexpr pyffi::Param kBodyParams[] = {{"body_bytes"}};
constexpr pyffi::Signature kBodySha256{"Engine", "body_sha256", kBodyParams};
// The digest uses nothing from the engine, but in_frame still applies its checks, unlike the two
// keyring methods. The bytes are hashed without any canonicalization, so JSON that differs in
// spacing gives another digest.
pyffi::PyResult<pyffi::Ref> body_sha256(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes body;
  if (!args.into(body)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) { return bytes_result(crypto::sha256(body)); });
}

constexpr pyffi::Param kRegisterKeyParams[] = {{"identity_type"},
                                               {"identity_ref"},
                                               {"valid_until", "None"},
                                               {"registration_envelope_json", "None"},
                                               {"roles", "None"},
                                               {"replace", "False", true}};
// The parameters stand in the order in which args.into fills its targets below; reorder both
// together.
constexpr pyffi::Signature kRegisterFederationKey{"Engine", "register_federation_key", kRegisterKeyParams};
pyffi::PyResult<pyffi::Ref> register_federation_key(EngineHandle& engine, const pyffi::Args& args) {
  engine::LocalKeyRequest request;
  // Optional so that None can be told from a list at conversion. The request itself has no such
  // state.
  std::optional<std::vector<std::string>> roles;
  bool replace = false;
  if (!args.into(request.identity_type, request.identity_ref, request.valid_until, request.registration_envelope_json,
                 roles, replace))
    return pyffi::error_set();
  // None and an empty list end up the same: a request with no roles.
  request.roles = roles.value_or(std::vector<std::string>{});
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    const auto& local = call.engine().local_signer();
    if (!local) return pyffi::raise(PyExc_ValueError, kNoLocalKey);
    // The record is complete before storage is touched, so a request that cannot be turned into
    // one fails with the directory unchanged.
    auto record = engine::local_key_record(*local, request);
    if (!record) return raise_error(record.error());
    // Copied now because the record is moved into the storage task below, while both answers still
    // need the id afterwards.
    const std::string key_id = record->key_id;
    // The operator's word that the row under the key id is wrong (the engine
    // was opened on new seed files over a kept database): the record made
    // now takes its place, as put_public_key(record, replace=True) puts one.
    if (replace) {
      // The bool this yields is ignored: the key id is returned on success whichever value it has.
      // A failure goes through map_result as an error.
      auto replaced = call.wait(engine::replace_key_record(call.cell(), std::move(*record)));
      return map_result(replaced, [&](bool) { return pyffi::to_python(key_id); });
    }
    // The default path, under which a key id already in the directory is refused instead of
    // overwritten.
    auto stored = call.wait(engine::store_key_record(call.cell(), std::move(*record)));
    return map_result(stored, [&] { return pyffi::to_python(key_id); });
  });
}

}  // namespace
}  // namespace signing_methods_unit

// A function and its Signature become callable from Python by a row here. The signatures are
// template arguments, which is why they are constexpr objects at namespace scope.
std::span<const PyMethodDef> signing_methods() {
  using namespace signing_methods_unit;
  // Static, so the span returned below stays valid after the call. CPython's own method tables end
  // in a null entry; this array has none and its length travels in the span.
  static const PyMethodDef methods[] = {
      engine_method<kSign, sign>(
          "The platform signer's own signature over message: the keyring's ECDSA P-256 key (TPM or\n"
          "key file), raw as the signer returns it. It is not a federation signature: directory rows\n"
          "are signed by the local Ed25519 key (local_sign). No post-quantum half is made."),
      engine_method<kLocalSign, local_sign>("The local identity's 64-byte Ed25519 signature over message."),
      engine_method<kLocalPqcSign, local_pqc_sign>(
          "The local identity's ML-DSA-65 signature over message (3309 bytes). For a hybrid\n"
          "signature pass the canonical bytes followed by the Ed25519 signature."),
      engine_method<kPublicKey, public_key_b64>(
          "The platform signer's public key (the keyring's ECDSA P-256 key), base64. Peers verify\n"
          "directory rows with the local Ed25519 key instead (local_public_key_b64)."),
      engine_method<kLocalPublicKey, local_public_key_b64>("The local Ed25519 public key (32 bytes), base64."),
      engine_method<kLocalPqcPublicKey, local_pqc_public_key_b64>(
          "The local ML-DSA-65 public key (1952 bytes), base64."),
      engine_method<kLocalKeyId, local_key_id>("The local signing key's id."),
      engine_method<kLocalPqcKeyId, local_pqc_key_id>("The local post-quantum key's id."),
      engine_method<kKeyringPath, keyring_path>(
          "Where the keyring keeps the platform key on disk (seed file or wrapped blob), or None.\n"
          "Answers on a closed engine too."),
      engine_method<kKeyringStorageKind, keyring_storage_kind>(
          "The kind of store holding the platform key: hardware_hsm_only, hardware_wrapped_blob,\n"
          "software_file, software_os_keyring_user, software_os_keyring_system,\n"
          "software_os_keyring_unknown or in_memory. Answers on a closed engine too."),
      engine_method<kBodySha256, body_sha256>("The raw 32-byte SHA-256 digest of body_bytes, as given."),
      engine_method<kRegisterFederationKey, register_federation_key>(
          "Registers the local key in the federation key directory, signed by itself over the\n"
          "canonical registration envelope ({} when omitted); returns its key id. With a local\n"
          "post-quantum key the ML-DSA-65 half is attached afterwards, without waiting (run_pqc_sweep\n"
          "attaches it now). A key id the directory holds already is refused (federation_conflict)\n"
          "unless replace=True: the operator's word that its row is wrong (the engine runs on new\n"
          "seed files over a kept database), and the record made now takes the row's place, as\n"
          "put_public_key(record, replace=True) puts one."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
