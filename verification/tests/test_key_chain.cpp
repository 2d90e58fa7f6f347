/*
 * Builds small chains of signed key links with fixed test signers and checks the verdict
 * verify_key_chain gives on each. A helper makes a correctly signed link, and the tests then alter
 * one field or reorder links, so that a refusal can be traced to that change. Verdicts are
 * flattened to short strings, which lets a table compare success, a missing signer and a bad
 * signature alike. Links go in two ways: as a plain chain record whose signatures cover the
 * content hash, and as a span of views that may also carry the content itself.
 */
#include <gtest/gtest.h>

#include "crypto/sha.hpp"
#include "hybrid_test_keys.hpp"
#include "verification/key_chain.hpp"

namespace key_chain_test {

using namespace verification;
using verification::testing::bytes_of;
using verification::testing::TestSigner;

// The shape of a directory provenance link, as the chain record carries it.
struct Link {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  // Absent in a hybrid-pending link, as is the post-quantum signature below when the signer gave
  // only the classical half.
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  // Names the signer by the key_id of a link in the same chain; a self-signed root names itself.
  std::string scrub_key_id;
};
struct Chain {
  std::vector<Link> chain;
};

class KeyChainTest : public ::testing::Test {
 protected:
  static std::string content_of(const std::string& key_id) { return "registration of " + key_id; }
  static std::string hash_of(const std::string& key_id) {
    return common::hex_encode(crypto::sha256(content_of(key_id)));
  }

  // A link for `key_id` with keys of `self`, signed by `signer` as `signer_id`.
  static Link link(const std::string& key_id, const TestSigner& self, bool self_pq, const std::string& signer_id,
                   const TestSigner& signer, bool sign_pq) {
    // The id, the keys and the signer are independent arguments, so a case can publish one
    // signer's keys under another's id or sign with a key the named signer does not hold.
    Link l;
    l.key_id = key_id;
    l.pubkey_ed25519_base64 = self.ed_pub_b64();
    if (self_pq) l.pubkey_ml_dsa_65_base64 = self.pq_pub_b64();
    l.original_content_hash = hash_of(key_id);
    // Both halves sign the 32 decoded digest bytes, not the 64 hex characters. A test that changes
    // the hash text afterwards leaves the signature over the original digest.
    const auto hash = *common::hex_decode(l.original_content_hash);
    l.scrub_signature_classical = signer.ed_sign_b64(hash);
    if (sign_pq) l.scrub_signature_pqc = signer.pq_sign_b64(hash);
    l.scrub_key_id = signer_id;
    return l;
  }

