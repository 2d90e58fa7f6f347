// Key grants over text: the envelopes' written form, their member lookup,
// and the wrap and unwrap operations with their checks, order and texts.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/key_grant_json.hpp"
#include "kex_test_support.hpp"

namespace crypto::key_grant {
namespace key_grant_json_test {

using crypto::testing::b64;
using crypto::testing::decoder_message;
using crypto::testing::expect_failures;
using crypto::testing::kFailed;
using crypto::testing::kInvalidInput;
using crypto::testing::kTagMismatch;
using crypto::testing::member;
using crypto::testing::parsed;
using crypto::testing::without_position;

// An envelope with one member replaced (or removed, for nullopt).
std::string with_member(const std::string& json, const char* name, std::optional<std::string> member_json) {
    // The value is parsed, edited and written again, so the result is always valid JSON. The
    // replacement is JSON text too: a string needs its own quotes, so "\"*\"" gives the string *
    // while "12" gives a number.
    auto value = parsed(json);
    // The result of if_object() is used directly, so the input must be a JSON object.
    value.if_object()->erase(name);
    if (member_json) value.if_object()->insert_or_assign(name, parsed(*member_json));
    return common::json::to_string(value);
}

using Recipient = crypto::testing::KexRecipient;

// This is the base64 text of 32 bytes: 44 characters, the last of them one '=' of padding.
// Unwrapping must return exactly this text.
const std::string kDek = b64(32, 0x5a);

// The whole text is compared, so member names, their order and the absence of spaces are all part
// of the written form.
TEST(KeyGrantJson, EnvelopesWrittenInNameOrder) {
    // The first member is the ciphertext, and the bytes 1, 2, 3 encode as "AQID". Three bytes fill
    // four base64 characters, so there is no padding.
    KeyGrantWrap v1{{1, 2, 3}, {}, {}};
    v1.ephemeral_public_key.fill(4);
    v1.nonce.fill(5);
    EXPECT_EQ(to_json(v1), R"({"algorithm":"x25519-aes256-gcm-hkdf-sha256","ciphertext_b64":"AQID",)"
                           R"("ephemeral_public_key_b64":")" +
                               b64(32, 4) + R"(","nonce_b64":")" + b64(12, 5) + "\"}");

    // In v2 the ML-KEM ciphertext comes first in the struct and the sealed DEK second, while the
    // written form puts ciphertext_b64 before ml_kem_ciphertext_b64. The single byte 9 encodes as
    // "CQ==", so swapped members would show.
    KeyGrantWrapV2 v2{{9}, {1, 2, 3}, {}, {}};
    v2.ephemeral_public_key.fill(4);
    v2.nonce.fill(5);
    EXPECT_EQ(to_json(v2), R"({"algorithm":"x25519-mlkem768-aes256-gcm-hkdf-sha256","ciphertext_b64":"AQID",)"
                           R"("ephemeral_x25519_public_key_b64":")" +
                               b64(32, 4) + R"(","ml_kem_ciphertext_b64":"CQ==","nonce_b64":")" + b64(12, 5) + "\"}");
    // Written from memory, a generic value orders its members the same way.
    EXPECT_EQ(common::json::to_string(parsed(to_json(v2))), to_json(v2));
}

TEST(KeyGrantJson, EnvelopeRoundTripIgnoresAlgorithmAndUnknownMembers) {
    KeyGrantWrapV2 v2{std::vector<std::uint8_t>(1088, 7), std::vector<std::uint8_t>(48, 8), {}, {}};
    v2.ephemeral_public_key.fill(1);
    v2.nonce.fill(2);
    // The inner call drops the algorithm member and the outer one adds a nested value under an
    // unknown name. Reading must succeed without the first and pass over the second.
    const std::string json = with_member(with_member(to_json(v2), "algorithm", std::nullopt), "other", "[1,{}]");
    auto back = wrap_v2_from_json(json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->ml_kem_ciphertext, v2.ml_kem_ciphertext);
    EXPECT_EQ(back->ciphertext, v2.ciphertext);
    EXPECT_EQ(back->ephemeral_public_key, v2.ephemeral_public_key);
    EXPECT_EQ(back->nonce, v2.nonce);

    // A two-byte ciphertext could never open, yet the envelope reader accepts it. The reader fixes
    // the sizes of the ephemeral key and the nonce only; the ciphertext's length is left to
    // unwrapping.
    KeyGrantWrap v1{{1, 2}, {}, {}};
    // The algorithm text is not compared on reading, so a wrong value changes nothing. The
    // versions are told apart by their member names instead, as the refusal table below shows.
    auto v1_back = wrap_from_json(with_member(to_json(v1), "algorithm", R"("something else")"));
    ASSERT_TRUE(v1_back) << v1_back.error().message();
    EXPECT_EQ(v1_back->ciphertext, v1.ciphertext);
}

