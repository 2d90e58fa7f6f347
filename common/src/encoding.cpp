#include "common/encoding.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>  // each intrinsic carries its own target: the file stays baseline x86-64
#endif

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace common {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Set in placed[][] for a byte outside the alphabet.
constexpr std::uint32_t kInvalidBits = std::uint32_t{1} << 24;

struct Alphabet {
  char symbols[65];
  std::uint8_t values[256];
  // Every 12-bit group as its two symbols, so that three input bytes take two
  // loads and two stores rather than four of each.
  char pairs[4096][2];
  // Each byte's value as a symbol at each of a group's four places, shifted
  // to where its 6 bits go in the group's 24; kInvalidBits for a byte outside
  // the alphabet, so that one test of a group's four OR-ed together finds any.
  std::uint32_t placed[4][256];
};

constexpr Alphabet make_alphabet(char c62, char c63) {
  Alphabet a{};
  constexpr char kBase[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 62; ++i) a.symbols[i] = kBase[i];
  a.symbols[62] = c62;
  a.symbols[63] = c63;
  a.symbols[64] = '\0';
  for (auto& v : a.values) v = kInvalid;
  for (int i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(a.symbols[i])] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 4096; ++i) {
    a.pairs[i][0] = a.symbols[i >> 6];
    a.pairs[i][1] = a.symbols[i & 63];
  }
  for (int place = 0; place < 4; ++place)
    for (int c = 0; c < 256; ++c)
      a.placed[place][c] = a.values[c] == kInvalid ? kInvalidBits : std::uint32_t{a.values[c]} << (18 - 6 * place);
  return a;
}

constexpr Alphabet kStandard = make_alphabet('+', '/');
constexpr Alphabet kUrlSafe = make_alphabet('-', '_');

enum class Padding { Required, Refused };

#if defined(__x86_64__)
// Sixteen symbols a step with SSSE3's byte shuffle (the method of W. Mula and
// D. Lemire, "Faster Base64 Encoding and Decoding Using AVX2 Instructions"):
// a signature's few kilobytes took 4-5 instructions a byte one group at a
// time. Only the functions marked get SSSE3 code; they run only where the
// processor has it (has_ssse3()).
bool has_ssse3() noexcept {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return has;
}

// Encodes whole 12-byte blocks from src while 16 bytes remain to read there
// (the load takes 16); returns how many input bytes it took, a multiple of 12.
[[gnu::target("ssse3")]] std::size_t encode_blocks_ssse3(const std::uint8_t* src, std::size_t size, char* dst,
                                                          char c62, char c63) {
  // Each 32-bit lane takes a group's bytes b0 b1 b2 as b1 b0 b2 b1, so that
  // its four 6-bit symbols sit in 16-bit halves two multiplies move in place.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i first_third = _mm_set1_epi32(0x0fc0fc00), first_third_shift = _mm_set1_epi32(0x04000040);
  const __m128i second_fourth = _mm_set1_epi32(0x003f03f0), second_fourth_shift = _mm_set1_epi32(0x01000010);
  // A symbol is its value plus an offset chosen by its range: 0-25 'A',
  // 26-51 'a', 52-61 '0', 62 and 63 the alphabet's own.
  const __m128i offsets = _mm_setr_epi8(static_cast<char>('a' - 26), '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0);
  std::size_t taken = 0;
  for (; taken + 16 <= size; taken += 12, dst += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + taken)), spread);
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, first_third), first_third_shift);
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, second_fourth), second_fourth_shift);
    const __m128i values = _mm_or_si128(ac, bd);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));  // 1-12 for 52-63, else 0
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i symbols = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), symbols);
  }
  return taken;
}

