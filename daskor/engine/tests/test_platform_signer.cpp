// The platform signer's bring-up: attempts, retry pauses and their events,
// the bootstrap lock around them, and the events about where the key lives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "daskor/engine/platform_signer.hpp"
#include "engine_test_support.hpp"

namespace platform_signer_test {

using common::log::Level;
using daskor::engine::initialise_platform_signer;
using daskor::engine::SharedSigner;
using engine_test::TempDir;
using namespace std::chrono_literals;

// A factory that fails `failures` times, then succeeds; it remembers the key
// ids it was asked for.
struct FlakyFactory {
  // Zero never fails. A number above the attempts allowed, such as the 100 used below, never
  // succeeds.
  int failures = 0;
  std::vector<std::string> asked;
  keyring::KeyringResult<SharedSigner> operator()(const std::string& key_id) {
    // Recorded before the outcome is chosen, so the size is the number of the current attempt,
    // counted from 1. With failures = 2, calls 1 and 2 fail as "attempt 1" and "attempt 2", and
    // call 3 returns a signer.
    asked.push_back(key_id);
    if (static_cast<int>(asked.size()) <= failures)
      return keyring::keyring_failure(keyring::KeyringError::HardwareError{"attempt " + std::to_string(asked.size())});
    return engine_test::memory_signer(key_id);
  }
};

// Each test gets its own directory, and so its own lock file. Pauses are noted in sleeps_ instead
// of slept, which keeps the tests fast and lets them compare exact lengths.
class SignerRetries : public ::testing::Test {
 protected:
  // The factory is wrapped in a lambda that holds a reference, so the calls land in the caller's
  // object and its `asked` list can be read afterwards.
  auto run(FlakyFactory& factory) {
    return initialise_platform_signer(
        "deploy-key", dir_.path() / "bootstrap.lock", [&](const std::string& id) { return factory(id); },
        [&](std::chrono::milliseconds d) { sleeps_.push_back(d); });
  }
  // The pointers lead into `events`, so the caller has to keep that vector alive while using them.
  // Debug events and those of other targets are left out.
  std::vector<const common::log::Event*> retry_events(const std::vector<common::log::Event>& events) {
    std::vector<const common::log::Event*> out;
    for (const auto& e : events)
      if (e.target == "daskor::ffi::python" && e.level != Level::Debug) out.push_back(&e);
    return out;
  }
  TempDir dir_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Success at the first attempt leaves neither a pause nor a retry event; the recovery message is
// for runs that failed before.
TEST_F(SignerRetries, FirstAttemptSucceedsQuietly) {
  common::log::ScopedCapture capture("info");
  FlakyFactory factory;
  auto signer = run(factory);
  ASSERT_TRUE(signer);
  EXPECT_EQ((*signer)->alias(), "deploy-key");
  EXPECT_EQ(factory.asked, std::vector<std::string>{"deploy-key"});
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(retry_events(capture.events()).empty());
}

TEST_F(SignerRetries, TwoFailuresThenSuccess) {
  common::log::ScopedCapture capture("info");
  FlakyFactory factory{.failures = 2};
  auto signer = run(factory);
  ASSERT_TRUE(signer);
  // One pause per failed attempt that is followed by another: 200 ms after the first, 500 ms after
  // the second.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{200ms, 500ms}));
  // Kept in a variable because retry_events returns pointers into it; a temporary would be gone by
  // the next line.
  const auto all = capture.events();
  const auto events = retry_events(all);
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]->level, Level::Warn);
    EXPECT_EQ(events[i]->message, "daskor: signer init transient failure, retrying");
    EXPECT_EQ(*events[i]->field("attempt"), std::to_string(i + 1));
    EXPECT_EQ(*events[i]->field("error"), "Hardware security error: attempt " + std::to_string(i + 1));
  }
  EXPECT_EQ(events[2]->level, Level::Info);
  EXPECT_EQ(events[2]->message, "daskor: signer recovered after retry");
  // The number of the attempt that succeeded, not of the failures before it.
  EXPECT_EQ(*events[2]->field("attempt"), "3");
}