TEST(KeyGrantJson, EnvelopeRefusals) {
    KeyGrantWrap sample{{1, 2, 3}, {}, {}};
    const std::string v1 = to_json(sample);
    const std::string v2 = to_json(KeyGrantWrapV2{{4}, {1, 2, 3}, {}, {}});

    // The reader's result is reduced to a bool, so v1 and v2 reads, which return different types,
    // fit in one table.
    struct Case {
        const char* name;
        std::function<common::OperationResult<bool>()> read;
        std::string message;
    };
    // The text is captured by value because the returned function runs later, in the loop, after
    // the argument that built it is gone.
    const auto v1_read = [](std::string json) {
        return [json] { return wrap_from_json(json).map([](const auto&) { return true; }); };
    };
    const auto v2_read = [](std::string json) {
        return [json] { return wrap_v2_from_json(json).map([](const auto&) { return true; }); };
    };
    // Rows with two faults pin the order of the checks, since the text must name the one found
    // first. A member that is null or not a string counts as missing. Cutting the 44-character key
    // text to 43 removes its '=', so it fails to decode and never reaches the size check.
    const std::vector<Case> cases{
        {"not JSON", v1_read("{\"a\":"), "wrap_json decode: EOF while parsing a value"},
        {"not an object", v1_read("[1,2]"), "wrap_json: missing ephemeral_public_key_b64"},
        {"nonce and ciphertext missing: nonce first",
         v1_read(with_member(with_member(v1, "nonce_b64", std::nullopt), "ciphertext_b64", std::nullopt)),
         "wrap_json: missing nonce_b64"},
        {"ephemeral key missing", v1_read(with_member(v1, "ephemeral_public_key_b64", std::nullopt)),
         "wrap_json: missing ephemeral_public_key_b64"},
        {"nonce not a string", v1_read(with_member(v1, "nonce_b64", "12")), "wrap_json: missing nonce_b64"},
        {"ciphertext null", v1_read(with_member(v1, "ciphertext_b64", "null")), "wrap_json: missing ciphertext_b64"},
        {"31-byte ephemeral key", v1_read(with_member(v1, "ephemeral_public_key_b64", "\"" + b64(31, 1) + "\"")),
         "ephemeral_public_key_b64 must be 32 bytes, got 31"},
        {"unpadded ephemeral key before a bad nonce",
         v1_read(with_member(with_member(v1, "ephemeral_public_key_b64", "\"" + b64(32, 1).substr(0, 43) + "\""),
                             "nonce_b64", "\"*\"")),
         "ephemeral_public_key_b64 b64 decode: " + decoder_message(b64(32, 1).substr(0, 43))},
        {"16-byte nonce", v1_read(with_member(v1, "nonce_b64", "\"" + b64(16, 1) + "\"")),
         "nonce must be 12 bytes, got 16"},
        {"undecodable nonce", v1_read(with_member(v1, "nonce_b64", "\"*\"")),
         "nonce_b64 decode: " + decoder_message("*")},
        {"undecodable ciphertext", v1_read(with_member(v1, "ciphertext_b64", "\"AQI\"")),
         "ciphertext_b64 decode: " + decoder_message("AQI")},
        {"version-1 envelope read as version 2", v2_read(v1), "wrap_json: missing ephemeral_x25519_public_key_b64"},
        {"v2: ML-KEM ciphertext missing", v2_read(with_member(v2, "ml_kem_ciphertext_b64", std::nullopt)),
         "wrap_json: missing ml_kem_ciphertext_b64"},
        {"v2: undecodable ML-KEM ciphertext before a bad nonce",
         v2_read(with_member(with_member(v2, "ml_kem_ciphertext_b64", "\"*\""), "nonce_b64", "\"\"")),
         "ml_kem_ciphertext_b64 decode: " + decoder_message("*")},
        {"v2: 33-byte ephemeral key",
         v2_read(with_member(v2, "ephemeral_x25519_public_key_b64", "\"" + b64(33, 1) + "\"")),
         "ephemeral_x25519_public_key_b64 must be 32 bytes, got 33"},
        {"v2: empty nonce", v2_read(with_member(v2, "nonce_b64", "\"\"")), "nonce must be 12 bytes, got 0"},
    };
    for (const auto& c : cases) {
        auto result = c.read();
        ASSERT_FALSE(result) << c.name;
        // Every refusal while reading an envelope is the caller's bad input, whether the JSON, a
        // member, the base64 or a size is at fault.
        EXPECT_EQ(result.error().kind(), kInvalidInput) << c.name;
        // The expected texts hold no position, so the actual message goes through without_position
        // before the two are compared.
        EXPECT_EQ(without_position(result.error().message()), c.message) << c.name;
    }
}

