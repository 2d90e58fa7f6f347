// The key file that wraps the content master key, and the engine's
// load-or-initialise of the content keys through it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content_key_file.hpp"
#include "content_keys.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "engine_test_support.hpp"

namespace content_key_file_test {

using daskor::engine::content_key_file_path;
using daskor::engine::load_or_create_content_key_file;
using engine_test::ScopedEnv;
using engine_test::TempDir;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
  // opened yields an empty vector, so callers that care check the size as well.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ContentKeyFile, PathIsTheSettingThenTheVariableThenTheDataFolder) {
  TempDir dir;
  // This variable stays set for the whole test, so the second half shows DASKOR_CONTENT_KEY_FILE
  // winning over a data folder that is also available.
  const ScopedEnv data_dir("QUELM_DATA_DIR", dir.path().string());
  {
    const ScopedEnv variable("DASKOR_CONTENT_KEY_FILE", std::nullopt);
    EXPECT_EQ(content_key_file_path(std::nullopt), dir.path() / "daskor-content-master.kek");
    // A setting that is present but empty counts as no setting and falls through to the data
    // folder.
    EXPECT_EQ(content_key_file_path(std::string()), dir.path() / "daskor-content-master.kek");
    EXPECT_EQ(content_key_file_path(std::string("/set/k")), "/set/k");
  }
  const ScopedEnv variable("DASKOR_CONTENT_KEY_FILE", "/from/env/k");
  EXPECT_EQ(content_key_file_path(std::nullopt), "/from/env/k");
  EXPECT_EQ(content_key_file_path(std::string("/set/k")), "/set/k");
}

TEST(ContentKeyFile, MadeOwnerOnlyInMissingFoldersAndReadBackAfterwards) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "content.kek";
  auto made = load_or_create_content_key_file(path);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->file, path.native());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The file holds the 32 key bytes and nothing else, with no header or encoding. The size is
  // asserted first because std::equal reads as many bytes from the key as the file supplied.
  const auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), made->key.bytes().begin()));

  // The file now exists, so this call takes the loading path; a key generated anew would differ
  // from the first.
  auto again = load_or_create_content_key_file(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->key == made->key);
}

TEST(ContentKeyFile, FileOfAnotherSizeIsRefusedAndLeftAsItIs) {
  TempDir dir;
  const auto path = dir.path() / "content.kek";
  // The sizes are empty, one byte short and one byte over. An empty file is not treated as a
  // missing one, so no key is generated into it.
  for (std::size_t size : {0u, 31u, 33u}) {
    const std::vector<std::uint8_t> content(size, 0x41);
    engine_test::write_file(path.string(), content);
    auto loaded = load_or_create_content_key_file(path);
    ASSERT_FALSE(loaded.has_value()) << size;
    EXPECT_EQ(loaded.error().kind(), "blob_backend");
    EXPECT_EQ(loaded.error().message(),
              "backend: content key file " + path.native() + ": holds " + std::to_string(size) + " bytes, expected 32");
    // The refusal must not write a fresh key over the file, which would destroy whatever it held.
    EXPECT_EQ(file_bytes(path), content);
  }
}

TEST(ContentKeyFile, UnreadableFileIsNamedWithTheReason) {
  TempDir dir;
  const auto path = dir.path() / "content.kek";
  std::filesystem::create_directory(path);  // a folder where the file should be
  auto loaded = load_or_create_content_key_file(path);
  ASSERT_FALSE(loaded.has_value());
  // Calling rfind with position 0 tests for a prefix only. The reason after the path is left open
  // because its wording may vary by system.
  EXPECT_EQ(loaded.error().message().rfind("backend: content key file " + path.native() + ": ", 0), 0u)
      << loaded.error();
}

