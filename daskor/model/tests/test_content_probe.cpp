/*
 * Checks how a request body is reduced to a small probe and how that probe is then classified.
 * Reading does not report errors: a body that cannot be read gives an empty probe, which
 * dispatches as ordinary. The table therefore covers the reader and both classifiers at once, and
 * the second test looks at the probe's fields directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daskor/content/contribution_probe.hpp"

namespace daskor::content {
namespace content_probe_test {

using Kind = ContributionDispatchKind;

struct Row {
  const char* body;
  Kind kind;
  // Empty when no fast path applies, which differs from class 0, a real result for "tvec".
  std::optional<std::uint8_t> fast_path;
};

TEST(ContributionProbeTest, ClassifiesBodies) {
  // An unknown or missing legal basis keeps the takedown kind and only loses the fast path, while
  // a repeated key, a wrong type or trailing text makes the whole body ordinary. A key grant gets
  // no fast path even with "tvec". Arrays are read by position and may stop early, but seven
  // elements exceed the six fields and are refused.
  const Row rows[] = {
      {R"(not json)", Kind::Ordinary, std::nullopt},
      {R"({"subject_kind":"takedown_notice","legal_basis":"tvec"})", Kind::Takedown, 0},
      {R"({"subject_kind":"takedown_notice","legal_basis":"ncmec"})", Kind::Takedown, 2},
      {R"({"subject_kind":"takedown_notice","legal_basis":"dmca_512"})", Kind::Takedown, std::nullopt},
      {R"({"subject_kind":"takedown_notice"})", Kind::Takedown, std::nullopt},
      {R"({"subject_kind":"takedown_notice","legal_basis":null})", Kind::Takedown, std::nullopt},
      {R"({"subject_kind":"key_grant"})", Kind::KeyGrant, std::nullopt},
      {R"({"subject_kind":"key_grant","legal_basis":"tvec"})", Kind::KeyGrant, std::nullopt},
      {R"({"subject_kind":"takedown_notice","subject_kind":"takedown_notice","legal_basis":"tvec"})", Kind::Ordinary,
       std::nullopt},
      {R"({"subject_kind":"takedown_notice","legal_basis":5})", Kind::Ordinary, std::nullopt},
      {R"({"x":{"deep":[1,2,{"y":null}]},"subject_kind":"takedown_notice","legal_basis":"tvec","z":1})", Kind::Takedown,
       0},
      {R"(["takedown_notice","gifct_cip"])", Kind::Takedown, 1},
      {R"(["takedown_notice","gifct_cip",null,null,null,null,null])", Kind::Ordinary, std::nullopt},
      {R"({"subject_kind":"Takedown_notice","legal_basis":"tvec"})", Kind::Ordinary, std::nullopt},
      {R"({"subject_kind":"takedown_notice","legal_basis":"tvec "})", Kind::Takedown, std::nullopt},
      {R"({"subject_kind":"takedown_notice","legal_basis":"tvec"} trailing)", Kind::Ordinary, std::nullopt},
      {R"("takedown_notice")", Kind::Ordinary, std::nullopt},
      {"", Kind::Ordinary, std::nullopt},
  };
  for (const auto& row : rows) {
    // Adds the body to a failure message, since the rows share the same assertions.
    SCOPED_TRACE(row.body);
    const auto probe = read_contribution_probe(std::string_view(row.body));
    EXPECT_EQ(dispatch_kind(probe), row.kind);
    EXPECT_EQ(takedown_fast_path_class(probe), row.fast_path);
  }
}

TEST(ContributionProbeTest, ReadsEveryFieldAndFailsToEmpty) {
  const std::string body = R"({"subject_kind":"c","legal_basis":null,"recipient_key_id":"k","content_sha256_hex":"ab",)"
                           R"("blob_body_kind":"external","external_uri":"s3://b/k"})";
  // Uses the byte-span overload, where the table above goes through the string_view one.
  const auto probe = read_contribution_probe(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  // The explicit null for legal_basis reads as an absent value, the same as leaving the member
  // out.
  EXPECT_EQ(probe, (ContributionDispatchProbe{"c", std::nullopt, "k", "ab", "external", "s3://b/k"}));

  // Nesting beyond the reader's limit gives the empty probe, not a crash.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(read_contribution_probe(std::string_view(deep)), ContributionDispatchProbe{});
}

}  // namespace content_probe_test
}  // namespace daskor::content
