// The federation topology from Python: admission of signed organizations,
// memberships and partner records and their histories and feeds; families
// and identity occurrences; binding rooting and provenance chains; the trust
// topology and the delegation graph; and two coordination helpers that need
// no engine.
//
// Failures: a JSON argument that does not decode raises ValueError with its
// decode text before anything is stored; a directory refusal or failure
// raises the federation domain's code (error_mapping.hpp); a rejected binding
// is root_binding's answer, never an exception.

#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.hpp"
#include "daskor/engine/ops/topology.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "frame.hpp"
#include "method_tables.hpp"
#include "verification/threshold.hpp"

namespace daskor::ffi::python {

namespace topology_methods_unit {
namespace {

namespace ops = engine::ops;

// A JSON argument read whole into T; ValueError "<prefix>: <the reader's
// description>" otherwise.
template <class T>
pyffi::PyResult<T> decode_as(std::string_view json_text, std::string_view prefix) {
  auto decoded = common::json::from_text<T>(json_text);
  // The reader's error is an object here, so it is turned into text before the prefix is put in
  // front. The prefix is how the caller learns which argument was bad.
  if (!decoded) return pyffi::raise(PyExc_ValueError, fmt::format("{}: {}", prefix, decoded.error().to_string()));
  return std::move(*decoded);
}

// Chooses the writer at compile time: the engine's list writer if it accepts the type, then its
// single-record writer, then the general JSON writer. This lets history, feed and the graph
// methods share one conversion.
template <class T>
pyffi::PyResult<pyffi::Ref> as_json(const T& value) {
  // The requires test asks only whether the call compiles. If an engine overload disappears, the
  // code still builds and falls through to a later branch, which may write different text, so
  // check the output when changing those overloads.
  if constexpr (requires { engine::records_json(value); })
    return pyffi::to_python(engine::records_json(value));
  else if constexpr (requires { engine::record_json(value); })
    return pyffi::to_python(engine::record_json(value));
  else
    return pyffi::to_python(common::json::to_text(value));
}

template <class T>
pyffi::PyResult<pyffi::Ref> optional_json(const std::optional<T>& value) {
  // A missing record is an ordinary answer and becomes None; as_json is reached only with a value
  // to write.
  if (!value) return pyffi::Ref::none();
  return as_json(*value);
}

// A named function so that map_result can take it as the success step of the admission and put
// methods, whose operations yield no value.
pyffi::PyResult<pyffi::Ref> none() { return pyffi::Ref::none(); }

// None and the empty text: from the start; else an RFC 3339 instant with
// its offset.
pyffi::PyResult<ops::FeedSince> since_bound(const std::optional<std::string>& since_rfc3339) {
  // None gives a default bound without any parsing. Text that is present, even if empty, goes
  // through parse_feed_bound.
  if (!since_rfc3339) return ops::FeedSince();
  auto parsed = engine::parse_feed_bound(*since_rfc3339);
  // Raised here under the argument's own name. feed sees the empty result and returns error_set(),
  // so its list operation is not started.
  if (!parsed) return pyffi::raise(PyExc_ValueError, fmt::format("since_rfc3339 parse: {}", parsed.error()));
  return *parsed;
}

// ---------------------------------------------------------------------------
// Admission of organizations, memberships and partner records.

constexpr pyffi::Param kOrgAdmissionParams[] = {{"signed_json"}, {"key_directory_json"}, {"root_stewards_json"}};

// Organizations and memberships: the signed record, then the key directory,
// then the root stewards, each decoded before the next is looked at.
template <class Signed, auto Member, auto Put>
pyffi::PyResult<pyffi::Ref> admit_org_record(EngineHandle& engine, const pyffi::Args& args,
                                             std::string_view record_name) {
  // These three are filled in the order of kOrgAdmissionParams. All are strings, so a swapped pair
  // would compile and show up only as a decode error about the wrong argument.
  std::string signed_json, key_directory_json, root_stewards_json;
  if (!args.into(signed_json, key_directory_json, root_stewards_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The first argument that fails decides the exception. If signed_json and root_stewards_json
    // are both malformed, the caller hears about the record and learns of the stewards only on the
    // next try.
    auto record = call.decode<Signed>(signed_json, record_name);
    if (!record) return pyffi::error_set();
    auto key_directory = call.decode<std::vector<verification::ThresholdMember>>(key_directory_json, "key_directory");
    if (!key_directory) return pyffi::error_set();
    auto root_stewards = call.decode<std::vector<std::string>>(root_stewards_json, "root_stewards");
    if (!root_stewards) return pyffi::error_set();
    // Member is a pointer to a data member that picks the inner record out of its signed wrapper,
    // and just that part is moved on to Put. The key directory and the stewards are moved as well,
    // so none of the three can be read afterwards.
    auto stored =
        call.wait(Put(call.cell(), std::move((*record).*Member), std::move(*key_directory), std::move(*root_stewards)));
    return map_result(stored, none);
  });
}

constexpr pyffi::Signature kPutOrganization{"Engine", "put_organization", kOrgAdmissionParams};
pyffi::PyResult<pyffi::Ref> put_organization(EngineHandle& engine, const pyffi::Args& args) {
  // The wrapper type, its member and the store operation must belong to the same kind of record.
  // The text at the end is the name handed to the decoder for that record.
  return admit_org_record<groups::SignedOrganization, &groups::SignedOrganization::organization,
                          &ops::put_organization>(engine, args, "SignedOrganization");
}

constexpr pyffi::Signature kPutOrgMembership{"Engine", "put_org_membership", kOrgAdmissionParams};
pyffi::PyResult<pyffi::Ref> put_org_membership(EngineHandle& engine, const pyffi::Args& args) {
  // Same path as put_organization with the membership types; a change to admit_org_record affects
  // both methods.
  return admit_org_record<groups::SignedOrgMembership, &groups::SignedOrgMembership::org_membership,
                          &ops::put_org_membership>(engine, args, "SignedOrgMembership");
}

// Partner records take a steward roster in place of the key directory and root stewards, so they
// have their own function and do not go through admit_org_record.
constexpr pyffi::Param kPartnerRecordParams[] = {{"signed_json"}, {"steward_roster_json"}};
constexpr pyffi::Signature kPutPartnerRecord{"Engine", "put_partner_record", kPartnerRecordParams};
pyffi::PyResult<pyffi::Ref> put_partner_record(EngineHandle& engine, const pyffi::Args& args) {
  std::string signed_json, steward_roster_json;
  if (!args.into(signed_json, steward_roster_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto record = call.decode<groups::SignedPartnerRecord>(signed_json, "SignedPartnerRecord");
    if (!record) return pyffi::error_set();
    // The roster uses the same element type as key_directory above, so both arguments take JSON
    // arrays of the same shape.
    auto roster = call.decode<std::vector<verification::ThresholdMember>>(steward_roster_json, "steward_roster");
    if (!roster) return pyffi::error_set();
    // The whole signed record goes on, not just an inner member as in admit_org_record, because
    // admission counts the steward signatures that travel with it.
    auto stored = call.wait(ops::put_partner_record(call.cell(), std::move(*record), std::move(*roster)));
    return map_result(stored, none);
  });
}

// ---------------------------------------------------------------------------
// Histories by business id and the feeds since an instant.

template <auto List>
pyffi::PyResult<pyffi::Ref> history(EngineHandle& engine, const pyffi::Args& args) {
  // One string key is all this template needs, so it also serves the family and occurrence lists
  // further down. List fixes the operation at compile time, and the signature paired with it in
  // the method table gives the argument its Python name.
  std::string id;
  if (!args.into(id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto rows = call.wait(List(call.cell(), std::move(id)));
    // No rows is still a list, so as_json writes it and the caller does not get None.
    return map_result(rows, [](const auto& list) { return as_json(list); });
  });
}

// The two id tables differ in the keyword shown to Python; the code behind them is the same
// history template.
constexpr pyffi::Param kOrgIdParams[] = {{"org_id"}};
constexpr pyffi::Param kLicenseIdParams[] = {{"license_id"}};
constexpr pyffi::Signature kOrganizationsFor{"Engine", "list_organizations_for", kOrgIdParams};
constexpr pyffi::Signature kOrgMembershipsFor{"Engine", "list_org_memberships_for", kOrgIdParams};
constexpr pyffi::Signature kPartnerRecordsFor{"Engine", "list_partner_records_for", kLicenseIdParams};

template <auto List>
pyffi::PyResult<pyffi::Ref> feed(EngineHandle& engine, const pyffi::Args& args) {
  std::optional<std::string> since_rfc3339;
  // Unsigned and 32 bits wide, so the largest page that can be asked for is 4294967295 rows.
  std::uint32_t limit = 0;
  if (!args.into(since_rfc3339, limit)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The bound is settled before the read starts, so a malformed instant raises ValueError
    // without a query.
    auto since = since_bound(since_rfc3339);
    if (!since) return pyffi::error_set();
    // The bound is exclusive, and a page is completed with rows that share its last asserted_at.
    // With limit 2 and rows at times 1, 2, 2 and 3, the page holds three rows; asking again since
    // 2 then gives the row at 3. Cutting at exactly two rows would lose the second row at time 2.
    auto rows = call.wait(List(call.cell(), *since, limit));
    return map_result(rows, [](const auto& list) { return as_json(list); });
  });
}

// Shared by the four feeds below, so they page in the same way and a change here reaches them all.
constexpr pyffi::Param kFeedParams[] = {{"since_rfc3339"}, {"limit"}};
constexpr pyffi::Signature kOrganizationsSince{"Engine", "list_organizations_since", kFeedParams};
constexpr pyffi::Signature kOrgMembershipsSince{"Engine", "list_org_memberships_since", kFeedParams};
constexpr pyffi::Signature kPartnerRecordsSince{"Engine", "list_partner_records_since", kFeedParams};
constexpr pyffi::Signature kSignedPartnerRecordsSince{"Engine", "list_signed_partner_records_since", kFeedParams};

// ---------------------------------------------------------------------------
// Families and identity occurrences.

// A record the host hands in as JSON, decoded by `Decode` ("<prefix>: <the
// reader's text>" otherwise) and stored by `Put`.
template <auto Decode, auto Put>
pyffi::PyResult<pyffi::Ref> put_record(EngineHandle& engine, const pyffi::Args& args, std::string_view prefix) {
  std::string payload_json;
  if (!args.into(payload_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Decode is a template argument, so the family and occurrence readers share this path. It
    // returns the record or an error text, and the record is stored only after that test.
    auto record = Decode(payload_json);
    if (!record) return pyffi::raise(PyExc_ValueError, fmt::format("{}: {}", prefix, record.error()));
    // The store result is used straight away and carries no value: a refusal is raised, success
    // becomes None.
    return map_result(call.wait(Put(call.cell(), std::move(*record))), none);
  });
}

// One record by its key: its JSON, or None.
template <auto Lookup>
pyffi::PyResult<pyffi::Ref> lookup(EngineHandle& engine, const pyffi::Args& args) {
  // Holds whichever key the paired signature names: a family's key id or an occurrence's key id.
  std::string key;
  if (!args.into(key)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto found = call.wait(Lookup(call.cell(), std::move(key)));
    // A failed read raises, while a read that found nothing gives None. Callers must test for None
    // before parsing the JSON.
    return map_result(found, [](const auto& record) { return optional_json(record); });
  });
}

// Used by both put methods of this section, so the keyword payload_json is the same for a family
// and an occurrence.
constexpr pyffi::Param kPayloadParams[] = {{"payload_json"}};

constexpr pyffi::Signature kPutFamily{"Engine", "put_family_json", kPayloadParams};
pyffi::PyResult<pyffi::Ref> put_family_json(EngineHandle& engine, const pyffi::Args& args) {
  // This thin wrapper exists to supply the error prefix. Table entries take functions of just
  // engine and args, so put_record with its third parameter cannot be registered directly, while
  // lookup, history and feed can.
  return put_record<&engine::family_from_json, &ops::put_family>(engine, args, "family decode");
}

constexpr pyffi::Param kFamilyKeyParams[] = {{"family_key_id"}};
// No function of its own follows: the method table pairs this signature with the lookup template.
constexpr pyffi::Signature kLookupFamily{"Engine", "lookup_family_json", kFamilyKeyParams};

constexpr pyffi::Param kMemberParams[] = {{"member_identity_key_id"}};
// Answered through history, because the shape is the same: one key in, a JSON array out. The key
// names a member, and the rows are the families that list it.
constexpr pyffi::Signature kFamiliesForMember{"Engine", "list_families_for_member_json", kMemberParams};

constexpr pyffi::Signature kPutOccurrence{"Engine", "put_identity_occurrence_json", kPayloadParams};
pyffi::PyResult<pyffi::Ref> put_identity_occurrence_json(EngineHandle& engine, const pyffi::Args& args) {
  // The prefix tells a malformed occurrence apart from a malformed family, since both arrive under
  // the same argument name.
  return put_record<&engine::occurrence_from_json, &ops::put_identity_occurrence>(engine, args,
                                                                                  "identity_occurrence decode");
}

constexpr pyffi::Param kIdentityParams[] = {{"identity_key_id"}};
constexpr pyffi::Signature kOccurrencesFor{"Engine", "list_identity_occurrences_for_json", kIdentityParams};

constexpr pyffi::Param kOccurrenceParams[] = {{"occurrence_key_id"}};
// Goes from an occurrence back to its identity through the lookup template, so it gives one record
// or None, where the list above gives an array.
constexpr pyffi::Signature kIdentityForOccurrence{"Engine", "lookup_identity_for_occurrence_json", kOccurrenceParams};

// ---------------------------------------------------------------------------
// Rooting, provenance and the graphs.

constexpr pyffi::Param kRootBindingParams[] = {{"key_id"}, {"claimed_pubkey_ed25519_base64"}};
constexpr pyffi::Signature kRootBinding{"Engine", "root_binding", kRootBindingParams};
// Unlike its neighbours, this method has no failure branch after the wait: the operation returns a
// verdict, not a result that may hold an error. Python callers must read the "verdict" field,
// because a normal return does not mean that the binding was confirmed.
pyffi::PyResult<pyffi::Ref> root_binding(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id, claimed;
  if (!args.into(key_id, claimed)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The claimed key is passed on as the base64 text it came as. It is not decoded here, so there
    // is no ValueError for its form at this point.
    auto verdict = call.wait(ops::root_binding(call.cell(), std::move(key_id), std::move(claimed)));
    // Confirmed and rejected verdicts take the same writer, which keeps a rejection an ordinary
    // return value.
    return pyffi::to_python(engine::rooting_verdict_json(verdict));
  });
}

