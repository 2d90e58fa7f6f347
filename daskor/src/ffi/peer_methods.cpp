// The operator's own view of the federation from Python: managed peers, the
// identity deny-list of the mesh transport, trust grants on directory keys
// and the goals keys declare. Each method decodes and checks its arguments
// with the interpreter lock held (nothing reaches storage when one is
// refused), runs one engine operation (daskor/engine/ops/peers.hpp) with the
// lock released and converts its outcome.

#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daskor/engine/ops/peers.hpp"
#include "daskor/engine/peer_arguments.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace peer_methods_unit {
namespace {

namespace ops = engine::ops;

// The argument a reader accepted, or its ValueError.
template <class T>
pyffi::PyResult<T> accepted(engine::ArgumentResult<T> argument) {
  // Takes the reader's result by value, so the decoded argument can be moved out instead of
  // copied. On refusal the Python exception is set here, and the calling method just returns
  // error_set().
  if (!argument) return raise_error(argument.error());
  return std::move(*argument);
}

// None, or the failure of the operation.
template <class T>
pyffi::PyResult<pyffi::Ref> none_or_raise(const ops::DirectoryResult<T>& outcome) {
  // The lambda accepts any number of arguments, so one template serves operations that yield
  // nothing as well as those that yield a value. Such a value is dropped.
  return map_result(outcome, [](const auto&...) { return pyffi::Ref::none(); });
}

// The JSON text of a found record, None when there is none.
template <class T>
pyffi::PyResult<pyffi::Ref> json_or_none(const ops::DirectoryResult<std::optional<T>>& found) {
  // There are three outcomes: a failed operation is raised by map_result, a successful look-up
  // without a record gives None, and a record gives its JSON text. Python callers can thus tell
  // "absent" from "could not look".
  return map_result(found, [](const std::optional<T>& record) -> pyffi::PyResult<pyffi::Ref> {
    if (!record) return pyffi::Ref::none();
    return pyffi::to_python(engine::to_json(*record));
  });
}

template <class T>
pyffi::PyResult<pyffi::Ref> json_list(const ops::DirectoryResult<std::vector<T>>& rows) {
  // Returns one JSON string and not a Python list, so the caller has to parse it. An empty result
  // is still serialised and does not become None.
  return map_result(rows, [](const std::vector<T>& list) { return pyffi::to_python(engine::to_json(list)); });
}

// ---------------------------------------------------------------------------
// Peers.

constexpr pyffi::Param kPayloadParams[] = {{"payload_json"}};
constexpr pyffi::Signature kAddPeer{"Engine", "add_peer_record_json", kPayloadParams};
// The four fields travel in one JSON payload, so a missing or misshapen member is found by the
// reader and not by args.into, which sees a single string.
pyffi::PyResult<pyffi::Ref> add_peer_record_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string payload_json;
  if (!args.into(payload_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto payload = accepted(engine::read_add_peer_payload(payload_json));
    if (!payload) return pyffi::error_set();
    // Each std::move takes a different field of the payload, so the unspecified order in which C++
    // evaluates arguments does no harm. The payload must not be read after this statement.
    return none_or_raise(call.wait(
        ops::add_peer(call.cell(), std::move(payload->key_id), std::move(payload->pubkey_ed25519_base64),
                      std::move(payload->identity_type), std::move(payload->transport_identity), std::nullopt)));
  });
}

// hard has no default, so a caller has to state whether the key row is deleted along with the
// peer.
constexpr pyffi::Param kRemovePeerParams[] = {{"key_id"}, {"hard"}};
constexpr pyffi::Signature kRemovePeer{"Engine", "remove_peer_record", kRemovePeerParams};
pyffi::PyResult<pyffi::Ref> remove_peer_record(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id;
  bool hard = false;
  if (!args.into(key_id, hard)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The flag is handed to the operation, which also applies the rule that a key named by an
    // attestation is not deleted. That refusal comes back as an error and is raised by
    // none_or_raise.
    return none_or_raise(call.wait(ops::remove_peer_record(call.cell(), std::move(key_id), hard)));
  });
}