// The factory would fail 100 times, so the end after four is the bring-up's own limit. Between
// four attempts lie three pauses and three warnings; the last failure is returned as the error
// without a warning or a pause.
TEST_F(SignerRetries, FourFailuresReportTheLast) {
  common::log::ScopedCapture capture("info");
  FlakyFactory factory{.failures = 100};
  auto signer = run(factory);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().message(), "quelm-keyring: Hardware security error: attempt 4");
  EXPECT_EQ(factory.asked.size(), 4u);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{200ms, 500ms, 1000ms}));
  EXPECT_EQ(capture.count(Level::Warn, "daskor::ffi::python"), 3u);
  EXPECT_EQ(capture.count(Level::Info, "daskor::ffi::python"), 0u);
}

TEST_F(SignerRetries, LockIsHeldAcrossAttemptsAndReleasedAfter) {
  const auto path = dir_.path() / "bootstrap.lock";
  FlakyFactory flaky{.failures = 1};
  auto signer = initialise_platform_signer(
      "k", path,
      [&](const std::string& id) {
        // Another open of the same file must not get the lock while attempts run.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        // Checked at both attempts, the failing one and the one that succeeds, so a lock dropped
        // during the retry would be noticed.
        EXPECT_FALSE(free);
        return flaky(id);
      },
      [](std::chrono::milliseconds) {});
  ASSERT_TRUE(signer);
  // Opened without O_CREAT, so the lock file must still exist after the bring-up; only the lock on
  // it is given up.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(SignerRetries, RefusedLockEndsBeforeAnyAttempt) {
  const auto path = dir_.path() / "bootstrap.lock";
  // The path has to be the one run() builds. The link's target does not exist, and the link itself
  // is already reason to refuse.
  std::filesystem::create_symlink(dir_.path() / "x", path);
  FlakyFactory factory;
  auto signer = run(factory);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().message(),
            "bootstrap lock: " + path.string() + " is a symbolic link; refusing to follow it");
  // The lock comes first: without it the factory is not asked even once.
  EXPECT_TRUE(factory.asked.empty());
}

// The one flag sets two fields, hardware_backed and variant, so both are compared for each value.
TEST(SignerEvents, Initialised) {
  common::log::ScopedCapture capture("info");
  daskor::engine::log_signer_initialised("k", false);
  daskor::engine::log_signer_initialised("k", true);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "daskor: signer initialised");
  EXPECT_EQ(*events[0].field("signing_key_id"), "k");
  EXPECT_EQ(*events[0].field("hardware_backed"), "false");
  EXPECT_EQ(*events[0].field("variant"), "software");
  EXPECT_EQ(*events[1].field("hardware_backed"), "true");
  EXPECT_EQ(*events[1].field("variant"), "hardware");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. message_start is compared as a prefix only.
struct StorageCase {
  const char* name;
  keyring::StorageDescriptor storage;
  bool acknowledged;
  Level level;
  const char* message_start;
};

class StorageEvents : public ::testing::TestWithParam<StorageCase> {};

TEST_P(StorageEvents, OneEventPerKind) {
  const auto& c = GetParam();
  common::log::ScopedCapture capture("info");
  // A new flag for each case, since a flag already set would turn an expected warning into an
  // information event.
  std::atomic<bool> warned{false};
  daskor::engine::log_signer_storage("k", c.storage, c.acknowledged, warned);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, c.level);
  EXPECT_EQ(events[0].target, "daskor::ffi::python");
  EXPECT_TRUE(events[0].message.starts_with(c.message_start)) << events[0].message;
  EXPECT_EQ(*events[0].field("signing_key_id"), "k");
}

using keyring::storage::Hardware;
using keyring::storage::InMemory;
using keyring::storage::SoftwareFile;
using keyring::storage::SoftwareOsKeyring;

