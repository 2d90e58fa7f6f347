// SHA-256 and SHA-512, one-shot and incremental.
#include <gtest/gtest.h>

#include "crypto/sha.hpp"
#include "test_primitives_support.hpp"

namespace crypto {
namespace sha_test {

using testing::bytes;
using testing::to_hex;

// FIPS 180-4 example values.
TEST(Sha, KnownAnswers) {
    // Expected digests are lower-case hex, compared as text with to_hex's output. The input is a
    // std::string, so its own length counts and "" is a real case: the hash of zero bytes.
    struct Case {
        std::string input;
        const char* sha256;
        const char* sha512;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
         "a81a538327af927da3e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd"
         "70354ec631238ca3445"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49a"
         "a2e4eadb217ad8cc09b"},
    };
    for (const auto& c : cases) {
        // At most 16 characters name a case, so a failure on the million-byte input doesn't print
        // all of it. The empty input gets an empty name.
        const std::string name = c.input.substr(0, 16);
        EXPECT_EQ(to_hex(sha256(c.input)), c.sha256) << name;
        EXPECT_EQ(to_hex(sha512(c.input)), c.sha512) << name;
        // The same digests again through bytes(), so the text and the byte argument forms are both
        // held to the published values.
        EXPECT_EQ(to_hex(sha256(bytes(c.input))), c.sha256) << name;
        EXPECT_EQ(to_hex(sha512(bytes(c.input))), c.sha512) << name;
    }
}

TEST(Sha, IncrementalSplitsCopiesAndRestart) {
    // At 56 bytes the message fits one SHA-256 block, but the padding byte and 8-byte length do
    // not (56 + 1 + 8 = 65 > 64), so padding spills into a second block.
    const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const auto expected256 = sha256(message);
    const auto expected512 = sha512(message);
    // Declared outside the loop on purpose: from the second split on, a digest is right only if
    // the finish() before it reset the state.
    Sha256 h256;
    Sha512 h512;
    // 56 is a multiple of 7, so the splits run 0, 7, .. 56 and include an empty first piece and an
    // empty second one.
    for (std::size_t split = 0; split <= message.size(); split += 7) {
        h256.update(message.substr(0, split)).update(message.substr(split));
        h512.update(message.substr(0, split)).update(message.substr(split));
        EXPECT_EQ(h256.finish(), expected256) << split;  // finish() starts over
        EXPECT_EQ(h512.finish(), expected512) << split;
    }
    // A copy continues independently from the same state.
    Sha256 prefix;
    prefix.update("abc");
    Sha256 copy = prefix;
    copy.update("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(copy.finish(), expected256);
    // Finished after the copy was extended and finished: state shared between the two would show
    // here as a digest other than that of "abc".
    EXPECT_EQ(to_hex(prefix.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace sha_test
}  // namespace crypto
