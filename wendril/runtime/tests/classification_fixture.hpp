// What the classification tests share: a verifier's directory holding one
// signer's keys in memory, and the judgement of an envelope's bytes run on a
// bare io_context to its end, without any runtime, engine or transport.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "daskor/rules/verify_refusal.hpp"
#include "engine_test_support.hpp"
#include "wendril/model/signing.hpp"
#include "wendril/runtime/classification.hpp"
#include "wendril/runtime/inbound_verifier.hpp"
#include "wendril/runtime/verify_directory.hpp"

namespace classification_test {

using wendril::runtime::Classification;
using wendril::runtime::InboundVerifier;

// 32 bytes counting up from `first`.
inline std::vector<std::uint8_t> seed(std::uint8_t first) { return engine_test::seed_bytes(32, first); }

// One signer's keys, held in memory; every other key is unknown. Counts its
// lookups.
class KnownKeys final : public wendril::runtime::VerifyDirectory {
 public:
  explicit KnownKeys(const wendril::model::KeyPairSigner& known)
      : keys_{known.key_id(), common::base64_encode(known.ed25519_public_key()),
              common::base64_encode(known.mldsa65_public_key())} {}
  common::Task<common::Result<std::optional<wendril::runtime::SignerKeys>, verification::HybridVerifyError>>
  find_signer(std::string key_id) override {
    using R = common::Result<std::optional<wendril::runtime::SignerKeys>, verification::HybridVerifyError>;
    ++lookups;
    if (key_id != keys_.key_id)
      co_return R(tl::unexpected(verification::HybridVerifyError(
          verification::HybridVerifyError::Crypto{std::string(daskor::rules::kUnknownKeyText)})));
    co_return R(keys_);
  }
  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> bytes, std::string, std::string ed, std::optional<std::string> pq,
      verification::HybridPolicy policy, std::optional<verification::HybridDuration> age) override {
    co_return wendril::runtime::verify_hybrid_with(keys_, bytes, ed, pq, policy, age);
  }
  common::Task<common::Result<std::vector<wendril::runtime::AccordHolderKey>, wendril::model::VerifyError>>
  list_accord_holders() override {
    co_return std::vector<wendril::runtime::AccordHolderKey>{};
  }
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string) override {
    co_return std::optional<std::array<std::uint8_t, 32>>{};
  }
  int lookups = 0;

 private:
  wendril::runtime::SignerKeys keys_;
};

// The judgement run on a bare io_context, to its end.
inline Classification judged(std::span<const std::uint8_t> bytes, const common::UtcTime& arrival,
                             const InboundVerifier& verifier) {
  boost::asio::io_context io;
  std::optional<Classification> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, wendril::runtime::classify_envelope(bytes, arrival, verifier),
                        [&](std::exception_ptr e, Classification c) {
                          failed = e;
                          if (!e) out = std::move(c);
                        });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}
inline Classification judged(const std::string& bytes, const common::UtcTime& arrival,
                             const InboundVerifier& verifier) {
  const std::vector<std::uint8_t> held(bytes.begin(), bytes.end());
  return judged(std::span<const std::uint8_t>(held), arrival, verifier);
}

}  // namespace classification_test
