// JSON throughput on a trace-batch-shaped document of about 1 MiB: our
// reader and writer beside nlohmann::json on the same bytes.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace {

using namespace common::json;

// Deterministic generator (xorshift) so every run reads the same document.
struct Rng {
  // The state must not be zero, since xorshift maps zero to zero and every later draw would be 0.
  // Each of the three steps can be undone, so a nonzero seed never turns into zero.
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives a value from 0 to n - 1, so n must not be 0. The bias of the modulo is negligible for
  // the small ranges drawn here, the largest being 100000.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// Plain ASCII words stand beside UTF-8 characters of two and three bytes and beside a quote, a
// backslash, a newline and a tab, which JSON text must escape. The strings under test therefore
// aren't all runs of bytes that can be copied unchanged.
const char* const kWords[] = {"agent",   "considers", "the",        "request",  "größe",       "naïve",
                              "réponse", "データ",    "\"quoted\"", "path\\to", "line\nbreak", "tab\there",
                              "ok",      "✓",         "value",      "context"};
// Each row is a component_type with its event_type. One draw picks the whole row, so the two names
// in a component belong together.
const char* const kSteps[][2] = {{"observation", "THOUGHT_START"}, {"context", "SNAPSHOT_AND_CONTEXT"},
                                 {"rationale", "DMA_RESULTS"},     {"conscience", "CONSCIENCE_RESULT"},
                                 {"action", "ACTION_RESULT"},      {"llm_call", "LLM_CALL"}};

// Joins the words with single spaces and none in front; a count of 0 gives an empty string. No
// escaping is done here: the text is raw, and goes through the writer's string().
std::string sentence(Rng& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng.below(std::size(kWords))];
  }
  return s;
}

std::string hex_id(Rng& rng) {
  // The array also holds the terminating NUL, so its size is 17. The draw is below(16) rather than
  // below(std::size(digits)) to keep that NUL out of the ids.
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += digits[rng.below(16)];
  return s;
}

