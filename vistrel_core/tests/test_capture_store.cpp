// The in-flight store, the signed form of a trace and batch building.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "common/log.hpp"
#include "crypto/primitives.hpp"
#include "daskor/ingest/trace_signature.hpp"
#include "daskor/trace/batch.hpp"
#include "vistrel_core/capture/batch.hpp"
#include "vistrel_core/capture/partial_trace_store.hpp"
#include "vistrel_core/capture/seal.hpp"

namespace vistrel_core::capture {
namespace capture_store_test {

namespace json = common::json;

// Feeds reasoning events to PartialTraceStore until an ACTION_RESULT closes a trace, then checks
// that trace, its signed form, the batch built from it and the numbered copies of batches on disk.
// Here event() fills in one thought, one noon timestamp and one agent, and complete() delivers the
// closing event and takes the trace out of the outcome, so the signing and batch tests start from
// a trace the store assembled itself. The longest path signs a trace, batches it, reads the batch
// with the engine's parser and verifies the signature there. The LocalCopies tests use no store;
// each runs in a folder of its own.
ComponentEvent event(std::string type, std::string thought = "th-1", std::string timestamp = "2025-03-01T12:00:00Z") {
  ComponentEvent e;
  e.event_type = std::move(type);
  e.thought_id = std::move(thought);
  e.timestamp = std::move(timestamp);
  e.agent_id_hash = "agent";
  return e;
}

// Always closes thought "th-1", so events meant for the same trace must have been accepted under
// that id. It throws because gtest's ASSERT macros cannot be used in a function that returns a
// value; the exception still fails the test.
CaptureTrace complete(PartialTraceStore& store, ComponentEvent last) {
  auto outcome = store.accept(std::move(last), "th-1");
  auto* done = std::get_if<AcceptOutcome::Complete>(&outcome.value);
  if (done == nullptr) throw std::runtime_error("trace did not complete");
  return std::move(done->trace);
}

// The text must be valid JSON, since the result is dereferenced without a check.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(PartialTraceStore, RecognisesEventTypesWithAndWithoutThePrefix) {
  struct Case {
    std::string_view given;
    bool accepted;
  };
  // The prefix is matched exactly and with its case: "reasoningevent.ACTION_RESULT" is refused,
  // and so is "ReasoningEvent." because no type name is left after the prefix.
  for (const Case& c : std::initializer_list<Case>{{"ACTION_RESULT", true},
                                                   {"ReasoningEvent.ACTION_RESULT", true},
                                                   {"reasoningevent.ACTION_RESULT", false},
                                                   {"ROUND_COMPLETE", false},
                                                   {"ReasoningEvent.", false},
                                                   {"action_result", false},
                                                   {"CREDIT_GENERATED", true}}) {
    // A fresh store for each case keeps "th-1" from being open already and lets the open count
    // below speak for this one event.
    PartialTraceStore store;
    auto outcome = store.accept(event(std::string(c.given)), "th-1");
    // ACTION_RESULT closes its trace at once, so an accepted first event can show as Complete as
    // well as Opened.
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<AcceptOutcome::Complete>(outcome.value) ||
                  std::holds_alternative<AcceptOutcome::Opened>(outcome.value))
          << c.given;
    } else {
      auto* rejected = std::get_if<AcceptOutcome::Rejected>(&outcome.value);
      ASSERT_NE(rejected, nullptr) << c.given;
      // The rejection carries the text as it was given, prefix included, and leaves no half-opened
      // trace behind.
      EXPECT_EQ(rejected->raw, c.given);
      EXPECT_EQ(store.open_count(), 0u);
    }
  }
}

