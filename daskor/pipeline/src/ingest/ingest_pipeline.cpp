#include "daskor/ingest/ingest_pipeline.hpp"
#include "common/task.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/spread_work.hpp"
#include "daskor/ingest/batch_check.hpp"
#include "daskor/ingest/static_extract.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/rules/vocabularies.hpp"
#include "verification/python_canonical.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::ingest {

namespace json = common::json;

namespace {

constexpr std::string_view kTarget = "daskor::ingest";
constexpr std::size_t kKeySampleLimit = 5;
constexpr std::size_t kSignaturePrefixChars = 16;
constexpr std::size_t kCanonicalDataBufferStart = 256;

std::string canonical_data(const json::Object& data) {
  std::string bytes;
  bytes.reserve(kCanonicalDataBufferStart);
  verification::write_canonical_json(bytes, json::Value(data));
  return bytes;
}

// The sample as a debug list: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

common::Task<void> warn_unknown_key(const SignerKeyDirectory& directory, const trace::CompleteTrace& t,
                                    std::string_view wire_body_sha256, common::UtcTime now) {
  // Diagnostics only: a failed sample drops the two fields, nothing more.
  auto sample = co_await directory.sample_signer_keys(kKeySampleLimit, now);
  const std::string id_hex = common::hex_encode(std::string_view(t.signature_key_id));
  if (sample) {
    VLOG_WARN(kTarget,
              {{"envelope_signer_id", t.signature_key_id},
               {"looked_up_id_bytes_hex", id_hex},
               {"looked_up_id_byte_len", t.signature_key_id.size()},
               {"wire_body_sha256", wire_body_sha256},
               {"accord_public_keys_size", sample->count},
               {"accord_public_keys_sample", debug_list(sample->key_ids)}},
              "daskor: verify_unknown_key — lookup miss");
  } else {
    VLOG_WARN(kTarget,
              {{"envelope_signer_id", t.signature_key_id},
               {"looked_up_id_bytes_hex", id_hex},
               {"looked_up_id_byte_len", t.signature_key_id.size()},
               {"wire_body_sha256", wire_body_sha256}},
              "daskor: verify_unknown_key — lookup miss");
  }
}

void warn_signature_mismatch(const trace::CompleteTrace& t, std::string_view wire_body_sha256) {
  const CanonicalTraceShapes shapes = canonical_trace_bytes(t);
  std::string_view prefix(t.signature);
  // The first 16 characters, never cutting one in two.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < prefix.size() && chars < kSignaturePrefixChars; ++chars) {
    ++end;
    while (end < prefix.size() && (static_cast<unsigned char>(prefix[end]) & 0xC0) == 0x80) ++end;
  }
  VLOG_WARN(kTarget,
            {{"envelope_signer_id", t.signature_key_id},
             {"wire_body_sha256", wire_body_sha256},
             {"canonical_9field_sha256", shapes.canonical_9field_sha256},
             {"canonical_2field_sha256", shapes.canonical_2field_sha256},
             {"canonical_9field_bytes_len", shapes.canonical_9field_bytes.size()},
             {"canonical_2field_bytes_len", shapes.canonical_2field_bytes.size()},
             {"signature_b64_prefix", prefix.substr(0, end)}},
            "daskor: verify_signature_mismatch — both canonical forms tried, neither verified");
}

tl::unexpected<EngineError> engine_failure(EngineError e) { return tl::unexpected<EngineError>(std::move(e)); }

// The one warning of a refused write scope, and the error the batch ends with.
tl::unexpected<EngineError> write_scope_refused(const trace::TraceEventRow& row, ScopeRefusalReason reason) {
  VLOG_WARN(kTarget,
            {{"metric", "daskor_refused_write_scope_total"},
             {"write_path", "trace_ingest"},
             {"scope", row.cohort_scope},
             {"reason", reason.code()},
             {"target", row.cohort_target_id ? fmt::format("Some(\"{}\")", *row.cohort_target_id) : std::string("None")}},
            "daskor: write-path cohort_scope refused (AV-45)");
  return engine_failure(EngineError::Scope{std::move(reason)});
}

}  // namespace

