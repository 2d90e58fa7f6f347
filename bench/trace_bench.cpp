// Reading, checking and writing a 1 MiB trace batch of realistic traces
// (16 components each), as ingest and the relay do for every batch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "daskor/ingest/batch_check.hpp"
#include "daskor/trace/batch.hpp"

namespace {

// Assembles one JSON batch as text from the inside out, components into traces and traces into
// events, then times decoding, checking and encoding it. The text is built once, on first use, and
// shared by the benchmarks, which fetch it before their loops so that building it is not timed.
// Encoding starts from the decoded batch, and the last benchmark starts from a parsed value tree.
// Each row here pairs a component type with its event type, and a component's step number is its
// row index, so the row count must match the loop in `trace`.
constexpr const char* kSteps[16][2] = {{"observation", "THOUGHT_START"},
                                       {"context", "SNAPSHOT_AND_CONTEXT"},
                                       {"rationale", "DMA_RESULTS"},
                                       {"rationale", "IDMA_RESULT"},
                                       {"llm_call", "LLM_CALL"},
                                       {"rationale", "ASPDMA_RESULT"},
                                       {"llm_call", "LLM_CALL"},
                                       {"rationale", "TSASPDMA_RESULT"},
                                       {"verb_second_pass", "VERB_SECOND_PASS_RESULT"},
                                       {"llm_call", "LLM_CALL"},
                                       {"conscience", "CONSCIENCE_RESULT"},
                                       {"llm_call", "LLM_CALL"},
                                       {"action", "ACTION_RESULT"},
                                       {"deferral_routed", "DEFERRAL_ROUTED"},
                                       {"llm_call", "LLM_CALL"},
                                       {"unknown", "ROUND_COMPLETE"}};

// Varies the values by trace and step so that components are not identical, yet the same arguments
// always give the same text.
std::string component(int trace, int step) {
  char ts[40];
  // Steps are three seconds apart, so step 15 lands on second 45 and never passes 59. Trace 61,
  // step 5 gives 12:01:15.432, since 61 * 7 + 5 is 432.
  std::snprintf(ts, sizeof ts, "2025-03-01T12:%02d:%02d.%03dZ", trace % 60, step * 3, (trace * 7 + step) % 1000);
  std::string c = R"({"component_type":")" + std::string(kSteps[step][0]) + R"(","event_type":")" + kSteps[step][1] +
                  R"(","timestamp":")" + ts + R"(","data":{)";
  c += R"("attempt_index":)" + std::to_string(step % 3) + ",";
  // In a raw string the backslashes stay in the text, so the JSON holds real escapes for quotes
  // and a newline that a parser has to decode.
  c +=
      R"("reasoning":"The agent weighed the request against its guidance and found the \"safe\" option preferable; step )" +
      std::to_string(step) + R"(\nwith a second line of rationale.",)";
  // The step's digits are appended to 0.9, so step 5 gives 0.95 and step 12 gives 0.912; the score
  // stays below 1.
  c += R"("scores":{"coherence":0.9)" + std::to_string(step) +
       R"(,"entropy":0.12,"optimization_veto_passed":true,"epistemic_humility":0.875},)";
  // The total stays consistent with its parts: 1532 prompt tokens plus 200 + step completion
  // tokens is 1732 + step.
  c += R"("models_used":["model-large-2025","model-small"],"tokens":{"prompt":1532,"completion":)" +
       std::to_string(200 + step) + R"(,"total":)" + std::to_string(1732 + step) + "},";
  c +=
      R"("context":{"memories":[{"id":"m-1","weight":0.5},{"id":"m-2","weight":0.25}],"channel":"chan-42","flags":[true,false,null]})";
  // The first brace closes `data`, which is still open after the context object; the last one
  // closes the component.
  c += R"(},"agent_id_hash":"a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"})";
  return c;
}

