// Chunk streams, their signed tree heads and proofs, delivery receipts and
// the node's identity aggregate. Hashes and addresses leave as 64 lower-case
// hex characters; records leave as compact JSON text in their field order.
// Refusals and storage failures go through the blob mapping (ValueError or
// RuntimeError carrying the code and the text, also logged); a JSON argument that does
// not parse, or a result that does not write, raises ValueError with the
// method's own text.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.hpp"
#include "daskor/engine/streams.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace stream_methods_unit {
namespace {

// Raised as ValueError by local_identity_aggregate when the engine has no local signer. The
// adjacent literals join into one sentence, so the blank after the plus sign at the end of the
// first one has to stay.
constexpr std::string_view kNoLocalSigningKey =
    "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass local_key_id + "
    "local_key_path to the Engine constructor)";

// The format applies to each byte and the join adds nothing between them. The zero padding keeps
// the width fixed: bytes 0x0a and 0xff give "0aff", where a plain x would give "aff" and lose the
// 64-character length.
pyffi::PyResult<pyffi::Ref> hex_result(const content::Sha256& sha) {
  return pyffi::to_python(fmt::format("{:02x}", fmt::join(sha, "")));
}

// A JSON text argument read whole; ValueError "{context}: {reader's text}".
template <class T>
pyffi::PyResult<T> parse_argument(common::json::Result<T> parsed, std::string_view context) {
  // The exception is raised here with its full text, so a caller that sees an empty result returns
  // error_set() and does not raise a second time.
  if (!parsed) return pyffi::raise(PyExc_ValueError, fmt::format("{}: {}", context, parsed.error()));
  return std::move(*parsed);
}

// The compact JSON of a result; ValueError "{context}: {}" when it does not write.
template <class T>
pyffi::PyResult<pyffi::Ref> json_result(const T& value, std::string_view context) {
  // Writing can fail, so the result is tested before it is dereferenced. local_identity_aggregate
  // does not use this helper because it reports the same failure as a RuntimeError.
  auto text = engine::stream_json(value);
  if (!text) return pyffi::raise(PyExc_ValueError, fmt::format("{}: {}", context, text.error()));
  return pyffi::to_python(*text);
}

// For lookups where finding nothing is a normal answer. Absence becomes Python None before the
// writer runs, so the "serialize" error can arise only for a value that exists.
template <class T>
pyffi::PyResult<pyffi::Ref> optional_json_result(const std::optional<T>& value, std::string_view context) {
  if (!value) return pyffi::Ref::none();
  return json_result(*value, context);
}

// The table's order is the order in which args.into fills its variables, and its names are the
// ones Python callers see. Moving an entry here means moving the variable in the into call too.
constexpr pyffi::Param kPutChunkParams[] = {{"stream_id"}, {"seq"}, {"body_b64"}, {"epoch"}};
constexpr pyffi::Signature kPutChunk{"Engine", "put_blob_chunk", kPutChunkParams};
pyffi::PyResult<pyffi::Ref> put_blob_chunk(EngineHandle& engine, const pyffi::Args& args) {
  std::string stream_id;
  std::uint64_t seq = 0;
  std::string body_b64;
  std::uint64_t epoch = 0;
  if (!args.into(stream_id, seq, body_b64, epoch)) return pyffi::error_set();
  // The lambda borrows the locals by reference and moves some of them out, so its body is good for
  // a single run.
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Decoding comes before the engine call, so malformed base64 ends in a ValueError with no
    // write started.
    auto bytes = common::base64_decode(body_b64);
    if (!bytes)
      return pyffi::raise(PyExc_ValueError, fmt::format("put_blob_chunk body base64 decode: {}", bytes.error()));
    // Both stream_id and the decoded bytes are moved into the call and must not be read after this
    // line. seq and epoch are plain numbers and are passed by value.
    auto sha = call.wait(
        engine::put_blob_chunk(call.cell(), std::move(stream_id), seq, content::BlobBody(std::move(*bytes)), epoch));
    // A failed result takes the shared error mapping; a good one hands its digest to hex_result.
    return map_result(sha, hex_result);
  });
}

// Shared by seal_stream and latest_stream_sth, which both take just the stream's id. Renaming the
// parameter changes the keyword of both methods.
constexpr pyffi::Param kStreamParams[] = {{"stream_id"}};
constexpr pyffi::Signature kSeal{"Engine", "seal_stream", kStreamParams};
pyffi::PyResult<pyffi::Ref> seal_stream(EngineHandle& engine, const pyffi::Args& args) {
  std::string stream_id;
  if (!args.into(stream_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto sha = call.wait(engine::seal_stream(call.cell(), std::move(stream_id)));
    // The digest formatted here belongs to the manifest that sealing stored, not to a chunk as in
    // put_blob_chunk.
    return map_result(sha, hex_result);
  });
}

