// The LoRaNode send queue over a simulated hour on a fake clock, with the
// node offering more than the radio may send: the airtime limits must hold
// (no 15 s window and not the hour above its share) and be used up to within
// 1% (the queue never idles while it could send). The floor is the same hour
// without limits, run in the same process.
//
// Counters: long_use = airtime sent in the hour / the hour's share;
// short_peak = the busiest 15 s window / its share; frames = frames sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>

#include "telvane_core/loranode/radio.hpp"
#include "telvane_std/interfaces/loranode_pacing.hpp"

namespace {

using namespace telvane_std::interfaces::loranode;

constexpr std::uint64_t kHourMs = 3'600'000;
// Hundredths of a percent, as the configuration gives the limits.
constexpr std::uint16_t basis(double percent) { return static_cast<std::uint16_t>(percent * 100); }

struct Outcome {
  std::uint64_t airtime_ms = 0;
  std::uint64_t short_peak_ms = 0;
  std::uint64_t frames = 0;
};

Outcome simulate_hour(std::optional<std::uint16_t> short_limit, std::optional<std::uint16_t> long_limit) {
  SendPacer pacer(PacerSettings{jitter_max_ms(125000, 7), kMinSpacingMs, false, short_limit, long_limit});
  std::uint64_t lcg = 0x9E3779B97F4A7C15ull;
  const auto next_random = [&] {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    return lcg >> 11;
  };
  Outcome out;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> recent;  // sends within the last 15 s
  std::uint64_t recent_airtime = 0;
  std::uint64_t now = 0;
  while (now < kHourMs) {
    while (pacer.queued() < kSendQueueCapacity) {  // the node always has more to send
      const auto length = static_cast<std::uint32_t>(40 + next_random() % 460);
      QueuedFrame frame;
      frame.payload_length = length;
      frame.airtime_ms = telvane_core::loranode::airtime_ms(length, 125000, 7, 5);
      pacer.push(std::move(frame), now, next_random());
    }
    auto step = pacer.step(now);
    if (step.send) {
      ++out.frames;
      out.airtime_ms += step.send->airtime_ms;
      recent.emplace_back(now, step.send->airtime_ms);
      recent_airtime += step.send->airtime_ms;
      while (recent.front().first + kShortAirtimeWindowMs <= now) {
        recent_airtime -= recent.front().second;
        recent.pop_front();
      }
      out.short_peak_ms = std::max(out.short_peak_ms, recent_airtime);
      continue;
    }
    const auto deadline = pacer.timer_deadline();
    now = deadline && *deadline > now ? *deadline : now + 1;
  }
  return out;
}

void report(benchmark::State& state, const Outcome& outcome, std::optional<std::uint16_t> short_limit,
            std::optional<std::uint16_t> long_limit) {
  state.counters["frames"] = static_cast<double>(outcome.frames);
  state.counters["airtime_s"] = static_cast<double>(outcome.airtime_ms) / 1000.0;
  if (long_limit) {
    const double share = static_cast<double>(kHourMs * *long_limit / 10'000);
    const double use = static_cast<double>(outcome.airtime_ms) / share;
    state.counters["long_use"] = use;
    if (use > 1.0 || use < 0.99) state.SkipWithError("the hour's airtime is not within 1% of its limit");
  }
  if (short_limit) {
    const double share = static_cast<double>(kShortAirtimeWindowMs * *short_limit / 10'000);
    const double peak = static_cast<double>(outcome.short_peak_ms) / share;
    state.counters["short_peak"] = peak;
    if (peak > 1.0) state.SkipWithError("a 15 s window carried more than its airtime share");
  }
}

// The floor: pacing alone.
void BM_LoRaNodePacingHourUnlimited(benchmark::State& state) {
  Outcome outcome;
  for (auto _ : state) benchmark::DoNotOptimize(outcome = simulate_hour(std::nullopt, std::nullopt));
  report(state, outcome, std::nullopt, std::nullopt);
}
BENCHMARK(BM_LoRaNodePacingHourUnlimited)->Unit(benchmark::kMillisecond);

// 10% of the hour, 25% of any 15 s window.
void BM_LoRaNodePacingHourLimited(benchmark::State& state) {
  const std::uint16_t short_limit = basis(25.0);
  const std::uint16_t long_limit = basis(10.0);
  Outcome outcome;
  for (auto _ : state) benchmark::DoNotOptimize(outcome = simulate_hour(short_limit, long_limit));
  report(state, outcome, short_limit, long_limit);
}
BENCHMARK(BM_LoRaNodePacingHourLimited)->Unit(benchmark::kMillisecond);

// 1% of the hour alone: the duty cycle of the strictest licence-free sub-bands.
void BM_LoRaNodePacingHourOnePercent(benchmark::State& state) {
  const std::uint16_t long_limit = basis(1.0);
  Outcome outcome;
  for (auto _ : state) benchmark::DoNotOptimize(outcome = simulate_hour(std::nullopt, long_limit));
  report(state, outcome, std::nullopt, long_limit);
}
BENCHMARK(BM_LoRaNodePacingHourOnePercent)->Unit(benchmark::kMillisecond);

}  // namespace