// Integer division puts four consecutive traces in one task: traces 4 to 7 all belong to task-1.
std::string trace(int n) {
  std::string t = R"({"trace_id":"trace-)" + std::to_string(n) + R"(-0f3c9a","thought_id":"thought-)" +
                  std::to_string(n) + R"(","task_id":"task-)" + std::to_string(n / 4) +
                  R"(","agent_id_hash":"a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90",)"
                  R"("started_at":"2025-03-01T12:00:00.000Z","completed_at":"2025-03-01T12:00:48.250Z",)"
                  R"("trace_level":"detailed","trace_schema_version":"2.7.9","components":[)";
  for (int s = 0; s < 16; ++s) {
    // JSON allows no trailing comma, so the separator goes before every component but the first.
    if (s != 0) t += ',';
    t += component(n, s);
  }
  t +=
      R"(],"deployment_profile":{"agent_role":"assistant","agent_template":"general","deployment_domain":"support",)"
      R"("deployment_type":"cloud","deployment_region":"eu-west","deployment_trust_mode":"standard"},)"
      R"("cohort_scope":"family","cohort_target_id":"family-9",)"
      R"("signature":"MEUCIQDx3f8uQ2v7yJp0k1LrZ9a8bC7dE6fG5hI4jK3lM2nO1pQIgR2sT3uV4wX5yZ6a7B8c9D0eF1gH2iJ3kL4mN5oP6qR7sT8=",)"
      R"("signature_key_id":"agent-key-0001"})";
  return t;
}

// The static local is initialised once and lives until the program ends, so callers may keep the
// reference.
const std::string& batch_text() {
  static const std::string text = [] {
    std::string events;
    int n = 0;
    // Stops at the first event that reaches 1 MiB less 1024 bytes. Traces are added whole, so the
    // events can pass that mark by up to one event, and the envelope comes on top.
    while (events.size() < (1u << 20) - 1024) {
      if (n != 0) events += ',';
      // `n` advances only here, after the comma test above has read it, so each event gets its own
      // trace number.
      events += R"({"event_type":"complete_trace","trace":)" + trace(n++) + R"(,"trace_level":"detailed"})";
    }
    return R"({"events":[)" + events +
           R"(],"batch_timestamp":"2025-03-01T12:01:00Z","consent_timestamp":"2025-02-01T08:00:00.250Z",)"
           R"("trace_level":"detailed","trace_schema_version":"2.7.9",)"
           R"("correlation_metadata":{"deployment_region":"eu-west","user_timezone":"Europe/Berlin"}})";
  }();
  return text;
}

// Throughput is counted in bytes of JSON text read.
void BM_DecodeBatch(benchmark::State& state) {
  const std::string& text = batch_text();
  for (auto _ : state) {
    auto batch = daskor::trace::BatchEnvelope::from_json_text(text);
    if (!batch) state.SkipWithError(batch.error().to_string().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBatch)->Unit(benchmark::kMillisecond);

// Passes the whole batch text, not just a version string, so the rate can be set beside that of
// `BM_DecodeBatch` on the same bytes.
void BM_ParseAndCheckBatch(benchmark::State& state) {
  const std::string& text = batch_text();
  for (auto _ : state) {
    auto batch = daskor::ingest::parse_trace_schema_version(text);
    if (!batch) state.SkipWithError(batch.error().message().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndCheckBatch)->Unit(benchmark::kMillisecond);

void BM_EncodeBatch(benchmark::State& state) {
  // Decoded once before the loop, so only serialization is timed.
  auto batch = daskor::trace::BatchEnvelope::from_json_text(batch_text());
  std::string out;
  for (auto _ : state) {
    // Each pass starts from an empty string; clearing normally keeps the capacity, so later passes
    // avoid regrowing the buffer.
    out.clear();
    batch->serialize(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes written by the last pass, not the size of the source text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeBatch)->Unit(benchmark::kMillisecond);

// The scrubber's path: the batch as a value tree, read back from the tree.
void BM_DecodeBatchFromValue(benchmark::State& state) {
  // Parsing happens outside the loop, so the timing covers only the step from tree to batch.
  const auto value = common::json::parse(batch_text());
  for (auto _ : state) {
    auto batch = daskor::trace::BatchEnvelope::from_json_value(*value);
    benchmark::DoNotOptimize(batch);
  }
  // A tree has no byte length of its own, so the rate uses the source text's size and stays
  // comparable with decoding from text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch_text().size()));
}
BENCHMARK(BM_DecodeBatchFromValue)->Unit(benchmark::kMillisecond);

}  // namespace
// Supplies `main`, which runs the benchmarks registered by the `BENCHMARK` lines; a program may
// contain it only once.
BENCHMARK_MAIN();
