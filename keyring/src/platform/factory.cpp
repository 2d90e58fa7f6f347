#include "keyring/platform/factory.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/log.hpp"
#include "keyring/platform/tpm/signer.hpp"
#include "keyring/software.hpp"

namespace keyring {

namespace {

constexpr std::string_view kPlatformTarget = "quelm_keyring";
constexpr std::string_view kFactoryTarget = "quelm_keyring::platform::factory";

bool node_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

struct Capabilities {
    bool has_hardware;
    HardwareType hardware_type;
};

Capabilities probe(const TpmSettings& settings) {
    const bool has_hardware = tpm_device_present(settings);
    return {has_hardware, has_hardware ? HardwareType::TpmFirmware : HardwareType::SoftwareOnly};
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::string disk_path_text(const StorageDescriptor& descriptor) {
    if (const auto* hardware = std::get_if<storage::Hardware>(&descriptor)) {
        return hardware->blob_path ? fmt::format("Some({:?})", hardware->blob_path->native()) : "None";
    }
    if (const auto* file = std::get_if<storage::SoftwareFile>(&descriptor)) {
        return fmt::format("Some({:?})", file->path.native());
    }
    return "None";
}

}  // namespace

bool tpm_device_present(const TpmSettings& settings) {
    return node_exists(settings.tpm0) || node_exists(settings.tpmrm0);
}

std::filesystem::path default_key_dir() {
    // Taken verbatim: an empty value names the working directory, as a relative one names a folder in it.
    if (const char* dir = std::getenv("QUELM_DATA_DIR"); dir != nullptr && valid_utf8(dir)) {
        return std::filesystem::path(dir);
    }
    std::optional<std::filesystem::path> data_dir;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        data_dir = std::filesystem::path(xdg);
    } else if (auto home = home_dir()) {
        data_dir = *home / ".local" / "share";
    }
    if (data_dir) return *data_dir / "pellory";
    return std::filesystem::path(".");
}

KeyringResult<SignerBox> create_platform_signer(std::string_view alias, const TpmSettings& settings) {
    const Capabilities capabilities = probe(settings);
    VLOG_INFO(kPlatformTarget,
              {{"hardware_type", name(capabilities.hardware_type)}, {"has_hardware", capabilities.has_hardware}},
              "Platform signer: detected capabilities");
    if (capabilities.has_hardware) {
        VLOG_INFO(kPlatformTarget, "Platform signer: attempting hardware signer (alias={})", alias);
        return create_hardware_signer(alias, false, settings);
    }
    VLOG_INFO(kPlatformTarget, "Platform signer: no hardware available, using software signer.");
    auto signer = SoftwareSigner::create(std::string(alias), default_key_dir());
    if (!signer) return keyring_failure(signer.error());
    return SignerBox(std::move(*signer));
}

KeyringResult<SignerBox> create_hardware_signer(std::string_view alias, bool require_hardware,
                                                const TpmSettings& settings) {
    const Capabilities capabilities = probe(settings);
    VLOG_INFO(kFactoryTarget,
              {{"hardware_type", name(capabilities.hardware_type)},
               {"has_hardware", capabilities.has_hardware},
               {"require_hardware", require_hardware}},
              "create_hardware_signer: starting");
    if (require_hardware && !capabilities.has_hardware) {
        return keyring_failure(
            KeyringError::HardwareNotAvailable{"Hardware security module required but not available"});
    }

    SignerBox signer;
    if (capabilities.has_hardware) {
        auto tpm = TpmSigner::create(std::string(alias), {std::nullopt, default_key_dir(), settings});
        if (tpm) {
            VLOG_INFO(kFactoryTarget, "Using TPM signer for hardware security");
            signer = std::move(*tpm);
        } else {
            VLOG_WARN(kFactoryTarget, "TPM initialization failed ({}), falling back to software signer",
                      tpm.error().message());
        }
    }
    if (!signer) {
        auto software = create_software_signer(alias, require_hardware);
        if (!software) return keyring_failure(software.error());
        signer = std::move(*software);
    }

    const StorageDescriptor descriptor = signer->storage_descriptor();
    VLOG_INFO(kFactoryTarget,
              {{"alias", signer->alias()},
               {"hardware_type", name(signer->hardware_type())},
               {"descriptor", to_string(descriptor)},
               {"is_hardware_backed", std::holds_alternative<storage::Hardware>(descriptor)},
               {"disk_path", disk_path_text(descriptor)}},
              "create_hardware_signer: storage descriptor declared");
    return signer;
}

KeyringResult<SignerBox> create_software_signer(std::string_view alias, bool require_hardware) {
    if (require_hardware) {
        return keyring_failure(
            KeyringError::HardwareNotAvailable{"No hardware security module available on this platform"});
    }
    const std::filesystem::path key_dir = default_key_dir();
    VLOG_INFO(kFactoryTarget, {{"key_dir", key_dir.native()}}, "Using software signer (no hardware security module)");
    auto signer = SoftwareSigner::create(std::string(alias), key_dir);
    if (!signer) return keyring_failure(signer.error());
    return SignerBox(std::move(*signer));
}

}  // namespace keyring
