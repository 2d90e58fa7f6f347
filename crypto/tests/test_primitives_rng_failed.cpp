// Once the random source is marked failed, every gated draw is refused for
// the rest of the process. Its own executable, since the state never resets.
#include <gtest/gtest.h>

#include "crypto/aead.hpp"
#include "crypto/primitives.hpp"
#include "random_health.hpp"

namespace crypto {
namespace {

TEST(RandomSourceFailed, GatedDrawsAreRefusedUngatedDrawsGoOn) {
    ASSERT_TRUE(random_bytes(32));
    detail::mark_rng_failed();
    EXPECT_FALSE(rng_healthy());
    const std::string refusal =
        "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing to draw";
    for (std::size_t n : {0u, 1u, 12u, 32u, 1000u}) {
        auto drawn = random_bytes(n);
        ASSERT_FALSE(drawn) << n;
        EXPECT_EQ(drawn.error().message(), refusal) << n;
        EXPECT_TRUE(drawn.error().is<crypto_error::RngHealthCheck>());
    }
    std::array<std::uint8_t, 16> buffer{};
    auto filled = os_rng_fill(buffer);
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().message(), refusal);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 16>{}));  // nothing drawn
    // Key generation and encapsulation are ungated.
    const auto pair = x25519_generate();
    EXPECT_NE(pair.secret_key, X25519Key{});
    const auto kem = mlkem768_generate();
    EXPECT_TRUE(mlkem768_encapsulate(kem.encapsulation_key));
}

}  // namespace
}  // namespace crypto
