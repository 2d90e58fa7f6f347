/*
 * Checks on which thread AsyncSigner runs each call, that TPM calls do not overlap, and that
 * results come through unchanged. Most tests wrap a RecordingSigner, which shares the fixture's
 * runtime and lanes and notes from inside each call where it is running and how many calls are
 * active. The test blocks on the coroutine and then reads those notes. The last two tests use real
 * signers instead, software ones and a TPM one that needs the simulator.
 */
#include "keyring/async_signer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "keyring/platform/tpm/signer.hpp"
#include "keyring/pqc.hpp"
#include "keyring/software.hpp"
#include "keyring_test_support.hpp"

namespace keyring {
namespace async_signer_test {

using namespace std::chrono_literals;

// Where a call ran, as seen from inside the signer.
enum class Ran { worker, tpm_lane, blocking_lane, elsewhere };

// Lets a failed comparison print words instead of enum numbers.
std::string_view to_text(Ran where) {
    switch (where) {
        case Ran::worker: return "worker";
        case Ran::tpm_lane: return "tpm lane";
        case Ran::blocking_lane: return "blocking lane";
        case Ran::elsewhere: return "elsewhere";
    }
    return "?";
}

// A signer of any hardware type that notes where each call runs and how many
// run at once.
class RecordingSigner final : public HardwareSigner {
public:
    // Must get the same runtime and lanes as the AsyncSigner under test, because note() asks these
    // objects whether the current thread is theirs.
    RecordingSigner(HardwareType type, std::shared_ptr<common::Runtime> runtime, SignerLanes lanes)
        : type_(type), runtime_(std::move(runtime)), lanes_(std::move(lanes)) {}

    ClassicalSignatureAlgorithm algorithm() const override { return ClassicalSignatureAlgorithm::Ed25519; }
    HardwareType hardware_type() const override { return type_; }
    KeyringResult<Bytes> public_key() const override { return note(Bytes{1, 2, 3}); }
    KeyringResult<Bytes> sign(ByteView data) const override {
        // Reversing the input ties each result to its own call: {5, 0} comes back as {0, 5}, so a
        // mixed-up result would show.
        Bytes reversed(data.rbegin(), data.rend());
        return note(std::move(reversed));
    }
    KeyringResult<PlatformAttestation> attestation() const override {
        return note(PlatformAttestation(SoftwareAttestation{"k", "s", "w"}));
    }
    KeyringResult<void> generate_key(const KeyGenerationRequest&) const override {
        // The value is a dummy; the call is made only for its record.
        note(0);
        return {};
    }
    KeyringResult<bool> key_exists(std::string_view alias) const override { return note(alias == alias_); }
    KeyringResult<void> delete_key(std::string_view) const override {
        note(0);
        return {};
    }
    const std::string& alias() const override { return alias_; }
    StorageDescriptor storage_descriptor() const override { return storage::InMemory{}; }

    Ran last_place() const {
        std::lock_guard lock(mutex_);
        return last_place_;
    }
    int most_at_once() const { return most_at_once_; }

private:
    // Each recorded operation passes its result through here. The call counts itself in, updates
    // the peak, stores its place, lingers, and counts itself out, so the sleep must stay between
    // the two counter changes for overlaps to be seen.
    template <class T>
    T note(T value) const {
        const int now = ++inside_;
        int seen = most_at_once_.load();
        // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once
        // this call has stored its count or another has stored one at least as high. With counts 1
        // and 2 arriving together, the peak ends at 2 in either order.
        while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
        }
        Ran where = Ran::elsewhere;
        // The lanes are asked before the runtime, so a lane thread is reported as its lane even if
        // the runtime also counts it as one of its own.
        if (lanes_.tpm && lanes_.tpm->on_lane_thread()) {
            where = Ran::tpm_lane;
        } else if (lanes_.blocking && lanes_.blocking->on_lane_thread()) {
            where = Ran::blocking_lane;
        } else if (runtime_->on_runtime_thread()) {
            where = Ran::worker;
        }
        {
            std::lock_guard lock(mutex_);
            last_place_ = where;
        }
        std::this_thread::sleep_for(1ms);  // long enough for overlapping calls to show
        --inside_;
        return value;
    }

