// Peer management through the engine's peer operations (the ones the
// Python module calls, so a rule of the engine holds here too); the reads
// answer from what the directory holds for each key (its key row and its
// live peer row); the health summary from the reachability tracker.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "daskor/engine/ops/keys.hpp"
#include "daskor/engine/ops/peers.hpp"
#include "frame.hpp"
#include "records.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace wendril::ffi::c_abi {
namespace {

namespace ops = daskor::engine::ops;
using daskor::FederationError;
using daskor::engine::EngineCell;
using Cases = daskor::FederationErrorCases;

// The kind a refused mutation answers; the directory's text stays in the log.
CallError mutation_refusal(const FederationError& e) {
  const std::string kind(e.kind());
  if (e.is<Cases::InvalidArgument>() || e.is<Cases::TextRefused>()) {
    VLOG_WARN(kLogTarget, {{"error", e.message()}, {"kind", kind}}, "peer mutation invalid argument");
    return call_error::Refused{ErrorKind::InvalidArgument};
  }
  if (e.is<Cases::Conflict>()) {
    VLOG_WARN(kLogTarget, {{"error", e.message()}, {"kind", kind}}, "peer mutation conflict");
    return call_error::Refused{ErrorKind::InvalidArgument};
  }
  if (const auto* missing = e.get_if<Cases::PeerNotFound>()) {
    VLOG_DEBUG(kLogTarget, {{"key_id", missing->key_id}, {"kind", kind}}, "federation peer not found");
    return call_error::Refused{ErrorKind::NotFound};
  }
  if (const auto* held = e.get_if<Cases::HardRemoveWithActiveAttestations>()) {
    VLOG_WARN(kLogTarget, {{"key_id", held->key_id}, {"attestation_count", held->attestation_count}, {"kind", kind}},
              "hard-remove rejected due to active attestations");
    return call_error::Refused{ErrorKind::InvalidArgument};
  }
  VLOG_WARN(kLogTarget, {{"error", e.message()}, {"kind", kind}}, "peer mutation daskor error");
  return call_error::Refused{ErrorKind::Daskor};
}

// A mutation's outcome, its value dropped.
template <class T>
CallResult<void> mutated(const CallResult<ops::DirectoryResult<T>>& waited) {
  if (!waited) return tl::unexpected(waited.error());
  if (!*waited) return tl::unexpected(mutation_refusal(waited->error()));
  return {};
}

// One peer as the directory holds it.
struct PeerView {
  daskor::directory::KeyRecord key;
  std::optional<daskor::directory::PeerMetadataRow> peer;  // the live peer row
  bool canonical = false;

