// The mesh core's hot paths: packets packed, unpacked and hashed per second
// (every received frame is unpacked and hashed), and the link token's
// encryption and decryption beside their floor, bare AES-256-CBC plus
// HMAC-SHA256 over the same bytes through OpenSSL in this process.
#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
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
  std::array<std::uint8_t, packet::MTU> buffer{};
  for (auto _ : state) {
    auto written = p.pack_into(buffer);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPack)->Arg(64)->Arg(464);

void BM_PacketUnpack(benchmark::State& state) {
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
  explicit TokenFixture(std::size_t size) : plaintext(size, 0x61), token(identity::token_size(size)) {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    iv.fill(0x24);
  }
  std::array<std::uint8_t, 64> key{};
  std::array<std::uint8_t, 16> iv{};
  Bytes plaintext;
  Bytes token;
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// What any token implementation has to do: pad, CBC-encrypt, HMAC the IV and
// ciphertext (and the reverse), with the cipher fetched and the context made
// once.
class Floor {
 public:
  Floor() : cipher_(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
    if (cipher_ == nullptr || !ctx_) std::abort();
  }
  ~Floor() { EVP_CIPHER_free(cipher_); }

  std::size_t encrypt(const TokenFixture& f, std::uint8_t* out) {
    const std::size_t padded = (f.plaintext.size() / 16 + 1) * 16;
    std::copy(f.iv.begin(), f.iv.end(), out);
    std::uint8_t* body = out + 16;
    std::copy(f.plaintext.begin(), f.plaintext.end(), body);
    std::fill(body + f.plaintext.size(), body + padded, static_cast<std::uint8_t>(padded - f.plaintext.size()));
    run(f.key.data() + 32, f.iv.data(), body, padded, 1);
    unsigned int tag_len = 0;
    HMAC(EVP_sha256(), f.key.data(), 32, out, 16 + padded, out + 16 + padded, &tag_len);
    return 16 + padded + tag_len;
  }

  std::size_t decrypt(const TokenFixture& f, std::uint8_t* out) {
    const std::size_t signed_size = f.token.size() - 32;
    std::array<std::uint8_t, 32> tag{};
    unsigned int tag_len = 0;
    HMAC(EVP_sha256(), f.key.data(), 32, f.token.data(), signed_size, tag.data(), &tag_len);
    if (CRYPTO_memcmp(tag.data(), f.token.data() + signed_size, 32) != 0) std::abort();
    const std::size_t ciphertext = signed_size - 16;
    std::copy(f.token.begin() + 16, f.token.begin() + 16 + static_cast<std::ptrdiff_t>(ciphertext), out);
    run(f.key.data() + 32, f.token.data(), out, ciphertext, 0);
    return ciphertext - out[ciphertext - 1];
  }

 private:
  void run(const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* blocks, std::size_t size, int encrypt) {
    int written = 0;
    int tail = 0;
    if (EVP_CipherInit_ex2(ctx_.get(), cipher_, key, iv, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx_.get(), blocks, &written, blocks, static_cast<int>(size)) != 1 ||
        EVP_CipherFinal_ex(ctx_.get(), blocks + written, &tail) != 1) {
      std::abort();
    }
  }
  EVP_CIPHER* cipher_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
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
    if (!length) std::abort();
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenDecrypt)->Apply(token_sizes);

void BM_TokenDecryptFloor(benchmark::State& state) {
  TokenFixture f(static_cast<std::size_t>(state.range(0)));
  Floor floor;
  floor.encrypt(f, f.token.data());
  Bytes out(f.token.size());
  for (auto _ : state) {
    auto length = floor.decrypt(f, out.data());
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenDecryptFloor)->Apply(token_sizes);

}  // namespace
