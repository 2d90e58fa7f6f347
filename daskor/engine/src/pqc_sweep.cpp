#include "pqc_sweep_walk.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/spread_work.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/federation_signing.hpp"
#include "engine_backend.hpp"
#include "pqc_attach_checks.hpp"

VISTREL_FRAME_DELETE_WARNING_OFF

namespace daskor::engine {

namespace {

constexpr std::string_view kSweepLogTarget = "daskor::ffi::python";
constexpr std::int64_t kStartupBatch = 1000;

using store::federation::OwnPqcCompletion;
using store::federation::PqcRowKind;
using store::federation::StoreDirectory;

// What the three passes differ in.
struct SweepPass {
  PqcRowKind kind;
  std::string_view id_field;
  std::string_view list_failure;
  std::string_view attach_failure;
};

constexpr SweepPass kKeyPass{PqcRowKind::key, "key_id", "sweep_keys: list_hybrid_pending_keys failed",
                             "sweep: attach_key_pqc_signature failed"};
constexpr SweepPass kAttestationPass{PqcRowKind::attestation, "attestation_id", "sweep_attestations: list failed",
                                     "sweep: attach_attestation_pqc_signature failed"};
constexpr SweepPass kRevocationPass{PqcRowKind::revocation, "revocation_id", "sweep_revocations: list failed",
                                    "sweep: attach_revocation_pqc_signature failed"};

// Rows signed between two attaches: the attach of one chunk runs on the lane
// while the next is signed, and a chunk keeps each lane job short.
constexpr std::size_t kChunkRows = 64;

using Halves = std::vector<OwnPqcCompletion>;
using Attached = store::federation::DirectoryResult<std::vector<store::federation::DirectoryResult<void>>>;

// Signs rows [begin, end) of the listing; a row that cannot be signed is
// logged and counted here and left out. The signatures are spread over the
// workers, so that a chunk of many rows uses several cores.
common::Task<Halves> sign_chunk(const SweepPass& pass, const keyring::PqcSigner& signer,
                                std::vector<store::federation::OwnPendingRow>& listed, std::size_t begin,
                                std::size_t end, PqcSweepCounts& counts) {
  using Signed = common::Result<ColdPathSignature, FederationSigningError>;
  std::vector<std::optional<Signed>> signatures(end - begin);
  auto sign = [&](std::size_t k) noexcept {
    const auto& row = listed[begin + k];
    signatures[k].emplace(cold_path_pqc_sign(signer, row.envelope(), row.scrub_signature_classical()));
  };
  // Every chunk goes to the workers, however short: one signature costs more
  // than the hand-off.
  co_await common::spread_over_workers(end - begin, sign, 2);
  Halves halves;
  halves.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    auto& row = listed[i];
    auto& half = *signatures[i - begin];
    if (!half) {
      VLOG_WARN(kSweepLogTarget, {{pass.id_field, row.id()}, {"error", half.error().message()}},
                "sweep: cold_path_pqc_sign failed");
      ++counts.failed;
      continue;
    }
    halves.push_back({std::move(row), std::move(half->public_key_base64), std::move(half->signature_base64)});
  }
  co_return halves;
}

// The local key's signer, for the attach to check the classical halves of
// our own rows by signing them again instead of verifying them.
OwnClassicalKey own_classical_key(const std::shared_ptr<const LocalSigner>& local) {
  return {common::base64_encode(local->public_key()),
          [local](std::span<const std::uint8_t> bytes) { return local->sign(bytes); }};
}

common::Task<Attached> attach_chunk(std::shared_ptr<StoreDirectory> directory, Halves halves,
                                    OwnClassicalKey own_classical) {
  if (halves.empty()) co_return std::vector<store::federation::DirectoryResult<void>>();
  auto check = own_attach_check(std::move(own_classical));
  co_return co_await directory->attach_own_pqc_signatures(std::move(halves), std::move(check));
}

void count_attached(const SweepPass& pass, const std::vector<std::string>& ids, const Attached& attached,
                    PqcSweepCounts& counts) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const FederationError* error = !attached ? &attached.error() : (*attached)[i] ? nullptr : &(*attached)[i].error();
    if (error == nullptr) {
      ++counts.signed_count;
    } else if (error->is<FederationError::Conflict>()) {
      VLOG_DEBUG(kSweepLogTarget, {{pass.id_field, ids[i]}}, "sweep: row hybrid-completed by another worker");
    } else {
      VLOG_WARN(kSweepLogTarget, {{pass.id_field, ids[i]}, {"error", error->message()}}, "{}", pass.attach_failure);
      ++counts.failed;
    }
  }
}

