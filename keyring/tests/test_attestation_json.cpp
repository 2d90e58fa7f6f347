/*
 * Pins the JSON form of platform attestations from both sides. The first test fixes the exact text
 * written for three variants, the second proves that reading undoes writing, and the third feeds
 * hand-written input to the reader to fix what it tolerates and what it refuses. Because the
 * written text is compared whole, a change in member order or in how absent members are shown
 * fails here even when a round trip would still pass.
 */
#include <gmock/gmock.h>

#include "keyring/attestation_json.hpp"

namespace keyring {
namespace attestation_json_test {

TEST(AttestationJsonTest, WritesVariantObjectsWithNullsForAbsentMembers) {
    EXPECT_EQ(platform_attestation_to_json(SoftwareAttestation{"random", "file:/k", "warn"}),
              R"({"Software":{"key_derivation":"random","storage":"file:/k","security_warning":"warn"}})");
    // Byte strings become arrays of decimal numbers, so Bytes{4, 255} reads [4,255], and an empty
    // optional is written as null instead of being left out.
    EXPECT_EQ(platform_attestation_to_json(
                  TpmAttestation{"2.0", "Unknown", false, std::nullopt, std::nullopt, Bytes{4, 255}}),
              R"({"Tpm":{"tpm_version":"2.0","manufacturer":"Unknown","discrete":false,"ek_cert":null,)"
              R"("quote":null,"ak_public_key":[4,255]}})");
    EXPECT_EQ(
        platform_attestation_to_json(AndroidAttestation{{Bytes{1}, Bytes{2, 3}}, std::nullopt, true}),
        R"({"Android":{"key_attestation_chain":[[1],[2,3]],"play_integrity_token":null,"strongbox_backed":true}})");
}

TEST(AttestationJsonTest, RoundTripsEveryVariant) {
    // The two PCR entries differ in index and fill byte, so a dropped or swapped entry breaks the
    // equality below.
    TpmQuoteData quote{Bytes{0xff, 0x54}, Bytes(64, 9),  Bytes{0xFF},
                       Bytes(32, 1),      1'765'000'000, std::vector<PcrValue>{{0, Bytes(32, 0)}, {7, Bytes(32, 7)}}};
    const PlatformAttestation cases[] = {
        TpmAttestation{"2.0", "Infineon", true, Bytes{0x30, 0x82}, quote, Bytes(65, 4)},
        TpmAttestation{"2.0", "Unknown", false, std::nullopt, std::nullopt, std::nullopt},
        AndroidAttestation{{Bytes{1, 2}}, std::string("token"), false},
        IosAttestation{true, Bytes{5}, std::nullopt},
        SoftwareAttestation{"vandrel-issued", "memory", "w"},
    };
    for (const auto& attestation : cases) {
        const std::string text = platform_attestation_to_json(attestation);
        auto read = platform_attestation_from_json(text);
        ASSERT_TRUE(read) << text << ": " << read.error().to_string();
        EXPECT_EQ(*read, attestation) << text;
        // The same record also goes through the value form without any text, so a fault in text
        // parsing can be told from one in the member mapping.
        auto from_value = platform_attestation_from_value(platform_attestation_to_value(attestation));
        ASSERT_TRUE(from_value);
        EXPECT_EQ(*from_value, attestation);
    }
}

TEST(AttestationJsonTest, ReadingRules) {
    // Here ek_cert and ak_public_key are missing while quote is null. Both forms read as an empty
    // optional, and the unknown member "extra" is ignored.
    auto without_quote = platform_attestation_from_json(
        R"({"Tpm":{"tpm_version":"2.0","manufacturer":"m","discrete":true,"quote":null,"extra":1}})");
    ASSERT_TRUE(without_quote) << without_quote.error().to_string();
    const auto& record = std::get<TpmAttestation>(*without_quote);
    EXPECT_FALSE(record.quote);
    EXPECT_FALSE(record.ek_cert);
    EXPECT_TRUE(record.discrete);

    // Members that aren't optional must be present, a byte stops at 255 (so 256 is refused and
    // named), and the outer object must hold exactly one known variant name. The last row is a
    // bare string, which has no key at all.
    const struct {
        const char* text;
        const char* error_part;
    } refused[] = {
        {R"({"Windows":{}})", "unknown variant `Windows`"},
        {R"({"Software":{"key_derivation":"a","storage":"b"}})", "missing field `security_warning`"},
        {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"m","discrete":false,"ek_cert":[256]}})", "256"},
        {R"({"Software":{"key_derivation":"a","storage":"b","security_warning":"c"},"Tpm":{}})", "single key"},
        {R"("Tpm")", "single key"},
    };
    for (const auto& c : refused) {
        auto read = platform_attestation_from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_THAT(read.error().to_string(), ::testing::HasSubstr(c.error_part)) << c.text;
    }
}

}  // namespace attestation_json_test
}  // namespace keyring
