/*
 * Covers the two software signers: Ed25519, whose key is imported and lives in memory, and P-256,
 * whose key is kept in a file and made on first start. Published vectors fix the signatures, and
 * the remaining tests fix the file rules: owner-only permissions, no replacement of a file that
 * can't be used, and one agreed key when several starts race. The fixture hands out a key path
 * inside a temporary folder, so a test can plant something there before the signer is created. The
 * last test signs from many threads through shared pointers to const signers.
 */
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "keyring/software.hpp"
#include "keyring_test_support.hpp"

namespace keyring {
namespace software_signers_test {

using common::log::Level;
using testing::TempDir;

constexpr std::string_view kTarget = "quelm_keyring::software";

Bytes hex(std::string_view text) { return common::hex_decode(text).value(); }

// ---- Ed25519SoftwareSigner -----------------------------------------------------

TEST(Ed25519SoftwareSignerTest, ImportsAnRfc8032Seed) {
    // RFC 8032, section 7.1, test 1.
    auto signer = Ed25519SoftwareSigner::import_key(
        hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"), "vandrel");
    ASSERT_TRUE(signer);
    EXPECT_EQ((*signer)->public_key().value(), hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // The vector is for the empty message, so this also shows that signing nothing is allowed.
    EXPECT_EQ((*signer)->sign({}).value(), hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                               "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_EQ((*signer)->algorithm(), ClassicalSignatureAlgorithm::Ed25519);
    EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
    EXPECT_EQ((*signer)->storage_descriptor(), StorageDescriptor{storage::InMemory{}});
    EXPECT_EQ((*signer)->alias(), "vandrel");
}

TEST(Ed25519SoftwareSignerTest, RefusesKeysOfTheWrongLength) {
    // One byte short, one too long, and empty: the length must be exactly 32, and nothing is
    // padded or cut.
    for (std::size_t length : {31u, 33u, 0u}) {
        common::log::ScopedCapture capture;
        auto signer = Ed25519SoftwareSigner::import_key(Bytes(length, 1), "vandrel");
        ASSERT_FALSE(signer);
        EXPECT_EQ(signer.error().message(),
                  fmt::format("Invalid key: Ed25519 key must be 32 bytes, got {} bytes", length));
        const auto events = capture.events();
        // One refusal gives exactly one event, so the failure isn't logged twice on its way up.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, Level::Error);
        EXPECT_EQ(events[0].target, kTarget);
        EXPECT_EQ(events[0].message, "Ed25519SoftwareSigner: invalid key length (expected 32 bytes)");
        ASSERT_NE(events[0].field("key_len"), nullptr);
        EXPECT_EQ(*events[0].field("key_len"), std::to_string(length));
    }
}

TEST(Ed25519SoftwareSignerTest, KeyOperations) {
    common::log::ScopedCapture capture;
    // Moves the signer out of a temporary result. There is no check first, since 32 bytes is an
    // accepted length.
    auto signer = std::move(*Ed25519SoftwareSigner::import_key(Bytes(32, 9), "a"));
    EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Ed25519SoftwareSigner: NO HARDWARE BINDING"));
    EXPECT_EQ(capture.count(Level::Warn), 0u);
    EXPECT_TRUE(signer->key_exists("a").value());
    EXPECT_FALSE(signer->key_exists("b").value());
    EXPECT_EQ(signer->delete_key("b").error().message(), "Key not found: b");
    // Deleting succeeds for the signer's own alias but does not drop the key: the signature below
    // still works. Another alias is refused.
    ASSERT_TRUE(signer->delete_key("a"));
    EXPECT_TRUE(signer->sign(Bytes{1, 2}).has_value()) << "the key stays in memory";
    EXPECT_EQ(signer->generate_key({"a", true}).error().message(),
              "Hardware security error: Hardware required but Ed25519SoftwareSigner has no hardware support");
    // Without the hardware requirement the call succeeds, but it warns and points to import_key.
    ASSERT_TRUE(signer->generate_key({"a", false}));
    EXPECT_TRUE(capture.contains(Level::Warn, kTarget, "use import_key instead"));

    const auto record = std::get<SoftwareAttestation>(signer->attestation().value());
    EXPECT_EQ(record.key_derivation, "vandrel-issued");
    EXPECT_EQ(record.storage, "memory");
    EXPECT_EQ(record.security_warning,
              "SOFTWARE_ONLY: No hardware binding available. Private key can be extracted by attacker with system "
              "access.");
    // The nonce has no effect on a software attestation: an empty one and one of 20 bytes both
    // give the same record as no nonce.
    for (const Bytes& nonce : {Bytes{}, Bytes(20, 3)}) {
        EXPECT_EQ(signer->attestation_with_nonce(nonce).value(), signer->attestation().value());
    }
}

// ---- SoftwareSigner --------------------------------------------------------------

class SoftwareSignerTest : public ::testing::Test {
protected:
    // Two levels below the temporary folder and not created here, so the signer has to make the
    // parent as well.
    std::filesystem::path key_dir() const { return dir_.path() / "keys" / "nested"; }
    // Repeats the signer's naming rule, alias plus ".p256.key", so "node" gives "node.p256.key".
    // Tests that plant a file rely on the two staying the same.
    std::filesystem::path key_file(std::string_view alias = "node") const {
        return key_dir() / (std::string(alias) + ".p256.key");
    }
    // A failure is reported here with its message and comes back as null, so callers still need
    // ASSERT_TRUE before using the pointer. The conditional keeps error() from being called on a
    // success.
    std::unique_ptr<SoftwareSigner> make(std::string alias = "node") {
        auto signer = SoftwareSigner::create(std::move(alias), key_dir());
        EXPECT_TRUE(signer) << (signer ? "" : signer.error().message());
        return signer ? std::move(*signer) : nullptr;
    }

    TempDir dir_;
};

TEST_F(SoftwareSignerTest, FirstStartMakesTheKeyFileAndLaterStartsLoadIt) {
    common::log::ScopedCapture capture;
    auto first = make();
    ASSERT_TRUE(first);
    EXPECT_TRUE(capture.contains(Level::Info, kTarget, "SoftwareSigner: new key generated and saved to disk"));
    EXPECT_TRUE(capture.contains(Level::Info, kTarget, "SoftwareSigner: NO HARDWARE BINDING"));
    EXPECT_EQ(capture.count(Level::Warn), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file is the bare 32-byte private scalar, without header or encoding.
    EXPECT_EQ(info.st_size, 32);
    // The key file must be the single entry in the folder, so anything used while writing has to
    // be renamed or removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_dir()), {}), 1) << "no temporary file is left";
    EXPECT_EQ(first->storage_descriptor(), StorageDescriptor{storage::SoftwareFile{key_file()}});

    // Drops the events of the first start, so the "loaded" message below can only come from the
    // second.
    capture.sink().clear();
    auto second = make();
    ASSERT_TRUE(second);
    EXPECT_TRUE(capture.contains(Level::Info, kTarget, "SoftwareSigner: loaded existing key from disk"));
    EXPECT_EQ(second->public_key().value(), first->public_key().value());
}

// The key is planted before the signer is made, so creation has to load it. The chmod matters: a
// file that group or others can reach is refused before its content counts.
TEST_F(SoftwareSignerTest, SignsDeterministicallyPerRfc6979) {
    // RFC 6979, appendix A.2.5: P-256, SHA-256, message "sample".
    testing::write_file(key_file(),
                        std::string(reinterpret_cast<const char*>(
                                        hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721").data()),
                                    32));
    ::chmod(key_file().c_str(), 0600);
    auto signer = make();
    ASSERT_TRUE(signer);
    const Bytes public_key = signer->public_key().value();
    // Uncompressed point: the byte 04, then 32 bytes of x and 32 of y, 65 in all.
    EXPECT_EQ(public_key, hex("04"
                              "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                              "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"));
    const Bytes sample = testing::bytes_of("sample");
    const Bytes signature = signer->sign(sample).value();
    // The signature is r followed by s, 32 bytes each, without DER. This s lies in the upper half
    // of the range (it starts with f7), so a signer that normalised to low s would not match.
    EXPECT_EQ(signature, hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
                             "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"));
    EXPECT_EQ(signer->sign(sample).value(), signature);
    // A second implementation checks the result, so the signer isn't judged by its own code alone.
    EXPECT_TRUE(testing::openssl_p256_verify(public_key, sample, signature));
    EXPECT_TRUE(testing::openssl_p256_verify(public_key, {}, signer->sign({}).value()));
}

// A P-256 scalar must lie between 1 and n-1, so 32 zero bytes and 32 bytes of 0xFF fail although
// their length is right. The empty file matters most: treating it as "no key yet" would silently
// give the node a new identity.
TEST_F(SoftwareSignerTest, UnusableKeyFileIsRefusedAndKept) {
    const struct {
        const char* what;
        Bytes content;
    } cases[] = {
        {"empty", Bytes{}},
        {"33 bytes", Bytes(33, 1)},
        {"zero scalar", Bytes(32, 0)},
        {"scalar above n", Bytes(32, 0xFF)},
    };
    for (const auto& c : cases) {
        testing::write_file(key_file(), std::string(c.content.begin(), c.content.end()));
        common::log::ScopedCapture capture;
        auto signer = SoftwareSigner::create("node", key_dir());
        ASSERT_FALSE(signer) << c.what;
        EXPECT_EQ(signer.error().kind(), KeyringError::Kind::InvalidKey) << c.what;
        EXPECT_THAT(signer.error().message(), ::testing::HasSubstr(key_file().native())) << c.what;
        // A refused file may be the only copy of a key, so it must be neither rewritten nor
        // removed.
        EXPECT_EQ(testing::read_file(key_file()), c.content) << c.what << ": the file is left as it was";
        EXPECT_EQ(capture.count(Level::Error, kTarget), 1u) << c.what;
    }
}

// Something at the path that can't be read as a file is a StorageFailed error, kept apart from
// InvalidKey, which is for content that was read and found wrong.
TEST_F(SoftwareSignerTest, UnreadableKeyPathIsAStorageFailure) {
    std::filesystem::create_directories(key_file());  // a directory where the file should be
    auto signer = SoftwareSigner::create("node", key_dir());
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().kind(), KeyringError::Kind::StorageFailed);
    EXPECT_THAT(signer.error().message(), ::testing::StartsWith("Storage failed: Failed to read key file "));
}

TEST_F(SoftwareSignerTest, KeyFolderAndFileArePrivateWhateverTheUmask) {
    // With a umask of 0 nothing is masked out, so the modes seen below are the ones the signer
    // asked for. The old value is restored before the ASSERT, which could leave the test early.
    const mode_t previous = ::umask(0);
    auto signer = make();
    ::umask(previous);
    ASSERT_TRUE(signer);
    for (const auto& [path, mode] :
         {std::pair{dir_.path() / "keys", 0700u}, std::pair{key_dir(), 0700u}, std::pair{key_file(), 0600u}}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The wider mask 07777 also takes in the setuid, setgid and sticky bits, which must be
        // clear.
        EXPECT_EQ(info.st_mode & 07777, mode) << path;
    }
}

TEST_F(SoftwareSignerTest, KeyFileOthersCouldControlIsRefusedAndKept) {
    // Read as OpenSSH reads a private key: nothing but an owner-only regular
    // file of ours, and nothing at the path is replaced by a new key.
    const auto good = dir_.path() / "good.key";
    // The content is a valid scalar, here and in the planted files below, so a refusal can only
    // come from the kind of file or its mode.
    testing::write_file(good, std::string(32, '\x01'));
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::string reason;
    } cases[] = {
        {"symbolic link", [&](const auto& path) { std::filesystem::create_symlink(good, path); },
         " is a symbolic link; refusing to follow it"},
        {"fifo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, " is not a regular file"},
        {"group readable",
         [](const auto& path) {
             testing::write_file(path, std::string(32, '\x01'));
             // Adds one bit to the owner-only mode: 0600 with group read (0040) gives the 0640 in
             // the message. The next case adds 0002 and gives 0602.
             std::filesystem::permissions(path, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
         },
         " is accessible by group or others (mode 0640); it must be owner-only (chmod 600)"},
        {"world writable",
         [](const auto& path) {
             testing::write_file(path, std::string(32, '\x01'));
             std::filesystem::permissions(path, std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::add);
         },
         " is accessible by group or others (mode 0602); it must be owner-only (chmod 600)"},
    };
    for (const auto& c : cases) {
        // Clears what the previous row planted. For the symbolic link this removes the link and
        // not its target.
        std::filesystem::remove_all(key_dir());
        std::filesystem::create_directories(key_dir());
        c.make(key_file());
        // In the fifo row an ordinary blocking open for reading would wait for a writer that never
        // comes, so a plain open followed by a check would hang the test here.
        auto signer = SoftwareSigner::create("node", key_dir());
        ASSERT_FALSE(signer) << c.what;
        EXPECT_EQ(signer.error().kind(), KeyringError::Kind::StorageFailed) << c.what;
        EXPECT_THAT(signer.error().message(), ::testing::HasSubstr(key_file().native() + c.reason)) << c.what;
        struct stat info {};
        // lstat looks at the entry itself; stat would follow the symbolic link and report its
        // target instead.
        ASSERT_EQ(::lstat(key_file().c_str(), &info), 0) << c.what << ": whatever was there stays";
    }
}

// A plain file stands where the parent folder should be, so the nested folder can't be created,
// even for root.
TEST_F(SoftwareSignerTest, DirectoryThatCannotBeMadeIsAStorageFailure) {
    testing::write_file(dir_.path() / "keys", "a file, not a directory");
    auto signer = SoftwareSigner::create("node", key_dir());
    ASSERT_FALSE(signer);
    EXPECT_THAT(signer.error().message(), ::testing::StartsWith("Storage failed: Failed to create key directory: "));
}

TEST_F(SoftwareSignerTest, AliasMustBeAPlainFileName) {
    // The alias becomes part of a file name, so a separator could lead out of the key folder. The
    // empty name and the two dot names are refused as well.
    for (std::string alias : {"", "../escape", "a/b", ".", ".."}) {
        auto signer = SoftwareSigner::create(alias, key_dir());
        ASSERT_FALSE(signer) << alias;
        EXPECT_EQ(signer.error().kind(), KeyringError::Kind::InvalidConfig) << alias;
    }
    // The alias has to be checked before the folder is made, or the refused calls would leave an
    // empty one behind.
    EXPECT_FALSE(std::filesystem::exists(key_dir())) << "nothing is created for a refused alias";
}

// Six threads start with no key file. Whichever wins, the others must take over its key; one that
// kept its own would sign with a key that is lost at the next start.
TEST_F(SoftwareSignerTest, ConcurrentFirstStartsAgreeOnOneKey) {
    std::vector<Bytes> keys(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The index is captured by value, as the loop variable changes while threads run. Each
        // thread writes its own element and the vector isn't resized, so no lock is needed.
        threads.emplace_back([&, i] {
            auto signer = SoftwareSigner::create("node", key_dir());
            if (signer) keys[i] = (*signer)->public_key().value();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    // A failed start leaves its slot empty. If every start failed, the slots would still be equal,
    // and this check is what catches it.
    EXPECT_EQ(keys[0].size(), 65u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_dir()), {}), 1);
}

TEST_F(SoftwareSignerTest, KeyOperations) {
    auto signer = make("a");
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->algorithm(), ClassicalSignatureAlgorithm::EcdsaP256);
    EXPECT_EQ(signer->hardware_type(), HardwareType::SoftwareOnly);
    EXPECT_TRUE(signer->key_exists("a").value());
    // While the key file exists the alias asked for makes no difference. After the delete below,
    // the signer answers true for its own alias only.
    EXPECT_TRUE(signer->key_exists("b").value()) << "any alias while the key file exists";

    const auto record = std::get<SoftwareAttestation>(signer->attestation().value());
    EXPECT_EQ(record.key_derivation, "random");
    EXPECT_EQ(record.storage, "file:" + key_file("a").native());
    EXPECT_EQ(record.security_warning,
              "SOFTWARE_ONLY: No hardware binding available. Private key stored on disk without encryption.");
    // The nonce is ignored here too; 65 bytes are accepted without a length error.
    EXPECT_EQ(signer->attestation_with_nonce(Bytes(65, 1)).value(), signer->attestation().value());

    const Bytes before = signer->public_key().value();
    EXPECT_EQ(signer->generate_key({"a", true}).error().message(),
              "Hardware security error: Hardware required but SoftwareSigner has no hardware support");
    // Succeeds without making anything: the public key afterwards is the one from before the call.
    ASSERT_TRUE(signer->generate_key({"a", false}));
    EXPECT_EQ(signer->public_key().value(), before);

    EXPECT_EQ(signer->delete_key("b").error().message(), "Key not found: b");
    // Removes the file but not the key in memory, so this signer goes on signing and still reports
    // its own alias as present.
    ASSERT_TRUE(signer->delete_key("a"));
    EXPECT_FALSE(std::filesystem::exists(key_file("a")));
    EXPECT_TRUE(signer->sign(Bytes{1}).has_value());
    EXPECT_TRUE(signer->key_exists("a").value());
    EXPECT_FALSE(signer->key_exists("b").value());
    ASSERT_TRUE(signer->delete_key("a")) << "a second delete succeeds silently";

    // With the file gone a new signer finds nothing to load and generates another key, so the
    // delete takes effect from the next start.
    auto renewed = make("a");
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->public_key().value(), before);
}

}  // namespace software_signers_test
}  // namespace keyring

namespace keyring {
namespace software_signers_test {

TEST(SharedSoftwareSignersTest, ConcurrentSignaturesMatchSingleThreaded) {
    TempDir dir;
    // Pointers to const, so the threads can reach only const operations, which is the use being
    // checked for sharing.
    std::vector<std::shared_ptr<const HardwareSigner>> signers;
    signers.push_back(std::move(*Ed25519SoftwareSigner::import_key(Bytes(32, 5), "ed")));
    signers.push_back(std::move(*SoftwareSigner::create("p256", dir.path())));
    const Bytes message = testing::bytes_of("shared between threads");
    for (const auto& signer : signers) {
        // One signature made before the threads start serves as the reference. This works because
        // both signers are deterministic; random nonces would make the P-256 results differ.
        const Bytes expected = signer->sign(message).value();
        std::vector<Bytes> results(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            // Eight threads with 50 signatures each make 400 calls on one signer. Every thread
            // writes to its own slot, so the signer is the object under contention, not the
            // results.
            threads.emplace_back([&, i] {
                for (int n = 0; n < 50; ++n) results[i] = signer->sign(message).value();
            });
        }
        // The threads must be joined before the results are read, and before the vectors they
        // refer to go out of scope.
        for (auto& t : threads) t.join();
        for (const auto& result : results) EXPECT_EQ(result, expected);
    }
}

}  // namespace software_signers_test
}  // namespace keyring