// Acknowledging turns the warnings for an ephemeral file and a user keyring into information. The
// in-memory row is acknowledged as well and still warns. A persistent file and a system keyring
// need no acknowledgement.
INSTANTIATE_TEST_SUITE_P(
    Table, StorageEvents,
    ::testing::Values(
        StorageCase{"hardware", Hardware{keyring::HardwareType::TpmDiscrete, std::nullopt}, false, Level::Info,
                    "daskor: signer storage = hardware"},
        StorageCase{"ephemeral_file", SoftwareFile{"/tmp/k.p256.key"}, false, Level::Warn,
                    "daskor: SoftwareSigner seed path looks ephemeral. "},
        StorageCase{"ephemeral_file_acknowledged", SoftwareFile{"/home/a/k.p256.key"}, true, Level::Info,
                    "daskor: signer storage = software_file"},
        StorageCase{"persistent_file", SoftwareFile{"/srv/quelm/k.p256.key"}, false, Level::Info,
                    "daskor: signer storage = software_file"},
        StorageCase{"user_keyring", SoftwareOsKeyring{"secret-service", keyring::KeyringScope::User}, false,
                    Level::Warn, "daskor: signer storage = OS keyring (USER scope). "},
        StorageCase{"user_keyring_acknowledged", SoftwareOsKeyring{"secret-service", keyring::KeyringScope::User}, true,
                    Level::Info, "daskor: signer storage = OS keyring"},
        StorageCase{"system_keyring", SoftwareOsKeyring{"secret-service", keyring::KeyringScope::System}, false,
                    Level::Info, "daskor: signer storage = OS keyring"},
        StorageCase{"in_memory", InMemory{}, true, Level::Warn,
                    "daskor: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment identity "
                    "churns on every restart. This signer variant is for dev/test only — production deployments "
                    "MUST use Hardware, SoftwareFile (persistent), or SoftwareOsKeyring (system scope)."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The engine's later opens in one process keep their keys where the first
// did: the operator is warned at the first and told at INFO after it.
TEST(StorageEvents, AWarningIsGivenOncePerFlag) {
  for (const keyring::StorageDescriptor& storage :
       {keyring::StorageDescriptor(SoftwareFile{"/tmp/k.p256.key"}),
        keyring::StorageDescriptor(SoftwareOsKeyring{"secret-service", keyring::KeyringScope::User})}) {
    common::log::ScopedCapture capture("info");
    // Declared outside the loop over the opens, because the shared flag is what limits the warning
    // to one. Each storage kind starts with a fresh flag and so warns once itself.
    std::atomic<bool> warned{false};
    for (int open = 0; open < 3; ++open) daskor::engine::log_signer_storage("k", storage, false, warned);
    std::vector<Level> levels;
    for (const auto& event : capture.events()) levels.push_back(event.level);
    EXPECT_THAT(levels, ::testing::ElementsAre(Level::Warn, Level::Info, Level::Info));
    // The later events carry the plain storage text, not the warning's text at a lower level.
    EXPECT_TRUE(capture.events()[1].message.starts_with("daskor: signer storage = ")) << capture.events()[1].message;
  }
}

// The table compares how messages start; this covers the end, where the operator is told what to
// do.
TEST(StorageEvents, EphemeralWarningEndsWithItsAdvice) {
  common::log::ScopedCapture capture("info");
  std::atomic<bool> warned{false};
  daskor::engine::log_signer_storage("k", SoftwareFile{"/var/tmp/k"}, false, warned);
  // Stops here unless there is exactly one event, as the next line indexes it.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.events()[0].message.ends_with(
      "Mount a persistent volume and set QUELM_DATA_DIR=<volume-mount-point>. Suppress this warning with "
      "DASKOR_KEYRING_PATH_OK=1 once you've verified the path is on persistent storage."));
}

TEST(StorageEvents, EphemeralPrefixes) {
  for (const char* path : {"/home/a", "/root/a", "/tmp/a", "/var/cache/a", "/var/tmp/a"})
    EXPECT_TRUE(daskor::engine::looks_ephemeral(path)) << path;
  // Near misses: "/tmpfs/a" merely shares letters with "/tmp/", "relative/tmp/a" has the directory
  // in the middle, and "/home" lacks the slash after it. "/var/lib/a" shows that not all of /var
  // counts.
  for (const char* path : {"/srv/a", "/var/lib/a", "/tmpfs/a", "relative/tmp/a", "/home"})
    EXPECT_FALSE(daskor::engine::looks_ephemeral(path)) << path;
}

}  // namespace platform_signer_test
