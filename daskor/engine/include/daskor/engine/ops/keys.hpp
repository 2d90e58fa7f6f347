// The engine's key operations, one function per operation, as the Python
// binding, the transport and the C ABI call them: federation key records
// (stored, looked up, listed a page at a time, their post-quantum half
// attached) and the agents' accord verification keys.
//
//   auto stored = co_await ops::store_key_record(cell, std::move(signed_record.record));
//   auto found = co_await ops::lookup_public_key(cell, "k1");    // optional KeyRecord
//   auto outcome = co_await ops::register_accord_key(cell, request);
//
// store_key_record (federation_key_registration.hpp) is the write: it
// attaches the post-quantum half afterwards when this engine's local key
// signed the record.
//
// Failures are FederationError values (the directory's codes), ScopedRead
// errors for the listing (the read codes, or AdmissionFailed for a caller the
// directory could not resolve), and AccordKeyError for the accord keys.
//
// Ownership: each task shares the cell until it ends, so a caller may start
// one and let go of its own reference. Thread-safety: free functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/directory/directory_result.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/key_registration.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/ops/record_json.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/service_errors.hpp"

namespace daskor::engine {
class EngineCell;
}

namespace daskor::engine::ops {

using daskor::ScopedRead;
using directory::DirectoryResult;

// The JSON forms these operations take and give (a signed key record, the
// listing's filter and cursor, the records written back) are in
// record_json.hpp.

// Stores a signed key record, or replaces the row under its key_id on the
// operator's word (federation_key_registration.hpp).
using engine::replace_key_record;
using engine::store_key_record;

VISTREL_EXPORT common::Task<DirectoryResult<std::optional<directory::KeyRecord>>> lookup_public_key(
    std::shared_ptr<EngineCell> cell, std::string key_id);

VISTREL_EXPORT common::Task<DirectoryResult<std::vector<directory::KeyRecord>>> lookup_keys_for_identity(
    std::shared_ptr<EngineCell> cell, std::string identity_ref);

// Keys newest valid_from first, ties by key_id, behind caller admission
// (every admitted caller sees every key).
VISTREL_EXPORT common::Task<ScopedRead<read::FederationKeyListPage>> list_federation_keys(
    std::shared_ptr<EngineCell> cell, read::FederationKeyFilter filter, std::optional<read::FederationKeyCursor> cursor,
    std::int64_t limit, std::optional<std::string> caller);

// The host's attach of a key row's ML-DSA-65 half, verified before the row
// is stamped.
VISTREL_EXPORT common::Task<DirectoryResult<void>> attach_key_pqc_signature(std::shared_ptr<EngineCell> cell,
                                                                            std::string key_id,
                                                                            std::string pubkey_ml_dsa_65_base64,
                                                                            std::string scrub_signature_pqc);

// An agent's verification key as the host registers it at every start.
struct AccordKeyRequest {
  std::string key_id;
  std::string public_key_base64;
  std::string algorithm = "Ed25519";
  std::optional<std::string> description;
  std::optional<std::string> expires_at;  // as the host gives it (parse_key_expiry's forms)
  std::optional<std::string> added_by;
};

struct AccordKeyErrorCases {
  // Not a key of its algorithm (check_accord_public_key's text).
  struct InvalidKey {
    static constexpr std::string_view kind = "accord_key_invalid";
    std::string text;
    std::string message() const { return text; }
  };
  struct BadExpiry {
    static constexpr std::string_view kind = "accord_key_bad_expiry";
    std::string given;
    std::string reason;
    std::string message() const;  // "expires_at must be ISO-8601 (got \"...\"): ..."
  };
  // The store's text ("register: ...").
  struct Storage {
    static constexpr std::string_view kind = "accord_key_storage";
    std::string text;
    std::string message() const { return text; }
  };
};

class VISTREL_EXPORT AccordKeyError
    : public AccordKeyErrorCases,
      public common::ErrorCases<AccordKeyErrorCases::InvalidKey, AccordKeyErrorCases::BadExpiry,
                                AccordKeyErrorCases::Storage> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// Registers the key unless it is refused (the key and expiry are checked
// before anything is written). Registered, already registered and a rotation
// collision are all answers, never errors; a stored row is never changed.
VISTREL_EXPORT common::Task<common::Result<directory::KeyRegistrationOutcome, AccordKeyError>> register_accord_key(
    std::shared_ptr<EngineCell> cell, AccordKeyRequest request);

}  // namespace daskor::engine::ops
