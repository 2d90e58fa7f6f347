/*
 * Exercises the software ML-DSA-65 signer from a fixed seed: key and signature sizes,
 * verification, the cold state without a key, and how the seed's origin is reported. The tests are
 * independent of each other and keep keys in memory; no file is read, even where a seed path is
 * given.
 */
#include <gtest/gtest.h>

#include "keyring/pqc.hpp"
#include "keyring_test_support.hpp"

namespace keyring {
namespace pqc_signer_test {

const Bytes kSeed(32, 0x42);

TEST(MlDsa65SoftwareSignerTest, SignsWhatItIsGivenAndVerifies) {
    auto signer = MlDsa65SoftwareSigner::from_seed(kSeed, "pqc", std::nullopt);
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->algorithm(), PqcSignatureAlgorithm::MlDsa65);
    EXPECT_EQ(signer->hardware_type(), HardwareType::SoftwareOnly);
    auto public_key = signer->public_key();
    ASSERT_TRUE(public_key);
    // 1952 and 3309 bytes are the fixed public key and signature sizes of ML-DSA-65, so other
    // sizes would mean another parameter set.
    EXPECT_EQ(public_key->size(), 1952u);

    const Bytes message = testing::bytes_of("message followed by a classical signature");
    auto signature = signer->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 3309u);
    EXPECT_EQ(signer->sign(message).value(), *signature) << "deterministic";
    EXPECT_TRUE(crypto::mldsa65_verify(*public_key, message, *signature).value());
    EXPECT_FALSE(crypto::mldsa65_verify(*public_key, testing::bytes_of("other"), *signature).value());

    // The key depends on the seed alone; the alias is different here and must not change it.
    auto same_seed = MlDsa65SoftwareSigner::from_seed(kSeed, "again", std::nullopt);
    EXPECT_EQ(same_seed->public_key().value(), *public_key);
}

TEST(MlDsa65SoftwareSignerTest, WithoutKeyAnswersKeyNotFound) {
    // A signer may be built without a key. Operations that need it fail with the alias in the
    // message, while attestation, alias and descriptor still answer.
    MlDsa65SoftwareSigner signer("cold", std::nullopt, std::nullopt);
    EXPECT_EQ(signer.public_key().error().message(), "Key not found: cold");
    EXPECT_EQ(signer.sign(Bytes{1}).error().message(), "Key not found: cold");
    EXPECT_TRUE(signer.attestation());
    EXPECT_EQ(signer.alias(), "cold");
    EXPECT_EQ(signer.storage_descriptor(), StorageDescriptor{storage::InMemory{}});
}

// The path is only a label for where the seed came from: from_seed gets the bytes directly, and
// the named file need not exist. With a path the storage text is "software-file:" plus that path,
// without one it is "memory", and the descriptor must tell the same story.
TEST(MlDsa65SoftwareSignerTest, SeedPathShowsInAttestationAndDescriptor) {
    const struct {
        std::optional<std::filesystem::path> seed_path;
        std::string storage;
        StorageDescriptor descriptor;
    } cases[] = {
        {std::filesystem::path("/srv/seeds/ml_dsa_65.seed"), "software-file:/srv/seeds/ml_dsa_65.seed",
         storage::SoftwareFile{"/srv/seeds/ml_dsa_65.seed"}},
        {std::nullopt, "memory", storage::InMemory{}},
    };
    for (const auto& c : cases) {
        auto signer = MlDsa65SoftwareSigner::from_seed(kSeed, "pqc", c.seed_path);
        ASSERT_TRUE(signer);
        const auto record = std::get<SoftwareAttestation>(signer->attestation().value());
        EXPECT_EQ(record.key_derivation, "seed-bytes-or-file");
        EXPECT_EQ(record.storage, c.storage);
        EXPECT_EQ(record.security_warning,
                  "SOFTWARE_ONLY: ML-DSA-65 signer has no hardware binding. Suitable for cold-path PQC fill-in "
                  "(federation_keys, federation_attestations, federation_revocations) where classical Ed25519 "
                  "hot-path covers the synchronous critical path.");
        EXPECT_EQ(signer->storage_descriptor(), c.descriptor);
    }
}

// One byte too many is refused, not cut to 32. The message carries two prefixes because the key
// error's own text becomes the detail of the InvalidKey error.
TEST(MlDsa65SoftwareSignerTest, SeedOfWrongLengthIsRefused) {
    auto signer = MlDsa65SoftwareSigner::from_seed(Bytes(33, 1), "pqc", std::nullopt);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().kind(), KeyringError::Kind::InvalidKey);
    EXPECT_EQ(signer.error().message(), "Invalid key: Invalid private key: ML-DSA-65 seed must be 32 bytes, got 33");
}

}  // namespace pqc_signer_test
}  // namespace keyring
