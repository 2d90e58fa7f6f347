// Peer short authentication strings for a known key pair, and the shipped
// word list.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "wendril/model/sas.hpp"

namespace sas_test {

using namespace wendril::model;

SasKey key_from(std::uint8_t first) {
  SasKey k{};
  std::iota(k.begin(), k.end(), first);
  return k;
}

// Computed outside this code with Python's hashlib: keys bytes(range(32)) and
// bytes(range(100, 132)); digest = sha256(min + max + b"wendril-peer-sas-v1-whole");
// words = the 11-bit groups of the digest, most significant first, indexing
// the published english.txt; digits = int.from_bytes(digest[:8], "big") % 10**d.
constexpr const char* kDigest = "56b42be8d2be5cfcaad9d87d94e8eaeb22bffa2285325cb32e726a1ebee6fccd";
const std::vector<std::string> kWords{"find",    "pattern", "when",    "pistol",  "total",    "layer",
                                      "problem", "deposit", "laugh",   "point",   "deny",     "stone",
                                      "cloud",   "wonder",  "meat",    "play",    "frequent", "offer",
                                      "orient",  "stage",   "typical", "inflict", "veteran"};

TEST(Sas, KnownKeyPairGivesTheIndependentlyComputedWordsAndDigits) {
  const SasKey a = key_from(0), b = key_from(100);
  EXPECT_EQ(common::hex_encode(sas_digest(a, b)), kDigest);
  auto words = sas_words(a, b, 23);
  ASSERT_TRUE(words);
  EXPECT_EQ(std::vector<std::string>(words->begin(), words->end()), kWords);
  auto five = sas_words(a, b, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(std::vector<std::string>(five->begin(), five->end()),
            std::vector<std::string>(kWords.begin(), kWords.begin() + 5));
  EXPECT_EQ(*sas_digits(a, b, 6), "818620");
  EXPECT_EQ(*sas_digits(a, b, 19), "6247666862037818620");
  EXPECT_EQ(*sas_digits(a, b, 9), "037818620");  // padded, never shortened
}

TEST(Sas, EitherSideGetsTheSameString) {
  const SasKey a = key_from(0), b = key_from(100);
  EXPECT_EQ(sas_digest(a, b), sas_digest(b, a));
  EXPECT_EQ(*sas_words(a, b, 7), *sas_words(b, a, 7));
  EXPECT_EQ(*sas_digits(a, b, 12), *sas_digits(b, a, 12));
}

TEST(Sas, KeyPairsWhoseBytesArePermutationsOfEachOtherDiffer) {
  // {a, b} and {c, d} hold the same 64 bytes; a byte-wise sort would give
  // both pairs one digest.
  const SasKey a = key_from(0), b = key_from(32);
  SasKey c{}, d{};
  for (std::size_t i = 0; i < 32; ++i) {
    c[i] = static_cast<std::uint8_t>(2 * i);
    d[i] = static_cast<std::uint8_t>(2 * i + 1);
  }
  EXPECT_NE(sas_digest(a, b), sas_digest(c, d));
}

TEST(Sas, CountsOutOfRangeAreRefusedWithTheirTexts) {
  const SasKey a = key_from(0), b = key_from(100);
  struct Case {
    std::uint64_t n;
    bool words;
    const char* text;
  };
  for (const Case& c : {Case{0, true, "peer_sas words must be in 1..=23, got 0"},
                        Case{24, true, "peer_sas words must be in 1..=23, got 24"},
                        Case{0, false, "peer_sas_digits digits must be in 1..=19, got 0"},
                        Case{20, false, "peer_sas_digits digits must be in 1..=19, got 20"}}) {
    const std::string text = c.words ? sas_words(a, b, c.n).error().message() : sas_digits(a, b, c.n).error().message();
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(SasError(sas_error::PeerNotFound{"k-9"}).message(), "peer key_id not found in federation directory: k-9");
}

TEST(Sas, TheCompiledWordListIsThePublishedOne) {
  const auto& words = bip39_english_words();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  // The data file in the tree hashes to the published digest too.
  std::ifstream in(VISTREL_SOURCE_DIR "/wendril/model/data/bip39-english.txt", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(common::hex_encode(crypto::sha256(std::string_view(file.str()))), kBip39EnglishSha256);
}

}  // namespace sas_test