constexpr pyffi::Param kKeyIdParams[] = {{"key_id"}};
constexpr pyffi::Signature kProvenanceChain{"Engine", "provenance_chain", kKeyIdParams};
pyffi::PyResult<pyffi::Ref> provenance_chain(EngineHandle& engine, const pyffi::Args& args) {
  std::string key_id;
  if (!args.into(key_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto chain = call.wait(ops::provenance_chain(call.cell(), std::move(key_id)));
    // This does not go through map_result: the failure is raised as the query error type, with the
    // method's name in front of the message. Switching to map_result would change the exception
    // that callers catch.
    if (!chain) return vistrel_query_error().raise(fmt::format("provenance_chain: {}", chain.error().message()));
    return as_json(*chain);
  });
}

// The method's depth is capped at 16 levels: a max_depth of 3 gives at most 3 levels, and 40 gives
// at most 16. The number is passed to the operation as received, so the cap is not applied in this
// function.
constexpr pyffi::Param kGraphParams[] = {{"from_key"}, {"max_depth"}};
constexpr pyffi::Signature kDelegatesToGraph{"Engine", "delegates_to_graph", kGraphParams};
pyffi::PyResult<pyffi::Ref> delegates_to_graph(EngineHandle& engine, const pyffi::Args& args) {
  std::string from_key;
  std::uint64_t max_depth = 0;
  if (!args.into(from_key, max_depth)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto graph = call.wait(ops::delegates_to_graph(call.cell(), std::move(from_key), max_depth));
    // The graph is a value even when nothing is reachable, so there is no None case.
    return map_result(graph, [](const auto& g) { return as_json(g); });
  });
}

