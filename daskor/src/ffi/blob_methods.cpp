// The content-addressed blobs: writes (with a holder claim, signed here or
// by the caller; without one; in chunks), reads whole or by range, who
// holds what, and eviction (of one actor's blobs, to the storage budget, and
// the background sweeper). Hashes cross as 64 hex digits, bodies as JSON.

#include <fmt/format.h>

#include "daskor/content/upload.hpp"
#include "daskor/engine/engine_slot.hpp"
#include "daskor/engine/ops/blobs.hpp"
#include "frame.hpp"
#include "method_tables.hpp"

namespace daskor::ffi::python {

namespace blob_methods_unit {
namespace {

namespace ops = engine::ops;
using content::Sha256;

// A decoded argument, or the decoder's refusal raised.
template <class T>
pyffi::PyResult<T> decoded(content::UploadDecoded<T> value) {
  if (!value) return raise_error(value.error());
  return std::move(*value);
}

// A decoding failure of an argument: ValueError with its full text.
template <class T, class Error>
pyffi::PyResult<T> decoded(tl::expected<T, Error> value) {
  if (!value) {
    if constexpr (std::is_same_v<Error, std::string>)
      return pyffi::raise(PyExc_ValueError, value.error());
    else
      return pyffi::raise(PyExc_ValueError, value.error().message());
  }
  return std::move(*value);
}

// The cell a sweeper method works on: the process's live one ("engine cell
// missing" when there is none).
pyffi::PyResult<std::shared_ptr<engine::EngineCell>> live_cell() {
  auto cell = engine::EngineSlot::process().live();
  if (!cell) return pyffi::raise(PyExc_RuntimeError, "engine cell missing");
  return cell;
}

constexpr pyffi::Param kShaParams[] = {{"sha256_hex"}};
constexpr pyffi::Param kPayloadParams[] = {{"payload_json"}};

// A method whose one argument is a blob's address: the hex is decoded
// (ValueError) before `body(call, sha)` runs.
template <class Body>
pyffi::PyResult<pyffi::Ref> at_address(EngineHandle& engine, const pyffi::Args& args, Body&& body) {
  std::string sha256_hex;
  if (!args.into(sha256_hex)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto sha = decoded(content::decode_sha256_hex(sha256_hex));
    if (!sha) return pyffi::error_set();
    return body(call, *sha);
  });
}

// A write whose one argument is a JSON payload: `decode(text)` (ValueError
// with its text), then `write(cell, decoded)`; None on success.
template <class Decode, class Write>
pyffi::PyResult<pyffi::Ref> from_payload(EngineHandle& engine, const pyffi::Args& args, Decode&& decode,
                                         Write&& write) {
  std::string payload;
  if (!args.into(payload)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto input = decoded(decode(payload));
    if (!input) return pyffi::error_set();
    auto stored = call.wait(write(call.cell(), std::move(*input)));
    return map_result(stored, [](const auto&...) { return pyffi::Ref::none(); });
  });
}

pyffi::PyResult<pyffi::Ref> key_list(const ops::BlobResult<std::vector<std::string>>& keys) {
  return map_result(keys, [](const std::vector<std::string>& k) { return pyffi::to_python(engine::key_list_json(k)); });
}

constexpr pyffi::Signature kGetBlob{"Engine", "get_blob_json", kShaParams};
pyffi::PyResult<pyffi::Ref> get_blob_json(EngineHandle& engine, const pyffi::Args& args) {
  return at_address(engine, args, [](EngineCall& call, const Sha256& sha) {
    auto body = call.wait(call.engine().transport_services().held_content->get_blob(sha));
    return map_result(body, [](const std::optional<content::BlobBody>& found) -> pyffi::PyResult<pyffi::Ref> {
      if (!found) return pyffi::Ref::none();
      return pyffi::to_python(content::blob_body_json(*found));
    });
  });
}

constexpr pyffi::Signature kHasBlob{"Engine", "has_blob_json", kShaParams};
pyffi::PyResult<pyffi::Ref> has_blob_json(EngineHandle& engine, const pyffi::Args& args) {
  return at_address(engine, args, [](EngineCall& call, const Sha256& sha) {
    auto held = call.wait(ops::has_blob(call.cell(), sha));
    return map_result(held, [](bool present) { return pyffi::to_python(present); });
  });
}

constexpr pyffi::Signature kPutBlob{"Engine", "put_blob_json", kPayloadParams};
pyffi::PyResult<pyffi::Ref> put_blob_json(EngineHandle& engine, const pyffi::Args& args) {
  return from_payload(engine, args, content::decode_put_blob_json, ops::put_blob);
}

constexpr pyffi::Signature kStoreLocal{"Engine", "store_blob_local_json", kPayloadParams};
pyffi::PyResult<pyffi::Ref> store_blob_local_json(EngineHandle& engine, const pyffi::Args& args) {
  return from_payload(engine, args, content::decode_store_blob_local_json, ops::store_blob_local);
}

constexpr pyffi::Signature kPutChunks{"Engine", "put_blob_chunks_json", kPayloadParams};
pyffi::PyResult<pyffi::Ref> put_blob_chunks_json(EngineHandle& engine, const pyffi::Args& args) {
  return from_payload(engine, args, content::decode_put_blob_chunks_json, ops::put_blob_chunks);
}

constexpr pyffi::Param kSigningParams[] = {{"sha256_hex"},         {"body_inline_b64"},  {"external_ref_json"},
                                           {"media_type"},         {"attesting_key_id"}, {"now_iso"},
                                           {"attestation_id_uuid"}};
constexpr pyffi::Signature kPutSigning{"Engine", "put_blob_signing", kSigningParams};
pyffi::PyResult<pyffi::Ref> put_blob_signing(EngineHandle& engine, const pyffi::Args& args) {
  std::string sha256_hex, attesting_key_id, now_iso, attestation_id;
  std::optional<std::string> inline_b64, external_json, media_type;
  if (!args.into(sha256_hex, inline_b64, external_json, media_type, attesting_key_id, now_iso, attestation_id))
    return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    content::PutBlobSigningArgs given{sha256_hex,
                                      inline_b64 ? std::optional<std::string_view>(*inline_b64) : std::nullopt,
                                      external_json ? std::optional<std::string_view>(*external_json) : std::nullopt,
                                      media_type,
                                      attesting_key_id,
                                      now_iso,
                                      attestation_id};
    auto put = decoded(content::decode_put_blob_signing(given));
    if (!put) return pyffi::error_set();
    auto stored = call.wait(ops::put_blob_signing(call.cell(), std::move(*put)));
    return map_result(stored, [] { return pyffi::Ref::none(); });
  });
}

