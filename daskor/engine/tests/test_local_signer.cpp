// The local identity: seed files, the load's checks and texts, its log
// events, and the HardwareSigner view of it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/primitives.hpp"
#include "daskor/engine/local_signer.hpp"
#include "engine_test_support.hpp"

namespace local_signer_test {

using common::log::Level;
using daskor::engine::LocalIdentityFiles;
using daskor::engine::LocalSigner;
using daskor::engine::LocalSignerError;
using daskor::engine::LocalSignerHardwareAdapter;
using engine_test::seed_bytes;
using engine_test::TempDir;
using engine_test::write_file;

class LocalSignerLoad : public ::testing::Test {
 protected:
  // Writes a seed and returns its path, ready to hand to load. The length is free so a caller can
  // also make a seed of the wrong size, and a different first value gives different key bytes,
  // which keeps two seeds in one test apart.
  std::string seed_file(const std::string& name, std::size_t length, std::uint8_t first = 1) {
    const std::string path = dir_.file(name);
    write_file(path, seed_bytes(length, first));
    return path;
  }
  TempDir dir_;
};

TEST_F(LocalSignerLoad, Ed25519IdentityFromItsSeed) {
  // The capture has to exist before load runs, because the events checked below are emitted during
  // the load.
  common::log::ScopedCapture capture("info");
  const auto path = seed_file("ed.seed", 32);
  auto signer = LocalSigner::load({.key_id = "agent-1", .seed_path = path});
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ((*signer)->key_id(), "agent-1");
  EXPECT_EQ((*signer)->pqc_signer(), nullptr);

  // The expected key is derived straight from the same bytes that seed_file wrote with its default
  // first value of 1, so the comparison does not lean on the signer's own reading of the file.
  auto expected = crypto::Ed25519SigningKey::from_seed(seed_bytes(32, 1));
  ASSERT_TRUE(expected);
  EXPECT_EQ((*signer)->public_key(), expected->public_key());

  const auto events = capture.events();
  // The count is asserted, not just expected, because the lines below index events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "daskor::signing");
  EXPECT_EQ(events[0].message, "daskor: local identity loaded");
  EXPECT_EQ(*events[0].field("local_key_id"), "agent-1");
  EXPECT_EQ(*events[0].field("local_pubkey_b64"), common::base64_encode(expected->public_key()));
  // A 32-byte key takes 11 groups of three bytes in base64, the last one padded, and 11 times 4
  // gives 44 characters.
  EXPECT_EQ(events[0].field("local_pubkey_b64")->size(), 44u);
}

// The seed is handed out again only while its file still holds the loaded key.
TEST_F(LocalSignerLoad, WithSeedReadsTheSameKeyAgainOrRefuses) {
  const auto path = seed_file("again.seed", 32, 7);
  auto signer = LocalSigner::load({.key_id = "agent-1", .seed_path = path});
  ASSERT_TRUE(signer) << signer.error().message();
  std::vector<std::uint8_t> seen;
  // The callback copies the bytes out, since a span owns nothing and seen is compared after
  // with_seed has returned.
  auto read = (*signer)->with_seed([&](std::span<const std::uint8_t, 32> seed) { seen.assign(seed.begin(), seed.end()); });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(seen, seed_bytes(32, 7));

  // One change to the seed file behind a signer that is already loaded, with a fragment that the
  // refusal's message must contain.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* text;
  };
  // The changes act on one path in turn and the signer is never loaded again, so each refusal has
  // to come from reading the file anew. The first case has a valid length and fails only because
  // its bytes give another key.
  const Case cases[] = {
      {"another key in the file", [&] { write_file(path, seed_bytes(32, 9)); }, "no longer matches the loaded key"},
      {"a short file", [&] { write_file(path, seed_bytes(31, 7)); }, "seed wrong length"},
      {"no file", [&] { std::filesystem::remove(path); }, "seed read"},
  };
  for (const auto& c : cases) {
    c.change();
    bool called = false;
    // A refusal must come before the callback is run: a caller must never be handed bytes that do
    // not belong to the loaded key.
    auto refused = (*signer)->with_seed([&](std::span<const std::uint8_t, 32>) { called = true; });
    ASSERT_FALSE(refused) << c.name;
    EXPECT_FALSE(called) << c.name;
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << c.name << ": " << refused.error().message();
  }
  // A signer built directly from a key has no seed file behind it. It holds a usable key, yet
  // with_seed must refuse, because the seed is read back from a file and not taken from the key in
  // memory.
  auto made = std::make_shared<const LocalSigner>("built", *crypto::Ed25519SigningKey::from_seed(seed_bytes(32, 1)),
                                                  nullptr);
  EXPECT_FALSE(made->with_seed([](std::span<const std::uint8_t, 32>) {}));
}

