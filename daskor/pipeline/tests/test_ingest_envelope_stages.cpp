/*
 * Checks that a chain of stages runs over an envelope in order, and what remains when one of them
 * fails. All stages share one body and one context, which they change in place, so each sees the
 * result of those before it. The first failure ends the run and becomes its result, with no
 * undoing of earlier changes. A small recording stage makes the order and the handed-over contents
 * visible.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/ingest/envelope_stages.hpp"
#include "ingest_test_support.hpp"

namespace ingest_envelope_stages_test {

using daskor::ingest::EnvelopePipeline;
using daskor::ingest::PipelineContext;
using daskor::ingest::PipelineError;
using daskor::ingest::PipelineStage;

// Appends its letter to the body and its name to the context, or fails.
class LetterStage final : public PipelineStage {
 public:
  // Keeps a reference to the caller's list, so the list must outlive the stage. The tests declare
  // it before the chain, which is therefore destroyed first.
  LetterStage(std::string_view name, char letter, std::vector<std::string>& calls, bool fail = false)
      : name_(name), letter_(letter), calls_(calls), fail_(fail) {}
  std::string_view name() const noexcept override { return name_; }
  common::Task<tl::expected<void, PipelineError>> run(std::vector<std::uint8_t>& body,
                                                      PipelineContext& context) const override {
    // Recorded before the failure test, so a failing stage still shows that it was reached and
    // what body it was given. Writing from a const method is possible because the member is a
    // reference to a list outside the object.
    calls_.push_back(std::string(body.begin(), body.end()));
    // Leaves before body and context are touched, so whatever a failed run has changed comes from
    // the stages ahead of this one.
    if (fail_) co_return tl::unexpected<PipelineError>(PipelineError::StageRejected{name_, "too loud"});
    body.push_back(static_cast<std::uint8_t>(letter_));
    context.stages.emplace_back(name_);
    ++context.fields_modified;
    co_return tl::expected<void, PipelineError>{};
  }

 private:
  std::string_view name_;
  char letter_;
  std::vector<std::string>& calls_;
  bool fail_;
};

// With no stage to run, the result is success and the body keeps its single byte.
TEST(EnvelopeStages, EmptyChainSucceedsUntouched) {
  EnvelopePipeline chain;
  std::vector<std::uint8_t> body = {'x'};
  PipelineContext context;
  EXPECT_TRUE(ingesttest::run(daskor::ingest::run_stages(chain, body, context)).has_value());
  EXPECT_EQ(body, std::vector<std::uint8_t>{'x'});
  EXPECT_TRUE(context.stages.empty());
}

TEST(EnvelopeStages, StopsAtTheFirstFailureAndKeepsEarlierRewrites) {
  std::vector<std::string> calls;
  EnvelopePipeline chain;
  chain.push_back(std::make_unique<LetterStage>("first", 'a', calls));
  chain.push_back(std::make_unique<LetterStage>("second", 'b', calls, true));
  chain.push_back(std::make_unique<LetterStage>("third", 'c', calls));
  std::vector<std::uint8_t> body = {'x'};
  PipelineContext context;
  auto r = ingesttest::run(daskor::ingest::run_stages(chain, body, context));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stage rejected envelope: second: too loud");
  EXPECT_EQ(calls, (std::vector<std::string>{"x", "xa"}));  // the second saw the first's rewrite; no third
  // No 'b' or 'c' was added, yet the first stage's 'a' stays. A caller that needs the original
  // body after a failure has to keep a copy.
  EXPECT_EQ(std::string(body.begin(), body.end()), "xa");
  EXPECT_EQ(context.stages, std::vector<std::string>{"first"});
}

TEST(EnvelopeStages, AllStagesInOrder) {
  std::vector<std::string> calls;
  EnvelopePipeline chain;
  chain.push_back(std::make_unique<LetterStage>("first", 'a', calls));
  chain.push_back(std::make_unique<LetterStage>("second", 'b', calls));
  std::vector<std::uint8_t> body;
  PipelineContext context;
  EXPECT_TRUE(ingesttest::run(daskor::ingest::run_stages(chain, body, context)).has_value());
  EXPECT_EQ(std::string(body.begin(), body.end()), "ab");
  // One increment per stage, added up in the shared context. The body started empty here, which is
  // no obstacle to running the stages.
  EXPECT_EQ(context.fields_modified, 2u);
}

// Stage errors name the stage first and the reason second. For a missing dependency the first name
// is the stage that needs the other: "sign" cannot do without "scrub".
TEST(PipelineErrorText, EachCase) {
  const std::vector<std::pair<PipelineError, std::string>> cases = {
      {PipelineError::StageRejected{"scrub", "why"}, "stage rejected envelope: scrub: why"},
      {PipelineError::StageExternal{"ner", "down"}, "stage external: ner: down"},
      {PipelineError::PipelineInternal{"oops"}, "pipeline internal: oops"},
      {PipelineError::MissingDependency{"sign", "scrub"}, "missing dependency: sign requires scrub"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace ingest_envelope_stages_test