// alias_json and notes_json: the JSON text of a string, or null to clear the
// column; the JSON form tells no value from the empty string.
template <const pyffi::Signature& Sig, auto Update>
pyffi::PyResult<pyffi::Ref> update_peer_text(EngineHandle& engine, const pyffi::Args& args) {
  // One body serves both alias and notes. Update is the operation to run, while Sig is used just
  // to name the argument in an error message.
  std::string key_id, value_json;
  if (!args.into(key_id, value_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Index 1 is the value parameter, since key_id comes first in both kAliasParams and
    // kNotesParams. A bad value is therefore reported under alias_json or notes_json. Putting
    // another parameter before it would make the message name the wrong argument.
    auto value = accepted(engine::read_text_or_null(value_json, Sig.params[1].name));
    // This asks only whether reading failed. An accepted JSON null passes the test and goes on to
    // the operation, which clears the column.
    if (!value) return pyffi::error_set();
    return none_or_raise(call.wait(Update(call.cell(), std::move(key_id), std::move(*value))));
  });
}

constexpr pyffi::Param kAliasParams[] = {{"key_id"}, {"alias_json"}};
// The signature is a reference template argument of update_peer_text, which requires static
// storage. Declaring it at namespace scope provides that; a local variable would not compile.
constexpr pyffi::Signature kUpdateAlias{"Engine", "update_peer_alias", kAliasParams};
constexpr pyffi::Param kNotesParams[] = {{"key_id"}, {"notes_json"}};
constexpr pyffi::Signature kUpdateNotes{"Engine", "update_peer_notes", kNotesParams};

constexpr pyffi::Param kTrustParams[] = {{"key_id"}, {"trust_wire"}};
constexpr pyffi::Signature kUpdateTrust{"Engine", "update_peer_trust", kTrustParams};
// The class arrives as a word and is converted before the operation is built, so an unknown word
// raises ValueError and the stored class stays as it was.
pyffi::PyResult<pyffi::Ref> update_peer_trust(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id, trust_wire;
  if (!args.into(key_id, trust_wire)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto trust = accepted(engine::read_trust_class(trust_wire));
    if (!trust) return pyffi::error_set();
    return none_or_raise(call.wait(ops::update_peer_trust(call.cell(), std::move(key_id), *trust)));
  });
}

constexpr pyffi::Param kPolicyParams[] = {{"key_id"}, {"policy_json"}};
constexpr pyffi::Signature kUpdatePolicy{"Engine", "update_peer_policy", kPolicyParams};
// Unlike alias and notes, a JSON null here is a policy value to be stored and not a request to
// clear the column.
pyffi::PyResult<pyffi::Ref> update_peer_policy(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id, policy_json;
  if (!args.into(key_id, policy_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The text must be valid JSON even when the policy is a simple string, so a bare word without
    // quotes is refused.
    auto policy = accepted(engine::read_policy(policy_json));
    if (!policy) return pyffi::error_set();
    return none_or_raise(call.wait(ops::update_peer_policy(call.cell(), std::move(key_id), std::move(*policy))));
  });
}

constexpr pyffi::Param kKeyIdParams[] = {{"key_id"}};
constexpr pyffi::Signature kPeerMetadata{"Engine", "peer_metadata_for_json", kKeyIdParams};
// Reads through json_or_none, so None means that the key is no live peer. A caller should not take
// it for a peer without metadata.
pyffi::PyResult<pyffi::Ref> peer_metadata_for_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id;
  if (!args.into(key_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    return json_or_none(call.wait(ops::peer_metadata_for(call.cell(), std::move(key_id))));
  });
}

// ---------------------------------------------------------------------------
// The deny-list. The identity's length is the operation's to judge.

constexpr pyffi::Param kUpsertParams[] = {{"identity_hash"}, {"until_iso"}, {"reason"}};
// None of the three parameters has a default. until_iso and reason may be None, but the caller has
// to pass them, which makes a permanent rule an explicit choice.
constexpr pyffi::Signature kBlackholeUpsert{"Engine", "blackhole_upsert", kUpsertParams};
pyffi::PyResult<pyffi::Ref> blackhole_upsert(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes identity_hash;
  std::optional<std::string> until_iso, reason;
  if (!args.into(identity_hash, until_iso, reason)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Stays empty when until_iso is None, and an empty bound means the identity is denied for
    // good.
    std::optional<common::UtcTime> until;
    if (until_iso) {
      auto parsed = accepted(engine::read_instant(*until_iso, "until_iso parse"));
      // Returning here matters: if a malformed time were ignored, until would stay empty and a
      // temporary rule would become a permanent one.
      if (!parsed) return pyffi::error_set();
      until = *parsed;
    }
    return none_or_raise(
        call.wait(ops::blackhole_upsert(call.cell(), std::move(identity_hash), until, std::move(reason))));
  });
}

