/*
 * Builds the plain forms used for walking and hashing the key directory: a provenance link from a
 * key record, an empty delegation graph with its depth limit, and the JSON form a blackhole rule
 * is hashed over. Member names and time formats in that last form feed the hash, so changing one
 * changes the hash of existing rules.
 */
#include "daskor/directory/key_graph.hpp"

#include <algorithm>
#include <utility>

#include "common/encoding.hpp"
#include "daskor/directory/row_hash.hpp"

namespace daskor::directory {

ProvenanceLink key_chain_link_from_record(const KeyRecord& record) {
  ProvenanceLink link;
  link.key_id = record.key_id;
  link.pubkey_ed25519_base64 = record.pubkey_ed25519_base64;
  link.pubkey_ml_dsa_65_base64 = record.pubkey_ml_dsa_65_base64;
  link.identity_type = record.identity_type;
  link.identity_ref = record.identity_ref;
  link.original_content_hash = record.original_content_hash;
  link.scrub_signature_classical = record.scrub_signature_classical;
  link.scrub_signature_pqc = record.scrub_signature_pqc;
  link.scrub_key_id = record.scrub_key_id;
  // The zone suffix is chosen explicitly here, unlike in row_hash_form below, which takes the
  // formatter's default.
  link.scrub_timestamp = common::format_rfc3339(record.scrub_timestamp, common::ZoneSuffix::PlusZero);
  link.is_self_signed = record.scrub_key_id == record.key_id;
  return link;
}

DelegationGraph DelegationGraph::for_walk(std::string root_key, std::uint64_t requested_depth) {
  DelegationGraph graph;
  graph.root_key = std::move(root_key);
  // A request above MAX_DELEGATION_DEPTH is cut to it without an error; a smaller one, zero
  // included, is kept.
  graph.max_depth = std::min(requested_depth, MAX_DELEGATION_DEPTH);
  return graph;
}

common::json::Value serialize_bytes_as_base64(std::span<const std::uint8_t> bytes) {
  return common::json::Value(common::base64_encode(bytes));
}

common::json::Value BlackholeRecord::row_hash_form() const {
  common::json::Object form;
  form.insert_or_assign("identity_hash", serialize_bytes_as_base64(identity_hash));
  // An unset member is left out, not written as null, since a null would give other bytes and so
  // another hash.
  if (until) form.insert_or_assign("until", common::format_rfc3339(*until));
  if (reason) form.insert_or_assign("reason", *reason);
  form.insert_or_assign("added_at", common::format_rfc3339(added_at));
  return common::json::Value(std::move(form));
}

std::string row_hash_blackhole_rule(const BlackholeRecord& rule) { return row_hash_of_value(rule.row_hash_form()); }

}  // namespace daskor::directory
