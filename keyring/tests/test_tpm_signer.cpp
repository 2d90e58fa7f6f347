/*
 * Drives TpmSigner through its public interface on a simulator, covering the life of its key,
 * signing, the key file and attestation. Creating a signer makes no key: the first sign or
 * public_key call does, and later calls reuse it until generate_key or delete_key. With a key
 * directory the key is also written to a file, from which another signer can load it. Results are
 * checked by other means than the signer's own, with OpenSSL for signatures and digests and the
 * TSS unmarshaller for the quoted structure.
 */
#include <array>
#include <thread>

#include <gmock/gmock.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <tss2/tss2_mu.h>

#include "common/log.hpp"
#include "keyring/attestation_json.hpp"
#include "keyring/platform/tpm/signer.hpp"
#include "keyring_test_support.hpp"

namespace keyring {
namespace tpm_signer_test {

using testing::TempDir;

class TpmSignerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_TPM_SIMULATOR();
        settings_ = testing::simulator_settings(root_.path());
    }

    // Without key_dir the signer's key is transient. A failure is recorded with EXPECT, since a
    // function that returns a value cannot use ASSERT, and the null result lets the caller stop
    // with ASSERT_TRUE(signer).
    std::unique_ptr<TpmSigner> make_signer(std::optional<std::filesystem::path> key_dir = std::nullopt) {
        auto signer = TpmSigner::create("node", {std::nullopt, std::move(key_dir), settings_});
        EXPECT_TRUE(signer) << (signer ? "" : signer.error().message());
        return signer ? std::move(*signer) : nullptr;
    }

    TempDir root_;
    TpmSettings settings_;
};

// Returns a reference into its argument, so a temporary attestation may be used only within the
// same expression. std::get throws if another platform's record is held.
const TpmAttestation& tpm_record(const PlatformAttestation& attestation) {
    return std::get<TpmAttestation>(attestation);
}

// Parses the TPM's own wire format. The offset check requires the structure to fill the buffer
// exactly, so stray bytes after it count as a failure.
TPMS_ATTEST unmarshal_attest(const Bytes& quoted) {
    TPMS_ATTEST attest{};
    std::size_t offset = 0;
    EXPECT_EQ(Tss2_MU_TPMS_ATTEST_Unmarshal(quoted.data(), quoted.size(), &offset, &attest), TSS2_RC_SUCCESS);
    EXPECT_EQ(offset, quoted.size());
    return attest;
}

TEST_F(TpmSignerTest, KeyExistsFollowsTheLoadedKey) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    // With no key directory, key_exists reports whether a key is loaded and does not look at the
    // name. It starts false because construction makes no key, and public_key() turns it true.
    EXPECT_EQ(signer->key_exists("anything").value(), false);
    ASSERT_TRUE(signer->public_key());
    EXPECT_EQ(signer->key_exists("anything").value(), true);
    // The name is not compared here either: the signer was created for "node", yet deleting
    // "other" drops its key.
    ASSERT_TRUE(signer->delete_key("other"));
    EXPECT_EQ(signer->key_exists("anything").value(), false);
}

TEST_F(TpmSignerTest, SignatureVerifiesWithOpenSslAndDiffersEachTime) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    auto public_key = signer->public_key();
    ASSERT_TRUE(public_key) << public_key.error().message();
    ASSERT_EQ(public_key->size(), 65u);
    EXPECT_EQ((*public_key)[0], 0x04);

    // The empty message is a real case: ECDSA signs a digest, and zero bytes have one too.
    for (std::string_view message : {"", "trace bytes to sign"}) {
        const Bytes data = testing::bytes_of(message);
        auto first = signer->sign(data);
        auto second = signer->sign(data);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(second);
        // The signature is the raw pair of 32-byte R and 32-byte S, not the DER form of variable
        // length.
        EXPECT_EQ(first->size(), 64u);
        EXPECT_TRUE(testing::openssl_p256_verify(*public_key, data, *first));
        EXPECT_TRUE(testing::openssl_p256_verify(*public_key, data, *second));
        EXPECT_NE(*first, *second) << "the TPM picks a fresh ECDSA nonce";
        // Guards the checks above: a verifier that accepted everything would fail here.
        EXPECT_FALSE(testing::openssl_p256_verify(*public_key, testing::bytes_of("other"), *first));
    }
}

