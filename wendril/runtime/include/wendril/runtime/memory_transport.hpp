#pragma once
// A transport inside the process, for tests and benchmarks: two endpoints
// joined by connect() hand envelopes straight to each other's listener.
//
//   auto [a, b] = MemoryTransport::pair("mem");
//   // a->send(...) reaches whatever b's listen() feeds, and the other way round
//
// Besides delivering, an endpoint can be told to be slow (every send waits a
// delay, or is held until released, honouring cancellation as a real
// network call would), to fail or
// refuse its next sends, and it counts what it accepted per envelope, so a
// test can prove that nothing was sent twice. An endpoint without a peer, or
// whose peer does not listen, accepts and records without delivering when
// `accept_unconnected` is set (a sink), else fails as unreachable.
//
// Memory: the per-envelope counts are kept for tests; a benchmark or a long
// run turns them off with set_recording(false).
// Ownership: shared; endpoints refer to each other weakly.
// Thread-safety: every member from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/export.hpp"
#include "wendril/runtime/transport.hpp"

namespace wendril::runtime {

class MemoryTransport final : public Transport, public std::enable_shared_from_this<MemoryTransport> {
 public:
  // Two endpoints with id `id`, each the other's peer.
  static std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> pair(std::string id);
  // One endpoint without a peer; with `accept_unconnected` it is a sink.
  static std::shared_ptr<MemoryTransport> sink(std::string id);

  std::string id() const override { return id_; }
  common::Task<SendResult> send(std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) override;
  common::Task<common::Result<void, TransportError>> listen(InboundSender inbound,
                                                            common::WatchReceiver shutdown) override;

  // Every later send first waits `delay`.
  void set_send_delay(std::chrono::milliseconds delay);
  // While held, every send (those already waiting too) waits; released, they go on.
  void hold_sends(bool held);
  // The next sends end with these outcomes, in order, instead of delivering.
  void fail_next(TransportError error, int times = 1);
  void refuse_next(Refusal refusal, int times = 1);
  void set_recording(bool on);

  // How many sends were accepted (delivered or sunk), in all.
  std::uint64_t accepted() const;
  // How many times these exact bytes were accepted.
  std::uint64_t accepted_count(const std::vector<std::uint8_t>& envelope_bytes) const;
  // The highest count of any one envelope (0 without recording).
  std::uint64_t largest_accepted_count() const;
  // Sends started (also those that failed or were cancelled).
  std::uint64_t started() const;
  bool listening() const;

  explicit MemoryTransport(std::string id, bool accept_unconnected);

 private:
  struct Scripted {
    std::optional<TransportError> error;
    std::optional<Refusal> refusal;
  };

  std::string id_;
  bool accept_unconnected_;
  mutable std::mutex mutex_;
  std::weak_ptr<MemoryTransport> peer_;
  std::optional<InboundSender> inbound_;  // while listening
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  std::vector<Scripted> script_;  // front first
  bool recording_ = true;
  std::uint64_t accepted_ = 0;
  std::uint64_t started_ = 0;
  std::map<std::vector<std::uint8_t>, std::uint64_t> counts_;
};

}  // namespace wendril::runtime