// The producer's key id is an argument of its own, handed to the engine beside the parsed head and
// not taken from the JSON text here.
constexpr pyffi::Param kPutSthParams[] = {{"sth_json"}, {"producer_key_id"}};
constexpr pyffi::Signature kPutSth{"Engine", "put_stream_sth", kPutSthParams};
pyffi::PyResult<pyffi::Ref> put_stream_sth(EngineHandle& engine, const pyffi::Args& args) {
  std::string sth_json;
  std::string producer_key_id;
  if (!args.into(sth_json, producer_key_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The text is parsed before the engine is asked to store anything, so a malformed head leaves
    // storage untouched.
    auto sth = parse_argument(engine::parse_signed_tree_head(sth_json), "put_stream_sth: sth_json parse");
    if (!sth) return pyffi::error_set();
    auto stored = call.wait(engine::put_stream_sth(call.cell(), std::move(*sth), std::move(producer_key_id)));
    // Success carries no value, hence the lambda without a parameter; Python gets None.
    return map_result(stored, [] { return pyffi::Ref::none(); });
  });
}

constexpr pyffi::Signature kLatestSth{"Engine", "latest_stream_sth", kStreamParams};
pyffi::PyResult<pyffi::Ref> latest_stream_sth(EngineHandle& engine, const pyffi::Args& args) {
  std::string stream_id;
  if (!args.into(stream_id)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto sth = call.wait(engine::latest_stream_sth(call.cell(), std::move(stream_id)));
    // Two layers are unpacked here. map_result deals with a failed read, and optional_json_result
    // turns a successful read that found no head into None, so callers can tell the two apart.
    return map_result(sth, [](const auto& head) { return optional_json_result(head, "latest_stream_sth: serialize"); });
  });
}

// leaf_index and tree_size have the same type, so the compiler would not notice a swap. Their
// order must agree in this table, in args.into and in the engine call.
constexpr pyffi::Param kInclusionParams[] = {{"stream_id"}, {"leaf_index"}, {"tree_size"}};
constexpr pyffi::Signature kInclusion{"Engine", "stream_inclusion_proof", kInclusionParams};
pyffi::PyResult<pyffi::Ref> stream_inclusion_proof(EngineHandle& engine, const pyffi::Args& args) {
  std::string stream_id;
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  if (!args.into(stream_id, leaf_index, tree_size)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Both numbers go on as given. The engine's answer is a proof, an empty optional that becomes
    // None, or an error that is raised.
    auto proof = call.wait(engine::stream_inclusion_proof(call.cell(), std::move(stream_id), leaf_index, tree_size));
    return map_result(proof,
                      [](const auto& p) { return optional_json_result(p, "stream_inclusion_proof: serialize"); });
  });
}

// The earlier size comes first, then the later one. As with the inclusion proof, equal types mean
// that only the matching order keeps them apart.
constexpr pyffi::Param kConsistencyParams[] = {{"stream_id"}, {"from_size"}, {"to_size"}};
constexpr pyffi::Signature kConsistency{"Engine", "stream_consistency_proof", kConsistencyParams};
pyffi::PyResult<pyffi::Ref> stream_consistency_proof(EngineHandle& engine, const pyffi::Args& args) {
  std::string stream_id;
  std::uint64_t from_size = 0;
  std::uint64_t to_size = 0;
  if (!args.into(stream_id, from_size, to_size)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto proof = call.wait(engine::stream_consistency_proof(call.cell(), std::move(stream_id), from_size, to_size));
    return map_result(proof,
                      [](const auto& p) { return optional_json_result(p, "stream_consistency_proof: serialize"); });
  });
}

constexpr pyffi::Param kPutReceiptParams[] = {{"receipt_json"}};
constexpr pyffi::Signature kPutReceipt{"Engine", "put_delivery_receipt", kPutReceiptParams};
pyffi::PyResult<pyffi::Ref> put_delivery_receipt(EngineHandle& engine, const pyffi::Args& args) {
  std::string receipt_json;
  if (!args.into(receipt_json)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // Same order as put_stream_sth: parse, leave on failure, and then move the parsed record into
    // the store call.
    auto receipt =
        parse_argument(engine::parse_delivery_receipt(receipt_json), "put_delivery_receipt: receipt_json parse");
    if (!receipt) return pyffi::error_set();
    auto stored = call.wait(engine::put_delivery_receipt(call.cell(), std::move(*receipt)));
    return map_result(stored, [] { return pyffi::Ref::none(); });
  });
}

constexpr pyffi::Param kListReceiptsParams[] = {{"stream_id"}, {"limit"}};
constexpr pyffi::Signature kListReceipts{"Engine", "list_delivery_receipts_for", kListReceiptsParams};
pyffi::PyResult<pyffi::Ref> list_delivery_receipts_for(EngineHandle& engine, const pyffi::Args& args) {
  std::string stream_id;
  // Signed, unlike the sizes and indexes above, so a negative number can be held here and reaches
  // the engine unchanged.
  std::int64_t limit = 0;
  if (!args.into(stream_id, limit)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto receipts = call.wait(engine::list_delivery_receipts_for(call.cell(), std::move(stream_id), limit));
    // An empty list is still a value and is written as JSON, so this method has no None answer.
    return map_result(receipts,
                      [](const auto& list) { return json_result(list, "list_delivery_receipts_for: serialize"); });
  });
}