// Shared by the removal and the hit counter, which take the identity alone and differ just in the
// operation that blackhole_change is given.
constexpr pyffi::Param kIdentityParams[] = {{"identity_hash"}};
constexpr pyffi::Signature kBlackholeRemove{"Engine", "blackhole_remove", kIdentityParams};
constexpr pyffi::Signature kBlackholeHit{"Engine", "blackhole_record_hit", kIdentityParams};

template <auto Operation>
pyffi::PyResult<pyffi::Ref> blackhole_change(EngineHandle& engine, const pyffi::Args& args) {
  pyffi::Bytes identity_hash;
  if (!args.into(identity_hash)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The result is reduced to None, so the caller cannot tell from it whether the identity had a
    // rule.
    return none_or_raise(call.wait(Operation(call.cell(), std::move(identity_hash))));
  });
}

constexpr pyffi::Signature kBlackholeList{"Engine", "blackhole_list_json", {}};
// Takes no filter or limit: the whole deny-list comes back as one JSON text, so its size grows
// with the number of rules.
pyffi::PyResult<pyffi::Ref> blackhole_list_json(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    return json_list(call.wait(ops::blackhole_list(call.cell())));
  });
}

constexpr pyffi::Param kPruneParams[] = {{"now_iso"}};
constexpr pyffi::Signature kBlackholePrune{"Engine", "blackhole_prune_expired_iso", kPruneParams};
// The caller supplies the current time; no clock is read here. With now_iso at 12:30 a rule that
// ended at 12:00 is dropped, and with 11:30 it is kept. A time set too far ahead would drop rules
// that are still in force.
pyffi::PyResult<pyffi::Ref> blackhole_prune_expired_iso(EngineHandle& engine, const pyffi::Args& args) {
  std::string now_iso;
  if (!args.into(now_iso)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto now = accepted(engine::read_instant(now_iso, "now_iso parse"));
    if (!now) return pyffi::error_set();
    auto pruned = call.wait(ops::blackhole_prune_expired(call.cell(), *now));
    // Passes on how many rules were dropped; 0 is a normal answer when none had ended.
    return map_result(pruned, [](std::uint64_t count) { return pyffi::to_python(count); });
  });
}

// ---------------------------------------------------------------------------
// Trust grants.

constexpr pyffi::Param kGrantParams[] = {{"trust_grant_json"}};
constexpr pyffi::Signature kGrantTrust{"Engine", "federation_grant_trust", kGrantParams};
// Refusals come from two stages: the reader rejects a malformed grant before any storage work, and
// the operation reports what needs the stored keys, such as an unknown key id.
pyffi::PyResult<pyffi::Ref> federation_grant_trust(EngineHandle& engine, const pyffi::Args& args) {
  std::string grant_json;
  if (!args.into(grant_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto grant = accepted(engine::read_trust_grant(grant_json));
    if (!grant) return pyffi::error_set();
    return none_or_raise(call.wait(ops::grant_trust(call.cell(), std::move(*grant))));
  });
}

constexpr pyffi::Param kKeyParams[] = {{"key"}};
constexpr pyffi::Signature kLookupTrust{"Engine", "federation_lookup_trust", kKeyParams};
// A returned row does not prove that the key is trusted now, since ended grants are included.
// Callers have to look at the expiry before they rely on it.
pyffi::PyResult<pyffi::Ref> federation_lookup_trust(EngineHandle& engine, const pyffi::Args& args) {
  std::string key;
  if (!args.into(key)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    return json_or_none(call.wait(ops::lookup_trust(call.cell(), std::move(key))));
  });
}

constexpr pyffi::Param kRevokeParams[] = {{"key"}, {"revoked_by"}};
constexpr pyffi::Signature kRevokeTrust{"Engine", "federation_revoke_trust", kRevokeParams};
// Both arguments are strings, key first and then the one who revokes. Swapped, they would compile
// and name the wrong key, so keep the order equal to kRevokeParams.
pyffi::PyResult<pyffi::Ref> federation_revoke_trust(EngineHandle& engine, const pyffi::Args& args) {
  std::string key, revoked_by;
  if (!args.into(key, revoked_by)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    return none_or_raise(call.wait(ops::revoke_trust(call.cell(), std::move(key), std::move(revoked_by))));
  });
}