TEST_F(TpmSignerTest, PublicKeyIsCachedUntilGenerateKey) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    auto first = signer->public_key();
    ASSERT_TRUE(first);
    {
        // Started after the first public_key() call, whose log events would otherwise mix with
        // those of the cached call.
        common::log::ScopedCapture capture;
        auto again = signer->public_key();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first);
        EXPECT_TRUE(capture.contains(common::log::Level::Trace, "quelm_keyring::platform::tpm",
                                     "TPM: returning cached public key"));
        EXPECT_FALSE(capture.contains(common::log::Level::Debug, "quelm_keyring::platform::tpm",
                                      "TPM: reading public key from TPM"));
    }
    // A new key has to displace the cached public key as well. If the old one stayed, renewed
    // would equal first, and the signature made below would not verify against it.
    ASSERT_TRUE(signer->generate_key({"node", false}));
    auto renewed = signer->public_key();
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *first);
    auto signature = signer->sign(testing::bytes_of("m"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(testing::openssl_p256_verify(*renewed, testing::bytes_of("m"), *signature));
}

TEST_F(TpmSignerTest, TwoTransientSignersHaveDifferentKeys) {
    auto a = make_signer();
    auto b = make_signer();
    ASSERT_TRUE(a && b);
    // Both signers use the same TPM and alias, so the difference comes from the fresh child key
    // that each of them creates.
    EXPECT_NE(a->public_key().value(), b->public_key().value());
}

TEST_F(TpmSignerTest, DeleteWithoutKeyLogsAndSucceeds) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    common::log::ScopedCapture capture;
    // Deleting is repeatable: with no key loaded it still succeeds and logs both the start and the
    // success event.
    ASSERT_TRUE(signer->delete_key("node"));
    EXPECT_TRUE(capture.contains(common::log::Level::Info, "quelm_keyring::platform::tpm", "TPM: deleting key"));
    EXPECT_TRUE(
        capture.contains(common::log::Level::Info, "quelm_keyring::platform::tpm", "TPM: key deleted successfully"));
}

TEST_F(TpmSignerTest, DescriptorAndTypeFollowTheTpmKind) {
    auto firmware = make_signer();
    ASSERT_TRUE(firmware);
    EXPECT_EQ(firmware->hardware_type(), HardwareType::TpmFirmware);
    EXPECT_EQ(firmware->algorithm(), ClassicalSignatureAlgorithm::EcdsaP256);
    EXPECT_EQ(to_string(firmware->storage_descriptor()), "Hardware { hardware_type: TpmFirmware, blob_path: None }");

    TempDir other;
    // make_signer reads settings_, so replacing it is enough to present a TPM with a discrete
    // vendor's description. The hardware type and the attestation record must then agree on the
    // kind.
    settings_ = testing::simulator_settings(other.path(), true, "Infineon SLB9670");
    auto discrete = make_signer();
    ASSERT_TRUE(discrete);
    EXPECT_EQ(discrete->hardware_type(), HardwareType::TpmDiscrete);
    EXPECT_EQ(tpm_record(discrete->attestation().value()).manufacturer, "Infineon SLB9670");
    EXPECT_TRUE(tpm_record(discrete->attestation().value()).discrete);
}

TEST_F(TpmSignerTest, NoDeviceNodeMeansNoTpm) {
    TempDir empty;
    // Only the node paths change in the copy, and the TCTI stays as it was. A configured TCTI
    // therefore does not stand in for a missing node: detection runs first and refuses.
    TpmSettings settings = settings_;
    settings.tpm0 = empty.path() / "tpm0";
    settings.tpmrm0 = empty.path() / "tpmrm0";
    auto signer = TpmSigner::create("node", {std::nullopt, std::nullopt, settings});
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().message(), "Hardware not available: No TPM 2.0 found");
}

TEST_F(TpmSignerTest, UnreachableTpmFailsConstruction) {
    // The node exists as a file, so detection passes and the failure comes from opening the
    // connection. That is a HardwareError, unlike the "not available" answer for a missing node.
    settings_.tcti = "device:" + (root_.path() / "dev" / "tpmrm0").native();  // a plain file, not a TPM
    auto signer = TpmSigner::create("node", {std::nullopt, std::nullopt, settings_});
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().kind(), KeyringError::Kind::HardwareError);
    EXPECT_THAT(signer.error().message(),
                ::testing::StartsWith("Hardware security error: Failed to create TPM context: "));
}

TEST_F(TpmSignerTest, ConcurrentFirstUseMakesOneKey) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    // Fixed arrays let each thread write its own element without a lock; they are read again only
    // after the joins.
    std::array<Bytes, 4> keys;
    std::array<Bytes, 4> signatures;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            // Signing comes first, so the threads compete to create the key. A failed call leaves
            // empty Bytes, which the verification after the joins turns into a test failure on the
            // main thread.
            signatures[i] = signer->sign(testing::bytes_of("same")).value_or(Bytes{});
            keys[i] = signer->public_key().value_or(Bytes{});
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // If two threads had each made a key, the public keys would differ or a signature would
        // not verify against keys[0].
        EXPECT_EQ(keys[i], keys[0]);
        EXPECT_TRUE(testing::openssl_p256_verify(keys[0], testing::bytes_of("same"), signatures[i]));
    }
}

