/*
 * Translates between plain arguments, such as JSON text, policy names and seconds as doubles, and
 * the types of the verification code, and turns its failures into SignatureCheckError. A hybrid
 * check first builds its policy and row age here, then runs either with keys the caller supplies
 * or with keys the directory finds by id; both ways end in outcome_of. signed_record_signature
 * prepares such a check by extracting the bytes, key id and signatures, but verifies nothing
 * itself. The envelope functions share decode_envelope, so they accept the same input. Nothing is
 * kept between calls.
 */
#include "daskor/engine/signature_checks.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/json.hpp"
#include "common/overloaded.hpp"
#include "common/time.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/directory/key_record.hpp"
#include "daskor/directory/revocation.hpp"
#include "daskor/directory/signed_members.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/errors.hpp"
#include "daskor/ingest/batch_check.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/scrub/canonical_form_walk.hpp"
#include "daskor/store/federation/federation_directory.hpp"
#include "engine_backend.hpp"
#include "verification/canonical.hpp"
#include "verification/python_canonical.hpp"

namespace daskor::engine {

VISTREL_FRAME_DELETE_WARNING_OFF

namespace {

namespace json = common::json;

using verification::HybridDuration;

// Seconds as a duration, saturating where a double outgrows 64-bit seconds.
HybridDuration duration_from_seconds(double seconds) {
  constexpr double kMaxSeconds = 18446744073709549568.0;  // the largest double below 2^64
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the test must precede
  // the cast. The input must also be finite and not negative, which both callers check beforehand.
  if (seconds >= kMaxSeconds) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<std::uint64_t>(whole);
  // Rounding the fraction can yield a full second: 1.9999999999 gives 1 second and 1,000,000,000
  // nanoseconds, which is carried over to 2 seconds and 0. Without the carry the nanoseconds would
  // leave their range.
  if (nanos >= 1'000'000'000) {
    ++secs;
    nanos -= 1'000'000'000;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

tl::unexpected<SignatureCheckError> refused(SignatureCheckError error) {
  return tl::unexpected<SignatureCheckError>(std::move(error));
}

// The shared last step of both hybrid checks. A failed verification becomes SignatureRefused with
// the verifier's own error inside; a success is reported by the name of its outcome.
HybridCheckResult outcome_of(verification::HybridVerifyResult verified) {
  if (!verified) return refused(SignatureCheckError::SignatureRefused{std::move(verified).error()});
  HybridCheckOutcome out;
  out.outcome = std::string(verified->name());
  // An age is reported only for a row whose Ed25519 half verified while its post-quantum half is
  // pending, and only if the verifier recorded one. An age of 90 seconds and 500,000,000
  // nanoseconds is returned as 90.5.
  if (const auto* pending =
          std::get_if<verification::HybridVerifyOutcome::Ed25519VerifiedHybridPending>(&verified->value);
      pending != nullptr && pending->row_age) {
    out.row_age_seconds =
        static_cast<double>(pending->row_age->secs) + static_cast<double>(pending->row_age->nanos) / 1e9;
  }
  return out;
}

// The view borrows the string's storage, so the optional passed in must outlive it.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A record whose envelope names one of its members with another value is
// refused before any key is looked up: its signature proves another record
// (directory/signed_members.hpp), whatever keys verify it.
// What a signed record's check reads of it.
struct Picked {
  // The references borrow from the decoded record, so a Picked must not outlive it. The coverage
  // is held by value.
  const json::Value& envelope;
  const directory::ScrubSignature& signature;
  directory::EnvelopeCoverage coverage;
};

// The record kinds differ only in where their envelope and signature sit, which `pick` answers;
// the decoding, the coverage test and the canonical bytes are the same for all of them.
// `envelope_member` serves the error text alone.
template <class Signed>
SignatureCheckResult<SignedRecordSignature> scrub_signature_of(std::string_view json_text, std::string_view record_name,
                                                               std::string_view envelope_member, auto&& pick) {
  auto decoded = json::from_text<Signed>(json_text, json::kSignedDocument);
  if (!decoded) return refused(JsonArgumentRefused::of(record_name, decoded.error()));
  const auto& [envelope, signature, coverage] = pick(*decoded);
  if (coverage.contradicts())
    return refused(SignatureCheckError::SignatureRefused{verification::HybridVerifyError(
        verification::HybridVerifyError::Crypto{fmt::format("{}: its signature proves another record",
                                                            coverage.text(envelope_member))})});
  // The signed bytes come from the envelope, not from the whole record. The members beside it are
  // tied to the signature only by the coverage test above, so that test has to stay ahead of this
  // step.
  const std::string bytes = verification::to_canonical_bytes(envelope);
  SignedRecordSignature out;
  out.canonical_bytes.assign(bytes.begin(), bytes.end());
  out.scrub_key_id = signature.scrub_key_id;
  out.classical_b64 = signature.scrub_signature_classical;
  // May be absent, when the record carries no post-quantum signature; the hybrid policy later
  // decides whether that is enough.
  out.pqc_b64 = signature.scrub_signature_pqc;
  return out;
}

// Envelopes are what signatures cover: a repeated name is refused, since
// readers differ on which of its values counts.
SignatureCheckResult<json::Value> decode_envelope(std::string_view envelope_json) {
  auto value = json::parse(envelope_json, json::kSignedDocument);
  if (!value) return refused(JsonArgumentRefused::of("envelope", value.error()));
  return std::move(*value);
}

tl::unexpected<SignatureCheckError> invalid_argument(std::string text) {
  return refused(SignatureCheckError::InvalidArgument{std::move(text)});
}

}  // namespace

std::string SignatureCheckErrorCases::SignatureRefused::message() const { return error.message(); }
std::string SignatureCheckErrorCases::Canonicalize::message() const { return fmt::format("canonicalize: {}", detail); }
std::string SignatureCheckErrorCases::NowUnreadable::message() const {
  return fmt::format("validate_envelope_canonical_form now_iso parse: {}", detail);
}
// The kind token leads the text, so a caller that sees only the message can still tell the kinds
// apart by its prefix.
std::string SignatureCheckErrorCases::CanonicalForm::message() const {
  return fmt::format("{}: {}", error.kind_token(), error.message());
}
std::string SignatureCheckError::message() const { return common::case_message(*this); }

// Policy names match exactly, including case. The window matters to soft_freshness alone; with the
// other two policies it is ignored, even if it is negative or not finite.
SignatureCheckResult<verification::HybridPolicy> hybrid_policy_from_arguments(std::string_view policy,
                                                                              std::optional<double> window_seconds) {
  if (policy == "strict") return verification::HybridPolicy::strict();
  if (policy == "ed25519_fallback") return verification::HybridPolicy::ed25519_fallback();
  if (policy != "soft_freshness") {
    return invalid_argument(fmt::format("unknown policy {} (expected strict / ed25519_fallback / soft_freshness)",
                                        common::debug_quoted(policy)));
  }
  if (!window_seconds) return invalid_argument("soft_freshness policy requires soft_freshness_window_seconds");
  // The finite test also stops NaN, which would pass a plain comparison with zero and reach the
  // integer cast. A window of exactly 0 is accepted; 90.5 becomes 90 seconds and 500,000,000
  // nanoseconds.
  if (!std::isfinite(*window_seconds) || *window_seconds < 0.0)
    return invalid_argument("soft_freshness_window_seconds must be a non-negative finite float");
  return verification::HybridPolicy::soft_freshness(duration_from_seconds(*window_seconds));
}

// Unlike the policy window, an unusable age is not an error: a negative, infinite or NaN value
// counts as an unknown age, and the verifier is told that there is none.
std::optional<HybridDuration> row_age_from_seconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return std::nullopt;
  return duration_from_seconds(*seconds);
}

HybridCheckResult check_hybrid(std::vector<std::uint8_t> canonical_bytes, std::string ed25519_sig_b64,
                               std::optional<std::string> ml_dsa_65_sig_b64, std::string ed25519_pubkey_b64,
                               std::optional<std::string> ml_dsa_65_pubkey_b64, verification::HybridPolicy policy,
                               std::optional<HybridDuration> row_age) {
  // The optional signature and key are passed as views into this function's own parameters, which
  // live until the call returns.
  return outcome_of(verification::verify_hybrid(canonical_bytes, ed25519_sig_b64, optional_view(ml_dsa_65_sig_b64),
                                                ed25519_pubkey_b64, optional_view(ml_dsa_65_pubkey_b64), policy,
                                                row_age));
}

// The coroutine takes everything by value because it may be suspended while the keys are looked
// up. Its copy of `cell` keeps the engine cell, and the directory reached through it, alive until
// the check has finished.
common::Task<HybridCheckResult> check_hybrid_via_directory(std::shared_ptr<EngineCell> cell,
                                                           std::vector<std::uint8_t> canonical_bytes,
                                                           std::string signature_key_id, std::string ed25519_sig_b64,
                                                           std::optional<std::string> ml_dsa_65_sig_b64,
                                                           verification::HybridPolicy policy,
                                                           std::optional<HybridDuration> row_age) {
  auto check = cell->directory().verify_hybrid(std::move(canonical_bytes), std::move(signature_key_id),
                                               std::move(ed25519_sig_b64), std::move(ml_dsa_65_sig_b64), policy,
                                               row_age);
  co_return outcome_of(co_await std::move(check));
}

// Reads out what the signature of a record covers and who made it. The canonical bytes, scrub key
// id and two signatures it returns match the inputs of check_hybrid_via_directory.
SignatureCheckResult<SignedRecordSignature> signed_record_signature(SignedRecordKind kind, std::string_view json_text) {
  switch (kind) {
    case SignedRecordKind::KeyRecord:
      return scrub_signature_of<directory::SignedKeyRecord>(
          json_text, "SignedKeyRecord", "registration_envelope", [](const auto& s) {
            return Picked{s.record.registration_envelope, s.record, directory::envelope_coverage(s.record)};
          });
    case SignedRecordKind::Revocation:
      return scrub_signature_of<directory::SignedRevocation>(
          json_text, "SignedRevocation", "revocation_envelope", [](const auto& s) {
            return Picked{s.revocation.revocation_envelope, s.revocation, directory::envelope_coverage(s.revocation)};
          });
    case SignedRecordKind::Attestation:
      return scrub_signature_of<directory::SignedAttestation>(
          json_text, "SignedAttestation", "attestation_envelope", [](const auto& s) {
            return Picked{s.attestation.attestation_envelope, s.attestation,
                          directory::envelope_coverage(s.attestation)};
          });
  }
  // Reached only by a value outside the enumerators, for instance an integer cast to the enum; the
  // cases above all return.
  return invalid_argument("unknown signed record kind");
}

// Shows, for each trace of a batch, both canonical shapes with their digests next to the signature
// it carries, so that a mismatch with the signer's bytes can be found. It verifies no signature. A
// body that does not parse fails as a whole, and the results follow the order of the events.
SignatureCheckResult<std::vector<TraceCanonicalForms>> debug_canonicalize(std::string_view body) {
  auto batch = ingest::parse_trace_schema_version(body);
  if (!batch) return refused(SignatureCheckError::Schema{std::move(batch).error()});
  std::vector<TraceCanonicalForms> out;
  out.reserve(batch->events.size());
  for (const auto& event : batch->events) {
    const trace::CompleteTrace& t = event.trace;
    ingest::CanonicalTraceShapes shapes = ingest::canonical_trace_bytes(t);
    TraceCanonicalForms forms;
    forms.trace_id = t.trace_id;
    forms.signature_key_id = t.signature_key_id;
    forms.signature = t.signature;
    // The shapes belong to this round of the loop, so their buffers are moved; the trace's own
    // fields above are copied, since the event is const.
    forms.canonical_9field_sha256 = std::move(shapes.canonical_9field_sha256);
    forms.canonical_9field_bytes = std::move(shapes.canonical_9field_bytes);
    forms.canonical_2field_sha256 = std::move(shapes.canonical_2field_sha256);
    forms.canonical_2field_bytes = std::move(shapes.canonical_2field_bytes);
    out.push_back(std::move(forms));
  }
  return out;
}

// Returns the JCS form of the whole envelope, signature members included. This encoder can refuse
// a value, which is reported as Canonicalize.
SignatureCheckResult<std::string> canonicalize_envelope(std::string_view envelope_json) {
  auto value = decode_envelope(envelope_json);
  if (!value) return tl::unexpected(std::move(value.error()));
  auto bytes = verification::to_jcs_bytes(*value);
  if (!bytes) return refused(SignatureCheckError::Canonicalize{bytes.error().message()});
  return std::move(*bytes);
}

// Gives the bytes to sign, through another encoder than canonicalize_envelope uses, so the two
// results must not be swapped for one another even when the envelope has no signature members.
SignatureCheckResult<std::string> canonicalize_envelope_for_signing(std::string_view envelope_json) {
  auto value = decode_envelope(envelope_json);
  if (!value) return tl::unexpected(std::move(value.error()));
  // A signature cannot cover itself, so both members are dropped before encoding:
  // {"a":1,"signature":"x"} is encoded as {"a":1}. Only the top level is touched; a nested member
  // named signature stays and is covered. A value that is no object is encoded as it is.
  if (json::Object* object = value->if_object()) {
    object->erase("signature");
    object->erase("signature_pqc");
  }
  return verification::to_canonical_bytes(*value);
}

SignatureCheckResult<void> validate_envelope_canonical_form(std::string_view envelope_json,
                                                            std::optional<std::string> now_iso) {
  // The envelope is decoded before `now_iso` is read, so when both are bad the caller hears about
  // the envelope.
  auto value = decode_envelope(envelope_json);
  if (!value) return tl::unexpected(std::move(value).error());
  common::UtcTime now = common::utc_now();
  // A given instant replaces the wall clock, which makes the verdict repeatable. An unreadable one
  // is refused instead of falling back to the clock, since that would judge the envelope at a
  // moment the caller did not ask for.
  if (now_iso) {
    auto parsed = common::parse_rfc3339_utc(*now_iso);
    if (!parsed) return refused(SignatureCheckError::NowUnreadable{parsed.error().message()});
    now = *parsed;
  }
  auto valid = scrub::validate_canonical_form(*value, now);
  if (!valid) return refused(SignatureCheckError::CanonicalForm{std::move(valid).error()});
  return {};
}

VISTREL_FRAME_DELETE_WARNING_ON

}  // namespace daskor::engine