// One pass: the listed rows are signed in chunks, and each chunk is attached
// while the next is signed. The halves are this process's own, made over the
// bytes just listed, so the attach does not verify them again; it stamps a
// row only while it still holds those bytes. A chunk's attach is one lane
// job and one transaction.
common::Task<PqcSweepCounts> sweep_pass(const SweepPass& pass, std::shared_ptr<StoreDirectory> directory,
                                        std::shared_ptr<const LocalSigner> local, std::int64_t batch_size) {
  using namespace boost::asio::experimental::awaitable_operators;
  PqcSweepCounts counts;
  const keyring::PqcSigner& signer = *local->pqc_signer();
  const auto own_classical = own_classical_key(local);
  auto listed = co_await directory->list_own_pending(pass.kind, local->key_id(), batch_size);
  if (!listed) {
    VLOG_WARN(kSweepLogTarget, {{"error", listed.error().message()}}, "{}", pass.list_failure);
    co_return counts;
  }
  counts.scanned = listed->size();
  const std::size_t total = listed->size();
  std::size_t next = std::min(total, kChunkRows);
  Halves signed_rows = co_await sign_chunk(pass, signer, *listed, 0, next, counts);
  while (!signed_rows.empty() || next < total) {
    std::vector<std::string> ids;
    ids.reserve(signed_rows.size());
    for (const auto& h : signed_rows) ids.push_back(h.listed.id());
    const std::size_t end = std::min(total, next + kChunkRows);
    auto [attached, following] = co_await (attach_chunk(directory, std::move(signed_rows), own_classical) &&
                                           sign_chunk(pass, signer, *listed, next, end, counts));
    count_attached(pass, ids, attached, counts);
    signed_rows = std::move(following);
    next = end;
  }
  co_return counts;
}

common::Task<void> sweep_on_init(std::shared_ptr<StoreDirectory> directory, std::shared_ptr<const LocalSigner> local) {
  const auto report = co_await pqc_sweep(std::move(directory), std::move(local), kStartupBatch);
  VLOG_INFO(kSweepLogTarget,
            {{"scanned", report.total.scanned},
             {"signed", report.total.signed_count},
             {"failed", report.total.failed},
             {"keys_signed", report.keys.signed_count},
             {"attestations_signed", report.attestations.signed_count},
             {"revocations_signed", report.revocations.signed_count}},
            "daskor v0.3.2: cold-path PQC sweep on init complete");
}

}  // namespace

PqcSweepCounts& PqcSweepCounts::operator+=(const PqcSweepCounts& other) {
  scanned += other.scanned;
  signed_count += other.signed_count;
  failed += other.failed;
  return *this;
}

common::Task<PqcSweepReport> pqc_sweep(std::shared_ptr<StoreDirectory> directory,
                                       std::shared_ptr<const LocalSigner> local, std::int64_t batch_size) {
  PqcSweepReport report;
  report.keys = co_await sweep_pass(kKeyPass, directory, local, batch_size);
  report.attestations = co_await sweep_pass(kAttestationPass, directory, local, batch_size);
  report.revocations = co_await sweep_pass(kRevocationPass, directory, local, batch_size);
  report.total += report.keys;
  report.total += report.attestations;
  report.total += report.revocations;
  co_return report;
}

std::string PqcSweepErrorCases::NoLocalPqcKey::message() const {
  return "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)";
}

std::string PqcSweepErrorCases::NegativeBatchSize::message() const {
  return fmt::format("batch_size must not be negative: {}", batch_size);
}

std::string PqcSweepError::message() const {
  return visit([](const auto& c) { return c.message(); });
}

common::Task<common::Result<PqcSweepReport, PqcSweepError>> run_pqc_sweep(std::shared_ptr<EngineCell> cell,
                                                                          std::int64_t batch_size) {
  // Checked here rather than left to the listings: SQLite reads a negative
  // LIMIT as no limit and PostgreSQL refuses it.
  if (batch_size < 0) co_return common::make_unexpected(PqcSweepError(PqcSweepError::NegativeBatchSize{batch_size}));
  const auto& local = cell->local_signer();
  if (!local || !local->pqc_signer()) co_return common::make_unexpected(PqcSweepError(PqcSweepError::NoLocalPqcKey{}));
  co_return co_await pqc_sweep(cell->backend().store_directory(), local, batch_size);
}

void start_pqc_sweep_on_init(const EngineCell& cell, bool enabled) {
  const auto& local = cell.local_signer();
  if (!enabled || !local || !local->pqc_signer() || cell.backend().kind() != store::BackendKind::Postgres) return;
  common::SpawnOptions options;
  options.name = "post-quantum sweep on init";
  options.at_shutdown = common::AtShutdown::cancel;
  cell.runtime()->spawn(sweep_on_init(cell.backend().store_directory(), local), std::move(options));
}

}  // namespace daskor::engine

VISTREL_FRAME_DELETE_WARNING_ON