// Decodes 16-symbol blocks of the standard alphabet from in while 16 remain
// before end (no padding among them) into dst, which has room for 16 bytes
// past each block's 12; stops before a block holding a byte outside the
// alphabet, which the caller's group-at-a-time loop then names. Returns the
// symbols taken, a multiple of 16.
[[gnu::target("ssse3")]] std::size_t decode_blocks_ssse3(const char* in, std::size_t size, std::uint8_t* dst) {
  // A byte is in the alphabet when the bits its low nibble selects and those
  // its high nibble selects have none in common.
  const __m128i low_bits = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i high_bits = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10);
  // What takes a symbol to its value, by its high nibble ('/' on its own).
  const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  // Four 6-bit values to one 24-bit group in each 32-bit lane, then each
  // lane's three bytes, most significant first, packed to the front.
  const __m128i pairs = _mm_set1_epi32(0x01400140), quads = _mm_set1_epi32(0x00011000);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t taken = 0;
  for (; taken + 16 <= size; taken += 16, dst += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + taken));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    const __m128i outside = _mm_and_si128(_mm_shuffle_epi8(low_bits, _mm_and_si128(v, nibble)),
                                          _mm_shuffle_epi8(high_bits, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(outside, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i values =
        _mm_add_epi8(v, _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(v, slash), high)));
    const __m128i groups = _mm_madd_epi16(_mm_maddubs_epi16(values, pairs), quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(groups, pack));
  }
  return taken;
}
#endif

// The output is sized once and written by position: appending a character at
// a time cost five times OpenSSL's encoder on a signature's few kilobytes.
std::string encode(std::span<const std::uint8_t> in, const Alphabet& a, bool pad) {
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() - whole * 3;
  const std::size_t tail = rest == 0 ? 0 : pad ? 4 : rest + 1;
  std::string out(whole * 4 + tail, '\0');
  char* dst = out.data();
  const std::uint8_t* src = in.data();
  std::size_t g = 0;
#if defined(__x86_64__)
  if (has_ssse3()) {
    const std::size_t taken = encode_blocks_ssse3(src, in.size(), dst, a.symbols[62], a.symbols[63]);
    g = taken / 3, src += taken, dst += taken / 3 * 4;
  }
#endif
  // Two groups a step from one 8-byte load while 8 bytes remain to read.
  for (; g + 2 < whole || (g + 2 == whole && rest >= 2); g += 2, src += 6, dst += 8) {
    std::uint64_t x;
    std::memcpy(&x, src, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    const auto first = static_cast<std::uint32_t>(x >> 40);
    const auto second = static_cast<std::uint32_t>(x >> 16) & 0xFFFFFF;
    std::memcpy(dst, a.pairs[first >> 12], 2);
    std::memcpy(dst + 2, a.pairs[first & 0xFFF], 2);
    std::memcpy(dst + 4, a.pairs[second >> 12], 2);
    std::memcpy(dst + 6, a.pairs[second & 0xFFF], 2);
  }
  for (; g < whole; ++g, src += 3, dst += 4) {
    const std::uint32_t n = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    std::memcpy(dst, a.pairs[n >> 12], 2);
    std::memcpy(dst + 2, a.pairs[n & 0xFFF], 2);
  }
  if (rest != 0) {
    const std::uint32_t n = (std::uint32_t{src[0]} << 16) | (rest == 2 ? std::uint32_t{src[1]} << 8 : 0);
    dst[0] = a.symbols[n >> 18];
    dst[1] = a.symbols[(n >> 12) & 63];
    if (rest == 2) dst[2] = a.symbols[(n >> 6) & 63];
    if (pad) {
      if (rest == 1) dst[2] = kPad;
      dst[3] = kPad;
    }
  }
  return out;
}

tl::unexpected<Base64Error> invalid_symbol(std::size_t offset, unsigned char byte) {
  return tl::unexpected<Base64Error>(Base64Error::InvalidSymbol{byte, offset});
}

// Strict decoding. Faults are reported in the order a front-to-back reader
// meets them: a stray last byte first, then the first bad symbol of the
// complete groups, then the last group's padding, length and unused bits.
tl::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view in, const Alphabet& a, Padding padding) {
  std::vector<std::uint8_t> out;
  if (in.empty()) return out;
  const std::size_t rem = in.size() % 4;

  // A lone trailing character is most often a stray line feed: name it.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(in.back());
    if (last != kPad && a.values[last] == kInvalid) return invalid_symbol(in.size() - 1, last);
  }

  // Every complete group but the last, which may hold padding.
  const std::size_t body = rem == 0 ? in.size() - 4 : in.size() - rem;
  // Room for 16 bytes past the last whole group's: the block and group stores
  // write past what they decode, and the cut below drops it.
  out.resize(body / 4 * 3 + 16);
  std::uint8_t* dst = out.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (&a == &kStandard && has_ssse3()) {
    i = decode_blocks_ssse3(in.data(), body, dst);
    dst += i / 4 * 3;
  }
