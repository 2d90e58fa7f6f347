/*
 * Reads federation announcements, builds the bytes that accord holders sign, and decides whether
 * enough holders signed. accord_gate() rebuilds those bytes from the parsed announcement and
 * checks each usable signature against the configured holders, giving either no refusal or the
 * reason for one. The announcement's kind enters the signed bytes as the text its JSON codec
 * writes, so a change to that codec's output also changes what signatures must cover. The
 * remaining functions render a refusal reason as text, as a JSON value or for debugging.
 */
#include "wendril/model/announcement.hpp"

#include <map>
#include <set>

#include "common/display_text.hpp"
#include "common/encoding.hpp"
#include "crypto/primitives.hpp"
#include "json_records.hpp"
#include "signing_bytes.hpp"
#include "wendril/model/field_ops.hpp"

namespace wendril::model {

namespace json = common::json;

namespace {

// A position in this table is cast to AnnouncementKind::Name and back, so the order must match the
// enumerators, and kCustomKind must stay the index of "custom". "threat_advisory", for example, is
// 3.
constexpr std::array<std::string_view, 8> kKindNames{"deprecation",     "policy_update", "mission_update",
                                                     "threat_advisory", "key_rotation",  "pilot_phase_change",
                                                     "accord_carrier",  "custom"};
constexpr std::size_t kCustomKind = 7;

std::optional<std::size_t> kind_index(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return i;
  return std::nullopt;
}

// A unit variant by name, or `custom` with its text: a string, or an object
// with one member.
struct AnnouncementKindCodec {
  // Takes the whole value first, as the string and object forms are told apart only by looking at
  // it, and leaves the decision to the overload below. Errors of that overload pass through the
  // reader's fix(); a failure of read_value itself is returned as it is.
  static json::Result<void> read(json::Reader& r, AnnouncementKind& out) {
    auto v = r.read_value();
    if (!v) return tl::unexpected(std::move(v.error()));
    if (auto res = read(*v, out); !res) return tl::unexpected(r.fix(std::move(res.error())));
    return {};
  }
  static json::Result<void> read(const json::Value& v, AnnouncementKind& out) {
    const std::span<const std::string_view> names(kKindNames);
    if (const std::string* s = v.if_string()) {
      auto i = kind_index(*s);
      if (!i) return tl::unexpected(json::unknown_variant(*s, names));
      // "custom" as a bare string lacks the text it must carry, so it is refused although the name
      // is known.
      if (*i == kCustomKind)
        return tl::unexpected(json::invalid_type(json::Unexpected::unit_variant(), "newtype variant"));
      out = AnnouncementKind{static_cast<AnnouncementKind::Name>(*i), {}};
      return {};
    }
    const json::Object* o = v.if_object();
    if (!o) return tl::unexpected(json::invalid_type(v.unexpected(), "string or map"));
    // The single member's name is the variant, so an empty object and one with two members are
    // both refused.
    if (o->size() != 1) return tl::unexpected(json::invalid_value(json::Unexpected::map(), "map with a single key"));
    const json::Member& m = *o->begin();
    auto i = kind_index(m.name);
    if (!i) return tl::unexpected(json::unknown_variant(m.name, names));
    if (*i == kCustomKind) {
      const std::string* text = m.value.if_string();
      if (!text) return tl::unexpected(json::invalid_type(m.value.unexpected(), "a string"));
      out = AnnouncementKind{AnnouncementKind::Name::custom, *text};
      return {};
    }
    // A kind without text may also come as an object with a null, so {"deprecation":null} reads
    // the same as "deprecation". write() gives both back in the string form.
    if (!m.value.is_null()) return tl::unexpected(json::invalid_type(m.value.unexpected(), "unit variant"));
    out = AnnouncementKind{static_cast<AnnouncementKind::Name>(*i), {}};
    return {};
  }
  template <class W>
  static void write(W& w, const AnnouncementKind& k) {
    if (k.name != AnnouncementKind::Name::custom) {
      w.string(wire_name(k.name));
      return;
    }
    w.begin_object();
    w.key("custom");
    w.string(k.custom_text);
    w.end_object();
  }
};

}  // namespace

}  // namespace wendril::model

template <>
struct common::json::RecordOf<wendril::model::FederationAnnouncement> {
  static const auto& get() {
    using A = wendril::model::FederationAnnouncement;
    // The two lists may be absent and then read as empty. An announcement without signatures
    // therefore still parses, and it is left to accord_gate() to judge it.
    static const auto r =
        record<A>("FederationAnnouncement", field("priority", &A::priority),
                  field<wendril::model::AnnouncementKindCodec>("kind", &A::kind), field("title", &A::title),
                  field("body", &A::body), field("authority_class", &A::authority_class),
                  field("accord_payload", &A::accord_payload), field("supersedes", &A::supersedes),
                  field("expires_at", &A::expires_at), field("evidence_refs", &A::evidence_refs).with_default({}),
                  field("accord_signatures", &A::accord_signatures).with_default({}));
    return r;
  }
};

