/*
 * Stores stream chunks, signed tree heads and delivery receipts, and builds the node's own
 * public-key aggregate. Chunk writes, sealing and reads are handed straight to the store behind
 * the cell's backend. Heads and receipts first pass a signature check against the directory, and
 * only an accepted record reaches its insert. The aggregate is assembled from the signing role,
 * the checked transport keys and the content KEM identity, then hashed over a fixed byte layout.
 * The JSON functions at the end convert these records to or from text and return failures as
 * results.
 */
#include "daskor/engine/streams.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "content_keys.hpp"
#include "crypto/sha.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "daskor/store/streams/streams.hpp"
#include "engine_backend.hpp"

namespace daskor::engine {

namespace stream_engine {

// Wraps a message as the Backend case, which the aggregate's key checks below use; a refused
// signature is reported as InvalidArgument instead.
BlobStorageError backend(std::string text) { return BlobStorageError::Backend{std::move(text)}; }

// The two halves a tree head or receipt signature offers for checking:
// ClassicalOnly offers no ML-DSA-65 half, whatever it carries.
struct OfferedHalves {
  std::string ed25519_b64;
  // Empty means the half was not offered, which is different from an offered half whose text is
  // empty.
  std::optional<std::string> ml_dsa_65_b64;
};

OfferedHalves offered_halves(const crypto::HybridSignature& signature) {
  OfferedHalves halves{common::base64_encode(signature.classical.signature), std::nullopt};
  if (signature.mode != crypto::SignatureMode::ClassicalOnly)
    halves.ml_dsa_65_b64 = common::base64_encode(signature.pqc.signature);
  return halves;
}

// Checks `signature` over `bytes` against `key_id`'s keys in the directory,
// strictly; the refusal's display text, or none.
common::Task<std::optional<std::string>> refused_signature(std::shared_ptr<EngineCell> cell,
                                                           std::vector<std::uint8_t> bytes, std::string key_id,
                                                           const crypto::HybridSignature& signature) {
  // The signature is a reference parameter of a coroutine, so the caller must keep it alive and
  // unmoved until this task has been awaited; both callers here move their record only afterwards.
  // What a missing ML-DSA-65 half means is left to verify_hybrid under the strict policy.
  auto halves = offered_halves(signature);
  auto task = cell->directory().verify_hybrid(std::move(bytes), std::move(key_id), std::move(halves.ed25519_b64),
                                              std::move(halves.ml_dsa_65_b64), verification::HybridPolicy::strict(),
                                              std::nullopt);
  auto verified = co_await std::move(task);
  // An empty optional means the signature was accepted and a present one holds the reason for
  // refusal, so callers test the result as a failure flag.
  if (verified) co_return std::nullopt;
  co_return rules::verify_refusal_text(verified.error());
}

// Appends one self-delimiting slot: the label, a zero byte, a presence byte, then for a present
// value its length and its raw text. For the value "abc" the bytes after the label are 00 01, then
// 03 and seven zero bytes, then 61 62 63.
void put_slot(std::vector<std::uint8_t>& out, std::string_view label, const std::optional<std::string>& value) {
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0x00);
  // An absent value ends after 00 00, while a present but empty string gives 00 01 and eight zero
  // length bytes, so the two never encode alike.
  if (!value) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x01);
  // The length is widened to 64 bits and written low byte first by shifting, so the output depends
  // neither on the host's byte order nor on the width of size_t. A length of 300 becomes 2c 01 and
  // six zero bytes.
  const std::uint64_t length = value->size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), value->begin(), value->end());
}

}  // namespace stream_engine

// A plain function rather than a coroutine: utc_now() is read when this is called, not when the
// returned task is awaited. The sequence number and epoch are passed on as given, and the store's
// result reaches the caller unchanged.
common::Task<StreamResult<content::Sha256>> put_blob_chunk(std::shared_ptr<EngineCell> cell, std::string stream_id,
                                                           std::uint64_t seq, content::BlobBody body,
                                                           std::uint64_t epoch) {
  return cell->backend().streams().append_chunk(std::move(stream_id), seq, std::move(body), epoch, common::utc_now());
}

common::Task<StreamResult<content::Sha256>> seal_stream(std::shared_ptr<EngineCell> cell, std::string stream_id) {
  return cell->backend().streams().seal(std::move(stream_id), common::utc_now());
}

// The order is fixed: the log id must yield a stream id, the root check must pass, the producer's
// signature must verify, and only then is the head inserted. The first failure ends the call
// before the insert.
common::Task<StreamResult<void>> put_stream_sth(std::shared_ptr<EngineCell> cell, store::SignedTreeHead sth,
                                                std::string producer_key_id) {
  auto stream_id = store::stream_id_from_log_id(sth.log_id);
  if (!stream_id) co_return common::make_unexpected(std::move(stream_id).error());
  const auto streams = cell->backend().streams();
  auto gate = streams.check_sth_root(sth, *stream_id);
  auto rooted = co_await std::move(gate);
  if (!rooted) co_return rooted;
  // producer_key_id is copied here because the refusal text and the insert still need it. The head
  // itself stays whole until the insert moves it, since both the signing bytes and the borrowed
  // signature come from it.
  auto check = stream_engine::refused_signature(cell, sth.signing_bytes(), producer_key_id, sth.signature);
  auto refused = co_await std::move(check);
  if (refused) {
    co_return common::make_unexpected(BlobStorageError(BlobStorageError::InvalidArgument{fmt::format(
        "put_stream_sth: producer signature verification failed for key_id={}: {}", producer_key_id, *refused)}));
  }
  auto insert = streams.insert_sth(std::move(sth), std::move(*stream_id), std::move(producer_key_id));
  co_return co_await std::move(insert);
}

