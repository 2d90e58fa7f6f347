/*
 * Implements the Keccak-f[1600] sponge for SHA-3 and SHAKE, for one input or for four side by
 * side. A single sponge XORs input straight into its state and tracks the byte position within the
 * current block; the first squeeze adds the padding. The four-way code interleaves its states,
 * lane i of state j at index 4 * i + j, and reaches the portable or AVX2 routines through one
 * atomic pointer. The scheduler at the end runs a list of jobs through four slots and refills each
 * slot as its job finishes.
 */
#include "crypto/keccak.hpp"

#include <string.h>  // explicit_bzero
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "keccak_internal.hpp"

namespace crypto::keccak {
namespace {

#include "keccak_rounds.inc"

// The operations the shared round code is instantiated with. Avx2Ops offers the same three names,
// so both backends run the same rounds; in each, andn inverts its first operand.
struct ScalarOps {
    [[gnu::always_inline]] static inline std::uint64_t rol(std::uint64_t v, int n) { return std::rotl(v, n); }
    [[gnu::always_inline]] static inline std::uint64_t andn(std::uint64_t a, std::uint64_t b) { return ~a & b; }
    [[gnu::always_inline]] static inline std::uint64_t constant(std::uint64_t c) { return c; }
};

// Keccak lanes are little-endian, hence the swap on big-endian hosts. memcpy allows `p` to have
// any alignment.
std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Gathers each state out of the interleaved layout, permutes it alone and scatters it back. Lane 2
// of state 3, for example, sits at index 4 * 2 + 3 = 11.
void permute_x4_portable(StateX4& states) noexcept {
    for (std::size_t j = 0; j < 4; ++j) {
        State one;
        for (std::size_t i = 0; i < 25; ++i) one[i] = states[4 * i + j];
        permute(one);
        for (std::size_t i = 0; i < 25; ++i) states[4 * i + j] = one[i];
    }
}

// Copies the first 168 bytes (21 lanes) of each state to out[j].
void extract_x4_portable(const StateX4& states, std::uint8_t* const out[4]) noexcept {
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < kShake128Rate / 8; ++i) store64(out[j] + 8 * i, states[4 * i + j]);
}

// Both routines sit behind one pointer, so a backend switch replaces them together.
struct X4Ops {
    void (*permute)(StateX4&) noexcept;
    void (*extract)(const StateX4&, std::uint8_t* const out[4]) noexcept;
};

constexpr X4Ops kPortableX4{&permute_x4_portable, &extract_x4_portable};
constexpr X4Ops kAvx2X4{&detail::permute_x4_avx2, &detail::extract_x4_avx2};

// An explicit avx2 request is not tested against the CPU here; set_x4_backend does that before
// calling.
const X4Ops* pick(Backend backend) noexcept {
    if (backend == Backend::avx2 || (backend == Backend::automatic && cpu_has_avx2())) return &kAvx2X4;
    return &kPortableX4;
}

// A function-local static is set up on first use, so hashing from another file's static
// initializer finds a valid pointer.
std::atomic<const X4Ops*>& current_x4() noexcept {
    static std::atomic<const X4Ops*> current{pick(Backend::automatic)};
    return current;
}

// Relaxed order is enough: the pointer only ever refers to one of two constant tables, so no other
// data has to be published with it.
const X4Ops& x4_ops() noexcept { return *current_x4().load(std::memory_order_relaxed); }

}  // namespace

void permute(State& state) noexcept { keccak_f1600_rounds<ScalarOps>(state.data()); }

void permute_x4(StateX4& states) noexcept { x4_ops().permute(states); }

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // cpu_init first: this may run from another file's static initializer,
    // before libgcc has filled in its CPU data.
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
#else
    return false;
#endif
}

// On false the backend in use stays as it was.
bool set_x4_backend(Backend backend) noexcept {
    if (backend == Backend::avx2 && !cpu_has_avx2()) return false;
    current_x4().store(pick(backend), std::memory_order_relaxed);
    return true;
}

Backend x4_backend() noexcept { return &x4_ops() == &kPortableX4 ? Backend::portable : Backend::avx2; }

// ---- single sponge ----

Sponge::Sponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}

// Rate and domain are kept. Needed before absorbing again once anything has been squeezed.
void Sponge::reset() noexcept {
    state_.fill(0);
    pos_ = 0;
    squeezing_ = false;
}