TEST(PartialTraceStore, OpensAppendsAndCompletesWithAttemptIndexes) {
  PartialTraceStore store;
  EXPECT_TRUE(std::holds_alternative<AcceptOutcome::Opened>(store.accept(event("DMA_RESULTS"), "th-1").value));
  EXPECT_TRUE(std::holds_alternative<AcceptOutcome::Appended>(store.accept(event("DMA_RESULTS"), "th-1").value));
  // Attempts are counted per event type: the two DMA_RESULTS get 0 and 1, and this first
  // IDMA_RESULT starts again at 0.
  auto third = event("IDMA_RESULT");
  // Only this event names a task, so the trace must pick the task up from a later event when the
  // opening one had none.
  third.task_id = "task-3";
  // A differing agent stays on its own component, while the trace keeps the agent of the event
  // that opened it.
  third.agent_id_hash = "other-agent";
  store.accept(std::move(third), "th-1");
  CaptureTrace trace = complete(store, event("ACTION_RESULT", "th-1", "2025-03-01T12:00:05Z"));
  // Three events plus the closing one: ACTION_RESULT is a component of the trace too.
  ASSERT_EQ(trace.components.size(), 4u);
  EXPECT_EQ(trace.components[0].attempt_index, 0u);
  EXPECT_EQ(trace.components[1].attempt_index, 1u);
  EXPECT_EQ(trace.components[2].attempt_index, 0u);
  EXPECT_EQ(trace.components[2].agent_id_hash, "other-agent");
  EXPECT_EQ(trace.agent_id_hash, "agent");
  EXPECT_EQ(trace.task_id, "task-3");
  EXPECT_EQ(trace.completed_at, "2025-03-01T12:00:05Z");
  EXPECT_EQ(trace.trace_schema_version, "3.0.0");
  EXPECT_EQ(store.open_count(), 0u);
  // The counters went with the trace: the next thought of the same id starts at 0.
  store.accept(event("DMA_RESULTS"), "th-1");
  CaptureTrace next = complete(store, event("ACTION_RESULT"));
  EXPECT_EQ(next.components[0].attempt_index, 0u);
}

TEST(PartialTraceStore, ActionResultAloneCompletesAtOnce) {
  PartialTraceStore store;
  CaptureTrace trace = complete(store, event("ACTION_RESULT"));
  EXPECT_EQ(trace.components.size(), 1u);
  // One event both opens and closes the trace, so its timestamp serves for both ends.
  EXPECT_EQ(trace.started_at, trace.completed_at);
}

TEST(PartialTraceStore, SweepRemovesStaleAndUnreadableButNeverFutureTraces) {
  PartialTraceStore store;
  const auto now = *common::parse_rfc3339_utc("2025-03-01T12:00:00Z");
  // Measured from noon, "old" is 3600 seconds old, "recent" is 1 second old, "unreadable" has no
  // age at all and "future" starts twelve hours later.
  store.accept(event("THOUGHT_START", "old", "2025-03-01T11:00:00Z"), "old");
  store.accept(event("THOUGHT_START", "recent", "2025-03-01T11:59:59Z"), "recent");
  store.accept(event("THOUGHT_START", "unreadable", "yesterday"), "unreadable");
  store.accept(event("THOUGHT_START", "future", "2025-03-02T00:00:00Z"), "future");
  EXPECT_EQ(store.sweep_orphans(now, 60), 2u);  // old, unreadable
  EXPECT_TRUE(store.is_open("recent"));
  EXPECT_TRUE(store.is_open("future"));
  // With a limit of 0 even one second is too old, yet "future" stays: a start after now must not
  // turn into a huge unsigned age.
  EXPECT_EQ(store.sweep_orphans(now, 0), 1u);  // recent: a second old
  // The largest 64-bit limit must pass through the age arithmetic without removing the one trace
  // still open.
  EXPECT_EQ(store.sweep_orphans(now, std::numeric_limits<std::uint64_t>::max()), 0u);
  EXPECT_TRUE(store.is_open("future"));
}