// This drives the text operations from end to end: keys, DEK and envelope all go in and come out
// as strings.
TEST(KeyGrantOperations, RoundTripsReturnTheWrappedDek) {
    const Recipient r;
    auto first = wrap_dek_for_recipient_b64(r.x25519_pub, kDek);
    auto second = wrap_dek_for_recipient_b64(r.x25519_pub, kDek);
    ASSERT_TRUE(first && second);
    // These three members carry the fresh randomness or depend on it, so all of them must differ
    // between two wraps of one DEK. The algorithm member, checked after the loop, must stay the
    // same.
    for (const char* name : {"ephemeral_public_key_b64", "nonce_b64", "ciphertext_b64"}) {
        EXPECT_NE(member(*first, name), member(*second, name)) << name;
    }
    EXPECT_EQ(member(*first, "algorithm"), member(*second, "algorithm"));
    for (const auto* wrap : {&*first, &*second}) {
        auto dek = unwrap_dek_b64(r.x25519_priv, *wrap);
        ASSERT_TRUE(dek) << dek.error().message();
        EXPECT_EQ(*dek, kDek);
    }

    auto v2 = wrap_dek_for_recipient_v2_b64(r.x25519_pub, r.mlkem_pub, kDek);
    ASSERT_TRUE(v2) << v2.error().message();
    EXPECT_EQ(member(*v2, "algorithm"), kV2Algorithm);
    // The argument order is X25519 private key, ML-KEM private key, ML-KEM public key, envelope.
    // All are strings, so the compiler would not notice two of them swapped.
    auto dek = unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub, *v2);
    ASSERT_TRUE(dek) << dek.error().message();
    EXPECT_EQ(*dek, kDek);
}