  bool active() const { return peer.has_value(); }
  TrustClass trust() const { return peer ? peer->trust : TrustClass::untrusted; }
};

// Fields 5 to 7 and 10, 11 carry the key's roles, the alias, the notes, the
// transport identity and when the peer row last changed.
void write_peer(Writer& w, const PeerView& v) {
  w.string(v.key.key_id);
  w.string(v.key.pubkey_ed25519_base64);
  w.string(v.key.identity_type);
  w.boolean(v.active());
  w.strings(v.key.roles);
  w.optional_string(v.peer ? v.peer->alias : std::nullopt);
  w.optional_string(v.peer ? v.peer->notes : std::nullopt);
  write_policy(w, v.peer && v.peer->policy_blob ? policy_from_json(*v.peer->policy_blob) : PeerPolicy{});
  write_trust(w, v.trust());
  w.optional_string(v.peer ? v.peer->transport_identity : std::nullopt);
  w.optional_string(v.peer ? std::optional<std::string>(time_text(v.peer->updated_at)) : std::nullopt);
  w.boolean(v.canonical);
}

bool matches(const PeerFilter& f, const PeerView& v) {
  if (f.trust && *f.trust != v.trust()) return false;
  if (f.identity_type && *f.identity_type != v.key.identity_type) return false;
  if (f.active && *f.active != v.active()) return false;
  return true;
}

// The peer row of a key; a directory failure is a Daskor error.
common::Task<CallResult<std::optional<daskor::directory::PeerMetadataRow>>> live_peer_row(
    std::shared_ptr<EngineCell> cell, std::string key_id) {
  auto row = co_await ops::peer_metadata_for(std::move(cell), key_id);
  if (!row) {
    VLOG_WARN(kLogTarget, {{"error", row.error().message()}, {"key_id", key_id}}, "peer_metadata_for");
    co_return refused(ErrorKind::Daskor);
  }
  co_return std::move(*row);
}

common::Task<CallResult<std::optional<PeerView>>> read_peer(std::shared_ptr<EngineCell> cell, std::string key) {
  auto key_row = co_await ops::lookup_public_key(cell, key);
  if (!key_row) {
    VLOG_WARN(kLogTarget, {{"error", key_row.error().message()}, {"key_id", key}}, "lookup_public_key for peer_get");
    co_return refused(ErrorKind::Daskor);
  }
  if (!*key_row) co_return std::optional<PeerView>{};
  auto peer_row = co_await live_peer_row(std::move(cell), key);
  if (!peer_row) co_return tl::unexpected(std::move(peer_row.error()));
  co_return PeerView{std::move(**key_row), std::move(*peer_row)};
}

common::Task<CallResult<std::vector<PeerView>>> read_peers(std::shared_ptr<EngineCell> cell,
                                                           std::vector<std::string> identity_types) {
  std::vector<PeerView> out;
  for (auto& type : identity_types) {
    auto keys = co_await ops::list_keys_by_identity_type(cell, type);
    if (!keys) {
      VLOG_WARN(kLogTarget, {{"error", keys.error().message()}}, "list_keys_by_identity_type for peer_list");
      co_return refused(ErrorKind::Daskor);
    }
    for (auto& key : *keys) {
      auto row = co_await live_peer_row(cell, key.key_id);
      if (!row) co_return tl::unexpected(std::move(row.error()));
      out.push_back(PeerView{std::move(key), std::move(*row)});
    }
  }
  co_return out;
}

// The identity types the peer listing covers: the accord holders and the
// peers added through this interface.
constexpr std::string_view kListedIdentityTypes[] = {"accord_holder", "agent"};

}  // namespace

}  // namespace wendril::ffi::c_abi

using namespace wendril::ffi::c_abi;

extern "C" {

ByteBuffer wendril_fn_func_peer_add(ByteBuffer key_id_arg, ByteBuffer pubkey_arg, ByteBuffer transport_identity_arg,
                                    ByteBuffer policy_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_key(key_id_arg), a_pub(pubkey_arg), a_ti(transport_identity_arg), a_policy(policy_arg);
    C_ABI_TRY(key_id, lift_string(a_key));
    C_ABI_TRY(pubkey, lift_string(a_pub));
    C_ABI_TRY(transport_identity, lift("transport_identity", a_ti, [](Reader& r) { return r.optional_string(); }));
    C_ABI_TRY(policy, lift("policy", a_policy, [](Reader& r) { return r.optional([&] { return read_policy(r); }); }));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(cell, reach_engine());
    std::optional<common::json::Value> blob;
    if (policy) blob = policy_to_json(*policy);
    C_ABI_CHECK(mutated(block(
        *w, ops::add_peer(cell, key_id, std::move(pubkey), "agent", std::move(transport_identity), std::move(blob)))));
    Writer out;
    out.string(key_id);
    return out.finish();
  });
}

void wendril_fn_func_peer_remove(ByteBuffer handle_arg, std::int8_t hard_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg);
    C_ABI_TRY(key_id, lift("handle", a_handle, [](Reader& r) { return r.string(); }));
    C_ABI_TRY(hard, lift_bool("hard", hard_arg));
    C_ABI_TRY(w, reach());
    if (hard && w->is_canonical_bootstrap_peer(key_id)) {
      VLOG_WARN(kLogTarget, {{"key_id", key_id}}, "peer_remove(hard=true) rejected on canonical bootstrap peer");
      return refused(ErrorKind::CanonicalBootstrapPeer);
    }
    C_ABI_TRY(cell, reach_engine());
    return mutated(block(*w, ops::remove_peer_record(cell, key_id, hard)));
  });
}

void wendril_fn_func_peer_set_alias(ByteBuffer handle_arg, ByteBuffer alias_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg), a_alias(alias_arg);
    C_ABI_TRY(key_id, lift_string(a_handle));
    C_ABI_TRY(alias, lift("alias", a_alias, [](Reader& r) { return r.optional_string(); }));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(cell, reach_engine());
    return mutated(block(*w, ops::update_peer_alias(cell, key_id, std::move(alias))));
  });
}