TEST(TraceSigningForm, PrunesComponentDataAndKeepsTraceNulls) {
  PartialTraceStore store;
  auto first = event("ACTION_RESULT");
  // Null, empty text, empty array and empty object all go from component data, so a to d vanish
  // and e shrinks from [null,1] to [1]. The attempt index is then part of the data that gets
  // signed.
  first.data = parse(R"({"a":null,"b":"","c":[],"d":{},"e":[null,1]})");
  CaptureTrace trace = complete(store, std::move(first));
  const json::Value object = trace_canonical_object(trace);
  EXPECT_EQ(json::to_string(*object.find("components")),
            R"([{"agent_id_hash":"agent","component_type":"action","data":{"attempt_index":0,"e":[1]},)"
            R"("event_type":"ACTION_RESULT","timestamp":"2025-03-01T12:00:00Z"}])");
  // Pruning stops at component data: an unset task stays in the trace object as null, while an
  // unset deployment profile is left out entirely. The signature is absent as well, since the
  // signed bytes cannot contain it.
  EXPECT_TRUE(object.find("task_id")->is_null());
  EXPECT_EQ(object.find("deployment_profile"), nullptr);
  EXPECT_EQ(object.find("signature"), nullptr);
}

TEST(TraceSigningForm, DataThatIsNoObjectKeepsOnlyTheAttemptIndex) {
  PartialTraceStore store;
  auto first = event("ACTION_RESULT");
  // An array has no members to put the attempt index beside, so the array is dropped and the data
  // becomes an object holding the index alone.
  first.data = parse("[1,2]");
  const json::Value object = trace_canonical_object(complete(store, std::move(first)));
  EXPECT_EQ(json::to_string(*object.find("components")->as_array()[0].find("data")), R"({"attempt_index":0})");
}

TEST(TraceSigningForm, WriterFollowsTheSchemaMajor) {
  PartialTraceStore store;
  auto first = event("ACTION_RESULT");
  // 1.50 tells the writers apart: RFC 8785 writes it as 1.5, while a writer that keeps the
  // number's text leaves 1.50, so picking the wrong one changes the bytes.
  first.data = parse(R"({"x":1.50})");
  CaptureTrace trace = complete(store, std::move(first));
  // Covers a two-digit major, a version without a dot and one whose major is no number. The
  // expected bytes come from the engine's own choice for the same version, so client and engine
  // have to agree on each.
  for (std::string_view version : {"2.7.9", "10.0", "3.0.0", "3", "x.1"}) {
    trace.trace_schema_version = std::string(version);
    const auto& expected_writer = daskor::ingest::trace_canonicalizer(version);
    EXPECT_EQ(*trace_signing_bytes(trace), *expected_writer.canonicalize(trace_canonical_object(trace))) << version;
  }
}

// A number with no RFC 8785 form leaves a 3.x trace without signing bytes;
// the legacy writer keeps its text.
TEST(TraceSigningForm, ANumberWithoutAnRfc8785FormIsUnsignable) {
  PartialTraceStore store;
  auto first = event("ACTION_RESULT");
  // 1e400 is beyond the range of a double, which ends near 1.8e308, and RFC 8785 writes numbers as
  // doubles.
  first.data = parse(R"({"x":1e400})");
  CaptureTrace trace = complete(store, std::move(first));
  trace.trace_schema_version = "3.0.0";
  const auto refused = trace_signing_bytes(trace);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<TraceSealError::Unsignable>());
  EXPECT_EQ(refused.error().message(),
            "canonicalize trace: jcs (rfc 8785): Integrity check error: JCS canonicalization failed: invalid float "
            "value");
  // Only the version changes, so the refusal above came from the writer and not from the trace.
  trace.trace_schema_version = "2.7.9";
  EXPECT_TRUE(trace_signing_bytes(trace));
}

