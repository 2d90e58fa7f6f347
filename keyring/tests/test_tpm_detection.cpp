/*
 * Checks TPM detection and context creation against a fake device tree. The fixture points the
 * path settings into a temporary directory, so a device node is just a file and the sysfs
 * description is text the test writes. Detection cases arrange files, start a log capture, call
 * the function and compare both the result and the captured events. Context cases go through
 * create_tpm_context, first with plain files that cannot answer as a TPM, then with a simulator
 * where one is available.
 */
#include <gmock/gmock.h>

#include "common/log.hpp"
#include "keyring/platform/tpm/detection.hpp"
#include "keyring_test_support.hpp"

namespace keyring {
namespace tpm_detection_test {

using common::log::Level;
using testing::TempDir;

// Keep this equal to the target detection logs under. After a mismatch the positive log checks
// would fail, but the negative check on "discrete" would hold whatever was logged.
constexpr std::string_view kDetectionTarget = "quelm_keyring::platform::tpm::detection";

class TpmDetectionTest : public ::testing::Test {
protected:
    // Replacing the default paths keeps these cases independent of a real TPM in the machine that
    // runs them.
    TpmDetectionTest() {
        settings_.tpm0 = dir_.path() / "dev" / "tpm0";
        settings_.tpmrm0 = dir_.path() / "dev" / "tpmrm0";
        settings_.sysfs_tpm0 = dir_.path() / "sys" / "tpm0";
    }
    // An empty file is enough to count as a node: the cases below get present == true from it.
    void add_node(const std::filesystem::path& node) { testing::write_file(node, ""); }
    void describe(std::string_view text) { testing::write_file(settings_.sysfs_tpm0 / "device" / "description", text); }