  static const TestSigner& a() { return verification::testing::signer(10); }
  static const TestSigner& b() { return verification::testing::signer(20); }
};

// A rejection that is not a broken link is taken to be an unsigned one, so a further kind of
// rejection would need its own branch here.
std::string describe(const tl::expected<void, KeyChainRejection>& r) {
  if (r) return "ok";
  if (auto* broken = r.error().get_if<KeyChainRejection::BrokenProvenanceLink>())
    return fmt::format("broken {} {}", broken->key_id, broken->missing_parent_key_id);
  auto* unsigned_link = r.error().get_if<KeyChainRejection::UnsignedProvenanceLink>();
  return fmt::format("unsigned {} {} {}", unsigned_link->key_id, unsigned_link->signed_by_key_id,
                     unsigned_link->detail);
}

TEST_F(KeyChainTest, ChainsAndTheirVerdicts) {
  // Hybrid or pending describes both the link's own keys and its signature. The table shows that
  // the signature's halves must match the keys published by the signer's link: a mismatch either
  // way is refused, even though A's own keys are unchanged.
  const Link a_by_b_hybrid = link("A", a(), true, "B", b(), true);
  const Link a_by_b_pending = link("A", a(), false, "B", b(), false);
  const Link b_self_hybrid = link("B", b(), true, "B", b(), true);
  const Link b_self_pending = link("B", b(), false, "B", b(), false);

  Link odd_hash = a_by_b_pending;
  odd_hash.original_content_hash = "abc";
  Link bad_hex = a_by_b_pending;
  bad_hex.original_content_hash = "zz";
  Link upper_hash = a_by_b_pending;
  // Only the digits a to f change, so the text decodes to the same digest and the existing
  // signature still holds.
  for (char& c : upper_hash.original_content_hash) c = static_cast<char>(std::toupper(c));
  Link pq_half_without_signer_key = a_by_b_pending;
  pq_half_without_signer_key.scrub_signature_pqc =
      b().pq_sign_b64(*common::hex_decode(a_by_b_pending.original_content_hash));
  Link wrong_signer = link("A", a(), false, "B", a(), false);  // A's key, but names B
  Link other_bytes = a_by_b_pending;
  other_bytes.scrub_signature_classical = b().ed_sign_b64(bytes_of("the registration envelope"));
  Link undecodable_sig = a_by_b_pending;
  undecodable_sig.scrub_signature_classical = "***";
  Link empty_hash = a_by_b_pending;
  // An empty string decodes to zero bytes without error, so the signature has to be made again
  // over an empty message for the link to pass.
  empty_hash.original_content_hash = "";
  empty_hash.scrub_signature_classical = b().ed_sign_b64({});

  struct Case {
    std::string name;
    std::vector<Link> links;
    std::string expected;
  };
  // Order within a chain matters in the last cases. With wrong_signer ahead of odd_hash, the
  // signature failure is reported and the hex error is not. With two links called B, A is checked
  // against the last one: it passes when that link holds b()'s key and fails when it holds a()'s.
  const std::vector<Case> cases = {
      {"empty chain", {}, "ok"},
      {"one self-signed link", {b_self_hybrid}, "ok"},
      {"hybrid link under its hybrid root", {a_by_b_hybrid, b_self_hybrid}, "ok"},
      {"all hybrid-pending", {a_by_b_pending, b_self_pending}, "ok"},
      {"signer left out", {a_by_b_pending}, "broken A B"},
      {"odd hash before the signature",
       {odd_hash, b_self_pending},
       "unsigned A B original_content_hash hex decode: Odd number of digits"},
      {"bad hex digit",
       {bad_hex, b_self_pending},
       "unsigned A B original_content_hash hex decode: Invalid character 'z' at position 0"},
      {"upper-case hash", {upper_hash, b_self_pending}, "ok"},
      {"empty hash signed as no bytes", {empty_hash, b_self_pending}, "ok"},
      {"post-quantum half, signer without post-quantum key",
       {pq_half_without_signer_key, b_self_pending},
       "unsigned A B verify_hybrid_pqc_fields_mismatch"},
      {"pending link, signer with post-quantum key",
       {a_by_b_pending, b_self_hybrid},
       "unsigned A B verify_hybrid_pqc_fields_mismatch"},
      {"signed by another key", {wrong_signer, b_self_pending}, "unsigned A B verify_hybrid_crypto"},
      {"signature over other bytes", {other_bytes, b_self_pending}, "unsigned A B verify_hybrid_crypto"},
      {"undecodable signature", {undecodable_sig, b_self_pending}, "unsigned A B verify_hybrid_base64"},
      {"earlier failure reported", {wrong_signer, odd_hash, b_self_pending}, "unsigned A B verify_hybrid_crypto"},
      // The index keeps the later of two links with one key id.
      {"later duplicate is the signer", {a_by_b_pending, link("B", a(), false, "B", b(), false), b_self_pending}, "ok"},
      {"earlier duplicate is not the signer",
       {a_by_b_pending, b_self_pending, link("B", a(), false, "B", a(), false)},
       "unsigned A B verify_hybrid_crypto"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(verify_key_chain(Chain{c.links})), c.expected) << c.name;
}

TEST_F(KeyChainTest, RejectionNamesAndKinds) {
  auto broken = verify_key_chain(Chain{{link("A", a(), false, "B", b(), false)}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().reason(), "broken_provenance_link");
  EXPECT_EQ(broken.error().kind(), "rooting_broken_provenance_link");
  // Self-signed, so the signer is found and the refusal comes from the one-digit hash, not from a
  // missing parent.
  Link bad = link("A", a(), false, "A", a(), false);
  bad.original_content_hash = "0";
  auto unsigned_link = verify_key_chain(Chain{{bad}});
  ASSERT_FALSE(unsigned_link);
  EXPECT_EQ(unsigned_link.error().reason(), "unsigned_provenance_link");
  EXPECT_EQ(unsigned_link.error().kind(), "rooting_unsigned_provenance_link");
}

TEST_F(KeyChainTest, ContentIsWhatTheSignatureCoversWhenGiven) {
  const std::string a_content = content_of("A");
  const std::string tampered = a_content + " (edited)";
  Link a_link = link("A", a(), false, "B", b(), false);
  const Link b_link = link("B", b(), false, "B", b(), false);
  // Signed over the hash's bytes, as a link without content is: refused once
  // the content is given.
  const Link a_over_hash = a_link;
  // With content present the signature must cover the content's own bytes, so the one link() made
  // over the digest is replaced.
  a_link.scrub_signature_classical = b().ed_sign_b64(bytes_of(a_content));
  // Leaves both post-quantum fields empty whatever the link holds, so it suits only hybrid-pending
  // links.
  auto view = [](const Link& l, std::optional<std::string_view> content) {
    KeyChainLink v{
        l.key_id,     l.pubkey_ed25519_base64, std::nullopt, l.original_content_hash, l.scrub_signature_classical,
        std::nullopt, l.scrub_key_id,          std::nullopt};
    if (content) v.content = bytes_of(*content);
    return v;
  };
  // A link with content and one without can share a chain: A is checked over its content, B still
  // over its hash.
  const std::vector<KeyChainLink> matching{view(a_link, a_content), view(b_link, std::nullopt)};
  EXPECT_EQ(describe(verify_key_chain(std::span<const KeyChainLink>(matching))), "ok");
  // The edited text breaks both the hash and the signature; the expected detail shows that the
  // hash comparison comes first.
  const std::vector<KeyChainLink> edited{view(a_link, tampered), view(b_link, std::nullopt)};
  EXPECT_EQ(describe(verify_key_chain(std::span<const KeyChainLink>(edited))),
            "unsigned A B original_content_hash mismatch");
  // Here the content does match its hash, so the refusal rests on the signature alone, which
  // covers the digest instead of the content.
  const std::vector<KeyChainLink> over_hash{view(a_over_hash, a_content), view(b_link, std::nullopt)};
  EXPECT_EQ(describe(verify_key_chain(std::span<const KeyChainLink>(over_hash))), "unsigned A B verify_hybrid_crypto");
}

}  // namespace key_chain_test
