/*
 * Checks how a signer is chosen from the environment and the TPM settings, and where its key ends
 * up. The first tests cover the key directory alone; the fixture then points that directory and
 * the TPM node paths into temporary folders, so the presence or absence of a TPM is staged by each
 * test. Results are judged by the signer's descriptor, by the files on disk and by captured log
 * events, whose order is part of what is pinned. Environment variables and the working directory
 * belong to the whole process, so these tests must not run in parallel threads of one process.
 */
#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"
#include "keyring/platform/factory.hpp"
#include "keyring_test_support.hpp"

namespace keyring {
namespace factory_test {

using common::log::Level;
using testing::TempDir;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // An empty optional means the variable did not exist, so it is removed again, not set to "".
    // The two states differ for the code under test: an empty QUELM_DATA_DIR selects the working
    // directory, an unset one moves on to the next source.
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, std::optional<std::string> value) {
        // Only the first call for a name records the old value. The fixture sets QUELM_DATA_DIR
        // and a test may set it again; without this check the fixture's value would be restored in
        // place of the one from before the test.
        if (saved_.find(name) == saved_.end()) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    // Value before the first change, by variable name; nullopt stands for a variable that was not
    // set.
    std::map<std::string, std::optional<std::string>> saved_;
};

// The order is QUELM_DATA_DIR, then XDG_DATA_HOME, then HOME. The first is used as it stands, with
// nothing appended, unless it is not valid UTF-8; the second counts only when absolute and gains
// "/pellory"; the third gains "/.local/share/pellory". So "relative/path" with HOME "/home/u"
// gives "/home/u/.local/share/pellory".
TEST(DefaultKeyDirTest, FollowsTheEnvironment) {
    const struct {
        std::optional<std::string> data_dir;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::filesystem::path expected;
    } cases[] = {
        {"/srv/k", "/x", "/home/u", "/srv/k"},
        {std::nullopt, "relative/path", "/home/u", "/home/u/.local/share/pellory"},
        {std::nullopt, "/x", "/home/u", "/x/pellory"},
        {"", "/x", "/home/u", ""},                  // verbatim: the working directory
        {"keys", "/x", "/home/u", "keys"},          // a relative value too
        {"/k\xff", "/x", "/home/u", "/x/pellory"},  // not UTF-8
        {std::nullopt, std::nullopt, "/home/v", "/home/v/.local/share/pellory"},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so one row's variables are put back before the next row starts.
        ScopedEnv env;
        env.set("QUELM_DATA_DIR", c.data_dir);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(default_key_dir(), c.expected) << c.data_dir.value_or("-") << " " << c.xdg.value_or("-");
    }
}

// An empty HOME counts as missing here, unlike an empty QUELM_DATA_DIR. The expected path depends
// on the account running the test, so it is worked out from the same password entry, with "." when
// that entry names no directory.
TEST(DefaultKeyDirTest, WithoutHomeUsesThePasswordDatabase) {
    ScopedEnv env;
    env.set("QUELM_DATA_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
        EXPECT_EQ(default_key_dir(), ".");
    } else {
        EXPECT_EQ(default_key_dir(), std::filesystem::path(entry->pw_dir) / ".local/share/pellory");
    }
}

class FactoryTest : public ::testing::Test {
protected:
    // The "keys" folder is named but not created, which lets a test tell from its existence
    // whether anything was written. The node paths lie in an empty temporary folder, so no TPM is
    // found until a test adds one.
    FactoryTest() {
        env_.set("QUELM_DATA_DIR", (data_.path() / "keys").native());
        settings_.tpm0 = nodes_.path() / "tpm0";
        settings_.tpmrm0 = nodes_.path() / "tpmrm0";
        settings_.sysfs_tpm0 = nodes_.path() / "sys";
    }
    // A device node with nothing behind it: the TPM cannot come up.
    void add_dead_node() {
        testing::write_file(settings_.tpmrm0, "");
        settings_.tcti = "device:" + settings_.tpmrm0.native();
    }
    // rfind with position 0 matches only at the start of the target, so this keeps events whose
    // target begins with the prefix, in the order they were logged.
    std::vector<std::string> messages(const common::log::ScopedCapture& capture, std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& event : capture.events()) {
            if (event.target.rfind(prefix, 0) == 0) out.push_back(event.message);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the temporary folders are removed before the
    // environment is put back.
    ScopedEnv env_;
    TempDir data_;
    TempDir nodes_;
    TpmSettings settings_;
};

TEST_F(FactoryTest, NoNodeGivesTheSoftwareSignerInTheDataDirectory) {
    common::log::ScopedCapture capture;
    auto signer = create_platform_signer("node", settings_);
    ASSERT_TRUE(signer) << signer.error().message();
    const auto key_file = data_.path() / "keys" / "node.p256.key";
    EXPECT_EQ((*signer)->storage_descriptor(), StorageDescriptor{storage::SoftwareFile{key_file}});
    EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].target, "quelm_keyring");
    EXPECT_EQ(events[0].message, "Platform signer: detected capabilities");
    EXPECT_EQ(*events[0].field("hardware_type"), "SoftwareOnly");
    EXPECT_EQ(*events[0].field("has_hardware"), "false");
    // Nothing for an operator to do about a machine without a TPM: said, not warned.
    EXPECT_TRUE(capture.contains(Level::Info, "quelm_keyring",
                                 "Platform signer: no hardware available, using software signer."));
    EXPECT_EQ(capture.count(Level::Warn), 0u);
    // No event from the factory target means the hardware path was not entered at all, in contrast
    // to the dead TPM case, which logs its way through it.
    EXPECT_TRUE(messages(capture, "quelm_keyring::platform::factory").empty());

