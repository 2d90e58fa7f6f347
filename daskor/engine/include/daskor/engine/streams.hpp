// The engine's chunk streams, their producer-signed tree heads and their
// subscribers' delivery receipts, and the node's identity aggregate, on
// whichever backend the engine opened. The records are verification's (tree
// heads, proofs, receipts); what this layer adds to their storage is the
// order of the gates and the signature checks through the key directory
// between them.
//
//   auto sha = co_await put_blob_chunk(cell, "s1", 0, content::InlineBytes{...}, 0);
//   auto stored = co_await put_stream_sth(cell, sth, "producer-key");  // root gate, signature, insert
//   auto proof = co_await stream_inclusion_proof(cell, "s1", 2, 5);   // optional<MerkleProof>
//
// Signatures of tree heads and receipts are checked with the strict hybrid
// policy against the signer's keys in the directory (never keys carried in
// the signature): Ed25519 over the signing bytes, ML-DSA-65 over the bytes
// and that Ed25519 signature. A refused signature is InvalidArgument
// "put_stream_sth: producer signature verification failed for key_id={}: {}"
// or "put_delivery_receipt: subscriber signature verification failed for
// key_id={}: {}". The engine never signs a tree head or a receipt.
//
// Every failure is a BlobStorageError (InvalidArgument for a refused head,
// receipt or range, Backend with the step and the database's text); a lane
// that gives no connection is Backend with the pool's text.
//
// Thread-safety: any thread; the cell is shared with the tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/export.hpp"
#include "common/record.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/errors.hpp"
#include "verification/delivery_receipt.hpp"
#include "verification/transparency.hpp"

namespace daskor::engine {

template <class T>
using StreamResult = common::Result<T, BlobStorageError>;

using verification::DeliveryReceipt;
using verification::transparency::ConsistencyProof;
using verification::transparency::MerkleProof;
using verification::transparency::SignedTreeHead;

VISTREL_EXPORT common::Task<StreamResult<content::Sha256>> put_blob_chunk(std::shared_ptr<EngineCell> cell,
                                                                          std::string stream_id, std::uint64_t seq,
                                                                          content::BlobBody body, std::uint64_t epoch);

VISTREL_EXPORT common::Task<StreamResult<content::Sha256>> seal_stream(std::shared_ptr<EngineCell> cell,
                                                                       std::string stream_id);

// The log id's stream, the root gate, the producer's signature, the insert,
// in that order: a head whose root the stored chunks do not reproduce is
// refused before any key is looked up.
VISTREL_EXPORT common::Task<StreamResult<void>> put_stream_sth(std::shared_ptr<EngineCell> cell, SignedTreeHead sth,
                                                               std::string producer_key_id);

VISTREL_EXPORT common::Task<StreamResult<std::optional<SignedTreeHead>>> latest_stream_sth(
    std::shared_ptr<EngineCell> cell, std::string stream_id);

VISTREL_EXPORT common::Task<StreamResult<std::optional<MerkleProof>>> stream_inclusion_proof(
    std::shared_ptr<EngineCell> cell, std::string stream_id, std::uint64_t leaf_index, std::uint64_t tree_size);

VISTREL_EXPORT common::Task<StreamResult<std::optional<ConsistencyProof>>> stream_consistency_proof(
    std::shared_ptr<EngineCell> cell, std::string stream_id, std::uint64_t from_size, std::uint64_t to_size);

// The subscriber's signature, the range checks, then the published-root
// gate and the insert in one transaction.
VISTREL_EXPORT common::Task<StreamResult<void>> put_delivery_receipt(std::shared_ptr<EngineCell> cell,
                                                                     DeliveryReceipt receipt);

VISTREL_EXPORT common::Task<StreamResult<std::vector<DeliveryReceipt>>> list_delivery_receipts_for(
    std::shared_ptr<EngineCell> cell, std::string stream_id, std::int64_t limit);

// ---------------------------------------------------------------------------
// The node's identity across its three key roles.

struct LocalIdentityAggregate {
  std::uint32_t aggregate_version = 1;
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> ml_dsa_65_pubkey_b64;
  std::optional<std::string> telvane_x25519_pubkey_b64;
  std::optional<std::string> telvane_ed25519_pubkey_b64;
  std::optional<std::string> content_x25519_pubkey_b64;
  std::optional<std::string> content_ml_kem_768_pubkey_b64;
  std::optional<std::string> did_key;
  std::string identity_hash;
  std::int64_t evaluated_at_unix_ms = 0;