// ---- the kept key ----------------------------------------------------------

TEST_F(TpmSignerTest, KeptKeySurvivesANewSigner) {
    TempDir keys;
    Bytes first_key;
    {
        // The signer lives only in this block, so the second one cannot share its loaded key and
        // has to take it from the file. The directory "nested" does not exist yet and is created
        // by the signer.
        auto signer = make_signer(keys.path() / "nested");
        ASSERT_TRUE(signer);
        EXPECT_FALSE(signer->key_exists("node").value());
        first_key = signer->public_key().value();
        // The file name is the alias followed by ".tpm.key".
        const auto blob = keys.path() / "nested" / "node.tpm.key";
        EXPECT_EQ(to_string(signer->storage_descriptor()),
                  "Hardware { hardware_type: TpmFirmware, blob_path: Some(\"" + blob.native() + "\") }");
        struct stat info {};
        ASSERT_EQ(::stat(blob.c_str(), &info), 0);
        // The mask drops the file type bits. What remains must be read and write for the owner and
        // nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    auto again = make_signer(keys.path() / "nested");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->key_exists("node").value()) << "the stored key counts before it is loaded";
    EXPECT_EQ(again->public_key().value(), first_key);
    auto signature = again->sign(testing::bytes_of("persist"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(testing::openssl_p256_verify(first_key, testing::bytes_of("persist"), *signature));
}

TEST_F(TpmSignerTest, GenerateKeyReplacesTheKeptKeyAndDeleteRemovesIt) {
    TempDir keys;
    auto signer = make_signer(keys.path());
    ASSERT_TRUE(signer);
    const Bytes first = signer->public_key().value();
    ASSERT_TRUE(signer->generate_key({"node", false}));
    const Bytes second = signer->public_key().value();
    EXPECT_NE(first, second);
    // Opens the directory with a second signer while the first is alive, which shows that
    // generate_key replaced the file and not just the loaded key.
    EXPECT_EQ(make_signer(keys.path())->public_key().value(), second);

    // Deleting drops both the file and the loaded key. The next public_key() therefore starts over
    // with a third key and stores it again, as the last line confirms with another signer.
    ASSERT_TRUE(signer->delete_key("node"));
    EXPECT_FALSE(std::filesystem::exists(keys.path() / "node.tpm.key"));
    EXPECT_FALSE(signer->key_exists("node").value());
    const Bytes third = signer->public_key().value();
    EXPECT_NE(third, second);
    EXPECT_EQ(make_signer(keys.path())->public_key().value(), third);
}

TEST_F(TpmSignerTest, UnusableKeptKeyIsRefusedAndLeftAlone) {
    TempDir keys;
    const auto blob = keys.path() / "node.tpm.key";
    for (std::string_view content : {std::string_view("QTK1garbage"), std::string_view("not a blob at all")}) {
        testing::write_file(blob, content);
        auto signer = make_signer(keys.path());
        // Construction succeeds despite the unusable file, because the key is loaded at first use;
        // the error appears in sign().
        ASSERT_TRUE(signer);
        auto signature = signer->sign(testing::bytes_of("m"));
        ASSERT_FALSE(signature);
        // The message has to name the file, so that an operator can find it and decide what to do.
        EXPECT_THAT(signature.error().message(), ::testing::HasSubstr(blob.native()));
        // Creating a new key in its place would silently change the signer's identity and destroy
        // the only copy of the old blob.
        EXPECT_EQ(testing::read_file(blob), testing::bytes_of(content));
    }
}

TEST_F(TpmSignerTest, AliasThatIsNotAFileNameIsRefusedWithKeyDir) {
    TempDir keys;
    // With a key directory the alias becomes part of a file name. "a/b", for instance, would place
    // the file in a subdirectory "a" instead of the key directory.
    for (std::string alias : {"", "a/b", "..", "."}) {
        auto signer = TpmSigner::create(alias, {std::nullopt, keys.path(), settings_});
        ASSERT_FALSE(signer) << alias;
        EXPECT_EQ(signer.error().kind(), KeyringError::Kind::InvalidConfig);
    }
}

TEST_F(TpmSignerTest, KeyDirectoryThatCannotBeMadeFailsConstruction) {
    TempDir keys;
    // A regular file in the middle of the path makes directory creation fail for every user, while
    // permission bits would not stop root. The error comes from create(), before a key is
    // requested.
    testing::write_file(keys.path() / "file", "not a directory");
    auto signer = TpmSigner::create("node", {std::nullopt, keys.path() / "file" / "keys", settings_});
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().kind(), KeyringError::Kind::StorageFailed);
    EXPECT_THAT(signer.error().message(), ::testing::StartsWith("Storage failed: Failed to create key directory: "));
}

// ---- attestation -------------------------------------------------------------

TEST_F(TpmSignerTest, QuoteVerifiesAndMatchesASeparatePcrRead) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    // Twenty bytes differ in length from the nonce the signer makes itself, so the comparison
    // below shows that the caller's bytes were used.
    const Bytes nonce(20, 0x5a);
    auto attestation = signer->attestation_with_nonce(nonce);
    ASSERT_TRUE(attestation);
    const TpmAttestation& record = tpm_record(*attestation);
    EXPECT_EQ(record.tpm_version, "2.0");
    EXPECT_EQ(record.manufacturer, "Unknown");
    EXPECT_FALSE(record.discrete);
    ASSERT_TRUE(record.quote);
    ASSERT_TRUE(record.ak_public_key);
    const TpmQuoteData& quote = *record.quote;
    EXPECT_EQ(quote.qualifying_data, nonce);
    EXPECT_EQ(quote.pcr_selection, Bytes{0xFF});
    EXPECT_EQ(quote.signature.size(), 64u);
    EXPECT_GT(quote.timestamp, 1'700'000'000u);

    // The AK's signature covers exactly the quoted bytes.
    EXPECT_TRUE(testing::openssl_p256_verify(*record.ak_public_key, quote.quoted, quote.signature));
    // Flipping a single bit in the last byte must break the signature, which shows the tail of the
    // structure is covered too.
    Bytes tampered = quote.quoted;
    tampered.back() ^= 1;
    EXPECT_FALSE(testing::openssl_p256_verify(*record.ak_public_key, tampered, quote.signature));

    const TPMS_ATTEST attest = unmarshal_attest(quote.quoted);
    // The TPM puts this magic at the start of structures it produces itself, and a restricted key
    // refuses to sign outside data that begins with it. It marks the quote as coming from inside
    // the TPM.
    EXPECT_EQ(attest.magic, TPM2_GENERATED_VALUE);
    EXPECT_EQ(attest.type, TPM2_ST_ATTEST_QUOTE);
    EXPECT_EQ(Bytes(attest.extraData.buffer, attest.extraData.buffer + attest.extraData.size), nonce);
    const auto& selection = attest.attested.quote.pcrSelect;
    // The selection is a bitmap with one bit per PCR, low bit first. 0xFF, 0x00, 0x00 therefore
    // means PCRs 0 to 7 and nothing above, in a single SHA-256 bank, matching the eight values
    // checked below.
    ASSERT_EQ(selection.count, 1u);
    EXPECT_EQ(selection.pcrSelections[0].hash, TPM2_ALG_SHA256);
    EXPECT_EQ(selection.pcrSelections[0].pcrSelect[0], 0xFF);
    EXPECT_EQ(selection.pcrSelections[0].pcrSelect[1], 0x00);
    EXPECT_EQ(selection.pcrSelections[0].pcrSelect[2], 0x00);

    // The PCR values in the record recompute the digest the TPM quoted.
    ASSERT_TRUE(quote.pcr_values);
    ASSERT_EQ(quote.pcr_values->size(), 8u);
    // The TPM hashes the PCR values in ascending index order. Sorting a copy makes the
    // recomputation independent of the order in the record.
    std::vector<PcrValue> pcrs = *quote.pcr_values;
    std::sort(pcrs.begin(), pcrs.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    Bytes concatenated;
    for (std::uint8_t i = 0; i < 8; ++i) {
        // Requiring index i at place i rules out gaps and duplicates: indices 0, 1, 1, 3 would
        // stop at i = 2.
        ASSERT_EQ(pcrs[i].index, i);
        ASSERT_EQ(pcrs[i].digest.size(), 32u);
        concatenated.insert(concatenated.end(), pcrs[i].digest.begin(), pcrs[i].digest.end());
    }
    std::array<std::uint8_t, 32> pcr_digest{};
    // Hashes 8 times 32, or 256, bytes. Equality with the signed pcrDigest ties the separately
    // listed values to the quote, which itself carries only their digest.
    SHA256(concatenated.data(), concatenated.size(), pcr_digest.data());
    const auto& quoted_digest = attest.attested.quote.pcrDigest;
    EXPECT_EQ(Bytes(quoted_digest.buffer, quoted_digest.buffer + quoted_digest.size),
              Bytes(pcr_digest.begin(), pcr_digest.end()));

    // A second read on a connection of its own gives the same values.
    auto context = create_tpm_context(settings_);
    ASSERT_TRUE(context);
    auto pcr_map = TpmSigner::read_pcrs(context->esys());
    ASSERT_TRUE(pcr_map);
    ASSERT_EQ(pcr_map->size(), 8u);
    // Holds as long as nothing extends PCRs 0 to 7 between the attestation and this read.
    for (const auto& pcr : pcrs) EXPECT_EQ(pcr_map->at(pcr.index), pcr.digest);
}

TEST_F(TpmSignerTest, AttestationCarriesTheP256EkCertificate) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    auto attestation = signer->attestation();
    ASSERT_TRUE(attestation);
    const TpmAttestation& record = tpm_record(*attestation);
    ASSERT_TRUE(record.ek_cert);
    // d2i_X509 moves the pointer it is given past the parsed data, so it gets a local copy and not
    // the vector's own pointer.
    const unsigned char* der = record.ek_cert->data();
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(record.ek_cert->size()));
    ASSERT_NE(certificate, nullptr);
    // A get0 call lends the key: it belongs to the certificate, must not be freed separately and
    // is gone after X509_free.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    ASSERT_NE(key, nullptr);
    char group[64] = {};
    std::size_t group_len = 0;
    // An EC key type alone would not tell the curve, so the group name is read. prime256v1 is
    // OpenSSL's name for P-256.
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len), 1);
    EXPECT_STREQ(group, "prime256v1");
    X509_free(certificate);

    ASSERT_TRUE(record.quote);
    EXPECT_EQ(record.quote->qualifying_data.size(), kQuoteNonceSize);
    auto second = signer->attestation();
    ASSERT_TRUE(second);
    EXPECT_NE(tpm_record(*second).quote->qualifying_data, record.quote->qualifying_data);
    EXPECT_EQ(tpm_record(*second).ak_public_key, record.ak_public_key) << "the AK is made once per signer";

    // The JSON round trip runs on a record that holds both an EK certificate and a quote, so these
    // optional parts are compared as well.
    auto read_back = platform_attestation_from_json(platform_attestation_to_json(*attestation));
    ASSERT_TRUE(read_back) << read_back.error().to_string();
    EXPECT_EQ(*read_back, *attestation);
}

