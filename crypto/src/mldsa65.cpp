// ML-DSA-65 public interface: message formatting, key objects and the choice
// between the portable and the AVX2 arithmetic.
#include "crypto/mldsa65.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/core.h>

#include "crypto/keccak.hpp"
#include "mldsa65_internal.hpp"

namespace crypto::mldsa65 {
namespace detail {
namespace {

// Shared by the whole process and read again at each dispatch. Relaxed order is enough because the
// flag publishes no other data. A switch can fall between loading a key and using it, so both
// backends must agree on the layout and meaning of the state structs.
std::atomic<bool> g_prefer_portable{false};

void set_prefer_portable(bool portable) noexcept { g_prefer_portable.store(portable, std::memory_order_relaxed); }

}  // namespace

bool use_avx2() noexcept { return keccak::cpu_has_avx2() && !g_prefer_portable.load(std::memory_order_relaxed); }

}  // namespace detail

namespace {

using detail::PublicState;
using detail::SecretState;

#if defined(__x86_64__)
// Pastes the call behind the chosen namespace, so both backends need functions of the same name,
// parameters and return type. The choice is made at run time for each call.
#define MLDSA65_DISPATCH(call) (detail::use_avx2() ? detail::avx2::call : detail::portable::call)
#else
#define MLDSA65_DISPATCH(call) (detail::portable::call)
#endif

// A fixed rnd makes the two-argument sign deterministic: the same key, message and context give
// the same signature.
constexpr std::array<std::uint8_t, kRndSize> kZeroRnd{};

// Default-initialised on purpose: the loaders write every field before use,
// and zeroing 40-50 KiB first would be a measurable part of a verification.
template <typename State>
std::unique_ptr<State> allocate_state() {
    return std::unique_ptr<State>(new State);
}

// mu = H(tr || M', 64) where M' = 0 || len(ctx) || ctx || msg for pure
// signing, or the caller's M' when prefix is empty.
Mu compute_mu(const std::array<std::uint8_t, detail::kTrSize>& tr, std::span<const std::uint8_t> prefix,
              std::span<const std::uint8_t> msg) {
    keccak::Shake256 h;
    // The three absorbs act as one continuous input, so only their order matters. The tr value
    // ties mu to one public key, which is why the same message has a different mu under another
    // key.
    h.absorb(tr);
    h.absorb(prefix);
    h.absorb(msg);
    Mu mu;
    h.squeeze(mu);
    return mu;
}

// The array has room for the longest context plus two leading bytes; only the first size bytes are
// meant to be hashed.
struct PureHeader {
    std::array<std::uint8_t, 2 + kMaxContextSize> bytes;
    std::size_t size;
};

// Callers must have checked ctx against kMaxContextSize, since the length has to fit in one byte
// and the copy in the array. The context "abc" gives 00 03 61 62 63 with size 5, and an empty
// context gives 00 00 with size 2.
PureHeader pure_header(std::span<const std::uint8_t> ctx) {
    PureHeader header{};
    header.bytes[0] = 0;
    header.bytes[1] = static_cast<std::uint8_t>(ctx.size());
    std::copy(ctx.begin(), ctx.end(), header.bytes.begin() + 2);
    header.size = 2 + ctx.size();
    return header;
}

bool verify_state(const PublicState& key, const Mu& mu, std::span<const std::uint8_t> sig) noexcept {
    // The backend receives a bare pointer and no length, so the size has to be settled here.
    if (sig.size() != kSignatureSize) return false;
    return MLDSA65_DISPATCH(verify_mu(key, mu.data(), sig.data()));
}

bool verify_pure(const PublicState& key, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig,
                 std::span<const std::uint8_t> ctx) noexcept {
    // The context check protects pure_header. Testing the signature size here as well avoids
    // hashing a long message for a signature that cannot pass.
    if (ctx.size() > kMaxContextSize || sig.size() != kSignatureSize) return false;
    const PureHeader header = pure_header(ctx);
    return verify_state(key, compute_mu(key.tr, {header.bytes.data(), header.size}, msg), sig);
}

}  // namespace

// ---------------------------------------------------------------- SigningKey

SigningKey::SigningKey(std::unique_ptr<SecretState> state) noexcept : state_(std::move(state)) {}
// The source is left with a null state_, which the destructor allows for. Other members
// dereference state_ without a check, so a moved-from key may only be assigned to or destroyed.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Without this test, self-assignment would wipe the key it is meant to keep. The old state is
    // wiped before the move because unique_ptr frees memory without clearing it.
    if (this != &other) {
        if (state_) detail::wipe_object(*state_);
        state_ = std::move(other.state_);
    }
    return *this;
}
SigningKey::~SigningKey() {
    if (state_) detail::wipe_object(*state_);
}