// The whole query is one JSON object, so a new filter field needs no change to this signature.
constexpr pyffi::Param kFilterParams[] = {{"filter_json"}};
constexpr pyffi::Signature kDirectoryQuery{"Engine", "federation_directory_query", kFilterParams};
pyffi::PyResult<pyffi::Ref> federation_directory_query(EngineHandle& engine, const pyffi::Args& args) {
  std::string filter_json;
  if (!args.into(filter_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Uses decode_as to put its own prefix on the error. The filter is complete before the query
    // starts, and it is then moved into the call.
    auto filter = decode_as<read::FederationDirectoryFilter>(filter_json, "FederationDirectoryFilter decode");
    if (!filter) return pyffi::error_set();
    auto topology = call.wait(ops::federation_directory_query(call.cell(), std::move(*filter)));
    // Refusals by the query itself are raised here through the shared mapping, apart from the
    // ValueError for text that did not decode.
    return map_result(topology, [](const auto& t) { return as_json(t); });
  });
}

// ---------------------------------------------------------------------------
// Coordination helpers: no engine, no storage.

constexpr pyffi::Signature kCoordConstants{"Engine", "verify_coord_constants_json", {}};
// Registered as a static method, so the first parameter is a bare PyObject pointer and not an
// engine handle. Neither parameter is used, and no frame is opened because there is no engine work
// to wait for.
pyffi::PyResult<pyffi::Ref> verify_coord_constants_json(PyObject*, const pyffi::Args&) {
  // The keys in byte order, the text compact.
  std::string out;
  // The writer appends to out, so out has to be declared first and is complete only after
  // end_object.
  common::json::Writer w(out);
  w.begin_object();
  // The writer is given the keys in the order they should appear, so a new key has to be inserted
  // at its sorted place. For example, "regions" comes before "revocation_cache_ttl_secs" because g
  // sorts before v.
  w.key("bounded_staleness_secs");
  w.unsigned_integer(300);
  w.key("n_regions");
  // Must equal the number of names in the regions array below, now three; the two are written
  // separately and have to be changed together.
  w.unsigned_integer(3);
  w.key("quorum_write_threshold");
  // Two of three is a majority: any two write quorums share at least one region, since 2 + 2 is
  // more than 3. Adding regions without raising this number would break that overlap.
  w.unsigned_integer(2);
  w.key("regions");
  w.begin_array();
  // The sorting rule covers the keys only; the array keeps the order given here.
  for (std::string_view region : {"us", "eu", "apac"}) w.string(region);
  w.end_array();
  w.key("revocation_cache_ttl_secs");
  w.unsigned_integer(30);
  w.key("tau_normal_secs");
  w.unsigned_integer(60);
  w.key("tau_partial_secs");
  // The same number as bounded_staleness_secs above, but a separate literal, so changing one does
  // not change the other.
  w.unsigned_integer(300);
  w.end_object();
  return pyffi::to_python(out);
}

