#pragma once
// The audit client's entry: one per auditable event (a handler action, a
// consent event, a wisdom-based deferral, an identity change), built here and
// handed to the host engine, which canonicalises it for hashing and for
// signing, signs it and chains it into its log. This side computes only the
// SHA-256 of the hashing form.
//
//   auto entry = AuditEntry::now(action_event("speak", "thought-1", "h", true, 12, {}), actor, tenant);
//   host.hash_form(entry.json()) -> entry.set_hash_of(bytes)
//   host.signing_form(entry.json()) -> host.sign(...) -> entry.set_signature(signature)
//   host.record(entry.json()); entry.log_recorded();
//
// Every JSON object is written compactly with its keys in ascending byte
// order. The entry's recorded_at ends in "+00:00", its payload's in "Z"; both
// carry 0, 3, 6 or 9 fraction digits, as few as hold the instant.
//
// Ownership: plain values. Thread-safety: as values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/export.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace vistrel_core::audit {

struct AuditEvent {
  std::string action_type;  // of the entry: "handler_action_speak", "consent_event", ...
  std::string subject_id;
  std::string subject_kind;
  common::json::Object payload;  // without recorded_at, which the entry adds
};

VISTREL_EXPORT AuditEvent action_event(const std::string& action_type, const std::string& thought_id,
                                       const std::string& handler, bool success, std::uint64_t duration_ms,
                                       const std::optional<std::string>& rationale);
VISTREL_EXPORT AuditEvent consent_event(const std::string& event_type, const std::string& stream_id,
                                        const std::string& consent_role, std::optional<std::uint32_t> duration_days);
VISTREL_EXPORT AuditEvent wisdom_based_deferral_event(const std::string& deferral_reason,
                                                      const std::string& deferred_to,
                                                      std::uint64_t deferral_window_seconds);
VISTREL_EXPORT AuditEvent identity_change_event(const std::string& field, const std::string& old_value,
                                                const std::string& new_value, const std::string& operator_signature);

// A fresh random version-4 UUID, hyphenated, lower case.
std::string new_entry_id();

class AuditEntry {
 public:
  // The draft: empty entry_hash, prev_hash and signature, sequence_number 0.
  AuditEntry(AuditEvent event, const std::string& actor_id, const std::string& tenant_id, common::UtcTime at,
             std::string entry_id);
  // The draft of an event happening now, under a fresh entry id.
  VISTREL_EXPORT static AuditEntry now(AuditEvent event, const std::string& actor_id, const std::string& tenant_id);

  VISTREL_EXPORT std::string json() const;
  // entry_hash: the padded standard Base64 of the SHA-256 of `hashing_form`.
  VISTREL_EXPORT void set_hash_of(std::span<const std::uint8_t> hashing_form);
  // signature: the unpadded URL-safe Base64 of the signature.
  VISTREL_EXPORT void set_signature(std::span<const std::uint8_t> signature);

  const std::string& entry_id() const { return entry_id_; }
  const std::string& action_type() const { return action_type_; }
  // DEBUG "VistrelAudit: audit entry recorded" (entry_id, action_type, tenant_id).
  VISTREL_EXPORT void log_recorded() const;

 private:
  std::string entry_id_;
  std::string action_type_;
  std::string tenant_id_;
  common::json::Object entry_;
};

}  // namespace vistrel_core::audit
