// Keccak-f[1600], SHA-3 and SHAKE (FIPS 202), single and 4-way.
//
// A sponge is a plain value holding its own state: copy it freely, but one
// instance is used by one thread at a time. The free functions borrow their
// spans for the call and are safe from any thread. The 4-way backend is one
// choice for the whole process (an atomic), so set_x4_backend affects every
// thread's later calls; only tests and benchmarks change it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/simd_backend.hpp"

namespace crypto::keccak {

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

// 25 lanes, lane (x, y) at index x + 5 * y.
using State = std::array<std::uint64_t, 25>;

// Four states interleaved lane by lane: lane i of instance j at index 4 * i + j.
using StateX4 = std::array<std::uint64_t, 100>;

void permute(State& state) noexcept;

// Applies Keccak-f[1600] to each of the four interleaved states.
void permute_x4(StateX4& states) noexcept;

// Which code runs permute_x4. `automatic` picks AVX2 when the CPU has it.
using Backend = SimdBackend;

// Selects the 4-way backend (tests use this to run both). Returns false, and
// changes nothing, when the CPU lacks the requested instructions.
bool set_x4_backend(Backend backend) noexcept;
// The backend actually in use (never `automatic`).
Backend x4_backend() noexcept;
bool cpu_has_avx2() noexcept;

// An incremental sponge: absorb any number of times, then squeeze any number
// of times. Absorbing after the first squeeze is not allowed. The rate is a
// multiple of 8 no larger than 168 (every SHA-3 and SHAKE rate is).
class Sponge {
public:
    Sponge(std::size_t rate, std::uint8_t domain) noexcept;

    void absorb(std::span<const std::uint8_t> data) noexcept;
    // Pads and switches to squeezing; squeeze() calls it when needed.
    void finalize() noexcept;
    void squeeze(std::span<std::uint8_t> out) noexcept;
    // Writes nblocks * rate() bytes. Fast when the previous squeezes ended on
    // a block boundary (the usual case).
    void squeeze_blocks(std::uint8_t* out, std::size_t nblocks) noexcept;
    void reset() noexcept;

    std::size_t rate() const noexcept { return rate_; }

private:
    State state_{};
    std::size_t rate_;
    std::size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
    std::uint8_t domain_;
    bool squeezing_ = false;
};

class Shake128 : public Sponge {
public:
    Shake128() noexcept : Sponge(kShake128Rate, 0x1F) {}
};

class Shake256 : public Sponge {
public:
    Shake256() noexcept : Sponge(kShake256Rate, 0x1F) {}
};

class Sha3_256 : public Sponge {
public:
    Sha3_256() noexcept : Sponge(kSha3_256Rate, 0x06) {}
    std::array<std::uint8_t, 32> digest() noexcept;
};

class Sha3_512 : public Sponge {
public:
    Sha3_512() noexcept : Sponge(kSha3_512Rate, 0x06) {}
    std::array<std::uint8_t, 64> digest() noexcept;
};

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) noexcept;
void shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> data) noexcept;
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> data) noexcept;

// Four SHAKE instances run side by side on inputs of one length (matrix and
// noise expansion). absorb_once() absorbs and pads; then squeeze whole blocks.
class SpongeX4 {
public:
    SpongeX4(std::size_t rate, std::uint8_t domain) noexcept;

    // in[j] points to `len` bytes for instance j.
    void absorb_once(const std::array<const std::uint8_t*, 4>& in, std::size_t len) noexcept;
    // Writes nblocks * rate() bytes to each out[j].
    void squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t nblocks) noexcept;

    std::size_t rate() const noexcept { return rate_; }

private:
    StateX4 state_{};
    std::size_t rate_;
    std::uint8_t domain_;
};

class Shake128x4 : public SpongeX4 {
public:
    Shake128x4() noexcept : SpongeX4(kShake128Rate, 0x1F) {}
};

class Shake256x4 : public SpongeX4 {
public:
    Shake256x4() noexcept : SpongeX4(kShake256Rate, 0x1F) {}
};

// One sponge computation for run_x4: absorbs `length` bytes of `input`, then
// hands each squeezed block (rate bytes) to on_block(context, block), and
// squeezes another while it returns true.
struct XofJob {
    const std::uint8_t* input;
    std::size_t length;
    std::size_t rate;
    std::uint8_t domain;  // 0x1F for SHAKE, 0x06 for SHA-3
    bool (*on_block)(void* context, const std::uint8_t* block) noexcept;
    void* context;
};

// Runs independent sponge computations four lanes at a time with
// permute_x4, starting each job as soon as a lane frees up. Put long jobs
// first. Jobs may differ in input length, rate (as for Sponge) and domain.
void run_x4(std::span<XofJob> jobs) noexcept;

}  // namespace crypto::keccak