TEST_F(LocalSignerLoad, PqcIdentityIsLoadedAndLoggedFirst) {
  common::log::ScopedCapture capture("info");
  const auto ed = seed_file("ed.seed", 32);
  // Starting at 100 keeps the post-quantum seed different from the Ed25519 one, so mixing up the
  // two files would not go unnoticed.
  const auto pqc = seed_file("pqc.seed", 32, 100);
  auto signer = LocalSigner::load({.key_id = "a", .seed_path = ed, .pqc_key_id = "a-pqc", .pqc_seed_path = pqc});
  ASSERT_TRUE(signer) << signer.error().message();
  ASSERT_NE((*signer)->pqc_signer(), nullptr);
  EXPECT_EQ((*signer)->pqc_signer()->alias(), "a-pqc");

  auto signature = (*signer)->pqc_sign(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(signature);
  auto public_key = (*signer)->pqc_signer()->public_key();
  ASSERT_TRUE(public_key);
  // The check runs through the crypto primitive with the exported public key, not through the
  // signer. The outer result says whether verification could run, the inner bool whether the
  // signature matched, so both are tested.
  auto verified = crypto::mldsa65_verify(*public_key, std::vector<std::uint8_t>{1, 2, 3}, *signature);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);

  const auto events = capture.events();
  // Two events in a fixed order: the post-quantum one comes first, and the general one closes the
  // load.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "daskor: PQC local identity loaded (ML-DSA-65, software)");
  EXPECT_EQ(*events[0].field("local_pqc_key_id"), "a-pqc");
  EXPECT_EQ(*events[0].field("seed_path"), pqc);
  EXPECT_EQ(events[1].message, "daskor: local identity loaded");
}

// One row of the failure table. The lengths decide which files exist, and the two flags decide
// separately which post-quantum settings are passed, so a row can give an id without a path or the
// reverse.
struct FailureCase {
  const char* name;
  std::size_t ed_length;   // 0: no Ed25519 file
  std::size_t pqc_length;  // 0: no PQC file
  bool give_pqc_id;
  bool give_pqc_path;
  std::string_view kind;
  std::string expected;  // "{ed}" and "{pqc}" stand for the paths
};

class LocalSignerFailures : public ::testing::TestWithParam<FailureCase> {};

// Replaces every occurrence of both marks, as a text may name the same path twice. The search
// restarts at the beginning after each replacement, so a value must not contain its own mark, or
// the loop would not end.
std::string fill(std::string text, const std::string& ed, const std::string& pqc) {
  for (auto [mark, value] : {std::pair<std::string, std::string>{"{ed}", ed}, {"{pqc}", pqc}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
  }
  return text;
}

TEST_P(LocalSignerFailures, ReportTheirText) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string ed = dir.file("ed.seed");
  const std::string pqc = dir.file("pqc.seed");
  // A length of 0 leaves the file absent instead of creating an empty one, which is how the rows
  // for missing files are made.
  if (c.ed_length) write_file(ed, seed_bytes(c.ed_length));
  if (c.pqc_length) write_file(pqc, seed_bytes(c.pqc_length));
  LocalIdentityFiles files{.key_id = "a", .seed_path = ed};
  if (c.give_pqc_id) files.pqc_key_id = "a-pqc";
  if (c.give_pqc_path) files.pqc_seed_path = pqc;

  common::log::ScopedCapture capture("info");
  auto signer = LocalSigner::load(files);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().kind(), c.kind);
  EXPECT_EQ(signer.error().message(), fill(c.expected, ed, pqc));
  // This also holds for rows whose Ed25519 seed is good and whose post-quantum seed fails, so no
  // success event may be emitted until both seeds have loaded.
  EXPECT_TRUE(capture.events().empty()) << "a failed load logs nothing";
}

