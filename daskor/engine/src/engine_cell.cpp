#include "daskor/engine/engine_cell.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "content_key_file.hpp"
#include "backend_services.hpp"
#include "daskor/engine/bootstrap_lock.hpp"
#include "daskor/engine/file_lock.hpp"
#include "daskor/engine/pqc_sweep.hpp"
#include "daskor/store/open_store.hpp"
#include "engine_backend.hpp"
#include "keyring/platform/factory.hpp"
#include "runtime_registry.hpp"

namespace daskor::engine {

void SweeperSlot::install(std::function<void()> stop) {
  std::function<void()> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(stop_, std::move(stop));
  }
  if (previous) previous();
}

void SweeperSlot::stop() {
  std::function<void()> running;
  {
    std::lock_guard lock(mutex_);
    running = std::exchange(stop_, nullptr);
  }
  if (running) running();
}

bool SweeperSlot::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(stop_);
}

bool OpenTicket::abandon() noexcept {
  int expected = open;
  return state_.compare_exchange_strong(expected, abandoned_by_caller) || expected == abandoned_by_caller;
}
bool OpenTicket::abandoned() const noexcept { return state_.load() == abandoned_by_caller; }
bool OpenTicket::settle() noexcept {
  int expected = open;
  return state_.compare_exchange_strong(expected, settled) || expected == settled;
}

std::string EngineOpenErrorCases::Abandoned::message() const { return "engine construction abandoned by its caller"; }

std::string EngineOpenErrorCases::ConfigMismatch::message() const {
  return "Engine already constructed in this process with a different config (DSN / signing-key-id). A process "
         "hosts exactly one daskor engine — attach to the existing one, or close() it before constructing a "
         "differently-configured engine.";
}
std::string EngineOpenErrorCases::RuntimeBuild::message() const { return fmt::format("async runtime: {}", reason); }
std::string EngineOpenErrorCases::UnrecognizedDsn::message() const {
  return store::StoreOpenError::UnrecognizedDsn{dsn}.message();
}
std::string EngineOpenErrorCases::SqliteDsnQuery::message() const {
  return store::StoreOpenError::DsnQuery{dsn}.message();
}
std::string EngineOpenErrorCases::LocalKeyUnpaired::message() const {
  return "local_key_id and local_key_path must both be provided or both omitted";
}
std::string EngineOpenErrorCases::LocalPqcWithoutLocalKey::message() const {
  return "local_pqc_key_* requires local_key_id + local_key_path";
}

std::string EngineOpenError::message() const { return common::case_message(*this); }

std::string EngineUseErrorCases::Closed::message() const {
  return "engine has been closed — construct a new Engine(...)";
}
std::string used_across_fork_text(pid_t built_in, pid_t used_in) {
  return fmt::format(
      "engine was constructed in pid {} but used in pid {} — the engine's asynchronous runtime (its worker "
      "threads and open connections) does not survive fork(); construct the Engine after all forking is done, or "
      "set the process multiprocessing start method to 'spawn'",
      built_in, used_in);
}
std::string EngineUseError::message() const { return common::case_message(*this); }

common::Result<void, EngineUseError> EngineCell::check_usable() const {
  if (closed()) return common::make_unexpected(EngineUseError(EngineUseError::Closed{}));
  if (const pid_t current = ::getpid(); current != pid_)
    return common::make_unexpected(
        EngineUseError(EngineUseError::UsedAcrossFork{used_across_fork_text(pid_, current)}));
  return {};
}

namespace {

// The local identity's keys as its directory row holds them; none without
// one, or when its post-quantum key cannot give its public key, since the
// keys the row must hold are then not known.
std::optional<OwnKey> own_key_of(const LocalSigner* local) {
  if (local == nullptr) return std::nullopt;
  OwnKey own{local->key_id(), common::base64_encode(local->public_key()), std::nullopt};
  if (const auto& pqc = local->pqc_signer()) {
    auto public_key = pqc->public_key();
    if (!public_key) return std::nullopt;
    own.pubkey_ml_dsa_65_base64 = common::base64_encode(*public_key);
  }
  return own;
}

}  // namespace

