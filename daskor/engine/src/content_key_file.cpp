/*
 * Finds the content key file and loads its key, making the file on first use. The file is read
 * first; only when there is none are random bytes drawn, written in create-new mode and read back,
 * so the key returned is the one on disk even if another caller made the file in between. Failures
 * become Backend errors that name the path.
 */
#include "content_key_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "crypto/primitives.hpp"
#include "keyring/key_file.hpp"
#include "keyring/platform/factory.hpp"

namespace daskor::engine {

namespace {

constexpr std::string_view kContentKeyLogTarget = "daskor::engine";

BlobStorageError refusal(const std::filesystem::path& path, std::string_view reason) {
  return BlobStorageError::Backend{fmt::format("content key file {}: {}", path.native(), reason)};
}

// The key in an existing file; nullopt when there is none.
common::Result<std::optional<store::ContentKeyEncryptionKey>, BlobStorageError> read_existing(
    const std::filesystem::path& path) {
  auto content = keyring::detail::read_key_file(path);
  if (!content) return common::make_unexpected(refusal(path, content.error().message()));
  if (!*content) return std::optional<store::ContentKeyEncryptionKey>();
  // Wipes the buffer on each return below, the wrong-size refusal included.
  const crypto::WipeOnExit wipe(**content);
  // Must come before the span is built: a fixed-size span over another length is undefined
  // behaviour.
  if ((*content)->size() != store::ContentSecret::kSize)
    return common::make_unexpected(refusal(path, fmt::format("holds {} bytes, expected 32", (*content)->size())));
  return std::optional<store::ContentKeyEncryptionKey>(store::ContentKeyEncryptionKey{
      store::ContentSecret(std::span<const std::uint8_t, store::ContentSecret::kSize>(**content)), path.native()});
}

}  // namespace

std::filesystem::path content_key_file_path(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) return *configured;
  // The copy into a string supplies the terminating NUL that getenv needs and a string_view does
  // not promise.
  const char* variable = std::getenv(std::string(kContentKeyFileVariable).c_str());
  if (variable != nullptr && *variable != '\0' && common::utf8::is_valid(variable)) return variable;
  return keyring::default_key_dir() / kContentKeyFileName;
}

common::Result<store::ContentKeyEncryptionKey, BlobStorageError> load_or_create_content_key_file(
    const std::filesystem::path& path) {
  auto existing = read_existing(path);
  if (!existing) return common::make_unexpected(std::move(existing).error());
  if (*existing) return std::move(**existing);

  if (auto made = keyring::detail::create_key_directory(path.parent_path(), kContentKeyLogTarget); !made)
    return common::make_unexpected(refusal(path, made.error().message()));
  auto drawn = crypto::random_bytes(store::ContentSecret::kSize);
  if (!drawn) return common::make_unexpected(refusal(path, fmt::format("rng: {}", drawn.error().message())));
  const crypto::WipeOnExit wipe(*drawn);
  auto written = keyring::detail::write_key_file(path, *drawn, keyring::detail::WriteMode::create_new);
  // file_exists means another caller's file appeared after the first read; the bytes drawn here
  // are dropped and that file's key is used.
  if (!written && written.error() != std::errc::file_exists)
    return common::make_unexpected(refusal(path, written.error().message()));
  // Written here, or by whoever was first: the file now holds the key.
  auto stored = read_existing(path);
  if (!stored) return common::make_unexpected(std::move(stored).error());
  // Reached when the file is gone again by this read; the drawn key is not returned, since no file
  // would hold it.
  if (!*stored) return common::make_unexpected(refusal(path, "vanished after it was created"));
  return std::move(**stored);
}

}  // namespace daskor::engine