// The "None" defaults let a caller leave out either transport key. The std::optional variables
// keep an omitted key distinct from one given as text.
constexpr pyffi::Param kAggregateParams[] = {{"transport_x25519_b64", "None"}, {"transport_ed25519_b64", "None"}};
constexpr pyffi::Signature kAggregate{"Engine", "local_identity_aggregate", kAggregateParams};
pyffi::PyResult<pyffi::Ref> local_identity_aggregate(EngineHandle& engine, const pyffi::Args& args) {
  std::optional<std::string> transport_x25519_b64;
  std::optional<std::string> transport_ed25519_b64;
  if (!args.into(transport_x25519_b64, transport_ed25519_b64)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    // The signer may be absent, so this test has to stand before the dereferences below.
    const auto& local = call.engine().local_signer();
    if (!local) return pyffi::raise(PyExc_ValueError, kNoLocalSigningKey);
    // Filled by position: key id, post-quantum key id, public key, post-quantum public key. The
    // two empty slots are set together below, or both stay empty when the signer has no
    // post-quantum part.
    engine::SigningRole signing{local->key_id(), std::nullopt, common::base64_encode(local->public_key()),
                                std::nullopt};
    if (const auto& pqc = local->pqc_signer()) {
      signing.pqc_key_id = pqc->alias();
      // Fetching this key can fail, and it runs with the GIL released so that other Python threads
      // can proceed meanwhile. Nothing inside the lambda may touch Python objects; the error is
      // raised after the lock is held again.
      auto key = pyffi::without_gil([&] { return pqc->public_key(); });
      // Leaving here keeps a half-filled role, with an alias but no key, from reaching the
      // aggregate. The cause is wrapped as a signer error so that it goes through the shared
      // mapping.
      if (!key) return raise_error(engine::LocalSignerError(engine::LocalSignerError::PqcSign{key.error()}));
      signing.ml_dsa_65_pubkey_b64 = common::base64_encode(*key);
    }
    auto aggregate = call.wait(engine::local_identity_aggregate(
        call.cell(), std::move(signing), std::move(transport_x25519_b64), std::move(transport_ed25519_b64)));
    return map_result(aggregate, [](const engine::LocalIdentityAggregate& value) -> pyffi::PyResult<pyffi::Ref> {
      auto text = engine::stream_json(value);
      // A write failure is a RuntimeError here, unlike the ValueError of json_result, which is why
      // the steps are spelled out.
      if (!text)
        return pyffi::raise(PyExc_RuntimeError, fmt::format("LocalIdentityAggregate JSON encode: {}", text.error()));
      return pyffi::to_python(*text);
    });
  });
}

}  // namespace
}  // namespace stream_methods_unit

std::span<const PyMethodDef> stream_methods() {
  using namespace stream_methods_unit;
  // The table is static because the returned span only points at it; a plain local array would be
  // gone once the function returned. An entry ties a signature to its function by hand, so a new
  // method needs its parameter table, its signature, its function and a line here.
  static const PyMethodDef methods[] = {
      engine_method<kPutChunk, put_blob_chunk>(
          "Appends one chunk (base64) to a live stream at `seq`, above every seq the stream holds;\n"
          "returns the chunk's SHA-256 in hex."),
      engine_method<kSeal, seal_stream>(
          "Stores the stream's chunk-DAG manifest and marks its chunks sealed; returns the manifest's\n"
          "SHA-256 in hex."),
      engine_method<kPutSth, put_stream_sth>(
          "Stores a producer-signed tree head (SignedTreeHead JSON) whose root the stored chunks reproduce\n"
          "and whose hybrid signature the producer's directory keys verify."),
      engine_method<kLatestSth, latest_stream_sth>("The stored tree head of the greatest size, as JSON, or None."),
      engine_method<kInclusion, stream_inclusion_proof>(
          "The RFC 6962 audit path of a leaf in the tree of `tree_size` leaves (MerkleProof JSON), or None."),
      engine_method<kConsistency, stream_consistency_proof>(
          "The RFC 6962 consistency proof between two tree sizes (ConsistencyProof JSON), or None."),
      engine_method<kPutReceipt, put_delivery_receipt>(
          "Stores a subscriber-signed delivery receipt whose root a published tree head covering its\n"
          "chunk carries."),
      engine_method<kListReceipts, list_delivery_receipts_for>(
          "The stream's receipts by chunk index, then subscriber, at most `limit`, as a JSON array."),
      engine_method<kAggregate, local_identity_aggregate>(
          "This node's public keys in its signing, transport and content roles, and their identity hash,\n"
          "as JSON."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
