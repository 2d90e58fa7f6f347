// Runs one fuzz target over every file of its seed corpus, as an ordinary
// test of every build (any compiler, no libFuzzer): a target that no longer
// compiles, or a seed that breaks one of its properties, shows in the normal
// build and test run instead of only in the fuzz run. A broken property
// aborts the process, so the test fails with the property's text; the seed
// being replayed is printed before it runs.
//
// The corpus folder comes from VISTREL_FUZZ_CORPUS (CTest sets it).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> seed_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzSeeds, EverySeedHoldsTheTargetsProperties) {
  const char* folder = std::getenv("VISTREL_FUZZ_CORPUS");
  ASSERT_NE(folder, nullptr) << "VISTREL_FUZZ_CORPUS names no corpus folder";
  const auto files = seed_files(folder);
  ASSERT_FALSE(files.empty()) << "no seed in " << folder;
  for (const auto& file : files) {
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    // A copy of exactly the file's size, as libFuzzer hands it over, so that
    // the sanitizers see a read past the end.
    const std::vector<std::uint8_t> bytes = read_bytes(file);
    auto input = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), input.get());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.get(), bytes.size()), 0) << file;
  }
}

}  // namespace
