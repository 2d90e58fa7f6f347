#include "keyring/local_seed.hpp"

#include <array>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "crypto/primitives.hpp"
#include "keyring/key_file.hpp"
#include "keyring/pqc.hpp"
#include "keyring/software.hpp"

namespace keyring {

namespace {
constexpr std::string_view kLocalSeedLogTarget = "quelm_keyring::local_seed";
}  // namespace

KeyringResult<LocalSeed> load_local_seed(const LocalSeedConfig& config) {
    if (config.pqc_key_id.has_value() != config.pqc_key_path.has_value())
        return keyring_failure(
            KeyringError::InvalidKey{"pqc_key_id and pqc_key_path must both be set or both omitted"});
    const std::string seed_path = common::utf8::to_valid(config.key_path.native());
    LocalSeed out;
    {
        std::array<std::uint8_t, detail::kSeedFileSize> seed{};
        crypto::WipeOnExit wipe{std::span<std::uint8_t>(seed)};
        if (auto read = detail::read_seed_file(config.key_path, seed); !read) {
            if (!read.error().cause.empty())
                return keyring_failure(KeyringError::OperationFailed{
                    fmt::format("reading Ed25519 local seed from {}: {}", seed_path, read.error().cause)});
            // A file of another length is not read: its length is the one the import would name.
            return keyring_failure(KeyringError::InvalidKey{
                fmt::format("Ed25519 key must be {} bytes, got {} bytes", detail::kSeedFileSize, read.error().length)});
        }
        auto classical = Ed25519SoftwareSigner::import_key(seed, config.key_id);
        if (!classical) return tl::unexpected(std::move(classical.error()));
        out.classical = std::move(*classical);
    }
    VLOG_INFO(kLocalSeedLogTarget, {{"key_id", config.key_id}, {"seed_path", seed_path}},
              "load_local_seed: classical Ed25519 local identity loaded");
    if (config.pqc_key_id) {
        const std::string pqc_seed_path = common::utf8::to_valid(config.pqc_key_path->native());
        auto pqc = MlDsa65SoftwareSigner::load_seed_file(*config.pqc_key_path, *config.pqc_key_id);
        if (!pqc) return tl::unexpected(std::move(pqc.error()));
        out.pqc = std::make_shared<const MlDsa65SoftwareSigner>(std::move(*pqc));
        VLOG_INFO(kLocalSeedLogTarget, {{"pqc_key_id", *config.pqc_key_id}, {"pqc_seed_path", pqc_seed_path}},
                  "load_local_seed: PQC ML-DSA-65 local identity loaded");
    }
    return out;
}

}  // namespace keyring
