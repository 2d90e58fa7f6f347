/*
 * Pins the base64 and hex codecs down from both sides: what they produce, and which error they
 * give for input they refuse. Encoded text is checked against fixed vectors and against OpenSSL's
 * EVP_EncodeBlock, then decoded back to the bytes it came from. The URL-safe form is derived from
 * the standard text by swapping two symbols and dropping the padding, so one expected string
 * serves both alphabets. Refusals run through parameterized tables of input and message, with
 * errors compared down to the byte offset.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "printable_case.hpp"

#include <random>
#include <string>
#include <vector>

namespace encoding_test {

// The iterator pair copies the characters one by one into bytes, so the result has exactly the
// view's length and no terminator.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// ---- base64 --------------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
  // The lengths 0 to 6 pass twice through each way a text can end. One byte over a whole group
  // gives two symbols and "==", as with "f", two bytes over give three symbols and "=", as with
  // "fo", and no byte over gives no padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(common::base64_encode(std::string_view(plain)), encoded);
    auto decoded = common::base64_decode(encoded);
    // Stops the test here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

TEST(Base64, BothAlphabetsRoundTripEveryLength) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure at
  // some length comes back with the same bytes on the next run.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 70; ++len) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string std_text = common::base64_encode(data);
    // The division comes first and rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups
    // and 8 symbols, and 0 bytes give 0.
    EXPECT_EQ(std_text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(common::base64_decode(std_text).value(), data);
    const std::string url_text = common::base64url_encode_nopad(data);
    EXPECT_EQ(url_text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(common::base64url_decode_nopad(url_text).value(), data);
  }
}

// OpenSSL's encoder as the reference: every tail a group can end in, after
// no whole group, after a few, and after as many as a hybrid signature's
// ML-DSA-65 half holds (3,309 bytes), every byte value among them. The
// URL-safe form is the standard one with its two symbols swapped and its
// padding dropped.
TEST(Base64, MatchesOpenSslOverEveryTail) {
  std::mt19937 rng(11);
  // The last count is 1,103 groups, since 1103 * 3 = 3309 bytes. Tails of 3 to 5 bytes complete
  // one more group and then leave 0 to 2 bytes over.
  for (const std::size_t whole : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{1103}}) {
    for (std::size_t tail = 0; tail <= 5; ++tail) {
      std::vector<std::uint8_t> data(whole * 3 + tail);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. For 4 bytes of
      // data the buffer is 4 * 2 + 1 = 9 long, the call returns 8, and the resize below cuts the
      // terminator off again.
      std::string expected(4 * ((data.size() + 2) / 3) + 1, '\0');
      const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(),
                                          static_cast<int>(data.size()));
      expected.resize(static_cast<std::size_t>(written));
      SCOPED_TRACE(data.size());
      EXPECT_EQ(common::base64_encode(data), expected);
      std::string url = expected;
      for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
      // For an empty text find_last_not_of returns npos, and npos + 1 wraps round to 0, so the
      // erase starts at the end of the empty string and removes nothing.
      url.erase(url.find_last_not_of('=') + 1);
      EXPECT_EQ(common::base64url_encode_nopad(data), url);
      // The same bytes seen as text must encode alike. The size is passed explicitly because
      // random data may hold zero bytes, at which a C string would end.
      const std::string_view as_text(reinterpret_cast<const char*>(data.data()), data.size());
      EXPECT_EQ(common::base64_encode(as_text), expected);
      EXPECT_EQ(common::base64url_encode_nopad(as_text), url);
      EXPECT_EQ(common::base64_decode(expected).value(), data);
      EXPECT_EQ(common::base64url_decode_nopad(url).value(), data);
    }
  }
}

// A byte outside the alphabet at any place of a long text (a hybrid
// signature's ML-DSA-65 half), in any of a group's four places, is named with
// its own offset; the other alphabet's symbols count as outside.
TEST(Base64, ABadSymbolAnywhereIsNamedAtItsOffset) {
  std::mt19937 rng(13);
  std::vector<std::uint8_t> data(3309);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // 3,309 bytes are exactly 1,103 groups, so the standard text has 4,412 symbols and no padding.
  // The URL-safe text has the same length, and one list of offsets fits both.
  const std::string standard = common::base64_encode(data);
  const std::string url = common::base64url_encode_nopad(data);
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < 40; ++at) offsets.push_back(at);
  // The last group is left out because '=' has a meaning of its own there: at the very end it is
  // read as padding and would give another error than InvalidSymbol.
  for (std::size_t at = standard.size() - 40; at < standard.size() - 4; ++at) offsets.push_back(at);
  // Each: the byte put into the standard text, the one put into the URL-safe text.
  const std::pair<char, char> strays[] = {{'*', '*'}, {'\0', '\0'}, {'\xff', '\xff'}, {'=', '='}, {'-', '+'}, {'_', '/'}};
  for (const auto& [in_standard, in_url] : strays) {
    for (const std::size_t at : offsets) {
      // Going through unsigned char shows '\xff' as 255 where char is signed, not as -1. The
      // expected errors below need the same conversion.
      SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(in_standard)) << " at " << at);
      std::string bad = standard;
      bad[at] = in_standard;
      EXPECT_EQ(common::base64_decode(bad).error(),
                (common::Base64Error::InvalidSymbol{static_cast<unsigned char>(in_standard), at}));
      bad = url;
      bad[at] = in_url;
      EXPECT_EQ(common::base64url_decode_nopad(bad).error(),
                (common::Base64Error::InvalidSymbol{static_cast<unsigned char>(in_url), at}));
    }
  }
}

// Every symbol value at every place of a group, in a text long enough to
// be encoded and decoded in blocks of 16 symbols and then group by group:
// each alphabet's text is OpenSSL's (the URL-safe one with its symbols
// swapped and no padding) and decodes back.
TEST(Base64, EverySymbolAtEveryPlaceOfABlock) {
  std::vector<std::uint8_t> data;
  for (int shift = 0; shift < 4; ++shift) {
    for (std::uint32_t v = 0; v < 64; ++v) {
      // Puts v into one 6-bit field and fills the other three from a fixed pattern. With shift 0
      // and v = 1 the field is 0x040000, the pattern without its top six bits is 0x032C3D, and the
      // group becomes 0x072C3D, that is the bytes 07 2C 3D, whose first symbol is number 1, 'B'.
      const std::uint32_t group = (v << (18 - 6 * shift)) | (0x0B2C3Du & ~(0x3Fu << (18 - 6 * shift)));
      data.push_back(static_cast<std::uint8_t>(group >> 16));
      data.push_back(static_cast<std::uint8_t>(group >> 8));
      data.push_back(static_cast<std::uint8_t>(group));
    }
  }
  // The data is 4 * 64 * 3 = 768 bytes long. Taking 0, 1 and 2 bytes off ends the text with no,
  // one and two '=' signs. 48 bytes make exactly 64 symbols, and 47 make the same length with one
  // '=' at the end.
  for (const std::size_t size : {data.size(), data.size() - 1, data.size() - 2, std::size_t{47}, std::size_t{48}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    std::string expected(4 * ((size + 2) / 3) + 1, '\0');
    expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                                             part.data(), static_cast<int>(size))));
    EXPECT_EQ(common::base64_encode(part), expected);
    EXPECT_EQ(common::base64_decode(expected).value(), part);
    std::string url = expected;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    url.erase(url.find_last_not_of('=') + 1);
    EXPECT_EQ(common::base64url_encode_nopad(part), url);
    EXPECT_EQ(common::base64url_decode_nopad(url).value(), part);
  }
}

// Every byte value at every place of a 16-symbol block, in the middle of a
// long text: one of the alphabet decodes (and encodes back to the same
// text), any other is named at its offset; each alphabet takes only its own
// two last symbols.
TEST(Base64, EveryByteAtEveryPlaceOfABlockIsTakenOrNamed) {
  // 96 bytes give 128 symbols without padding in either alphabet, so offsets 32 to 47 are the
  // third block of 16, with whole blocks before and after it.
  std::vector<std::uint8_t> data(96);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 37 + 11);
  struct Form {
    // Only a view: the strings it points to are declared before the array of forms and must
    // outlive it.
    std::string_view symbols;
    std::string text;
    tl::expected<std::vector<std::uint8_t>, common::Base64Error> (*decode)(std::string_view);
    // Filled from lambdas because the encoders take both bytes and text, and the lambda's
    // parameter type settles which of the two is meant.
    std::string (*encode)(std::span<const std::uint8_t>);
  };
  const std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string standard_symbols = std::string(letters) + "+/";
  const std::string url_symbols = std::string(letters) + "-_";
  const Form forms[] = {
      {standard_symbols, common::base64_encode(data), common::base64_decode,
       [](std::span<const std::uint8_t> b) { return common::base64_encode(b); }},
      {url_symbols, common::base64url_encode_nopad(data), common::base64url_decode_nopad,
       [](std::span<const std::uint8_t> b) { return common::base64url_encode_nopad(b); }},
  };
  for (const Form& form : forms) {
    for (std::size_t at = 32; at < 48; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = form.text;
        text[at] = static_cast<char>(byte);
        // The two symbols after the 62 letters and digits tell the alphabets apart, so the trace
        // shows "+/" or "-_".
        SCOPED_TRACE(testing::Message() << form.symbols.substr(62) << " byte " << byte << " at " << at);
        const auto decoded = form.decode(text);
        if (form.symbols.find(static_cast<char>(byte)) != std::string_view::npos) {
          ASSERT_TRUE(decoded) << decoded.error();
          // In a whole group each symbol carries six bits of data, so none can be lost in
          // decoding: the changed text must come back symbol for symbol.
          EXPECT_EQ(form.encode(*decoded), text);
        } else {
          ASSERT_FALSE(decoded);
          EXPECT_EQ(decoded.error(), (common::Base64Error::InvalidSymbol{static_cast<unsigned char>(byte), at}));
        }
      }
    }
  }
}

// One refused input and the exact message it must give. The input is a std::string so that it can
// hold a NUL byte.
struct Bad {
  std::string text;
  std::string error;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter, so it has to
// stay in the namespace of Bad.
void PrintTo(const Bad& b, std::ostream* os) { print_case_text(b.text, os); }

class Base64Refuses : public testing::TestWithParam<Bad> {};

TEST_P(Base64Refuses, WithTheDecoderText) {
  auto r = common::base64_decode(GetParam().text);
  // The error may be read only when there is no value, so a wrongly accepted input has to end the
  // test here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// The numbers in the messages are decimal byte values: 61 is '=', 104 is 'h'. In "Zh==" the 'h' is
// symbol 33, binary 100001, of which only the top two bits belong to the byte, and the other four
// are not all zero. The reported byte is not always the first wrong one: in "Zm9\xC3\xA9" offsets
// 3 and 4 are both outside the alphabet, and offset 4 is expected.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Refuses,
    testing::Values(
        // Padding must be present and canonical.
        Bad{"Zg", "Invalid padding"}, Bad{"Zg=", "Invalid padding"}, Bad{"Zm8", "Invalid padding"},
        Bad{"Zm9vYg", "Invalid padding"},
        // Padding in the wrong place.
        Bad{"Z===", "Invalid symbol 61, offset 1."}, Bad{"====", "Invalid symbol 61, offset 0."},
        Bad{"Zg=a", "Invalid symbol 61, offset 2."}, Bad{"Zg==Zg==", "Invalid symbol 61, offset 2."},
        Bad{"Zg===", "Invalid symbol 61, offset 2."}, Bad{"Zm9v=", "Invalid symbol 61, offset 4."},
        // Unused bits of the last symbol must be zero.
        Bad{"Zh==", "Invalid last symbol 104, offset 1."}, Bad{"Zm9=", "Invalid last symbol 57, offset 2."},
        // Characters outside the alphabet, whitespace included.
        Bad{"Zm9v\n", "Invalid symbol 10, offset 4."}, Bad{"Zm 9v", "Invalid symbol 32, offset 2."},
        Bad{" Zm9v", "Invalid symbol 32, offset 0."}, Bad{"Zm9v-_8=", "Invalid symbol 45, offset 4."},
        Bad{"Zm9v\r\nZm9v", "Invalid symbol 13, offset 4."}, Bad{"Zm\xC3\xA9", "Invalid symbol 195, offset 2."},
        Bad{"Zm9\xC3\xA9", "Invalid symbol 169, offset 4."},
        // A lone last symbol can hold no whole byte.
        Bad{"Zm9vY", "Invalid input length: 5"}, Bad{"Z", "Invalid input length: 1"}));

TEST(Base64Url, NoPadRefusesPaddingAndTheStandardAlphabet) {
  // Chosen to reach both symbols that differ between the alphabets: the 16 bits split into 62, 63
  // and 1111 with two zero bits added, which is 60, the digit '8'.
  const std::vector<std::uint8_t> data = {0xfb, 0xff};
  EXPECT_EQ(common::base64_encode(data), "+/8=");
  EXPECT_EQ(common::base64url_encode_nopad(data), "-_8");
  EXPECT_EQ(common::base64url_decode_nopad("-_8").value(), data);
  using common::Base64Error;
  EXPECT_EQ(common::base64url_decode_nopad("-_8=").error(), Base64Error::InvalidPadding{});
  // The extra parentheses keep the macro from taking the comma inside the braces as the end of its
  // argument.
  EXPECT_EQ(common::base64url_decode_nopad("+/8").error(), (Base64Error::InvalidSymbol{'+', 0}));
  // '9' is symbol 61, binary 111101. Two bytes use only its top four bits, and the lowest bit left
  // over is set, so the text is not the canonical one.
  EXPECT_EQ(common::base64url_decode_nopad("-_9").error(), (Base64Error::InvalidLastSymbol{'9', 2}));
  EXPECT_EQ(common::base64url_decode_nopad("-_9").error().message(), "Invalid last symbol 57, offset 2.");
  EXPECT_EQ(common::base64url_decode_padded("-_8=").value(), data);
  EXPECT_EQ(common::base64url_decode_padded("-_8").error(), Base64Error::InvalidPadding{});
  EXPECT_EQ(common::base64_decode("-_8=").error(), (Base64Error::InvalidSymbol{'-', 0}));
  EXPECT_EQ(common::base64_decode("Z").error(), Base64Error::InvalidLength{1});
  EXPECT_TRUE(common::base64url_decode_nopad("").value().empty());
}

// ---- hex -----------------------------------------------------------------------

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> data = {0x00, 0x1f, 0xab, 0xff};
  EXPECT_EQ(common::hex_encode(data), "001fabff");
  // The length is given, so the view does not depend on a terminator. The byte 0x01 must keep its
  // leading zero digit.
  EXPECT_EQ(common::hex_encode(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(common::hex_decode("001FaBff").value(), data);
  EXPECT_TRUE(common::hex_decode("").value().empty());
  // Starts with content to show that append_hex adds to the string and does not replace it.
  std::string out = "x=";
  common::append_hex(out, data);
  EXPECT_EQ(out, "x=001fabff");
}

class HexRefuses : public testing::TestWithParam<Bad> {};

TEST_P(HexRefuses, WithTheDecoderText) {
  auto r = common::hex_decode(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// Some literals are split after an escape because a \x escape takes in each hex digit that
// follows, so "\x7f0" would be read as one number. In the last row the byte 0xC3 stands for
// U+00C3, which written in UTF-8 is C3 83; the 0xA9 after it is never reached.
INSTANTIATE_TEST_SUITE_P(Table, HexRefuses,
                         testing::Values(Bad{"abc", "Odd number of digits"},
                                         // The length is tested before the characters.
                                         Bad{"zzz", "Odd number of digits"},
                                         Bad{"0g", "Invalid character 'g' at position 1"},
                                         Bad{"0x12", "Invalid character 'x' at position 1"},
                                         Bad{"g0g0", "Invalid character 'g' at position 0"},
                                         Bad{"00 1", "Invalid character ' ' at position 2"},
                                         Bad{"\n0", "Invalid character '\\n' at position 0"},
                                         Bad{"'0", "Invalid character '\\'' at position 0"},
                                         Bad{"\"0", "Invalid character '\"' at position 0"},
                                         Bad{std::string("0\0", 2), "Invalid character '\\0' at position 1"},
                                         Bad{"\x7f"
                                             "0",
                                             "Invalid character '\\u{7f}' at position 0"},
                                         // A byte stands for the character of the same code point.
                                         Bad{"\x80"
                                             "0",
                                             "Invalid character '\\u{80}' at position 0"},
                                         Bad{"\xC3\xA9", "Invalid character '\xC3\x83' at position 0"}));

TEST(Hex, FixedSizeDecodingChecksOddLengthThenSizeThenCharacters) {
  std::array<std::uint8_t, 2> out{};
  using common::HexError;
  // Three digits are both odd and the wrong size for two bytes, and the odd length is what gets
  // reported. The six z's below are even in number but make three bytes, so the size is reported
  // before the characters.
  EXPECT_EQ(common::hex_decode_to("abc", out).error(), HexError::OddLength{});
  EXPECT_EQ(common::hex_decode_to("zzzzzz", out).error(), HexError::InvalidLength{});
  EXPECT_EQ(common::hex_decode_to("0z00", out).error(), (HexError::InvalidCharacter{'z', 1}));
  EXPECT_EQ(common::hex_decode_to("0z00", out).error().message(), "Invalid character 'z' at position 1");
  ASSERT_TRUE(common::hex_decode_to("A0b1", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xa0, 0xb1}));
  auto arr = common::hex_decode_array<3>("010203");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (std::array<std::uint8_t, 3>{1, 2, 3}));
  // 62 digits are valid hex for 31 bytes, but the array wants 64 digits, so the length alone
  // refuses them.
  EXPECT_EQ(common::hex_decode_array<32>(std::string(62, 'a')).error().message(), "Invalid string length");
}

TEST(Hex, LowerCaseCheck) {
  EXPECT_TRUE(common::is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(common::is_lower_hex("0123456789ABCDEF", 16));
  // The second argument is the exact number of digits wanted, so valid digits of another length
  // fail. Without it any length passes, odd ones included, as "abc" shows below.
  EXPECT_FALSE(common::is_lower_hex("00ab", 3));
  EXPECT_FALSE(common::is_lower_hex("00ag", 4));
  EXPECT_TRUE(common::is_lower_hex("", 0));
  EXPECT_TRUE(common::is_lower_hex("abc"));
  EXPECT_FALSE(common::is_lower_hex("aBc"));
}

}  // namespace encoding_test