// Call only before the first squeeze or after reset(). Between calls pos_ stays below rate_, as a
// full block is permuted at once. Input may be split over calls at any point with the same result.
void Sponge::absorb(std::span<const std::uint8_t> data) noexcept {
    const std::uint8_t* in = data.data();
    std::size_t len = data.size();
    // Finish a partial block byte by byte.
    while (len > 0 && pos_ % 8 != 0) {
        // Byte 10 of a block, for instance, goes to lane 1, shifted left by 16 bits.
        state_[pos_ / 8] ^= std::uint64_t{*in++} << (8 * (pos_ % 8));
        --len;
        if (++pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
    }
    // Whole lanes, then whole blocks straight from the input.
    while (len >= 8) {
        // pos_ is a multiple of 8 here, and the rate must be one too, or the equality test below
        // would step past the block end.
        state_[pos_ / 8] ^= load64(in);
        in += 8;
        len -= 8;
        pos_ += 8;
        if (pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
    }
    // At most 7 bytes remain and pos_ is lane-aligned below rate_, so this loop cannot fill the
    // block and needs no permutation.
    for (; len > 0; --len, ++pos_) state_[pos_ / 8] ^= std::uint64_t{*in++} << (8 * (pos_ % 8));
}

void Sponge::finalize() noexcept {
    // Makes the padding happen once, however often squeeze() is called.
    if (squeezing_) return;
    // Domain bits go right after the message and 0x80 into the last byte of the block. With pos_
    // == rate_ - 1 both fall in the same byte, and XOR keeps both.
    state_[pos_ / 8] ^= std::uint64_t{domain_} << (8 * (pos_ % 8));
    state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    squeezing_ = true;
    pos_ = rate_;  // the next squeeze permutes first
}

// Successive calls continue one output stream, so two 16-byte calls give the same bytes as one of
// 32.
void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
    finalize();
    std::uint8_t* dst = out.data();
    std::size_t len = out.size();
    while (len > 0) {
        if (pos_ == rate_) {
            permute(state_);
            pos_ = 0;
        }
        // Whole blocks are copied lane by lane, which is valid only from a block start. Setting
        // pos_ to rate_ delays the next permutation until more output is wanted.
        if (pos_ == 0 && len >= rate_) {
            for (std::size_t i = 0; i < rate_ / 8; ++i) store64(dst + 8 * i, state_[i]);
            dst += rate_;
            len -= rate_;
            pos_ = rate_;
            continue;
        }
        // With rate 168, pos_ 160 and 20 bytes wanted, this takes 8, permutes on the next pass and
        // then takes 12.
        const std::size_t take = std::min(len, rate_ - pos_);
        for (std::size_t i = 0; i < take; ++i, ++pos_)
            dst[i] = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
        dst += take;
        len -= take;
    }
}

void Sponge::squeeze_blocks(std::uint8_t* out, std::size_t nblocks) noexcept {
    squeeze(std::span<std::uint8_t>(out, nblocks * rate_));
}

// Call once per message: a second call would return the next bytes of the stream, not the same
// digest.
std::array<std::uint8_t, 32> Sha3_256::digest() noexcept {
    std::array<std::uint8_t, 32> out;
    squeeze(out);
    return out;
}

std::array<std::uint8_t, 64> Sha3_512::digest() noexcept {
    std::array<std::uint8_t, 64> out;
    squeeze(out);
    return out;
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) noexcept {
    Sha3_256 h;
    h.absorb(data);
    return h.digest();
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) noexcept {
    Sha3_512 h;
    h.absorb(data);
    return h.digest();
}

void shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> data) noexcept {
    Shake128 x;
    x.absorb(data);
    x.squeeze(out);
}

void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> data) noexcept {
    Shake256 x;
    x.absorb(data);
    x.squeeze(out);
}

// ---- 4-way sponge ----

SpongeX4::SpongeX4(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}

// All four inputs share one length. The state is cleared first, so no reset is needed, and the
// padded last block is left unpermuted for squeeze_blocks to handle.
void SpongeX4::absorb_once(const std::array<const std::uint8_t*, 4>& in, std::size_t len) noexcept {
    state_.fill(0);
    std::size_t offset = 0;
    while (len - offset >= rate_) {
        for (std::size_t i = 0; i < rate_ / 8; ++i)
            for (std::size_t j = 0; j < 4; ++j) state_[4 * i + j] ^= load64(in[j] + offset + 8 * i);
        permute_x4(state_);
        offset += rate_;
    }
    // Always less than rate_. If the length is an exact multiple of the rate it is 0, and a block
    // of padding alone follows.
    const std::size_t rest = len - offset;
    for (std::size_t j = 0; j < 4; ++j) {
        // Zero-filled so that the bytes between message and padding are zero. Its size limits the
        // rate to 168.
        std::array<std::uint8_t, 168> block{};
        if (rest > 0) std::memcpy(block.data(), in[j] + offset, rest);  // empty inputs may be null
        block[rest] ^= domain_;
        block[rate_ - 1] ^= 0x80;
        for (std::size_t i = 0; i < rate_ / 8; ++i) state_[4 * i + j] ^= load64(block.data() + 8 * i);
    }
}