TEST_F(TpmSignerTest, NonceSizesAtTheLimits) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);

    // An empty nonce is not the same as no nonce: it is passed on as empty, whereas attestation()
    // fills in random bytes.
    auto empty = signer->attestation_with_nonce({});
    ASSERT_TRUE(empty);
    ASSERT_TRUE(tpm_record(*empty).quote);
    EXPECT_TRUE(tpm_record(*empty).quote->qualifying_data.empty());

    // Has to start after the quote above, whose success event would break the last check of this
    // test.
    common::log::ScopedCapture capture;
    auto too_long = signer->attestation_with_nonce(Bytes(65, 1));
    ASSERT_TRUE(too_long) << "attestation never fails";
    // When the quote fails, the AK public key is left out with it. The caller sees the loss only
    // as absent fields and a warning in the log, since the call itself succeeds.
    EXPECT_FALSE(tpm_record(*too_long).quote);
    EXPECT_FALSE(tpm_record(*too_long).ak_public_key);
    EXPECT_TRUE(tpm_record(*too_long).ek_cert) << "the EK read does not depend on the quote";
    EXPECT_TRUE(capture.contains(common::log::Level::Warn, "quelm_keyring::platform::tpm",
                                 "TPM: quote generation failed (non-fatal): Hardware security error: Failed to "
                                 "create qualifying data: "));
    EXPECT_FALSE(capture.contains(common::log::Level::Info, "quelm_keyring::platform::tpm::quote",
                                  "TPM: quote generated successfully"));
}

TEST_F(TpmSignerTest, LongestNonceTheTpmTakes) {
    auto signer = make_signer();
    ASSERT_TRUE(signer);
    // The host takes up to 64 bytes; this TPM takes up to its largest digest (SHA-512).
    auto attestation = signer->attestation_with_nonce(Bytes(64, 7));
    ASSERT_TRUE(attestation);
    ASSERT_TRUE(tpm_record(*attestation).quote);
    // The longest nonce must come back unchanged, neither cut to a shorter length nor replaced by
    // a hash.
    EXPECT_EQ(tpm_record(*attestation).quote->qualifying_data, Bytes(64, 7));
}

}  // namespace tpm_signer_test
}  // namespace keyring
