/*
 * Checks how a user's role in an organization is traced through signed grants to a root steward.
 * The fixture derives deterministic keys from seeds, builds and signs grant envelopes over their
 * canonical JSON, and reduces the verifier's answer to a short string. Two refusals are told
 * apart: no grant to the user fits the request, or one fits but its chain does not reach the root.
 * Further tests cover the ML-DSA-65 half, canonical bytes, and a long chain with a cycle in it.
 */
#include <gtest/gtest.h>

#include <map>

#include "hybrid_test_keys.hpp"
#include "verification/jcs.hpp"
#include "verification/role_chain.hpp"

namespace role_chain_test {

using namespace verification;
using verification::testing::bytes_of;
using verification::testing::TestSigner;
namespace json = common::json;

class RoleChainTest : public ::testing::Test {
 protected:
  // Fixed seeds make the same keys on every run. An id that is not listed here makes the lookup
  // throw, so a mistyped name fails at once.
  static inline const std::map<std::string, std::uint8_t> kSeeds{
      {"K", 90}, {"L", 91}, {"M", 92}, {"actor", 93}, {"root", 94}};
  static const TestSigner& key(const std::string& id) { return verification::testing::signer(kSeeds.at(id)); }

  // The directory: every key, with its ML-DSA-65 key when `pq`.
  static std::vector<ThresholdMember> directory(bool pq = false) {
    std::vector<ThresholdMember> d;
    for (const auto& [id, seed] : kSeeds) {
      ThresholdMember m{id, key(id).ed_pub_b64(), std::nullopt, std::nullopt};
      if (pq) m.mldsa65_public_key_base64 = key(id).pq_pub_b64();
      d.push_back(m);
    }
    return d;
  }

  // A grant of `role` to `user` in `org`, attested (and signed) by `attester`.
  static MembershipEnvelope grant(const std::string& user, const std::string& org, const std::string& role,
                                  const std::string& attester, std::string status = "active", bool pq_half = false) {
    // The grant is built with an empty signature, which is filled in once the envelope is
    // complete. The attester is both named in the envelope and used as the signer, so the two
    // agree unless a test changes one afterwards.
    json::Object o{{"role", role},
                   {"status", status},
                   {"user_id", user},
                   {"org_id", org},
                   {"attesting_key_id", attester},
                   {"granted_at", "2025-01-01T00:00:00Z"}};
    MembershipEnvelope e{json::Value(std::move(o)), "", std::nullopt};
    sign(e, attester, pq_half);
    return e;
  }
  // Signs the envelope as it stands at this moment. After an edit to its content the signature no
  // longer covers it, so a test that wants a valid grant has to call this again.
  static void sign(MembershipEnvelope& e, const std::string& signer_id, bool pq_half) {
    const std::string bytes = *canonicalize_jcs(e.envelope);
    e.ed25519_signature_base64 = key(signer_id).ed_sign_b64(bytes_of(bytes));
    // Both halves sign the same canonical bytes. Without this half the grant is classical only.
    if (pq_half) e.mldsa65_signature_base64 = key(signer_id).pq_sign_b64(bytes_of(bytes));
  }

