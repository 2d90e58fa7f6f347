/*
 * Looks up, lists and registers keys for an engine cell. Most operations pass their arguments
 * straight to a directory, reached either through the cell itself or through its backend.
 * Registering an accord key is the exception: it checks the key, parses the expiry and only then
 * writes, turning a failure at each step into its own AccordKeyError case.
 */
#include "daskor/engine/ops/keys.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/accord_keys/accord_key_registration.hpp"
#include "daskor/store/federation/store_directory.hpp"
#include "daskor/store/store.hpp"
#include "engine_backend.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine::ops {

common::Task<DirectoryResult<std::optional<directory::KeyRecord>>> lookup_public_key(std::shared_ptr<EngineCell> cell,
                                                                                     std::string key_id) {
  co_return co_await cell->directory().lookup_public_key(std::move(key_id));
}

common::Task<DirectoryResult<std::vector<directory::KeyRecord>>> lookup_keys_for_identity(
    std::shared_ptr<EngineCell> cell, std::string identity_ref) {
  // This lookup asks the backend's directory, whereas lookup_public_key asks the cell's; the two
  // accessors are not interchangeable by syntax, as one is used as an object and the other as a
  // pointer.
  co_return co_await cell->backend().directory()->lookup_keys_for_identity(std::move(identity_ref));
}

common::Task<ScopedRead<read::FederationKeyListPage>> list_federation_keys(
    std::shared_ptr<EngineCell> cell, read::FederationKeyFilter filter, std::optional<read::FederationKeyCursor> cursor,
    std::int64_t limit, std::optional<std::string> caller) {
  // The handle is a named local so that it stays in the coroutine frame until the page has been
  // read. Limit and cursor are passed on without a check here.
  const auto directory = cell->backend().store_directory();
  co_return co_await directory->list_federation_keys_page(std::move(filter), std::move(cursor), limit,
                                                          std::move(caller));
}

common::Task<DirectoryResult<void>> attach_key_pqc_signature(std::shared_ptr<EngineCell> cell, std::string key_id,
                                                             std::string pubkey_ml_dsa_65_base64,
                                                             std::string scrub_signature_pqc) {
  co_return co_await cell->directory().attach_key_pqc_signature(std::move(key_id), std::move(pubkey_ml_dsa_65_base64),
                                                                std::move(scrub_signature_pqc));
}

std::string AccordKeyErrorCases::BadExpiry::message() const {
  // Carries both the text as it was given, put through debug_quoted, and the parser's reason, so
  // the caller can see which input was refused and why.
  return fmt::format("expires_at must be ISO-8601 (got {}): {}", common::debug_quoted(given), reason);
}

std::string AccordKeyError::message() const { return common::case_message(*this); }

common::Task<common::Result<directory::KeyRegistrationOutcome, AccordKeyError>> register_accord_key(
    std::shared_ptr<EngineCell> cell, AccordKeyRequest request) {
  using Failed = tl::unexpected<AccordKeyError>;
  // The key is checked first, while the request's strings are still in place; the moves below
  // empty them. A request with both a bad key and a bad expiry is therefore reported as
  // InvalidKey.
  if (auto checked = directory::check_accord_public_key(request.algorithm, request.public_key_base64); !checked)
    co_return Failed(AccordKeyError::InvalidKey{checked.error().message()});
  // The values are matched to fields by position, so their order must follow the struct. The
  // expiry starts out empty and is set below only if the request has one.
  store::AccordKeyRegistration key{std::move(request.key_id),
                                   std::move(request.public_key_base64),
                                   std::move(request.algorithm),
                                   std::move(request.description),
                                   std::nullopt,
                                   std::move(request.added_by)};
  if (request.expires_at) {
    auto parsed = store::parse_key_expiry(*request.expires_at);
    // A text that does not parse ends the call before anything is stored, so a bad expiry never
    // turns into a key without one.
    if (!parsed) co_return Failed(AccordKeyError::BadExpiry{std::move(*request.expires_at), parsed.error().message()});
    key.expires_at = *parsed;
  }
  auto outcome = co_await cell->backend().accord_keys().register_key(std::move(key));
  // Only the message of a storage error is kept. A successful outcome is returned as it is, and
  // the caller has to inspect it to learn how the registration ended.
  if (!outcome) co_return Failed(AccordKeyError::Storage{outcome.error().message()});
  co_return std::move(*outcome);
}

}  // namespace daskor::engine::ops
