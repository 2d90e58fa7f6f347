// The federation key directory from Python: signed key records stored
// (this engine's own or a peer's), read back by key id or identity, and
// listed a page at a time behind caller admission.
//
// Failures: a directory failure raises ValueError or RuntimeError with its
// code and reason ("federation_conflict: ...", "federation_backend: ...",
// ...); the listing's failures raise the read codes ("read_invalid_argument",
// "read_invalid_cursor", "read_backend"); a JSON argument that does not
// decode raises ValueError "<Record> JSON decode: ...".

#include <optional>
#include <string>
#include <vector>

#include "daskor/engine/ops/keys.hpp"
#include "directory_method_support.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace federation_key_methods_unit {
namespace {

namespace ops = engine::ops;

// engine_entry hands this signature to check_text_arguments, which pairs entry i with argument i,
// so the order here must be the order args.into fills: the JSON text at 0, the flag at 1.
constexpr pyffi::Param kPutParams[] = {{"signed_key_record_json"}, {"replace", "False", true}};
constexpr pyffi::Signature kPut{"Engine", "put_public_key", kPutParams};
// Decodes the record, then runs exactly one of two operations: a replacement when the flag is set,
// an ordinary store otherwise. Both give None on success, so the return value does not tell the
// caller which one ran.
pyffi::PyResult<pyffi::Ref> put_public_key(EngineHandle& engine, const pyffi::Args& args) {
  std::string json;
  bool replace = false;
  if (!args.into(json, replace)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Decoding waits until the frame has checked the engine, so a closed engine is reported before
    // malformed JSON.
    auto signed_record = decoded(ops::signed_key_record_from_text, json, "SignedKeyRecord");
    if (!signed_record) return pyffi::error_set();
    if (replace) {
      // Just the record inside the decoded wrapper goes on, and it is moved out; this branch
      // returns, so the store below cannot run on an emptied record.
      auto replaced = call.wait(ops::replace_key_record(call.cell(), std::move(signed_record->record)));
      // The operation's bool is dropped here: true and false both become None.
      return map_result(replaced, [](bool) { return pyffi::Ref::none(); });
    }
    auto stored = call.wait(ops::store_key_record(call.cell(), std::move(signed_record->record)));
    // A successful store carries no value, so map_result takes its void branch and calls the
    // converter without arguments.
    return map_result(stored, [] { return pyffi::Ref::none(); });
  });
}

constexpr pyffi::Param kLookupParams[] = {{"key_id"}};
constexpr pyffi::Signature kLookup{"Engine", "lookup_public_key", kLookupParams};
pyffi::PyResult<pyffi::Ref> lookup_public_key(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id;
  if (!args.into(key_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    auto found = call.wait(ops::lookup_public_key(call.cell(), std::move(key_id)));
    // A key that is not stored arrives as a success with an empty optional and becomes None; a
    // directory failure never reaches this converter, because map_result raises it first.
    return map_result(found, [](const std::optional<directory::KeyRecord>& key) {
      // Wrapping None as a PyResult gives both arms of the conditional one type, which is also the
      // lambda's deduced return type.
      return key ? pyffi::to_python(ops::json_text(*key)) : pyffi::PyResult<pyffi::Ref>(pyffi::Ref::none());
    });
  });
}

constexpr pyffi::Param kForIdentityParams[] = {{"identity_ref"}};
constexpr pyffi::Signature kForIdentity{"Engine", "lookup_keys_for_identity", kForIdentityParams};
pyffi::PyResult<pyffi::Ref> lookup_keys_for_identity(EngineHandle& engine, const pyffi::Args& args) {
  std::string identity_ref;
  if (!args.into(identity_ref)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) {
    return json_array_result(call.wait(ops::lookup_keys_for_identity(call.cell(), std::move(identity_ref))));
  });
}

// Compile-time description of this listing for filtered_listing: two record names, their two
// readers and the operation that fetches a page. It holds no per-call state, and the readers must
// produce the filter and cursor types that the page operation takes.
struct KeyListing {
  static constexpr std::string_view kFilter = "FederationKeyFilter";
  static constexpr std::string_view kCursor = "FederationKeyCursor";
  static constexpr auto read_filter = &ops::federation_key_filter_from_text;
  static constexpr auto read_cursor = &ops::federation_key_cursor_from_text;
  static constexpr auto page = &ops::list_federation_keys;
};
constexpr pyffi::Signature kList{"Engine", "list_federation_keys", kListingParams};

}  // namespace
}  // namespace federation_key_methods_unit

std::span<const PyMethodDef> federation_key_methods() {
  using namespace federation_key_methods_unit;
  // Static storage keeps the array alive after the return: the span merely points at it, and the
  // interpreter keeps pointers to method definitions for as long as the type exists.
  static const PyMethodDef methods[] = {
      engine_method<kPut, put_public_key>(
          "Federation directory: store a signed key record (JSON of a SignedKeyRecord).\n"
          "The same record again is accepted and writes nothing; other content under a stored\n"
          "key_id is refused. With replace=True, the operator's word that the stored row is wrong,\n"
          "the record takes its place in one transaction: the old keys stop verifying, every row\n"
          "naming the key id (queued envelopes, the peer's metadata) keeps naming it, and no copy\n"
          "of the old row is kept. When the record is this engine's local key signed by itself and a\n"
          "local post-quantum key is configured, its ML-DSA-65 half is attached afterwards."),
      engine_method<kLookup, lookup_public_key>("Federation directory: lookup a public key by `key_id`.\n"
                                                "Returns the JSON-encoded `KeyRecord` string, or `None`."),
      engine_method<kForIdentity, lookup_keys_for_identity>(
          "Federation directory: lookup all public keys for an identity_ref.\n"
          "Returns a JSON array string of `KeyRecord` objects."),
      engine_method<kList, filtered_listing<KeyListing>>(
          "Bulk-list federation_keys with filter + cursor pagination.\n"
          "Returns JSON-encoded `FederationKeyListPage`.\n"
          "The cohort_scope condition lists every live peer whose policy_blob declares that cohort\n"
          "label in one indexed query (soft-removed peers excluded), instead of asking for each\n"
          "key's peer metadata in turn; the label is the operator's free-form membership text."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
