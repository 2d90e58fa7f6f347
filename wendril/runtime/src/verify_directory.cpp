/*
 * Answers questions about keys from the engine's directory: the bytes of a key, whether it is in
 * force, and which keys belong to accord holders. lookup_public_key() is a narrower view of
 * held_key(), while find_signer() hands out a signer's key texts with their decoded form, so that
 * verify_hybrid_with() can check a signature without another look-up. Where the error is a
 * VerifyError, a failed look-up or a malformed key is reported as unavailable, apart from the
 * empty answer for a key that is not found. The base class versions at the end serve directories
 * that do not override them.
 */
#include "wendril/runtime/verify_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "common/encoding.hpp"
#include "daskor/engine/directory_service.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::runtime {

namespace {

model::VerifyError unavailable(std::string text) { return model::verify_error::VerifyUnavailable{std::move(text)}; }

// Each signer's keys as last decoded, by key id, with the texts they were
// decoded from: a signer whose row still holds those texts gets them as
// they are. Keys that do not decode are not held (their check decodes them
// again and fails with the verifier's own text). Bounded by
// kDecodedSignersHeld: a full memo is emptied before the next is held.
class DecodedSigners {
 public:
  std::shared_ptr<const verification::HybridPublicKeys> of(const SignerKeys& signer) {
    {
      std::lock_guard lock(mutex_);
      auto it = held_.find(signer.key_id);
      if (it != held_.end() && it->second.ed25519 == signer.pubkey_ed25519_base64 &&
          it->second.ml_dsa_65 == signer.pubkey_ml_dsa_65_base64)
        return it->second.keys;
    }
    // Decoded outside the lock: parsing an ML-DSA-65 key is the costly part.
    auto decoded = verification::HybridPublicKeys::decode(signer.pubkey_ed25519_base64, signer.pubkey_ml_dsa_65_base64);
    // Null is no error to the caller: verify_hybrid_with() then works from the key texts.
    if (!decoded) return nullptr;
    auto keys = std::make_shared<const verification::HybridPublicKeys>(std::move(*decoded));
    // The lock was released meanwhile, so two callers may have decoded the same signer; the later
    // one simply replaces the entry.
    std::lock_guard lock(mutex_);
    // Replacing a signer already held does not grow the map, so only a new one can cause the
    // clearing. Keys handed out before it stay alive through their shared pointers.
    if (held_.size() >= kDecodedSignersHeld && !held_.contains(signer.key_id)) held_.clear();
    held_.insert_or_assign(signer.key_id, Held{signer.pubkey_ed25519_base64, signer.pubkey_ml_dsa_65_base64, keys});
    return keys;
  }

 private:
  struct Held {
    std::string ed25519;
    std::optional<std::string> ml_dsa_65;
    std::shared_ptr<const verification::HybridPublicKeys> keys;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Held> held_;
};

class EngineVerifyDirectory final : public VerifyDirectory {
 public:
  explicit EngineVerifyDirectory(daskor::engine::DirectoryService directory) : directory_(std::move(directory)) {}

  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> canonical_bytes, std::string signing_key_id, std::string ed25519_sig_b64,
      std::optional<std::string> ml_dsa_65_sig_b64, verification::HybridPolicy policy,
      std::optional<verification::HybridDuration> row_age) override {
    co_return co_await directory_.verify_hybrid(std::move(canonical_bytes), std::move(signing_key_id),
                                                std::move(ed25519_sig_b64), std::move(ml_dsa_65_sig_b64),
                                                std::move(policy), row_age);
  }

  common::Task<common::Result<std::optional<SignerKeys>, verification::HybridVerifyError>> find_signer(
      std::string signing_key_id) override {
    auto found = co_await directory_.usable_signer(std::move(signing_key_id));
    if (!found) co_return tl::unexpected(std::move(found.error()));
    // This refers to the record reached through `found`, so the texts are copied into the signer
    // while `found` still lives.
    const daskor::directory::KeyRecord& key = **found;
    SignerKeys signer{key.key_id, key.pubkey_ed25519_base64, key.pubkey_ml_dsa_65_base64, nullptr};
    // Filled in second, because the memo is searched by the id and texts the signer already
    // carries.
    signer.decoded = decoded_.of(signer);
    co_return signer;
  }

  // A failed look-up or a key that does not decode fails the whole list, so a caller does not
  // mistake a shortened list for a full one. Rows that are merely unusable, or do not speak for
  // their holder, are skipped.
  common::Task<common::Result<std::vector<AccordHolderKey>, model::VerifyError>> list_accord_holders() override {
    auto rows = co_await directory_.list_keys_by_identity_type("accord_holder");
    if (!rows)
      co_return tl::unexpected(unavailable(fmt::format("list_keys_by_identity_type: {}", rows.error().message())));
    std::vector<AccordHolderKey> out;
    for (const auto& listed : *rows) {
      // An accord holder is one only where its row speaks for the holder it
      // names, judged along its chain as every use of a key's identity is.
      auto bound = co_await directory_.key_binding(listed.key_id);
      if (!bound)
        co_return tl::unexpected(unavailable(fmt::format("lookup_public_key: {}", bound.error().message())));
      // An empty binding is skipped as well: the listing and this look-up are separate steps, and
      // a row may go between them.
      if (!*bound || (*bound)->unusable || !(*bound)->binding.speaks) continue;
      const auto& row = (*bound)->key;
      auto key =
          decode_key(row.pubkey_ed25519_base64, row.key_id, "accord-holder pubkey base64 decode for key_id={}: {}",
                     "accord-holder pubkey length != 32 for key_id={} (got {})");
      if (!key) co_return tl::unexpected(std::move(key.error()));
      out.push_back(AccordHolderKey{row.key_id, row.identity_ref, *key});
    }
    co_return out;
  }

  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, model::VerifyError>> lookup_public_key(
      std::string key_id) override {
    using Answer = std::optional<std::array<std::uint8_t, 32>>;
    auto held = co_await held_key(std::move(key_id));
    if (!held) co_return tl::unexpected(std::move(held.error()));
    // A key not in force looks the same here as an unknown one; a caller that must tell them apart
    // asks held_key().
    if (!*held || (*held)->not_in_force) co_return Answer{};
    co_return Answer((*held)->ed25519_public_key);
  }