// The external range as a dict with its keys in this order.
pyffi::PyResult<pyffi::Ref> external_range_dict(const ops::ExternalRange& range) {
  auto dict = pyffi::check(PyDict_New());
  if (!dict) return pyffi::error_set();
  auto uri = pyffi::to_python(range.uri);
  auto start = pyffi::to_python(range.range_start);
  auto end = pyffi::to_python(range.range_end_inclusive);
  if (!uri || !start || !end) return pyffi::error_set();
  if (PyDict_SetItemString(dict->get(), "external_uri", uri->get()) < 0 ||
      PyDict_SetItemString(dict->get(), "range_start", start->get()) < 0 ||
      PyDict_SetItemString(dict->get(), "range_end_inclusive", end->get()) < 0)
    return pyffi::error_set();
  return std::move(*dict);
}

constexpr pyffi::Param kRangeParams[] = {{"sha256_hex"}, {"start"}, {"end_inclusive"}};
constexpr pyffi::Signature kGetRange{"Engine", "get_blob_range", kRangeParams};
pyffi::PyResult<pyffi::Ref> get_blob_range(EngineHandle& engine, const pyffi::Args& args) {
  std::string sha256_hex;
  std::uint64_t start = 0, end_inclusive = 0;
  if (!args.into(sha256_hex, start, end_inclusive)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto sha = decoded(content::decode_sha256_hex(sha256_hex));
    if (!sha) return pyffi::error_set();
    auto range = call.wait(ops::get_blob_range(call.cell(), *sha, start, end_inclusive));
    return map_result(range, [](const std::optional<ops::BlobRange>& found) -> pyffi::PyResult<pyffi::Ref> {
      if (!found) return pyffi::Ref::none();
      if (const auto* external = std::get_if<ops::ExternalRange>(&*found)) return external_range_dict(*external);
      const auto& bytes = std::get<std::vector<std::uint8_t>>(*found);
      return pyffi::bytes_to_python(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
  });
}

constexpr pyffi::Signature kListHolders{"Engine", "list_holders_json", kShaParams};
pyffi::PyResult<pyffi::Ref> list_holders_json(EngineHandle& engine, const pyffi::Args& args) {
  return at_address(engine, args, [](EngineCall& call, const Sha256& sha) {
    return key_list(call.wait(ops::list_holders(call.cell(), sha)));
  });
}

constexpr pyffi::Signature kListLocalHolders{"Engine", "list_local_holders_json", kShaParams};
pyffi::PyResult<pyffi::Ref> list_local_holders_json(EngineHandle& engine, const pyffi::Args& args) {
  return at_address(engine, args, [](EngineCall& call, const Sha256& sha) {
    return key_list(call.wait(ops::list_local_holders(call.cell(), sha)));
  });
}

constexpr pyffi::Param kKeyParams[] = {{"attesting_key_id"}};
constexpr pyffi::Signature kListHeldBy{"Engine", "list_held_by_json", kKeyParams};
pyffi::PyResult<pyffi::Ref> list_held_by_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string key;
  if (!args.into(key)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto hashes = call.wait(ops::list_held_by(call.cell(), std::move(key)));
    return map_result(hashes,
                      [](const std::vector<Sha256>& held) { return pyffi::to_python(engine::hash_list_json(held)); });
  });
}

