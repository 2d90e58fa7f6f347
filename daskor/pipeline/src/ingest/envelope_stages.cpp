/*
 * Runs an envelope's body through a list of stages in order, each working on the same body and
 * context, and words the errors they can end with.
 */
#include "daskor/ingest/envelope_stages.hpp"

#include <fmt/format.h>

namespace daskor::ingest {

std::string PipelineErrorCases::StageRejected::message() const {
  return fmt::format("stage rejected envelope: {}: {}", stage, reason);
}
std::string PipelineErrorCases::StageExternal::message() const {
  return fmt::format("stage external: {}: {}", stage, detail);
}
std::string PipelineErrorCases::PipelineInternal::message() const {
  return fmt::format("pipeline internal: {}", detail);
}
std::string PipelineErrorCases::MissingDependency::message() const {
  return fmt::format("missing dependency: {} requires {}", stage, required);
}

std::string PipelineError::message() const { return common::case_message(*this); }

// An empty pipeline succeeds. The arguments are held by reference, so they must outlive the
// returned task.
common::Task<tl::expected<void, PipelineError>> run_stages(const EnvelopePipeline& pipeline,
                                                           std::vector<std::uint8_t>& body, PipelineContext& context) {
  for (const auto& stage : pipeline) {
    // Each stage's operation ends, and is released, before the next starts.
    auto outcome = co_await stage->run(body, context);
    // The first failure ends the run and is passed on unchanged; whatever earlier stages did to
    // the body or context stays.
    if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  }
  co_return tl::expected<void, PipelineError>{};
}

}  // namespace daskor::ingest
