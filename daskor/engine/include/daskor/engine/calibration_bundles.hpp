// The engine's admission of calibration bundles: verify, then store.
//
//   auto stored = co_await put_calibration_bundle(cell, std::move(bundle));
//   if (!stored) stored.error().visit(...);   // one of the three cases below
//
// The bundle's signatures are checked first, through the engine's
// directory service under the strict policy, over its canonical bytes
// (DirectoryService::verify_hybrid); only a bundle whose Ed25519 and
// ML-DSA-65 halves both verified goes on to be stored, which also moves the
// current flag in the same write. A refusal at any step stores nothing.
//
// The signature covers canonical_bytes alone; the other members are stored
// as given.
//
// Ownership: the task shares the engine cell and owns the bundle.
// Thread-safety: any number of puts may run at once (the store orders them).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/derived/calibration.hpp"
#include "daskor/errors.hpp"
#include "verification/hybrid_verify.hpp"

namespace daskor::engine {

class EngineCell;

struct CalibrationPutErrorCases {
  // The directory verification refused the signatures (an unknown key
  // included: the Crypto case with the text "verify_unknown_key").
  struct VerifyRejected {
    static constexpr std::string_view kind = "calibration_verify_rejected";
    verification::HybridVerifyError error;
    std::string message() const;  // the verification error's text
  };
  // The signatures verified, but not both halves (the key has no ML-DSA-65
  // half yet, or the bundle carries none).
  struct StrictRequired {
    static constexpr std::string_view kind = "calibration_strict_required";
    std::string outcome;          // "ed25519_hybrid_pending", "ed25519_fallback"
    std::string message() const;  // "hybrid_verify_strict_required ({outcome})"
  };
  // Verified, then refused or failed by the store.
  struct Store {
    static constexpr std::string_view kind = "calibration_store";
    BackendError error;
    std::string message() const;  // the store error's text
  };
};

class CalibrationPutError
    : public CalibrationPutErrorCases,
      public common::ErrorCases<CalibrationPutErrorCases::VerifyRejected, CalibrationPutErrorCases::StrictRequired,
                                CalibrationPutErrorCases::Store> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

VISTREL_EXPORT common::Task<common::Result<void, CalibrationPutError>> put_calibration_bundle(
    std::shared_ptr<EngineCell> cell, derived::CalibrationBundle bundle);

}  // namespace daskor::engine