  // An authorized result also names the key that attested the user's own grant. In a chain from
  // actor over K to the root that is K, not the root, which shows which candidate was accepted.
  static std::string outcome(const std::vector<MembershipEnvelope>& envelopes, OrgRole wanted = OrgRole::org_admin,
                             bool pq_directory = false) {
    const std::vector<std::string> roots{"root"};
    auto o = verify_org_role("actor", "org1", wanted, envelopes, directory(pq_directory), roots);
    if (auto* a = std::get_if<GrantOutcome::Authorized>(&o.value))
      return fmt::format("{} {}", o.reason(), a->attesting_key_id);
    return std::string(o.reason());
  }
};

TEST_F(RoleChainTest, Outcomes) {
  const auto direct = grant("actor", "org1", "org_admin", "root");
  const auto via_k = grant("actor", "org1", "org_admin", "K");
  const auto k_admin = grant("K", "org1", "org_admin", "root");
  MembershipEnvelope k_admin_forged = k_admin;
  // The signature was made by L over a grant that names L as attester, so it fits neither the key
  // of the attester named here nor the content.
  k_admin_forged.ed25519_signature_base64 = grant("K", "org1", "org_admin", "L").ed25519_signature_base64;
  MembershipEnvelope number_attester = direct;
  // The signature is not renewed after this edit. The expected result is still NoQualifyingGrant,
  // not ChainNotAnchored: an attester that is not text rules the envelope out as a candidate.
  number_attester.envelope.as_object().insert_or_assign("attesting_key_id", json::Value(7));
  MembershipEnvelope unknown_attester = grant("actor", "org1", "org_admin", "M");
  unknown_attester.envelope.as_object().insert_or_assign("attesting_key_id", json::Value("nobody"));
  // Signed again after the edit, so the content and signature agree and the unlisted attester is
  // what breaks the chain.
  sign(unknown_attester, "M", false);
  MembershipEnvelope not_object{json::Value(json::Array{}), direct.ed25519_signature_base64, std::nullopt};

  struct Case {
    std::string name;
    std::vector<MembershipEnvelope> envelopes;
    OrgRole wanted;
    std::string expected;
  };
  // NoQualifyingGrant is expected where no usable, active grant gives the actor the role in org1.
  // ChainNotAnchored is expected where such a grant exists but its attester cannot be traced to
  // the root. The requested role matters for the first link only: a key_manager grant to K does
  // not let K attest others, even when only key_manager is asked for. Where K and L vouch for each
  // other, the search has to end without an answer from the root. A failed candidate does not end
  // it while another remains.
  const std::vector<Case> cases = {
      {"signed by a root steward", {direct}, OrgRole::org_admin, "Authorized root"},
      {"no envelopes", {}, OrgRole::org_admin, "NoQualifyingGrant"},
      {"inactive grant",
       {grant("actor", "org1", "org_admin", "root", "suspended")},
       OrgRole::org_admin,
       "NoQualifyingGrant"},
      {"unknown role text", {grant("actor", "org1", "owner", "root")}, OrgRole::org_admin, "NoQualifyingGrant"},
      {"attester not a string", {number_attester}, OrgRole::org_admin, "NoQualifyingGrant"},
      {"envelope not an object", {not_object}, OrgRole::org_admin, "NoQualifyingGrant"},
      {"other organization", {grant("actor", "org2", "org_admin", "root")}, OrgRole::org_admin, "NoQualifyingGrant"},
      {"lesser role asked for", {grant("actor", "org1", "viewer", "root")}, OrgRole::viewer, "Authorized root"},
      {"lesser role does not make an admin",
       {grant("actor", "org1", "viewer", "root")},
       OrgRole::org_admin,
       "NoQualifyingGrant"},
      {"admin satisfies any role", {direct}, OrgRole::operator_, "Authorized root"},
      {"two links", {via_k, k_admin}, OrgRole::org_admin, "Authorized K"},
      {"parent grant for another organization",
       {via_k, grant("K", "org2", "org_admin", "root")},
       OrgRole::org_admin,
       "ChainNotAnchored"},
      {"parent signature does not verify", {via_k, k_admin_forged}, OrgRole::org_admin, "ChainNotAnchored"},
      {"links above the first are admin grants",
       {via_k, grant("K", "org1", "key_manager", "root")},
       OrgRole::key_manager,
       "ChainNotAnchored"},
      {"mutual administrators without a root",
       {via_k, grant("K", "org1", "org_admin", "L"), grant("L", "org1", "org_admin", "K")},
       OrgRole::org_admin,
       "ChainNotAnchored"},
      {"attester missing from the directory", {unknown_attester}, OrgRole::org_admin, "ChainNotAnchored"},
      {"first candidate fails, second holds",
       {via_k, grant("actor", "org1", "org_admin", "L"), grant("L", "org1", "org_admin", "root")},
       OrgRole::org_admin,
       "Authorized L"},
  };
  // The case name is printed on a mismatch, as several cases share the same expected text.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.envelopes, c.wanted), c.expected) << c.name;
}

TEST_F(RoleChainTest, PostQuantumHalfIsCheckedWhereTheDirectoryHasTheKey) {
  // The grant carries both signature halves; the calls below differ only in whether the directory
  // lists ML-DSA-65 keys.
  const auto hybrid_grant = grant("actor", "org1", "org_admin", "root", "active", true);
  // The directory has no ML-DSA-65 key for the attester: the half cannot be checked, the link does not hold.
  EXPECT_EQ(outcome({hybrid_grant}, OrgRole::org_admin, false), "ChainNotAnchored");
  EXPECT_EQ(outcome({hybrid_grant}, OrgRole::org_admin, true), "Authorized root");
  // A classical-only envelope holds against a directory entry with an ML-DSA-65 key.
  EXPECT_EQ(outcome({grant("actor", "org1", "org_admin", "root")}, OrgRole::org_admin, true), "Authorized root");
  MembershipEnvelope unbound = hybrid_grant;
  // Only the ML-DSA-65 half is replaced, by one from the unbound signing helper. The valid Ed25519
  // half does not make up for it: once a second half is present, both have to hold.
  unbound.mldsa65_signature_base64 = key("root").pq_sign_unbound_b64(bytes_of(*canonicalize_jcs(unbound.envelope)));
  EXPECT_EQ(outcome({unbound}, OrgRole::org_admin, true), "ChainNotAnchored");
}

TEST_F(RoleChainTest, SignatureCoversTheCanonicalBytes) {
  // Members reordered and a number written differently: the same RFC 8785 bytes.
  auto reordered = grant("actor", "org1", "org_admin", "root");
  // RFC 8785 writes both 1.0 and 1 as 1, so the value can be swapped after signing without
  // touching the signed bytes.
  reordered.envelope.as_object().insert_or_assign("n", json::Value::number("1.0"));
  sign(reordered, "root", false);
  reordered.envelope.as_object().insert_or_assign("n", json::Value::number("1"));
  EXPECT_EQ(outcome({reordered}), "Authorized root");
  // 2 has a different canonical form, so the signature made for 1 no longer covers the envelope.
  reordered.envelope.as_object().insert_or_assign("n", json::Value::number("2"));
  EXPECT_EQ(outcome({reordered}), "ChainNotAnchored");
}

TEST_F(RoleChainTest, LongChainOfAdministrators) {
  // actor <- k1 <- k2 <- ... <- k24 <- root, each link signed by the next key.
  constexpr int kLinks = 24;
  std::vector<std::string> ids;
  for (int i = 1; i <= kLinks; ++i) ids.push_back(fmt::format("k{}", i));
  auto long_key = [&](const std::string& id) -> const TestSigner& {
    if (id == "root") return key("root");
    // k1 gets seed 151 and k24 gets 174, which fits in a byte and stays clear of the fixture's
    // seeds 90 to 94.
    return verification::testing::signer(static_cast<std::uint8_t>(150 + std::stoi(id.substr(1))));
  };
  // The fixture's own builder knows only the keys in its seed table, so the grants for k1 to k24
  // are made here. They leave out granted_at, and the chain is still expected to hold.
  auto signed_grant = [&](const std::string& user, const std::string& attester) {
    json::Object o{{"role", "org_admin"},
                   {"status", "active"},
                   {"user_id", user},
                   {"org_id", "org1"},
                   {"attesting_key_id", attester}};
    MembershipEnvelope e{json::Value(std::move(o)), "", std::nullopt};
    e.ed25519_signature_base64 = long_key(attester).ed_sign_b64(bytes_of(*canonicalize_jcs(e.envelope)));
    return e;
  };
  std::vector<MembershipEnvelope> envelopes;
  std::vector<ThresholdMember> dir{{"root", key("root").ed_pub_b64(), std::nullopt, std::nullopt}};
  for (int i = 0; i < kLinks; ++i) {
    // Step 0 grants the actor, attested by k1; step 1 grants k1, attested by k2; step 23 grants
    // k23, attested by k24. The grant to k24 itself is added after the loop.
    const std::string user = i == 0 ? "actor" : ids[i - 1];
    envelopes.push_back(signed_grant(user, ids[i]));
    dir.push_back({ids[i], long_key(ids[i]).ed_pub_b64(), std::nullopt, std::nullopt});
  }
  // The links come in reverse, and a dead end shares the last key.
  envelopes.push_back(signed_grant(ids.back(), "root"));
  // k24 now has two grants, and the one from k6 stands earlier in the list than the one from the
  // root. Following it leads from k6 up to k24 again, so the search must notice the loop and still
  // try the other grant.
  envelopes.insert(envelopes.begin() + 3, signed_grant(ids.back(), ids[5]));
  const std::vector<std::string> roots{"root"};
  EXPECT_EQ(verify_org_role("actor", "org1", OrgRole::org_admin, envelopes, dir, roots).reason(), "Authorized");
  // The insertion above was near the front, so the root's grant is still the last element and is
  // the one removed.
  envelopes.pop_back();  // no root at the top: a cycle through k6 remains
  EXPECT_EQ(verify_org_role("actor", "org1", OrgRole::org_admin, envelopes, dir, roots).reason(), "ChainNotAnchored");
}

// Names match exactly, including case, and unknown text gives no role. The enumerator has a
// trailing underscore because operator is a C++ keyword; the text form has none.
TEST(OrgRoleTest, Names) {
  EXPECT_EQ(org_role_from_name("org_admin"), OrgRole::org_admin);
  EXPECT_EQ(org_role_from_name("key_manager"), OrgRole::key_manager);
  EXPECT_EQ(org_role_from_name("operator"), OrgRole::operator_);
  EXPECT_EQ(org_role_from_name("viewer"), OrgRole::viewer);
  EXPECT_EQ(org_role_from_name("Viewer"), std::nullopt);
  EXPECT_EQ(org_role_from_name(""), std::nullopt);
}

}  // namespace role_chain_test
