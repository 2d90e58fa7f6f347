// One deployment for the host benchmarks: an engine on SQLite in a folder of
// its own, with a fresh Ed25519 federation key (its signed record in its own
// directory), and, once started, a host serving HTTPS on loopback with a
// development pair of that key and mutual TLS, its one peer given by key,
// public key and port. A hybrid deployment's identity has an ML-DSA-65 key
// too (its record completed with that half before it is handed out), and
// its host takes only envelopes that carry both signatures (the strict
// policy), its peer given by its signed record as well. Not thread-safe;
// the host it starts is.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "claimed_ports.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "daskor/engine/local_signer.hpp"
#include "daskor/engine/ops/keys.hpp"
#include "daskor/engine/ops/record_json.hpp"
#include "daskor/engine/pqc_sweep.hpp"
#include "wendril/host/host.hpp"

namespace bench_support {

// A port outside the kernel's ephemeral range, claimed as the tests claim theirs.
inline std::uint16_t claimed_port() {
  const std::uint16_t port = test_ports::draw_free_ports();
  if (port == 0) std::abort();
  return port;
}

// What a deployment's host needs to know of its peer.
struct HostPeer {
  std::string key_id;
  std::string pubkey_b64;
  std::uint16_t port = 0;
  std::string record_json;  // a hybrid peer's signed key record; empty for an Ed25519 one
};

// A fresh 32-byte seed in a file of its owner's only.
inline void write_seed(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> seed{};
  if (::getrandom(seed.data(), seed.size(), 0) != 32) std::abort();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ::write(fd, seed.data(), seed.size()) != 32) std::abort();
  ::close(fd);
}

struct HostDeployment {
  std::string key_id;
  std::filesystem::path dir;
  std::shared_ptr<daskor::engine::EngineCell> cell;
  std::shared_ptr<wendril::host::Host> host;
  std::uint16_t port = 0;
  std::string pubkey_b64;
  bool hybrid = false;
  std::string record_json;  // a hybrid deployment's own signed record, both halves

  HostDeployment(const std::filesystem::path& base, std::string id, bool with_pqc = false)
      : key_id(std::move(id)), dir(base / key_id), hybrid(with_pqc) {
    std::filesystem::create_directories(dir);
    ::setenv("QUELM_DATA_DIR", (dir / "keys").c_str(), 1);
    const auto seed_path = dir / "ed25519.seed";
    write_seed(seed_path);
    daskor::engine::EngineConfig config;
    config.dsn = "sqlite:///" + (dir / "engine.db").string();
    config.signing_key_id = "platform-" + key_id;
    config.local_key_id = key_id;
    config.local_key_path = seed_path.string();
    if (hybrid) {
      const auto pqc_seed_path = dir / "ml_dsa_65.seed";
      write_seed(pqc_seed_path);
      config.local_pqc_key_id = key_id + "-pqc";
      config.local_pqc_key_path = pqc_seed_path.string();
    }
    auto opened = daskor::engine::open_engine(config);
    if (!opened) std::abort();
    cell = *opened;
    auto& runtime = *cell->runtime();
    auto record = daskor::engine::local_key_record(*cell->local_signer(), {"agent", "bench-" + key_id});
    if (!record || !runtime.block_on(daskor::engine::store_key_record(cell, *record))) std::abort();
    if (hybrid) {
      // The record's ML-DSA-65 half now, rather than in a moment.
      if (!runtime.block_on(daskor::engine::run_pqc_sweep(cell, 1000))) std::abort();
      auto own = runtime.block_on(daskor::engine::ops::lookup_public_key(cell, key_id));
      if (!own || !*own || !(*own)->pubkey_ml_dsa_65_base64) std::abort();
      record_json = daskor::engine::ops::json_text(**own);
    }
    pubkey_b64 = common::base64_encode(cell->local_signer()->public_key());
    port = claimed_port();
  }
  HostDeployment(const HostDeployment&) = delete;
  HostDeployment& operator=(const HostDeployment&) = delete;

  HostPeer as_peer() const { return {key_id, pubkey_b64, port, record_json}; }

  // `acknowledges`: whether it acknowledges texts without a message id.
  void start(const HostPeer& peer, bool acknowledges = true) {
    wendril::host::HostSettings s;
    s.acknowledge_texts_without_message_id = acknowledges;
    // Room in the replay window for a minute of texts, and of their
    // acknowledgements, at ten thousand a second: a window that fills
    // refuses what comes next, and the sustained rounds would measure that.
    s.replay_window_seconds = 60;
    s.replay_cache_capacity = 1'500'000;
    s.identity_path = "/nonexistent";
    s.disable_telvane = true;
    s.https_listen_addr = fmt::format("127.0.0.1:{}", port);
    s.https_dev_self_signed = true;
    s.https_mtls_required = true;
    s.hybrid_policy = hybrid ? "strict" : "ed25519_fallback";
    if (!peer.record_json.empty()) {
      auto signed_record = daskor::engine::ops::signed_key_record_from_text("{\"record\":" + peer.record_json + "}");
      if (!signed_record ||
          !cell->runtime()->block_on(daskor::engine::store_key_record(cell, std::move(signed_record->record))))
        std::abort();
    }
    s.canonical_bootstrap_peers.push_back(
        {peer.key_id, "", peer.pubkey_b64, fmt::format("https://127.0.0.1:{}/wendril/inbound", peer.port), {}});
    auto started = wendril::host::start_host(wendril::host::engine_parts_of(*cell), s);
    if (!started) std::abort();
    host = *started;
  }
  ~HostDeployment() {
    host.reset();
    if (cell) cell->release_resources();
  }
};

}  // namespace bench_support
