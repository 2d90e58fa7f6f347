// Trace scrub throughput: 1 MiB of mixed-script free text, held as the
// string values of a trace's components, scrubbed at each trace level.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daskor/scrub/trace_scrub.hpp"

namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;
using daskor::trace::TraceLevel;

constexpr std::size_t kTextBytes = 1 << 20;

// Sentences in several scripts, some holding what the patterns look for.
constexpr std::array<std::string_view, 8> kSentences = {
    "The agent reviewed the request from the user and decided to defer the action. ",
    "Contact jane.doe@example.org or call 555-123-4567 before 1999 ends, ref user2021x. ",
    "Пользователь попросил изменить настройки уведомлений и подтвердить адрес. ",
    "用户在2019年提交了请求，系统需要在下一步检查上下文与记忆。 ",
    "طلب المستخدم تحديث الإعدادات ومراجعة السجل قبل المتابعة. ",
    "Server 10.0.0.12 answered https://api.example.com/v1/items?id=42 with 200. ",
    "Ο χρήστης ζήτησε περίληψη της συζήτησης 😀 και επόμενα βήματα. ",
    "Card 4111 1111 1111 1111 and SSN 123-45-6789 must never be stored. ",
};

// A trace whose component data holds about kTextBytes of text in values of
// a few hundred bytes, nested as real traces nest them.
Value mixed_script_trace(std::size_t total_bytes, std::size_t value_bytes) {
  Array components;
  std::size_t written = 0;
  std::size_t sentence = 0;
  while (written < total_bytes) {
    Object data;
    for (const char* key : {"reasoning", "thought_content", "action_rationale"}) {
      std::string text;
      while (text.size() < value_bytes) text += kSentences[sentence++ % kSentences.size()];
      written += text.size();
      data.insert_or_assign(key, Value(std::move(text)));
    }
    data.insert_or_assign("attempt_index", Value(0));
    components.push_back(Value(Object{
        {"event_type", "DMA_RESULTS"}, {"timestamp", "2025-01-01T00:00:00.000Z"}, {"data", Value(std::move(data))}}));
  }
  return Value(Object{{"trace_id", "t-1"}, {"components", Value(std::move(components))}});
}

void BM_ScrubTrace(benchmark::State& state, TraceLevel level, std::size_t value_bytes) {
  const Value trace = mixed_script_trace(kTextBytes, value_bytes);
  for (auto _ : state) {
    state.PauseTiming();
    Value copy = trace;
    state.ResumeTiming();
    auto result = daskor::scrub::scrub_one(std::move(copy), level);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

// Detailed with two operator leak probes: every string value is lower-cased
// and searched once more.
void BM_ScrubTraceWithProbes(benchmark::State& state) {
  ::setenv("VISTREL_LEAK_PROBES", "canary-token-7f3a\nDo Not Ship", 1);
  BM_ScrubTrace(state, TraceLevel::Detailed, 300);
  ::unsetenv("VISTREL_LEAK_PROBES");
}

BENCHMARK_CAPTURE(BM_ScrubTrace, generic, TraceLevel::Generic, 300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubTrace, detailed, TraceLevel::Detailed, 300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubTrace, detailed_64k_values, TraceLevel::Detailed, 64 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubTraceWithProbes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScrubTrace, full_traces, TraceLevel::FullTraces, 300)->Unit(benchmark::kMillisecond);

}  // namespace
