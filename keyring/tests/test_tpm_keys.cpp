/*
 * Exercises the TPM layer beneath the signer: fixed-width conversion of keys and signatures, the
 * key blob format and, on a simulator, the key hierarchy, NV certificate reads and quotes. The
 * conversion and blob tests fill TPM structures by hand and need no TPM. The others share a
 * fixture that opens a fresh context for each test. There a primary key is created first, child
 * keys are created or loaded under it, and the handles are flushed once they are no longer needed,
 * since transient objects take up scarce TPM memory.
 */
#include <unistd.h>

#include <gmock/gmock.h>

#include "common/log.hpp"
#include "keyring/platform/tpm/keys.hpp"
#include "keyring/platform/tpm/signer.hpp"
#include "keyring_test_support.hpp"
#include "platform/tpm/key_blob.hpp"
#include "platform/tpm/nv.hpp"

namespace keyring {
namespace tpm_keys_test {

using testing::TempDir;

// Builds a point whose bytes reveal their origin: X counts up from 0x10 and Y from 0x80, so 0x81
// in a result can only be the second byte of Y for the sizes used here. Callers keep the sizes
// within the fixed ECC parameter buffers.
TPMT_PUBLIC ecc_public(std::size_t x_size, std::size_t y_size) {
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_ECC;
    area.unique.ecc.x.size = static_cast<UINT16>(x_size);
    area.unique.ecc.y.size = static_cast<UINT16>(y_size);
    for (std::size_t i = 0; i < x_size; ++i) area.unique.ecc.x.buffer[i] = static_cast<BYTE>(0x10 + i);
    for (std::size_t i = 0; i < y_size; ++i) area.unique.ecc.y.buffer[i] = static_cast<BYTE>(0x80 + i);
    return area;
}

TEST(TpmConversionTest, PublicPointCoordinatesAreFittedTo32Bytes) {
    auto full = tpm::ecc_public_key_bytes(ecc_public(32, 32));
    ASSERT_TRUE(full);
    // The uncompressed form is 0x04, 32 bytes of X and 32 bytes of Y, which puts X at index 1 and
    // Y at index 33.
    ASSERT_EQ(full->size(), 65u);
    EXPECT_EQ((*full)[0], 0x04);
    EXPECT_EQ((*full)[1], 0x10);
    EXPECT_EQ((*full)[33], 0x80);

    // A 31-byte X gets one zero in front: index 1 holds 0x00, the old first byte 0x10 moves to
    // index 2, and Y still starts at 33. Without the padding Y would slide to 32.
    auto short_x = tpm::ecc_public_key_bytes(ecc_public(31, 32));
    ASSERT_TRUE(short_x);
    ASSERT_EQ(short_x->size(), 65u);
    EXPECT_EQ((*short_x)[1], 0x00) << "left-padded";
    EXPECT_EQ((*short_x)[2], 0x10);
    EXPECT_EQ((*short_x)[33], 0x80);

    // A 33-byte Y loses its first byte, 0x80, so index 33 holds 0x81.
    auto long_y = tpm::ecc_public_key_bytes(ecc_public(32, 33));
    ASSERT_TRUE(long_y);
    EXPECT_EQ((*long_y)[33], 0x81) << "keeps the last 32 bytes";

    TPMT_PUBLIC rsa{};
    rsa.type = TPM2_ALG_RSA;
    EXPECT_EQ(tpm::ecc_public_key_bytes(rsa).error().message(), "Hardware security error: Expected ECC public key");
}

TEST(TpmConversionTest, SignatureHalvesAreFittedTo32Bytes) {
    TPMT_SIGNATURE signature{};
    signature.sigAlg = TPM2_ALG_ECDSA;
    auto& ecdsa = signature.signature.ecdsa;
    // R is one byte too long with a leading zero, S two bytes too short. Fitted to 32 bytes each,
    // R becomes 32 times 0xAA, and S becomes two zeros followed by 30 times 0xBB.
    ecdsa.signatureR.size = 33;
    ecdsa.signatureR.buffer[0] = 0x00;
    for (int i = 1; i < 33; ++i) ecdsa.signatureR.buffer[i] = 0xAA;
    ecdsa.signatureS.size = 30;
    for (int i = 0; i < 30; ++i) ecdsa.signatureS.buffer[i] = 0xBB;
    auto raw = tpm::tpm_signature_to_raw(signature);
    ASSERT_TRUE(raw);
    // Bytes 0 to 31 are R, 32 and 33 are the padding of S, and 34 to 63 are S itself.
    Bytes expected(64, 0xAA);
    std::fill(expected.begin() + 32, expected.begin() + 34, 0x00);
    std::fill(expected.begin() + 34, expected.end(), 0xBB);
    EXPECT_EQ(*raw, expected);

    signature.sigAlg = TPM2_ALG_RSASSA;
    EXPECT_EQ(tpm::tpm_signature_to_raw(signature).error().message(),
              "Hardware security error: Unexpected signature type from TPM");
}

TEST(TpmKeyBlobTest, RoundTripAndRefusals) {
    TPM2B_PUBLIC public_part{};
    public_part.publicArea = ecc_public(32, 32);
    // The TPM2_ALG_NULL selectors below state that no symmetric, scheme or KDF details follow,
    // which gives those tagged unions a defined empty form for encoding.
    public_part.publicArea.nameAlg = TPM2_ALG_SHA256;
    public_part.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    public_part.publicArea.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    public_part.publicArea.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    public_part.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_PRIVATE private_part{};
    private_part.size = 5;
    std::copy_n("\x01\x02\x03\x04\x05", 5, private_part.buffer);

    const Bytes encoded = tpm::encode_key_blob(public_part, private_part);
    auto decoded = tpm::decode_key_blob(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    // Compared by encoding again, because the TSS structures are plain C structs without an
    // equality operator.
    EXPECT_EQ(tpm::encode_key_blob(decoded->public_part, decoded->private_part), encoded);

    // Decoding must use up the input exactly: one byte too many is refused just like one byte too
    // few.
    Bytes trailing = encoded;
    trailing.push_back(0);
    EXPECT_FALSE(tpm::decode_key_blob(trailing));
    EXPECT_FALSE(tpm::decode_key_blob(Bytes(encoded.begin(), encoded.end() - 1)));
    Bytes wrong_magic = encoded;
    wrong_magic[0] = 'X';
    EXPECT_EQ(tpm::decode_key_blob(wrong_magic).error(), "not a TPM key blob (bad magic)");
}

// ---- on the simulator ------------------------------------------------------------

class TpmHierarchyTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies may rely
    // on context_ holding a value.
    void SetUp() override {
        SKIP_WITHOUT_TPM_SIMULATOR();
        settings_ = testing::simulator_settings(root_.path());
        auto context = create_tpm_context(settings_);
        ASSERT_TRUE(context) << context.error().message();
        // The context is optional because it can be made only after the settings are known; esys()
        // is valid from here on.
        context_.emplace(std::move(*context));
    }
    ESYS_CONTEXT* esys() { return context_->esys(); }

    // Asks the TPM what the handle refers to, where the structures returned at creation would only
    // repeat what the caller was told. The TSS allocates the answer, so it is released with
    // Esys_Free after the key bytes have been copied out. A key that is not ECC yields empty
    // Bytes.
    Bytes public_of(ESYS_TR handle) {
        TPM2B_PUBLIC* out = nullptr;
        EXPECT_EQ(Esys_ReadPublic(esys(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out, nullptr, nullptr),
                  TSS2_RC_SUCCESS);
        auto bytes = tpm::ecc_public_key_bytes(out->publicArea);
        Esys_Free(out);
        return bytes.value_or(Bytes{});
    }

    TempDir root_;
    TpmSettings settings_;
    std::optional<TpmContext> context_;
};

TEST_F(TpmHierarchyTest, PrimaryIsStableAndChildrenAreFresh) {
    auto primary_a = tpm::create_primary_key(esys());
    ASSERT_TRUE(primary_a) << primary_a.error().message();
    auto primary_b = tpm::create_primary_key(esys());
    ASSERT_TRUE(primary_b);
    // A primary key is derived from the hierarchy seed and the template, so creating it twice
    // gives two handles to the same key. Stored child keys depend on this: they load only under
    // the parent that wrapped them.
    EXPECT_EQ(public_of(*primary_a), public_of(*primary_b)) << "same template, same owner seed";
    // Each creation has a handle of its own, so flushing primary_b leaves primary_a usable as the
    // parent below.
    ASSERT_TRUE(tpm::flush_handle(esys(), *primary_b));

    auto key_a = tpm::create_signing_key(esys(), *primary_a);
    auto key_b = tpm::create_signing_key(esys(), *primary_a);
    ASSERT_TRUE(key_a && key_b);
    // Child keys come from fresh randomness, so equal parent and template still give different
    // keys.
    EXPECT_NE(public_of(key_a->handle), public_of(key_b->handle));
    // Pins the whole attribute word, so adding or dropping an object attribute in the signing
    // template fails here.
    EXPECT_EQ(key_a->public_part.publicArea.objectAttributes, 0x00040072u);

    // The parts Esys_Create returned load again under the same primary.
    auto reloaded = tpm::load_signing_key(esys(), *primary_a, key_a->private_part, key_a->public_part);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(public_of(*reloaded), public_of(key_a->handle));

    auto ak = tpm::create_attestation_key(esys(), *primary_a);
    ASSERT_TRUE(ak) << ak.error().message();
    EXPECT_EQ(ak->public_key.size(), 65u);
    // The public key handed out beside the handle must be the one the TPM holds under that handle.
    EXPECT_EQ(public_of(ak->handle), ak->public_key);

    // key_a and reloaded hold the same key but are separate objects in the TPM, so both need
    // flushing.
    for (ESYS_TR h : {key_a->handle, key_b->handle, *reloaded, ak->handle, *primary_a}) {
        EXPECT_TRUE(tpm::flush_handle(esys(), h));
    }
}

TEST_F(TpmHierarchyTest, StaleHandleFailsWithTheCommandsText) {
    auto primary = tpm::create_primary_key(esys());
    ASSERT_TRUE(primary);
    // After the flush the context no longer knows this handle, which makes both later uses of it
    // fail.
    ASSERT_TRUE(tpm::flush_handle(esys(), *primary));
    auto child = tpm::create_signing_key(esys(), *primary);
    ASSERT_FALSE(child);
    EXPECT_THAT(child.error().message(),
                ::testing::StartsWith("Hardware security error: Failed to create signing key: "));
    // Flushing it again names the call and keeps the code the stack answered.
    auto again = tpm::flush_handle(esys(), *primary);
    ASSERT_FALSE(again);
    // flush_handle reports its own error type with command name and response code, while
    // create_signing_key wraps its failure in the "Hardware security error" text. Code that needs
    // the raw code can get it here.
    const auto& failed = again.error().as<tpm::TpmCallError::Failed>();
    EXPECT_EQ(failed.command, "Esys_FlushContext");
    EXPECT_NE(failed.rc, TSS2_RC_SUCCESS);
    EXPECT_THAT(again.error().message(), ::testing::StartsWith("Esys_FlushContext: "));
}

// An owner NV area of this process, written with `content`, removed afterwards.
class NvArea {
public:
    // Clears the index, defines it with exactly content.size() bytes and writes the content. NV
    // indices outlive the connection, so an area left by an interrupted run would otherwise make
    // the definition fail. Empty content defines an area of size zero, and the write loop does not
    // run.
    NvArea(ESYS_CONTEXT* esys, TPM2_HANDLE index, const Bytes& content) : esys_(esys), index_(index) {
        remove_existing();
        TPM2B_AUTH auth{};
        TPM2B_NV_PUBLIC info{};
        info.nvPublic.nvIndex = index;
        info.nvPublic.nameAlg = TPM2_ALG_SHA256;
        // Owner write permits the loop below to write under ESYS_TR_RH_OWNER. Reading is open to
        // the owner and to the index's own empty authorization, and NO_DA keeps failed
        // authorizations on this index out of the dictionary attack counter.
        info.nvPublic.attributes =
            TPMA_NV_OWNERWRITE | TPMA_NV_OWNERREAD | TPMA_NV_AUTHREAD | TPMA_NV_AUTHWRITE | TPMA_NV_NO_DA;
        info.nvPublic.dataSize = static_cast<UINT16>(content.size());
        // EXPECT is used because the ASSERT macros return from the function and cannot be used in
        // a constructor.
        EXPECT_EQ(Esys_NV_DefineSpace(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &auth,
                                      &info, &handle_),
                  TSS2_RC_SUCCESS);
        // A TPM limits how much one NV write can carry, so the content goes out in pieces. With
        // one chunk plus one byte, the second pass writes a single byte at offset NV_READ_CHUNK.
        for (std::size_t offset = 0; offset < content.size(); offset += NV_READ_CHUNK) {
            TPM2B_MAX_NV_BUFFER data{};
            data.size = static_cast<UINT16>(std::min(NV_READ_CHUNK, content.size() - offset));
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), data.size, data.buffer);
            EXPECT_EQ(Esys_NV_Write(esys, ESYS_TR_RH_OWNER, handle_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                    &data, static_cast<UINT16>(offset)),
                      TSS2_RC_SUCCESS);
        }
    }
    // Uses the borrowed context, so an NvArea must be destroyed before the context is. The tests
    // keep it as a local, while the context belongs to the fixture.
    ~NvArea() {
        if (handle_ != ESYS_TR_NONE) {
            Esys_NV_UndefineSpace(esys_, ESYS_TR_RH_OWNER, handle_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE);
        }
    }

private:
    void remove_existing() {
        ESYS_TR old = ESYS_TR_NONE;
        // A failed lookup is the usual case and means there is nothing to remove. The lookup turns
        // the TPM's NV index into the ESYS_TR that the undefine call needs.
        if (Esys_TR_FromTPMPublic(esys_, index_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &old) == TSS2_RC_SUCCESS) {
            Esys_NV_UndefineSpace(esys_, ESYS_TR_RH_OWNER, old, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE);
        }
    }
    ESYS_CONTEXT* esys_;
    TPM2_HANDLE index_;
    ESYS_TR handle_ = ESYS_TR_NONE;
};

TEST_F(TpmHierarchyTest, NvAreasAreReadInChunks) {
    // NV indices are shared by every connection: one index per process.
    const TPM2_HANDLE index = 0x01500000 + static_cast<TPM2_HANDLE>(::getpid() % 0xFFFF);
    // The sizes cover a single byte, both sides of the step from 1024 to 1025, a partial tail and
    // an exact multiple of 1024.
    for (std::size_t size : {1u, 1024u, 1025u, 1500u, 2048u}) {
        Bytes content(size);
        // Adding size shifts the pattern between consecutive passes: content[0] is 0x00 for 1024
        // and 0x01 for 1025, so bytes kept from the previous pass would not match.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + size);
        // Scoped to the loop body: its destructor frees the index, so the next pass can define it
        // again with another size.
        NvArea area(esys(), index, content);
        auto read = tpm::read_nv_certificate(esys(), index);
        ASSERT_TRUE(read) << size << ": " << read.error().message();
        EXPECT_EQ(*read, content) << size;
    }
}

TEST_F(TpmHierarchyTest, EmptyNvAreaIsRefusedAfterItsSizeIsRead) {
    // A different base keeps this range apart from the one above, whose highest index is
    // 0x0150FFFE.
    const TPM2_HANDLE index = 0x01510000 + static_cast<TPM2_HANDLE>(::getpid() % 0xFFFF);
    NvArea area(esys(), index, Bytes{});
    common::log::ScopedCapture capture;
    auto read = tpm::read_nv_certificate(esys(), index);
    ASSERT_FALSE(read);
    // The area exists and its size can be read, so the error differs from that of a missing index.
    // The debug event shows the size was obtained before the refusal.
    EXPECT_EQ(read.error().message(), "Hardware security error: EK certificate NV area is empty");
    EXPECT_TRUE(
        capture.contains(common::log::Level::Debug, "quelm_keyring::platform::tpm::quote", "TPM: EK cert NV size"));
}

TEST_F(TpmHierarchyTest, MissingNvIndexIsNotAccessible) {
    auto read = tpm::read_nv_certificate(esys(), 0x01500000 + 0xFFFF);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(),
                ::testing::StartsWith("Hardware security error: EK cert NV index not accessible: "));
}

