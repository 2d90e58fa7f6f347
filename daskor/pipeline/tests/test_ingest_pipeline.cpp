/*
 * Drives valid and damaged batches of traces through IngestPipeline::receive_and_persist against a
 * fake backend, and checks the summary, the stored rows, the log events and the refusals. A
 * Fixture holds the backend, scrubber and signer; a test first swaps these or edits the stored key
 * row, then calls ingest, which builds a pipeline from their current values. Bodies go from
 * TraceSpec through signed_trace, batch_of and body_of, so a test can break a trace before or
 * after it is signed. The backend outlives an ingest call, which lets tests read its lookups, rows
 * and features afterwards and send a batch twice.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "daskor/ingest/ingest_pipeline.hpp"
#include "ingest_test_support.hpp"
#include "keyring/software.hpp"
#include "verification/python_canonical.hpp"

namespace ingest_pipeline_test {

using daskor::EngineError;
using daskor::ingest::BatchSummary;
using daskor::ingest::IngestPipeline;
using daskor::ingest::VerifyMode;
using ingesttest::component;
using ingesttest::FakeBackend;
using ingesttest::TraceSpec;

// The time the pipeline's clock gives in these tests. Key validity is judged against it and it
// becomes the rows' scrub_timestamp, so key cases can sit exactly on a limit or one millisecond
// past it.
const common::UtcTime kNow = common::parse_rfc3339_utc("2026-01-01T00:00:00Z").value();
const common::UtcTime kScrubTime = common::parse_rfc3339_utc("2026-01-01T00:00:01.5Z").value();

// Kept as text because the scrubber test parses it again to work out the fingerprint of the
// unscrubbed data. It holds the one "prompt" member in a trace of spec_with_call, so an editing
// scrubber changes exactly one field per trace.
const std::string kCallData =
    R"({"attempt_index":0,"handler_name":"h","service_name":"s","status":"ok","duration_ms":3,"prompt":"hello"})";

// The signer is built on the first call and shared by later ones. The fixed seed gives the same
// key pair in each run, so a test can take the public key from here and check signatures the
// pipeline made with the Fixture's signer.
std::shared_ptr<const keyring::HardwareSigner> engine_signer() {
  static const std::shared_ptr<const keyring::HardwareSigner> signer = [] {
    // An Ed25519 private seed is 32 bytes long; the repeated value only has to be constant.
    std::vector<std::uint8_t> seed(32, 3);
    return std::shared_ptr<const keyring::HardwareSigner>(
        std::move(*keyring::Ed25519SoftwareSigner::import_key(seed, "engine-key")));
  }();
  return signer;
}

// A signer whose fallible calls return one storage error, to show how a keyring failure travels
// out of the pipeline. The calls that return plain values still answer as an Ed25519 software key
// would, so the failure comes from using the key, not from describing it.
class FailingSigner final : public keyring::HardwareSigner {
 public:
  keyring::ClassicalSignatureAlgorithm algorithm() const override {
    return keyring::ClassicalSignatureAlgorithm::Ed25519;
  }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<keyring::Bytes> public_key() const override { return failure<keyring::Bytes>(); }
  keyring::KeyringResult<keyring::Bytes> sign(keyring::ByteView) const override { return failure<keyring::Bytes>(); }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return failure<keyring::PlatformAttestation>();
  }
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenerationRequest&) const override {
    return failure<void>();
  }
  keyring::KeyringResult<bool> key_exists(std::string_view) const override { return failure<bool>(); }
  keyring::KeyringResult<void> delete_key(std::string_view) const override { return failure<void>(); }
  const std::string& alias() const override { return alias_; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::storage::InMemory{}; }

 private:
  // tl::unexpected converts to an expected of whatever value type, so one template serves results
  // that carry bytes, a bool or nothing. The text "disk gone" comes back in the signer_fails case
  // as "sign: Storage failed: disk gone".
  template <class T>
  static keyring::KeyringResult<T> failure() {
    return tl::unexpected<keyring::KeyringError>(keyring::KeyringError::StorageFailed{"disk gone"});
  }
  // Held as a member because alias() returns a reference. The value matches the key id the Fixture
  // gives the pipeline.
  std::string alias_ = "engine-key";
};

// Rewrites every "prompt" member to "[scrubbed]", or fails, or drops a component.
class EditingScrubber final : public daskor::scrub::Scrubber {
 public:
  enum class Mode { Edit, Fail, DropComponent };
  explicit EditingScrubber(Mode mode) : mode_(mode) {}
  // Changes the batch in place and returns how many members it replaced, which the pipeline
  // reports as scrubbed_fields. Fail returns before touching the batch. DropComponent also
  // rewrites the prompts of the components that remain, so its refusal rests on the changed number
  // of components, not on the edits.
  common::Result<std::uint64_t, daskor::ScrubError> scrub(daskor::trace::BatchEnvelope& batch) const override {
    if (mode_ == Mode::Fail) return tl::unexpected(daskor::ScrubError(daskor::ScrubError::External{"boom"}));
    std::uint64_t n = 0;
    for (auto& event : batch.events) {
      // pop_back on an empty vector is undefined, hence the check; an event without components
      // passes unchanged.
      if (mode_ == Mode::DropComponent && !event.trace.components.empty()) event.trace.components.pop_back();
      for (auto& c : event.trace.components) {
        // The pointer is null when the member is absent, so components without a prompt are
        // neither edited nor counted.
        if (auto* p = c.data.find("prompt")) {
          *p = common::json::Value("[scrubbed]");
          ++n;
        }
      }
    }
    return n;
  }

 private:
  Mode mode_;
};

// The parts a pipeline is made of, with working defaults: a scrubber that edits nothing, the
// shared engine signer, and a directory that knows one key. Members may be changed up to the call
// of ingest, because nothing is passed on at construction.
struct Fixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<const daskor::scrub::Scrubber> scrubber = daskor::scrub::null_scrubber();
  std::shared_ptr<const keyring::HardwareSigner> signer = engine_signer();

  // A default TraceSpec is signed under this key id, so without the row even an undamaged batch
  // would be refused for an unknown key.
  Fixture() { backend->add_key("agent-key"); }

  // Runs one batch to its end and returns the summary or the error. The backend is shared between
  // calls and keeps the rows of earlier ones, while the pipeline itself is new each time and
  // carries nothing over.
  tl::expected<BatchSummary, EngineError> ingest(const std::vector<std::uint8_t>& body,
                                                 VerifyMode mode = VerifyMode::Full) {
    // The clock is passed in as a function, so the results do not depend on the day the tests run.
    IngestPipeline pipeline(backend, scrubber, signer, "engine-key", [] { return kNow; });
    return ingesttest::run(pipeline.receive_and_persist(body, mode));
  }
  tl::expected<BatchSummary, EngineError> ingest(const std::string& text, VerifyMode mode = VerifyMode::Full) {
    return ingest(std::vector<std::uint8_t>(text.begin(), text.end()), mode);
  }
};

// A trace of three components in an order the tests rely on: the call is at index 1, so its row is
// stored_events[1] in a batch of one trace, and ACTION_RESULT carries the .300 time that the
// feature check expects back.
TraceSpec spec_with_call(std::string id) {
  TraceSpec spec;
  spec.trace_id = std::move(id);
  spec.components = {component("THOUGHT_START", R"({"attempt_index":0})"),
                     component("LLM_CALL", kCallData, "2025-03-01T12:00:00.200Z", "llm_call"),
                     component("ACTION_RESULT", R"({"attempt_index":0,"cost_usd":0.25})", "2025-03-01T12:00:00.300Z")};
  return spec;
}

// Three traces of three components give nine rows and three calls. They differ in trace id, which
// is what lets the order of the features be checked.
std::vector<std::uint8_t> three_traces() {
  return ingesttest::body_of(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1")),
                                                   ingesttest::signed_trace(spec_with_call("t-2")),
                                                   ingesttest::signed_trace(spec_with_call("t-3"))}));
}

TEST(IngestPipeline, StoresASignedBatch) {
  Fixture f;
  auto summary = f.ingest(three_traces());
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  // Three traces with three components each make 9 inserted rows, and their three LLM_CALL
  // components make 3 calls; the null scrubber edits 0 fields. The values are given by position,
  // so a change in the order of BatchSummary's fields would break this line.
  EXPECT_EQ(*summary, (BatchSummary{3, 9, 0, 3, 0, 3}));
  // One lookup per key for the whole batch.
  EXPECT_EQ(f.backend->lookups, (std::vector<std::string>{"agent-key"}));
  ASSERT_EQ(f.backend->stored_events.size(), 9u);
  for (const auto& row : f.backend->stored_events) {
    EXPECT_EQ(row.verification_source, daskor::trace::VerificationSource::daskor);
    EXPECT_EQ(row.scrub_key_id, "engine-key");
    EXPECT_EQ(row.scrub_timestamp, kNow);
    // The fingerprint is of exactly the bytes the scrub signature covers (no scrubber here).
    const std::string bytes = verification::to_canonical_bytes(common::json::Value(row.payload));
    EXPECT_EQ(row.original_content_hash, "sha256:" + daskor::ingest::sha256_hex(bytes));
    // The signature is stored as base64 text. Checking it with the engine's public key shows that
    // the engine signed the row, which the agent's signature on the trace could not satisfy.
    const auto signature = common::base64_decode(*row.scrub_signature).value();
    const auto key = engine_signer()->public_key().value();
    EXPECT_TRUE(crypto::ed25519_verify_strict(
        key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        signature));
  }
  ASSERT_EQ(f.backend->features.size(), 3u);
  // Index 1 must be the second trace, because features are written in batch order.
  EXPECT_EQ(f.backend->features[1].trace_id, "t-2");
  EXPECT_EQ(f.backend->features[1].agent_id_hash, "agent-hash");
  EXPECT_EQ(f.backend->features[1].features.step_timestamps.action_result,
            common::parse_rfc3339_utc("2025-03-01T12:00:00.300Z").value());
}

// Sends identical bytes twice to the same backend. On the repeat the 9 moves from the second count
// to the third: the rows are recognised as present and not inserted again.
TEST(IngestPipeline, ABatchSentAgainAddsNoRowsAndNoCalls) {
  Fixture f;
  const auto body = three_traces();
  ASSERT_TRUE(f.ingest(body).has_value());
  auto again = f.ingest(body);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (BatchSummary{3, 0, 9, 0, 0, 3}));
  // Still the three calls of the first run; the repeat must not add its own.
  EXPECT_EQ(f.backend->stored_calls.size(), 3u);
}

// TrustPreVerified skips both the key lookup and the signature check. The key id is unknown and
// the signature cannot be decoded, so Full mode would refuse this trace on either ground.
TEST(IngestPipeline, PreVerifiedSkipsTheDirectory) {
  Fixture f;
  TraceSpec spec = spec_with_call("t-1");
  spec.key_id = "nobody-knows";
  auto t = ingesttest::unsigned_trace(spec);
  t.signature = "not even base64";
  auto summary = f.ingest(ingesttest::body_of(ingesttest::batch_of({t})), VerifyMode::TrustPreVerified);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->signatures_verified, 0u);
  EXPECT_TRUE(f.backend->lookups.empty());
  for (const auto& row : f.backend->stored_events) {
    // The batch counts 0 verifications of its own, yet the row is marked as verified.
    // signature_verified alone therefore does not tell who did the check; verification_source
    // does.
    EXPECT_EQ(row.verification_source, daskor::trace::VerificationSource::wendril);
    EXPECT_TRUE(row.signature_verified);
  }
}

// Two versions of the call data must part ways here: the payload and the stored call hold the
// edited text, while original_content_hash describes the data as it arrived. Since the scrubber
// edits in place, a fingerprint taken from the batch after it had run would fail this test.
TEST(IngestPipeline, ScrubberEditsAreStoredAndSignedButNotFingerprinted) {
  Fixture f;
  f.scrubber = std::make_shared<EditingScrubber>(EditingScrubber::Mode::Edit);
  auto summary = f.ingest(ingesttest::body_of(ingesttest::batch_of({ingesttest::signed_trace(spec_with_call("t-1"))})));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->scrubbed_fields, 1u);
  const auto& call_row = f.backend->stored_events[1];
  EXPECT_EQ(*call_row.payload.find("prompt"), common::json::Value("[scrubbed]"));
  EXPECT_EQ(f.backend->stored_calls.at(0).prompt, "[scrubbed]");
  // The text is parsed and written again because the hash covers canonical bytes, in which members
  // are sorted. kCallData puts duration_ms after status, so hashing it directly would give another
  // digest.
  const std::string original = verification::to_canonical_bytes(common::json::parse(kCallData).value());
  EXPECT_EQ(call_row.original_content_hash, "sha256:" + daskor::ingest::sha256_hex(original));
}

// A batch refused: its text, its kind, and nothing written.
struct Refusal {
  const char* name;
  // Alters the fresh Fixture before the batch is sent, for example by editing its key row.
  std::function<void(Fixture&)> setup;
  // A function rather than finished bytes, so a body is built and signed when its case runs.
  std::function<std::vector<std::uint8_t>()> body;
  std::string message;
  std::string kind;
};

std::vector<std::uint8_t> bytes(std::string text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// `body` with the first `from` replaced by `to`.
std::vector<std::uint8_t> with_replaced(const std::vector<std::uint8_t>& body, std::string_view from,
                                        std::string_view to) {
  std::string text(body.begin(), body.end());
  // `from` must occur in the body. Otherwise find gives npos and replace throws std::out_of_range,
  // which fails the test instead of sending an unedited body.
  text.replace(text.find(from), from.size(), to);
  return bytes(std::move(text));
}

// The batch carries a schema version apart from the one in the trace, so either can be made
// unsupported while the other stays valid. Edits to the returned bytes come after signing and no
// longer match the signature.
std::vector<std::uint8_t> one(TraceSpec spec, std::string_view batch_version = "2.7.0") {
  return ingesttest::body_of(ingesttest::batch_of({ingesttest::signed_trace(spec)}, batch_version));
}

// Each case starts from a working Fixture and disturbs one stage, so the error shows which stage
// refused the batch. Text and kind are both pinned because several key faults share the kind
// verify_unknown_key and differ only in their text.
TEST(IngestPipeline, RefusalsWithTheirTextsAndKinds) {
  const auto none = [](Fixture&) {};
  // Turns an edit of the signer's directory row into a setup. The edit is captured by value
  // because the setup runs later, in the loop, and operator[] reaches the row that the Fixture's
  // constructor added.
  const auto key_row = [](std::function<void(daskor::ingest::SignerKeyRow&)> edit) {
    return [edit](Fixture& f) { edit(f.backend->keys["agent-key"]); };
  };
  const auto at = [](const char* text) { return common::parse_rfc3339_utc(text).value(); };
  // The limits of a key are compared with kNow, not with the times in the trace. In key_revoked
  // the trace dates from March 2025 and the revocation from June 2025, yet the key is refused
  // because June lies before kNow. key_expires_now sets valid_until equal to kNow and is refused
  // too, so that limit is exclusive.
  const std::vector<Refusal> cases = {
      {"not_json", none, [] { return bytes("{"); },
       "schema: malformed JSON: EOF while parsing an object at line 1 column 1", "schema_malformed_json"},
      {"no_events", none, [] { return ingesttest::body_of(ingesttest::batch_of({})); },
       "schema: missing required field: events", "schema_missing_field"},
      {"batch_version_2_7_1", none, [] { return one(TraceSpec{}, "2.7.1"); },
       R"(schema: unsupported trace_schema_version: 2.7.1; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])",
       "schema_unsupported_version"},
      {"profile_missing_2_7_9", none,
       [] {
         TraceSpec s;
         // This version requires a deployment_profile, which the default spec lacks. The batch
         // version stays 2.7.0, so it is the trace's own version that decides.
         s.version = "2.7.9";
         return one(s);
       },
       "schema: missing required field: deployment_profile", "schema_missing_field"},
      {"trace_version_2_7_5", none,
       [] {
         TraceSpec s;
         s.version = "2.7.5";
         auto t = ingesttest::unsigned_trace(s);
         // Sixty-four arbitrary bytes are enough. The length of a signature is checked before the
         // version, so a shorter one would be refused for its length and the version check would
         // not be reached.
         t.signature = common::base64_encode(std::vector<std::uint8_t>(64, 1));
         return ingesttest::body_of(ingesttest::batch_of({t}));
       },
       "verify: unsupported schema version for verify dispatch: 2.7.5", "verify_unsupported_schema_version"},
      {"unknown_key", none,
       [] {
         TraceSpec s;
         s.key_id = "stranger";
         return one(s);
       },
       "verify: unknown signing key id: stranger", "verify_unknown_key"},
      // Held, its time over: named as such, under the code of a key that
      // cannot verify.
      {"key_expired", key_row([at](auto& k) { k.valid_until = at("2025-12-31T23:59:59Z"); }), [] { return one({}); },
       "verify: key agent-key has expired (valid_until 2025-12-31T23:59:59Z)", "verify_unknown_key"},
      {"key_expires_now", key_row([](auto& k) { k.valid_until = kNow; }), [] { return one({}); },
       "verify: key agent-key has expired (valid_until 2026-01-01T00:00:00Z)", "verify_unknown_key"},
      // Held, and told so.
      {"key_not_yet_valid", key_row([at](auto& k) { k.valid_from = at("2026-01-01T00:00:00.001Z"); }),
       [] { return one({}); }, "verify: key agent-key is not yet valid (valid_from 2026-01-01T00:00:00.001Z)",
       "verify_key_not_yet_valid"},
      {"key_revoked", key_row([at](auto& k) { k.revoked_from = at("2025-06-01T00:00:00Z"); }), [] { return one({}); },
       "verify: key agent-key is revoked (effective_at 2025-06-01T00:00:00Z)", "verify_unknown_key"},
      {"key_of_another_agent", key_row([](auto& k) {
         // A key of type "agent" is tied to the agent named in identity_ref. The trace comes from
         // agent-hash, so it is refused although the key itself is known and within its time.
         k.identity_type = "agent";
         k.identity_ref = "other-agent-hash";
       }),
       [] { return one({}); }, "verify: signing key agent-key does not belong to agent agent-hash",
       "verify_agent_mismatch"},
      // Instants past 9999 once the leap second or the offset is applied:
      // stored, they would read as year 10000.
      {"component_leap_second_past_9999", none,
       [] {
         // Second 60 rolls this instant over to 10000-01-01T00:00:00Z. The edit also breaks the
         // signature, but the body is refused while it is being read, before any signature is
         // checked.
         return with_replaced(one({}), R"("timestamp":"2025-03-01T12:00:00.100Z")",
                              R"("timestamp":"9999-12-31T23:59:60Z")");
       },
       "schema: malformed JSON: input is out of range at line 1 column 589", "schema_malformed_json"},
      {"started_at_offset_past_9999", none,
       [] {
         // An offset of -23:59 adds 23:59 to reach UTC, which gives 10000-01-01T23:58:59Z. The
         // reported column moves with the length of the edit: this text is 5 characters longer
         // than the original and gives 598, the leap second text is 4 shorter and gives 589. The
         // error is thus placed at one point behind the edited fields, not at the bad value.
         return with_replaced(one({}), R"("started_at":"2025-03-01T12:00:00Z")",
                              R"("started_at":"9999-12-31T23:59:59-23:59")");
       },
       "schema: malformed JSON: input is out of range at line 1 column 598", "schema_malformed_json"},
      {"completed_at_year_0", none,
       [] {
         // The lower end of the range: year 0000 is refused with the same message as an instant
         // past 9999.
         return with_replaced(one({}), R"("completed_at":"2025-03-01T12:00:01.250Z")",
                              R"("completed_at":"0000-12-31T23:59:59Z")");
       },
       "schema: malformed JSON: input is out of range at line 1 column 589", "schema_malformed_json"},
      {"signature_short", none,
       [] {
         auto t = ingesttest::signed_trace({});
         // Valid base64 of one byte too few, so the decoding succeeds and the length check is what
         // refuses it.
         t.signature = common::base64_encode(std::vector<std::uint8_t>(63, 1));
         return ingesttest::body_of(ingesttest::batch_of({t}));
       },
       "verify: invalid signature encoding: expected 64-byte signature, got 63", "verify_invalid_signature"},
      {"lookup_fails", [](Fixture& f) { f.backend->lookup_failure = "lookup_public_key: disk I/O error"; },
       [] { return one({}); }, "store: backend: lookup_public_key: disk I/O error", "store_backend"},
      {"key_33_bytes",
       key_row([](auto& k) { k.pubkey_ed25519_base64 = common::base64_encode(std::vector<std::uint8_t>(33, 1)); }),
       [] { return one({}); }, "store: backend: public_key_base64 wrong length: got 33, expected 32", "store_backend"},
      {"key_not_a_point", key_row([](auto& k) {
         // These bytes have the right length, so the refusal comes from turning them into a curve
         // point. A bad key in the directory is reported as a store error, not as a fault of the
         // trace.
         k.pubkey_ed25519_base64 = common::base64_encode(
             common::hex_decode("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").value());
       }),
       [] { return one({}); },
       "store: backend: public_key parse: Invalid public key: signature error: Cannot decompress Edwards point",
       "store_backend"},
      {"bad_attempt_index", none,
       [] {
         TraceSpec s;
         s.components = {component("DMA_RESULTS", R"({"attempt_index":1025})")};
         return one(s);
       },
       "schema: attempt_index out of range: got 1025, max 1024", "schema_attempt_index_out_of_range"},
      {"scrubber_fails",
       [](Fixture& f) { f.scrubber = std::make_shared<EditingScrubber>(EditingScrubber::Mode::Fail); },
       [] { return one({}); }, "scrub: scrubber raised: boom", "scrub_external"},
      {"scrubber_drops_a_component",
       [](Fixture& f) { f.scrubber = std::make_shared<EditingScrubber>(EditingScrubber::Mode::DropComponent); },
       [] { return one({}); },
       "pipeline invariant scrub_changed_components: the scrubber changed the number of events or components of the "
       "batch",
       "scrub_changed_components"},
      {"signer_fails", [](Fixture& f) { f.signer = std::make_shared<FailingSigner>(); }, [] { return one({}); },
       "sign: Storage failed: disk gone", "sign_keyring"},
      {"scope_refused_on_last_row", [](Fixture& f) { f.backend->refuse_scope = "family"; },
       [] {
         // The good trace comes first and asks for no family scope. The loop below expects no
         // stored rows, so this case shows that refusing the second trace also keeps out the
         // first.
         TraceSpec ok;
         ok.trace_id = "t-ok";
         TraceSpec fam;
         fam.trace_id = "t-fam";
         // The text begins with a comma because it is placed behind other members of the trace
         // object.
         fam.extra = R"(,"cohort_scope":"family","cohort_target_id":"fam-9")";
         return ingesttest::body_of(
             ingesttest::batch_of({ingesttest::signed_trace(ok), ingesttest::signed_trace(fam)}));
       },
       "scope: caller's identity is not a member of any family containing the emitter's identity",
       "write_scope_refused"},
      {"store_fails", [](Fixture& f) { f.backend->store_failure = "insert trace_events: constraint failed"; },
       [] { return one({}); }, "store: backend: insert trace_events: constraint failed", "store_backend"},
  };
  // A fresh Fixture per case keeps a failure set for one from reaching the next. The checks on
  // rows and features also apply to the cases that fail in the backend, so a refused batch leaves
  // nothing behind however far it got.
  for (const auto& c : cases) {
    Fixture f;
    c.setup(f);
    auto r = f.ingest(c.body());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(f.backend->stored_events.empty()) << c.name;
    EXPECT_TRUE(f.backend->features.empty()) << c.name;
  }
}

// A key of identity type "agent" signs for its own agent only; keys of other
// identity types keep signing for any agent.
TEST(IngestPipeline, AKeySpeaksForItsOwnAgentOrForAnyWhenNotAnAgentKey) {
  const struct {
    std::string identity_type;
    std::string identity_ref;
  } accepted[] = {{"agent", "agent-hash"}, {"node", "some-node"}, {"", ""}};
  // The "agent" key passes because its identity_ref equals the trace's agent hash; the "node" key
  // passes although "some-node" is another identity. The refused counterpart is
  // key_of_another_agent in the table above.
  for (const auto& c : accepted) {
    Fixture f;
    f.backend->keys["agent-key"].identity_type = c.identity_type;
    f.backend->keys["agent-key"].identity_ref = c.identity_ref;
    auto r = f.ingest(one({}));
    ASSERT_TRUE(r.has_value()) << c.identity_type << ": " << r.error().message();
    EXPECT_EQ(r->signatures_verified, 1u);
  }
}

// Pins two limits of a key against kNow. A revocation one millisecond later has not begun, and a
// valid_from equal to kNow already holds, so the start is inclusive while valid_until is
// exclusive.
TEST(IngestPipeline, KeyRevokedOnlyLaterStillVerifies) {
  Fixture f;
  f.backend->keys["agent-key"].revoked_from = common::parse_rfc3339_utc("2026-01-01T00:00:00.001Z").value();
  f.backend->keys["agent-key"].valid_from = kNow;
  auto r = f.ingest(one({}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->signatures_verified, 1u);
}

// A fault in the middle trace refuses the whole batch: the store is not called, so the valid first
// trace is not written either. The three traces share one key, hence a single lookup.
TEST(IngestPipeline, FirstBadTraceStopsTheBatch) {
  Fixture f;
  auto second = ingesttest::signed_trace(spec_with_call("t-2"));
  // The canonical text keeps 0 and 0.0 apart, so the change of number form alone breaks the
  // signature, while the value still passes the attempt_index check.
  second.components[0].data.insert_or_assign("attempt_index", 0.0);  // changed after signing
  auto body = ingesttest::body_of(ingesttest::batch_of(
      {ingesttest::signed_trace(spec_with_call("t-1")), second, ingesttest::signed_trace(spec_with_call("t-3"))}));
  common::log::ScopedCapture capture("warn");
  auto r = f.ingest(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "verify: signature mismatch");
  EXPECT_EQ(f.backend->lookups.size(), 1u);
  EXPECT_EQ(f.backend->store_calls, 0);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.target, "daskor::ingest");
  EXPECT_EQ(e.message, "daskor: verify_signature_mismatch — both canonical forms tried, neither verified");
  EXPECT_EQ(*e.field("envelope_signer_id"), "agent-key");
  EXPECT_EQ(e.field("wire_body_sha256")->size(), 64u);
  // The expected digest is worked out from the altered trace, so the log describes what was
  // received, not what the agent signed. Of the signature it carries the first 16 characters.
  EXPECT_EQ(*e.field("canonical_9field_sha256"), daskor::ingest::canonical_trace_bytes(second).canonical_9field_sha256);
  EXPECT_EQ(*e.field("signature_b64_prefix"), second.signature.substr(0, 16));
}

// A batch large enough to be spread over the workers: each row still gets
// the fingerprint and signature of its own component, and each thought its
// own features.
TEST(IngestPipeline, ManyTracesKeepEachResultWithItsOwnTraceAndComponent) {
  Fixture f;
  std::vector<daskor::trace::CompleteTrace> traces;
  for (int i = 0; i < 12; ++i) {
    TraceSpec spec = spec_with_call("t-" + std::to_string(i));
    // The counter makes the first component of each trace unique, so a fingerprint given to
    // another trace's THOUGHT_START row would not match. The other two components have equal data
    // throughout.
    spec.components[0] = component("THOUGHT_START", R"({"attempt_index":0,"n":)" + std::to_string(i) + "}");
    traces.push_back(ingesttest::signed_trace(spec));
  }
  auto summary = f.ingest(ingesttest::body_of(ingesttest::batch_of(traces)));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->signatures_verified, 12u);
  ASSERT_EQ(f.backend->stored_events.size(), 36u);
  const auto key = engine_signer()->public_key().value();
  for (const auto& row : f.backend->stored_events) {
    const std::string bytes = verification::to_canonical_bytes(common::json::Value(row.payload));
    EXPECT_EQ(row.original_content_hash, "sha256:" + daskor::ingest::sha256_hex(bytes)) << row.trace_id;
    const auto signature = common::base64_decode(*row.scrub_signature).value();
    EXPECT_TRUE(crypto::ed25519_verify_strict(
        key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        signature))
        << row.trace_id;
  }
  ASSERT_EQ(f.backend->features.size(), 12u);
  // Compares by position, so t-10 must come after t-9, not after t-1 as it would if the ids were
  // sorted as text.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(f.backend->features[i].trace_id, "t-" + std::to_string(i));
}

// The checks of a batch this size run on several threads; the verdicts must
// still be read in batch order: the first bad trace is the one refused and
// logged, never a later one that happened to finish first.
TEST(IngestPipeline, ManyTracesStillStopAtTheFirstBadOneInBatchOrder) {
  Fixture f;
  std::vector<daskor::trace::CompleteTrace> traces;
  for (int i = 0; i < 12; ++i) traces.push_back(ingesttest::signed_trace(spec_with_call("t-" + std::to_string(i))));
  // Two faults, so that there is a later one that could wrongly win. The traces have different ids
  // and thus different digests, which lets the log check below tell trace 4 from trace 9.
  for (int bad : {4, 9}) traces[bad].components[0].data.insert_or_assign("attempt_index", 0.0);
  common::log::ScopedCapture capture("warn");
  auto r = f.ingest(ingesttest::body_of(ingesttest::batch_of(traces)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "verify: signature mismatch");
  EXPECT_EQ(f.backend->store_calls, 0);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("canonical_9field_sha256"),
            daskor::ingest::canonical_trace_bytes(traces[4]).canonical_9field_sha256);
}

// A failed sampling of the directory drops the two sample fields from the warning but changes
// neither the refusal nor the rest of the warning.
TEST(IngestPipeline, UnknownKeyWarningWithAndWithoutTheSample) {
  for (bool sample_fails : {false, true}) {
    Fixture f;
    // A second key beside "agent-key", hence the size 2 and the two ids expected in the sample.
    f.backend->add_key("z-other");
    if (sample_fails) f.backend->sample_failure = "sample_public_keys: busy";
    TraceSpec s;
    // This is "ké" in UTF-8: two characters but three bytes, 6b c3 a9. The logged length counts
    // bytes.
    s.key_id = "k\xc3\xa9";
    common::log::ScopedCapture capture("warn");
    auto r = f.ingest(one(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "verify_unknown_key");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.message, "daskor: verify_unknown_key — lookup miss");
    EXPECT_EQ(*e.field("looked_up_id_bytes_hex"), "6bc3a9");
    EXPECT_EQ(*e.field("looked_up_id_byte_len"), "3");
    if (sample_fails) {
      // A null pointer means that the field was not logged at all, which is different from logging
      // an empty value or a zero.
      EXPECT_EQ(e.field("accord_public_keys_size"), nullptr);
      EXPECT_EQ(e.field("accord_public_keys_sample"), nullptr);
    } else {
      EXPECT_EQ(*e.field("accord_public_keys_size"), "2");
      EXPECT_EQ(*e.field("accord_public_keys_sample"), R"(["agent-key", "z-other"])");
    }
  }
}

// Features are written after the rows, as a separate update. When that update fails the nine rows
// stay, the call still succeeds, and the failure shows up as a warning.
TEST(IngestPipeline, FeatureWriteBackFailureOnlyWarns) {
  Fixture f;
  f.backend->features_failure = "update: locked";
  common::log::ScopedCapture capture("warn");
  auto r = f.ingest(three_traces());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->trace_events_inserted, 9u);
  EXPECT_TRUE(capture.contains(common::log::Level::Warn, "daskor::ingest",
                               "pipeline extract UPDATE failed; rows landed with extracted_features=NULL"));
}

// For scope "self" the target sent in the trace, "claimed", is replaced by the pipeline's key id,
// "engine-key", so the sender's choice has no effect.
TEST(IngestPipeline, SelfScopedRowsCarryTheWritersIdentity) {
  Fixture f;
  TraceSpec s;
  s.extra = R"(,"cohort_scope":"self","cohort_target_id":"claimed")";
  ASSERT_TRUE(f.ingest(one(s)).has_value());
  EXPECT_EQ(f.backend->stored_events.at(0).cohort_target_id, "engine-key");
}

// Verifies single traces against the directory without a pipeline. The messages therefore lack the
// "verify: " prefix that they have in the pipeline's EngineError.
TEST(VerifyTraceWithDirectory, SameFormAsIngestAndLookupTexts) {
  FakeBackend backend;
  backend.add_key("agent-key");
  TraceSpec s;
  s.version = "3.0.0";
  // Non-ASCII text under 3.0.0 makes the choice of canonical writer matter: a writer that escapes
  // é would produce other bytes, and the signature would fail.
  s.components = {component("THOUGHT_START", R"({"attempt_index":0,"note":"\u00e9t\u00e9"})")};
  auto t = ingesttest::signed_trace(s);
  EXPECT_TRUE(ingesttest::run(daskor::ingest::verify_trace_with_directory(backend, t, kNow)).has_value());
  // A failing lookup is reported here as an invalid signature encoding with the store's text
  // inside, whereas the pipeline returns it as a store error.
  backend.lookup_failure = "lookup_public_key: gone";
  auto failed = ingesttest::run(daskor::ingest::verify_trace_with_directory(backend, t, kNow));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "invalid signature encoding: key lookup failed: backend: lookup_public_key: gone");
  // The failure has to be cleared first. If it stayed set, the lookup would fail again and the
  // missing key would not be what is reported.
  backend.lookup_failure.reset();
  backend.keys.clear();
  EXPECT_EQ(ingesttest::run(daskor::ingest::verify_trace_with_directory(backend, t, kNow)).error().message(),
            "unknown signing key id: agent-key");
}

}  // namespace ingest_pipeline_test