// Permutes before each block, which also completes the absorb. Every output needs room for nblocks
// * rate_ bytes.
void SpongeX4::squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t nblocks) noexcept {
    for (std::size_t b = 0; b < nblocks; ++b) {
        permute_x4(state_);
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < rate_ / 8; ++i) store64(out[j] + b * rate_ + 8 * i, state_[4 * i + j]);
    }
}

// ---- lane scheduler ----

void run_x4(std::span<XofJob> jobs) noexcept {
    // One of four slots. A null job marks it idle; offset counts the input bytes absorbed so far.
    struct Lane {
        XofJob* job = nullptr;
        std::size_t offset = 0;
        bool squeezing = false;
    };
    StateX4 state{};  // idle lanes are permuted too
    std::array<Lane, 4> lanes{};
    std::size_t next = 0;
    // Each slot receives 168 bytes whatever its job's rate. For a smaller rate only the first
    // `rate` bytes are XOF output.
    alignas(32) std::array<std::array<std::uint8_t, kShake128Rate>, 4> squeezed;
    std::uint8_t* const squeezed_out[4] = {squeezed[0].data(), squeezed[1].data(), squeezed[2].data(),
                                           squeezed[3].data()};
    // Read once, so a backend switch during the run takes effect with the next call.
    const X4Ops& x4 = x4_ops();
    for (;;) {
        bool active = false;
        for (std::size_t j = 0; j < 4; ++j) {
            Lane& lane = lanes[j];
            if (lane.job == nullptr && next < jobs.size()) {
                // A freed slot is refilled and absorbs in the same pass. Its lanes are zeroed
                // because the previous job's state is still there.
                lane = Lane{&jobs[next++], 0, false};
                for (std::size_t i = 0; i < 25; ++i) state[4 * i + j] = 0;
            }
            if (lane.job == nullptr) continue;
            active = true;
            if (lane.squeezing) continue;
            const XofJob& job = *lane.job;
            const std::size_t rest = job.length - lane.offset;
            const std::uint8_t* src = job.input + lane.offset;
            // Input of exactly one block is absorbed here; the next pass then finds rest == 0 and
            // adds the padding block.
            if (rest >= job.rate) {
                for (std::size_t i = 0; i < job.rate / 8; ++i) state[4 * i + j] ^= load64(src + 8 * i);
                lane.offset += job.rate;
                continue;
            }
            // Last block: the remaining bytes, the domain bits and the final pad bit.
            std::size_t i = 0;
            for (; i + 8 <= rest; i += 8) state[4 * (i / 8) + j] ^= load64(src + i);
            std::uint64_t last = 0;
            for (std::size_t k = 0; i + k < rest; ++k) last |= std::uint64_t{src[i + k]} << (8 * k);
            // With rest = 13, one full lane was loaded and i is 8, so `last` holds 5 bytes and the
            // domain bits go in at shift 8 * 5 = 40.
            state[4 * (i / 8) + j] ^= last ^ (std::uint64_t{job.domain} << (8 * (rest - i)));
            state[4 * ((job.rate - 1) / 8) + j] ^= std::uint64_t{0x80} << (8 * ((job.rate - 1) % 8));
            lane.squeezing = true;
        }
        if (!active) break;
        x4.permute(state);
        bool extracted = false;
        for (std::size_t j = 0; j < 4; ++j) {
            Lane& lane = lanes[j];
            if (lane.job == nullptr || !lane.squeezing) continue;
            // One extraction serves all four slots, and none is done while every active slot is
            // still absorbing.
            if (!extracted) {
                x4.extract(state, squeezed_out);
                extracted = true;
            }
            // The callback must use or copy the block before returning, as the buffer is
            // overwritten later. Returning false ends the job and frees its slot.
            if (!lane.job->on_block(lane.job->context, squeezed[j].data())) lane.job = nullptr;
        }
    }
    // explicit_bzero is used because a plain memset of memory that is no longer read may be
    // optimized away.
    explicit_bzero(state.data(), sizeof(state));
    explicit_bzero(squeezed.data(), sizeof(squeezed));
}

}  // namespace crypto::keccak
