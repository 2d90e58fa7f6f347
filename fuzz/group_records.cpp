// The group records peers exchange, one reader per input chosen by its first
// byte: families and communities, goals, identity occurrences, location
// proofs, membership revocations, organisations and memberships, partner
// records, and the content-kind probe. Every record read must survive the
// round trip of support.hpp; its row hash must come out for any record that
// reads; the checks that go with a record (consensus protocol form,
// location cell) must not crash on whatever the record carries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daskor/groups/content_probe.hpp"
#include "daskor/groups/family.hpp"
#include "daskor/groups/goal.hpp"
#include "daskor/groups/identity_occurrence.hpp"
#include "daskor/groups/location_proof.hpp"
#include "daskor/groups/membership_revocation.hpp"
#include "daskor/groups/organization.hpp"
#include "daskor/groups/partner_record.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "support.hpp"

namespace {

using namespace daskor::groups;

template <class T, class Then>
void read_then(std::string_view text, Then then) {
  if (auto record = fuzz::read_record<T>(text)) then(*record);
}

template <class T>
void read_only(std::string_view text) {
  fuzz::read_record<T>(text);
}

void row_hash_is_hex(const std::string& hash) {
  fuzz::require(hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos,
                "row hash is not 64 lower-case hex digits", hash);
}

void content_probe(std::string_view text) {
  auto probe = fuzz::read_record<KindProbe>(text);
  const bool external = probe && probe->kind && *probe->kind == "external";
  fuzz::require(is_external_content_body(text) == external, "content probe disagrees with its record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::select(data, size, 16);
  if (!input) return 0;
  const std::string_view text = input->text;
  switch (input->reader) {
    case 0:
      read_then<Family>(text, [](const Family& f) {
        (void)daskor::rules::validate_consensus_protocol(f.consensus_protocol);
        row_hash_is_hex(row_hash_family(f));
      });
      break;
    case 1: read_then<Community>(text, [](const Community& c) { row_hash_is_hex(row_hash_community(c)); }); break;
    case 2: read_only<SignedFamily>(text); break;
    case 3: read_only<SignedCommunity>(text); break;
    case 4: read_then<Goal>(text, [](const Goal& g) { row_hash_is_hex(row_hash_goal(g)); }); break;
    case 5:
      read_then<IdentityOccurrence>(
          text, [](const IdentityOccurrence& o) { row_hash_is_hex(row_hash_identity_occurrence(o)); });
      break;
    case 6: read_only<SignedIdentityOccurrence>(text); break;
    case 7:
      read_then<LocationProof>(text, [](const LocationProof& p) {
        row_hash_is_hex(row_hash_location_proof(p));
        (void)location::validate_location_proof_cell(p.cell_id, p.cell_resolution);
      });
      break;
    case 8: read_only<SignedLocationProof>(text); break;
    case 9:
      read_then<IdentityOccurrenceRevocation>(text, [](const IdentityOccurrenceRevocation& r) {
        row_hash_is_hex(row_hash_identity_occurrence_revocation(r));
      });
      break;
    case 10: read_only<SignedFamilyMembershipRevocation>(text); break;
    case 11: read_only<SignedCommunityMembershipRevocation>(text); break;
    case 12:
      read_then<Organization>(text, [](const Organization& o) { row_hash_is_hex(row_hash_organization(o)); });
      break;
    case 13: read_only<SignedOrgMembership>(text); break;
    case 14:
      read_then<PartnerRecord>(text, [](const PartnerRecord& r) { row_hash_is_hex(row_hash_partner_record(r)); });
      break;
    default: content_probe(text); break;
  }
  return 0;
}