constexpr pyffi::Param kEvictParams[] = {{"attesting_key_id"}, {"now_iso"}};
constexpr pyffi::Signature kEvictActor{"Engine", "evict_actor_json", kEvictParams};
pyffi::PyResult<pyffi::Ref> evict_actor_json(EngineHandle& engine, const pyffi::Args& args) {
  std::string key, now_iso;
  if (!args.into(key, now_iso)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto now = decoded(engine::parse_eviction_time(now_iso));
    if (!now) return pyffi::error_set();
    auto report = call.wait(ops::evict_actor(call.cell(), std::move(key), *now));
    return map_result(report,
                      [](const engine::EvictActorReport& r) { return pyffi::to_python(common::json::to_text(r)); });
  });
}

constexpr pyffi::Signature kSweepOnce{"Engine", "sweep_evictions_once", {}};
pyffi::PyResult<pyffi::Ref> sweep_evictions_once(EngineHandle& engine, const pyffi::Args&) {
  return in_frame(engine, [&](EngineCall& call) -> pyffi::PyResult<pyffi::Ref> {
    auto cell = live_cell();
    if (!cell) return pyffi::error_set();
    auto report = call.wait(ops::sweep_evictions_now(*cell));
    return map_result(report, [](const engine::SweepReport& r) { return pyffi::to_python(r.rows_evicted); });
  });
}

constexpr pyffi::Param kBudgetParams[] = {{"budget"}};
constexpr pyffi::Signature kSetBudget{"Engine", "set_storage_budget_bytes", kBudgetParams};
pyffi::PyResult<pyffi::Ref> set_storage_budget_bytes(EngineHandle& engine, const pyffi::Args& args) {
  std::uint64_t budget = 0;
  if (!args.into(budget)) return pyffi::error_set();
  return in_frame(engine, [&](EngineCall&) -> pyffi::PyResult<pyffi::Ref> {
    auto cell = live_cell();
    if (!cell) return pyffi::error_set();
    ops::set_storage_budget(*cell, budget);
    return pyffi::Ref::none();
  });
}

}  // namespace
}  // namespace blob_methods_unit

std::span<const PyMethodDef> blob_methods() {
  using namespace blob_methods_unit;
  static const PyMethodDef methods[] = {
      engine_method<kGetBlob, get_blob_json>(
          "The stored body of a blob as JSON ({\"inline\": base64}, {\"external\": {...}} or {\"chunk_dag\": {...}}),\n"
          "or None. Counts an access."),
      engine_method<kHasBlob, has_blob_json>("Whether a blob is stored here. Counts an access."),
      engine_method<kPutBlob, put_blob_json>(
          "Stores a blob with the holds_bytes attestation whose signature the payload carries; both or neither."),
      engine_method<kStoreLocal, store_blob_local_json>("Stores a blob without announcing it (no holder claim)."),
      engine_method<kPutChunks, put_blob_chunks_json>(
          "Stores a blob as chunks under a manifest in one transaction; its address is the SHA-256 of the\n"
          "manifest's canonical bytes."),
      engine_method<kPutSigning, put_blob_signing>(
          "Stores a blob with a holds_bytes attestation that the engine's local key signs; pass either\n"
          "body_inline_b64 or external_ref_json."),
      engine_method<kGetRange, get_blob_range>(
          "Bytes start..end_inclusive of a blob (the end clamped to its last byte): bytes, a dict\n"
          "(external_uri, range_start, range_end_inclusive) for an external blob, or None."),
      engine_method<kListHolders, list_holders_json>(
          "JSON list of the keys that claim to hold a blob (claims of the last 24 hours, or any age when the\n"
          "blob is stored here), without claims their own key withdrew."),
      engine_method<kListLocalHolders, list_local_holders_json>(
          "JSON list of the keys that claim a blob stored here; [] for a blob not stored here."),
      engine_method<kListHeldBy, list_held_by_json>(
          "JSON list of the blob hashes a key claims to hold (live claims of the last 24 hours)."),
      engine_method<kEvictActor, evict_actor_json>(
          "Withdraws the local key's holder claims and deletes the blobs they name; returns the JSON report\n"
          "(blobs_evicted, withdraws_emitted, withdraws_failed)."),
      engine_method<kSweepOnce, sweep_evictions_once>(
          "Runs one eviction cycle against the storage budget now; returns the rows evicted."),
      engine_method<kSetBudget, set_storage_budget_bytes>(
          "Sets the storage budget in bytes and restarts the eviction sweeper; 2**64 - 1 turns it off."),
  };
  return methods;
}

}  // namespace daskor::ffi::python
