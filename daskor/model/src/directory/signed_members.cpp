/*
 * Compares what a signed envelope says with the record that carries it, so that a signature over
 * the envelope can stand for the record's members. members_of lists a record's members, each with
 * a rule and its value as a Held. coverage_of walks that list to judge an existing envelope, and
 * naming_members walks it to fill in a new one. key_validity_start builds on the same check to
 * decide from when a key is valid.
 */
#include "daskor/directory/signed_members.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace daskor::directory {

namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;

// How strictly a member must appear in the envelope. All three refuse a differing value where both
// sides have one; they differ where one side is silent. With if_held, a value only the envelope
// names is accepted too, while the other two call that a contradiction.
enum class Need : std::uint8_t {
  named,     // the envelope names it (an optional member the record leaves out: by leaving it out)
  if_named,  // where the envelope names it, with the record's value
  if_held,   // where both the envelope and the record name it, with one value
};

// A text member holding its default value ("federation" for an
// attestation's cohort_scope): the record says nothing of it, so leaving it
// out names it, and so does naming the default.
struct DefaultText {
  const std::string* text;
};

// A member as the record holds it, borrowed from the record: none, a text,
// an instant, a number, a list of texts, a JSON document or a text at its
// default.
using Held = std::variant<std::monostate, const std::string*, common::UtcTime, double, const std::vector<std::string>*,
                          const common::json::Value*, DefaultText>;

// The overloads turn each member type into a Held. Texts, lists and documents are borrowed by
// pointer, so the record must outlive the result; instants and numbers are copied.
Held held(const std::string& s) { return &s; }
Held held(const std::optional<std::string>& s) { return s ? Held(&*s) : Held(); }
Held held(const common::UtcTime& t) { return t; }
Held held(const std::optional<common::UtcTime>& t) { return t ? Held(*t) : Held(); }
Held held(const std::vector<std::string>& list) { return &list; }
Held held(const std::optional<double>& d) { return d ? Held(*d) : Held(); }
Held held(const std::optional<std::uint8_t>& n) { return n ? Held(static_cast<double>(*n)) : Held(); }
// A stored JSON null counts as holding nothing, the same as an unset member.
Held held(const std::optional<common::json::Value>& v) { return v && !v->is_null() ? Held(&*v) : Held(); }
Held held_unless(const std::string& s, std::string_view default_value) {
  return s == default_value ? Held(DefaultText{&s}) : Held(&s);
}

// The record kinds' members, in the order a refusal names the first of them.
template <class Visit>
void members_of(const KeyRecord& k, Visit&& visit) {
  visit("key_id", Need::named, held(k.key_id));
  visit("pubkey_ed25519_base64", Need::named, held(k.pubkey_ed25519_base64));
  visit("identity_type", Need::named, held(k.identity_type));
  visit("identity_ref", Need::named, held(k.identity_ref));
  visit("valid_from", Need::named, held(k.valid_from));
  visit("valid_until", Need::named, held(k.valid_until));
  visit("roles", Need::named, held(k.roles));
  visit("attestation_evidence", Need::named, held(k.attestation_evidence));
  // Silence on either side is accepted for this key; only two different values contradict.
  visit("pubkey_ml_dsa_65_base64", Need::if_held, held(k.pubkey_ml_dsa_65_base64));
  visit("algorithm", Need::if_named, held(k.algorithm));
  visit("scrub_key_id", Need::if_named, held(k.scrub_key_id));
  visit("scrub_timestamp", Need::if_named, held(k.scrub_timestamp));
}

template <class Visit>
void members_of(const Attestation& a, Visit&& visit) {
  visit("attested_key_id", Need::named, held(a.attested_key_id));
  visit("attestation_type", Need::named, held(a.attestation_type));
  visit("weight", Need::named, held(a.weight));
  visit("expires_at", Need::named, held(a.expires_at));
  visit("subject_key_ids", Need::named, held(a.subject_key_ids));
  // The default is whatever default_attestation_tier returns, so a change there also changes which
  // scope an envelope may leave out.
  visit("cohort_scope", Need::named, held_unless(a.cohort_scope, default_attestation_tier()));
  visit("attesting_key_id", Need::if_named, held(a.attesting_key_id));
  visit("asserted_at", Need::if_named, held(a.asserted_at));
  visit("scrub_key_id", Need::if_named, held(a.scrub_key_id));
  visit("scrub_timestamp", Need::if_named, held(a.scrub_timestamp));
  visit("withdraws_admission_rule", Need::if_named, held(a.withdraws_admission_rule));
}

