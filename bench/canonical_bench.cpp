// Both canonical JSON writers on a 1 MiB document of federation-like records
// (names, identifiers, some non-ASCII text, integers, decimals and exponents,
// nested objects and arrays). The document is parsed once; each iteration
// canonicalizes the in-memory value. Throughput counts the document's bytes.
// The Python form is also made straight from the text, as envelope bodies
// are: from the document (members out of order, non-ASCII as UTF-8), from
// its own canonical form (in order, ASCII only, as a sorting writer sends),
// and from a document whose texts are mostly characters the form escapes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "verification/jcs.hpp"
#include "verification/python_canonical.hpp"

namespace {

// Deterministic pseudo-random numbers, so every run sees the same document.
struct Lcg {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  }
};

std::string make_document(std::size_t target_bytes) {
  Lcg rng;
  std::string doc = "[";
  static const char* const kNotes[] = {"ok", "r\xC3\xA9sum\xC3\xA9 envoy\xC3\xA9", "\xE2\x82\xAC 12",
                                       "line\\nbreak \\\"quoted\\\"", "\xF0\x9F\x98\x80 done"};
  for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
    if (i) doc += ',';
    const auto r = rng.next();
    doc += "{\"signature\":\"" + std::to_string(r) + "\",\"key_id\":\"key-" + std::to_string(r % 100000) +
           "\",\"agent_id_hash\":\"" + std::to_string(r * 2654435761ull) + "abcdef0123456789\"" +
           ",\"seq\":" + std::to_string(i) + ",\"score\":" + std::to_string(r % 1000) + "." + std::to_string(r % 97) +
           ",\"weight\":" + std::to_string(r % 9) + "e-" + std::to_string(r % 12) + ",\"note\":\"" + kNotes[r % 5] +
           "\",\"flags\":[true,false,null," + std::to_string(r % 7) + "]" +
           ",\"scope\":{\"kind\":\"cohort\",\"members\":[\"a\",\"b\"],\"at\":\"2026-12-16T10:00:00.000Z\"}}";
  }
  doc += ']';
  return doc;
}

// About `target_bytes` of records whose texts are mostly characters the form
// escapes (accented letters, symbols, emoji, U+007F), members out of order.
std::string make_escaped_document(std::size_t target_bytes) {
  std::string doc = "[";
  static const char* const kTexts[] = {"r\xC3\xA9sum\xC3\xA9 envoy\xC3\xA9 \xC3\xA0 l'\xC3\xA9t\xC3\xA9",
                                       "\xE2\x82\xAC\xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81 \x7f\x7f\x7f"};
  for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
    if (i) doc += ',';
    doc += "{\"z\":\"" + std::string(kTexts[i % 3]) + "\",\"seq\":" + std::to_string(i) + ",\"a\":\"" +
           kTexts[(i + 1) % 3] + "\"}";
  }
  doc += ']';
  return doc;
}

struct Fixture {
  std::string text = make_document(1 << 20);
  common::json::Value value = *common::json::parse(text);
  std::string sorted = verification::to_canonical_bytes(value);
  std::string escaped = make_escaped_document(1 << 20);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Jcs(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto bytes = verification::canonicalize_jcs(f.value);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_PythonJsonDumps(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto bytes = verification::to_canonical_bytes(f.value);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void from_text(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto bytes = verification::canonical_bytes_of_text(text);
    if (!bytes) state.SkipWithError(bytes.error().to_string().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PythonJsonDumpsFromText(benchmark::State& state) { from_text(state, fixture().text); }

void BM_PythonJsonDumpsFromSortedText(benchmark::State& state) { from_text(state, fixture().sorted); }

void BM_PythonJsonDumpsFromEscapedText(benchmark::State& state) { from_text(state, fixture().escaped); }

BENCHMARK(BM_Jcs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonDumps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonDumpsFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonDumpsFromSortedText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonDumpsFromEscapedText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
