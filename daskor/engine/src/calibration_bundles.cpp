/*
 * Stores a calibration bundle only after its signatures have been checked over its canonical bytes
 * under the strict hybrid policy. The cell's directory verifies first, and the derived store is
 * reached only on a HybridVerified outcome, so a refused bundle is never handed to it. Each stage
 * has its own error case: the check failed, it passed with another outcome, or the store failed.
 */
#include "daskor/engine/calibration_bundles.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/derived/derived_store.hpp"
#include "engine_backend.hpp"

namespace daskor::engine {

std::string CalibrationPutErrorCases::VerifyRejected::message() const { return error.message(); }
std::string CalibrationPutErrorCases::StrictRequired::message() const {
  return fmt::format("hybrid_verify_strict_required ({})", outcome);
}
std::string CalibrationPutErrorCases::Store::message() const { return error.message(); }
std::string CalibrationPutError::message() const { return common::case_message(*this); }

common::Task<common::Result<void, CalibrationPutError>> put_calibration_bundle(std::shared_ptr<EngineCell> cell,
                                                                               derived::CalibrationBundle bundle) {
  using E = CalibrationPutError;
  const store::Store backend = cell->backend();
  // Each task is made in a statement of its own: g++ 12 destroys twice an
  // aggregate or a capturing lambda made inside a co_await expression.
  auto check = cell->directory().verify_hybrid(
      bundle.canonical_bytes, bundle.signing_key_id, common::base64_encode(bundle.ed25519_sig),
      common::base64_encode(bundle.ml_dsa_65_sig), verification::HybridPolicy::strict(), std::nullopt);
  auto verified = co_await std::move(check);
  if (!verified) co_return common::make_unexpected(E(E::VerifyRejected{std::move(verified).error()}));
  // A check that succeeds may still report an outcome other than HybridVerified; its name goes
  // into the error text, inside the parentheses.
  if (!std::holds_alternative<verification::HybridVerifyOutcome::HybridVerified>(verified->value))
    co_return common::make_unexpected(E(E::StrictRequired{std::string(verified->name())}));

  // The bundle may be moved only now: the check above reads its bytes, key id and signatures.
  auto put = backend.derived().put_calibration_bundle(std::move(bundle));
  auto stored = co_await std::move(put);
  if (!stored) co_return common::make_unexpected(E(E::Store{std::move(stored).error()}));
  co_return common::Result<void, CalibrationPutError>();
}

}  // namespace daskor::engine
