// The scrub walk, its depth limit, the year-residue count, leak probes and
// the trace-level entry points.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "daskor/scrub/trace_scrub.hpp"
#include "daskor/scrub/walker.hpp"

namespace scrub_walker_test {

using common::json::Array;
using common::json::Object;
using common::json::Value;
using daskor::scrub::ScrubStageError;
using daskor::scrub::ScrubStats;
using daskor::trace::TraceLevel;
namespace scrub = daskor::scrub;

// A text that does not parse is recorded as a non-fatal failure, and the test goes on with a
// default Value.
Value parse(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A string at `depth` below the root, inside nested arrays.
Value nested(std::size_t depth, Value leaf = Value("x 1999")) {
  Value v = std::move(leaf);
  // Each pass wraps the value so far in one more array: depth 2 gives [["x 1999"]], depth 0 the
  // bare leaf.
  for (std::size_t i = 0; i < depth; ++i) v = Value(Array{std::move(v)});
  return v;
}

// Sets VISTREL_LEAK_PROBES for one test and restores it after.
class LeakProbeEnv {
 public:
  explicit LeakProbeEnv(const char* value) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(kName)) old_ = old;
    // Null removes the variable, while "" sets it to an empty text; the tests need both states.
    if (value)
      ::setenv(kName, value, 1);
    else
      ::unsetenv(kName);
  }
  // Runs at scope exit, also when a failed ASSERT returns early, so no probe leaks into the next
  // block or test.
  ~LeakProbeEnv() {
    if (old_)
      ::setenv(kName, old_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "VISTREL_LEAK_PROBES";
  // Empty when the variable was absent, which is distinct from present but empty.
  std::optional<std::string> old_;
};

TEST(ScrubWalk, RewritesStringValuesOnly) {
  ScrubStats stats;
  auto out = scrub::walk_trace(parse(R"({"1999":"kept key","a@b.io":"mail a@b.io","n":1999,"blank":"   ","empty":"",)"
                                     R"("ok":true,"list":["two a@b.io c@d.io",null]})"),
                               stats);
  ASSERT_TRUE(out);
  // Members come out sorted by key, not in input order: "n" stands first among the last three here
  // although it was read before "blank".
  EXPECT_EQ(common::json::to_string(*out), R"({"1999":"kept key","a@b.io":"mail [EMAIL]","blank":"   ","empty":"",)"
                                           R"("list":["two [EMAIL] [EMAIL]",null],"n":1999,"ok":true})");
  EXPECT_EQ(stats.regex_redactions, 3u);
  EXPECT_EQ(stats.fields_modified, 2u);
  // The root is depth 0, its members 1 and the elements of "list" 2.
  EXPECT_EQ(stats.walker_max_depth, 2u);
  EXPECT_EQ(stats.entities_redacted, 0u);
  EXPECT_FALSE(stats.ner_ran);
}

TEST(ScrubWalk, DepthThirtyPassesAndThirtyOneFails) {
  ScrubStats stats;
  // The limit is inclusive: 30 arrays put the string at depth 30, which is still walked and
  // redacted.
  auto ok = scrub::walk_trace(nested(30), stats);
  ASSERT_TRUE(ok);
  EXPECT_EQ(stats.walker_max_depth, 30u);
  EXPECT_EQ(stats.fields_modified, 1u);

  // Depth alone decides. Even leaves with nothing to scrub, such as an empty array or object, fail
  // at depth 31.
  for (Value leaf : {Value("x"), Value(), Value(Array{}), Value(Object{})}) {
    ScrubStats deep;
    auto failed = scrub::walk_trace(nested(31, leaf), deep);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ScrubStageError::WalkerDepthExceeded{31});
    EXPECT_EQ(failed.error().message(), "walker recursion exceeded depth limit (31)");
  }
}

TEST(ScrubWalk, NestingTheParserAcceptsFailsCleanly) {
  // 127 levels is the deepest document the JSON reader gives us.
  std::string text(126, '[');
  text += "\"1999\"";
  text += std::string(126, ']');
  ScrubStats stats;
  auto failed = scrub::walk_trace(parse(text), stats);
  ASSERT_FALSE(failed);
  // The error carries the first depth past the limit, 31, not the document's full depth of 126.
  EXPECT_EQ(failed.error().as<ScrubStageError::WalkerDepthExceeded>().depth, 31u);
}

TEST(ScrubWalk, NamedEntityModeRefusesFreeText) {
  ScrubStats stats;
  auto out = scrub::walk_trace(parse(R"({"a":"text"})"), stats, scrub::WalkMode::with_named_entities);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ScrubStageError::Kind::NerNotConfigured);
  // A blank string and a number hold no free text, so this mode lets them through.
  EXPECT_TRUE(scrub::walk_trace(parse(R"({"a":" ","b":[1]})"), stats, scrub::WalkMode::with_named_entities));
}