std::string error::ContextTooLong::message() const {
    return fmt::format("ML-DSA-65 context is {} bytes, at most {}", length, kMaxContextSize);
}

std::string error::BadSecretKey::message() const {
    // from_secret_key reports both kinds of failure with the size it was given. A size other than
    // kSecretKeySize means a wrong length, and the exact size means that the contents were
    // refused.
    if (length != kSecretKeySize)
        return fmt::format("ML-DSA-65 secret key is {} bytes, expected {}", length, kSecretKeySize);
    return "ML-DSA-65 secret key is malformed: a coefficient is out of range or t0/tr do not match rho, s1 and s2";
}

std::string error::BadPublicKey::message() const {
    return fmt::format("ML-DSA-65 public key is {} bytes, expected {}", length, kPublicKeySize);
}

std::string Error::message() const { return common::case_message(*this); }

// The same seed gives the same key pair, so the seed must be guarded as closely as the secret key.
SigningKey SigningKey::from_seed(std::span<const std::uint8_t, kSeedSize> xi) {
    auto state = allocate_state<SecretState>();
    MLDSA65_DISPATCH(keygen(xi.data(), *state));
    return SigningKey(std::move(state));
}

tl::expected<SigningKey, Error> SigningKey::from_secret_key(std::span<const std::uint8_t> sk) {
    if (sk.size() != kSecretKeySize) return tl::unexpected<Error>(error::BadSecretKey{sk.size()});
    auto state = allocate_state<SecretState>();
    if (!MLDSA65_DISPATCH(load_secret_key(sk.data(), *state))) {
        // The rejected state is still held by a plain unique_ptr, not by a SigningKey whose
        // destructor would wipe it, and it may already contain decoded secret parts.
        detail::wipe_object(*state);
        return tl::unexpected<Error>(error::BadSecretKey{sk.size()});
    }
    return SigningKey(std::move(state));
}

// The reference points into the heap state. It stays valid when the key object is moved, but not
// once the state is destroyed or replaced.
const PublicKey& SigningKey::public_key() const noexcept { return state_->public_key; }

// Returns a separate copy, which the wipe in the destructor does not reach.
SecretKey SigningKey::secret_key() const { return state_->encoded; }

tl::expected<Signature, Error> SigningKey::sign(std::span<const std::uint8_t> msg,
                                                std::span<const std::uint8_t> ctx) const {
    return sign(msg, ctx, kZeroRnd);
}

tl::expected<Signature, Error> SigningKey::sign(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> ctx,
                                                std::span<const std::uint8_t, kRndSize> rnd) const {
    // Must come before pure_header, which assumes a context that fits.
    if (ctx.size() > kMaxContextSize) return tl::unexpected<Error>(error::ContextTooLong{ctx.size()});
    const PureHeader header = pure_header(ctx);
    return sign_mu(compute_mu(state_->tr, {header.bytes.data(), header.size}, msg), rnd);
}

// Hashes message_prime with no header added. Passing 00, the context length, the context and the
// message as one buffer gives the same signature as sign with the same rnd.
Signature SigningKey::sign_internal(std::span<const std::uint8_t> message_prime,
                                    std::span<const std::uint8_t, kRndSize> rnd) const {
    return sign_mu(compute_mu(state_->tr, {}, message_prime), rnd);
}

Signature SigningKey::sign_mu(std::span<const std::uint8_t, kMuSize> mu,
                              std::span<const std::uint8_t, kRndSize> rnd) const {
    Signature sig;
    MLDSA65_DISPATCH(sign_mu(*state_, mu.data(), rnd.data(), sig.data()));
    return sig;
}

// ---------------------------------------------------------------- VerifyingKey