TEST_F(TpmHierarchyTest, QuoteOnItsOwn) {
    auto primary = tpm::create_primary_key(esys());
    ASSERT_TRUE(primary);
    auto ak = tpm::create_attestation_key(esys(), *primary);
    ASSERT_TRUE(ak);
    // A loaded key no longer needs its parent, so the quotes below work with the primary flushed.
    ASSERT_TRUE(tpm::flush_handle(esys(), *primary));

    // Without a nonce from the caller, quote makes 32 fresh bytes itself, so two calls differ in
    // their qualifying data.
    auto first = TpmSigner::quote(esys(), ak->handle, std::nullopt);
    auto second = TpmSigner::quote(esys(), ak->handle, std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->qualifying_data.size(), 32u);
    EXPECT_NE(first->qualifying_data, second->qualifying_data);
    EXPECT_EQ(first->pcr_selection, Bytes{0xFF});
    EXPECT_TRUE(testing::openssl_p256_verify(ak->public_key, first->quoted, first->signature));

    // One byte above the 64-byte limit. The error text shows that the refusal happens while the
    // nonce is prepared and not in the quote command.
    const Bytes too_long(65, 0);
    auto refused = TpmSigner::quote(esys(), ak->handle, ByteView(too_long));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith("Hardware security error: Failed to create qualifying data: "));

    // ESYS_TR_NONE names no key, so the nonce step passes and the quote command itself fails,
    // which gives the other error text.
    auto with_signing_key = TpmSigner::quote(esys(), ESYS_TR_NONE, std::nullopt);
    ASSERT_FALSE(with_signing_key);
    EXPECT_THAT(with_signing_key.error().message(),
                ::testing::StartsWith("Hardware security error: TPM quote failed: "));
    EXPECT_TRUE(tpm::flush_handle(esys(), ak->handle));
}

}  // namespace tpm_keys_test
}  // namespace keyring