void wendril_fn_func_peer_set_notes(ByteBuffer handle_arg, ByteBuffer notes_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg), a_notes(notes_arg);
    C_ABI_TRY(key_id, lift_string(a_handle));
    C_ABI_TRY(notes, lift("notes", a_notes, [](Reader& r) { return r.optional_string(); }));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(cell, reach_engine());
    return mutated(block(*w, ops::update_peer_notes(cell, key_id, std::move(notes))));
  });
}

void wendril_fn_func_peer_set_trust(ByteBuffer handle_arg, ByteBuffer trust_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg), a_trust(trust_arg);
    C_ABI_TRY(key_id, lift_string(a_handle));
    C_ABI_TRY(trust, lift("trust", a_trust, [](Reader& r) { return read_trust(r); }));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(cell, reach_engine());
    return mutated(block(*w, ops::update_peer_trust(cell, key_id, trust)));
  });
}

void wendril_fn_func_peer_set_policy(ByteBuffer handle_arg, ByteBuffer policy_arg, CallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    OwnedArg a_handle(handle_arg), a_policy(policy_arg);
    C_ABI_TRY(key_id, lift("handle", a_handle, [](Reader& r) { return r.string(); }));
    C_ABI_TRY(policy, lift("policy", a_policy, [](Reader& r) { return read_policy(r); }));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(cell, reach_engine());
    return mutated(block(*w, ops::update_peer_policy(cell, key_id, policy_to_json(policy))));
  });
}

ByteBuffer wendril_fn_func_peer_get(ByteBuffer handle_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_handle(handle_arg);
    C_ABI_TRY(key_id, lift_string(a_handle));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(cell, reach_engine());
    C_ABI_TRY(view, block(*w, read_peer(cell, key_id)));
    if (view) view->canonical = w->is_canonical_bootstrap_peer(view->key.key_id);
    Writer out;
    out.optional(view, [&](const PeerView& v) { write_peer(out, v); });
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_peer_list(ByteBuffer filter_arg, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_filter(filter_arg);
    C_ABI_TRY(filter, lift("filter", a_filter, [](Reader& r) { return r.optional([&] { return read_filter(r); }); }));
    C_ABI_TRY(w, reach());
    C_ABI_TRY(cell, reach_engine());
    std::vector<std::string> types;
    if (filter && filter->identity_type)
      types.push_back(*filter->identity_type);
    else
      types.assign(std::begin(kListedIdentityTypes), std::end(kListedIdentityTypes));
    C_ABI_TRY(views, block(*w, read_peers(cell, std::move(types))));
    std::vector<const PeerView*> kept;
    for (auto& v : views) {
      v.canonical = w->is_canonical_bootstrap_peer(v.key.key_id);
      if (!filter || matches(*filter, v)) kept.push_back(&v);
    }
    Writer out;
    out.length(kept.size());
    for (const auto* v : kept) write_peer(out, *v);
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_peer_health_summary(CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    C_ABI_TRY(w, reach());
    // One summary per key: the medium with the most attempts, the first
    // seen of equals.
    std::vector<wendril::runtime::ReachabilitySummary> kept;
    std::map<std::string, std::size_t, std::less<>> position;
    for (auto& s : w->reachability()->snapshot()) {
      auto [it, fresh] = position.try_emplace(s.key_id, kept.size());
      if (fresh)
        kept.push_back(std::move(s));
      else if (s.attempts > kept[it->second].attempts)
        kept[it->second] = std::move(s);
    }
    Writer out;
    out.length(kept.size());
    for (const auto& s : kept) {
      out.string(s.key_id);
      out.f64(s.ratio());
      out.optional_string(s.last_ok_at ? std::optional<std::string>(time_text(*s.last_ok_at)) : std::nullopt);
      out.optional_string(s.last_error);
      out.u64(s.attempts);
      out.u64(s.successes);
    }
    return out.finish();
  });
}

ByteBuffer wendril_fn_func_peer_probe(ByteBuffer handle_arg, std::uint64_t, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&]() -> CallResult<ByteBuffer> {
    OwnedArg a_handle(handle_arg);
    C_ABI_CHECK(lift_string(a_handle));
    return refused(ErrorKind::NotImplemented);
  });
}

}  // extern "C"

VISTREL_FRAME_DELETE_WARNING_ON