    HardwareType type_;
    std::shared_ptr<common::Runtime> runtime_;
    SignerLanes lanes_;
    std::string alias_ = "node";
    // The signer interface is const, so the records are mutable. last_place_ is guarded by this
    // mutex; the counters are atomic instead.
    mutable std::mutex mutex_;
    mutable Ran last_place_ = Ran::elsewhere;
    mutable std::atomic<int> inside_{0};
    mutable std::atomic<int> most_at_once_{0};
};

class AsyncSignerTest : public ::testing::Test {
protected:
    // runtime_ must stay declared before lanes_, whose initialiser uses it. Having two threads of
    // each kind means that one-at-a-time behaviour cannot be put down to a pool with a single
    // thread.
    std::shared_ptr<common::Runtime> runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    SignerLanes lanes_{make_tpm_lane(*runtime_), runtime_->blocking_lane()};
};

// ---------------------------------------------------------------------------

enum class Op { sign, public_key, attestation, key_exists, generate_key };

struct PlacementCase {
    // Becomes part of the generated test name, so it may hold only letters, digits and underscores
    // and must be unique in the table.
    const char* name;
    HardwareType type;
    Op op;
    Ran expected;
};

class AsyncSignerPlacementTest : public AsyncSignerTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(AsyncSignerPlacementTest, RunsWhereItsKindOfKeyStoreBelongs) {
    const PlacementCase& c = GetParam();
    auto recorder = std::make_shared<RecordingSigner>(c.type, runtime_, lanes_);
    AsyncSigner signer(recorder, lanes_);
    // Arguments are named before each co_await (see common/task.hpp).
    auto call = [&]() -> common::Task<bool> {
        const Bytes data{1, 2};
        const KeyGenerationRequest request{"node", false};
        const std::string alias = "node";
        switch (c.op) {
            case Op::sign: co_return (co_await signer.sign(data)).has_value();
            case Op::public_key: co_return (co_await signer.public_key()).has_value();
            case Op::attestation: co_return (co_await signer.attestation()).has_value();
            // An error counts as false. The recorder's alias is also "node", so a working call
            // gives true.
            case Op::key_exists: co_return (co_await signer.key_exists(alias)).value_or(false);
            case Op::generate_key: co_return (co_await signer.generate_key(request)).has_value();
        }
        co_return false;
    };
    // The closure must stay a named variable until the task is done: the coroutine reaches its
    // captures through that object and does not copy them into its own frame.
    EXPECT_TRUE(runtime_->block_on(call()));
    // Read only after block_on has returned, when the call has left its record. Had the signer not
    // been reached, the place would still be "elsewhere", which no row expects.
    EXPECT_EQ(to_text(recorder->last_place()), to_text(c.expected));
}

// The rows pin down the placement rule: TPM types use the TPM lane even for public_key and
// key_exists, and another hardware type signs on the blocking lane. The software signer signs and
// attests right on the worker, but its generate_key goes to the blocking lane.
INSTANTIATE_TEST_SUITE_P(
    Table, AsyncSignerPlacementTest,
    ::testing::Values(PlacementCase{"tpm_firmware_sign", HardwareType::TpmFirmware, Op::sign, Ran::tpm_lane},
                      PlacementCase{"tpm_discrete_sign", HardwareType::TpmDiscrete, Op::sign, Ran::tpm_lane},
                      PlacementCase{"tpm_public_key", HardwareType::TpmFirmware, Op::public_key, Ran::tpm_lane},
                      PlacementCase{"tpm_key_exists", HardwareType::TpmFirmware, Op::key_exists, Ran::tpm_lane},
                      PlacementCase{"software_sign", HardwareType::SoftwareOnly, Op::sign, Ran::worker},
                      PlacementCase{"software_attestation", HardwareType::SoftwareOnly, Op::attestation, Ran::worker},
                      PlacementCase{"software_generate_key", HardwareType::SoftwareOnly, Op::generate_key,
                                    Ran::blocking_lane},
                      PlacementCase{"hsm_sign", HardwareType::YubiHsm, Op::sign, Ran::blocking_lane}),
    [](const ::testing::TestParamInfo<PlacementCase>& param) { return std::string(param.param.name); });

TEST_F(AsyncSignerTest, TheTpmTakesOneCallAtATime) {
    auto recorder = std::make_shared<RecordingSigner>(HardwareType::TpmFirmware, runtime_, lanes_);
    AsyncSigner signer(recorder, lanes_);
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 8; ++i) {
        // launch::async forces a separate thread per call. Deferred calls would run one after
        // another inside get(), and the test would pass without any overlap being tried.
        calls.push_back(std::async(std::launch::async, [&, i] {
            // Captures nothing and takes its inputs as parameters, so the byte is copied into the
            // coroutine frame.
            auto one = [](const AsyncSigner& s, std::uint8_t b) -> common::Task<bool> {
                const Bytes data{b, 0};
                auto signature = co_await s.sign(data);
                co_return signature&&* signature == Bytes{0, b};
            };
            return runtime_->block_on(one(signer, static_cast<std::uint8_t>(i)));
        }));
    }
    for (auto& call : calls) EXPECT_TRUE(call.get());
    // Read after all eight futures are done. Each call stays inside the signer for at least a
    // millisecond, so calls let in together would push the peak above 1.
    EXPECT_EQ(recorder->most_at_once(), 1);
}

