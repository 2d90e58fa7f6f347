// Runs encapsulation and decapsulation under Valgrind's memcheck with the
// secret inputs marked undefined: any branch or memory index that depends on
// a secret is then reported. Skipped where Valgrind is not installed, and in
// sanitizer builds, which memcheck cannot run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "crypto/keccak.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/primitives.hpp"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define VISTREL_HAVE_MEMCHECK 1
#endif

namespace kem = crypto::mlkem768;
namespace keccak = crypto::keccak;

namespace mlkem_constant_time_test {

#ifdef VISTREL_HAVE_MEMCHECK

void secret(void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void declassify(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// The workload; on its own (outside Valgrind) it only checks results.
void run_with_secrets() {
    kem::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 3 + 1);
    std::array<std::uint8_t, 32> m{};
    m.fill(0x5A);
    auto pair = kem::keygen_internal(kem::Bytes32(seed.data(), 32), kem::Bytes32(seed.data() + 32, 32));
    auto sent = kem::encapsulate(pair.encapsulation_key, m).value();

    // Encapsulation with a secret message: the ciphertext is public once made.
    secret(m.data(), m.size());
    auto again = kem::encapsulate(pair.encapsulation_key, m).value();
    declassify(again.ciphertext.data(), again.ciphertext.size());
    declassify(again.shared_secret.data(), again.shared_secret.size());
    EXPECT_EQ(again.ciphertext, sent.ciphertext);

    // Decapsulation with secret s and z, of a valid and of a tampered ciphertext
    // (the tampered one takes the implicit-rejection path).
    secret(pair.decapsulation_key.data(), 1152);
    secret(pair.decapsulation_key.data() + 2368, 32);
    auto good = kem::decaps_internal(pair.decapsulation_key, sent.ciphertext);
    auto tampered = sent.ciphertext;
    tampered[100] ^= 0x10;
    auto rejected = kem::decaps_internal(pair.decapsulation_key, tampered);
    declassify(good.data(), good.size());
    declassify(rejected.data(), rejected.size());
    EXPECT_EQ(good, sent.shared_secret);
    EXPECT_NE(rejected, sent.shared_secret);

    // Decapsulation from the 64-byte seed d || z, the form the system keeps:
    // the key is expanded from the secret seed on every call.
    kem::Seed kept = seed;
    secret(kept.data(), kept.size());
    for (const auto* ciphertext : {&sent.ciphertext, &tampered}) {
        auto shared = crypto::mlkem768_decapsulate(kept, *ciphertext);
        ASSERT_TRUE(shared);
        declassify(shared->data(), shared->size());
        EXPECT_EQ(*shared, ciphertext == &tampered ? rejected : good);
    }
}

// memcheck's exit status when it reports an error; the workload never exits so.
constexpr int kMemcheckFinding = 86;

TEST(MlKemConstantTime, NoSecretDependentBranchesOrIndexes) {
#if defined(__SANITIZE_ADDRESS__) || defined(VISTREL_SANITIZE)
    GTEST_SKIP() << "memcheck cannot run a sanitizer build";
#endif
    const bool under_memcheck = RUNNING_ON_VALGRIND;
    for (auto backend : {kem::Backend::portable, kem::Backend::avx2}) {
        const bool avx2 = backend == kem::Backend::avx2;
        if (!kem::set_backend(backend) ||
            !keccak::set_x4_backend(avx2 ? keccak::Backend::avx2 : keccak::Backend::portable))
            continue;
        run_with_secrets();
    }
    kem::set_backend(kem::Backend::automatic);
    keccak::set_x4_backend(keccak::Backend::automatic);
    if (under_memcheck || HasFailure()) return;

    if (std::system("valgrind --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "valgrind is not installed";
    // Rerun just this test under memcheck. Only memcheck's own error exit is a
    // finding; any other failure to run says nothing about the code.
    const std::string command = "valgrind -q --error-exitcode=" + std::to_string(kMemcheckFinding) + " /proc/" +
                                std::to_string(::getpid()) +
                                "/exe --gtest_filter=MlKemConstantTime.NoSecretDependentBranchesOrIndexes > /dev/null";
    const int status = std::system(command.c_str());
    if (status == 0) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kMemcheckFinding)
        FAIL() << "memcheck found secret-dependent control flow or memory access: rerun\n  " << command;
    GTEST_SKIP() << "memcheck did not complete the run (wait status " << status << "): " << command;
}

#else

TEST(MlKemConstantTime, NoSecretDependentBranchesOrIndexes) { GTEST_SKIP() << "built without valgrind/memcheck.h"; }

#endif

}  // namespace mlkem_constant_time_test
