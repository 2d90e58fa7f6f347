// Shared helpers of the keyring tests: temporary folders, the TPM simulator's
// settings, and ECDSA P-256 verification through OpenSSL.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "keyring/platform/tpm_settings.hpp"
#include "keyring/signer.hpp"

namespace keyring::testing {

// Owns a uniquely named folder and deletes the whole tree at the end of its scope. Declare it
// before objects that use the folder, so that it outlives them. Copying is disabled because the
// first copy destroyed would remove the folder under the other.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ =
            std::filesystem::temp_directory_path() / ("keyring-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor,
        // which would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Replaces any earlier content. The inner block closes the stream, so the content is flushed
// before the permissions change.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Key files are only read when nobody but their owner may access them.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

inline Bytes read_file(const std::filesystem::path& path) {
    // A missing file gives empty Bytes, just like an empty file. The streambuf iterators copy raw
    // bytes, where formatted reading would skip whitespace.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The TCTI of the test TPM (swtpm behind an access broker), set by scripts/lib/services.sh.
inline std::optional<std::string> simulator_tcti() {
    const char* tcti = std::getenv("VISTREL_TEST_TPM_TCTI");
    // A variable that is set but empty counts as unset.
    if (tcti == nullptr || *tcti == '\0') return std::nullopt;
    return std::string(tcti);
}

// Has to be a macro: GTEST_SKIP returns from the enclosing function, so it must expand in the test
// body itself. The do/while wrapper makes it a single statement.
#define SKIP_WITHOUT_TPM_SIMULATOR()                                                                \
    do {                                                                                            \
        if (!::keyring::testing::simulator_tcti()) {                                                \
            GTEST_SKIP() << "VISTREL_TEST_TPM_TCTI is not set: source scripts/lib/services.sh and " \
                            "run start_swtpm (scripts/test.sh does) to run the TPM tests";          \
        }                                                                                           \
    } while (0)

// Settings that reach the simulator, with fake device nodes and sysfs under `root`.
inline TpmSettings simulator_settings(const std::filesystem::path& root, bool with_tpmrm0 = true,
                                      std::optional<std::string> description = std::nullopt) {
    TpmSettings settings;
    settings.tpm0 = root / "dev" / "tpm0";
    settings.tpmrm0 = root / "dev" / "tpmrm0";
    settings.sysfs_tpm0 = root / "sys" / "tpm0";
    // Creates just one of the two nodes, as an empty regular file: tpmrm0 by default, or tpm0 when
    // with_tpmrm0 is false. The other path is set but does not exist.
    write_file(with_tpmrm0 ? settings.tpmrm0 : settings.tpm0, "");
    if (description) write_file(settings.sysfs_tpm0 / "device" / "description", *description);
    settings.tcti = simulator_tcti().value_or("");
    return settings;
}

// OpenSSL's verdict on an ECDSA P-256 signature (r || s) over SHA-256 of message.
inline bool openssl_p256_verify(ByteView public_point, ByteView message, ByteView raw_signature) {
    // The two 32-byte reads further down rely on this exact size.
    if (raw_signature.size() != 64) return false;
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // Length 0 tells OpenSSL to measure the string itself. prime256v1 is its name for P-256.
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, public_point.data(), public_point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    // A malformed point ends here as false. No key was produced, and the other objects are already
    // freed.
    if (!ok) return false;

    ECDSA_SIG* sig = ECDSA_SIG_new();
    // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw_signature.data(), 32, nullptr),
                   BN_bin2bn(raw_signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // OpenSSL verifies the DER form, not r || s. With der null, i2d allocates the buffer; a
    // failure gives a length that is not positive, which is checked before the cast to size_t.
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes the message itself, so pass the message and not its digest. It can
    // return negative values on errors, hence the comparison with 1.
    ok = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return ok;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace keyring::testing
