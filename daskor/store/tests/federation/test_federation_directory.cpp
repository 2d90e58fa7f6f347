// The directory interface's fixed parts: its slot table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "daskor/store/federation/federation_directory.hpp"

namespace federation_directory_test {

using daskor::store::federation::kProvidedSlots;
using daskor::store::federation::kSlotNames;

// The slot table names each operation once, in declaration order: these
// anchors pin it against an operation dropped or moved by mistake.
TEST(DirectorySlots, PositionsAreFixed) {
  EXPECT_EQ(std::set<std::string_view>(kSlotNames.begin(), kSlotNames.end()).size(), kSlotNames.size());
  struct Anchor {
    std::size_t slot;
    std::string_view name;
  };
  for (const auto& a :
       {Anchor{0, "put_public_key"}, Anchor{4, "put_attestation"}, Anchor{12, "put_revocation"},
        Anchor{23, "put_identity_occurrence_revocation"}, Anchor{32, "put_organization"},
        Anchor{41, "list_signed_partner_records_since"}, Anchor{43, "attach_key_pqc_signature"},
        Anchor{47, "promote_attestation"}, Anchor{51, "grant_trust"}, Anchor{55, "put_goal"},
        Anchor{59, "add_peer_record"}, Anchor{62, "peer_metadata_for"}, Anchor{63, "lookup_signing_key"}})
    EXPECT_EQ(kSlotNames[a.slot], a.name) << a.slot;
  const std::vector<std::string_view> provided{"attestation_upsert_local_many", "attestation_insert_local_many",
                                               "list_content_ratings_for", "list_active_identity_occurrences_for"};
  for (std::size_t i = 0; i < kProvidedSlots.size(); ++i) EXPECT_EQ(kSlotNames[kProvidedSlots[i]], provided[i]);
}

}  // namespace federation_directory_test