common::Task<tl::expected<SignerKeyRows, StoreError>> SignerKeyDirectory::find_signer_keys(
    std::vector<std::string> key_ids, common::UtcTime now) const {
  SignerKeyRows rows;
  for (std::string& key_id : key_ids) {
    auto row = co_await find_signer_key(key_id, now);
    if (!row) co_return tl::unexpected(std::move(row.error()));
    if (*row) rows.insert_or_assign(std::move(key_id), std::move(**row));
  }
  co_return rows;
}

common::Task<tl::expected<StoredBatchWithFeatures, StoreError>> TraceBatchWriter::store_trace_batch_with_features(
    const TraceRows& rows, std::vector<ExtractedFeatures> features) const {
  StoredBatchWithFeatures out;
  if (!rows.events.empty()) {
    auto stored = co_await store_trace_batch(rows);
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
    out.stored = *stored;
  }
  if (!features.empty()) {
    auto written = co_await update_features_batch(std::move(features));
    if (!written) out.features_error = std::move(written.error());
  }
  co_return out;
}

SignerKeyStanding signer_key_standing(const SignerKeyRow& key, const common::UtcTime& now) noexcept {
  if (key.valid_from && now < *key.valid_from) return SignerKeyStanding::not_yet_valid;
  if (key.valid_until && !(now < *key.valid_until)) return SignerKeyStanding::expired;
  if (key.revoked_from && !(now < *key.revoked_from)) return SignerKeyStanding::revoked;
  return SignerKeyStanding::in_force;
}

bool signer_key_in_force(const SignerKeyRow& key, const common::UtcTime& now) noexcept {
  return signer_key_standing(key, now) == SignerKeyStanding::in_force;
}

bool signer_key_speaks_for(const SignerKeyRow& key, std::string_view agent_id_hash) noexcept {
  if (!key.speaks_for_identity) return false;
  return key.identity_type != "agent" || key.identity_ref == agent_id_hash;
}

std::string content_fingerprint(const json::Object& data) { return "sha256:" + sha256_hex(canonical_data(data)); }

namespace {

// The signature check of one trace under its key row, when the row is in
// force and its key decodes; none otherwise (verify_with_key_row tells why).
// Pure, so a batch's checks may run on several threads.
std::optional<tl::expected<void, VerifyError>> check_signature(const trace::CompleteTrace& t,
                                                               const std::optional<SignerKeyRow>& row,
                                                               common::UtcTime now) {
  if (!row || !signer_key_in_force(*row, now)) return std::nullopt;
  auto key = decode_ed25519_public_key(row->pubkey_ed25519_base64);
  if (!key) return std::nullopt;
  return verify_trace_signature(t, trace_canonicalizer(t), *key);
}

// A held key whose start has not come: its sender is told so, not that
// the key is unknown.
std::optional<VerifyError::KeyNotYetValid> not_yet_valid(const trace::CompleteTrace& t,
                                                         const std::optional<SignerKeyRow>& row,
                                                         const common::UtcTime& now) {
  if (!row || signer_key_standing(*row, now) != SignerKeyStanding::not_yet_valid) return std::nullopt;
  return VerifyError::KeyNotYetValid{t.signature_key_id, *row->valid_from};
}

// A key that cannot verify now for want of a row in force: unknown, or held
// with its time over, which its sender is told rather than that the key is
// unknown.
VerifyError::UnknownKey not_in_force(const trace::CompleteTrace& t, const std::optional<SignerKeyRow>& row,
                                     const common::UtcTime& now) {
  VerifyError::UnknownKey out{t.signature_key_id};
  if (!row) return out;
  switch (signer_key_standing(*row, now)) {
    case SignerKeyStanding::expired: out.expired_at = row->valid_until; break;
    case SignerKeyStanding::revoked: out.revoked_at = row->revoked_from; break;
    case SignerKeyStanding::not_yet_valid:
    case SignerKeyStanding::in_force: break;
  }
  return out;
}

// The check of one trace once its key row is known (none: not in the
// directory); `checked` is check_signature's answer when it was made
// beforehand.
common::Task<tl::expected<void, EngineError>> verify_with_key_row(
    const SignerKeyDirectory& directory, const trace::CompleteTrace& t, const std::optional<SignerKeyRow>& row,
    std::string_view wire_body_sha256, common::UtcTime now,
    std::optional<tl::expected<void, VerifyError>> checked = std::nullopt) {
  if (!row || !signer_key_in_force(*row, now)) {
    if (auto early = not_yet_valid(t, row, now))
      co_return engine_failure(EngineError::Verify{VerifyError(std::move(*early))});
    co_await warn_unknown_key(directory, t, wire_body_sha256, now);
    co_return engine_failure(EngineError::Verify{VerifyError(not_in_force(t, row, now))});
  }
  auto key = decode_ed25519_public_key(row->pubkey_ed25519_base64);
  if (!key) co_return engine_failure(EngineError::Store{std::move(key.error())});

  auto verified = checked ? std::move(*checked) : verify_trace_signature(t, trace_canonicalizer(t), *key);
  // A good signature only vouches for the signer's own agent: another key
  // storing traces as this agent would also take its dedup keys first and
  // turn the agent's genuine traces into conflicts.
  if (verified && !row->speaks_for_identity)
    co_return engine_failure(EngineError::Verify{
        VerifyError(VerifyError::KeyNotRooted{t.signature_key_id, row->speaks_for_nothing_because})});
  if (verified && !signer_key_speaks_for(*row, t.agent_id_hash))
    co_return engine_failure(
        EngineError::Verify{VerifyError(VerifyError::AgentMismatch{t.signature_key_id, t.agent_id_hash})});
  if (verified) co_return tl::expected<void, EngineError>{};
  if (verified.error().is<VerifyError::SignatureMismatch>()) {
    // A stored key that is no curve point never verifies anything; that is
    // the directory's fault, not the signer's.
    if (auto point = ed25519_public_key_is_point(*key); !point)
      co_return engine_failure(EngineError::Store{std::move(point.error())});
    warn_signature_mismatch(t, wire_body_sha256);
  }
  co_return engine_failure(EngineError::Verify{std::move(verified.error())});
}

}  // namespace