constexpr pyffi::Param kBallotParams[] = {{"a_json"}, {"b_json"}};
constexpr pyffi::Signature kCompareBallots{"Engine", "verify_coord_compare_for_merge", kBallotParams};
// Also static and without a frame. Both ballots come from the arguments and nothing is stored, so
// it can be called without an engine.
pyffi::PyResult<pyffi::Ref> verify_coord_compare_for_merge(PyObject*, const pyffi::Args& args) {
  std::string a_json, b_json;
  if (!args.into(a_json, b_json)) return pyffi::error_set();
  // The first ballot is decoded and tested before the second, so when both are malformed the error
  // names a_json.
  auto a = decode_as<verification::WireBallot>(a_json, "a_json decode");
  if (!a) return pyffi::error_set();
  auto b = decode_as<verification::WireBallot>(b_json, "b_json decode");
  if (!b) return pyffi::error_set();
  // A later criterion counts only when the earlier ones tie. With weights 3 and 2 the answer is
  // -1, whatever the timestamps. With equal weights and a later timestamp in b it is 1. With both
  // equal, the smaller hash wins. Swapping the arguments flips the sign.
  return pyffi::to_python(verification::compare_ballots_for_merge(*a, *b));
}

}  // namespace
}  // namespace topology_methods_unit

