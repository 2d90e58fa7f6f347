// A 16 MiB mesh resource between the two ends of an in-memory link (every
// control message and part through the wire format and the link's
// encryption), with compression off (random bytes) and on (text), beside its
// floor: the same bytes through bare AES-256-CBC and HMAC-SHA256 one way and
// back, plus bzip2 both ways when compressed. Each result carries its CPU time
// as a multiple of the floor's (`x_floor`), measured in the same process.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "../telvane_core/tests/resource_endpoints.hpp"
#include "crypto/hmac.hpp"

namespace {

using telvane_core::Bytes;

// Builds one 16 MiB buffer per benchmark and measures it two ways: through a pair of resource
// endpoints, and through plain compression, encryption and authentication. The endpoint benchmark
// also runs the plain path itself after its timed loop, so the ratio it reports compares CPU time
// with CPU time on identical bytes. The argument 0 or 1 picks both the kind of data and whether
// compression is on.
constexpr std::size_t kResourceSize = 16 * 1024 * 1024;

Bytes payload(bool text) {
  Bytes out(kResourceSize);
  if (text) {
    const std::string line = "trace event 00042: THOUGHT_START model=agent-7 tokens=311 latency_ms=1289; ";
    // Repeats the line, but flips the lowest bit of every byte in the first of each seven 977-byte
    // blocks: bytes 0 to 976, then 6839 to 7815, and so on. The text stays compressible without
    // being one exact repetition.
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(line[i % line.size()] ^ ((i / 977) % 7 == 0 ? 1 : 0));
  } else {
    // The fixed seed gives the same bytes on every run, so results can be compared.
    telvane_core::test_support::SeededRandom random(1);
    random.fill(out);
  }
  return out;
}

// Processor time of the whole process, so time spent blocked is not counted, unlike in wall time.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One function serves both directions. `in` and `out` must be different objects, because `out` is
// resized before `in` is read, and the input length must fit in an int.
std::size_t aes_cbc(bool encrypt, const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 16>& iv,
                    const Bytes& in, Bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // CBC padding adds 1 to 16 bytes. 16 MiB is already a multiple of 16, so encryption adds a full
  // block: 16,777,216 bytes become 16,777,232.
  out.resize(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // Trims the spare room to what the update and final calls wrote; after decryption this drops the
  // padding.
  out.resize(static_cast<std::size_t>(n + tail));
  return out.size();
}

// The floor: what any sender and receiver of these bytes must at least do.
void floor_once(const Bytes& data, bool compress) {
  const std::array<std::uint8_t, 32> key{7}, mac_key{9};
  const std::array<std::uint8_t, 16> iv{3};
  Bytes plain = data;
  if (compress) {
    // bzip2 asks for the input size plus 1% plus 600 bytes in the worst case; the extra byte makes
    // up for the division rounding down.
    Bytes packed(plain.size() + plain.size() / 100 + 601);
    // Holds the buffer's capacity going in and the compressed length coming out.
    unsigned int len = static_cast<unsigned int>(packed.size());
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &len, reinterpret_cast<char*>(plain.data()),
                             static_cast<unsigned int>(plain.size()), 9, 0, 0);
    packed.resize(len);
    plain = std::move(packed);
  }
  Bytes cipher, back;
  aes_cbc(true, key, iv, plain, cipher);
  // The tag covers the ciphertext, so it is checked before decryption, once for each end's share
  // of the work.
  const auto tag = crypto::hmac_sha256(mac_key, cipher);
  benchmark::DoNotOptimize(crypto::hmac_sha256_verify(mac_key, cipher, tag));
  aes_cbc(false, key, iv, cipher, back);
  if (compress) {
    Bytes out(kResourceSize);
    unsigned int len = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &len, reinterpret_cast<char*>(back.data()),
                               static_cast<unsigned int>(back.size()), 0, 0);
    back = std::move(out);
  }
  benchmark::DoNotOptimize(back.data());
}

void BM_Resource16MiB(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  const Bytes data = payload(compress);
  double resource_cpu = 0;
  for (auto _ : state) {
    telvane_core::test_support::ResourceEndpoints endpoints;
    telvane_core::test_support::TransferOptions options;
    options.compress = compress;
    // Leaves 1 MiB of headroom above the payload, giving a limit of 17 MiB.
    options.size_limit = kResourceSize + 1024 * 1024;
    // Only the transfer is counted here; building the endpoints falls outside this interval,
    // though still inside the benchmark's own timing.
    const double start = cpu_seconds();
    const auto result = endpoints.transfer(data, options);
    resource_cpu += cpu_seconds() - start;
    if (!result.received || result.received->data.size() != data.size()) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.counters["parts"] = static_cast<double>(result.part_packets);
    // Taken from the result rather than the request, so it shows whether compression was really
    // used.
    state.counters["compressed"] = result.compressed ? 1 : 0;
  }
  // Runs after the loop, so the floor does not add to the benchmark's reported time.
  const double floor_start = cpu_seconds();
  constexpr int kFloorRuns = 3;
  for (int i = 0; i < kFloorRuns; ++i) floor_once(data, compress);
  const double floor_cpu = (cpu_seconds() - floor_start) / kFloorRuns;
  const double per_transfer = resource_cpu / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_cpu * 1000;
  // For example, 0.6 s of CPU over 3 transfers is 0.2 s each; against a floor of 0.05 s this gives
  // 4. A floor too short for the clock to register gives 0 instead of a division by zero.
  state.counters["x_floor"] = floor_cpu > 0 ? per_transfer / floor_cpu : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
// Argument 0 is random bytes without compression, 1 is text with it.
BENCHMARK(BM_Resource16MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Floor16MiB(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  const Bytes data = payload(compress);
  for (auto _ : state) floor_once(data, compress);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Floor16MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