  // "LocalIdentityAggregate:v1.0", 0x00, 01 00 00 00, then the slots
  // sign.ed25519, sign.ml_dsa_65, ret.x25519, ret.ed25519, kem.x25519,
  // kem.ml_kem_768: the label, 0x00, then 0x00 for none or 0x01, the value's
  // u64 little-endian length and its base64 text.
  std::vector<std::uint8_t> canonical_bytes() const;

  friend bool operator==(const LocalIdentityAggregate&, const LocalIdentityAggregate&) = default;
  static const auto& json_record() {
    using namespace common::json;
    using A = LocalIdentityAggregate;
    static const auto r = record<A>(
        "LocalIdentityAggregate", field("aggregate_version", &A::aggregate_version), field("key_id", &A::key_id),
        field("pqc_key_id", &A::pqc_key_id).write_null(), field("ed25519_pubkey_b64", &A::ed25519_pubkey_b64),
        field("ml_dsa_65_pubkey_b64", &A::ml_dsa_65_pubkey_b64).write_null(),
        field("telvane_x25519_pubkey_b64", &A::telvane_x25519_pubkey_b64).write_null(),
        field("telvane_ed25519_pubkey_b64", &A::telvane_ed25519_pubkey_b64).write_null(),
        field("content_x25519_pubkey_b64", &A::content_x25519_pubkey_b64).write_null(),
        field("content_ml_kem_768_pubkey_b64", &A::content_ml_kem_768_pubkey_b64).write_null(),
        field("did_key", &A::did_key).write_null(), field("identity_hash", &A::identity_hash),
        field("evaluated_at_unix_ms", &A::evaluated_at_unix_ms));
    return r;
  }
};

// The signing role's public facts, read from the local signer by the caller
// (the ML-DSA-65 key comes from its post-quantum signer, when it has one).
struct SigningRole {
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> ml_dsa_65_pubkey_b64;
};

// The transport keys as passed: both or neither, each the base64 of 32
// bytes, the X25519 one not the content key's. Backend errors:
//   "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of ...)"
//   "local_identity_aggregate: {label} base64: {}", "local_identity_aggregate: {label} is {} bytes, expected 32"
//   "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse ..."
StreamResult<void> validate_transport_pubkeys(const std::optional<std::string>& transport_x25519_b64,
                                              const std::optional<std::string>& transport_ed25519_b64,
                                              const std::string& content_x25519_b64);

// Loads (or, the first time, creates) the content master and the content
// key pair, checks the transport keys, and assembles the aggregate. The rows
// stay when the transport keys are refused.
VISTREL_EXPORT common::Task<StreamResult<LocalIdentityAggregate>> local_identity_aggregate(
    std::shared_ptr<EngineCell> cell, SigningRole signing, std::optional<std::string> transport_x25519_b64,
    std::optional<std::string> transport_ed25519_b64);

// ---------------------------------------------------------------------------
// The JSON texts of the records, compact and in field order, read whole:
// their codecs live in this library. A failure is the JSON codec's error:
// the reader's case with its position, or a writer's refusal (a non-finite
// number) as its custom case, displayed as the codec wrote it.

VISTREL_EXPORT common::json::Result<SignedTreeHead> parse_signed_tree_head(std::string_view text);
VISTREL_EXPORT common::json::Result<DeliveryReceipt> parse_delivery_receipt(std::string_view text);

VISTREL_EXPORT common::json::Result<std::string> stream_json(const SignedTreeHead& sth);
VISTREL_EXPORT common::json::Result<std::string> stream_json(const MerkleProof& proof);
VISTREL_EXPORT common::json::Result<std::string> stream_json(const ConsistencyProof& proof);
VISTREL_EXPORT common::json::Result<std::string> stream_json(const std::vector<DeliveryReceipt>& list);
VISTREL_EXPORT common::json::Result<std::string> stream_json(const LocalIdentityAggregate& aggregate);

}  // namespace daskor::engine