template <class Visit>
void members_of(const Revocation& r, Visit&& visit) {
  visit("revoked_key_id", Need::named, held(r.revoked_key_id));
  visit("revoking_key_id", Need::named, held(r.revoking_key_id));
  visit("effective_at", Need::named, held(r.effective_at));
  visit("scrub_timestamp", Need::named, held(r.scrub_timestamp));
  visit("revoked_at", Need::if_named, held(r.revoked_at));
  visit("reason", Need::if_named, held(r.reason));
  visit("scrub_key_id", Need::if_named, held(r.scrub_key_id));
  visit("observed_region", Need::if_named, held(r.observed_region));
}

// What a row keeps of an instant: the microsecond it falls in.
common::UtcTime to_microsecond(common::UtcTime t) {
  t.nanos -= t.nanos % 1000;
  return t;
}

// An empty list counts as nothing, but an empty text counts as a value and has to be named. A text
// at its default counts as nothing here, so callers that treat it apart must test for DefaultText
// too.
bool holds_nothing(const Held& h) {
  if (std::holds_alternative<std::monostate>(h) || std::holds_alternative<DefaultText>(h)) return true;
  if (const auto* list = std::get_if<const std::vector<std::string>*>(&h)) return (*list)->empty();
  return false;
}

// Whether the envelope's member names something: null, and an empty list,
// name nothing.
bool names_something(const Value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (const auto* list = v->if_array()) return !list->empty();
  return true;
}

Value json_of(const Held& h) {
  struct Of {
    Value operator()(std::monostate) const { return Value(); }
    Value operator()(const std::string* s) const { return Value(*s); }
    Value operator()(const common::UtcTime& t) const { return Value(common::format_rfc3339(t)); }
    Value operator()(double d) const { return Value(d); }
    Value operator()(const std::vector<std::string>* list) const {
      Array out;
      out.reserve(list->size());
      for (const auto& s : *list) out.emplace_back(s);
      return Value(std::move(out));
    }
    Value operator()(const Value* v) const { return *v; }
    Value operator()(const DefaultText& d) const { return Value(*d.text); }
  };
  return std::visit(Of{}, h);
}

// Compares by the type the record holds: a text needs a JSON string, a number a JSON number. An
// instant is parsed before comparing, so two spellings of one time are equal, and a text that does
// not parse is a mismatch.
bool same_value(const Held& h, const Value& v) {
  struct Same {
    const Value& v;
    bool operator()(std::monostate) const { return false; }
    bool operator()(const std::string* s) const {
      const auto* text = v.if_string();
      return text && *text == *s;
    }
    bool operator()(const common::UtcTime& t) const {
      const auto* text = v.if_string();
      if (!text) return false;
      auto at = common::parse_rfc3339_utc(*text);
      return at && to_microsecond(*at) == to_microsecond(t);
    }
    bool operator()(double d) const {
      auto n = v.to_double();
      return n && *n == d;
    }
    bool operator()(const std::vector<std::string>* list) const {
      const auto* array = v.if_array();
      if (!array || array->size() != list->size()) return false;
      // Order matters: the lists a, b and b, a are different values.
      for (std::size_t i = 0; i < list->size(); ++i) {
        const auto* text = (*array)[i].if_string();
        if (!text || *text != (*list)[i]) return false;
      }
      return true;
    }
    // Documents compare as their compact texts, members in name order.
    bool operator()(const Value* doc) const { return common::json::to_string(*doc) == common::json::to_string(v); }
    bool operator()(const DefaultText& d) const {
      const auto* text = v.if_string();
      return text && *text == *d.text;
    }
  };
  return std::visit(Same{v}, h);
}

EnvelopeCoverage contradiction(std::string_view member, const Value& named, const Held& h) {
  EnvelopeCoverage out;
  out.verdict = EnvelopeCoverage::Verdict::contradicts;
  out.member = std::string(member);
  out.named = common::json::to_string(named);
  // An unset member or an empty list is shown as none, while a text at its default is shown as
  // that text.
  out.holds = holds_nothing(h) && !std::holds_alternative<DefaultText>(h) ? std::string("none")
                                                                          : common::json::to_string(json_of(h));
  return out;
}

// Judges the envelope against all members. A contradiction outranks a member left out: an envelope
// that omits key_id and names another identity_ref is reported for identity_ref.
template <class Record>
EnvelopeCoverage coverage_of(const Record& record, const Value& envelope) {
  const Object* named = envelope.if_object();
  EnvelopeCoverage left_out;  // the first member left out, while no contradiction is found
  std::optional<EnvelopeCoverage> contradicted;
  members_of(record, [&](std::string_view member, Need need, const Held& h) {
    if (contradicted) return;
    // An envelope that is not an object names nothing, so the first required member the record
    // holds is reported as left out.
    const Value* v = named ? named->find(member) : nullptr;
    const bool holds = !holds_nothing(h);
    if (!names_something(v)) {
      // covers() is true only until the first omission is noted, which keeps later ones from
      // replacing it.
      if (need == Need::named && holds && left_out.covers()) {
        left_out.verdict = EnvelopeCoverage::Verdict::leaves_out;
        left_out.member = std::string(member);
      }
      return;
    }
    if (!holds) {
      // A member at its default is named by naming the default too.
      if (std::holds_alternative<DefaultText>(h) && same_value(h, *v)) return;
      // The envelope names a value the record does not hold; only if_held lets that pass.
      if (need != Need::if_held) contradicted = contradiction(member, *v, h);
      return;
    }
    if (!same_value(h, *v)) contradicted = contradiction(member, *v, h);
  });
  if (contradicted) return std::move(*contradicted);
  return left_out;
}

