#include "records.hpp"

#include <fmt/format.h>

namespace wendril::ffi::c_abi {

TrustClass read_trust(Reader& r) {
  const std::int32_t index = r.i32();
  if (r.failed()) return TrustClass::untrusted;
  if (index < 1 || index > 4) {
    r.fail(fmt::format("Invalid WendrilPeerTrust enum value: {}", index));
    return TrustClass::untrusted;
  }
  return static_cast<TrustClass>(index - 1);
}
void write_trust(Writer& w, TrustClass trust) { w.i32(static_cast<std::int32_t>(trust) + 1); }

PeerPolicy read_policy(Reader& r) {
  PeerPolicy p;
  p.subscription_filter = r.strings();
  p.max_queue_depth = r.u32();
  p.ack_timeout_seconds_override = r.optional([&] { return r.u32(); });
  p.priority_class = r.optional_string();
  return p;
}

void write_policy(Writer& w, const PeerPolicy& p) {
  w.strings(p.subscription_filter);
  w.u32(p.max_queue_depth);
  w.optional(p.ack_timeout_seconds_override, [&](std::uint32_t v) { w.u32(v); });
  w.optional_string(p.priority_class);
}

common::json::Value policy_to_json(const PeerPolicy& p) {
  common::json::Array filter;
  for (const auto& s : p.subscription_filter) filter.emplace_back(s);
  common::json::Object o;
  o.insert_or_assign("subscription_filter", common::json::Value(std::move(filter)));
  o.insert_or_assign("max_queue_depth", common::json::Value(p.max_queue_depth));
  o.insert_or_assign("ack_timeout_seconds_override", p.ack_timeout_seconds_override
                                                         ? common::json::Value(*p.ack_timeout_seconds_override)
                                                         : common::json::Value(nullptr));
  o.insert_or_assign("priority_class",
                     p.priority_class ? common::json::Value(*p.priority_class) : common::json::Value(nullptr));
  return common::json::Value(std::move(o));
}

PeerPolicy policy_from_json(const common::json::Value& blob) {
  PeerPolicy p;
  const auto u32_of = [](const common::json::Value* v) -> std::optional<std::uint32_t> {
    if (!v) return std::nullopt;
    auto n = v->to_uint64();
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  };
  if (const auto* list = blob.find("subscription_filter"); list && list->is_array()) {
    for (const auto& item : list->as_array())
      if (item.is_string()) p.subscription_filter.push_back(item.as_string());
  }
  if (auto n = u32_of(blob.find("max_queue_depth"))) p.max_queue_depth = *n;
  p.ack_timeout_seconds_override = u32_of(blob.find("ack_timeout_seconds_override"));
  if (const auto* s = blob.find("priority_class"); s && s->is_string()) p.priority_class = s->as_string();
  return p;
}

PeerFilter read_filter(Reader& r) {
  PeerFilter f;
  f.trust = r.optional([&] { return read_trust(r); });
  f.identity_type = r.optional_string();
  f.active = r.optional([&] { return r.boolean(); });
  return f;
}

TransportHandle read_transport_handle(Reader& r) {
  TransportHandle h;
  h.id = r.u64();
  h.kind = r.string();
  return h;
}
void write_transport_handle(Writer& w, const TransportHandle& h) {
  w.u64(h.id);
  w.string(h.kind);
}

std::string time_text(const common::UtcTime& t) { return common::format_rfc3339(t, common::ZoneSuffix::PlusZero); }

}  // namespace wendril::ffi::c_abi
