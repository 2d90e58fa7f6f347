/*
 * Derives short codes from two keys, so that both holders of the pair can compare them. sas_words
 * and sas_digits read leading bits of the same sas_digest, one as words of the BIP-39 list and the
 * other as decimal digits. The word list is checked against its SHA-256 once and kept; an empty
 * list stands for a failed check, which sas_words reports as an error. sas_digits does not need
 * the list.
 */
#include "wendril/model/sas.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"

namespace wendril::model {

namespace detail {
// Without `extern`, a const at namespace scope has internal linkage and would need its value here.
extern const std::string_view kBip39EnglishText;
}

namespace sas_error {
std::string WordsOutOfRange::message() const {
  return fmt::format("peer_sas words must be in 1..=23, got {}", requested);
}
std::string DigitsOutOfRange::message() const {
  return fmt::format("peer_sas_digits digits must be in 1..=19, got {}", requested);
}
std::string PeerNotFound::message() const { return "peer key_id not found in federation directory: " + key_id; }
std::string WordListCorrupt::message() const { return "BIP-39 English word list does not match its published SHA-256"; }
}  // namespace sas_error

std::string SasError::message() const { return common::case_message(*this); }

namespace {

// The domain tag: its 21 characters and a terminating zero byte, 22 bytes in
// all, hashed after the keys.
constexpr std::string_view kSasDomainTag{"wendril::peer-sas::v1\0", 22};
// Guards the explicit length: a string_view made from the bare literal would stop at the zero byte
// and hold 21 characters.
static_assert(kSasDomainTag.size() == 22 && kSasDomainTag.back() == '\0');

constexpr std::size_t kBip39WordCount = 2048;

// Gives an empty vector on any failure. The words are views into the list text, so no characters
// are copied.
std::vector<std::string_view> checked_word_list() {
  const std::string_view text = detail::kBip39EnglishText;
  if (common::hex_encode(crypto::sha256(text)) != kBip39EnglishSha256) return {};
  std::vector<std::string_view> words;
  words.reserve(kBip39WordCount);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Each word must end with a newline, the last one included; a tail without one rejects the
    // whole list.
    if (end == std::string_view::npos) return {};
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() != kBip39WordCount) return {};
  return words;
}

}  // namespace

// The check runs on the first call and its result stays for the life of the process, a failed one
// too.
const std::vector<std::string_view>& bip39_english_words() {
  static const std::vector<std::string_view> words = checked_word_list();
  return words;
}

std::array<std::uint8_t, 32> sas_digest(const SasKey& a, const SasKey& b) {
  // The 64 bytes sorted one by one: either side's order of the keys gives
  // the same digest.
  std::array<std::uint8_t, 64> sorted{};
  std::copy(a.begin(), a.end(), sorted.begin());
  std::copy(b.begin(), b.end(), sorted.begin() + 32);
  std::sort(sorted.begin(), sorted.end());
  crypto::Sha256 h;
  h.update(sorted);
  h.update(common::bytes_of(kSasDomainTag));
  return h.finish();
}

tl::expected<std::vector<std::string_view>, SasError> sas_words(const SasKey& a, const SasKey& b, std::uint64_t n) {
  // A word takes 11 bits: 23 words need 253 of the digest's 256, while 24 would need 264 and read
  // past its end.
  if (n == 0 || n > 23) return tl::unexpected(SasError(sas_error::WordsOutOfRange{n}));
  const auto& list = bip39_english_words();
  if (list.empty()) return tl::unexpected(SasError(sas_error::WordListCorrupt{}));
  const auto d = sas_digest(a, b);
  // Bit 0 is the highest bit of the first byte; bit 11 is in byte 1, shifted down by 4.
  auto bit = [&](std::size_t i) { return (d[i / 8] >> (7 - i % 8)) & 1u; };
  std::vector<std::string_view> out;
  out.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    std::size_t index = 0;
    // Eleven bits give 0 to 2047, which always fits the list of 2048 words. Word 1 uses bits 11 to
    // 21.
    for (std::size_t k = 0; k < 11; ++k) index = (index << 1) | bit(11 * w + k);
    out.push_back(list[index]);
  }
  return out;
}

tl::expected<std::string, SasError> sas_digits(const SasKey& a, const SasKey& b, std::uint64_t d) {
  // 10^19 still fits in 64 unsigned bits; 10^20 would overflow `mod` below.
  if (d == 0 || d > 19) return tl::unexpected(SasError(sas_error::DigitsOutOfRange{d}));
  const auto digest = sas_digest(a, b);
  std::uint64_t v = 0;
  // Reads the first 8 digest bytes as a big-endian number.
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  std::uint64_t mod = 1;
  for (std::uint64_t i = 0; i < d; ++i) mod *= 10;
  // Padded with zeros to exactly `d` digits: a remainder of 42 with d = 6 gives "000042".
  return fmt::format("{:0{}}", v % mod, d);
}

}  // namespace wendril::model