// An empty optional is a successful answer, separate from the error branch, so callers have two
// things to test before using the head. The same holds for the two proof reads below.
common::Task<StreamResult<std::optional<store::SignedTreeHead>>> latest_stream_sth(std::shared_ptr<EngineCell> cell,
                                                                                   std::string stream_id) {
  return cell->backend().streams().latest_sth(std::move(stream_id));
}

common::Task<StreamResult<std::optional<store::MerkleProof>>> stream_inclusion_proof(std::shared_ptr<EngineCell> cell,
                                                                                     std::string stream_id,
                                                                                     std::uint64_t leaf_index,
                                                                                     std::uint64_t tree_size) {
  return cell->backend().streams().inclusion_proof(std::move(stream_id), leaf_index, tree_size);
}

common::Task<StreamResult<std::optional<store::ConsistencyProof>>> stream_consistency_proof(
    std::shared_ptr<EngineCell> cell, std::string stream_id, std::uint64_t from_size, std::uint64_t to_size) {
  return cell->backend().streams().consistency_proof(std::move(stream_id), from_size, to_size);
}

// The signature is checked over the subscriber key, stream id, epoch, chunk root and k. The time
// given to the insert is read after the check and is not among the signed fields, so it is this
// engine's own clock and not the subscriber's claim.
common::Task<StreamResult<void>> put_delivery_receipt(std::shared_ptr<EngineCell> cell,
                                                      store::DeliveryReceipt receipt) {
  auto bytes = store::receipt_signing_bytes(receipt.subscriber_key_id, receipt.stream_id, receipt.epoch,
                                            receipt.chunk_root, receipt.k);
  auto check = stream_engine::refused_signature(cell, std::move(bytes), receipt.subscriber_key_id, receipt.signature);
  auto refused = co_await std::move(check);
  if (refused) {
    co_return common::make_unexpected(BlobStorageError(BlobStorageError::InvalidArgument{
        fmt::format("put_delivery_receipt: subscriber signature verification failed for key_id={}: {}",
                    receipt.subscriber_key_id, *refused)}));
  }
  auto insert = cell->backend().streams().insert_receipt(std::move(receipt), common::utc_now());
  co_return co_await std::move(insert);
}

common::Task<StreamResult<std::vector<store::DeliveryReceipt>>> list_delivery_receipts_for(
    std::shared_ptr<EngineCell> cell, std::string stream_id, std::int64_t limit) {
  return cell->backend().streams().list_receipts(std::move(stream_id), limit);
}

// The layout is the tag text, a zero byte, four version bytes, then six slots in a set order.
// identity_hash is taken over these bytes, so changing a label, the order or the version changes
// the hash of unchanged keys. The key ids and the evaluation time are left out, so calls made at
// different times with the same keys hash alike.
std::vector<std::uint8_t> LocalIdentityAggregate::canonical_bytes() const {
  constexpr std::string_view kTag = "LocalIdentityAggregate:v1.0";
  std::vector<std::uint8_t> out(kTag.begin(), kTag.end());
  out.push_back(0x00);
  constexpr std::uint8_t kVersion[] = {0x01, 0x00, 0x00, 0x00};
  out.insert(out.end(), std::begin(kVersion), std::end(kVersion));
  stream_engine::put_slot(out, "sign.ed25519", ed25519_pubkey_b64);
  stream_engine::put_slot(out, "sign.ml_dsa_65", ml_dsa_65_pubkey_b64);
  stream_engine::put_slot(out, "ret.x25519", telvane_x25519_pubkey_b64);
  stream_engine::put_slot(out, "ret.ed25519", telvane_ed25519_pubkey_b64);
  stream_engine::put_slot(out, "kem.x25519", content_x25519_pubkey_b64);
  stream_engine::put_slot(out, "kem.ml_kem_768", content_ml_kem_768_pubkey_b64);
  return out;
}

