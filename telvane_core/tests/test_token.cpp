// AES-256-CBC with PKCS#7, the HMAC check and the token built from them.
#include <gtest/gtest.h>

#include "crypto/hmac.hpp"
#include "telvane_core/identity/identity.hpp"
#include "telvane_core/identity/token.hpp"
#include "telvane_test_support.hpp"

namespace telvane_core::identity {
namespace test_token {

using test_support::hex;
using test_support::unhex;

// NIST SP 800-38A, F.2.5 / F.2.6 (CBC-AES256).
constexpr std::string_view kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr std::string_view kNistIv = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kNistPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr std::string_view kNistCiphertext =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// 64 bytes of plaintext become 80 because PKCS#7 adds 16 bytes when the input already ends on a
// block boundary. Without that block, decryption could not tell padding from data.
TEST(AesCbc, NistVectorsWithAFullPaddingBlock) {
  const Bytes key = unhex(kNistKey), iv = unhex(kNistIv), plaintext = unhex(kNistPlaintext);
  Bytes out(80);
  const auto written = aes_cbc::encrypt(key, iv, plaintext, out);
  ASSERT_TRUE(written);
  ASSERT_EQ(*written, 80u) << "a whole-block plaintext gets a full block of padding";
  // CBC is prefix-preserving: the four NIST blocks come first, then the padding block.
  EXPECT_EQ(hex(ByteView(out).first(64)), kNistCiphertext);

  Bytes back(80);
  const auto length = aes_cbc::decrypt(key, iv, out, back);
  ASSERT_TRUE(length);
  // The output buffer is larger than the plaintext, so only the returned length, 64 here, says
  // where the plaintext ends.
  EXPECT_EQ(hex(ByteView(back).first(*length)), kNistPlaintext);
}

// Each case breaks one argument and keeps the others valid, so the error kind points to that
// check. In the last one, 16 bytes need 32 with padding and the buffer offers 31.
TEST(AesCbc, ArgumentsAreCheckedBeforeWriting) {
  const Bytes key(32, 1), iv(16, 2);
  Bytes out(32, 0xEE);
  struct Case {
    const char* name;
    ByteView key;
    ByteView iv;
    std::size_t plaintext;
    std::size_t out;
    TokenErrorKind expected;
  };
  // The cases hold views, so these short buffers need names and must live as long as the loop.
  const Bytes short_key(31, 1), short_iv(15, 2);
  for (const Case& c : {Case{"key", short_key, iv, 4, 32, TokenErrorKind::InvalidArgument},
                        Case{"iv", key, short_iv, 4, 32, TokenErrorKind::InvalidArgument},
                        Case{"out", key, iv, 16, 31, TokenErrorKind::BufferTooSmall}}) {
    const Bytes plaintext(c.plaintext, 7);
    const auto result = aes_cbc::encrypt(c.key, c.iv, plaintext, std::span<std::uint8_t>(out).first(c.out));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.expected) << c.name;
    // The 0xEE fill is a marker: if it is still there, the refusal came before the first write.
    EXPECT_EQ(out[0], 0xEE) << c.name;
  }
  // Ciphertext must be a whole number of blocks and at least one, since even an empty plaintext
  // encrypts to a padding block.
  EXPECT_EQ(aes_cbc::decrypt(key, iv, Bytes(15), out).error().kind(), TokenErrorKind::DecryptionFailed);
  EXPECT_EQ(aes_cbc::decrypt(key, iv, Bytes{}, out).error().kind(), TokenErrorKind::DecryptionFailed);
}

// Blocks whose padding is wrong in each way the check must catch.
TEST(AesCbc, BadPaddingIsRefused) {
  const Bytes key(32, 3), iv(16, 4);
  struct Case {
    const char* name;
    std::uint8_t last;
    bool spoil_second_last;
  };
  // Valid padding lengths run from 1 to 16, so 0 and 17 fall just outside. The mixed case claims
  // two padding bytes of value 2, but the one before the last is 9.
  for (const Case& c : {Case{"zero", 0, false}, Case{"seventeen", 17, false}, Case{"mixed", 2, true}}) {
    // Encrypt a block that ends in the wanted bytes plus a padding block, and
    // keep only the first block, so that the decrypted block is ours verbatim.
    Bytes block(16, 0x41);
    block[15] = c.last;
    if (c.spoil_second_last) block[14] = 9;
    Bytes out(32);
    ASSERT_TRUE(aes_cbc::encrypt(key, iv, block, out));
    // Prefilled with 0x55 so that the zeros checked below prove the buffer was wiped, not merely
    // left alone.
    Bytes back(16, 0x55);
    // The first CBC block depends only on the key, the IV and itself, so it decrypts correctly
    // without the block that followed it.
    const auto result = aes_cbc::decrypt(key, iv, ByteView(out).first(16), back);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), TokenErrorKind::DecryptionFailed) << c.name;
    EXPECT_EQ(back, Bytes(16, 0)) << c.name << ": no partial plaintext is left";
  }
}