EngineCell::EngineCell(Parts parts)
    : fingerprint_(std::move(parts.fingerprint)),
      runtime_(std::move(parts.runtime)),
      backend_(std::move(parts.backend)),
      outbound_(outbound_service_of(*backend_)),
      transport_services_(transport_services_of(*backend_)),
      directory_(directory_service_of(*backend_, own_key_of(parts.local_signer.get()))),
      platform_signer_(std::move(parts.platform_signer)),
      signing_key_id_(std::move(parts.signing_key_id)),
      scrubber_(parts.scrubber ? std::move(parts.scrubber) : scrub::null_scrubber()),
      local_signer_(std::move(parts.local_signer)),
      content_key_file_(std::move(parts.content_key_file)),
      pid_(::getpid()) {}

EngineCell::~EngineCell() {
  if (::getpid() != pid_) {
    // A forked child: the runtime's threads stayed in the parent, and the
    // backend's connections and the signer's device are the parent's. Letting
    // go of them here would wait for threads that do not exist or close what
    // the parent still uses, so they are left as they are.
    new std::shared_ptr<common::Runtime>(std::move(runtime_));
    new std::shared_ptr<Backend>(std::move(backend_));
    new SharedSigner(std::move(platform_signer_));
    return;
  }
  stop_dependents();
  sweeper_.stop();
  if (runtime_) runtime_->shutdown();
}

void EngineCell::stop_dependents() {
  // A stop waits for its loop on the runtime: not from one of its threads,
  // where the runtime's own shutdown ends that loop.
  if (runtime_ && runtime_->on_runtime_thread()) return;
  dependents_->stop_all();
}

void EngineCell::release_resources() {
  if (::getpid() != pid_) return;  // the parent's threads and connections
  stop_dependents();
  sweeper_.stop();
  if (!runtime_) return;
  runtime_->shutdown();
  // Only a stopped runtime guarantees that no lane job still uses a handle.
  if (runtime_->stopped()) backend_->close();
}

SharedSigner EngineCell::signer_for_key_id(std::string_view key_id) const {
  if (local_signer_ && local_signer_->key_id() == key_id)
    return std::make_shared<const LocalSignerHardwareAdapter>(local_signer_);
  return platform_signer_;
}

ReplicationConfig EngineCell::replication() const {
  std::shared_lock lock(replication_mutex_);
  return replication_;
}

void EngineCell::set_replication(ReplicationConfig config) {
  std::unique_lock lock(replication_mutex_);
  replication_ = std::move(config);
}

void EngineCell::update_replication(const std::function<void(ReplicationConfig&)>& change) {
  std::unique_lock lock(replication_mutex_);
  ReplicationConfig copy = replication_;
  change(copy);
  replication_ = std::move(copy);
}