std::span<const PyMethodDef> topology_methods() {
  using namespace topology_methods_unit;
  // Static storage keeps the entries alive behind the returned span. Signatures and template
  // arguments are matched by hand: history accepts any list operation that takes one string, so a
  // wrong pairing would compile and return another kind of row under this name. The last two
  // entries use the static form, as their functions take no engine.
  static const PyMethodDef methods[] = {
      engine_method<kPutOrganization, put_organization>(
          "Admits a SignedOrganization (JSON) whose attester is a root steward or an org_admin of the\n"
          "organization by a chain of memberships signed up to one, its own signature checked against\n"
          "key_directory_json (array of ThresholdMember); root_stewards_json is an array of key ids.\n"
          "A stored attestation_id is left as it was. Returns None."),
      engine_method<kPutOrgMembership, put_org_membership>(
          "Admits a SignedOrgMembership (JSON) under the same role authority as put_organization.\n"
          "Returns None."),
      engine_method<kPutPartnerRecord, put_partner_record>(
          "Admits a SignedPartnerRecord (JSON) on a quorum of its steward signatures by the founders of\n"
          "steward_roster_json, with sorted set-valued envelope arrays and a revision above every\n"
          "stored one of its license. Returns None."),
      engine_method<kOrganizationsFor, history<&ops::list_organizations_for>>(
          "Every stored Organization of org_id, withdrawn and superseded ones included, by\n"
          "attestation_id: a JSON array."),
      engine_method<kOrgMembershipsFor, history<&ops::list_org_memberships_for>>(
          "Every stored OrgMembership of org_id (all users), by attestation_id: a JSON array."),
      engine_method<kPartnerRecordsFor, history<&ops::list_partner_records_for>>(
          "Every stored PartnerRecord of license_id, by attestation_id: a JSON array."),
      engine_method<kOrganizationsSince, feed<&ops::list_organizations_since>>(
          "Organizations asserted after since_rfc3339 (None or \"\": from the start), by asserted_at\n"
          "then attestation_id, at most limit of them (a page is completed with the rows sharing its\n"
          "last asserted_at): a JSON array."),
      engine_method<kOrgMembershipsSince, feed<&ops::list_org_memberships_since>>(
          "Memberships asserted after since_rfc3339, as list_organizations_since: a JSON array."),
      engine_method<kPartnerRecordsSince, feed<&ops::list_partner_records_since>>(
          "Partner records asserted after since_rfc3339, as list_organizations_since: a JSON array."),
      engine_method<kSignedPartnerRecordsSince, feed<&ops::list_signed_partner_records_since>>(
          "Partner records with the steward signatures and threshold that admitted them, as\n"
          "list_organizations_since: a JSON array of SignedPartnerRecord."),
      engine_method<kPutFamily, put_family_json>(
          "Stores a Family (JSON) once; its consensus_protocol must be a known form and its row hash is\n"
          "computed here. The roster is not signature-checked here. Returns None."),
      engine_method<kLookupFamily, lookup<&ops::lookup_family>>("The Family of family_key_id as JSON, or None."),
      engine_method<kFamiliesForMember, history<&ops::list_families_for_member>>(
          "The families whose roster names member_identity_key_id, by family_key_id: a JSON array."),
      engine_method<kPutOccurrence, put_identity_occurrence_json>(
          "Stores an IdentityOccurrence (JSON): both keys registered, a known device_class, well-formed\n"
          "encryption keys. The binding is not signature-checked here. Returns None."),
      engine_method<kOccurrencesFor, history<&ops::list_identity_occurrences_for>>(
          "The occurrences bound to identity_key_id, by occurrence_key_id: a JSON array."),
      engine_method<kIdentityForOccurrence, lookup<&ops::lookup_identity_for_occurrence>>(
          "The occurrence binding occurrence_key_id as JSON (its first binding), or None."),
      engine_method<kRootBinding, root_binding>(
          "Whether the directory holds key_id with exactly this Ed25519 key (base64 text) and roots it,\n"
          "signer by signer, in a self-signed steward key, every registration's signature verified\n"
          "over its envelope's canonical bytes. JSON {\"verdict\": \"confirmed\", \"chain\"} or\n"
          "{\"verdict\": \"rejected\", \"reason\", ...}; never raises for a rejection."),
      engine_method<kProvenanceChain, provenance_chain>(
          "The registration rows from key_id to its self-signed root, unjudged: JSON ProvenanceChain.\n"
          "VistrelQueryError \"provenance_chain: <rejection kind>\" when no chain can be read."),
      engine_method<kDelegatesToGraph, delegates_to_graph>(
          "The delegates_to attestations reachable from from_key, breadth first, at most\n"
          "min(max_depth, 16) levels; withdrawals are attached to their edges, not applied.\n"
          "JSON DelegationGraph."),
      engine_method<kDirectoryQuery, federation_directory_query>(
          "Who scores whom for a FederationDirectoryFilter (JSON; granter_key or grantee_key required):\n"
          "JSON TrustTopology of nodes and aggregated edges (direct, delegated, or adversarial when\n"
          "withdrawn and include_revoked)."),
      pyffi::static_method_def<kCoordConstants, verify_coord_constants_json>(
          "The revocation coordination constants as a compact JSON object."),
      pyffi::static_method_def<kCompareBallots, verify_coord_compare_for_merge>(
          "Orders two WireBallot (JSON) for a merge: higher quorum_weight, then later signed_timestamp,\n"
          "then the byte-wise smaller canonical_bytes_hash first. -1 when a wins, 1 when b wins, 0 when\n"
          "equal."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