TEST(HmacVerify, Rfc4231CaseTwoAndWholeTagsOnly) {
  const Bytes key = unhex("4a656665");
  const std::string_view data = "what do ya want for nothing?";
  const ByteView message(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  const Bytes tag = unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(hmac_verify(key, message, tag));
  // The 31 bytes are all correct, yet a shortened tag must not count as a match.
  EXPECT_FALSE(hmac_verify(key, message, ByteView(tag).first(31)));
  Bytes wrong = tag;
  // Changing the last byte shows that the comparison reaches the end of the tag.
  wrong[31] ^= 1;
  EXPECT_FALSE(hmac_verify(key, message, wrong));
}

TEST(TokenKey, HkdfMatchesRfc5869CaseThree) {
  // Empty salt and info; HKDF output is a prefix of any longer output.
  const auto key = derive_token_key(Bytes(22, 0x0b), {});
  // The published vector is 42 bytes long. That covers the first 32-byte HMAC-SHA256 block and 10
  // bytes of the second, so the chaining between blocks is checked too.
  EXPECT_EQ(hex(key.view().first(42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// A token is a 16-byte IV, the padded ciphertext and a 32-byte tag. For 431 bytes that is 16 + 432
// + 32 = 480; for 16 bytes, padding adds a whole block and it is 16 + 32 + 32 = 80.
struct TokenSizes {
  std::size_t plaintext;
  std::size_t token;
};

class TokenRoundTrip : public testing::TestWithParam<TokenSizes> {};

TEST_P(TokenRoundTrip, SizesAndPlaintextSurvive) {
  const Bytes key(64, 0x11), iv(16, 0x22);
  Bytes plaintext(GetParam().plaintext);
  // The product wraps at 256, and the pattern repeats only after 256 bytes, so neighbouring blocks
  // differ and a swapped block would show.
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
  const auto token = token::encrypt(key, iv, plaintext);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), GetParam().token);
  EXPECT_EQ(token->size(), token_size(plaintext.size()));
  EXPECT_EQ(hex(ByteView(*token).first(16)), hex(iv));
  const auto back = token::decrypt(key, *token);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plaintext);
}

INSTANTIATE_TEST_SUITE_P(Token, TokenRoundTrip,
                         testing::Values(TokenSizes{0, 64}, TokenSizes{15, 64}, TokenSizes{16, 80}, TokenSizes{17, 80},
                                         TokenSizes{431, 480}, TokenSizes{5000, 5056}));

TEST(Token, EncryptChecksKeyAndBufferFirst) {
  const Bytes iv(16, 0), plaintext(16, 1);
  Bytes out(80, 0xEE);
  EXPECT_EQ(token::encrypt(Bytes(63, 1), iv, plaintext, out).error().kind(), TokenErrorKind::InvalidArgument);
  EXPECT_EQ(token::encrypt(Bytes(64, 1), Bytes(15, 0), plaintext, out).error().kind(), TokenErrorKind::InvalidArgument);
  EXPECT_EQ(token::encrypt(Bytes(64, 1), iv, plaintext, std::span<std::uint8_t>(out).first(79)).error().kind(),
            TokenErrorKind::BufferTooSmall);
  // Checked once after all three refusals: none of them may have touched any byte. The last
  // refusal was one byte short of the 80 that the next call needs and fills.
  EXPECT_EQ(out, Bytes(80, 0xEE));
  EXPECT_EQ(*token::encrypt(Bytes(64, 1), iv, plaintext, out), 80u);
}

// The 40 bytes pad to 48, so the loop walks a 96-byte token through IV, ciphertext and tag.
// TagMismatch at every position shows that the tag covers the IV as well and is checked before
// padding is looked at.
TEST(Token, EveryTamperedByteFailsAtTheTag) {
  const Bytes key(64, 0x33), iv(16, 0x44), plaintext(40, 0x55);
  const Bytes token = *token::encrypt(key, iv, plaintext);
  for (std::size_t i = 0; i < token.size(); ++i) {
    Bytes tampered = token;
    tampered[i] ^= 0x01;
    const auto result = token::decrypt(key, tampered);
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(result.error().kind(), TokenErrorKind::TagMismatch) << "byte " << i;
  }
  Bytes wrong_key = key;
  wrong_key[40] ^= 1;  // the AES half: the tag still matches, the padding does not
  // Only failure is required here, not its kind. A wrong AES key yields garbage that could by
  // chance end in valid padding; the fixed inputs keep the outcome the same on every run, so take
  // care when changing them.
  EXPECT_FALSE(token::decrypt(wrong_key, token));
  // Restores the AES half first, so that the next check differs from the true key in one HMAC byte
  // only.
  wrong_key = key;
  wrong_key[0] ^= 1;  // the HMAC half
  EXPECT_EQ(token::decrypt(wrong_key, token).error().kind(), TokenErrorKind::TagMismatch);
}

// 64 bytes is the smallest token, the one for an empty plaintext. At 63 the length alone decides;
// at 64 the zero-filled token passes the length check and fails on its tag.
TEST(Token, ShortTokensAreRefusedBeforeAnyWork) {
  const Bytes key(64, 1);
  EXPECT_EQ(token::decrypt(key, Bytes(63)).error().kind(), TokenErrorKind::TooShort);
  EXPECT_EQ(token::decrypt(key, Bytes(64)).error().kind(), TokenErrorKind::TagMismatch);
}

}  // namespace test_token
}  // namespace telvane_core::identity
