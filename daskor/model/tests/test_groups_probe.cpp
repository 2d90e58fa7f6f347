#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daskor/groups/content_probe.hpp"
#include "record_test_support.hpp"

namespace groups_probe_test {

using daskor::groups::is_external_content_body;
using daskor::groups::KindProbe;

TEST(ContentProbe, ExternalOnlyForTheExactKind) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"kind":"external","external_uri":"u","external_sha256_hex":"h"})", true},
      {R"(["external"])", true},
      {R"({"sha256":"aa","bytes":"bb","kind":"external"})", true},
      {" \n{\"kind\":\"external\"}\t", true},
      {R"({"kind":"External"})", false},
      {R"({"kind":"external "})", false},
      {R"({"kind":"extern\u0061l"})", true},  // escapes are read before comparing
      {R"({"kind":null})", false},
      {"{}", false},
      {"[]", false},
      {R"({"kind":"inline"})", false},
      {R"({"kind":"external","kind":"external"})", false},
      {R"({"kind":5})", false},
      {R"("external")", false},
      {R"(["external", 1])", false},
      {R"({"kind":"external"} x)", false},
      {R"({"kind":"external",})", false},
      {"", false},
      {std::string(200, '[') + std::string(200, ']'), false},
      {R"({"deep":)" + std::string(126, '[') + std::string(126, ']') + R"(,"kind":"external"})", true},
      {"[" + std::string(127, '[') + std::string(127, ']') + "]", false},
  };
  for (const auto& [body, external] : cases) EXPECT_EQ(is_external_content_body(body), external) << body;
}

TEST(ContentProbe, ReadsAsARecord) {
  recordtest::check_cases<KindProbe>({
      {R"({"kind":"x","other":[1]})", R"(ok {"kind":"x"})"},
      {"[]", "ok {}"},
      {"[null]", "ok {}"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a string"},
      {R"("external")", "invalid type: string \"external\", expected struct KindProbe"},
  });
}

}  // namespace groups_probe_test