TEST(ScrubWalk, BatchSharesCountersAndFailsWhole) {
  ScrubStats stats;
  std::vector<Value> two{parse(R"(["a@b.io"])"), parse(R"({"x":"c@d.io"})")};
  auto out = scrub::walk_traces(std::move(two), stats);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u);
  // One redaction from each trace: the counters add up across the batch.
  EXPECT_EQ(stats.regex_redactions, 2u);

  // The first trace is fine by itself; the second makes the call return an error instead of a
  // partial list.
  std::vector<Value> bad{parse(R"("a@b.io")"), nested(31)};
  ScrubStats bad_stats;
  auto failed = scrub::walk_traces(std::move(bad), bad_stats);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().as<ScrubStageError::WalkerDepthExceeded>().depth, 31u);
}

TEST(YearResidue, CountsStringValuesNotNames) {
  std::uint64_t count = 0;
  scrub::count_year_residue(parse(R"({"1999":["in 1800 and 1900",{"k":"2023"}],"n":2000})"), count);
  // 1800, 1900 and 2023 count. The key "1999" and the number 2000 do not, as only string values
  // are searched.
  EXPECT_EQ(count, 3u);
}

TEST(YearResidue, YearsGluedToTheEndOfAPlaceholderAreNotCounted) {
  const struct {
    const char* text;
    std::uint64_t residue;
  } cases[] = {
      {"[PHONE]1999", 0},  {"[EMAIL]2001 and [CREDIT_CARD]1800.", 0},
      {"[PHONE] 1999", 1},  // a year of its own
      {"1999[PHONE]", 1},  {"[PHONE]-1999", 1},
      {"x]1999", 1},       {"[PHONE]1999 in 1800", 1},
      {"[phone]1999", 1},  // not a placeholder
  };
  // Only a year directly after a placeholder's closing bracket is exempt. "[PHONE]1999 in 1800"
  // therefore counts 1, for 1800, and "x]1999" counts 1 because that bracket closes no
  // placeholder.
  for (const auto& c : cases) {
    std::uint64_t count = 0;
    scrub::count_year_residue(Value(c.text), count);
    EXPECT_EQ(count, c.residue) << c.text;
  }
}

TEST(ScrubOne, DigitsThatARedactionCutShortAreNotResidue) {
  // Clears any probes set outside the test, which could otherwise fail a scrub that should pass.
  LeakProbeEnv env(nullptr);
  const struct {
    const char* text;
    const char* scrubbed;
  } cases[] = {
      {"+1 555 555 55551999", "[PHONE]1999"},
      {"call (555) 555-55552001 now", "call [PHONE]2001 now"},
  };
  // The phone redaction takes "+1 555 555 5555" and leaves "1999" glued to the placeholder. The
  // year redaction leaves those digits alone, so the residue check must accept them too.
  for (const auto& c : cases) {
    auto out = scrub::scrub_one(Value(c.text), TraceLevel::Detailed);
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(out) << c.text << ": " << out.error().message();
    EXPECT_EQ(out->value, Value(c.scrubbed));
  }
  // One such field among others no longer refuses the batch.
  std::vector<Value> batch{parse(R"({"a":"born 1999"})"), parse(R"({"b":"+1 555 555 55551999"})")};
  auto scrubbed = scrub::scrub_batch(std::move(batch), TraceLevel::Detailed);
  ASSERT_TRUE(scrubbed) << scrubbed.error().message();
  ASSERT_EQ(scrubbed->size(), 2u);
}

