// Locale manifest Merkle proofs: one leaf per locale of a build target, a
// complete tree padded by repeating the last leaf, and the check that one
// locale's sub-manifest belongs to the published set.
//
//   auto root = locale_merkle::merkle_root(leaf_hashes);          // CheckResult<Hash>
//   auto ok = locale_merkle::verify_inclusion(leaf, proof, *root);  // CheckResult<void>
//
// Records are plain values that own their members; the functions borrow their
// arguments for the call. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/export.hpp"

#include <tl/expected.hpp>

#include "common/operation_error.hpp"
#include "common/record.hpp"
#include "verification/integrity_error.hpp"
#include "verification/merkle.hpp"

namespace verification::locale_merkle {

using merkle::Hash;
using merkle::node_hash;

// Members in the order of the array form.
struct LocaleLeaf {
  std::string target;
  std::string lang_code;
  std::string files_root;
  std::string build_id;
  std::string signer_identity;

  friend bool operator==(const LocaleLeaf&, const LocaleLeaf&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<LocaleLeaf>(
        "LocaleLeaf", field("target", &LocaleLeaf::target), field("lang_code", &LocaleLeaf::lang_code),
        field("files_root", &LocaleLeaf::files_root), field("build_id", &LocaleLeaf::build_id),
        field("signer_identity", &LocaleLeaf::signer_identity));
    return r;
  }
};

// Hashes as 64 hexadecimal digits of either case, optionally after "sha256:".
struct LocaleInclusionProof {
  std::string leaf_hash;
  std::string lang_code;
  std::vector<std::string> sibling_hashes;  // from the leaf's level upward
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;  // leaves after padding: a power of two

  friend bool operator==(const LocaleInclusionProof&, const LocaleInclusionProof&) = default;
  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<LocaleInclusionProof>(
        "LocaleInclusionProof", field("leaf_hash", &LocaleInclusionProof::leaf_hash),
        field("lang_code", &LocaleInclusionProof::lang_code),
        field("sibling_hashes", &LocaleInclusionProof::sibling_hashes),
        field("leaf_index", &LocaleInclusionProof::leaf_index), field("tree_size", &LocaleInclusionProof::tree_size));
    return r;
  }
};

// SHA-256(0x00 || "quelm.locale_manifest.v1\ntarget=..\nlocale=..\nfiles_root=..\n
// build_id=..\nsigner_identity=..") with the values verbatim.
Hash leaf_hash(const LocaleLeaf& leaf);

// Root over the leaf hashes in the given order, padded to a power of two by
// repeating the last; fails on an empty sequence.
CheckResult<Hash> merkle_root(std::span<const Hash> leaf_hashes);

// 32 bytes from hexadecimal text (an optional "sha256:" prefix); `field`
// names the text in the failure ("leaf_hash: expected 32 bytes, got 31").
CheckResult<Hash> decode_hash32(std::string_view text, std::string_view field);

// The proof's checks in order; the first that fails is reported.
CheckResult<void> verify_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                                   const Hash& expected_root);

// ---------------------------------------------------------------------------
// The engine's operations over JSON text. Unreadable JSON and a bad
// expected_root_hex are invalid input; a proof that does not verify is a
// failed operation ("locale_inclusion verify failed: ...").

// The leaf hash of one LocaleLeaf as 64 lower-case hexadecimal digits.
VISTREL_EXPORT common::OperationResult<std::string> locale_leaf_hash_hex(std::string_view leaf_json);

// The root over a non-empty JSON array of LocaleLeaf, in array order.
VISTREL_EXPORT common::OperationResult<std::string> locale_merkle_root_hex(std::string_view leaves_json);

// Verifies and returns {"lang_code":..,"target":..,"valid":true}.
VISTREL_EXPORT common::OperationResult<std::string> verify_locale_inclusion_json(std::string_view leaf_json,
                                                                                 std::string_view proof_json,
                                                                                 std::string_view expected_root_hex);

}  // namespace verification::locale_merkle

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<verification::locale_merkle::LocaleLeaf>;
extern template struct common::json::RecordCodec<verification::locale_merkle::LocaleInclusionProof>;
