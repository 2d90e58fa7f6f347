/*
 * Draws random bytes from the kernel and refuses to go on once a health test has failed. The gated
 * path runs a start-up test once per process, then compares each full block with the one the same
 * thread drew before. Any failure sets a process-wide flag that nothing here clears, so all
 * threads are refused from then on. The ungated path skips both tests and the flag, and aborts if
 * the kernel returns an error.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <sys/random.h>

#include "crypto/primitives.hpp"
#include "random_health.hpp"

namespace crypto {

namespace detail {

namespace {

std::atomic<bool> g_rng_failed{false};

}  // namespace

// Compares each full block with the one before it, so a sample shorter than two blocks passes and
// a partial tail is ignored. In 96 bytes, block 1 is compared with block 0 and block 2 with block
// 1.
bool repetition_test_passes(std::span<const std::uint8_t> sample) noexcept {
    for (std::size_t offset = kRngBlockSize; offset + kRngBlockSize <= sample.size(); offset += kRngBlockSize) {
        if (std::memcmp(sample.data() + offset, sample.data() + offset - kRngBlockSize, kRngBlockSize) == 0) {
            return false;
        }
    }
    return true;
}

bool proportion_test_passes(std::span<const std::uint8_t> sample) noexcept {
    for (std::size_t start = 0; start + kProportionWindow <= sample.size(); start += kProportionWindow) {
        const auto window = sample.subspan(start, kProportionWindow);
        // Counts how often the window's first byte occurs, that first one included.
        const auto count = static_cast<std::size_t>(std::count(window.begin(), window.end(), window[0]));
        if (count >= kProportionCutoff) return false;
    }
    return true;
}

bool startup_test_passes(std::span<const std::uint8_t> sample) noexcept {
    return repetition_test_passes(sample) && proportion_test_passes(sample);
}

void mark_rng_failed() noexcept { g_rng_failed.store(true, std::memory_order_relaxed); }

}  // namespace detail

namespace {

constexpr const char* kRefusal = "OS RNG failed the SP 800-90B startup health-check; refusing to draw";

// Fills the whole buffer, blocking until the kernel's pool is ready; returns 0 or an errno.
int getrandom_all(std::span<std::uint8_t> buffer) noexcept {
    while (!buffer.empty()) {
        // May return fewer bytes than asked for; the loop then carries on with the rest.
        const ssize_t n = getrandom(buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        buffer = buffer.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string os_error_text(int error) {
    char buf[256];
    // GNU strerror_r returns the text, perhaps not in buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    // An unknown number such as 9999 would read "Unknown error 9999"; it becomes "OS Error: 9999".
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return fmt::format("OS Error: {}", error);
    return text;
}

CryptoError fill_error(int error) {
    return crypto_error::Serialization{fmt::format("OsRng fill: {}", os_error_text(error))};
}

CryptoError refusal() { return crypto_error::RngHealthCheck{kRefusal}; }

std::mutex g_startup_mutex;
std::atomic<bool> g_startup_done{false};

// Runs the start-up test once per process. A draw error leaves it to be tried again.
CryptoResult<void> ensure_startup_test() {
    // Pairs with the release store below: a thread that sees the test as done also sees the
    // failure flag set before it, although that flag is itself relaxed.
    if (g_startup_done.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(g_startup_mutex);
    if (g_startup_done.load(std::memory_order_relaxed)) return {};
    std::array<std::uint8_t, detail::kStartupSampleSize> sample{};
    if (const int error = getrandom_all(sample); error != 0) return crypto_failure(fill_error(error));
    // A failed test still counts as done and returns success; the caller must look at
    // rng_healthy() afterwards.
    if (!detail::startup_test_passes(sample)) detail::mark_rng_failed();
    secure_wipe(sample);
    g_startup_done.store(true, std::memory_order_release);
    return {};
}

// The last full 32-byte block each thread drew, for the continuous repetition test.
struct LastBlock {
    std::array<std::uint8_t, detail::kRngBlockSize> bytes{};
    // Keeps the first draw from being compared with the zeroed initial bytes.
    bool valid = false;
    ~LastBlock() { secure_wipe(bytes); }
};
thread_local LastBlock t_last_block;

// Draws under 32 bytes are not tested and leave the stored block alone. An 80-byte draw tests its
// first two blocks and skips the last 16 bytes.
bool continuous_test_passes(std::span<const std::uint8_t> drawn) noexcept {
    for (std::size_t offset = 0; offset + detail::kRngBlockSize <= drawn.size(); offset += detail::kRngBlockSize) {
        const auto block = drawn.subspan(offset, detail::kRngBlockSize);
        if (t_last_block.valid && std::equal(block.begin(), block.end(), t_last_block.bytes.begin())) return false;
        std::copy(block.begin(), block.end(), t_last_block.bytes.begin());
        t_last_block.valid = true;
    }
    return true;
}

}  // namespace

bool rng_healthy() noexcept { return !detail::g_rng_failed.load(std::memory_order_relaxed); }

CryptoResult<void> os_rng_fill(std::span<std::uint8_t> buffer) {
    if (!rng_healthy()) return crypto_failure(refusal());
    if (buffer.empty()) return {};
    if (auto startup = ensure_startup_test(); !startup) return startup;
    // Not redundant: this is where a failed start-up test, run here or by another thread, is
    // noticed.
    if (!rng_healthy()) return crypto_failure(refusal());
    if (const int error = getrandom_all(buffer); error != 0) return crypto_failure(fill_error(error));
    if (!continuous_test_passes(buffer)) {
        detail::mark_rng_failed();
        // The repeated output must not reach the caller, who might overlook the error.
        secure_wipe(buffer);
        return crypto_failure(refusal());
    }
    return {};
}

CryptoResult<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    if (auto filled = os_rng_fill(out); !filled) return crypto_failure(std::move(filled.error()));
    return out;
}

// For callers with no way to report an error: it returns only with the buffer filled.
void os_rng_fill_ungated(std::span<std::uint8_t> buffer) {
    if (const int error = getrandom_all(buffer); error != 0) {
        std::fprintf(stderr, "vistrel crypto: the operating system's random source failed (%s); aborting\n",
                     os_error_text(error).c_str());
        std::abort();
    }
}

}  // namespace crypto