namespace {

// Whether this process warned already of where the platform key lives: every
// later open keeps its key in the same place, and the operator is told once.
std::atomic<bool> signer_storage_warned{false};

// Processes opening one SQLite file take turns, as they do on PostgreSQL
// under the migration lock: two migration runs on one fresh file would both
// find a migration pending and the second would fail on the first's history
// row. The turn is a lock file beside the database; where it cannot be made
// (a read-only folder, a missing one) the open goes ahead and SQLite reports
// what it finds.
common::Result<FileLock, EngineOpenError> open_turn(const store::StoreDsn& dsn) {
  const auto path = dsn.file_path();
  if (!path) return FileLock();
  auto lock = FileLock::acquire(*path + std::string(kSqliteOpenLockSuffix));
  if (lock) return std::move(*lock);
  if (lock.error().is<FileLockError::Refused>() || lock.error().is<FileLockError::LockFailed>())
    return common::make_unexpected(EngineOpenError(EngineOpenError::BackendOpen{
        fmt::format("sqlite open lock: {}", lock.error().message())}));
  return FileLock();
}

// The store the DSN names, opened and migrated while this process holds the
// file's turn.
common::Result<store::Store, EngineOpenError> open_backend(const std::shared_ptr<common::Runtime>& runtime,
                                                           const std::string& text, const OpenTicket* ticket) {
  auto dsn = store::StoreDsn::parse(text);
  if (!dsn) {
    if (dsn.error().is<store::StoreOpenError::DsnQuery>())
      return common::make_unexpected(EngineOpenError(EngineOpenError::SqliteDsnQuery{text}));
    return common::make_unexpected(EngineOpenError(EngineOpenError::UnrecognizedDsn{text}));
  }
  auto turn = open_turn(*dsn);
  if (!turn) return common::make_unexpected(std::move(turn).error());
  db::GivenUp given_up;
  if (ticket) given_up = [ticket] { return ticket->abandoned(); };
  auto opened = runtime->block_on(store::open_store(runtime, std::move(*dsn), std::move(given_up)));
  if (ticket && ticket->abandoned()) return common::make_unexpected(EngineOpenError(EngineOpenError::Abandoned{}));
  if (!opened) return common::make_unexpected(EngineOpenError(EngineOpenError::BackendOpen{opened.error().message()}));
  return std::move(*opened);
}

// The revocations stored before the directory judged them are judged before
// the engine serves anything: from then on one that does not verify under
// its revoking key, or whose revoking key may not revoke the revoked one,
// counts for nothing. Rows already judged cost one empty read. Should the
// judgement fail, the rows it did not reach keep counting as they did, and
// the next open judges them.
void judge_stored_revocations(const EngineCell& cell) {
  auto judged = cell.runtime()->block_on(cell.directory().judge_stored_revocations());
  if (!judged) {
    VLOG_WARN("daskor::engine", {{"error", judged.error().message()}},
              "stored revocations not judged: those not judged yet count as before, until the next open judges them");
    return;
  }
  if (judged->refused > 0)
    VLOG_WARN("daskor::engine", {{"judged", judged->judged}, {"refused", judged->refused}},
              "stored revocations that do not verify under their revoking key, or whose revoking key is neither the "
              "key, nor one of its registration chain, nor one of this engine's keys, count for nothing");
  for (const auto& row : judged->named)
    VLOG_WARN("daskor::engine", {{"revocation_id", row.revocation_id}, {"error", row.why}},
              "stored revocation not judged: a row it needs does not read; it keeps its standing until an open "
              "judges it");
  if (judged->not_judged > judged->named.size())
    VLOG_WARN("daskor::engine", {{"not_judged", judged->not_judged}, {"named", judged->named.size()}},
              "more stored revocations not judged than are named");
  for (const auto& id : judged->own_key_discounted)
    VLOG_WARN("daskor::engine", {{"revocation_id", id}},
              "stored revocation of this engine's own key by another key counts for nothing: this engine's own key is "
              "revoked only by its operator's word (put_revocation of a revocation signed by this engine's key)");
}

// The key rows the upgrade to this version took the standing of: each is
// named once, with its mend, the first time an engine of this version opens
// the store.
void name_rows_judged_at_upgrade(const EngineCell& cell) {
  auto lost = cell.runtime()->block_on(cell.directory().settle_rows_judged_at_upgrade());
  if (!lost) {
    VLOG_WARN("daskor::engine", {{"error", lost.error().message()}},
              "key rows the upgrade judged not named: the next open names them");
    return;
  }
  for (const auto& key : *lost)
    VLOG_WARN("daskor::engine",
              {{"key_id", key.key_id}, {"identity_type", key.identity_type}, {"scrub_key_id", key.scrub_key_id}},
              "stored key row speaks for no identity since this upgrade: nothing the earlier version kept shows that a "
              "trust anchor gave it (a self-signed steward, or a row stored under one, that a peer without a trust "
              "grant may have given). It still verifies its own signatures; the operator confirms it by putting its "
              "record again (put_public_key)");
}

// The engine signs with its seed files' keys as its key id: a directory row
// under that key id holding other keys leaves nothing the engine signs
// verifying, at its peers or here. Said at open, with the mend.
void check_own_key_row(const EngineCell& cell) {
  const auto own = own_key_of(cell.local_signer().get());
  if (!own) return;
  auto row = cell.runtime()->block_on(cell.directory().lookup_public_key(own->key_id));
  if (!row || !*row) return;
  const auto& key = **row;
  std::string_view other;
  if (key.pubkey_ed25519_base64 != own->pubkey_ed25519_base64)
    other = "pubkey_ed25519_base64";
  else if (key.pubkey_ml_dsa_65_base64 && own->pubkey_ml_dsa_65_base64 &&
           key.pubkey_ml_dsa_65_base64 != own->pubkey_ml_dsa_65_base64)
    other = "pubkey_ml_dsa_65_base64";
  else
    return;
  VLOG_WARN("daskor::engine", {{"key_id", own->key_id}, {"member", std::string(other)}},
            "this engine's own key row does not hold the keys of its seed files: what it signs verifies nowhere. "
            "Open it with the seed files its row was registered with, or make its record again in the row's place "
            "(register_federation_key(identity_type, identity_ref, replace=True), then run_pqc_sweep()) and hand "
            "lookup_public_key(key_id) to each peer, whose operator puts it in its row's place (mend_peer_row, "
            "docs/peers.md)");
}

}  // namespace

