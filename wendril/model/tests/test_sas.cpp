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

SasKey key_of(std::uint8_t fill) {
  SasKey k{};
  k.fill(fill);
  return k;
}

// Computed outside this code with Python's hashlib:
//   digest = sha256(bytes(sorted(a + b)) + b"wendril::peer-sas::v1\x00")
//   words  = the 11-bit groups of the digest, most significant first, each
//            indexing the published english.txt
//   digits = str(int.from_bytes(digest[:8], "big") % 10**d).zfill(d)
struct Vector {
  SasKey a, b;
  const char* digest;
  std::vector<std::string> words;  // the first words of the 23
  const char* six_digits;
  const char* nineteen_digits;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v{
      {key_from(0),
       key_from(100),
       "e4aee4398871f048d1c20c9bc86915a3fce3d5f9781228f1d4bba9fcfd25fe43",
       {"tool",   "jaguar", "attack",  "axis",     "business", "caught", "either",  "dose",
        "orange", "drive",  "earth",   "elevator", "soda",     "turtle", "tourist", "across",
        "cigar",  "modify", "confirm", "fault",    "sound",    "napkin", "weekend"},
       "660808",
       "6478359022348660808"},
      // A digest whose six digits begin with a zero.
      {key_from(0),
       key_of(5),
       "e0481e9122dcca49fcb718dfda0cf1ada86ab0da73385f3f87080f14a0da8274",
       {"theory", "domain", "picture", "east", "smile"},
       "011145",
       "6161200871523011145"},
  };
  return v;
}

TEST(Sas, KnownKeyPairsGiveTheIndependentlyComputedWordsAndDigits) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.digest);
    EXPECT_EQ(common::hex_encode(sas_digest(v.a, v.b)), v.digest);
    auto words = sas_words(v.a, v.b, v.words.size());
    ASSERT_TRUE(words);
    EXPECT_EQ(std::vector<std::string>(words->begin(), words->end()), v.words);
    EXPECT_EQ(*sas_digits(v.a, v.b, 6), v.six_digits);  // padded, never shortened
    EXPECT_EQ(*sas_digits(v.a, v.b, 19), v.nineteen_digits);
  }
  // Every count is a prefix of the 23 words.
  const Vector& v = vectors().front();
  auto five = sas_words(v.a, v.b, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(std::vector<std::string>(five->begin(), five->end()),
            std::vector<std::string>(v.words.begin(), v.words.begin() + 5));
}

TEST(Sas, EitherSideGetsTheSameString) {
  const SasKey a = key_from(0), b = key_from(100);
  EXPECT_EQ(sas_digest(a, b), sas_digest(b, a));
  EXPECT_EQ(*sas_words(a, b, 7), *sas_words(b, a, 7));
  EXPECT_EQ(*sas_digits(a, b, 12), *sas_digits(b, a, 12));
}

TEST(Sas, KeyPairsWhoseBytesArePermutationsOfEachOtherShareTheDigest) {
  // {a, b} and {c, d} hold the same 64 bytes, sorted one by one before hashing.
  const SasKey a = key_from(0), b = key_from(32);
  SasKey c{}, d{};
  for (std::size_t i = 0; i < 32; ++i) {
    c[i] = static_cast<std::uint8_t>(2 * i);
    d[i] = static_cast<std::uint8_t>(2 * i + 1);
  }
  EXPECT_EQ(sas_digest(a, b), sas_digest(c, d));
  EXPECT_NE(sas_digest(a, b), sas_digest(a, key_from(33)));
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
