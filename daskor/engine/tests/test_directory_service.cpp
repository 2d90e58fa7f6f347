// The directory's rules as the engine's directory service runs them, over
// the store's directory on both backends: what a rule refuses never reaches
// the rows, and what it admits is stored as the store's write stores it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admission_test_records.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/axis_schemas.hpp"
#include "daskor/engine/backend_services.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/rules/axis_schema.hpp"
#include "database_directory_backends.hpp"
#include "directory_test_support.hpp"

namespace test_directory_service {

using store_test::DirectoryBackendTest;

class DirectoryServiceTest : public DirectoryBackendTest {
 protected:
  void SetUp() override {
    DirectoryBackendTest::SetUp();
    service_ = daskor::engine::directory_service_of(under_.directory);
  }
  void seed_keys(std::initializer_list<const char*> ids) {
    for (const char* id : ids) under_.seed_key(store_test::contract_key(id));
  }

  daskor::engine::DirectoryService service_{std::shared_ptr<const daskor::engine::DirectoryService::Parts>()};
};

// The axis schema of "scores" attestations.

namespace axis_schemas {

using daskor::engine::PinnedAxisSchemas;
using Blobs = std::map<std::string, std::string>;

inline std::string sha256_hex(std::string_view text) {
  return common::hex_encode(
      crypto::sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

inline const std::string kFailingDigest(64, 'f');

// The bytes under a digest from `blobs`; kFailingDigest fails as storage.
inline common::Task<daskor::engine::PinnedAxisSchemas::Fetched> fetch_from(std::shared_ptr<const Blobs> blobs,
                                                                          std::string sha256) {
  using Fetched = daskor::engine::PinnedAxisSchemas::Fetched;
  using daskor::engine::SchemaResolverError;
  if (sha256 == kFailingDigest)
    co_return common::make_unexpected(SchemaResolverError(SchemaResolverError::Backend{"disk on fire"}));
  auto it = blobs->find(sha256);
  if (it == blobs->end()) co_return Fetched(std::nullopt);
  co_return Fetched(std::vector<std::uint8_t>(it->second.begin(), it->second.end()));
}

inline constexpr std::string_view kCodingSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
    R"("properties":{"score":{"type":"number","maximum":1}},"required":["score"],"additionalProperties":)"
    R"({"type":"string"}})";

}  // namespace axis_schemas

TEST_P(DirectoryServiceTest, ScoresEnvelopesMeetTheirAxisSchema) {
  using namespace store_test::fed_attestation;
  using namespace axis_schemas;
  using daskor::directory::Attestation;
  seed_keys({"alice", "bob"});
  const std::string not_json = "{\"type\": ";
  auto blobs = std::make_shared<Blobs>(Blobs{{sha256_hex(kCodingSchema), std::string(kCodingSchema)},
                                             {sha256_hex(not_json), not_json},
                                             {sha256_hex("{\"type\": 5}"), "{\"type\": 5}"}});
  std::map<std::string, std::string, std::less<>> pins{{"coding", sha256_hex(kCodingSchema)},
                                                       {"broken", sha256_hex(not_json)},
                                                       {"uncompilable", sha256_hex("{\"type\": 5}")},
                                                       {"missing", std::string(64, '0')},
                                                       {"failing", kFailingDigest}};
  PinnedAxisSchemas::Fetch fetch = [blobs](std::string sha256) { return fetch_from(blobs, std::move(sha256)); };
  service_.install_axis_schemas(std::make_shared<PinnedAxisSchemas>(std::move(pins), std::move(fetch)));

  int next_id = 0;
  auto scored = [&](std::string type, std::string dimension, common::json::Value score, bool extra) {
    auto envelope = with({{"dimension", dimension.c_str()}});
    envelope.insert_or_assign("score", std::move(score));
    if (extra) envelope.insert_or_assign("weight", common::json::Value(std::int64_t{3}));
    auto a = attestation(std::move(type), "bob", std::move(envelope));
    a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012}", ++next_id);
    return a;
  };
  const common::json::Value in_range(0.5), too_high(std::int64_t{7});
  // The violations the validator reports for the bad envelope: a score
  // above its maximum and a member outside the schema's properties.
  const auto bad = scored("scores", "capacity:coding:v1", too_high, true);
  const auto violations =
      daskor::rules::validate_axis_schema(*common::json::parse(kCodingSchema), bad.attestation_envelope);
  ASSERT_TRUE(violations);
  ASSERT_GE(violations->size(), 2u);

  struct Case {
    const char* name;
    Attestation record;
    std::string error_prefix;  // empty: admitted
    std::string kind = "";
    std::string error_suffix = "";
  };
  const std::vector<Case> cases{
      {"a conforming envelope", scored("scores", "capacity:coding:v1", in_range, false), ""},
      {"every violation counted", bad,
       "envelope schema violation for dimension \"capacity:coding:v1\" (axis=\"coding\"): ",
       "federation_envelope_schema_violation", fmt::format(": {} violation(s)", violations->size())},
      {"an axis without a pinned schema", scored("scores", "capacity:music:v1", too_high, true), ""},
      {"another type is not checked", scored("vouches_for", "capacity:coding:v1", too_high, true), ""},
      {"a schema that does not compile", scored("scores", "capacity:uncompilable:v1", in_range, false), "",
       "federation_envelope_schema_violation", ": 1 violation(s)"},
      {"schema bytes that are not JSON", scored("scores", "capacity:broken:v2", in_range, false),
       fmt::format("backend: schema resolver: axis schema bytes are not valid JSON (axis=broken, sha256={}): ",
                   sha256_hex(not_json)),
       "federation_backend", " (schema_resolver_not_json)"},
      {"a pinned schema not stored", scored("scores", "capacity:missing:v1", in_range, false),
       fmt::format("backend: schema resolver: axis schema not found in blob storage (axis=missing, sha256={}) "
                   "(schema_resolver_blob_missing)",
                   std::string(64, '0')),
       "federation_backend"},
      {"storage failing", scored("scores", "capacity:failing:v1", in_range, false),
       "backend: schema resolver: backend: disk on fire (schema_resolver_backend)", "federation_backend"},
  };
  for (const auto& c : cases) {
    auto put = run(service_.put_attestation(c.record));
    if (c.error_prefix.empty() && c.kind.empty()) {
      EXPECT_TRUE(put) << c.name << ": " << put.error().message();
      continue;
    }
    ASSERT_FALSE(put) << c.name;
    EXPECT_TRUE(put.error().message().starts_with(c.error_prefix)) << c.name << ": " << put.error().message();
    EXPECT_TRUE(put.error().message().ends_with(c.error_suffix)) << c.name << ": " << put.error().message();
    if (!c.kind.empty()) {
      EXPECT_EQ(put.error().kind(), c.kind) << c.name;
    }
  }
  auto listed = run(dir().list_attestations_for("bob"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);

  // Back to the resolver a service starts with: nothing is checked.
  service_.install_axis_schemas(nullptr);
  auto again = bad;
  again.attestation_id = "00000000-0000-4000-8000-999999999999";
  auto put = run(service_.put_attestation(again));
  EXPECT_TRUE(put) << put.error().message();
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryServiceTest, ::testing::ValuesIn(store_test::database_directory_backends()),
                         store_test::backend_name);

}  // namespace test_directory_service