TEST(KeyGrantOperations, FailuresTextsAndOrder) {
    // Two recipients are needed because some rows open a grant with a valid key that belongs to
    // someone else.
    const Recipient r;
    const Recipient other;
    auto v1 = wrap_dek_for_recipient_b64(r.x25519_pub, kDek);
    auto v2 = wrap_dek_for_recipient_v2_b64(r.x25519_pub, r.mlkem_pub, kDek);
    ASSERT_TRUE(v1 && v2);
    const std::string key31 = b64(31, 1);
    // The public key text is 44 characters ending in '='. The first 43 keep all the key's bits but
    // lack the padding, and the decoder must refuse that.
    const std::string unpadded = r.x25519_pub.substr(0, 43);
    // Only the first character changes: 'A' becomes 'B', and anything else becomes 'A', so it
    // always differs from the original. The text stays valid base64 of the same length, so
    // decoding passes and the tag check is what fails.
    std::string tampered = member(*v1, "ciphertext_b64");
    tampered[0] = tampered[0] == 'A' ? 'B' : 'A';

    // Faults found while decoding arguments or reading the envelope give kInvalidInput, and errors
    // from the grant code beneath give kFailed with a prefix naming the operation. Rows with
    // several bad arguments pin the order. In the v2 wrap the ML-KEM key is decoded first, then
    // the DEK is sized, and the ML-KEM key's own size is checked last, inside the wrap.
    expect_failures({
        {"wrap: 31-byte recipient key before the DEK", [&] { return wrap_dek_for_recipient_b64(key31, "*"); },
         kInvalidInput, "recipient_x25519_pub_b64 must be 32 bytes, got 31"},
        {"wrap: unpadded recipient key", [&] { return wrap_dek_for_recipient_b64(unpadded, kDek); }, kInvalidInput,
         "recipient_x25519_pub_b64 b64 decode: " + decoder_message(unpadded)},
        {"wrap: 16-byte DEK", [&] { return wrap_dek_for_recipient_b64(r.x25519_pub, b64(16, 1)); }, kInvalidInput,
         "dek_b64 must be 32 bytes, got 16"},
        {"unwrap: 31-byte private key before the envelope", [&] { return unwrap_dek_b64(key31, "not json"); },
         kInvalidInput, "recipient_x25519_priv_b64 must be 32 bytes, got 31"},
        {"unwrap: envelope lacks the nonce",
         [&] { return unwrap_dek_b64(r.x25519_priv, with_member(*v1, "nonce_b64", std::nullopt)); }, kInvalidInput,
         "wrap_json: missing nonce_b64"},
        {"unwrap: another recipient's key", [&] { return unwrap_dek_b64(other.x25519_priv, *v1); }, kFailed,
         std::string("key_grant unwrap: ") + kTagMismatch},
        {"unwrap: a changed ciphertext byte",
         [&] { return unwrap_dek_b64(r.x25519_priv, with_member(*v1, "ciphertext_b64", "\"" + tampered + "\"")); },
         kFailed, std::string("key_grant unwrap: ") + kTagMismatch},
        {"v2 wrap: undecodable ML-KEM key before the DEK",
         [&] { return wrap_dek_for_recipient_v2_b64(r.x25519_pub, "*", "*"); }, kInvalidInput,
         "recipient_ml_kem_pub_b64 decode: " + decoder_message("*")},
        {"v2 wrap: DEK checked before the ML-KEM key's size",
         [&] { return wrap_dek_for_recipient_v2_b64(r.x25519_pub, b64(10, 1), b64(31, 1)); }, kInvalidInput,
         "dek_b64 must be 32 bytes, got 31"},
        {"v2 wrap: short ML-KEM key", [&] { return wrap_dek_for_recipient_v2_b64(r.x25519_pub, b64(10, 1), kDek); },
         kFailed,
         "key_grant v2 wrap: key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, "
         "got 10)"},
        {"v2 unwrap: ML-KEM private key before public key",
         [&] { return unwrap_dek_v2_b64(r.x25519_priv, "*", "*", "{"); }, kInvalidInput,
         "recipient_ml_kem_priv_b64 decode: " + decoder_message("*")},
        {"v2 unwrap: ML-KEM public key before the envelope",
         [&] { return unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, "*", "{"); }, kInvalidInput,
         "recipient_ml_kem_pub_b64 decode: " + decoder_message("*")},
        {"v2 unwrap: not JSON", [&] { return unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub, "{"); },
         kInvalidInput, "wrap_json decode: EOF while parsing an object"},
        {"v2 unwrap: a version-1 envelope",
         [&] { return unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub, *v1); }, kInvalidInput,
         "wrap_json: missing ephemeral_x25519_public_key_b64"},
        {"v2 unwrap: a short ML-KEM public key",
         [&] { return unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, b64(10, 1), *v2); }, kFailed,
         "key_grant v2 unwrap: key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, "
         "got 10)"},
        {"v2 unwrap: an ML-KEM public key with coefficients over q",
         [&] { return unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, b64(1184, 0xff), *v2); }, kFailed,
         "key_grant v2 unwrap: key_grant crypto: Invalid public key: ML-KEM-768 pubkey invalid"},
        {"v2 unwrap: another ML-KEM public key",
         [&] { return unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, other.mlkem_pub, *v2); }, kFailed,
         std::string("key_grant v2 unwrap: ") + kTagMismatch},
        {"v2 unwrap: 1087-byte ML-KEM ciphertext",
         [&] {
             // The envelope reader does not check the ML-KEM ciphertext's size, so 1087 bytes pass
             // through it. The grant code refuses them, which makes this kFailed and not
             // kInvalidInput.
             return unwrap_dek_v2_b64(r.x25519_priv, r.mlkem_priv, r.mlkem_pub,
                                      with_member(*v2, "ml_kem_ciphertext_b64", fmt::format("\"{}\"", b64(1087, 1))));
         },
         kFailed,
         "key_grant v2 unwrap: key_grant crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected "
         "1088, got 1087)"},
    });
}

}  // namespace key_grant_json_test
}  // namespace crypto::key_grant