constexpr pyffi::Param kTrustFilterParams[] = {{"trust_filter_json"}};
constexpr pyffi::Signature kListTrusted{"Engine", "federation_list_trusted_keys", kTrustFilterParams};
// The filter is a required argument, though each of its members is optional. An empty JSON object
// therefore asks for all grants that have not ended.
pyffi::PyResult<pyffi::Ref> federation_list_trusted_keys(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  if (!args.into(filter_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // A filter that cannot be read stops the call here, so a mistake in it does not turn into a
    // broader listing.
    auto filter = accepted(engine::read_trust_filter(filter_json));
    if (!filter) return pyffi::error_set();
    return json_list(call.wait(ops::list_trusted_keys(call.cell(), std::move(*filter))));
  });
}

// ---------------------------------------------------------------------------
// Goals.

constexpr pyffi::Param kGoalParams[] = {{"goal_json"}};
constexpr pyffi::Signature kPutGoal{"Engine", "halvick_put_goal_json", kGoalParams};
// The goal is decoded as a whole before the operation starts, so a refused one leaves nothing half
// stored. Conflicts with stored data, such as other content under the same goal_id, come back from
// the operation.
pyffi::PyResult<pyffi::Ref> halvick_put_goal_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string goal_json;
  if (!args.into(goal_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto goal = accepted(engine::read_goal(goal_json));
    if (!goal) return pyffi::error_set();
    return none_or_raise(call.wait(ops::put_goal(call.cell(), std::move(*goal))));
  });
}

constexpr pyffi::Param kGoalIdParams[] = {{"goal_id"}};
constexpr pyffi::Signature kGetGoal{"Engine", "halvick_get_goal_json", kGoalIdParams};
pyffi::PyResult<pyffi::Ref> halvick_get_goal_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string goal_id;
  if (!args.into(goal_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The id is checked before the look-up, so a malformed id raises ValueError while a
    // well-formed but unknown one gives None.
    auto id = accepted(engine::read_goal_id(goal_id));
    if (!id) return pyffi::error_set();
    return json_or_none(call.wait(ops::get_goal(call.cell(), *id)));
  });
}

constexpr pyffi::Param kGoalsFilterParams[] = {{"goals_filter_json"}};
constexpr pyffi::Signature kListGoals{"Engine", "halvick_list_goals_json", kGoalsFilterParams};
// Follows the same path as the listing of trusted keys: read the filter, run the operation,
// serialise the rows. Retired goals are left out unless include_retired asks for them.
pyffi::PyResult<pyffi::Ref> halvick_list_goals_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  if (!args.into(filter_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto filter = accepted(engine::read_goals_filter(filter_json));
    if (!filter) return pyffi::error_set();
    return json_list(call.wait(ops::list_goals(call.cell(), std::move(*filter))));
  });
}

constexpr pyffi::Param kRetireParams[] = {{"goal_id"}, {"retired_at_rfc3339"}};
constexpr pyffi::Signature kRetireGoal{"Engine", "halvick_retire_goal_json", kRetireParams};
// The caller gives the retirement time, so it can be recorded for a moment other than the call. A
// later call with another time does not replace the first one.
pyffi::PyResult<pyffi::Ref> halvick_retire_goal_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string goal_id, retired_at_text;
  if (!args.into(goal_id, retired_at_text)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The id is read before the time, so when both are malformed the error speaks of the id.
    auto id = accepted(engine::read_goal_id(goal_id));
    if (!id) return pyffi::error_set();
    // The last argument is the wording used for a refusal. It differs from the "parse" form of the
    // deny-list methods, and Python callers may see it, so treat it as part of the interface.
    auto retired_at = accepted(engine::read_instant(retired_at_text, "retired_at is not valid RFC3339"));
    if (!retired_at) return pyffi::error_set();
    return none_or_raise(call.wait(ops::retire_goal(call.cell(), *id, *retired_at)));
  });
}

}  // namespace
}  // namespace peer_methods_unit

