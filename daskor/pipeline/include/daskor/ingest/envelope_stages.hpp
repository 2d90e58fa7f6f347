// A chain of stages an outgoing message body passes through before it leaves
// the node: each may inspect and rewrite the body and note what it did in a
// shared context. The chain stops at the first stage that fails.
//
//   EnvelopePipeline chain;
//   chain.push_back(std::make_unique<MyStage>());
//   std::vector<std::uint8_t> body = copy_of(outgoing);
//   PipelineContext context;
//   auto done = co_await run_stages(chain, body, context);   // ok, or the failing stage's error
//
// Ownership: the chain owns its stages; run_stages borrows the chain (read
// only), the body and the context for the call. The caller keeps the body
// only when the run succeeded. Stages run strictly one after another, each
// seeing the body and context as the previous one left them. A chain may be
// shared by concurrent runs when its stages allow it; the body and context
// belong to one run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/task.hpp"

namespace daskor::ingest {

struct PipelineErrorCases {
  // "stage rejected envelope: {stage}: {reason}"
  struct StageRejected {
    static constexpr std::string_view kind = "stage_rejected";
    std::string_view stage;  // the stage's fixed name
    std::string reason;
    std::string message() const;
  };
  // "stage external: {stage}: {message}"
  struct StageExternal {
    static constexpr std::string_view kind = "stage_external";
    std::string_view stage;
    std::string detail;
    std::string message() const;
  };
  // "pipeline internal: {message}"
  struct PipelineInternal {
    static constexpr std::string_view kind = "pipeline_internal";
    std::string detail;
    std::string message() const;
  };
  // "missing dependency: {stage} requires {required}"
  struct MissingDependency {
    static constexpr std::string_view kind = "missing_dependency";
    std::string_view stage;
    std::string_view required;
    std::string message() const;
  };
};

class PipelineError
    : public PipelineErrorCases,
      public common::ErrorCases<PipelineErrorCases::StageRejected, PipelineErrorCases::StageExternal,
                                PipelineErrorCases::PipelineInternal, PipelineErrorCases::MissingDependency> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

// What the stages of one run record; the caller makes a fresh one per run.
struct PipelineContext {
  std::vector<std::string> stages;  // names of the stages that acted, in order
  std::uint64_t fields_modified = 0;
  bool pii_scrubbed = false;
};

class PipelineStage {
 public:
  virtual ~PipelineStage() = default;
  // The fixed name the stage's errors carry.
  virtual std::string_view name() const noexcept = 0;
  virtual common::Task<tl::expected<void, PipelineError>> run(std::vector<std::uint8_t>& body,
                                                              PipelineContext& context) const = 0;
};

using EnvelopePipeline = std::vector<std::unique_ptr<PipelineStage>>;

// Runs the stages in order; the first error ends the run unchanged and the
// later stages do not run. An empty chain succeeds at once.
common::Task<tl::expected<void, PipelineError>> run_stages(const EnvelopePipeline& pipeline,
                                                           std::vector<std::uint8_t>& body, PipelineContext& context);

}  // namespace daskor::ingest
