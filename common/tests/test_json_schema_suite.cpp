// The public JSON Schema test suite, one test per draft and keyword file. A
// group passes when every one of its cases validates to the expected result.
//
// Groups that cannot pass here are listed in kSkipped with the reason. The
// suite's remote documents (http://localhost:1234/...) are not shipped with
// it, and the validator never fetches: for those groups the test checks that
// compiling fails with an unresolvable-reference error naming the remote
// reference, rather than quietly passing or fetching.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "common/json_schema.hpp"

namespace json_schema_suite_test {

namespace fs = std::filesystem;
namespace js = common::json_schema;
using common::json::Value;

// The build defines VISTREL_VECTORS_DIR. Below this folder the tests expect one folder per draft,
// each holding keyword files.
const fs::path kSuiteDir = fs::path(VISTREL_VECTORS_DIR) / "jsonschema";

// One exemption from the normal pass rule. With needs_remote false the group is only counted as
// skipped, and its compile result is not looked at.
struct Skip {
  const char* draft;  // folder
  const char* file;   // file name
  const char* group;  // group description, or "*" for the whole file
  const char* reason;
  bool needs_remote;  // compile must fail with an unresolvable reference
};

constexpr const char* kRemote = "needs a remote document the suite serves from localhost:1234 (not shipped)";
constexpr const char* kRemoteMeta =
    "its \"$schema\" is a custom meta-schema the suite serves from localhost:1234 (not shipped)";

// Names must match the suite's text exactly. A row whose group description differs by one
// character matches nothing, so that group is held to the normal rule.
const Skip kSkipped[] = {
    {"draft4", "refRemote.json", "*", kRemote, true},
    {"draft6", "refRemote.json", "*", kRemote, true},
    {"draft7", "refRemote.json", "*", kRemote, true},
    {"draft2019-09", "refRemote.json", "*", kRemote, true},
    {"draft2020-12", "refRemote.json", "*", kRemote, true},
    {"draft2020-12", "dynamicRef.json", "strict-tree schema, guards against misspelled properties", kRemote, true},
    {"draft2020-12", "dynamicRef.json", "tests for implementation dynamic anchor and reference link", kRemote, true},
    {"draft2020-12", "dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $defs first", kRemote,
     true},
    {"draft2020-12", "dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $ref first", kRemote, true},
    {"draft2020-12", "dynamicRef.json", "$ref to $dynamicRef finds detached $dynamicAnchor", kRemote, true},
    {"draft2019-09", "vocabulary.json", "*", kRemoteMeta, false},
    {"draft2020-12", "vocabulary.json", "*", kRemoteMeta, false},
};

// Returns the first matching row, or null when the group must pass normally. The pointer refers
// into the static table, so it stays valid for the whole run. The pattern is wrapped in
// std::string because comparing two char pointers would compare addresses, not text.
const Skip* skip_for(const std::string& draft, const std::string& file, const std::string& group) {
  for (const Skip& s : kSkipped) {
    if (draft == s.draft && file == s.file && (std::string(s.group) == "*" || group == s.group)) return &s;
  }
  return nullptr;
}

// Any name not listed maps to 2020-12. The "missing" placeholder never gets here, since the test
// stops on it first.
js::Draft draft_of_folder(const std::string& folder) {
  if (folder == "draft4") return js::Draft::draft4;
  if (folder == "draft6") return js::Draft::draft6;
  if (folder == "draft7") return js::Draft::draft7;
  if (folder == "draft2019-09") return js::Draft::draft2019_09;
  return js::Draft::draft2020_12;
}

struct SuiteFile {
  std::string draft;
  std::string file;
};

// Lists the parameters of the test, one per .json file directly inside a draft folder; subfolders
// are not entered.
std::vector<SuiteFile> suite_files() {
  std::vector<SuiteFile> out;
  // A placeholder entry still produces one test, which then fails with a clear message. An empty
  // list would leave nothing to run and hide the absent suite.
  if (!fs::is_directory(kSuiteDir)) return {{"missing", "missing"}};
  for (const char* draft : {"draft4", "draft6", "draft7", "draft2019-09", "draft2020-12"}) {
    const fs::path dir = kSuiteDir / draft;
    // A draft folder that is absent just contributes no tests.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().extension() == ".json")
        out.push_back({draft, entry.path().filename().string()});
  }
  // Directory iteration has no specified order, so sorting keeps the order of the tests the same
  // between runs and machines.
  std::sort(out.begin(), out.end(), [](const SuiteFile& a, const SuiteFile& b) {
    return std::tie(a.draft, a.file) < std::tie(b.draft, b.file);
  });
  return out;
}

// Builds the test name, which googletest limits to letters, digits and underscores. Cutting five
// characters removes ".json": "draft2020-12" with "dynamicRef.json" gives
// "draft2020_12_dynamicRef", and the placeholder gives "missing_mi". File names must be at least
// five characters long, or the length wraps around.
std::string ascii_name(const SuiteFile& f) {
  std::string name = f.draft + "_" + f.file.substr(0, f.file.size() - 5);
  for (char& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  return name;
}

// Reads the whole file and parses it. The check is an EXPECT because googletest's ASSERT macros
// can't be used in a function that returns a value; after a parse error the caller gets a default
// Value.
Value load(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  auto parsed = common::json::parse(s.str());
  EXPECT_TRUE(parsed) << path << ": " << (parsed ? "" : parsed.error().to_string());
  return parsed ? std::move(*parsed) : Value();
}

class SuiteTest : public ::testing::TestWithParam<SuiteFile> {};

TEST_P(SuiteTest, EveryGroupValidatesAsExpected) {
  const SuiteFile& f = GetParam();
  ASSERT_NE(f.draft, "missing") << "test suite not found under " << kSuiteDir;
  const Value groups = load(kSuiteDir / f.draft / f.file);
  ASSERT_TRUE(groups.is_array());
  js::CompileOptions options;
  // The folder a file lies in decides the draft its schemas are compiled for by default.
  options.default_draft = draft_of_folder(f.draft);
  std::size_t passed = 0;
  std::size_t skipped = 0;
  for (const Value& group : groups.as_array()) {
    const std::string description = group.find("description")->as_string();
    SCOPED_TRACE("group: " + description);
    const Value& schema = *group.find("schema");
    const auto& tests = group.find("tests")->as_array();
    // Compiled before the skip lookup, because skipped groups that need a remote document are
    // judged by this very result.
    auto compiled = js::Schema::compile(schema, options);
    if (const Skip* skip = skip_for(f.draft, f.file, description)) {
      if (skip->needs_remote && compiled) {
        // Only groups whose remote reference is off the evaluated path compile.
        bool all_local = true;
        // Once one case disagrees, the && stops further validation and the flag stays false.
        for (const Value& t : tests)
          all_local = all_local && compiled->is_valid(*t.find("data")) == t.find("valid")->as_bool();
        EXPECT_TRUE(all_local) << "compiled without the remote document but validated wrongly";
      } else if (skip->needs_remote) {
        // Reached only when compiling failed, so error() may be read. The code alone is not
        // enough: the message must also name the remote address, which rules out some other broken
        // reference.
        EXPECT_EQ(compiled.error().code(), js::SchemaError::Code::unresolvable_reference)
            << compiled.error().to_string();
        EXPECT_NE(compiled.error().message().find("localhost:1234"), std::string::npos) << compiled.error().to_string();
      }
      // The whole group counts as skipped, even where the checks above ran on it.
      skipped += tests.size();
      continue;
    }
    // A group outside the table must compile. A failure here ends the test for this file, so its
    // later groups do not run and the summary line is not printed.
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    for (const Value& t : tests) {
      const std::string test_description = t.find("description")->as_string();
      const bool expected = t.find("valid")->as_bool();
      const Value& data = *t.find("data");
      const bool fast = compiled->is_valid(data);
      const auto errors = compiled->validate(data);
      EXPECT_EQ(fast, expected) << test_description;
      // The collecting mode agrees with the fast one, and explains a failure.
      EXPECT_EQ(errors.empty(), expected)
          << test_description << ": " << (errors.empty() ? "" : errors.front().to_string());
      // A case counts as passed only if both modes gave the expected answer, so the printed total
      // can't hide a disagreement between them.
      if (fast == expected && errors.empty() == expected) ++passed;
    }
  }
  std::cout << "[ suite    ] " << f.draft << "/" << f.file << ": " << passed << " passed, " << skipped << " skipped\n";
}

INSTANTIATE_TEST_SUITE_P(JsonSchemaSuite, SuiteTest, ::testing::ValuesIn(suite_files()),
                         [](const ::testing::TestParamInfo<SuiteFile>& p) { return ascii_name(p.param); });

}  // namespace json_schema_suite_test
