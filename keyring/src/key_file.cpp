/*
 * Keeps key and seed files on disk. Writing puts the bytes in a temporary file beside the target,
 * syncs it and only then gives it the final name, so a reader never finds a half-written key under
 * that name. Reading opens files under the private_secret owner rule; read_key_file accepts
 * content of any length and treats a missing file as a normal answer, while read_seed_file demands
 * exactly kSeedFileSize bytes. Aliases should pass check_alias before they become part of a path.
 */
#include "keyring/key_file.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/owner_file.hpp"
#include "crypto/primitives.hpp"

namespace keyring::detail {

namespace {

// Call this right after the failed system call, since later calls may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Sole owner of a descriptor, not copyable because two owners would close it twice. A negative
// value means none.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

tl::expected<void, std::error_code> write_all(int fd, ByteView bytes) {
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 20 of 32 are accepted, the next round sends the
    // remaining 12 from offset 20.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes the new directory entry durable.
void sync_directory(const std::filesystem::path& dir) {
    // A path without a directory part has an empty parent, which stands for the current directory.
    // Failures here are not reported; the file already has its final name.
    FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

KeyringResult<void> check_alias(std::string_view alias) {
    // A '/' or ".." could lead out of the key directory, and a NUL would cut the path short in
    // system calls. The message prints the alias escaped, so control characters show.
    if (alias.empty() || alias == "." || alias == ".." || alias.find('/') != std::string_view::npos ||
        alias.find('\0') != std::string_view::npos) {
        return keyring_failure(KeyringError::InvalidConfig{
            fmt::format("key alias must be a plain file name (non-empty, no '/'), got {:?}", alias)});
    }
    return {};
}

KeyringResult<void> create_key_directory(const std::filesystem::path& dir, std::string_view log_target) {
    if (dir.empty()) return {};
    auto made = common::create_private_directories(dir);
    if (made) return {};
    auto text = fmt::format("Failed to create key directory: {}", made.error().message());
    VLOG_ERROR(log_target, "{}", text);
    return keyring_failure(KeyringError::StorageFailed{std::move(text)});
}

tl::expected<void, std::error_code> write_key_file(const std::filesystem::path& path, ByteView bytes, WriteMode mode) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temp = path;
        // The process id separates processes and the counter separates threads. The suffix is
        // added to the full path, so the file lies in the target's directory, as link and rename
        // need a single file system.
        temp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
        // O_EXCL refuses a name already in use; EEXIST then moves on to the next counter value,
        // and other errors end the attempt.
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw_fd < 0 && errno != EEXIST) return tl::unexpected(last_error());
    }
    if (raw_fd < 0) return tl::unexpected(std::make_error_code(std::errc::file_exists));
    FileDescriptor fd(raw_fd);

    auto remove_temp = [&] { ::unlink(temp.c_str()); };
    if (auto written = write_all(fd.get(), bytes); !written) {
        remove_temp();
        return written;
    }
    // Syncing before naming keeps a crash from leaving the final name on missing data. release()
    // hands the descriptor over so the destructor won't close it again; if fsync fails, close is
    // skipped and the destructor does it.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        auto error = last_error();
        remove_temp();
        return tl::unexpected(error);
    }
    if (mode == WriteMode::create_new) {
        // link fails with EEXIST when the target exists, so create_new never replaces a key, even
        // if two processes race. The error is saved before unlink can change errno; on success the
        // data stays reachable through the target name.
        const int linked = ::link(temp.c_str(), path.c_str());
        auto error = last_error();
        remove_temp();
        if (linked != 0) return tl::unexpected(error);
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto error = last_error();
        remove_temp();
        return tl::unexpected(error);
    }
    sync_directory(path.parent_path());
    return {};
}

tl::expected<std::optional<Bytes>, common::OwnerFileError> read_key_file(const std::filesystem::path& path) {
    auto fd = common::open_owner_file(path, O_RDONLY, common::OwnerFileRule::private_secret);
    if (!fd) {
        // A missing file gives an empty optional, not an error; an existing empty file gives an
        // optional holding zero bytes.
        if (fd.error().missing()) return std::optional<Bytes>{};
        return tl::unexpected(std::move(fd).error());
    }
    Bytes content;
    struct stat info {};
    // Just a size hint, so a failed fstat is ignored. With enough room reserved, the vector
    // doesn't reallocate and leave key bytes behind in freed memory.
    if (::fstat(fd->get(), &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before the wipes and the formatting, which could change it.
            const int error = errno;
            crypto::secure_wipe(content);
            crypto::secure_wipe(buffer);
            return tl::unexpected(common::OwnerFileError(common::OwnerFileError::Io{
                error, fmt::format("read {}: {}", path.native(), std::generic_category().message(error))}));
        }
        if (n == 0) break;
        content.insert(content.end(), buffer, buffer + n);
    }
    crypto::secure_wipe(buffer);
    return std::optional<Bytes>(std::move(content));
}

tl::expected<void, SeedFileFailure> read_seed_file(const std::filesystem::path& path,
                                                   std::span<std::uint8_t, kSeedFileSize> seed) {
    auto os_failure = [](int error) { return tl::unexpected(SeedFileFailure{std::generic_category().message(error), 0}); };
    // c_str() would end at the NUL and name a different file.
    if (path.native().find('\0') != std::string::npos) return os_failure(EINVAL);
    auto fd = common::open_owner_file(path, O_RDONLY, common::OwnerFileRule::private_secret);
    if (!fd) {
        if (const auto* io = fd.error().get_if<common::OwnerFileError::Io>()) return os_failure(io->os_error);
        return tl::unexpected(SeedFileFailure{fd.error().message(), 0});
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return os_failure(errno);
    // A wrong size is reported as empty text plus the actual size, so a 33-byte file gives 33; the
    // other failures carry text and size 0.
    if (static_cast<std::uint64_t>(info.st_size) != kSeedFileSize)
        return tl::unexpected(SeedFileFailure{{}, static_cast<std::uint64_t>(info.st_size)});
    std::size_t total = 0;
    while (total < kSeedFileSize) {
        const ssize_t n = ::read(fd->get(), seed.data() + total, kSeedFileSize - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;  // shortened meanwhile
        total += static_cast<std::size_t>(n);
    }
    // The file can shrink after fstat, so the bytes really read are counted again. seed is
    // complete only on success.
    if (total != kSeedFileSize) return tl::unexpected(SeedFileFailure{{}, total});
    return {};
}

}  // namespace keyring::detail
