/*
 * Builds audit events and wraps them in an entry whose JSON goes to the host. Four free functions
 * each shape one kind of event into a payload and a subject; the AuditEntry constructor stamps the
 * time and lays out every member, with the hash and signature still empty. The setters then
 * replace those two values in the same JSON object, so json() must be called again after each of
 * them to see the change.
 */
#include "vistrel_core/audit/entry.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sha.hpp"

namespace vistrel_core::audit {

namespace {

using common::json::Object;
using common::json::Value;

constexpr std::string_view kTarget = "vistrel_core::audit";

}  // namespace

// The action type appears twice: bare in the payload, and with a prefix as the entry's own type,
// so "speak" becomes "handler_action_speak".
AuditEvent action_event(const std::string& action_type, const std::string& thought_id, const std::string& handler,
                        bool success, std::uint64_t duration_ms, const std::optional<std::string>& rationale) {
  Object payload{{"kind", "action"},   {"action_type", action_type}, {"thought_id", thought_id},
                 {"handler", handler}, {"success", success},         {"duration_ms", duration_ms}};
  // With nullopt the key is left out altogether, not written as null, so the hashed bytes differ
  // from those of an empty rationale, which is written as "".
  if (rationale) payload.insert_or_assign("rationale", *rationale);
  return {fmt::format("handler_action_{}", action_type), thought_id, "thought", std::move(payload)};
}

AuditEvent consent_event(const std::string& event_type, const std::string& stream_id,
                         const std::string& consent_role, std::optional<std::uint32_t> duration_days) {
  Object payload{
      {"kind", "consent_event"}, {"event_type", event_type}, {"stream_id", stream_id}, {"consent_role", consent_role}};
  // A duration of 0 is still written; only nullopt drops the key.
  if (duration_days) payload.insert_or_assign("duration_days", *duration_days);
  return {"consent_event", stream_id, "stream", std::move(payload)};
}

AuditEvent wisdom_based_deferral_event(const std::string& deferral_reason, const std::string& deferred_to,
                                       std::uint64_t deferral_window_seconds) {
  Object payload{{"kind", "wisdom_based_deferral"},
                 {"deferral_reason", deferral_reason},
                 {"deferred_to", deferred_to},
                 {"deferral_window_seconds", deferral_window_seconds}};
  // The subject id is the fixed text "wbd", so all deferral entries share one subject and differ
  // in their payloads.
  return {"wisdom_based_deferral", "wbd", "thought", std::move(payload)};
}

AuditEvent identity_change_event(const std::string& field, const std::string& old_value, const std::string& new_value,
                                 const std::string& operator_signature) {
  Object payload{{"kind", "identity_change"},
                 {"field", field},
                 {"old", old_value},
                 {"new", new_value},
                 {"operator_signature", operator_signature}};
  return {"identity_change", field, "identity_field", std::move(payload)};
}

std::string new_entry_id() {
  auto bytes = crypto::random_bytes(16);
  // A failed or short read throws, so no entry gets a partly filled id. The size check also guards
  // the copy below, which writes as many bytes as it was given.
  if (!bytes || bytes->size() != 16) throw std::runtime_error("no random bytes for an audit entry id");
  common::Uuid id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  // The high four bits become the version, 4, and the low four stay random: 0xAB turns into 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the UUID variant, leaving six random bits: 0xFF turns into
  // 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return common::to_string(id);
}

// The event's action type is moved out in the initializer list, so the body has to read
// action_type_ and not the event.
AuditEntry::AuditEntry(AuditEvent event, const std::string& actor_id, const std::string& tenant_id,
                       common::UtcTime at, std::string entry_id)
    : entry_id_(std::move(entry_id)), action_type_(std::move(event.action_type)), tenant_id_(tenant_id) {
  // Must happen before the payload is moved into the entry below. A recorded_at already in the
  // payload is overwritten, so both timestamps come from the same instant and differ only in their
  // suffix.
  event.payload.insert_or_assign("recorded_at", common::format_rfc3339(at, common::ZoneSuffix::Z));
  entry_ = Object{{"action_type", action_type_},
                  {"actor_id", actor_id},
                  {"entry_hash", ""},
                  {"entry_id", entry_id_},
                  {"payload", Value(std::move(event.payload))},
                  {"prev_hash", ""},
                  {"recorded_at", common::format_rfc3339(at, common::ZoneSuffix::PlusZero)},
                  {"sequence_number", 0},
                  {"signature", ""},
                  {"subject_id", std::move(event.subject_id)},
                  {"subject_kind", std::move(event.subject_kind)},
                  {"tenant_id", tenant_id}};
}

AuditEntry AuditEntry::now(AuditEvent event, const std::string& actor_id, const std::string& tenant_id) {
  return AuditEntry(std::move(event), actor_id, tenant_id, common::utc_now(), new_entry_id());
}

// A snapshot of the present state; a text taken earlier does not follow later setters.
std::string AuditEntry::json() const { return common::json::to_string(Value(entry_)); }

void AuditEntry::set_hash_of(std::span<const std::uint8_t> hashing_form) {
  // Hashes the bytes as given, not this entry's own JSON, so the caller must pass the canonical
  // form the host returned. 32 digest bytes become 44 characters, padding included.
  entry_.insert_or_assign("entry_hash", common::base64_encode(crypto::sha256(hashing_form)));
}

void AuditEntry::set_signature(std::span<const std::uint8_t> signature) {
  // A different alphabet from entry_hash, and no padding: a 64-byte signature takes 86 characters
  // instead of 88.
  entry_.insert_or_assign("signature", common::base64url_encode_nopad(signature));
}

// Logs identifiers only, leaving out the payload and the actor. It changes nothing in the entry,
// and the caller decides when recording has succeeded.
void AuditEntry::log_recorded() const {
  VLOG_DEBUG(kTarget, {{"entry_id", entry_id_}, {"action_type", action_type_}, {"tenant_id", tenant_id_}},
             "VistrelAudit: audit entry recorded");
}

}  // namespace vistrel_core::audit