TEST(LeakProbes, ParsingKeepsBlanksAndSkipsBlankLines) {
  EXPECT_EQ(scrub::parse_leak_probes("Canary-Probe\n\n  \n"), std::vector<std::string>{"canary-probe"});
  // Lines split at "\n" alone, so a carriage return or leading blank stays in the probe and must
  // also occur in the text to match.
  EXPECT_EQ(scrub::parse_leak_probes(" abc\r\nDEF"), (std::vector<std::string>{" abc\r", "def"}));
  EXPECT_TRUE(scrub::parse_leak_probes("").empty());
}

TEST(LeakProbes, MatchLowerCasedValuesOnly) {
  const std::vector<std::string> probes{"canary-probe"};
  EXPECT_TRUE(scrub::leak_probe_matched(parse(R"({"a":["xx CANARY-PROBE yy"]})"), probes));
  EXPECT_FALSE(scrub::leak_probe_matched(parse(R"({"canary-probe":"clean"})"), probes));
  // The probe needs the same lowercasing as the value: "İ" becomes "i" plus a combining dot, which
  // a plain "i" would not match.
  EXPECT_TRUE(scrub::leak_probe_matched(parse(R"("ŞİFRE")"), {scrub::unicode_lowercase("şİfre")}));
}

TEST(LeakProbes, UnicodeLowercase) {
  EXPECT_EQ(scrub::unicode_lowercase("ÀÉÎ ΣΟΦΟΣ Ǆ İ Ω"), "àéî σοφος ǆ i\u0307 ω");
  EXPECT_EQ(scrub::unicode_lowercase("Σ"), "σ");
  // Sigma takes its final form when a letter precedes and none follows, looking past marks like
  // "'" and ".". In "ΑΣ'Α" a letter follows, so it becomes "σ"; in "A.Σ" none does, so "ς".
  EXPECT_EQ(scrub::unicode_lowercase("ΑΣ'Α A.Σ"), "ασ'α a.ς");
}

TEST(LeakProbes, ReadFromTheEnvironmentOnEveryCall) {
  const Value v = parse(R"({"a":"has ABC inside","abc":"x"})");
  {
    LeakProbeEnv env(nullptr);
    EXPECT_FALSE(scrub::leak_probe_matched(v));
  }
  {
    LeakProbeEnv env("");
    EXPECT_FALSE(scrub::leak_probe_matched(v));
  }
  {
    LeakProbeEnv env("abc");
    EXPECT_TRUE(scrub::leak_probe_matched(v));
  }
  {
    LeakProbeEnv env(" abc");  // the blank is part of the probe
    EXPECT_TRUE(scrub::leak_probe_matched(v));
    EXPECT_FALSE(scrub::leak_probe_matched(parse(R"("xabc")")));
  }
  {
    // The invalid byte discards the whole list; "abc" alone would have matched this value.
    LeakProbeEnv env("abc\xff");  // not valid text: no probes
    EXPECT_FALSE(scrub::leak_probe_matched(v));
  }
}

TEST(ScrubOne, GenericReturnsTheTraceUntouched) {
  // "mail" occurs in the trace, so success shows that the generic level skips the probe check as
  // well as the redaction.
  LeakProbeEnv env("mail");
  const Value trace = parse(R"({"a":"mail a@b.io in 1999"})");
  auto out = scrub::scrub_one(trace, TraceLevel::Generic);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->value, trace);
  EXPECT_EQ(out->stats, ScrubStats{});
  EXPECT_EQ(out->level, TraceLevel::Generic);
}

TEST(ScrubOne, DetailedRedactsAndCounts) {
  LeakProbeEnv env(nullptr);
  auto out = scrub::scrub_one(parse(R"({"a@b.io":"a@b.io","t":"word 1999","s":"   ","n":1999})"), TraceLevel::Detailed);
  ASSERT_TRUE(out);
  EXPECT_EQ(common::json::to_string(out->value), R"({"a@b.io":"[EMAIL]","n":1999,"s":"   ","t":"word [YEAR]"})");
  // One address and one year. The key, the blank string and the number 1999 stay as they are.
  EXPECT_EQ(out->stats.regex_redactions, 2u);
  EXPECT_EQ(out->stats.fields_modified, 2u);
  EXPECT_EQ(out->stats.walker_max_depth, 1u);
  EXPECT_EQ(out->level, TraceLevel::Detailed);
}