// The rows also fix the order of the checks. pqc_id_without_path has no Ed25519 file and still
// reports the pairing error, so pairing is checked before any seed is read.
// both_missing_reports_ed25519 shows that the Ed25519 seed is read before the other. A 33-byte
// file, the size of a seed with a newline after it, is refused and not trimmed. The row names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalSignerFailures,
    ::testing::Values(
        FailureCase{"missing_seed", 0, 0, false, false, "local_signer_seed_unreadable",
                    "seed read ({ed}): No such file or directory"},
        FailureCase{"seed_with_newline", 33, 0, false, false, "local_signer_seed_wrong_length",
                    "seed wrong length: got 33 bytes from {ed}, expected 32"},
        FailureCase{"one_byte_seed", 1, 0, false, false, "local_signer_seed_wrong_length",
                    "seed wrong length: got 1 bytes from {ed}, expected 32"},
        FailureCase{"pqc_id_without_path", 0, 0, true, false, "local_signer_pqc_unpaired",
                    "pqc_key_id and pqc_key_path must both be provided or both omitted"},
        FailureCase{"pqc_path_without_id", 0, 32, false, true, "local_signer_pqc_unpaired",
                    "pqc_key_id and pqc_key_path must both be provided or both omitted"},
        FailureCase{"short_pqc_seed", 32, 31, true, true, "local_signer_pqc_seed_load",
                    "ML-DSA-65 local seed load ({pqc}): Invalid key: ML-DSA-65 seed must be 32 bytes, got 31"},
        FailureCase{"missing_pqc_seed", 32, 0, true, true, "local_signer_pqc_seed_load",
                    "ML-DSA-65 local seed load ({pqc}): Operation failed: reading ML-DSA-65 seed from {pqc}: No such "
                    "file or directory"},
        FailureCase{"both_missing_reports_ed25519", 0, 0, true, true, "local_signer_seed_unreadable",
                    "seed read ({ed}): No such file or directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A seed is read only as OpenSSH reads a private key: each case leaves at
// the Ed25519 seed's path something else than an owner-only regular file of
// ours, and the load must name the file and why, without waiting on it.
struct SeedFileRefusal {
  const char* name;
  // Puts the unsuitable object at the path. An ASSERT inside it returns from this function alone,
  // so the test body carries on after a failed setup step.
  std::function<void(const std::string& path)> make;
  std::string reason;  // after "seed read ({ed}): {ed} "
  bool needs_root = false;
};

class LocalSeedFileRefusals : public ::testing::TestWithParam<SeedFileRefusal> {};

TEST_P(LocalSeedFileRefusals, NameTheFileAndTheReason) {
  const auto& c = GetParam();
  // The skip comes before anything is created. The one row that needs root also expects uid 0 in
  // its text, which is true only when the test runs as root.
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const std::string ed = dir.file("ed.seed");
  c.make(ed);
  auto signer = LocalSigner::load({.key_id = "a", .seed_path = ed});
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().kind(), "local_signer_seed_unreadable");
  // The path appears twice, once from the load's prefix and once at the start of the reason. For a
  // path P the fifo row gives "seed read (P): P is not a regular file".
  EXPECT_EQ(signer.error().message(), fill("seed read ({ed}): {ed} " + c.reason, ed, ed));

  // The same file as the post-quantum seed, beside a good Ed25519 seed.
  const std::string good = dir.file("good.seed");
  // The Ed25519 seed is read first, so it has to be good here, or the load would fail before it
  // reached the file under test.
  write_file(good, seed_bytes(32));
  auto pqc = LocalSigner::load({.key_id = "a", .seed_path = good, .pqc_key_id = "a-pqc", .pqc_seed_path = ed});
  ASSERT_FALSE(pqc);
  EXPECT_EQ(
      pqc.error().message(),
      fill("ML-DSA-65 local seed load ({ed}): Operation failed: reading ML-DSA-65 seed from {ed}: {ed} " + c.reason, ed,
           ed));
}

// Where a row writes a file, it holds a full 32-byte seed, so the length cannot be the cause of
// the refusal. Nothing ever opens the fifo for writing, so a load that opened it in blocking mode
// would hang instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalSeedFileRefusals,
    ::testing::Values(
        SeedFileRefusal{"symbolic_link",
                        [](const std::string& path) {
                          write_file(path + ".target", seed_bytes(32));
                          std::filesystem::create_symlink(path + ".target", path);
                        },
                        "is a symbolic link; refusing to follow it"},
        SeedFileRefusal{"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                        "is not a regular file"},
        SeedFileRefusal{"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
                        "is not a regular file"},
        SeedFileRefusal{"group_readable",
                        [](const std::string& path) {
                          write_file(path, seed_bytes(32));
                          // The mode is set with chmod after the write because chmod, unlike file
                          // creation, is not subject to the umask, and the message quotes the
                          // exact mode.
                          ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
                        },
                        "is accessible by group or others (mode 0640); it must be owner-only (chmod 600)"},
        SeedFileRefusal{"others_writable",
                        [](const std::string& path) {
                          write_file(path, seed_bytes(32));
                          // 0602 gives others write access without read access: any permission bit
                          // outside the owner's is enough for a refusal, not only those that
                          // expose the seed.
                          ASSERT_EQ(::chmod(path.c_str(), 0602), 0);
                        },
                        "is accessible by group or others (mode 0602); it must be owner-only (chmod 600)"},
        SeedFileRefusal{"another_users_file",
                        [](const std::string& path) {
                          write_file(path, seed_bytes(32));
                          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                        },
                        "is owned by uid 65534, not by this process's uid 0; refusing to use it", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LocalSignerErrors, OperationTexts) {
  EXPECT_EQ(LocalSignerError(LocalSignerError::PqcNotConfigured{}).message(),
            "PQC local not configured (set pqc_key_id + pqc_key_path)");
  // The keyring error's own text is kept whole behind the prefix: SigningFailed with "x" reads
  // "Signing failed: x", and the wrapper puts "PQC sign: " before it.
  EXPECT_EQ(LocalSignerError(LocalSignerError::PqcSign{keyring::KeyringError::SigningFailed{"x"}}).message(),
            "PQC sign: Signing failed: x");
}

// Leaving out the post-quantum identity is no load error. It shows only when a post-quantum
// signature is asked for, and then as a distinct error alternative that callers can test for.
TEST_F(LocalSignerLoad, PqcSignWithoutPqcIdentityIsRefused) {
  auto signer = LocalSigner::load({.key_id = "a", .seed_path = seed_file("ed.seed", 32)});
  ASSERT_TRUE(signer);
  auto signature = (*signer)->pqc_sign(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(signature);
  EXPECT_TRUE(signature.error().is<LocalSignerError::PqcNotConfigured>());
}

TEST_F(LocalSignerLoad, AdapterSignsWithTheLocalKey) {
  auto signer = LocalSigner::load({.key_id = "agent-1", .seed_path = seed_file("ed.seed", 32)});
  ASSERT_TRUE(signer);
  LocalSignerHardwareAdapter adapter(*signer);
  EXPECT_EQ(adapter.algorithm(), keyring::ClassicalSignatureAlgorithm::Ed25519);
  EXPECT_EQ(adapter.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(adapter.alias(), "agent-1");
  EXPECT_EQ(adapter.storage_descriptor(), keyring::StorageDescriptor(keyring::storage::InMemory{}));

  auto public_key = adapter.public_key();
  ASSERT_TRUE(public_key);
  EXPECT_TRUE(std::equal(public_key->begin(), public_key->end(), (*signer)->public_key().begin()));
  // The empty message is included because Ed25519 accepts it, and the signature is 64 bytes
  // whatever the message length.
  for (const std::vector<std::uint8_t>& message : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{9, 8, 7}}) {
    auto signature = adapter.sign(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 64u);
    auto verified = crypto::ed25519_verify(*public_key, message, *signature);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified);
  }
}

TEST_F(LocalSignerLoad, AdapterRefusesKeyStoreOperations) {
  auto signer = LocalSigner::load({.key_id = "a", .seed_path = seed_file("ed.seed", 32)});
  ASSERT_TRUE(signer);
  LocalSignerHardwareAdapter adapter(*signer);
  // Checks the kind and the full text, so the operation name is part of what is fixed. Both
  // attestation calls report the same name, "attestation".
  auto expect_refused = [](const keyring::KeyringError& error, const std::string& operation) {
    EXPECT_EQ(error.kind(), keyring::KeyringError::Kind::NotSupported);
    EXPECT_EQ(error.message(),
              "Operation not supported: " + operation + " (not supported by the local-signer adapter)");
  };
  expect_refused(adapter.attestation().error(), "attestation");
  expect_refused(adapter.attestation_with_nonce(std::vector<std::uint8_t>{1}).error(), "attestation");
  expect_refused(adapter.generate_key({.alias = "x"}).error(), "generate_key");
  // "a" is the signer's own key id, so even a question about the key it holds is refused instead
  // of being answered with true or false. The same goes for the deletion below.
  expect_refused(adapter.key_exists("a").error(), "key_exists");
  expect_refused(adapter.delete_key("a").error(), "delete_key");
}

}  // namespace local_signer_test
