// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/groups/content_probe.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"

// These are explicit instantiation definitions, the counterpart of the extern declarations in the
// headers. A record declared extern there but not listed here can fail at link time with undefined
// symbols, and listing it a second time anywhere in the program breaks the one-definition rule.
template struct common::json::RecordCodec<daskor::groups::KindProbe>;
template struct common::json::RecordCodec<daskor::groups::Family>;
template struct common::json::RecordCodec<daskor::groups::Community>;
// A signed record is a type of its own, so the line for the plain record does not cover it and
// both are listed.
template struct common::json::RecordCodec<daskor::groups::SignedFamily>;
template struct common::json::RecordCodec<daskor::groups::SignedCommunity>;
// The parts a goal is described with are records too, each with its own line beside Goal.
template struct common::json::RecordCodec<daskor::groups::DeliberationRef>;
template struct common::json::RecordCodec<daskor::groups::MetaGoalAlignment>;
template struct common::json::RecordCodec<daskor::groups::SingleDeclarerScope>;
template struct common::json::RecordCodec<daskor::groups::CohortScope>;
template struct common::json::RecordCodec<daskor::groups::FederationScope>;
template struct common::json::RecordCodec<daskor::groups::Goal>;
template struct common::json::RecordCodec<daskor::groups::IdentityOccurrence>;
template struct common::json::RecordCodec<daskor::groups::SignedIdentityOccurrence>;
template struct common::json::RecordCodec<daskor::groups::LocationProof>;
template struct common::json::RecordCodec<daskor::groups::SignedLocationProof>;
// Three revocation records and their three signed forms make six separate codecs; a new kind of
// revocation that is declared extern in both forms needs two lines.
template struct common::json::RecordCodec<daskor::groups::IdentityOccurrenceRevocation>;
template struct common::json::RecordCodec<daskor::groups::FamilyMembershipRevocation>;
template struct common::json::RecordCodec<daskor::groups::CommunityMembershipRevocation>;
template struct common::json::RecordCodec<daskor::groups::SignedIdentityOccurrenceRevocation>;
template struct common::json::RecordCodec<daskor::groups::SignedFamilyMembershipRevocation>;
template struct common::json::RecordCodec<daskor::groups::SignedCommunityMembershipRevocation>;
template struct common::json::RecordCodec<daskor::groups::Organization>;
template struct common::json::RecordCodec<daskor::groups::SignedOrganization>;
template struct common::json::RecordCodec<daskor::groups::OrgMembership>;
template struct common::json::RecordCodec<daskor::groups::SignedOrgMembership>;
// An instantiation needs the complete record type, so the header defining a newly listed record
// must be included above.
template struct common::json::RecordCodec<daskor::groups::PartnerRecord>;
template struct common::json::RecordCodec<daskor::groups::SignedPartnerRecord>;