TEST(ScrubOne, ChecksRunInOrder) {
  {
    LeakProbeEnv env("anything");
    // The probe would match this value, so the error shows that the level is refused before probes
    // are looked at.
    auto out = scrub::scrub_one(parse(R"({"a":"anything"})"), TraceLevel::FullTraces);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "NER model not configured \u2014 full_traces cannot be scrubbed without it");
  }
  {
    LeakProbeEnv env("secret");
    // The leaf matches the probe, yet the depth error wins because the walk comes first.
    auto out = scrub::scrub_one(nested(31, Value("secret")), TraceLevel::Detailed);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ScrubStageError::Kind::WalkerDepthExceeded);
  }
  {
    LeakProbeEnv env("secret");
    auto out = scrub::scrub_one(parse(R"({"a":"the secret"})"), TraceLevel::Detailed);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ScrubStageError::LeakProbeMatched{});
    EXPECT_EQ(out.error().message(), "operator probe matched in scrubbed output (VISTREL_LEAK_PROBES)");
  }
  {
    // A probe that only the redaction removes does not fire.
    LeakProbeEnv env("a@b.io");
    // The value is already "[EMAIL]" when probes are compared.
    EXPECT_TRUE(scrub::scrub_one(parse(R"({"a":"a@b.io"})"), TraceLevel::Detailed));
  }
}

TEST(ScrubStageErrorText, EveryKind) {
  EXPECT_EQ(ScrubStageError::InvalidTraceLevel{"x"}.message(), "invalid trace level: x");
  EXPECT_EQ(ScrubStageError::NerInference{"oom"}.message(), "NER inference failed: oom");
  EXPECT_EQ(ScrubStageError::YearResidue{2}.message(),
            "year-residue check failed: redacted output still contains 2 historical-year matches");
}

TEST(ScrubBatch, EmptyListPassesAtEveryLevel) {
  for (TraceLevel level : {TraceLevel::Generic, TraceLevel::Detailed, TraceLevel::FullTraces}) {
    auto out = scrub::scrub_batch({}, level);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  // Even an object without text is refused: here the level decides, whereas walk_trace in
  // named-entity mode looks at the content.
  auto refused = scrub::scrub_batch({parse("{}")}, TraceLevel::FullTraces);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ScrubStageError::Kind::NerNotConfigured);
}

TEST(ScrubBatch, EveryResultCarriesTheBatchTotals) {
  LeakProbeEnv env(nullptr);
  auto out = scrub::scrub_batch({parse(R"({"a":"a@b.io"})"), parse(R"(["c@d.io"])")}, TraceLevel::Detailed);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  // Counts are summed over both traces (1 + 1 = 2), while the depth is the maximum, 1.
  for (const auto& r : *out) {
    EXPECT_EQ(r.stats.regex_redactions, 2u);
    EXPECT_EQ(r.stats.fields_modified, 2u);
    EXPECT_EQ(r.stats.walker_max_depth, 1u);
  }
  EXPECT_EQ(common::json::to_string((*out)[1].value), R"(["[EMAIL]"])");
}

TEST(ScrubBatch, FailsWholeOnADeepSecondTrace) {
  auto out = scrub::scrub_batch({parse(R"({"a":"a@b.io"})"), nested(31)}, TraceLevel::Detailed);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ScrubStageError::WalkerDepthExceeded{31});
}

TEST(ScrubBatch, ProbeOnSecondTraceFailsTheBatch) {
  LeakProbeEnv env("leak");
  // The first trace passes by itself, but the match in the second fails both.
  auto out = scrub::scrub_batch({parse(R"("clean")"), parse(R"("a LEAK")")}, TraceLevel::Detailed);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ScrubStageError::Kind::LeakProbeMatched);
}

TEST(ScrubBatch, GenericKeepsEveryTrace) {
  auto out = scrub::scrub_batch({parse(R"("a@b.io")"), parse("1999")}, TraceLevel::Generic);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].value, Value("a@b.io"));
  EXPECT_EQ((*out)[1].stats, ScrubStats{});
}

}  // namespace scrub_walker_test
