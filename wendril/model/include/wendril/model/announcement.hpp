// Federation announcements and the accord records that ride on them.
//
// A FederationAnnouncement is the body of a `FederationAnnouncement` envelope:
// a notice to the federation with a priority, a kind, the class of authority
// behind it, an expiry and evidence. One of priority `accord_carrier` speaks
// with the accord's authority: it may carry an accord payload (AccordCarrier)
// and must bear the Ed25519 signatures (AccordSignature) of at least two
// distinct accord holders over its accord-signing bytes. The gate below
// decides that; a refusal (RefusalReason) travels back inside a
// DeliveryRefusalAttestation (delivery.hpp).
//
//   auto ann = read_federation_announcement(envelope.body);
//   if (ann && needs_accord_gate(*ann)) {
//     auto holders = directory.list_accord_holders();   // the runtime's call; a failure judges nothing
//     if (auto refusal = accord_gate(*ann, *holders)) ... // refuse with *refusal
//   }
//
// This system reads announcements and never writes them; AttestationRef (a
// reference a content body may carry) is read the same way. Reading follows
// the envelope's rules (envelope.hpp): members in any order, unknown ones
// dropped, a repeated one refused, a missing required one "missing field
// `x`", the array form of the values in declaration order, one JSON value of
// at most 128 levels with nothing but blanks after it.
//
// Plain values; the functions are pure. Thread-safe as values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/record.hpp"
#include "common/time.hpp"

namespace wendril::model {

enum class FederationPriority : std::uint8_t { informational, advisory, urgent, accord_carrier };
enum class AuthorityClass : std::uint8_t { bootstrap_seed, root_wa, wa_quorum, humanity_accord };

// The seven named kinds, or a free-form one that carries its text.
struct AnnouncementKind {
  enum class Name : std::uint8_t {
    deprecation,
    policy_update,
    mission_update,
    threat_advisory,
    key_rotation,
    pilot_phase_change,
    accord_carrier,
    custom,
  };
  Name name = Name::deprecation;
  std::string custom_text;  // the text of a custom kind; empty otherwise

  friend bool operator==(const AnnouncementKind&, const AnnouncementKind&) = default;
};

// The accord payload of an announcement: opaque bytes and an optional reason.
struct AccordCarrier {
  std::vector<std::uint8_t> payload_bytes;  // JSON: an array of integers 0..255
  std::optional<std::string> rationale;
  friend bool operator==(const AccordCarrier&, const AccordCarrier&) = default;
};

// One accord holder's signature over an announcement's accord-signing bytes.
struct AccordSignature {
  std::string key_id;
  std::string signature_ed25519_base64;  // 64 bytes, RFC 4648 with padding
  friend bool operator==(const AccordSignature&, const AccordSignature&) = default;
};

// A reference to a signed attestation (carried, not acted on).
struct AttestationRef {
  std::string attestation_id;
  std::string signing_key_id;
  friend bool operator==(const AttestationRef&, const AttestationRef&) = default;
};

struct FederationAnnouncement {
  FederationPriority priority = FederationPriority::informational;
  AnnouncementKind kind;
  std::string title;
  std::string body;
  AuthorityClass authority_class = AuthorityClass::bootstrap_seed;
  std::optional<AccordCarrier> accord_payload;
  std::optional<std::string> supersedes;
  common::UtcTime expires_at;
  std::vector<std::string> evidence_refs;          // absent: empty
  std::vector<AccordSignature> accord_signatures;  // absent: empty
  friend bool operator==(const FederationAnnouncement&, const FederationAnnouncement&) = default;
};

// Why the gate refused an accord carrier, or why inbound dispatch refused an
// envelope whose transport answers with a signed refusal (the mesh):
// dispatch_refused, with dispatch's text and its reason name ("no_consumer",
// ...).
struct RefusalReason {
  enum class Kind : std::uint8_t {
    insufficient_accord_signatures,
    invalid_accord_signature,
    no_accord_holders_configured,
    dispatch_refused
  };
  Kind kind = Kind::insufficient_accord_signatures;
  std::uint32_t found = 0;     // insufficient_accord_signatures only
  std::uint32_t required = 0;  // insufficient_accord_signatures only
  std::string detail;          // dispatch_refused only
  std::string reason;          // dispatch_refused only

  friend bool operator==(const RefusalReason&, const RefusalReason&) = default;
};

// One key of the directory's accord holders.
struct AccordHolder {
  std::string key_id;
  std::array<std::uint8_t, 32> ed25519_public_key{};
};

// Distinct holders that must sign an accord carrier validly.
inline constexpr std::uint32_t kRequiredAccordSignatures = 2;

}  // namespace wendril::model

template <>
struct common::json::EnumNames<wendril::model::FederationPriority> {
  using P = wendril::model::FederationPriority;
  static constexpr std::array<std::pair<P, std::string_view>, 4> names{{{P::informational, "informational"},
                                                                        {P::advisory, "advisory"},
                                                                        {P::urgent, "urgent"},
                                                                        {P::accord_carrier, "accord_carrier"}}};
};

template <>
struct common::json::EnumNames<wendril::model::AuthorityClass> {
  using A = wendril::model::AuthorityClass;
  static constexpr std::array<std::pair<A, std::string_view>, 4> names{{{A::bootstrap_seed, "bootstrap_seed"},
                                                                        {A::root_wa, "root_wa"},
                                                                        {A::wa_quorum, "wa_quorum"},
                                                                        {A::humanity_accord, "humanity_accord"}}};
};

namespace wendril::model {

constexpr std::string_view wire_name(FederationPriority p) noexcept { return common::json::enum_name(p); }
constexpr std::string_view wire_name(AuthorityClass a) noexcept { return common::json::enum_name(a); }
// "Informational", "Advisory", "Urgent", "AccordCarrier": how error texts name a priority.
std::string_view variant_name(FederationPriority p) noexcept;
// "deprecation" ... "accord_carrier", "custom".
std::string_view wire_name(AnnouncementKind::Name k) noexcept;

common::json::Result<FederationAnnouncement> read_federation_announcement(std::string_view body_text);

// Whether the accord-carrier gate applies: the priority alone decides.
constexpr bool needs_accord_gate(const FederationAnnouncement& a) noexcept {
  return a.priority == FederationPriority::accord_carrier;
}

// The bytes accord holders sign: every member but `accord_signatures`, laid
// out after the tag "wendril-federation-announcement-accord-v1" with 64-bit
// big-endian lengths and counts; the kind and the payload as compact JSON.
std::vector<std::uint8_t> accord_signing_bytes(const FederationAnnouncement& a);

// The gate over the holders the directory listed (a directory that cannot
// list them judges nothing: its caller does not ask the gate): nullopt to
// pass, else why not. Each distinct holder with a valid signature counts
// once; kRequiredAccordSignatures pass.
std::optional<RefusalReason> accord_gate(const FederationAnnouncement& a, const std::vector<AccordHolder>& holders);

// {"kind":"insufficient_accord_signatures","found":1,"required":2},
// {"kind":"dispatch_refused","detail":"...","reason":"no_consumer"}: members
// in declaration order (the refusal's signing bytes).
std::string refusal_reason_declared_text(const RefusalReason& r);
// The same as a JSON value (its members then in name order: found, kind, required).
common::json::Value refusal_reason_to_value(const RefusalReason& r);
// "InsufficientAccordSignatures { found: 1, required: 2 }", "InvalidAccordSignature",
// "NoAccordHoldersConfigured": the form logs show.
std::string refusal_reason_debug(const RefusalReason& r);

}  // namespace wendril::model
