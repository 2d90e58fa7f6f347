/*
 * Pins down how the query records are read from JSON and from query strings, including the exact
 * error texts. The JSON tests feed tables of input and expected outcome to a shared checker. The
 * query string tests run decoding, reading and writing back in one go through a local helper, so
 * one expected string covers the whole path. The last test looks at bytes that JSON text cannot
 * carry freely.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "daskor/read/detection_query.hpp"
#include "record_test_support.hpp"

namespace read_detection_query_test {

using namespace daskor::read;

TEST(EventFilterJsonRead, Cases) {
  // Null and absent members read alike and are left out on output, and an unknown member such as
  // "until" is ignored. Times are normalised to UTC, so 02:00 at +02:00 becomes 00:00Z. An array
  // fills the fields by position and may stop early.
  recordtest::check_cases<EventFilterJson>({
      {"{}", "ok {}"},
      {R"({"trace_id": null, "detector": null, "since": null})", "ok {}"},
      {R"({"until": "2026-05-01T00:00:00Z"})", "ok {}"},
      {R"({"since": "2026-05-01T02:00:00+02:00"})", R"(ok {"since":"2026-05-01T00:00:00Z"})"},
      {R"({"since": "yesterday"})", "input contains invalid characters"},
      {R"({"detector": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"detector": "a", "detector": "b"})", "duplicate field `detector`", true},
      {R"(["t1", "d", "2026-05-01T00:00:00Z"])",
       R"(ok {"trace_id":"t1","detector":"d","since":"2026-05-01T00:00:00Z"})"},
      {R"(["t1"])", R"(ok {"trace_id":"t1"})"},
  });
}

TEST(WendrilEventFilterJsonRead, Cases) {
  // The limit spans zero to the largest signed 64-bit value, and one more is refused. 1e3 counts
  // as floating point although it is whole. The array case shows that the same range applies to
  // positional input.
  recordtest::check_cases<WendrilEventFilterJson>({
      {"{}", "ok {}"},
      {R"({"event_type": "unconsented_external_probe", "limit": 5})",
       R"(ok {"event_type":"unconsented_external_probe","limit":5})"},
      {R"({"limit": 0})", R"(ok {"limit":0})"},
      {R"({"limit": 9223372036854775807})", R"(ok {"limit":9223372036854775807})"},
      {R"({"limit": 1.5})", "invalid type: floating point `1.5`, expected a limit from 0 to 9223372036854775807"},
      {R"({"limit": 1e3})", "invalid type: floating point `1000.0`, expected a limit from 0 to 9223372036854775807"},
      {R"({"limit": -1})", "invalid value: integer `-1`, expected a limit from 0 to 9223372036854775807"},
      {R"({"limit": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a limit from 0 to 9223372036854775807"},
      {R"([null, null, null, null, -5])",
       "invalid value: integer `-5`, expected a limit from 0 to 9223372036854775807"},
      {R"({"recorded_after": "2026-05-01T00:00:00Z", "limit": null})",
       R"(ok {"recorded_after":"2026-05-01T00:00:00Z"})"},
  });
  auto f = common::json::from_text<WendrilEventFilterJson>("{}");
  ASSERT_TRUE(f.has_value());
  // The default is supplied by the accessor; the record itself still writes back as {} without a
  // limit.
  EXPECT_EQ(f->limit_or_default(), 1000);
}

// Gives either the rejection body or "ok " followed by the record as JSON, so successes and
// failures fit in the same table.
template <class Q>
std::string read(std::string_view query) {
  auto q = read_query<Q>(decode_query_string(query));
  if (!q) return query_rejection_body(q.error());
  return "ok " + common::json::to_text(*q);
}

TEST(QueryRecords, FromQueryStrings) {
  // Duplicates are refused for known fields only, so the repeated "unknown" passes. An empty value
  // is a present, empty string for a text field but an error for page_size. A time may have a
  // blank between date and time, which is why the unescaped "+" works there, while a time without
  // a zone is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ok {}"},
      {"page_size=20&detector=d", R"(ok {"detector":"d","page_size":20})"},
      // "+" is a blank in a query string; a plus sign is written %2B.
      {"page_size=%2B20", R"(ok {"page_size":20})"},
      {"page_size=+20", "Failed to deserialize query string: invalid digit found in string"},
      {"page_size=4294967295", R"(ok {"page_size":4294967295})"},
      {"page_size=4294967296", "Failed to deserialize query string: number too large to fit in target type"},
      {"page_size=-1", "Failed to deserialize query string: invalid digit found in string"},
      {"page_size=", "Failed to deserialize query string: cannot parse integer from empty string"},
      {"page_size=%2B7", R"(ok {"page_size":7})"},
      {"detector=a&detector=b", "Failed to deserialize query string: duplicate field `detector`"},
      {"detector=&cursor=", R"(ok {"detector":"","cursor":""})"},
      {"unknown=1&unknown=2&severity=high", R"(ok {"severity":"high"})"},
      {"since=2026-05-01T02:00:00%2B02:00", R"(ok {"since":"2026-05-01T00:00:00Z"})"},
      {"since=2026-05-01+00:00:00Z", R"(ok {"since":"2026-05-01T00:00:00Z"})"},
      {"since=2026-05-01%2000:00:00Z&until=2026-05-02t00:00:00z",
       R"(ok {"since":"2026-05-01T00:00:00Z","until":"2026-05-02T00:00:00Z"})"},
      {"since=2026-05-01T00:00:00", "Failed to deserialize query string: premature end of input"},
      {"cursor=a%26b%3Dc&detector=x+y", R"(ok {"detector":"x y","cursor":"a&b=c"})"},
      {"cursor=100%", R"(ok {"cursor":"100%"})"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(read<DetectionEventsQuery>(query), expected) << query;

  // The decoded pairs themselves: a leading plus sign is allowed.
  auto plus = read_query<ScoresQuery>(QueryPairs{{"page_size", "+20"}});
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->page_size, 20u);

  EXPECT_EQ(read<ScoresQuery>("trace_id=t&agent_id_hash=h&page_size=5"),
            R"(ok {"trace_id":"t","agent_id_hash":"h","page_size":5})");
  // The first bound is valid, so the error comes from the second; one bad field rejects the whole
  // query.
  EXPECT_EQ(read<ConformityAggregateQuery>("window_start=2026-05-01T00:00:00Z&window_end=2026-05-0x"),
            "Failed to deserialize query string: input contains invalid characters");
  EXPECT_EQ(read<ConformityAggregateQuery>("detector=d&window_start=2026-05-01T00:00:00Z"),
            R"(ok {"window_start":"2026-05-01T00:00:00Z","detector":"d"})");
}

}  // namespace read_detection_query_test

namespace read_detection_query_test {

// Bytes that are no UTF-8 text are refused, not passed on; a NUL byte is text.
TEST(QueryRecords, UndecodableBytes) {
  // Percent-decoding itself passes these two bytes through unchanged; the refusal comes when the
  // record is read.
  auto bad = daskor::read::read_query<daskor::read::DetectionEventsQuery>(
      daskor::read::decode_query_string("detector=%FF%FE"));
  EXPECT_FALSE(bad.has_value());
  auto nul =
      daskor::read::read_query<daskor::read::DetectionEventsQuery>(daskor::read::decode_query_string("cursor=a%00b"));
  ASSERT_TRUE(nul.has_value());
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  EXPECT_EQ(nul->cursor, std::string("a\0b", 3));
}

}  // namespace read_detection_query_test
