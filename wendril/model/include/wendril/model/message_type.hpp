// What an envelope carries: the 26 kinds of message between peers, and the
// envelope format's one schema version.
//
//   MessageType t = MessageType::InlineText;
//   wire_name(t);                          // "InlineText"
//   message_type_from_wire_name("Withdraws");  // MessageType::Withdraws
//   ordinal(t);                            // 22
//
// The wire name is the variant's own name, byte for byte; it is what the
// envelope's `message_type` member, the outbound queue's column and the
// metric labels hold. The ordinal (the position below, counted from 0) is
// part of the contract too: ordinal() hands it out, and an unknown name's
// error lists the wire names in this order; so the order never changes and
// new kinds are only ever appended. The probe-pattern detector buckets by
// kind, not by ordinal: its table names each kind it counts apart.
//
// Plain enumerations; thread-safe as values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/record.hpp"

namespace wendril::model {

enum class MessageType : std::uint8_t {
  AccordEventsBatch,
  BuildManifestPublication,
  DSARRequest,
  DSARResponse,
  AttestationGossip,
  PublicKeyRegistration,
  FederationKeyDirectoryQuery,
  ContributionSubmit,
  VoteCast,
  ExpertiseAttestationPublish,
  ModerationEventPublish,
  SlashingAttestationPublish,
  ReconsiderationRequest,
  DeferralRequest,
  DeferralResponse,
  FederationAnnouncement,
  DeliveryAttestation,
  DeliveryRefusalAttestation,
  ContentFetch,
  ContentBody,
  ContentMiss,
  StewardDirective,
  InlineText,
  GoalDeclaration,
  GoalRetirement,
  Withdraws,
};

inline constexpr std::size_t kMessageTypeCount = 26;

// The version of the envelope format. Inside the envelope it is written
// "v1_0_0"; outside it (the queue's column, the Python module's list) the
// same version reads "1.0.0" (kSchemaVersionText). The two spellings are not
// interchangeable.
enum class SchemaVersion : std::uint8_t { v1_0_0 };

inline constexpr std::string_view kSchemaVersionText = "1.0.0";

}  // namespace wendril::model

template <>
struct common::json::EnumNames<wendril::model::MessageType> {
  using M = wendril::model::MessageType;
  static constexpr std::array<std::pair<M, std::string_view>, wendril::model::kMessageTypeCount> names{{
      {M::AccordEventsBatch, "AccordEventsBatch"},
      {M::BuildManifestPublication, "BuildManifestPublication"},
      {M::DSARRequest, "DSARRequest"},
      {M::DSARResponse, "DSARResponse"},
      {M::AttestationGossip, "AttestationGossip"},
      {M::PublicKeyRegistration, "PublicKeyRegistration"},
      {M::FederationKeyDirectoryQuery, "FederationKeyDirectoryQuery"},
      {M::ContributionSubmit, "ContributionSubmit"},
      {M::VoteCast, "VoteCast"},
      {M::ExpertiseAttestationPublish, "ExpertiseAttestationPublish"},
      {M::ModerationEventPublish, "ModerationEventPublish"},
      {M::SlashingAttestationPublish, "SlashingAttestationPublish"},
      {M::ReconsiderationRequest, "ReconsiderationRequest"},
      {M::DeferralRequest, "DeferralRequest"},
      {M::DeferralResponse, "DeferralResponse"},
      {M::FederationAnnouncement, "FederationAnnouncement"},
      {M::DeliveryAttestation, "DeliveryAttestation"},
      {M::DeliveryRefusalAttestation, "DeliveryRefusalAttestation"},
      {M::ContentFetch, "ContentFetch"},
      {M::ContentBody, "ContentBody"},
      {M::ContentMiss, "ContentMiss"},
      {M::StewardDirective, "StewardDirective"},
      {M::InlineText, "InlineText"},
      {M::GoalDeclaration, "GoalDeclaration"},
      {M::GoalRetirement, "GoalRetirement"},
      {M::Withdraws, "Withdraws"},
  }};
};

template <>
struct common::json::EnumNames<wendril::model::SchemaVersion> {
  static constexpr std::array<std::pair<wendril::model::SchemaVersion, std::string_view>, 1> names{
      {{wendril::model::SchemaVersion::v1_0_0, "v1_0_0"}}};
};

namespace wendril::model {

constexpr std::string_view wire_name(MessageType t) noexcept { return common::json::enum_name(t); }

// Exact, case-sensitive match of a wire name; nullopt for any other text.
constexpr std::optional<MessageType> message_type_from_wire_name(std::string_view name) noexcept {
  return common::json::enum_from_name<MessageType>(name);
}

constexpr std::size_t ordinal(MessageType t) noexcept { return static_cast<std::size_t>(t); }

}  // namespace wendril::model
