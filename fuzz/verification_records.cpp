// The verification records a node receives from peers, one reader per input
// chosen by its first byte: threshold rosters and signatures, revocation
// ballots, transparency tree heads and proofs, locale inclusion proofs,
// delivery receipts, partner-record envelopes and skill-import manifests.
// Every record read must survive the round trip of support.hpp; each is then
// handed to the check that consumes it, which must refuse forged input
// without crashing. A skill-import manifest is also re-signed with the
// steward's keys: the signed copy then fails only where the original failed
// before its signature was looked at.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/hybrid_signature.hpp"
#include "crypto/primitives.hpp"
#include "support.hpp"
#include "verification/delivery_receipt.hpp"
#include "verification/locale.hpp"
#include "verification/skill_import.hpp"
#include "verification/threshold.hpp"
#include "verification/transparency.hpp"

namespace {

using namespace verification;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kMessage = "fuzzed message";

// A roster, the signatures over kMessage and the threshold, in one record.
struct QuorumInput {
  std::vector<ThresholdMember> members;
  std::vector<ThresholdSignature> signatures;
  std::uint64_t threshold = 0;

  friend bool operator==(const QuorumInput&, const QuorumInput&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<QuorumInput>("QuorumInput", field("members", &QuorumInput::members),
                            field("signatures", &QuorumInput::signatures), field("threshold", &QuorumInput::threshold));
    return r;
  }
};

struct Steward {
  crypto::Ed25519SigningKey classical;
  crypto::MlDsa65SigningKey pqc;
  crypto::Ed25519PublicKey classical_pub;
  std::vector<std::uint8_t> pqc_pub;

  static Steward make() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5a);
    auto classical = crypto::Ed25519SigningKey::from_seed(seed);
    auto pqc = crypto::mldsa65_signing_key_from_seed(seed);
    if (!classical || !pqc) fuzz::fail("fixed steward seeds refused");
    const auto pqc_pub = crypto::mldsa65_public_key(*pqc);
    const auto classical_pub = classical->public_key();
    return Steward{std::move(*classical), std::move(*pqc), classical_pub,
                   std::vector<std::uint8_t>(pqc_pub.begin(), pqc_pub.end())};
  }
  skill_import::StewardKeys keys() const { return {classical_pub, pqc_pub}; }
};

void quorum(std::string_view text) {
  auto input = fuzz::read_record<QuorumInput>(text);
  if (!input) return;
  auto counted = verify_threshold_signatures(bytes_of(kMessage), input->members, input->signatures, input->threshold);
  if (counted) {
    fuzz::require(*counted >= input->threshold && *counted <= input->members.size(), "quorum count outside its bounds");
  }
}

void partner_record(std::string_view text) {
  auto envelope = common::json::parse(text);
  if (!envelope) return;
  (void)check_set_semantics(*envelope, kPartnerRecordSetKeys);
  // No roster member signed anything, so any quorum above zero fails.
  const ThresholdMember founder{"steward", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::nullopt,
                                MemberRole::founder};
  const ThresholdSignature signature{"steward", std::string(88, 'A'), std::nullopt};
  fuzz::require(!verify_partner_record_quorum(*envelope, std::span(&founder, 1), std::span(&signature, 1), 1),
                "partner record quorum met without a valid signature");
}

void merkle_proof(std::string_view text) {
  auto proof = fuzz::read_record<transparency::MerkleProof>(text);
  if (!proof) return;
  std::vector<std::span<const std::uint8_t>> path;
  for (const auto& entry : proof->siblings) path.emplace_back(entry.hash);
  (void)transparency::verify_inclusion(proof->entry_index, proof->entry_index + 1, proof->leaf_hash, path, proof->root);
  (void)transparency::verify_inclusion(proof->entry_index, proof->siblings.size() + proof->entry_index,
                                       proof->leaf_hash, path, proof->root);
}