common::Result<std::shared_ptr<EngineCell>, EngineOpenError> open_engine(const EngineConfig& config,
                                                                         const EngineSeams& seams,
                                                                         const OpenTicket* ticket) {
  std::shared_ptr<common::Runtime> runtime;
  try {
    runtime = common::Runtime::create(seams.runtime);
  } catch (const std::exception& e) {
    return common::make_unexpected(EngineOpenError(EngineOpenError::RuntimeBuild{e.what()}));
  }
  track_engine_runtime(runtime);

  auto backend = open_backend(runtime, config.dsn, ticket);
  if (!backend) return common::make_unexpected(std::move(backend).error());

  const bool tpm_present = seams.tpm_device_present ? seams.tpm_device_present() : keyring::tpm_device_present();
  const std::filesystem::path lock_path =
      seams.bootstrap_lock_path.empty() ? bootstrap_lock_path() : seams.bootstrap_lock_path;
  auto signer = initialise_platform_signer(config.signing_key_id, lock_path, seams.signer_factory, seams.retry_sleep);
  if (!signer) return common::make_unexpected(EngineOpenError(EngineOpenError::Signer{std::move(signer).error()}));
  log_signer_initialised(config.signing_key_id, tpm_present);
  log_signer_storage(config.signing_key_id, (*signer)->storage_descriptor(),
                     std::getenv("DASKOR_KEYRING_PATH_OK") != nullptr, signer_storage_warned);

  if (config.local_key_id.has_value() != config.local_key_path.has_value())
    return common::make_unexpected(EngineOpenError(EngineOpenError::LocalKeyUnpaired{}));
  std::shared_ptr<const LocalSigner> local_signer;
  if (config.local_key_id) {
    auto loaded = LocalSigner::load(LocalIdentityFiles{*config.local_key_id, *config.local_key_path,
                                                       config.local_pqc_key_id, config.local_pqc_key_path});
    if (!loaded)
      return common::make_unexpected(EngineOpenError(EngineOpenError::LocalSigner{std::move(loaded).error()}));
    local_signer = std::move(*loaded);
  } else if (config.local_pqc_key_id || config.local_pqc_key_path) {
    return common::make_unexpected(EngineOpenError(EngineOpenError::LocalPqcWithoutLocalKey{}));
  }

  auto cell = std::make_shared<EngineCell>(EngineCell::Parts{
      .fingerprint = config_fingerprint(config),
      .runtime = std::move(runtime),
      .backend = std::make_shared<EngineCell::Backend>(std::move(*backend)),
      .platform_signer = std::move(*signer),
      .signing_key_id = config.signing_key_id,
      .scrubber = config.scrubber,
      .local_signer = std::move(local_signer),
      .content_key_file = content_key_file_path(config.content_key_file),
  });
  judge_stored_revocations(*cell);
  name_rows_judged_at_upgrade(*cell);
  check_own_key_row(*cell);
  // Rows this engine left pending in an earlier life get their half in the
  // background; construction does not wait for it.
  start_pqc_sweep_on_init(*cell, config.pqc_sweep_on_init);
  return cell;
}

}  // namespace daskor::engine