// Writes one complete object, so the caller must have an array open. The fields take their values
// from the shared generator in turn: moving, adding or removing a draw changes everything
// generated after it, and results no longer compare with earlier ones.
void component(Writer& w, Rng& rng, int index) {
  const auto& step = kSteps[rng.below(std::size(kSteps))];
  w.begin_object();
  w.key("component_type");
  w.string(step[0]);
  w.key("event_type");
  w.string(step[1]);
  w.key("timestamp");
  // The remainder keeps the seconds to one digit after the literal 0, so index 13 gives
  // 12:00:03.123456Z. Within a trace of 16 components the times of the first six therefore come up
  // twice.
  w.string("2025-03-01T12:00:0" + std::to_string(index % 10) + ".123456Z");
  w.key("data");
  w.begin_object();
  w.key("thought");
  w.string(sentence(rng, 12));
  w.key("score");
  // Dividing by 997 mostly gives fractions that don't end, such as 1000 / 997 = 1.003009..., so
  // these doubles need many digits. The weights below have at most three decimals, such as 0.25
  // from a draw of 250.
  w.floating(static_cast<double>(rng.below(100000)) / 997.0);
  w.key("tokens");
  w.integer(static_cast<std::int64_t>(rng.below(5000)));
  w.key("accepted");
  w.boolean(rng.below(2) == 1);
  w.key("model");
  w.begin_object();
  w.key("name");
  w.string("model-" + std::to_string(rng.below(8)));
  w.key("temperature");
  // Passed as text because a double can't hold the spelling: 0.70 and 0.7 are the same double. The
  // cost below adds a number in exponent form.
  w.number_text("0.70");
  w.key("cost");
  w.number_text("1.5e-4");
  w.end_object();
  w.key("options");
  w.begin_array();
  for (int i = 0; i < 3; ++i) {
    w.begin_object();
    w.key("label");
    w.string(sentence(rng, 3));
    w.key("weight");
    w.floating(static_cast<double>(rng.below(1000)) / 1000.0);
    w.key("tags");
    w.begin_array();
    w.string("a");
    w.string("é");
    w.null();
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("agent_id_hash");
  w.string(hex_id(rng));
  w.end_object();
}

std::string make_batch(std::size_t target_bytes) {
  Rng rng;
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("events");
  w.begin_array();
  int n = 0;
  // The size is tested between whole events, so the batch passes the target by up to one event
  // plus the closing members. The loop relies on the writer appending to `out` as it goes. A
  // target of 0 gives an empty events array.
  while (out.size() < target_bytes) {
    w.begin_object();
    w.key("event_type");
    w.string("complete_trace");
    w.key("trace");
    w.begin_object();
    w.key("trace_id");
    w.string("trace-" + hex_id(rng));
    w.key("thought_id");
    w.string("th-" + std::to_string(n));
    w.key("task_id");
    // Integer division puts three traces in a row under one task: traces 0, 1 and 2 are in task-0,
    // trace 3 starts task-1.
    w.string("task-" + std::to_string(n / 3));
    w.key("agent_id_hash");
    w.string(hex_id(rng));
    w.key("started_at");
    w.string("2025-03-01T12:00:00Z");
    w.key("completed_at");
    w.string("2025-03-01T12:00:05.250Z");
    w.key("trace_level");
    w.string("detailed");
    w.key("trace_schema_version");
    w.string("2.7.9");
    w.key("components");
    w.begin_array();
    for (int c = 0; c < 16; ++c) component(w, rng, c);
    w.end_array();
    w.key("signature");
    // A signature in shape alone: 64 drawn digits and two padding characters, computed over
    // nothing. The document suits parsing and writing, not signature checks.
    w.string(hex_id(rng) + hex_id(rng) + "==");
    w.key("signature_key_id");
    w.string("key-" + std::to_string(rng.below(10)));
    w.end_object();
    w.key("trace_level");
    w.string("detailed");
    w.end_object();
    ++n;
  }
  w.end_array();
  w.key("batch_timestamp");
  w.string("2025-03-05T10:00:00Z");
  w.key("consent_timestamp");
  w.string("2025-03-05T09:59:59.250Z");
  w.key("trace_level");
  w.string("detailed");
  w.key("trace_schema_version");
  w.string("2.7.9");
  w.end_object();
  return out;
}

const std::string& batch() {
  // Built at the first call and kept until exit, so all benchmarks read the same bytes and the
  // reference stays valid. Callers fetch it before their timed loop, which keeps generation out of
  // the results.
  static const std::string doc = make_batch(1 << 20);
  return doc;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = batch();
  for (auto _ : state) {
    // The value is made and destroyed inside the iteration, so the time covers freeing the tree as
    // well as building it.
    auto v = parse(doc);
    if (!v) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& doc = batch();
  for (auto _ : state) {
    // This parse throws on malformed input by default, so there is no result to test as there is
    // in BM_Parse.
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMicrosecond);

void BM_Write(benchmark::State& state) {
  const Value v = *parse(batch());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = to_string(v);
    // The rate counts the bytes written, not those of the batch, because a writer may spell the
    // same value at another length. Each iteration writes the same value, so the last size stands
    // for them all.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);

void BM_WriteNlohmann(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(batch());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Without an argument dump() writes compact text. Numbers were parsed to doubles, so 0.70
    // comes out as 0.7, one reason to take the size from the output.
    std::string out = j.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMicrosecond);

// Parse, write, and parse the written text again.
void BM_RoundTrip(benchmark::State& state) {
  const std::string& doc = batch();
  for (auto _ : state) {
    auto v = parse(doc);
    auto again = parse(to_string(*v));
    benchmark::DoNotOptimize(again);
  }
  // An iteration parses twice and writes once, yet counts the batch's bytes once. The figure is
  // round trips expressed in bytes, not comparable with the rate of BM_Parse.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

void BM_RoundTripNlohmann(benchmark::State& state) {
  const std::string& doc = batch();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    auto again = nlohmann::json::parse(j.dump());
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RoundTripNlohmann)->Unit(benchmark::kMicrosecond);

// Validation without building anything: what a record reader pays to skip.
void BM_Skip(benchmark::State& state) {
  const std::string& doc = batch();
  for (auto _ : state) {
    // A new reader for each iteration starts again at the first byte of the batch.
    Reader r(doc);
    auto s = r.skip_value();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Skip)->Unit(benchmark::kMicrosecond);

// The check a signed document's text gets before anything is built from it
// (an envelope's body): well-formed, and no name repeated in any object.
// `check` is the reader's entry: the capture of any depth, or the
// depth-bounded validator a skipped unknown member goes through.
template <class Check>
void refusing_repeated_names(benchmark::State& state, Check check) {
  const std::string& doc = batch();
  for (auto _ : state) {
    Reader r(doc, Reader::Mode::text, 128, true);
    // A failed check marks the run as an error, so a reader that gives up early can't pass for a
    // fast one.
    if (!check(r)) state.SkipWithError("the batch did not pass the check");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_CaptureRefusingRepeatedNames(benchmark::State& state) {
  // has_value() reduces the result to the bool the template expects. As the lambda's type is a
  // template argument, the call can be inlined and adds no indirection to the timing.
  refusing_repeated_names(state, [](Reader& r) { return r.capture_raw_any_depth().has_value(); });
}
BENCHMARK(BM_CaptureRefusingRepeatedNames)->Unit(benchmark::kMicrosecond);

void BM_SkipRefusingRepeatedNames(benchmark::State& state) {
  refusing_repeated_names(state, [](Reader& r) { return r.skip_value().has_value(); });
}
BENCHMARK(BM_SkipRefusingRepeatedNames)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main(), which must be a global function, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();