TEST(ContentKeyFile, CreatorsRacingOnAMissingFileAllGetTheOneKeyWritten) {
  // Each round uses a new folder, so the file is missing again and the race to create it is run
  // ten times.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    const auto path = dir.path() / "content.kek";
    constexpr int kCallers = 4;
    // The vector has its full size before any thread starts. Each thread then writes only its own
    // element, with no reallocation, so no mutex is needed.
    std::vector<std::optional<daskor::store::ContentSecret>> keys(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto loaded = load_or_create_content_key_file(path);
        if (loaded) keys[i] = loaded->key;
      });
    }
    // All threads must be joined before the keys are read; a caller that failed leaves its element
    // empty, which the assertion below catches.
    for (auto& caller : callers) caller.join();
    for (const auto& key : keys) {
      ASSERT_TRUE(key.has_value());
      EXPECT_TRUE(*key == *keys[0]);
    }
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// ---- through an engine ---------------------------------------------------------

class EngineContentKeys : public ::testing::Test {
 protected:
  // The database path is the same on every call, so opening again after the earlier cell is gone
  // acts as a restart and only the key file can differ. A failed open returns null, which callers
  // must assert on before using the cell.
  std::shared_ptr<daskor::engine::EngineCell> open(const std::filesystem::path& key_file) {
    auto config = engine_test::sqlite_config("sqlite:///" + dir_.file("engine.db"));
    config.content_key_file = key_file.string();
    auto cell = daskor::engine::open_engine(config, seams_);
    EXPECT_TRUE(cell.has_value()) << cell.error().message();
    return cell ? *cell : nullptr;
  }

  // The folder is declared before the seams because members are initialised in declaration order
  // and the seams are built from it.
  TempDir dir_;
  daskor::engine::EngineSeams seams_ = engine_test::quiet_seams(dir_);
};

TEST_F(EngineContentKeys, KeysSurviveARestartWithTheSameKeyFileAndNotWithAnother) {
  const auto key_file = dir_.path() / "keys" / "content.kek";
  daskor::store::ContentKemPublicKeys publics;
  std::optional<daskor::store::ContentMasterKey> master;
  {
    auto cell = open(key_file);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->content_key_file(), key_file);
    auto loaded = cell->runtime()->block_on(daskor::engine::load_or_init_content_master(*cell));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // The master key and the public keys are copied out of the block so that they can be compared
    // after the first cell has been destroyed.
    master = *loaded;
    auto kem = cell->runtime()->block_on(daskor::engine::load_or_init_content_kem_identity(*cell, *loaded));
    ASSERT_TRUE(kem.has_value()) << kem.error().message();
    publics = *kem;
    EXPECT_TRUE(std::filesystem::exists(key_file));
  }
  {
    auto cell = open(key_file);
    ASSERT_TRUE(cell);
    auto loaded = cell->runtime()->block_on(daskor::engine::load_or_init_content_master(*cell));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == *master);
    auto kem = cell->runtime()->block_on(daskor::engine::load_or_init_content_kem_identity(*cell, *loaded));
    ASSERT_TRUE(kem.has_value());
    EXPECT_EQ(*kem, publics);
  }
  {
    // Nothing exists at this path, so a fresh key is made there. It cannot unwrap the master key
    // stored under the first one, which is why the error speaks of unwrapping and not of a missing
    // file.
    const auto other = dir_.path() / "other.kek";
    auto cell = open(other);
    ASSERT_TRUE(cell);
    auto loaded = cell->runtime()->block_on(daskor::engine::load_or_init_content_master(*cell));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(
        loaded.error().message().rfind("backend: content-master unwrap with key file " + other.native() + ": ", 0), 0u)
        << loaded.error().message();
  }
}

TEST_F(EngineContentKeys, UnusableKeyFileFailsTheLoadWithItsText) {
  const auto key_file = dir_.path() / "short.kek";
  engine_test::write_file(key_file.string(), std::vector<std::uint8_t>(5, 1));
  // Opening the engine succeeds even with a key file of the wrong size; the error surfaces when
  // the content master is loaded.
  auto cell = open(key_file);
  ASSERT_TRUE(cell);
  auto loaded = cell->runtime()->block_on(daskor::engine::load_or_init_content_master(*cell));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), "blob_backend");
  EXPECT_EQ(loaded.error().message(),
            "backend: content key file " + key_file.native() + ": holds 5 bytes, expected 32");
}

}  // namespace content_key_file_test