#endif
  // Each group's three bytes go out as one 4-byte store whose last byte the
  // next group (or the cut below) overwrites.
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (; i < body; i += 4, dst += 3) {
    const std::uint32_t n = a.placed[0][src[i]] | a.placed[1][src[i + 1]] | a.placed[2][src[i + 2]] |
                            a.placed[3][src[i + 3]];
    if ((n & kInvalidBits) != 0) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (a.values[src[i + k]] == kInvalid) return invalid_symbol(i + k, src[i + k]);
      }
    }
    std::uint32_t bytes = n << 8;
    if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap32(bytes);
    std::memcpy(dst, &bytes, 4);
  }
  out.resize(body / 4 * 3);

  // The last group.
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const auto c = static_cast<unsigned char>(in[body + k]);
    if (c == kPad) {
      if (k < 2) return invalid_symbol(body + k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body + first_pad, kPad);
    const std::uint8_t v = a.values[c];
    if (v == kInvalid) return invalid_symbol(body + k, c);
    last_symbol = c;
    morsels[symbols++] = v;
  }
  if (symbols < 2) return tl::unexpected<Base64Error>(Base64Error::InvalidLength{body + symbols});
  if (padding == Padding::Required ? (pads + symbols) % 4 != 0 : pads > 0)
    return tl::unexpected<Base64Error>(Base64Error::InvalidPadding{});

  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  if ((n & unused) != 0)
    return tl::unexpected<Base64Error>(Base64Error::InvalidLastSymbol{last_symbol, body + symbols - 1});
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- hex -----------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Controls, no-break space and soft hyphen are not printable.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // The Latin-1 code point, written as UTF-8.
  std::string text;
  utf8::append(text, c);
  return fmt::format("'{}'", text);
}

namespace {

tl::unexpected<HexError> invalid_hex_character(unsigned char c, std::size_t position) {
  return tl::unexpected<HexError>(HexError::InvalidCharacter{c, position});
}

// Decodes an even-length text into out (out.size() == text.size() / 2).
tl::expected<void, HexError> decode_hex_pairs(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi_c = static_cast<unsigned char>(text[i]);
    const auto lo_c = static_cast<unsigned char>(text[i + 1]);
    const int hi = hex_value(hi_c);
    if (hi < 0) return invalid_hex_character(hi_c, i);
    const int lo = hex_value(lo_c);
    if (lo < 0) return invalid_hex_character(lo_c, i + 1);
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return encode(as_bytes(bytes), kStandard, true); }

std::string Base64ErrorCases::InvalidSymbol::message() const {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}
std::string Base64ErrorCases::InvalidLength::message() const { return fmt::format("Invalid input length: {}", length); }
std::string Base64ErrorCases::InvalidLastSymbol::message() const {
  return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
}
std::string Base64ErrorCases::InvalidPadding::message() const { return "Invalid padding"; }
std::string Base64Error::message() const { return case_message(*this); }

tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandard, Padding::Required);
}

std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_encode_nopad(std::string_view bytes) { return encode(as_bytes(bytes), kUrlSafe, false); }

tl::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode_nopad(std::string_view text) {
  return decode(text, kUrlSafe, Padding::Refused);
}

tl::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode_padded(std::string_view text) {
  return decode(text, kUrlSafe, Padding::Required);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  char* p = out.data() + start;
  for (std::uint8_t b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 15];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::string HexErrorCases::OddLength::message() const { return "Odd number of digits"; }
std::string HexErrorCases::InvalidCharacter::message() const {
  return fmt::format("Invalid character {} at position {}", quoted_char(character), position);
}
std::string HexErrorCases::InvalidLength::message() const { return "Invalid string length"; }
std::string HexError::message() const { return case_message(*this); }

tl::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return tl::unexpected<HexError>(HexError::OddLength{});
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto r = decode_hex_pairs(text, out.data()); !r) return tl::make_unexpected(std::move(r.error()));
  return out;
}

tl::expected<void, HexError> hex_decode_to(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return tl::unexpected<HexError>(HexError::OddLength{});
  if (text.size() / 2 != out.size()) return tl::unexpected<HexError>(HexError::InvalidLength{});
  return decode_hex_pairs(text, out.data());
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t expected_len) {
  return text.size() == expected_len && is_lower_hex(text);
}

}  // namespace common