    // The second signer must load the file the first one made; a freshly generated key would give
    // another public key.
    auto again = create_platform_signer("node", settings_);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->public_key().value(), (*signer)->public_key().value());
}

TEST_F(FactoryTest, EmptyDataDirectoryPutsTheKeyInTheWorkingDirectory) {
    env_.set("QUELM_DATA_DIR", "");
    const auto previous = std::filesystem::current_path();
    // The working directory is restored straight after the call and before the first ASSERT, which
    // would leave the test early and keep later tests in a folder that is about to be deleted.
    std::filesystem::current_path(data_.path());
    auto signer = create_platform_signer("node", settings_);
    std::filesystem::current_path(previous);
    ASSERT_TRUE(signer) << signer.error().message();
    // The descriptor keeps the path relative, just as it was formed from the empty directory, so
    // the file itself is looked up through the absolute path below.
    EXPECT_EQ((*signer)->storage_descriptor(), StorageDescriptor{storage::SoftwareFile{"node.p256.key"}});
    struct stat info {};
    ASSERT_EQ(::stat((data_.path() / "node.p256.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FactoryTest, DeadTpmFallsBackToSoftware) {
    add_dead_node();
    // Presence looks at the node and not at whether a TPM answers, which is why creation can still
    // fail after this succeeds.
    EXPECT_TRUE(tpm_device_present(settings_)) << "present even when unusable";
    common::log::ScopedCapture capture;
    auto signer = create_platform_signer("node", settings_);
    ASSERT_TRUE(signer) << signer.error().message();
    EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
    EXPECT_TRUE(capture.contains(Level::Warn, "quelm_keyring::platform::factory",
                                 "TPM initialization failed (Hardware security error: Failed to create TPM context: "));
    // ElementsAre allows no extra, missing or reordered message: the failed attempt must be logged
    // before the fallback, and the descriptor last.
    EXPECT_THAT(
        messages(capture, "quelm_keyring::platform::factory"),
        ::testing::ElementsAre("create_hardware_signer: starting", ::testing::StartsWith("TPM initialization failed ("),
                               "Using software signer (no hardware security module)",
                               "create_hardware_signer: storage descriptor declared"));
    const auto events = capture.events();
    const auto& declared = events.back();
    EXPECT_EQ(declared.message, "create_hardware_signer: storage descriptor declared");
    EXPECT_EQ(*declared.field("is_hardware_backed"), "false");
    // The optional path is logged in the form Some("..."), with the quotes as part of the field's
    // text.
    EXPECT_EQ(*declared.field("disk_path"),
              fmt::format("Some(\"{}\")", (data_.path() / "keys" / "node.p256.key").native()));
}

// The two failures have different texts. Without a node the requirement is refused at once; with a
// dead node the TPM is tried, and its failure must not turn into a software key. In both cases the
// "keys" folder must stay absent.
TEST_F(FactoryTest, RequiredHardwareThatIsMissingOrDead) {
    auto missing = create_hardware_signer("node", true, settings_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Hardware not available: Hardware security module required but not available");
    EXPECT_FALSE(std::filesystem::exists(data_.path() / "keys")) << "no file is made";

    add_dead_node();
    auto dead = create_hardware_signer("node", true, settings_);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().message(), "Hardware not available: No hardware security module available on this platform");
    EXPECT_FALSE(std::filesystem::exists(data_.path() / "keys"));

    // The software factory refuses the requirement itself, so calling it directly does not get
    // round the rule.
    auto software = create_software_signer("node", true);
    ASSERT_FALSE(software);
    EXPECT_EQ(software.error().kind(), KeyringError::Kind::HardwareNotAvailable);
}

TEST_F(FactoryTest, WorkingTpmGivesTheTpmSignerWithAKeptKey) {
    SKIP_WITHOUT_TPM_SIMULATOR();
    // Replaces the fixture's settings as a whole, so the node paths from the constructor no longer
    // apply.
    settings_ = testing::simulator_settings(nodes_.path());
    common::log::ScopedCapture capture;
    auto signer = create_platform_signer("node", settings_);
    ASSERT_TRUE(signer) << signer.error().message();
    EXPECT_EQ((*signer)->hardware_type(), HardwareType::TpmFirmware);
    EXPECT_THAT(messages(capture, "quelm_keyring::platform::factory"),
                ::testing::ElementsAre("create_hardware_signer: starting", "Using TPM signer for hardware security",
                                       "create_hardware_signer: storage descriptor declared"));
    EXPECT_TRUE(
        capture.contains(Level::Info, "quelm_keyring", "Platform signer: attempting hardware signer (alias=node)"));
    EXPECT_EQ(*capture.events().back().field("is_hardware_backed"), "true");

    const Bytes public_key = (*signer)->public_key().value();
    const auto blob = data_.path() / "keys" / "node.tpm.key";
    // Built as a StorageDescriptor first, so that both sides of the comparison have the same type.
    const StorageDescriptor expected = storage::Hardware{HardwareType::TpmFirmware, blob};
    EXPECT_EQ((*signer)->storage_descriptor(), expected);
    // The first signer is destroyed before the second is made, as in a real restart, so the key
    // has to come back from what was kept and not from a live object.
    signer->reset();
    auto restarted = create_platform_signer("node", settings_);
    ASSERT_TRUE(restarted);
    EXPECT_EQ((*restarted)->public_key().value(), public_key) << "the deployment keeps its identity across restarts";
}

}  // namespace factory_test
}  // namespace keyring
