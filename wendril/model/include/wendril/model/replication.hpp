// The messages of federation replication and the binary frame that carries
// one between peers. In one round two peers compare what they hold of one
// record kind (EnvelopeKind) and hand each other what the other lacks:
// `summary` lists the sender's records, `diff` answers with the advertised
// hashes it lacks, `fetch` asks for records by hash, `deliver` carries the
// envelope bytes asked for.
//
//   auto frame = encode_replication_frame(msg, frame_version_of(kind_of(msg)));
//   auto [version, back] = *decode_replication_frame(frame);
//
// JSON form (the frame's text): {"type":...,"kind":...,<list>} compact, the
// list member "refs", "want" or "envelopes" (a summary may add "pages"); hashes and envelopes as arrays
// of integers 0..255; a ref {"envelope_hash":[...],"seq":n}.
// Frame: the ASCII magic "QSYN", the wire-protocol version byte (1 for the
// ten kinds "key" to "location_proof", 2 for "organization",
// "org_membership" and "partner_record"), then the JSON text; the transport
// delimits it. Decoding refuses a short frame, a wrong magic, an unknown
// version and a version that does not match the message's kind.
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
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/record.hpp"
#include "wendril/model/envelope.hpp"

namespace wendril::model {

enum class EnvelopeKind : std::uint8_t {
  key,
  attestation,
  revocation,
  identity_occurrence,
  family,
  community,
  identity_occurrence_revocation,
  family_membership_revocation,
  community_membership_revocation,
  location_proof,
  organization,
  org_membership,
  partner_record,
};

}  // namespace wendril::model

template <>
struct common::json::EnumNames<wendril::model::EnvelopeKind> {
  using K = wendril::model::EnvelopeKind;
  static constexpr std::array<std::pair<K, std::string_view>, 13> names{{
      {K::key, "key"},
      {K::attestation, "attestation"},
      {K::revocation, "revocation"},
      {K::identity_occurrence, "identity_occurrence"},
      {K::family, "family"},
      {K::community, "community"},
      {K::identity_occurrence_revocation, "identity_occurrence_revocation"},
      {K::family_membership_revocation, "family_membership_revocation"},
      {K::community_membership_revocation, "community_membership_revocation"},
      {K::location_proof, "location_proof"},
      {K::organization, "organization"},
      {K::org_membership, "org_membership"},
      {K::partner_record, "partner_record"},
  }};
};

namespace wendril::model {

constexpr std::string_view wire_name(EnvelopeKind k) noexcept { return common::json::enum_name(k); }
constexpr std::optional<EnvelopeKind> envelope_kind_from_wire_name(std::string_view name) noexcept {
  return common::json::enum_from_name<EnvelopeKind>(name);
}
// 1 for the kinds of the first wire-protocol version, 2 for the three later ones.
constexpr std::uint8_t frame_version_of(EnvelopeKind k) noexcept { return k >= EnvelopeKind::organization ? 2 : 1; }

struct EnvelopeRef {
  Digest32 envelope_hash{};  // SHA-256 of the record's envelope bytes
  std::uint64_t seq = 0;     // the advertiser's; plays no part in what is missing
  friend bool operator==(const EnvelopeRef&, const EnvelopeRef&) = default;
};

// What opens a paged exchange: the sender's records split into 2^bits
// pages by the leading bits of their hashes, one digest per page (0 for an
// empty page), and how many pages of refs the sender follows it with. A
// summary without it is one page of refs. `answer` marks the digests a side
// sends back to the peer's ("answer":true, left out when false): digests that
// open an exchange always get an answer, an answer never does, so no two
// sides can answer each other's digests for ever. A sender that leaves the
// mark out (an earlier release) is read as opening.
struct SummaryPages {
  std::uint8_t bits = 0;
  std::vector<std::uint64_t> digests;
  std::uint32_t ref_pages = 0;
  bool answer = false;
  friend bool operator==(const SummaryPages&, const SummaryPages&) = default;
};

struct SummaryMessage {
  EnvelopeKind kind = EnvelopeKind::key;
  std::vector<EnvelopeRef> refs;
  // "pages": {"bits":n,"digests":[...],"ref_pages":n[,"answer":true]}, left out when none
  std::optional<SummaryPages> pages;
  friend bool operator==(const SummaryMessage&, const SummaryMessage&) = default;
};
struct DiffMessage {
  EnvelopeKind kind = EnvelopeKind::key;
  std::vector<Digest32> want;
  friend bool operator==(const DiffMessage&, const DiffMessage&) = default;
};
struct FetchMessage {
  EnvelopeKind kind = EnvelopeKind::key;
  std::vector<Digest32> want;
  friend bool operator==(const FetchMessage&, const FetchMessage&) = default;
};
struct DeliverMessage {
  EnvelopeKind kind = EnvelopeKind::key;
  std::vector<std::vector<std::uint8_t>> envelopes;
  friend bool operator==(const DeliverMessage&, const DeliverMessage&) = default;
};

using ReplicationMessage = std::variant<SummaryMessage, DiffMessage, FetchMessage, DeliverMessage>;

EnvelopeKind kind_of(const ReplicationMessage& m) noexcept;

namespace replication_wire_error {
struct UnknownVersion {
  static constexpr std::string_view kind = "replication_unknown_version";
  std::uint8_t version = 0;
  std::string message() const;  // "unknown replication wire-protocol version: 0x3"
};
struct Decode {
  static constexpr std::string_view kind = "replication_decode";
  std::string detail;
  std::string message() const;  // "replication message decode failed: {}"
};
}  // namespace replication_wire_error

class ReplicationWireError
    : public common::ErrorCases<replication_wire_error::UnknownVersion, replication_wire_error::Decode> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

inline constexpr std::string_view kReplicationFrameMagic = "QSYN";

// The compact JSON text; cannot fail.
std::string serialize_replication_message(const ReplicationMessage& m);
std::vector<std::uint8_t> encode_replication_frame(const ReplicationMessage& m, std::uint8_t version);

struct DecodedFrame {
  std::uint8_t version = 0;
  ReplicationMessage message;
};
tl::expected<DecodedFrame, ReplicationWireError> decode_replication_frame(std::span<const std::uint8_t> frame);

}  // namespace wendril::model