common::Task<tl::expected<void, EngineError>> verify_trace_for_ingest(const SignerKeyDirectory& directory,
                                                                      const trace::CompleteTrace& t,
                                                                      std::string_view wire_body_sha256,
                                                                      common::UtcTime now) {
  auto row = co_await directory.find_signer_key(t.signature_key_id, now);
  if (!row) co_return engine_failure(EngineError::Store{std::move(row.error())});
  co_return co_await verify_with_key_row(directory, t, *row, wire_body_sha256, now);
}

common::Task<tl::expected<void, VerifyError>> verify_trace_with_directory(const SignerKeyDirectory& directory,
                                                                          const trace::CompleteTrace& t,
                                                                          common::UtcTime now) {
  auto row = co_await directory.find_signer_key(t.signature_key_id, now);
  if (!row) {
    co_return tl::unexpected<VerifyError>(
        VerifyError::InvalidSignature{fmt::format("key lookup failed: {}", row.error().message())});
  }
  if (!row->has_value() || !signer_key_in_force(**row, now)) {
    if (auto early = not_yet_valid(t, *row, now)) co_return tl::unexpected<VerifyError>(std::move(*early));
    co_return tl::unexpected<VerifyError>(not_in_force(t, *row, now));
  }
  auto key = parse_ed25519_public_key((*row)->pubkey_ed25519_base64);
  if (!key) {
    co_return tl::unexpected<VerifyError>(
        VerifyError::InvalidSignature{fmt::format("key lookup failed: {}", key.error().message())});
  }
  co_return verify_trace_signature(t, trace_canonicalizer(t), *key);
}

IngestPipeline::IngestPipeline(std::shared_ptr<const IngestBackend> backend,
                               std::shared_ptr<const scrub::Scrubber> scrubber,
                               std::shared_ptr<const keyring::HardwareSigner> signer, std::string scrub_key_id,
                               Clock clock)
    : backend_(std::move(backend)),
      scrubber_(std::move(scrubber)),
      signer_(std::move(signer)),
      scrub_key_id_(std::move(scrub_key_id)),
      clock_(std::move(clock)) {}

