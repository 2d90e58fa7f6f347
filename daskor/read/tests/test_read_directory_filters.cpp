// Filters and cursors of the directory listings.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "daskor/read/directory_filters.hpp"
#include "record_test_support.hpp"

namespace read_directory_filters_test {

using namespace daskor::directory;
using namespace daskor::groups;
using namespace daskor::read;
using recordtest::check_cases;
using recordtest::check_round_trip;

// The text must parse, because EXPECT_TRUE only records a failure and carries on to the
// dereference. An ASSERT_ macro would not compile here, since it needs a function that returns
// void.
common::UtcTime at(std::string_view text) {
  auto t = common::parse_rfc3339_utc(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

// Members that are null or absent are left out when the filter is written, so both forms come back
// as {}. Unknown names such as since are skipped. The positional form is stricter than the object
// form: all five places must be there, even if they hold null, so four nulls fail where an empty
// object passes.
TEST(FederationKeyFilterRead, Cases) {
  check_cases<FederationKeyFilter>({
      {"{}", "ok {}"},
      {R"({"revoked": null})", "ok {}"},
      {"[null,null,null,null,null]", "ok {}"},
      {R"({"since": "2024-01-01T00:00:00Z"})", "ok {}"},
      {R"({"revoked": false, "pqc_completed": true})", R"(ok {"revoked":false,"pqc_completed":true})"},
      {R"({"cohort_scope": "family-acme"})", R"(ok {"cohort_scope":"family-acme"})"},
      {R"({"revoked": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"algorithm": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"algorithm": "hybrid", "algorithm": "hybrid"})", "duplicate field `algorithm`", true},
      {"[null,null,null,null]", "invalid length 4, expected struct FederationKeyFilter with 5 elements"},
      {R"(["h1","ed25519",true,false,"c"])",
       R"(ok {"agent_id_hash":"h1","algorithm":"ed25519","revoked":true,"pqc_completed":false,"cohort_scope":"c"})"},
  });
}

// The three directory cursors share their shape; each is read, written and
// version-checked under its own name.
template <class Cursor>
void check_cursor(std::string_view time_key, std::string_view id_key) {
  // The expected messages are built from kName, so a cursor whose kName differs from the struct
  // name used by its reader fails here.
  const std::string name(Cursor::kName);
  // Three fractional digits are expected: the cases below read 10:00:00.5Z and it is written back
  // as 10:00:00.500Z.
  const std::string written = "{\"version\":\"v1\",\"" + std::string(time_key) + "\":\"2024-03-01T10:00:00.500Z\",\"" +
                              std::string(id_key) + "\":\"k9\"}";
  // Object members may come in any order, but the array form is fixed as version, time, id. Every
  // member is required, so a null time is an error here, whereas the optional members of the
  // filters accept null.
  check_cases<Cursor>({
      {"{\"" + std::string(id_key) + "\": \"k9\", \"version\": \"v1\", \"" + std::string(time_key) +
           "\": \"2024-03-01T10:00:00.5Z\"}",
       "ok " + written},
      {R"(["v1", "2024-03-01T10:00:00.5Z", "k9"])", "ok " + written},
      {R"(["v1", "2024-03-01T10:00:00.5Z"])", "invalid length 2, expected struct " + name + " with 3 elements"},
      {"{\"version\": \"v1\", \"" + std::string(id_key) + "\": \"k9\"}",
       "missing field `" + std::string(time_key) + "`"},
      {"{\"version\": \"v1\", \"" + std::string(time_key) + "\": null, \"" + std::string(id_key) + "\": \"k9\"}",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"null", "invalid type: null, expected struct " + name},
  });
  // The bare text goes in here, without the "ok " that the check_cases expectations carry in
  // front.
  check_round_trip<Cursor>(written);

  // Reading does not judge the version: a "v2" cursor decodes normally and is refused only by
  // check_version. That is why the read has to succeed before the refusals can be tested.
  auto v2 = common::json::from_text<Cursor>("{\"version\": \"v2\", \"" + std::string(time_key) +
                                            "\": \"2024-03-01T10:00:00Z\", \"" + std::string(id_key) + "\": \"k9\"}");
  // In this helper ASSERT_TRUE returns from check_cursor alone, so the calling test still goes on
  // to its next cursor type.
  ASSERT_TRUE(v2.has_value());
  // Both backends refuse the version but word it differently. The sqlite check compares the whole
  // error, including its InvalidCursor kind, and the postgres check compares only the message.
  EXPECT_EQ(v2->check_version(Backend::sqlite).error(),
            (PagingError(PagingError::InvalidCursor{name + " version v2 unsupported; v1 only"})));
  EXPECT_EQ(v2->check_version(Backend::postgres).error().message(), name + " version v2 unsupported; v0.5.5 ships v1");
  // A cursor made by after() gets its version filled in, passes the check, and is written exactly
  // like the one that was read from text.
  const Cursor fresh = Cursor::after(at("2024-03-01T10:00:00.5Z"), "k9");
  EXPECT_TRUE(fresh.check_version(Backend::sqlite).has_value());
  EXPECT_EQ(common::json::to_text(fresh), written);
}

// The arguments are the JSON member names, time first and id second. They differ for each cursor,
// while in C++ the id is reached through a common last_id.
TEST(DirectoryCursors, ReadWriteAndVersion) {
  check_cursor<FederationKeyCursor>("last_valid_from", "last_key_id");
  check_cursor<AttestationCursor>("last_asserted_at", "last_attestation_id");
  check_cursor<RevocationCursor>("last_revoked_at", "last_revocation_id");
}

// With limit 1 over three keys, each of the first three pages carries a
// cursor from its key; the fourth page is empty and carries none.
TEST(DirectoryPages, CursorFromLastItemOnlyWhenFull) {
  // The keys run from newest to oldest: i = 0 gives "k3" on 3 March and i = 2 gives "k1" on 1
  // March.
  std::vector<KeyRecord> keys(3);
  const char* times[] = {"2024-03-03T00:00:00Z", "2024-03-02T00:00:00Z", "2024-03-01T00:00:00Z"};
  for (int i = 0; i < 3; ++i) {
    keys[i].key_id = "k" + std::to_string(3 - i);
    keys[i].valid_from = at(times[i]);
  }
  for (int i = 0; i < 3; ++i) {
    // One item with a limit of 1 makes a full page, so the cursor must hold that item's valid_from
    // and key_id.
    auto page = federation_key_page({keys[i]}, 1);
    ASSERT_TRUE(page.next_cursor.has_value());
    EXPECT_EQ(*page.next_cursor, FederationKeyCursor::after(keys[i].valid_from, keys[i].key_id));
  }
  // Zero items are fewer than the limit of 1, so there is no cursor and no last item is needed to
  // build one.
  auto last = federation_key_page({}, 1);
  EXPECT_FALSE(last.next_cursor.has_value());
  // Three keys fall short of a limit of 4 and give no cursor. With a limit of 3 the page is full,
  // and its cursor names the last key, "k1", not the first.
  EXPECT_FALSE(federation_key_page(keys, 4).next_cursor.has_value());
  EXPECT_EQ(federation_key_page(keys, 3).next_cursor->last_id, "k1");

  // Only the id and the time are set, as these are the two values the cursor takes from an
  // attestation. A whole second is written without a fraction.
  Attestation a;
  a.attestation_id = "a-1";
  a.asserted_at = at("2024-05-01T08:00:00Z");
  EXPECT_EQ(common::json::to_text(*attestation_page({a}, 1).next_cursor),
            R"({"version":"v1","last_asserted_at":"2024-05-01T08:00:00Z","last_attestation_id":"a-1"})");
  // One item against a limit of 2 is a short page. Its next_cursor is written as null, not left
  // out as the unset members of a filter are.
  Revocation r;
  r.revocation_id = "r-1";
  r.revoked_at = at("2024-05-02T08:00:00Z");
  const std::string page_text = common::json::to_text(revocation_page({r}, 2));
  // Only the start and the end of the text are compared, so the test does not depend on the
  // remaining members of a revocation.
  EXPECT_TRUE(page_text.starts_with(R"({"items":[{"revocation_id":"r-1",)")) << page_text;
  EXPECT_TRUE(page_text.ends_with(R"(],"next_cursor":null})")) << page_text;
}

TEST(RevocationFilterRead, Cases) {
  // The array form needs all three places, as ["k1",null] shows. The number 1 is not taken as
  // true.
  check_cases<RevocationFilter>({
      {"{}", "ok {}"},
      {"[null,null,null]", "ok {}"},
      {R"(["k1",null])", "invalid length 2, expected struct RevocationFilter with 3 elements"},
      {R"({"revoked_key_id": "k1", "pqc_completed": true})", R"(ok {"revoked_key_id":"k1","pqc_completed":true})"},
      {R"({"pqc_completed": 1})", "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(FederationDirectoryFilterRead, Cases) {
  // Here a short array is accepted: places missing at the end take their defaults, so [] reads
  // like {}. include_revoked has a default of false but is not optional, which is why null is
  // refused and why it is written every time. A fifth element after the four members is an error.
  check_cases<FederationDirectoryFilter>({
      {"{}", R"(ok {"include_revoked":false})"},
      {"[]", R"(ok {"include_revoked":false})"},
      {R"({"include_revoked": null})", "invalid type: null, expected a boolean"},
      {R"({"granter_key": null, "grantee_key": "k1"})", R"(ok {"grantee_key":"k1","include_revoked":false})"},
      {R"(["k1"])", R"(ok {"granter_key":"k1","include_revoked":false})"},
      {R"(["k1", null, "p", true])", R"(ok {"granter_key":"k1","purpose":"p","include_revoked":true})"},
      {R"(["k1", null, null, false, 5])", "trailing characters", true},
  });
  // An empty filter can be read, and the demand for a granter or grantee key is made only by
  // require_endpoint(). A caller that skips that call gets no error from reading.
  auto none = common::json::from_text<FederationDirectoryFilter>("{}");
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(none->require_endpoint().has_value());
  EXPECT_TRUE(none->require_endpoint().error().is<DirectoryFilterError::NoEndpoint>());
  EXPECT_EQ(none->require_endpoint().error().message(),
            "FederationDirectoryFilter must set at least one of granter_key or grantee_key");
  // One of the two keys is enough, and the grantee alone will do.
  auto grantee = common::json::from_text<FederationDirectoryFilter>(R"({"grantee_key": "k1"})");
  ASSERT_TRUE(grantee.has_value());
  EXPECT_TRUE(grantee->require_endpoint().has_value());
}

TEST(TrustFilterWire, ReadAndResolve) {
  // The wire form keeps trust_type as plain text, so "Temporary" is read and written unchanged
  // even though to_filter() refuses it below.
  check_cases<TrustFilterWire>({
      {"{}", R"(ok {"include_expired":false})"},
      {R"({"include_expired": true})", R"(ok {"include_expired":true})"},
      {R"({"include_expired": null})", "invalid type: null, expected a boolean"},
      {R"({"trust_type": "Temporary"})", R"(ok {"trust_type":"Temporary","include_expired":false})"},
      {R"(["partnered", "registry", "medical", false, null])", "trailing characters", true},
  });
  // Runs both stages, reading and then to_filter(). The "decode: " prefix keeps a reading failure
  // from passing for a failed name lookup.
  auto resolve = [](std::string_view text) -> std::string {
    auto wire = common::json::from_text<TrustFilterWire>(text);
    if (!wire) return "decode: " + wire.error().message();
    auto f = wire->to_filter();
    if (!f) return f.error().message();
    return "ok";
  };
  EXPECT_EQ(resolve(R"({"trust_type": "Temporary"})"), "unknown trust_type: Temporary");
  EXPECT_EQ(resolve(R"({"trust_relationship": "Direct"})"), "unknown trust_relationship: Direct");
  // With both names unknown, only trust_type is reported, so it is looked up first.
  EXPECT_EQ(resolve(R"({"trust_type": "bogus", "trust_relationship": "bogus"})"), "unknown trust_type: bogus");

  // Known names become enum values, and the absent trust_type becomes nullopt, not an error.
  auto wire = common::json::from_text<TrustFilterWire>(R"({"trust_relationship": "registry", "domain": "medical"})");
  ASSERT_TRUE(wire.has_value());
  auto f = wire->to_filter();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (TrustFilter{std::nullopt, TrustRelationship::registry, "medical", false}));
}

TEST(GoalsFilterWire, ReadAndResolve) {
  // Members are written in a fixed order whatever the input order: include_retired comes first in
  // the second case but last in its output. A two-element array is filled up with defaults.
  check_cases<GoalsFilterWire>({
      {"{}", R"(ok {"include_retired":false})"},
      {R"({"include_retired": true, "scope_kind": "cohort", "cohort_id": "c1"})",
       R"(ok {"scope_kind":"cohort","cohort_id":"c1","include_retired":true})"},
      {R"({"include_retired": null})", "invalid type: null, expected a boolean"},
      {R"(["k1", "justice"])", R"(ok {"declared_by_key_id":"k1","m1_dimension":"justice","include_retired":false})"},
  });
  auto wire = common::json::from_text<GoalsFilterWire>(R"({"m1_dimension": "justice"})");
  ASSERT_TRUE(wire.has_value());
  auto f = wire->to_filter();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->m1_dimension, M1Dimension::justice);

  // Name lookup is case-sensitive: "justice" resolves and "JUSTICE" does not. The error carries
  // both the member name and the text as given.
  wire = common::json::from_text<GoalsFilterWire>(R"({"m1_dimension": "JUSTICE"})");
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->to_filter().error(), (DirectoryFilterError::UnknownName{"m1_dimension", "JUSTICE"}));
  EXPECT_EQ(wire->to_filter().error().message(), "unknown m1_dimension: JUSTICE");
}

TEST(TopologyAttestationFilter, GranteeThenPurposeKeepingOrder) {
  // The envelope must be valid JSON, as the parse result is dereferenced unchecked.
  auto attestation = [](std::string id, std::string attested, std::string_view envelope) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attested_key_id = std::move(attested);
    a.attestation_envelope = *common::json::parse(envelope);
    return a;
  };
  // The ids follow the load order, so the expected lists also prove that order is kept. Entries 1
  // and 7 fit both key and purpose, 2 has another attested key, and 3 another dimension. In 4 the
  // dimension is a number, in 5 it is missing, and in 6 the envelope is an array.
  const std::vector<Attestation> loaded = {
      attestation("1", "g", R"({"dimension":"trust:v1"})"),
      attestation("2", "x", R"({"dimension":"trust:v1"})"),
      attestation("3", "g", R"({"dimension":"other:v1"})"),
      attestation("4", "g", R"({"dimension":5})"),
      attestation("5", "g", R"({})"),
      attestation("6", "g", R"(["trust:v1"])"),
      attestation("7", "g", R"({"dimension":"trust:v1"})"),
  };
  auto ids = [](const std::vector<Attestation>& kept) {
    std::vector<std::string> out;
    for (const auto& a : kept) out.push_back(a.attestation_id);
    return out;
  };
  using Ids = std::vector<std::string>;
  FederationDirectoryFilter filter;
  EXPECT_EQ(ids(filter_topology_attestations(filter, loaded)), (Ids{"1", "2", "3", "4", "5", "6", "7"}));
  filter.grantee_key = "g";  // a grantee alone filters nothing
  EXPECT_EQ(ids(filter_topology_attestations(filter, loaded)).size(), 7u);
  // Once a granter is set too, the grantee is compared with attested_key_id and entry 2 drops out.
  // None of the entries carries "r", yet six remain, so the granter itself is not matched here.
  filter.granter_key = "r";
  EXPECT_EQ(ids(filter_topology_attestations(filter, loaded)), (Ids{"1", "3", "4", "5", "6", "7"}));
  // The purpose must equal the dimension text in the envelope. Entries 4, 5 and 6 have no such
  // text and are dropped without an error.
  filter.purpose = "trust:v1";
  EXPECT_EQ(ids(filter_topology_attestations(filter, loaded)), (Ids{"1", "7"}));
  // Without the granter the grantee stops counting again, so entry 2 returns, while the purpose
  // still applies.
  filter.granter_key.reset();
  EXPECT_EQ(ids(filter_topology_attestations(filter, loaded)), (Ids{"1", "2", "7"}));
}

}  // namespace read_directory_filters_test
