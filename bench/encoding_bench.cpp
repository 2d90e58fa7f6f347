// The shared base64 coders beside OpenSSL's (EVP_EncodeBlock and
// EVP_DecodeBlock) as their floor, over the sizes the tree codes most: an
// Ed25519 signature (64 bytes), an ML-DSA-65 public key (1,952) and an
// ML-DSA-65 signature (3,309). Each iteration codes the same input a fixed
// number of times with each, the two alternating, so that both meet the same
// state of the machine.
//
//   BM_Base64Encode/<bytes>   common::base64_encode against EVP_EncodeBlock
//   BM_Base64UrlEncode/<bytes> common::base64url_encode_nopad against the same floor
//   BM_Base64Decode/<bytes>   common::base64_decode against EVP_DecodeBlock
//
// Counters: ns per call of each and their ratio (ours over OpenSSL's); the
// goal is a ratio of 1 or less for the encoders.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/encoding.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCallsPerRound = 64;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Times `ours` and `floor`, kCallsPerRound calls each per iteration, and
// reports both and their ratio.
template <class Ours, class Floor>
void against_floor(benchmark::State& state, Ours ours, Floor floor) {
  Clock::duration ours_time{}, floor_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) ours();
    ours_time += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) floor();
    floor_time += Clock::now() - start;
  }
  const double calls = static_cast<double>(state.iterations()) * kCallsPerRound;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count() / calls;
  const double floor_ns = std::chrono::duration<double, std::nano>(floor_time).count() / calls;
  state.counters["ours_ns"] = ours_ns;
  state.counters["floor_ns"] = floor_ns;
  state.counters["ratio"] = ours_ns / floor_ns;
}

std::string openssl_encode(const std::vector<std::uint8_t>& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  against_floor(
      state, [&] { benchmark::DoNotOptimize(common::base64_encode(data)); },
      [&] { benchmark::DoNotOptimize(openssl_encode(data)); });
}

void BM_Base64UrlEncode(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  against_floor(
      state, [&] { benchmark::DoNotOptimize(common::base64url_encode_nopad(data)); },
      [&] { benchmark::DoNotOptimize(openssl_encode(data)); });
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = openssl_encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  against_floor(
      state, [&] { benchmark::DoNotOptimize(common::base64_decode(text)); },
      [&] {
        // Sized as a decoder that answers its own buffer must size it.
        std::vector<std::uint8_t> out(text.size() / 4 * 3);
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::DoNotOptimize(out);
      });
}

BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(1952)->Arg(3309);
BENCHMARK(BM_Base64UrlEncode)->Arg(64)->Arg(1952)->Arg(3309);
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(1952)->Arg(3309);

}  // namespace
