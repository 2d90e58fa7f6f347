// An engine cell on SQLite in a fresh temporary folder, which also keeps its
// platform signer's key file and bootstrap lock, for benchmarks that run the
// transport over a real engine. The cell's resources and the folder go when
// the object goes. Aborts on any set-up failure: a benchmark without its
// engine has nothing to measure. Thread-safety: the cell is, as its header
// says; the object itself is built and dropped on one thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "daskor/engine/engine_cell.hpp"

namespace bench_support {

class ScratchEngine {
 public:
  // What a benchmark adds to the configuration before the cell opens (a
  // local identity whose seed files it writes into the folder, for one).
  using Configure = std::function<void(daskor::engine::EngineConfig&, const std::filesystem::path& folder)>;

  // `name` names the folder; `seams` sets the cell's runtime, for one.
  explicit ScratchEngine(const std::string& name, const daskor::engine::EngineSeams& seams = {},
                         const Configure& configure = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vistrel-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    ::setenv("QUELM_DATA_DIR", (folder_ / "keys").c_str(), 1);
    ::setenv("DASKOR_KEYRING_PATH_OK", "1", 1);
    daskor::engine::EngineConfig config;
    config.dsn = "sqlite:///" + (folder_ / "engine.db").string();
    config.signing_key_id = "bench-key";
    if (configure) configure(config, folder_);
    auto opened = daskor::engine::open_engine(config, seams);
    if (!opened) std::abort();
    cell_ = std::move(*opened);
  }
  ~ScratchEngine() {
    cell_->release_resources();
    std::filesystem::remove_all(folder_);
  }
  ScratchEngine(const ScratchEngine&) = delete;
  ScratchEngine& operator=(const ScratchEngine&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::shared_ptr<daskor::engine::EngineCell>& cell() const { return cell_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<daskor::engine::EngineCell> cell_;
};

}  // namespace bench_support
