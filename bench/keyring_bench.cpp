// Sign operations per second of every keyring signer: Ed25519 and ECDSA P-256
// in software, ML-DSA-65, and the TPM signer when a test TPM is reachable
// (VISTREL_TEST_TPM_TCTI, as scripts/lib/services.sh start_swtpm exports it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "keyring/platform/tpm/signer.hpp"
#include "keyring/pqc.hpp"
#include "keyring/software.hpp"

namespace {

using keyring::Bytes;

// All signers sign this one message, so their rates can be compared.
const Bytes kMessage(256, 0x5c);  // about the size of a canonical trace component

// A folder that lives for the whole run.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's folders.
    path_ = std::filesystem::temp_directory_path() / ("keyring-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The overload with an error code reports a failure instead of throwing; an exception leaving
    // a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

ScratchDir& scratch() {
  // Made at the first call and removed when statics are destroyed after main returns. A run that
  // selects just the Ed25519 or ML-DSA benchmark creates no folder.
  static ScratchDir dir;
  return dir;
}

template <class Signer>
void run_sign(benchmark::State& state, const Signer& signer) {
  for (auto _ : state) {
    auto signature = signer.sign(kMessage);
    if (!signature) {
      state.SkipWithError(signature.error().message().c_str());
      // SkipWithError doesn't leave the loop by itself. Without the break the next line would read
      // a signature that isn't there.
      break;
    }
    benchmark::DoNotOptimize(signature->data());
  }
  // One item is one signature, so the items per second reported are signatures per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519SoftwareSigner_sign(benchmark::State& state) {
  // A fixed 32-byte seed, so no key file is needed. The double dereference below unwraps first the
  // result, then the pointer to the signer it holds.
  auto signer = keyring::Ed25519SoftwareSigner::import_key(Bytes(32, 7), "bench");
  run_sign(state, **signer);
}

void BM_SoftwareSigner_P256_sign(benchmark::State& state) {
  auto signer = keyring::SoftwareSigner::create("bench", scratch().path() / "software");
  if (!signer) {
    state.SkipWithError(signer.error().message().c_str());
    return;
  }
  run_sign(state, **signer);
}

void BM_MlDsa65SoftwareSigner_sign(benchmark::State& state) {
  auto signer = keyring::MlDsa65SoftwareSigner::from_seed(Bytes(32, 3), "bench", std::nullopt);
  run_sign(state, *signer);
}

void BM_TpmSigner_sign(benchmark::State& state, std::string tcti) {
  keyring::TpmSettings settings;
  // The device and sysfs paths lead into the scratch folder instead of the machine's own; the TCTI
  // string says which TPM to talk to.
  settings.tpm0 = scratch().path() / "dev" / "tpm0";
  settings.tpmrm0 = scratch().path() / "dev" / "tpmrm0";
  settings.sysfs_tpm0 = scratch().path() / "sys";
  settings.tcti = std::move(tcti);
  // The parent folder must exist first: the ofstream below creates the file but not its folder,
  // and would fail without a word.
  std::filesystem::create_directories(settings.tpmrm0.parent_path());
  std::ofstream(settings.tpmrm0).put('\0');
  auto signer = keyring::TpmSigner::create("bench", {std::nullopt, std::nullopt, settings});
  if (!signer) {
    state.SkipWithError(signer.error().message().c_str());
    return;
  }
  if (auto warm = (*signer)->public_key(); !warm) {  // the key is made outside the timed loop
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  run_sign(state, **signer);
}

}  // namespace

BENCHMARK(BM_Ed25519SoftwareSigner_sign);
BENCHMARK(BM_SoftwareSigner_P256_sign);
BENCHMARK(BM_MlDsa65SoftwareSigner_sign);

int main(int argc, char** argv) {
  common::log::set_filter("error");  // each software signer warns that it is one
  const char* tcti = std::getenv("VISTREL_TEST_TPM_TCTI");
  if (tcti != nullptr && *tcti != '\0') {
    // Registered at run time because the TCTI string is known only now, and before
    // RunSpecifiedBenchmarks so that it is included. Wall time is used since the TPM works outside
    // this process, where CPU time doesn't see it.
    benchmark::RegisterBenchmark("BM_TpmSigner_sign", BM_TpmSigner_sign, std::string(tcti))->UseRealTime();
  } else {
    std::fprintf(stderr,
                 "BM_TpmSigner_sign: skipped (VISTREL_TEST_TPM_TCTI is not set; "
                 "scripts/lib/services.sh start_swtpm provides a simulator)\n");
  }
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so whatever is left is a mistake and ends the
  // run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
