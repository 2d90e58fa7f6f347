// Key records into the federation key directory: the record the local
// identity signs for itself, and the store of any signed key record (this
// engine's or a peer's) through the engine's one directory. When the local identity holds a post-quantum key,
// the record's ML-DSA-65 half is made and attached afterwards, by a task that
// nobody waits for (the row stays hybrid-pending until it succeeds).
//
//   auto record = local_key_record(*cell->local_signer(), request);
//   if (!record) raise ValueError(record.error().message());
//   auto stored = co_await store_key_record(cell, std::move(*record));
//
// Ownership: the store shares the cell for as long as it and its completion
// task run. Thread-safety: free functions; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/json_error.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/time.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/errors.hpp"

namespace daskor::engine {

class EngineCell;

struct LocalKeyRequest {
  std::string identity_type;
  std::string identity_ref;
  std::optional<std::string> valid_until;                 // RFC 3339 with a zone offset
  std::optional<std::string> registration_envelope_json;  // any JSON value; none: {}
  std::vector<std::string> roles;
};

// The hybrid-pending key record of the local identity: its Ed25519 key and a
// signature by it over the envelope's canonical bytes (the engine's
// Python-compatible canonical JSON), valid_from and scrub_timestamp the
// current time cut to whole microseconds, no daskor_row_hash (the directory
// computes it). The envelope is the request's (an empty object for none)
// naming every member the record says (directory/signed_members.hpp: its
// key id and keys, the local ML-DSA-65 key among them, identity, validity,
// roles, algorithm, signer and signing time), so that the signature proves
// them; a request's envelope that is no JSON object is signed as given.
// Failures: LocalKeyRequestError below.
struct LocalKeyRequestErrorCases {
  struct ValidUntil {
    static constexpr std::string_view kind = "local_key_valid_until";
    std::string given;
    common::TimeParseError error;
    std::string message() const;  // "valid_until must be ISO-8601 (got {quoted}): {why}"
  };
  struct RegistrationEnvelope {
    static constexpr std::string_view kind = "local_key_registration_envelope";
    common::json::Error error;
    std::string message() const;  // "registration_envelope JSON decode: {why, with its position}"
  };
  // The given envelope names a member of the record with another value than
  // the request gives it.
  struct EnvelopeMember {
    static constexpr std::string_view kind = "local_key_registration_envelope_member";
    std::string member;
    std::string named;  // JSON text
    std::string holds;  // JSON text
    std::string message() const;  // "registration_envelope names {member} {named}, not the record's {holds}"
  };
};

class VISTREL_EXPORT LocalKeyRequestError
    : public LocalKeyRequestErrorCases,
      public common::ErrorCases<LocalKeyRequestErrorCases::ValidUntil, LocalKeyRequestErrorCases::RegistrationEnvelope,
                                LocalKeyRequestErrorCases::EnvelopeMember> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

VISTREL_EXPORT common::Result<directory::KeyRecord, LocalKeyRequestError> local_key_record(
    const LocalSigner& signer, const LocalKeyRequest& request);

// Stores a signed key record, this engine's own or a peer's, through
// put_public_key of the cell's one directory; afterwards, when the record is
// the local key signed by itself and the local identity holds a
// post-quantum key, starts the task that attaches the record's ML-DSA-65
// half (a failure there is logged at target "daskor::signing"). Also after a
// repeat that wrote nothing, so a pending row left by a lost task completes.
VISTREL_EXPORT common::Task<common::Result<void, FederationError>> store_key_record(std::shared_ptr<EngineCell> cell,
                                                                                    directory::KeyRecord record);
// The operator's replacement of the row under the record's key_id
// (DirectoryService::replace_public_key), then the same completion task as
// store_key_record; true when a row was replaced.
VISTREL_EXPORT common::Task<common::Result<bool, FederationError>> replace_key_record(std::shared_ptr<EngineCell> cell,
                                                                                      directory::KeyRecord record);

}  // namespace daskor::engine