void consistency_proof(std::string_view text) {
  auto proof = fuzz::read_record<transparency::ConsistencyProof>(text);
  if (!proof) return;
  std::vector<std::span<const std::uint8_t>> path;
  for (const auto& hash : proof->proof_hashes) path.emplace_back(hash);
  const transparency::Hash root{};
  (void)transparency::verify_consistency(proof->old_tree_size, proof->new_tree_size, path,
                                         proof->proof_hashes.empty() ? root : proof->proof_hashes.front(), root);
}

void tree_head(std::string_view text) {
  auto head = fuzz::read_record<transparency::SignedTreeHead>(text);
  if (!head) return;
  const auto signed_bytes = head->signing_bytes();
  fuzz::require(!crypto::verify_hybrid_signature(head->signature, signed_bytes),
                "tree head verifies without its producer's signature");
}

void locale_proof(std::string_view text) {
  // The engine's entry point, then the proof record itself.
  (void)locale_merkle::verify_locale_inclusion_json(
      R"({"target":"target","lang_code":"de","files_root":"files","build_id":"build","signer_identity":"signer"})",
      text, std::string(64, '0'));
  auto proof = fuzz::read_record<locale_merkle::LocaleInclusionProof>(text);
  if (!proof) return;
  const locale_merkle::LocaleLeaf leaf{"target", proof->lang_code, "files", "build", "signer"};
  const locale_merkle::Hash root{};
  (void)locale_merkle::verify_inclusion(leaf, *proof, root);
}

void locale_leaves(std::string_view text) {
  fuzz::read_record<std::vector<locale_merkle::LocaleLeaf>>(text);
  (void)locale_merkle::locale_leaf_hash_hex(text);
  (void)locale_merkle::locale_merkle_root_hex(text);
}

void receipt(std::string_view text) {
  auto r = fuzz::read_record<DeliveryReceipt>(text);
  if (!r) return;
  fuzz::require(!crypto::verify_hybrid_signature(r->signature, bytes_of(r->stream_id)),
                "receipt verifies without its subscriber's signature");
}

void skill_manifest(std::string_view text) {
  static const Steward steward = Steward::make();
  const auto original = skill_import::verify_manifest(text, steward.keys());
  auto manifest = fuzz::read_record<skill_import::SkillImportManifest>(text);
  if (!manifest) return;

  const std::string message = skill_import::canonical_bytes(*manifest);
  const auto classical = steward.classical.sign(bytes_of(message));
  const auto pqc = crypto::mldsa65_sign(steward.pqc, crypto::hybrid_pqc_message(bytes_of(message), classical));
  manifest->signature.classical = common::base64_encode(classical);
  manifest->signature.pqc = common::base64_encode(pqc);
  const std::string resigned = common::json::to_text(*manifest);
  const auto verified = skill_import::verify_manifest(resigned, steward.keys());
  if (verified) {
    fuzz::require(*verified == *manifest, "verified manifest differs from the one signed", resigned);
    return;
  }
  // The signed-document reading is stricter than the record reader (it
  // refuses, say, an escape that names no character); an original it refuses
  // failed before any check the re-signed text reaches, so the errors differ.
  if (!common::json::from_text<skill_import::SkillImportManifest>(text, common::json::kSignedDocument)) return;
  fuzz::require(!original && original.error() == verified.error(),
                "a manifest signed by its steward fails on its signature",
                resigned + "\n" + to_string(verified.error()) +
                    "\nbefore signing: " + (original ? std::string("verified") : to_string(original.error())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::select(data, size, 11);
  if (!input) return 0;
  switch (input->reader) {
    case 0: quorum(input->text); break;
    case 1: fuzz::read_record<WireBallot>(input->text); break;
    case 2: partner_record(input->text); break;
    case 3: merkle_proof(input->text); break;
    case 4: consistency_proof(input->text); break;
    case 5: tree_head(input->text); break;
    case 6: locale_proof(input->text); break;
    case 7: locale_leaves(input->text); break;
    case 8: receipt(input->text); break;
    case 9: skill_manifest(input->text); break;
    default: fuzz::read_record<std::vector<ThresholdMember>>(input->text); break;
  }
  return 0;
}