VerifyingKey::VerifyingKey(std::unique_ptr<PublicState> state) noexcept : state_(std::move(state)) {}
// The moves and the destructor can be defaulted here because the state holds only public data and
// needs no wipe.
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

// Length is the only ground for refusal. Loading does the key expansion once, so checking many
// signatures with one object avoids repeating it.
tl::expected<VerifyingKey, Error> VerifyingKey::from_bytes(std::span<const std::uint8_t> pk) {
    if (pk.size() != kPublicKeySize) return tl::unexpected<Error>(error::BadPublicKey{pk.size()});
    auto state = allocate_state<PublicState>();
    MLDSA65_DISPATCH(load_public_key(pk.data(), *state));
    return VerifyingKey(std::move(state));
}

const PublicKey& VerifyingKey::bytes() const noexcept { return state_->encoded; }

bool VerifyingKey::verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig,
                          std::span<const std::uint8_t> ctx) const noexcept {
    return verify_pure(*state_, msg, sig, ctx);
}

bool VerifyingKey::verify_internal(std::span<const std::uint8_t> message_prime,
                                   std::span<const std::uint8_t> sig) const noexcept {
    if (sig.size() != kSignatureSize) return false;
    return verify_state(*state_, compute_mu(state_->tr, {}, message_prime), sig);
}

bool VerifyingKey::verify_mu(std::span<const std::uint8_t, kMuSize> mu,
                             std::span<const std::uint8_t> sig) const noexcept {
    // verify_state takes the Mu array type, so the span is copied into one.
    Mu copy;
    std::copy(mu.begin(), mu.end(), copy.begin());
    return verify_state(*state_, copy, sig);
}

// ---------------------------------------------------------------- free functions

KeyPair keygen_internal(std::span<const std::uint8_t, kSeedSize> xi) {
    // The returned pair is built before key goes out of scope, after which its destructor wipes
    // the expanded state.
    const SigningKey key = SigningKey::from_seed(xi);
    return KeyPair{key.public_key(), key.secret_key()};
}

SigningKey keygen_from_seed(std::span<const std::uint8_t, kSeedSize> xi) { return SigningKey::from_seed(xi); }

// Expands the public key on each call; a VerifyingKey suits repeated checks under one key better.
// A wrong size gives plain false, with no hint of which input was at fault.
bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig,
            std::span<const std::uint8_t> ctx) noexcept {
    // Cheap refusals first, before expanding the matrix.
    if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize || ctx.size() > kMaxContextSize) return false;
    auto state = allocate_state<PublicState>();
    MLDSA65_DISPATCH(load_public_key(pk.data(), *state));
    return verify_pure(*state, msg, sig, ctx);
}

bool verify_internal(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message_prime,
                     std::span<const std::uint8_t> sig) noexcept {
    if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
    auto state = allocate_state<PublicState>();
    MLDSA65_DISPATCH(load_public_key(pk.data(), *state));
    return verify_state(*state, compute_mu(state->tr, {}, message_prime), sig);
}

bool signature_well_formed(std::span<const std::uint8_t> sig) noexcept {
    // The size test must stay on the left, because the check on the right reads through a bare
    // pointer. It uses the portable code whatever backend is selected.
    return sig.size() == kSignatureSize && detail::portable::signature_well_formed(sig.data());
}

// ---------------------------------------------------------------- backend choice

bool set_backend(Backend backend) noexcept {
    switch (backend) {
        case Backend::automatic: detail::set_prefer_portable(false); return true;
        case Backend::portable: detail::set_prefer_portable(true); return true;
        case Backend::avx2:
            // A refused request leaves the earlier choice in place. Otherwise avx2 and automatic
            // have the same effect, since both just clear the portable preference.
            if (!keccak::cpu_has_avx2()) return false;
            detail::set_prefer_portable(false);
            return true;
    }
    // Reached only for a value that is none of the enumerators, such as one cast from an integer.
    return false;
}

// Names the backend in use at this moment and never returns automatic; another thread's
// set_backend can make the answer out of date.
Backend active_backend() noexcept { return detail::use_avx2() ? Backend::avx2 : Backend::portable; }

}  // namespace crypto::mldsa65
