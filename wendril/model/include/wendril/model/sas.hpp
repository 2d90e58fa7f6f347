// Peer short authentication strings: two operators confirm out of band that
// their nodes hold each other's genuine Ed25519 federation keys by comparing
// a few words (from the BIP-39 English list) or digits derived from the pair
// of public keys. Both sides get the same string whichever calls itself
// local.
//
//   auto words = sas_words(local_key, peer_key, 5);   // {"wolf", "apple", ...}
//   auto digits = sas_digits(local_key, peer_key, 6);  // "042917"
//
// The digest is SHA-256 of the 64 bytes of both keys sorted one by one in
// ascending order, followed by the 22-byte domain tag "wendril::peer-sas::v1"
// and a zero byte (sas.cpp). Sorting the bytes makes the digest the same
// whichever key comes first; two pairs of keys whose 64 bytes are
// permutations of each other share it.
// Words: the digest's bits read 11 at a time from the most significant bit;
// digits: its first 8 bytes big-endian modulo 10^d, left-padded with zeros.
//
// Pure functions (the word list is read-only data); thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"

namespace wendril::model {

namespace sas_error {
struct WordsOutOfRange {
  static constexpr std::string_view kind = "sas_words_out_of_range";
  std::uint64_t requested = 0;
  std::string message() const;  // "peer_sas words must be in 1..=23, got {}"
};
struct DigitsOutOfRange {
  static constexpr std::string_view kind = "sas_digits_out_of_range";
  std::uint64_t requested = 0;
  std::string message() const;  // "peer_sas_digits digits must be in 1..=19, got {}"
};
struct PeerNotFound {
  static constexpr std::string_view kind = "sas_peer_not_found";
  std::string key_id;
  std::string message() const;  // "peer key_id not found in federation directory: {}"
};
// The word list compiled in does not hash to the published SHA-256 (the
// shipped data was altered); no words are derived from it.
struct WordListCorrupt {
  static constexpr std::string_view kind = "sas_word_list_corrupt";
  std::string message() const;
};
}  // namespace sas_error

class SasError : public common::ErrorCases<sas_error::WordsOutOfRange, sas_error::DigitsOutOfRange,
                                           sas_error::PeerNotFound, sas_error::WordListCorrupt> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

using SasKey = std::array<std::uint8_t, 32>;

std::array<std::uint8_t, 32> sas_digest(const SasKey& a, const SasKey& b);
// n in 1..=23.
tl::expected<std::vector<std::string_view>, SasError> sas_words(const SasKey& a, const SasKey& b, std::uint64_t n);
// d in 1..=19.
tl::expected<std::string, SasError> sas_digits(const SasKey& a, const SasKey& b, std::uint64_t d);

// The BIP-39 English list, 2048 words in published order, once it has been
// checked against kBip39EnglishSha256; empty when the check failed.
const std::vector<std::string_view>& bip39_english_words();

// SHA-256 of the published english.txt (one word a line, each ending in '\n').
inline constexpr std::string_view kBip39EnglishSha256 =
    "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";

}  // namespace wendril::model
