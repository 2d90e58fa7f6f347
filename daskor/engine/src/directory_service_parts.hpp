// What a DirectoryService holds, for the engine's sources that define its
// members: the directory's rows and the rules installed over them.
//
// Ownership: shared by every copy of one service. Thread-safety: the rows are
// safe from any thread; the gate is read and replaced under its mutex, the
// schema resolver through its slot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/trust_gate.hpp"
#include "daskor/rules/record_texts.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "daskor/store/federation/store_directory.hpp"

namespace daskor::engine {

struct DirectoryService::Parts {
  // The store's directory: its writes take the service's admissions and say
  // whether they stored the row.
  std::shared_ptr<store::federation::StoreDirectory> rows;
  // The engine's own key, which a replacement may not take from it; none
  // for a service without an identity of its own.
  std::optional<OwnKey> own_key;
  mutable SchemaResolverSlot axis_schemas;
  mutable std::shared_mutex gate_mutex;  // held only while the gate is copied or replaced
  mutable std::optional<AdmissionGate> gate;

  std::optional<AdmissionGate> current_gate() const {
    std::shared_lock lock(gate_mutex);
    return gate;
  }

  // The listeners of on_key_row_replaced and of on_key_learned, by subscription.
  using KeyRowListener = std::function<void(const std::string&)>;
  using KeyRowListeners = std::map<std::uint64_t, std::shared_ptr<const KeyRowListener>>;
  mutable std::mutex listeners_mutex;  // held only while a map changes or is copied
  mutable KeyRowListeners key_row_listeners;
  mutable KeyRowListeners key_learned_listeners;
  mutable std::uint64_t next_listener = 0;

  void tell_key_row_replaced(const std::string& key_id) const { tell(key_row_listeners, key_id); }
  void tell_key_learned(const std::string& key_id) const { tell(key_learned_listeners, key_id); }
  // Tells every listener of `listeners`, each outside the mutex.
  void tell(const KeyRowListeners& listeners, const std::string& key_id) const {
    std::vector<std::shared_ptr<const KeyRowListener>> copied;
    {
      std::lock_guard lock(listeners_mutex);
      for (const auto& [id, listener] : listeners) copied.push_back(listener);
    }
    for (const auto& listener : copied) (*listener)(key_id);
  }
};

// Why a record's texts may not be stored (rules/record_texts.hpp), as the
// directory refuses it: TextRefused. Every write of the service asks it
// first, before any other rule and before anything is read or written.
template <class Record>
std::optional<FederationError> texts_refused(const Record& record) {
  if (auto refusal = rules::record_text_refusal(record))
    return FederationError(FederationError::TextRefused{std::move(*refusal)});
  return std::nullopt;
}

// The installed gate's judgement of a signed write's `writer_key_id`
// (DirectoryService::admit_writer), over the gate as copied when asked.
common::Task<common::Result<void, FederationError>> gate_admits(std::optional<AdmissionGate> gate,
                                                                std::string writer_key_id);

// The checks of the signature a written record carries
// (directory_service_signatures.cpp). Each answers the record's refusal,
// none when its signature holds, or a failure to judge it (Backend, a
// look-up that failed); the write reports the refusal after its own checks,
// as the last word on the record before it is written: ScrubSignatureInvalid
// for a record whose signature does not verify or whose signer may not sign
// it, InvalidArgument for a signer this directory holds no key in force for
// (it may be held later).
using SignatureJudgement = common::Result<std::optional<FederationError>, FederationError>;

// A key record that carries a signature verifies under its own keys when it
// signed itself, else under its signer's in force here; one that carries
// none is left as given.
common::Task<SignatureJudgement> check_key_record_signature(std::shared_ptr<const DirectoryService::Parts> parts,
                                                            const directory::KeyRecord& record);
// A revocation carries a signature, by its revoking key, in force here,
// which may revoke the revoked key, and it verifies; a revocation naming a
// revoked or revoking key this directory does not hold is left to the
// write's foreign keys.
common::Task<SignatureJudgement> check_revocation_signature(std::shared_ptr<const DirectoryService::Parts> parts,
                                                            const directory::Revocation& revocation);
// An attestation carries its signature by its attesting key, which this
// directory holds in force (`attesting_key`, read beside the write), and it
// verifies under that key's keys. Pure: the store's write runs it.
std::optional<FederationError> attestation_signature_refusal(const directory::Attestation& attestation,
                                                             const store::federation::SigningKey& attesting_key);

// Why a signing key may not verify at `now` ("key {} is not yet valid
// (valid_from {})", "... has expired ...", "... is revoked ..."), by the
// start its row's provenance gives it; none while it is in force.
std::optional<std::string> signing_key_unusable(const store::federation::SigningKey& signing,
                                                const common::UtcTime& now);

}  // namespace daskor::engine
