// The mesh core's hot paths: packets packed, unpacked and hashed per second
// (every received frame is unpacked and hashed), and the link token's
// encryption and decryption beside their floor, bare AES-256-CBC plus
// HMAC-SHA256 over the same bytes through OpenSSL in this process.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "telvane_core/identity/token.hpp"
#include "telvane_core/packet/packet.hpp"

namespace {

using telvane_core::Bytes;
using telvane_core::ByteView;
namespace packet = telvane_core::packet;
namespace identity = telvane_core::identity;

// Shared by the three packet benchmarks, so pack, unpack and hash all see the same header fields
// and differ only in payload size.
packet::Packet sample_packet(std::size_t payload_size) {
  packet::Packet p;
  p.destination_type = packet::DestinationType::Link;
  p.context = packet::PacketContext::Channel;
  p.destination_hash.bytes.fill(0x42);
  p.data = packet::PacketData::inline_copy(Bytes(payload_size, 0x5A));
  return p;
}

void BM_PacketPack(benchmark::State& state) {
  const packet::Packet p = sample_packet(static_cast<std::size_t>(state.range(0)));
  // Made once outside the loop and overwritten by every pack, so the benchmark sets up no output
  // buffer inside the timed loop.
  std::array<std::uint8_t, packet::MTU> buffer{};
  for (auto _ : state) {
    auto written = p.pack_into(buffer);
    benchmark::DoNotOptimize(written);
    // Letting the buffer's address escape keeps the packed bytes from being treated as unused; the
    // returned result alone would not show that they are needed.
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPack)->Arg(64)->Arg(464);

void BM_PacketUnpack(benchmark::State& state) {
  // Packing happens once before the loop, so only the parse is timed.
  const Bytes frame = *sample_packet(static_cast<std::size_t>(state.range(0))).pack();
  for (auto _ : state) {
    auto parsed = packet::Packet::unpack(frame);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketUnpack)->Arg(64)->Arg(464);

void BM_PacketHash(benchmark::State& state) {
  const Bytes frame = *sample_packet(static_cast<std::size_t>(state.range(0))).pack();
  for (auto _ : state) {
    auto hash = packet::Packet::hash(frame);
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketHash)->Arg(64)->Arg(464);

// ---- the token and its floor ----

struct TokenFixture {
  // The token buffer gets its full encrypted size here because Floor::decrypt works out where the
  // tag starts from token.size(), not from a length returned by encrypt.
  explicit TokenFixture(std::size_t size) : plaintext(size, 0x61), token(identity::token_size(size)) {
    // Counting bytes make the two key halves differ: Floor takes bytes 0 to 31 for the HMAC and 32
    // to 63 for AES, so swapped halves would give another token.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    iv.fill(0x24);
  }
  std::array<std::uint8_t, 64> key{};
  std::array<std::uint8_t, 16> iv{};
  Bytes plaintext;
  Bytes token;
};

// One deleter with an overload per context type serves both unique_ptr members of Floor.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// What any token implementation has to do: pad, CBC-encrypt, HMAC the IV and
// ciphertext (and the reverse), with the algorithms fetched and the contexts
// made once, so that each call pays only for its key schedules and blocks.
class Floor {
 public:
  Floor() : cipher_(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) mac_.reset(EVP_MAC_CTX_new(mac));
    // The MAC context holds its own reference to the algorithm, so this one can be dropped at
    // once; freeing null does nothing.
    EVP_MAC_free(mac);
    char digest[] = "SHA2-256";
    // A length of 0 tells OpenSSL to measure the string itself. The digest is set once on the
    // context and stays in force for each later init in hmac().
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // The tests run left to right, so the parameters are set only on a context that exists.
    if (cipher_ == nullptr || !ctx_ || !mac_ || EVP_MAC_CTX_set_params(mac_.get(), params) != 1) std::abort();
  }
  // Only the fetched cipher is a raw pointer and needs freeing by hand; the unique_ptr members
  // release the contexts after this body.
  ~Floor() { EVP_CIPHER_free(cipher_); }

  // Writes IV, ciphertext and tag in that order and returns their total. The caller's buffer must
  // hold 48 bytes more than the padded size: 431 bytes of plaintext pad to 432 and make a token of
  // 480.
  std::size_t encrypt(const TokenFixture& f, std::uint8_t* out) {
    // Always adds 1 to 16 bytes, each holding the pad length: 431 becomes 432 with a single 1,
    // while 64, already whole blocks, becomes 80 with sixteen 16s.
    const std::size_t padded = (f.plaintext.size() / 16 + 1) * 16;
    std::copy(f.iv.begin(), f.iv.end(), out);
    std::uint8_t* body = out + 16;
    std::copy(f.plaintext.begin(), f.plaintext.end(), body);
    std::fill(body + f.plaintext.size(), body + padded, static_cast<std::uint8_t>(padded - f.plaintext.size()));
    run(f.key.data() + 32, f.iv.data(), body, padded, 1);
    // The tag covers the IV and the ciphertext, so it can be computed only after run() has
    // encrypted the body in place.
    return 16 + padded + hmac(f.key.data(), out, 16 + padded, out + 16 + padded);
  }

  // Expects f.token to hold a complete token made with the same key. The tag is checked before
  // anything is decrypted, and a mismatch aborts.
  std::size_t decrypt(const TokenFixture& f, std::uint8_t* out) {
    const std::size_t signed_size = f.token.size() - 32;
    std::array<std::uint8_t, 32> tag{};
    hmac(f.key.data(), f.token.data(), signed_size, tag.data());
    if (CRYPTO_memcmp(tag.data(), f.token.data() + signed_size, 32) != 0) std::abort();
    const std::size_t ciphertext = signed_size - 16;
    // run() works in place and the fixture is const, so the ciphertext is moved to the output
    // first. That buffer therefore needs room for the padding as well as the plaintext.
    std::copy(f.token.begin() + 16, f.token.begin() + 16 + static_cast<std::ptrdiff_t>(ciphertext), out);
    run(f.key.data() + 32, f.token.data(), out, ciphertext, 0);
    // The last decrypted byte is the pad length: 432 bytes ending in 1 give back 431.
    return ciphertext - out[ciphertext - 1];
  }

 private:
  std::size_t hmac(const std::uint8_t* key, const std::uint8_t* data, std::size_t size, std::uint8_t* tag) {
    std::size_t length = 0;
    // Passing the key again restarts the context for a new message, and the null parameters leave
    // the digest chosen in the constructor.
    if (EVP_MAC_init(mac_.get(), key, 32, nullptr) != 1 || EVP_MAC_update(mac_.get(), data, size) != 1 ||
        EVP_MAC_final(mac_.get(), tag, &length, 32) != 1) {
      std::abort();
    }
    return length;
  }
  void run(const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* blocks, std::size_t size, int encrypt) {
    int written = 0;
    int tail = 0;
    // OpenSSL's own padding is off, so size must be a multiple of 16 or the final call fails and
    // aborts. When decrypting, this also leaves the pad bytes in the output for decrypt() to read.
    if (EVP_CipherInit_ex2(ctx_.get(), cipher_, key, iv, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx_.get(), blocks, &written, blocks, static_cast<int>(size)) != 1 ||
        EVP_CipherFinal_ex(ctx_.get(), blocks + written, &tail) != 1) {
      std::abort();
    }
  }
  EVP_CIPHER* cipher_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  std::unique_ptr<EVP_MAC_CTX, CtxFree> mac_;
};

void token_sizes(benchmark::internal::Benchmark* b) {
  for (int size : {64, 431, 4096, 65536}) b->Arg(size);
}

void BM_TokenEncrypt(benchmark::State& state) {
  TokenFixture f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto written = identity::token::encrypt(f.key, f.iv, f.plaintext, f.token);
    benchmark::DoNotOptimize(written);
  }
  // Counts plaintext bytes, not token bytes, as the floor's benchmark does, so the two rates
  // compare directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenEncrypt)->Apply(token_sizes);

void BM_TokenEncryptFloor(benchmark::State& state) {
  TokenFixture f(static_cast<std::size_t>(state.range(0)));
  Floor floor;
  for (auto _ : state) {
    auto written = floor.encrypt(f, f.token.data());
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenEncryptFloor)->Apply(token_sizes);

void BM_TokenDecrypt(benchmark::State& state) {
  TokenFixture f(static_cast<std::size_t>(state.range(0)));
  if (!identity::token::encrypt(f.key, f.iv, f.plaintext, f.token)) std::abort();
  Bytes out(f.token.size());
  for (auto _ : state) {
    auto length = identity::token::decrypt(f.key, f.token, out);
    // Stops the run on a failed decrypt, which would otherwise be timed as if it were a full one.
    if (!length) std::abort();
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenDecrypt)->Apply(token_sizes);

void BM_TokenDecryptFloor(benchmark::State& state) {
  TokenFixture f(static_cast<std::size_t>(state.range(0)));
  Floor floor;
  // Fills the token before the loop; without it the first tag check in decrypt would abort.
  floor.encrypt(f, f.token.data());
  Bytes out(f.token.size());
  for (auto _ : state) {
    auto length = floor.decrypt(f, out.data());
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenDecryptFloor)->Apply(token_sizes);

// The token's cost over its floor as one figure: both run in alternating
// batches of 32 inside the same loop, so a busy machine slows them alike.
void BM_TokenOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  TokenFixture f(static_cast<std::size_t>(state.range(0)));
  Floor floor;
  Bytes out(f.token.size());
  Clock::duration token_encrypt{}, floor_encrypt{}, token_decrypt{}, floor_decrypt{};
  constexpr int kBatch = 32;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(identity::token::encrypt(f.key, f.iv, f.plaintext, f.token));
    auto t1 = Clock::now();
    // Overwrites the token that both decrypt batches then read, so the library and the floor must
    // agree on layout and key halves.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(floor.encrypt(f, f.token.data()));
    auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(identity::token::decrypt(f.key, f.token, out));
    auto t3 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(floor.decrypt(f, out.data()));
    auto t4 = Clock::now();
    // Neighbouring batches share a clock reading, and each reading is spread over 32 calls, which
    // keeps the timer's own cost small at short sizes.
    token_encrypt += t1 - t0;
    floor_encrypt += t2 - t1;
    token_decrypt += t3 - t2;
    floor_decrypt += t4 - t3;
  }
  // Divides summed times rather than averaging a ratio per iteration: 36 ms against 30 ms gives
  // 1.2, a fifth more than the floor.
  state.counters["encrypt_over_floor"] =
      static_cast<double>(token_encrypt.count()) / static_cast<double>(floor_encrypt.count());
  state.counters["decrypt_over_floor"] =
      static_cast<double>(token_decrypt.count()) / static_cast<double>(floor_decrypt.count());
}
BENCHMARK(BM_TokenOverFloor)->Apply(token_sizes);

}  // namespace
