// Promotion of a local-tier attestation to the federation tier: the row's
// envelope is signed at once with both halves by the engine's local key (as
// every federation row it signs, federation_signing.hpp) and the row becomes
// a hybrid-complete federation row, once.
//
//   auto promoted = co_await promote_attestation(cell, "3f2a...");
//   // true: this call promoted it; false: it was already federation tier
//
// Only the engine's own rows are promoted: a row whose attesting key is not
// the local key is refused (the engine cannot sign in another key's name). A
// row already at federation tier answers false without any signer. Racing
// promotions of one row store one signature; a loser that read the row
// before the winner wrote gets the directory's Conflict.
//
// Ownership: the operation shares the cell while it runs. Thread-safety: a
// free function; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "daskor/errors.hpp"

namespace daskor::engine {

class EngineCell;

struct AttestationPromotionErrorCases {
  // The look-up or the write failed, the row is missing, the engine has no
  // local signer with a post-quantum key, or the post-quantum half failed:
  // the directory's error, with its code.
  struct Directory {
    FederationError error;
    std::string_view kind() const noexcept { return error.kind(); }
    std::string message() const { return error.message(); }
  };
  // The row's attesting key is not the engine's local key.
  struct NotLocalKey {
    static constexpr std::string_view kind = "attestation_promotion_not_local_key";
    std::string attestation_id;
    FederationSigningError error;
    std::string message() const;  // "attestation_promote: row {}: key {} is not this engine's local key {}: ..."
  };
};

class VISTREL_EXPORT AttestationPromotionError
    : public AttestationPromotionErrorCases,
      public common::ErrorCases<AttestationPromotionErrorCases::Directory,
                                AttestationPromotionErrorCases::NotLocalKey> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

VISTREL_EXPORT common::Task<common::Result<bool, AttestationPromotionError>> promote_attestation(
    std::shared_ptr<EngineCell> cell, std::string attestation_id);

}  // namespace daskor::engine