// The verifier's checks run on what the client sealed and sent, for data
// with empties at every depth: the engine's ingest rebuilds the signed bytes
// from the batch's "trace" object and verifies them, and the entries it
// prunes for the two-member form are the components exactly as sent.
TEST(Batch, ASignedTraceVerifiesAsTheEngineReadsIt) {
  // A fixed seed gives the same key, and so the same signatures, on each run.
  const std::array<std::uint8_t, 32> seed{7};
  auto key = crypto::Ed25519SigningKey::from_seed(seed);
  ASSERT_TRUE(key);
  constexpr std::string_view kProfile =
      R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"x",)"
      R"("deployment_region":"eu","deployment_trust_mode":"m"})";
  struct Case {
    const char* name;
    const char* data;           // of the trace's first component
    const char* sent_data;      // that component's data as signed and sent
    std::string_view profile;
  };
  // Pruning works from the inside out, so a container emptied by it goes too. In "rows",
  // {"b":null} becomes {} and {"c":[null]} becomes {"c":[]} and then {}; both are dropped, which
  // empties rows and removes it, while "mixed" keeps "z". Zero and false are values, not empties,
  // and stay.
  const Case cases[] = {
      {"text and numbers", R"({"note":"é","ratio":0.1,"empty":""})", R"({"attempt_index":0,"note":"é","ratio":0.1})",
       kProfile},
      {"empty arrays", R"({"list":[],"tags":["","x"],"keep":[0,false]})",
       R"({"attempt_index":0,"keep":[0,false],"tags":["x"]})", kProfile},
      {"empty elements", R"({"a":[null,"",[],{},1]})", R"({"a":[1],"attempt_index":0})", kProfile},
      {"elements emptied by pruning", R"({"rows":[{"b":null},{"c":[null]}],"mixed":[{"d":""},"z"]})",
       R"({"attempt_index":0,"mixed":["z"]})", kProfile},
      {"nested empties", R"({"n":{"m":{"k":null}},"arr":[[[]],{"x":[{}]},[{"y":""},2]]})",
       R"({"arr":[[2]],"attempt_index":0})", kProfile},
      {"data no object", "[1,2]", R"({"attempt_index":0})", kProfile},
      // The region is optional: the verifier reads a profile without it as
      // one whose region is null, and with members it does not know as one
      // without them.
      {"profile without region or with more members", "{}", R"({"attempt_index":0})",
       R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"x",)"
       R"("deployment_trust_mode":"m","note":"n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialTraceStore store;
    // The data goes on the opening event so that it ends up in component 0, which is the one read
    // back below.
    auto start = event("THOUGHT_START");
    start.data = parse(c.data);
    store.accept(std::move(start), "th-1");
    CaptureTrace trace = complete(store, event("ACTION_RESULT", "th-1", "2025-03-01T12:00:01Z"));
    // Level and profile are filled in before the signing bytes are built; changing a signed member
    // afterwards would break the match with the signature.
    trace.trace_level = "generic";
    trace.deployment_profile = parse(c.profile);
    const auto bytes = trace_signing_bytes(trace);
    ASSERT_TRUE(bytes);
    const auto signature = key->sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    apply_signature(trace, signature, "agent-key");
    // An Ed25519 signature has 64 bytes, or 512 bits, which take 86 base64 characters at 6 bits
    // each without padding; with padding there would be 88.
    EXPECT_EQ(trace.signature->size(), 86u);

    const BatchContext context{"2025-03-01T12:00:02+00:00", "2025-03-01T00:00:00Z", "generic", "2.7.9", std::nullopt};
    auto batch = build_batch(std::span<const CaptureTrace>(&trace, 1), context);
    ASSERT_TRUE(batch);
    // The member has to be missing altogether: one written as null would still be found.
    EXPECT_EQ(json::parse(*batch)->find("correlation_metadata"), nullptr);
    auto envelope = daskor::trace::BatchEnvelope::from_json_text(*batch);
    ASSERT_TRUE(envelope) << envelope.error().to_string();
    const auto& read = envelope->events.at(0).trace;
    EXPECT_EQ(json::to_string(json::Value(read.components.at(0).data)), c.sent_data);
    // Comparing the rebuilt bytes before verifying shows whether a failure lies in the bytes or in
    // the signature.
    EXPECT_EQ(daskor::ingest::signed_trace_bytes(read), *bytes);
    auto verified =
        daskor::ingest::verify_trace_signature(read, daskor::ingest::trace_canonicalizer(read), key->public_key());
    EXPECT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(*daskor::ingest::canonical_2field_value(read).find("components"),
              *trace_canonical_object(trace).find("components"));
  }
}

TEST(Batch, RefusesEmptyAndUnsignedBatches) {
  const BatchContext context{"t", "c", "generic", "2.7.9", std::nullopt};
  EXPECT_EQ(build_batch({}, context).error().message(), "cannot build a batch with zero traces");
  PartialTraceStore store;
  CaptureTrace trace = complete(store, event("ACTION_RESULT"));
  // A signature text alone does not make a trace signed: apply_signature, which also takes a key
  // id, was not called, and the batch is refused.
  trace.signature = "sig";
  EXPECT_EQ(build_batch(std::span<const CaptureTrace>(&trace, 1), context).error().message(),
            "trace th-1 is unsigned (seal + sign before batching)");
}

class LocalCopiesTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run at the same time out of each other's
  // folders. The fixture is built while its test is the current one, so the name is available
  // here.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vistrel-core-copies-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(folder); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // A file that cannot be opened reads as empty text, which differs from the non-empty contents
  // the tests expect.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static unsigned mode(const std::filesystem::path& path) {
    // Zeroed first, so a missing file gives mode 0 and fails the comparison. lstat reports on the
    // name itself and does not follow a link.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
};

TEST_F(LocalCopiesTest, WritesPrivateNumberedCopies) {
  LocalCopies copies(folder, {"test", ""});
  copies.write("t", "one");
  copies.write("t", "two");
  EXPECT_EQ(read(folder / "vistrel-batch-00000000.json"), "one");
  EXPECT_EQ(read(folder / "vistrel-batch-00000001.json"), "two");
  // Only the owner may read or write a copy.
  EXPECT_EQ(mode(folder / "vistrel-batch-00000000.json"), 0600u);
}

// An earlier client's copies and whatever else holds a copy's name (a
// file, a link planted at the next number) are never written: a new client
// numbers on after the highest copy, and a name taken after it started is
// passed over.
TEST_F(LocalCopiesTest, NeverWritesANameAlreadyThere) {
  { std::ofstream(folder / "vistrel-batch-00000000.json") << "earlier"; }
  { std::ofstream(folder / "vistrel-batch-00000007.json") << "earlier"; }
  { std::ofstream(folder / "vistrel-batch-note.json") << "not a copy"; }
  // Starts with copies 0 and 7 present, so numbering goes on at 8; the "note" file has no number
  // and does not count.
  LocalCopies copies(folder, {"test", ""});
  { std::ofstream(folder / "target") << "untouched"; }
  std::filesystem::create_symlink(folder / "target", folder / "vistrel-batch-00000008.json");
  { std::ofstream(folder / "vistrel-batch-00000009.json") << "beside"; }
  common::log::ScopedCapture log("warn");
  // Numbers 8 (the link) and 9 (the file) are taken, so this copy becomes 10 and the next one 11.
  copies.write("t", "one");
  copies.write("t", "two");
  EXPECT_EQ(read(folder / "vistrel-batch-00000000.json"), "earlier");
  EXPECT_EQ(read(folder / "vistrel-batch-00000007.json"), "earlier");
  EXPECT_EQ(read(folder / "vistrel-batch-00000009.json"), "beside");
  // Had the link been followed, the text would have landed here.
  EXPECT_EQ(read(folder / "target"), "untouched");
  EXPECT_EQ(read(folder / "vistrel-batch-00000010.json"), "one");
  EXPECT_EQ(read(folder / "vistrel-batch-00000011.json"), "two");
  // Passing over a taken name is normal and logs no warning.
  EXPECT_EQ(log.events().size(), 0u);
}

TEST_F(LocalCopiesTest, AMissingFolderLogsAndUsesUpTheNumber) {
  // The folder does not exist yet, and constructing still succeeds; the trouble shows only at the
  // first write. The second label is the suffix expected on the warning.
  LocalCopies copies(folder / "missing", {"vistrel_core::capture::py_engine", " [cohabitation path]"});
  common::log::ScopedCapture log("warn");
  copies.write("t", "one");
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& warned = events[0];
  EXPECT_TRUE(warned.message.ends_with(" [cohabitation path]"));
  EXPECT_EQ(*warned.field("seq"), "0");
  std::filesystem::create_directories(folder / "missing");
  // The failed write used up number 0, so the first copy to reach the disk is number 1.
  copies.write("t", "two");
  EXPECT_TRUE(std::filesystem::exists(folder / "missing" / "vistrel-batch-00000001.json"));
}

}  // namespace capture_store_test
}  // namespace vistrel_core::capture