// The entries must agree with the signatures declared above in both name and handler. Handlers
// have one common function type, so a mismatched pair compiles and shows up only when Python calls
// the method.
std::span<const PyMethodDef> peer_methods() {
  using namespace peer_methods_unit;
  // For alias and notes the signature is written twice, once for the table entry and once inside
  // update_peer_text. Both must be the same one, or a bad value would be reported under the other
  // method's parameter name.
  static const PyMethodDef methods[] = {
      engine_method<kAddPeer, add_peer_record_json>(
          "Federation directory: makes a key a managed peer. payload_json: {\"key_id\", \"pubkey_ed25519_base64\",\n"
          "\"identity_type\", \"transport_identity\" (a string, null or left out)}. The key row is created unless the\n"
          "key is known with the same public key; the peer starts untrusted. Adding a live peer again with the same\n"
          "transport identity changes nothing; a soft-removed peer comes back with its metadata reset."),
      engine_method<kRemovePeer, remove_peer_record>(
          "Federation directory: removes a live peer. hard=False marks it removed and keeps its key row;\n"
          "hard=True deletes the key row with it, refused while an attestation names the key."),
      engine_method<kUpdateAlias, &update_peer_text<kUpdateAlias, &ops::update_peer_alias>>(
          "Federation directory: sets a live peer's alias. alias_json: the JSON text of a string, or null to clear "
          "it."),
      engine_method<kUpdateNotes, &update_peer_text<kUpdateNotes, &ops::update_peer_notes>>(
          "Federation directory: sets a live peer's notes. notes_json: the JSON text of a string, or null to clear "
          "them."),
      engine_method<kUpdateTrust, update_peer_trust>(
          "Federation directory: sets a live peer's trust class: 'untrusted', 'trusted', 'restricted' or 'blocked'."),
      engine_method<kUpdatePolicy, update_peer_policy>(
          "Federation directory: sets a live peer's policy blob to any JSON value (JSON null included)."),
      engine_method<kPeerMetadata, peer_metadata_for_json>(
          "Federation directory: a live peer's metadata row as JSON text, or None for a key that is no live peer."),
      engine_method<kBlackholeUpsert, blackhole_upsert>(
          "Federation directory: denies a 16-byte mesh identity until until_iso (RFC 3339), or for good when it\n"
          "is None. A revision overwrites until and reason and keeps hits and added_at."),
      engine_method<kBlackholeRemove, &blackhole_change<&ops::blackhole_remove>>(
          "Federation directory: drops the identity's rule; an identity without one is a silent no-op."),
      engine_method<kBlackholeHit, &blackhole_change<&ops::blackhole_record_hit>>(
          "Federation directory: counts one hit on the identity's rule; an identity without one is a silent no-op."),
      engine_method<kBlackholeList, blackhole_list_json>(
          "Federation directory: every deny-list rule as a JSON array, oldest added_at first; identity_hash is\n"
          "padded base64."),
      engine_method<kBlackholePrune, blackhole_prune_expired_iso>(
          "Federation directory: drops every rule whose until lies before now_iso (RFC 3339) and returns how many.\n"
          "Permanent rules are never pruned."),
      engine_method<kGrantTrust, federation_grant_trust>(
          "Federation directory: writes a trust grant onto a registered key. trust_grant_json: {\"key\",\n"
          "\"trust_type\", \"trust_relationship\", \"trust_domains\" (registry only, non-empty), \"trusted_by\",\n"
          "\"expires_at\"}. Raises ValueError on self-trust, on a registry grant without domains and on an unknown\n"
          "key id."),
      engine_method<kLookupTrust, federation_lookup_trust>(
          "Federation directory: the key's TrustRow as JSON text (ended grants included), or None when no grant "
          "exists."),
      engine_method<kRevokeTrust, federation_revoke_trust>(
          "Federation directory: ends the key's grant now. Idempotent: revoking an already-expired grant, or a key\n"
          "without one, changes nothing."),
      engine_method<kListTrusted, federation_list_trusted_keys>(
          "Federation directory: the grants matching trust_filter_json {\"trust_type\", \"trust_relationship\",\n"
          "\"domain\", \"include_expired\"} (every member optional; include_expired defaults to false), newest\n"
          "first, as a JSON array."),
      engine_method<kPutGoal, halvick_put_goal_json>(
          "Stores a goal. A goal without meta_goal_alignment is refused before any database work; a missing\n"
          "declarer key or other content under a stored goal_id raises ValueError, a backend failure RuntimeError."),
      engine_method<kGetGoal, halvick_get_goal_json>("The goal as JSON text, or None when absent."),
      engine_method<kListGoals, halvick_list_goals_json>(
          "The goals matching goals_filter_json {\"declared_by_key_id\", \"m1_dimension\", \"scope_kind\",\n"
          "\"cohort_id\", \"include_retired\" (default false)}, ordered by (declared_at, goal_id), as a JSON array."),
      engine_method<kRetireGoal, halvick_retire_goal_json>(
          "Retires a goal. Idempotent: a second retirement keeps the first retired_at."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