TEST_F(AsyncSignerTest, ASignerWithoutItsLaneIsRefused) {
    auto tpm = std::make_shared<RecordingSigner>(HardwareType::TpmFirmware, runtime_, lanes_);
    auto software = std::make_shared<RecordingSigner>(HardwareType::SoftwareOnly, runtime_, lanes_);
    // A TPM signer is refused without the TPM lane. The software signer is refused without the
    // blocking lane, where its generate_key runs, but does not need the TPM lane.
    EXPECT_THROW(AsyncSigner(tpm, SignerLanes{nullptr, runtime_->blocking_lane()}), std::invalid_argument);
    EXPECT_THROW(AsyncSigner(software, SignerLanes{lanes_.tpm, nullptr}), std::invalid_argument);
    EXPECT_NO_THROW(AsyncSigner(software, SignerLanes{nullptr, runtime_->blocking_lane()}));
}

// The software signers give through the adaptor what they give directly
// (both are deterministic).
TEST_F(AsyncSignerTest, SoftwareSignaturesMatchTheSynchronousOnes) {
    const Bytes message = testing::bytes_of("canonical trace bytes");
    // The parentheses matter: Bytes(32, 7) is 32 bytes of value 7, a full seed, while braces would
    // make a list of two bytes.
    std::shared_ptr<const HardwareSigner> ed25519 = std::move(*Ed25519SoftwareSigner::import_key(Bytes(32, 7), "node"));
    auto mldsa = std::make_shared<const MlDsa65SoftwareSigner>(
        *MlDsa65SoftwareSigner::from_seed(Bytes(32, 3), "node", std::nullopt));
    AsyncSigner classical(ed25519, lanes_);
    AsyncPqcSigner post_quantum(mldsa, lanes_);

    auto both = [](const AsyncSigner& c, const AsyncPqcSigner& p, Bytes m) -> common::Task<std::pair<Bytes, Bytes>> {
        auto first = co_await c.sign(m);
        auto second = co_await p.sign(m);
        // A failed signature becomes empty Bytes, so it shows up as a mismatch with the direct
        // signature below.
        co_return std::pair{first.value_or(Bytes{}), second.value_or(Bytes{})};
    };
    const auto [classical_signature, pqc_signature] = runtime_->block_on(both(classical, post_quantum, message));
    EXPECT_EQ(classical_signature, ed25519->sign(message).value());
    EXPECT_EQ(pqc_signature, mldsa->sign(message).value());
}

TEST_F(AsyncSignerTest, TpmSignaturesFromConcurrentTasksAllVerify) {
    SKIP_WITHOUT_TPM_SIMULATOR();
    // Declared before the signer, so the folder with the fake device nodes is removed only after
    // the signer is gone.
    testing::TempDir root;
    auto created = TpmSigner::create("node", {std::nullopt, std::nullopt, testing::simulator_settings(root.path())});
    ASSERT_TRUE(created) << created.error().message();
    std::shared_ptr<const HardwareSigner> tpm = std::move(*created);
    AsyncSigner signer(tpm, lanes_);
    const Bytes public_key = runtime_->block_on(signer.public_key()).value();

    // Declared after signer and public_key, so it is destroyed first. Futures from std::async wait
    // for their thread when destroyed, so even a failed assertion below leaves no thread using
    // dead references.
    std::vector<std::future<KeyringResult<Bytes>>> signatures;
    for (int i = 0; i < 4; ++i) {
        signatures.push_back(std::async(std::launch::async, [&, i] {
            // The temporary message lives until the end of the full expression, which is after
            // block_on has returned, so the task can read it throughout.
            return runtime_->block_on(signer.sign(testing::bytes_of("message " + std::to_string(i))));
        }));
    }
    for (int i = 0; i < 4; ++i) {
        auto signature = signatures[i].get();
        ASSERT_TRUE(signature) << signature.error().message();
        // Each signature is checked against its own message, so swapped results would fail.
        // Verification is used instead of comparison because ECDSA signatures usually contain
        // fresh randomness and differ from call to call.
        EXPECT_TRUE(
            testing::openssl_p256_verify(public_key, testing::bytes_of("message " + std::to_string(i)), *signature));
    }
}

}  // namespace async_signer_test
}  // namespace keyring