StreamResult<void> validate_transport_pubkeys(const std::optional<std::string>& transport_x25519_b64,
                                              const std::optional<std::string>& transport_ed25519_b64,
                                              const std::string& content_x25519_b64) {
  // Having no transport keys is valid and skips the remaining checks. Past the next test both
  // optionals are known to hold a value, which the dereferences in the keys array rely on.
  if (!transport_x25519_b64 && !transport_ed25519_b64) return {};
  if (!transport_x25519_b64 || !transport_ed25519_b64) {
    return common::make_unexpected(stream_engine::backend(
        "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of "
        "transport_x25519_b64 / transport_ed25519_b64)"));
  }
  const std::pair<std::string_view, const std::string*> keys[] = {{"transport x25519", &*transport_x25519_b64},
                                                                  {"transport ed25519", &*transport_ed25519_b64}};
  // The x25519 key is tested first, so when both are malformed only its error is returned. A key
  // that decodes to 31 bytes is refused with "transport x25519 is 31 bytes, expected 32".
  for (const auto& [label, text] : keys) {
    auto decoded = common::base64_decode(*text);
    if (!decoded) {
      return common::make_unexpected(
          stream_engine::backend(fmt::format("local_identity_aggregate: {} base64: {}", label, decoded.error())));
    }
    if (decoded->size() != 32) {
      return common::make_unexpected(stream_engine::backend(
          fmt::format("local_identity_aggregate: {} is {} bytes, expected 32", label, decoded->size())));
    }
  }
  if (*transport_x25519_b64 == content_x25519_b64) {
    return common::make_unexpected(stream_engine::backend(
        "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 — cross-protocol key "
        "reuse"));
  }
  return {};
}

common::Task<StreamResult<LocalIdentityAggregate>> local_identity_aggregate(
    std::shared_ptr<EngineCell> cell, SigningRole signing, std::optional<std::string> transport_x25519_b64,
    std::optional<std::string> transport_ed25519_b64) {
  // The KEM step consumes the master by move, and the transport check needs the KEM's x25519 text,
  // so the three steps cannot be reordered. A bad transport pair is therefore reported only after
  // both loads have succeeded.
  auto master_task = load_or_init_content_master(*cell);
  auto master = co_await std::move(master_task);
  if (!master) co_return common::make_unexpected(std::move(master).error());
  auto kem_task = load_or_init_content_kem_identity(*cell, std::move(*master));
  auto kem = co_await std::move(kem_task);
  if (!kem) co_return common::make_unexpected(std::move(kem).error());
  if (auto valid = validate_transport_pubkeys(transport_x25519_b64, transport_ed25519_b64, kem->x25519_b64); !valid)
    co_return common::make_unexpected(std::move(valid).error());

  LocalIdentityAggregate aggregate;
  aggregate.key_id = std::move(signing.key_id);
  aggregate.pqc_key_id = std::move(signing.pqc_key_id);
  aggregate.ed25519_pubkey_b64 = std::move(signing.ed25519_pubkey_b64);
  aggregate.ml_dsa_65_pubkey_b64 = std::move(signing.ml_dsa_65_pubkey_b64);
  aggregate.telvane_x25519_pubkey_b64 = std::move(transport_x25519_b64);
  aggregate.telvane_ed25519_pubkey_b64 = std::move(transport_ed25519_b64);
  aggregate.content_x25519_pubkey_b64 = kem->x25519_b64;
  aggregate.content_ml_kem_768_pubkey_b64 = kem->ml_kem_768_b64;
  const auto now = common::utc_now();
  // Whole milliseconds, with the rest truncated: 1700000000 seconds and 123456789 nanoseconds give
  // 1700000000123.
  aggregate.evaluated_at_unix_ms = now.seconds * 1000 + static_cast<std::int64_t>(now.nanos / 1'000'000);
  // Must come after the public key fields are set, because canonical_bytes() reads them from the
  // aggregate; a key assigned later would be missing from the hash.
  aggregate.identity_hash = common::hex_encode(crypto::sha256(aggregate.canonical_bytes()));
  co_return aggregate;
}

// Decodes only. The signature is checked in put_stream_sth, and for receipts in
// put_delivery_receipt, so a parsed record is still an unverified claim.
common::json::Result<store::SignedTreeHead> parse_signed_tree_head(std::string_view text) {
  return common::json::from_text<store::SignedTreeHead>(text);
}

common::json::Result<store::DeliveryReceipt> parse_delivery_receipt(std::string_view text) {
  return common::json::from_text<store::DeliveryReceipt>(text);
}

namespace {

// The writer's refusal carries its text only: it becomes the codec's custom
// case, which displays that text as it was.
template <class T>
common::json::Result<std::string> strict_json(const T& value) {
  auto text = common::json::to_text_strict(value);
  if (!text) return common::make_unexpected(std::move(text.error()));
  return std::move(*text);
}

}  // namespace

// One overload for each type, so the template can stay in the unnamed namespace. A value the
// strict writer refuses comes back as an error, not as partial text.
common::json::Result<std::string> stream_json(const store::SignedTreeHead& sth) { return strict_json(sth); }
common::json::Result<std::string> stream_json(const store::MerkleProof& proof) { return strict_json(proof); }
common::json::Result<std::string> stream_json(const store::ConsistencyProof& proof) { return strict_json(proof); }
common::json::Result<std::string> stream_json(const std::vector<store::DeliveryReceipt>& list) {
  return strict_json(list);
}
common::json::Result<std::string> stream_json(const LocalIdentityAggregate& aggregate) {
  return strict_json(aggregate);
}

}  // namespace daskor::engine