common::Task<tl::expected<IngestPipeline::ScrubbedBatch, EngineError>> IngestPipeline::scrub_and_sign(
    trace::BatchEnvelope& batch) const {
  ScrubbedBatch out;
  // Every component of the batch, in batch order.
  std::vector<const json::Object*> components;
  std::vector<std::size_t> components_per_event;
  components_per_event.reserve(batch.events.size());
  for (const auto& event : batch.events) {
    components_per_event.push_back(event.trace.components.size());
    for (const auto& c : event.trace.components) components.push_back(&c.data);
  }
  // What every component was before the scrub.
  std::vector<std::string> fingerprints(components.size());
  const auto fingerprint = [&](std::size_t i) noexcept { fingerprints[i] = content_fingerprint(*components[i]); };
  co_await common::spread_over_workers(components.size(), fingerprint);

  auto scrubbed = scrubber_->scrub(batch);
  if (!scrubbed) co_return engine_failure(EngineError::Scrub{std::move(scrubbed.error())});
  out.scrubbed_fields = *scrubbed;

  // Each row takes the envelope of its own component by position; a scrubber
  // that added, dropped or moved components would pair rows with another
  // component's provenance, so such a batch is refused.
  bool same_shape = batch.events.size() == components_per_event.size();
  for (std::size_t i = 0; same_shape && i < batch.events.size(); ++i)
    same_shape = batch.events[i].trace.components.size() == components_per_event[i];
  if (!same_shape) {
    co_return engine_failure(EngineError::PipelineInvariant{
        "scrub_changed_components", "the scrubber changed the number of events or components of the batch"});
  }

  // The scrubber may have replaced the data: sign what the components hold now.
  components.clear();
  for (const auto& event : batch.events)
    for (const auto& c : event.trace.components) components.push_back(&c.data);
  const common::UtcTime scrub_timestamp = clock_();
  std::vector<std::optional<keyring::KeyringResult<keyring::Bytes>>> signatures(components.size());
  const auto sign = [&](std::size_t i) noexcept {
    const std::string bytes = canonical_data(*components[i]);
    signatures[i].emplace(signer_->sign(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  };
  // A signer on hardware serialises its commands: its signatures stay on this
  // thread rather than hold several workers waiting for one device.
  if (signer_->hardware_type() == keyring::HardwareType::SoftwareOnly) {
    co_await common::spread_over_workers(components.size(), sign);
  } else {
    for (std::size_t i = 0; i < components.size(); ++i) sign(i);
  }

  out.envelopes.reserve(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto& signature = *signatures[i];
    if (!signature) co_return engine_failure(EngineError::Sign{signature.error().message()});
    ScrubEnvelope envelope;
    envelope.original_content_hash = std::move(fingerprints[i]);
    envelope.scrub_signature = common::base64_encode(*signature);
    envelope.scrub_key_id = scrub_key_id_;
    envelope.scrub_timestamp = scrub_timestamp;
    out.envelopes.push_back(std::move(envelope));
  }

  co_return out;
}

common::Task<tl::expected<BatchSummary, EngineError>> IngestPipeline::receive_and_persist(
    std::span<const std::uint8_t> body, VerifyMode mode) const {
  BatchSummary summary;
  const std::string wire_body_sha256 =
      sha256_hex(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));

  auto parsed = parse_trace_schema_version(body);
  if (!parsed) co_return engine_failure(EngineError::Schema{std::move(parsed.error())});
  trace::BatchEnvelope batch = std::move(*parsed);

  if (mode == VerifyMode::Full) {
    const common::UtcTime now = clock_();
    // A batch's traces are mostly signed by one agent: each key is looked up
    // once per batch, all of them together.
    std::vector<std::string> key_ids;
    for (const auto& event : batch.events) key_ids.push_back(event.trace.signature_key_id);
    std::sort(key_ids.begin(), key_ids.end());
    key_ids.erase(std::unique(key_ids.begin(), key_ids.end()), key_ids.end());
    auto keys = co_await backend_->find_signer_keys(std::move(key_ids), now);
    if (!keys) co_return engine_failure(EngineError::Store{std::move(keys.error())});
    std::vector<std::optional<SignerKeyRow>> rows_of_traces;
    rows_of_traces.reserve(batch.events.size());
    for (const auto& event : batch.events) {
      const auto found = keys->find(event.trace.signature_key_id);
      rows_of_traces.push_back(found == keys->end() ? std::nullopt : std::optional<SignerKeyRow>(found->second));
    }
    // The signatures are checked side by side; the verdicts are then read in
    // batch order, so the first bad trace refuses the batch and is the only
    // one logged, as if they had been checked one after another.
    std::vector<std::optional<tl::expected<void, VerifyError>>> checked(batch.events.size());
    const auto check = [&](std::size_t i) noexcept {
      checked[i] = check_signature(batch.events[i].trace, rows_of_traces[i], now);
    };
    co_await common::spread_over_workers(batch.events.size(), check);
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
      auto verifying = verify_with_key_row(*backend_, batch.events[i].trace, rows_of_traces[i], wire_body_sha256, now,
                                           std::move(checked[i]));
      auto verified = co_await std::move(verifying);
      if (!verified) co_return tl::unexpected(std::move(verified.error()));
      ++summary.signatures_verified;
    }
  }

  auto scrubbed = co_await scrub_and_sign(batch);
  if (!scrubbed) co_return tl::unexpected(std::move(scrubbed.error()));
  summary.scrubbed_fields = scrubbed->scrubbed_fields;
  std::vector<ScrubEnvelope>& envelopes = scrubbed->envelopes;

  const trace::VerificationSource source =
      mode == VerifyMode::Full ? trace::VerificationSource::daskor : trace::VerificationSource::wendril;
  std::unique_ptr<WriteScopeAdmission> admission = backend_->begin_batch(scrub_key_id_);
  TraceRows rows;
  rows.events.reserve(envelopes.size());  // one row per component: no regrowth of large rows
  std::size_t next_envelope = 0;
  for (std::size_t position = 0; position < batch.events.size(); ++position) {
    const auto& event = batch.events[position];
    auto trace_rows = decompose_trace(event.trace, position);
    if (!trace_rows) co_return engine_failure(EngineError::Schema{std::move(trace_rows.error())});
    if (trace_rows->events.size() != event.trace.components.size() ||
        next_envelope + trace_rows->events.size() > envelopes.size()) {
      co_return engine_failure(EngineError::PipelineInvariant{
          "scrub_envelope_pairing", "the rows of a trace do not match its components one to one"});
    }
    for (auto& row : trace_rows->events) {
      ScrubEnvelope& envelope = envelopes[next_envelope++];
      row.original_content_hash = std::move(envelope.original_content_hash);
      row.scrub_signature = std::move(envelope.scrub_signature);
      row.scrub_key_id = envelope.scrub_key_id;
      row.scrub_timestamp = envelope.scrub_timestamp;
      row.verification_source = source;
      // The label is judged by the directory's own rule before the backend's
      // admission, so that both databases refuse an unknown one alike and
      // before any row of the batch is written.
      if (auto label = rules::cohort_label_admits(row.cohort_scope); !label)
        co_return write_scope_refused(row, std::move(label).error());
      auto admitted = co_await admission->admit(row);
      if (!admitted) co_return engine_failure(EngineError::Store{std::move(admitted.error())});
      if (admitted->has_value()) co_return write_scope_refused(row, std::move(**admitted));
    }
    rows.append(std::move(*trace_rows));
  }

  // Features are extracted before the rows are written, so that a backend
  // can store them with the rows in one transaction; extraction never holds
  // a transaction open, and a failed feature write never fails the batch.
  std::vector<ExtractedFeatures> features(batch.events.size());
  const auto extract = [&](std::size_t i) noexcept {
    const trace::CompleteTrace& t = batch.events[i].trace;
    ExtractedFeatures& record = features[i];
    record.agent_id_hash = t.agent_id_hash;
    record.trace_id = t.trace_id;
    record.thought_id = t.thought_id;
    record.features = extract_features(t.to_json_value(), declared_axes(t));
  };
  co_await common::spread_over_workers(batch.events.size(), extract);

  const std::size_t feature_count = features.size();
  if (!rows.events.empty() || feature_count > 0) {
    auto stored = co_await backend_->store_trace_batch_with_features(rows, std::move(features));
    if (!stored) co_return engine_failure(EngineError::Store{std::move(stored.error())});
    summary.trace_events_inserted = stored->stored.events_inserted;
    summary.trace_events_conflicted = stored->stored.events_conflicted;
    summary.trace_llm_calls_inserted = stored->stored.llm_calls_inserted;
    if (stored->features_error) {
      VLOG_WARN(kTarget, {{"error", stored->features_error->message()}, {"count", feature_count}},
                "pipeline extract UPDATE failed; rows landed with extracted_features=NULL");
    }
  }

  summary.envelopes_processed = batch.events.size();
  co_return summary;
}

}  // namespace daskor::ingest

VISTREL_FRAME_DELETE_WARNING_ON