    TempDir dir_;
    TpmSettings settings_;
};

TEST(TpmSettingsTest, DefaultsAreTheKernelsPaths) {
    const TpmSettings settings;
    EXPECT_EQ(settings.tpm0, "/dev/tpm0");
    EXPECT_EQ(settings.tpmrm0, "/dev/tpmrm0");
    EXPECT_EQ(settings.sysfs_tpm0, "/sys/class/tpm/tpm0");
    EXPECT_TRUE(settings.tcti.empty());
}

TEST_F(TpmDetectionTest, NoNodeMeansNoTpmAndNoSysfsRead) {
    describe("Infineon");  // would make it discrete if it were read
    common::log::ScopedCapture capture;
    const TpmDetection detection = detect_tpm(settings_);
    EXPECT_FALSE(detection.present);
    EXPECT_FALSE(detection.is_discrete);
    // The expected text names the default paths although settings_ points elsewhere, so the
    // message is fixed and not built from the settings.
    EXPECT_TRUE(
        capture.contains(Level::Debug, kDetectionTarget, "TPM: no device nodes found (/dev/tpm0, /dev/tpmrm0)"));
    EXPECT_FALSE(capture.contains(Level::Info, kDetectionTarget, "discrete"));
}

TEST_F(TpmDetectionTest, ReportsWhichNodesExist) {
    add_node(settings_.tpmrm0);
    common::log::ScopedCapture capture;
    EXPECT_TRUE(detect_tpm(settings_).present);
    const auto events = capture.events();
    auto detected = std::find_if(events.begin(), events.end(),
                                 [](const auto& e) { return e.message == "TPM: device nodes detected"; });
    // Has to be an ASSERT, because the next lines dereference the iterator.
    ASSERT_NE(detected, events.end());
    EXPECT_EQ(*detected->field("tpm0"), "false");
    EXPECT_EQ(*detected->field("tpmrm0"), "true");
}

TEST_F(TpmDetectionTest, DiscreteVendorsInTheDescription) {
    add_node(settings_.tpm0);
    // The first row has upper case, leading spaces and a newline, so matching must ignore case and
    // surrounding whitespace. The last two rows carry a description that names no discrete vendor
    // and must fall to the firmware default.
    const struct {
        const char* description;
        bool discrete;
    } cases[] = {
        {"  INFINEON SLB 9670 TPM2.0\n", true},
        {"Nuvoton NPCT75x", true},
        {"STMicroelectronics ST33", true},
        {"Atmel AT97SC3205", true},
        {"AMD fTPM", false},
        {"Intel PTT firmware TPM", false},
    };
    for (const auto& c : cases) {
        describe(c.description);
        common::log::ScopedCapture capture;
        const TpmDetection detection = detect_tpm(settings_);
        EXPECT_TRUE(detection.present);
        EXPECT_EQ(detection.is_discrete, c.discrete) << c.description;
        if (c.discrete) {
            // The log carries the description as read_tpm_description returns it. For the first
            // row that is the text without its outer spaces and newline, so c.description itself
            // would not match.
            const std::string trimmed = read_tpm_description(settings_).value();
            EXPECT_TRUE(
                capture.contains(Level::Info, kDetectionTarget, "TPM: detected discrete TPM (" + trimmed + ")"));
        } else {
            EXPECT_TRUE(
                capture.contains(Level::Debug, kDetectionTarget, "TPM: assuming firmware TPM (conservative default)"));
        }
    }
}

TEST_F(TpmDetectionTest, DescriptionFallsBackToTheVersion) {
    // The order of steps shows the precedence: with no files there is no description, "2\n" in the
    // version file gives "TPM 2", and a description written later wins although the version file
    // is still there.
    EXPECT_EQ(read_tpm_description(settings_), std::nullopt);
    testing::write_file(settings_.sysfs_tpm0 / "tpm_version_major", "2\n");
    EXPECT_EQ(read_tpm_description(settings_), "TPM 2");
    add_node(settings_.tpm0);
    EXPECT_FALSE(detect_tpm(settings_).is_discrete);
    describe(" Infineon \n");
    EXPECT_EQ(read_tpm_description(settings_), "Infineon");
}

TEST_F(TpmDetectionTest, ContextPrefersTheResourceManager) {
    const struct {
        bool tpm0;
        bool tpmrm0;
        std::filesystem::path expected;
    } cases[] = {
        {true, true, settings_.tpmrm0},
        {false, true, settings_.tpmrm0},
        {true, false, settings_.tpm0},
        {false, false, settings_.tpm0},  // used without checking it exists
    };
    for (const auto& c : cases) {
        // Earlier rows leave their nodes behind, so both are cleared first. Removing a path that
        // does not exist returns false and does not throw, which covers the first pass.
        std::filesystem::remove(settings_.tpm0);
        std::filesystem::remove(settings_.tpmrm0);
        if (c.tpm0) add_node(settings_.tpm0);
        if (c.tpmrm0) add_node(settings_.tpmrm0);
        common::log::ScopedCapture capture;
        auto context = create_tpm_context(settings_);  // plain files: the device TCTI cannot talk to them
        ASSERT_FALSE(context);
        EXPECT_TRUE(capture.contains(Level::Debug, kDetectionTarget, "TPM: using device " + c.expected.native()));
        EXPECT_THAT(context.error().message(),
                    ::testing::StartsWith("Hardware security error: Failed to create TPM context: "));
        EXPECT_TRUE(capture.contains(Level::Error, kDetectionTarget, "TPM: failed to create context: "));
    }
}

TEST_F(TpmDetectionTest, ContextOnTheSimulator) {
    SKIP_WITHOUT_TPM_SIMULATOR();
    // Must follow the skip: the dereference relies on a simulator TCTI being configured.
    settings_.tcti = *testing::simulator_tcti();
    auto first = create_tpm_context(settings_);
    ASSERT_TRUE(first) << first.error().message();
    auto second = create_tpm_context(settings_);
    ASSERT_TRUE(second) << "every call opens a connection of its own";
    EXPECT_NE(first->esys(), second->esys());
    // A move has to empty its source, so that a single object holds the ESYS_CONTEXT. The result
    // first still contains a TpmContext afterwards, but its pointer is null.
    TpmContext moved = std::move(*first);
    EXPECT_NE(moved.esys(), nullptr);
    EXPECT_EQ(first->esys(), nullptr);
}

}  // namespace tpm_detection_test
}  // namespace keyring
