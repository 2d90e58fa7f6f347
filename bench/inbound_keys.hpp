// What the inbound benchmarks dispatch with: fixed seeds, the sender's keys
// held in memory (so that a dispatch and its floor verify against the same
// keys at the same cost), the receiver's signer over a seed folder, and the
// receiving Wendril object. Thread-safety: the directory only reads what it
// was built with; the rest are plain functions.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "daskor/engine/outbound_service.hpp"
#include "wendril/runtime/identity.hpp"
#include "wendril/runtime/memory_transport.hpp"
#include "wendril/runtime/verify_directory.hpp"
#include "wendril/runtime/wendril.hpp"

namespace bench_support {

// 32 bytes counting up from `first`.
inline std::vector<std::uint8_t> seed(std::uint8_t first) {
  std::vector<std::uint8_t> s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

// The sender's keys, held in memory.
class KeysDirectory final : public wendril::runtime::VerifyDirectory {
 public:
  KeysDirectory(std::string ed, std::string pq) : ed_(std::move(ed)), pq_(std::move(pq)) {}
  common::Task<common::Result<std::optional<wendril::runtime::SignerKeys>, verification::HybridVerifyError>>
  find_signer(std::string key_id) override {
    co_return wendril::runtime::SignerKeys{std::move(key_id), ed_, pq_};
  }
  common::Task<verification::HybridVerifyResult> verify_hybrid_via_directory(
      std::vector<std::uint8_t> bytes, std::string key_id, std::string ed_sig, std::optional<std::string> pq_sig,
      verification::HybridPolicy policy, std::optional<verification::HybridDuration> age) override {
    co_return wendril::runtime::verify_hybrid_with({std::move(key_id), ed_, pq_}, bytes, ed_sig, pq_sig, policy, age);
  }
  common::Task<common::Result<std::vector<wendril::runtime::AccordHolderKey>, wendril::model::VerifyError>>
  list_accord_holders() override {
    co_return std::vector<wendril::runtime::AccordHolderKey>{};
  }
  common::Task<common::Result<std::optional<std::array<std::uint8_t, 32>>, wendril::model::VerifyError>>
  lookup_public_key(std::string) override {
    co_return std::optional<std::array<std::uint8_t, 32>>{};
  }
  const std::string ed_, pq_;
};

// The receiver "node-b": an Ed25519 seed file in `folder`/seeds, as a node's
// seed folder holds it (owner-only), and the signer read from it.
inline std::shared_ptr<const wendril::runtime::LocalSigner> receiver_signer(const std::filesystem::path& folder) {
  const auto seeds = folder / "seeds";
  std::filesystem::create_directories(seeds);
  const auto path = seeds / "ed25519.seed";
  FILE* file = std::fopen(path.c_str(), "wb");
  const auto s = seed(90);
  std::fwrite(s.data(), 1, s.size(), file);
  std::fclose(file);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return wendril::runtime::LocalSigner::from_seed_dir(seeds, "node-b").value();
}

// The receiver over `keys`, acknowledging through `sink`, with a replay
// window no benchmark run fills.
inline wendril::runtime::Wendril receiving_object(std::shared_ptr<wendril::runtime::VerifyDirectory> keys,
                                                  std::shared_ptr<const daskor::engine::OutboundService> queue,
                                                  std::shared_ptr<const wendril::runtime::LocalSigner> signer,
                                                  std::shared_ptr<common::Runtime> runtime,
                                                  std::shared_ptr<wendril::runtime::MemoryTransport> sink) {
  wendril::runtime::WendrilConfig config;
  config.replay_cache_capacity = 10'000'000;
  return wendril::runtime::Wendril::builder()
      .directory(std::move(keys))
      .queue(std::move(queue))
      .signer(std::move(signer))
      .runtime(std::move(runtime))
      .transport(std::move(sink))
      .config(config)
      .build()
      .value();
}

}  // namespace bench_support