namespace wendril::model {

std::string_view variant_name(FederationPriority p) noexcept {
  switch (p) {
    case FederationPriority::informational: return "Informational";
    case FederationPriority::advisory: return "Advisory";
    case FederationPriority::urgent: return "Urgent";
    case FederationPriority::accord_carrier: return "AccordCarrier";
  }
  // Reached for a value that no case names; the empty view keeps control from running off the end
  // of the function, which would be undefined behaviour.
  return {};
}

std::string_view wire_name(AnnouncementKind::Name k) noexcept { return kKindNames[static_cast<std::size_t>(k)]; }

json::Result<FederationAnnouncement> read_federation_announcement(std::string_view body_text) {
  return json::from_text<FederationAnnouncement>(body_text);
}

// Holders sign these bytes and accord_gate() rebuilds them, so order, tag and encodings are fixed
// by the signatures already made. accord_signatures is left out: a signature cannot cover itself,
// and each holder can sign without knowing the others' signatures.
std::vector<std::uint8_t> accord_signing_bytes(const FederationAnnouncement& a) {
  using namespace detail;
  SignedBytes out;
  append_raw(out, std::string_view("wendril-federation-announcement-accord-v1"));
  append_field(out, wire_name(a.priority));
  // The kind goes in as JSON text, which covers a custom text together with its "custom" marker. A
  // plain kind thus enters with its quotes, unlike the priority, which enters as its bare name.
  std::string kind_text;
  {
    json::Writer w(kind_text);
    AnnouncementKindCodec::write(w, a.kind);
  }
  append_field(out, kind_text);
  append_field(out, a.title);
  append_field(out, a.body);
  append_field(out, wire_name(a.authority_class));
  // A marker byte keeps an absent member apart from an empty one: `supersedes` holding "" gives
  // 0x01 and an empty field, while an absent one gives 0x00 alone.
  if (a.accord_payload) {
    out.push_back(0x01);
    append_field(out, json::to_text(*a.accord_payload));
  } else {
    out.push_back(0x00);
  }
  if (a.supersedes) {
    out.push_back(0x01);
    append_field(out, *a.supersedes);
  } else {
    out.push_back(0x00);
  }
  append_millis(out, a.expires_at);
  // The count comes before the references, so the length of the list is itself signed.
  append_u64(out, a.evidence_refs.size());
  for (const std::string& ref : a.evidence_refs) append_field(out, ref);
  return out;
}

// No value means the announcement passes. Otherwise the reason tells apart a missing holder list,
// signatures of which none counted, and too few that did.
std::optional<RefusalReason> accord_gate(const FederationAnnouncement& a, const std::vector<AccordHolder>& holders) {
  using K = RefusalReason::Kind;
  if (holders.empty()) return RefusalReason{K::no_accord_holders_configured, 0, 0};
  const std::vector<std::uint8_t> bytes = accord_signing_bytes(a);
  std::map<std::string_view, const AccordHolder*> by_key;
  // If two holders share a key id, the later one is used. The map keeps views and pointers into
  // `holders`, which outlives it.
  for (const AccordHolder& h : holders) by_key.insert_or_assign(h.key_id, &h);
  std::set<std::string_view> verified;
  for (const AccordSignature& s : a.accord_signatures) {
    auto it = by_key.find(s.key_id);
    // Unknown signers are passed over and a holder counts once. Only successes are remembered, so
    // a bad signature does not spoil a later good one: A bad, A good, A good, B good gives 2.
    if (it == by_key.end() || verified.contains(s.key_id)) continue;
    if (verify_ed25519_b64(it->second->ed25519_public_key, bytes, s.signature_ed25519_base64))
      verified.insert(s.key_id);
  }
  // Capped before the cast, since narrowing a larger size would wrap to a small count.
  const auto found = static_cast<std::uint32_t>(std::min<std::size_t>(verified.size(), UINT32_MAX));
  if (found >= kRequiredAccordSignatures) return std::nullopt;
  // Signatures were given but none counted, which includes the case where all came from unknown
  // keys. With no signatures at all, or with some good ones but too few, the shortfall is reported
  // with its numbers instead.
  if (!a.accord_signatures.empty() && found == 0) return RefusalReason{K::invalid_accord_signature, 0, 0};
  return RefusalReason{K::insufficient_accord_signatures, found, kRequiredAccordSignatures};
}

// canonical_bytes() of a delivery refusal signs this text, so a change in how the codec writes a
// reason also changes the bytes under such signatures.
std::string refusal_reason_declared_text(const RefusalReason& r) {
  std::string out;
  json::Writer w(out);
  detail::RefusalReasonCodec::write(w, r);
  return out;
}

json::Value refusal_reason_to_value(const RefusalReason& r) {
  json::ValueWriter w;
  detail::RefusalReasonCodec::write(w, r);
  return w.take();
}

std::string refusal_reason_debug(const RefusalReason& r) {
  switch (r.kind) {
    case RefusalReason::Kind::insufficient_accord_signatures:
      return fmt::format("InsufficientAccordSignatures {{ found: {}, required: {} }}", r.found, r.required);
    case RefusalReason::Kind::invalid_accord_signature: return "InvalidAccordSignature";
    case RefusalReason::Kind::no_accord_holders_configured: return "NoAccordHoldersConfigured";
    case RefusalReason::Kind::dispatch_refused:
      return fmt::format("DispatchRefused {{ detail: {}, reason: {} }}", common::debug_quoted(r.detail),
                         common::debug_quoted(r.reason));
  }
  return {};
}

}  // namespace wendril::model
