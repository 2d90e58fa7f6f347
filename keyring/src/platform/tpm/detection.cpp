#include "keyring/platform/tpm/detection.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <tss2/tss2_tctildr.h>

#include "common/log.hpp"
#include "platform/tpm/tss_error.hpp"

namespace keyring {

namespace {

constexpr std::string_view kDetectionLogTarget = "quelm_keyring::platform::tpm::detection";

// Vendors whose TPMs are discrete chips, tested in this order.
constexpr std::array<std::string_view, 4> kDiscreteVendors = {"infineon", "stmicro", "nuvoton", "atmel"};

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

std::string trim(std::string_view text) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

TpmDetection detect_tpm(const TpmSettings& settings) {
    const bool tpm0 = path_exists(settings.tpm0);
    const bool tpmrm0 = path_exists(settings.tpmrm0);
    if (!tpm0 && !tpmrm0) {
        VLOG_DEBUG(kDetectionLogTarget, "TPM: no device nodes found (/dev/tpm0, /dev/tpmrm0)");
        return {false, false};
    }
    VLOG_INFO(kDetectionLogTarget, {{"tpm0", tpm0}, {"tpmrm0", tpmrm0}}, "TPM: device nodes detected");

    if (auto description = read_tpm_description(settings)) {
        const std::string lowered = lower(*description);
        for (auto vendor : kDiscreteVendors) {
            if (lowered.find(vendor) != std::string::npos) {
                VLOG_INFO(kDetectionLogTarget, "TPM: detected discrete TPM ({})", *description);
                return {true, true};
            }
        }
    }
    VLOG_DEBUG(kDetectionLogTarget, "TPM: assuming firmware TPM (conservative default)");
    return {true, false};
}

std::optional<std::string> read_tpm_description(const TpmSettings& settings) {
    if (auto description = read_text(settings.sysfs_tpm0 / "device" / "description")) {
        return trim(*description);
    }
    if (auto major = read_text(settings.sysfs_tpm0 / "tpm_version_major")) {
        return "TPM " + trim(*major);
    }
    return std::nullopt;
}

TpmContext::TpmContext(TpmContext&& other) noexcept
    : tcti_(std::exchange(other.tcti_, nullptr)), esys_(std::exchange(other.esys_, nullptr)) {}

TpmContext& TpmContext::operator=(TpmContext&& other) noexcept {
    if (this != &other) {
        release();
        tcti_ = std::exchange(other.tcti_, nullptr);
        esys_ = std::exchange(other.esys_, nullptr);
    }
    return *this;
}

TpmContext::~TpmContext() { release(); }

void TpmContext::release() noexcept {
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
    esys_ = nullptr;
    tcti_ = nullptr;
}

KeyringResult<TpmContext> create_tpm_context(const TpmSettings& settings) {
    const std::filesystem::path device = path_exists(settings.tpmrm0) ? settings.tpmrm0 : settings.tpm0;
    VLOG_DEBUG(kDetectionLogTarget, "TPM: using device {}", device.native());
    VLOG_DEBUG(kDetectionLogTarget, "TPM: creating context");

    const std::string conf = settings.tcti.empty() ? "device:" + device.native() : settings.tcti;
    auto fail = [](const std::string& error) {
        VLOG_ERROR(kDetectionLogTarget, "TPM: failed to create context: {}", error);
        return keyring_failure(KeyringError::HardwareError{fmt::format("Failed to create TPM context: {}", error)});
    };

    TSS2_TCTI_CONTEXT* tcti = nullptr;
    TSS2_RC rc = Tss2_TctiLdr_Initialize(conf.c_str(), &tcti);
    if (rc != TSS2_RC_SUCCESS) return fail(tpm::tss_error_text("Tss2_TctiLdr_Initialize", rc));

    ESYS_CONTEXT* esys = nullptr;
    rc = Esys_Initialize(&esys, tcti, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tcti);
        return fail(tpm::tss_error_text("Esys_Initialize", rc));
    }
    return TpmContext(tcti, esys);
}

}  // namespace keyring