// Adds to the given envelope each member the record holds, whatever its Need, and keeps other
// members as they are. The envelope is taken by value, so a refusal halfway leaves the caller with
// no half-filled result.
template <class Record>
common::Result<Value, EnvelopeCoverage> naming_members(const Record& record, Value given) {
  // A null envelope starts as an empty object; any other value that is not an object is refused,
  // with no member named.
  if (given.is_null()) given = Value(Object{});
  Object* envelope = given.if_object();
  if (!envelope) {
    EnvelopeCoverage refused;
    refused.verdict = EnvelopeCoverage::Verdict::leaves_out;
    return common::make_unexpected(std::move(refused));
  }
  std::optional<EnvelopeCoverage> contradicted;
  // A member at its default is named too, so that a reader that knows no
  // default reads what it says.
  members_of(record, [&](std::string_view member, Need, const Held& h) {
    if (contradicted || (holds_nothing(h) && !std::holds_alternative<DefaultText>(h))) return;
    // A member that is null or an empty list names nothing, so it falls through and is overwritten
    // with the record's value.
    if (const Value* v = envelope->find(member); names_something(v)) {
      if (!same_value(h, *v)) contradicted = contradiction(member, *v, h);
      return;
    }
    envelope->insert_or_assign(std::string(member), json_of(h));
  });
  if (contradicted) return common::make_unexpected(std::move(*contradicted));
  return given;
}

}  // namespace

std::string EnvelopeCoverage::text(std::string_view envelope_member) const {
  switch (verdict) {
    case Verdict::covers: return fmt::format("its {} names what the record says", envelope_member);
    case Verdict::leaves_out:
      // Only naming_members leaves the member empty, for an envelope that is not an object;
      // coverage_of sets a name with this verdict.
      if (member.empty()) return fmt::format("its {} is not a JSON object", envelope_member);
      return fmt::format("its {} does not name its {}", envelope_member, member);
    case Verdict::contradicts:
      return fmt::format("its {} names {} {}, not the record's {}", envelope_member, member, named, holds);
  }
  return {};
}

EnvelopeCoverage envelope_coverage(const KeyRecord& record) {
  return coverage_of(record, record.registration_envelope);
}
EnvelopeCoverage envelope_coverage(const Attestation& attestation) {
  return coverage_of(attestation, attestation.attestation_envelope);
}
EnvelopeCoverage envelope_coverage(const Revocation& revocation) {
  return coverage_of(revocation, revocation.revocation_envelope);
}

// Gives the record's own timestamp, not the envelope's text, and only where the envelope names the
// same microsecond; otherwise there is no value.
std::optional<common::UtcTime> signed_scrub_timestamp(const common::json::Value& envelope,
                                                      const common::UtcTime& scrub_timestamp) {
  const Value* named = envelope.find("scrub_timestamp");
  if (!named || !same_value(held(scrub_timestamp), *named)) return std::nullopt;
  return scrub_timestamp;
}

common::Result<Value, EnvelopeCoverage> envelope_naming_members(const KeyRecord& record, Value given) {
  return naming_members(record, std::move(given));
}
common::Result<Value, EnvelopeCoverage> envelope_naming_members(const Attestation& attestation, Value given) {
  return naming_members(attestation, std::move(given));
}
common::Result<Value, EnvelopeCoverage> envelope_naming_members(const Revocation& revocation, Value given) {
  return naming_members(revocation, std::move(given));
}

// Gives the instant from which key_in_force accepts the key. No value means no lower bound, which
// is the case for a bare peer row.
std::optional<common::UtcTime> key_validity_start(const KeyRecord& record, bool bare_peer_row) {
  if (bare_peer_row) return std::nullopt;
  if (record.carries_signature() && envelope_coverage(record).covers()) {
    const auto signed_at = signed_scrub_timestamp(record.registration_envelope, record.scrub_timestamp);
    // Signed at 12:00 with valid_from 12:00, the start moves back by kClockAheadRecovery. Signed
    // at 10:00 for 12:00, the start was set ahead at signing and stays at 12:00.
    if (signed_at && !(*signed_at < record.valid_from)) {
      // If the earlier instant cannot be formed, valid_from is used unchanged.
      if (auto early = record.valid_from.plus(-kClockAheadRecovery)) return *early;
    }
  }
  return record.valid_from;
}

}  // namespace daskor::directory