  common::Task<common::Result<std::optional<HeldKey>, model::VerifyError>> held_key(std::string key_id) override {
    using Answer = std::optional<HeldKey>;
    // The id is copied, not moved, because the error texts of decode_key() below still need it.
    auto standing = co_await standing_of(key_id);
    if (!standing) co_return tl::unexpected(std::move(standing.error()));
    if (!*standing) co_return Answer{};
    auto key = decode_key((*standing)->key.pubkey_ed25519_base64, key_id,
                          "federation_keys.pubkey_ed25519_base64 decode for key_id={}: {}",
                          "federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})");
    if (!key) co_return tl::unexpected(std::move(key.error()));
    // A key marked unusable is still returned with its bytes, the mark going along as
    // not_in_force.
    co_return Answer(HeldKey{*key, std::move((*standing)->unusable)});
  }

 private:
  using Standing = daskor::engine::DirectoryService::KeyStanding;
  // The key with its standing, from one look-up of the key with its
  // revocations.
  common::Task<common::Result<std::optional<Standing>, model::VerifyError>> standing_of(std::string key_id) {
    auto standing = co_await directory_.key_standing(std::move(key_id));
    if (!standing)
      co_return tl::unexpected(unavailable(fmt::format("lookup_public_key: {}", standing.error().message())));
    co_return std::move(*standing);
  }

  // Both text arguments are format strings given at run time, which the compiler does not check.
  // Each needs two placeholders, the first for the key id and the second for the decoding error or
  // the length found.
  static common::Result<std::array<std::uint8_t, 32>, model::VerifyError> decode_key(const std::string& text,
                                                                                     const std::string& key_id,
                                                                                     std::string_view bad,
                                                                                     std::string_view wrong_length) {
    auto bytes = common::base64_decode(text);
    if (!bytes) return tl::unexpected(unavailable(fmt::format(fmt::runtime(bad), key_id, bytes.error())));
    // Must come before the copy, since `out` has exactly 32 places: 33 bytes would run past its
    // end, and 31 would leave a zero at the end of the key.
    if (bytes->size() != 32)
      return tl::unexpected(unavailable(fmt::format(fmt::runtime(wrong_length), key_id, bytes->size())));
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }

  const daskor::engine::DirectoryService directory_;
  // Shared by all calls on this directory; it has a mutex of its own, so lookups on several
  // threads may use it at once.
  DecodedSigners decoded_;
};

}  // namespace

common::Task<common::Result<std::optional<SignerKeys>, verification::HybridVerifyError>> VerifyDirectory::find_signer(
    std::string) {
  // By default a directory offers no signer, which is an empty answer and not an error.
  co_return std::optional<SignerKeys>();
}

// Built on lookup_public_key(), which tells nothing of a key's standing, so not_in_force stays
// empty. A subclass whose lookup_public_key() calls held_key(), as the engine's does, must
// override this method, or the two would call each other without end.
common::Task<common::Result<std::optional<HeldKey>, model::VerifyError>> VerifyDirectory::held_key(
    std::string key_id) {
  using Answer = std::optional<HeldKey>;
  auto key = co_await lookup_public_key(std::move(key_id));
  if (!key) co_return tl::unexpected(std::move(key.error()));
  if (!*key) co_return Answer{};
  co_return Answer(HeldKey{**key, std::nullopt});
}

verification::HybridVerifyResult verify_hybrid_with(const SignerKeys& signer,
                                                    std::span<const std::uint8_t> canonical_bytes,
                                                    const std::string& ed25519_sig_b64,
                                                    const std::optional<std::string>& ml_dsa_65_sig_b64,
                                                    const verification::HybridPolicy& policy,
                                                    std::optional<verification::HybridDuration> row_age) {
  // When decoded keys are present the texts beside them are not looked at, so both must belong to
  // the same row. Without them the check is given the texts and has to decode them itself.
  if (signer.decoded)
    return verification::verify_hybrid_as_held(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, *signer.decoded,
                                               policy, row_age);
  return verification::verify_hybrid_as_held(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                             signer.pubkey_ed25519_base64, signer.pubkey_ml_dsa_65_base64, policy,
                                             row_age);
}

// Each call makes a directory with an empty memo of its own, so decoded keys are reused only by
// those who share the returned pointer.
std::shared_ptr<VerifyDirectory> engine_verify_directory(const daskor::engine::DirectoryService& directory) {
  return std::make_shared<EngineVerifyDirectory>(directory);
}

}  // namespace wendril::runtime

VISTREL_FRAME_DELETE_WARNING_ON
