// A record with a member of every column kind, for the tests of the row
// adapters: each backend stores it in a table of its own dialect and reads
// it back through common::sql::bind_row / read_row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_sql.hpp"
#include "common/record_uuid.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace row_sample {
// A new value also needs its pair in EnumNames below, and the array's count raised.
enum class Tier { local, federation };
}  // namespace row_sample

template <>
struct common::json::EnumNames<row_sample::Tier> {
  // The specialization must stand in a namespace enclosing the primary template and come before
  // its first use, which is why row_sample is closed above and reopened for the records.
  static constexpr std::array<std::pair<row_sample::Tier, std::string_view>, 2> names{
      {{row_sample::Tier::local, "local"}, {row_sample::Tier::federation, "federation"}}};
};

namespace row_sample {

// The element type of Sample::items, with a json_record of its own so that a list of it can be
// encoded.
struct Item {
  std::string name;
  std::int32_t size = 0;
  static const auto& json_record() {
    using namespace common::json;
    // Built once, on the first call, and shared by reference from then on.
    static const auto r = record<Item>("Item", field("name", &Item::name), field("size", &Item::size));
    return r;
  }
  friend bool operator==(const Item&, const Item&) = default;
};

// Equality compares every member, so a round trip passes only if each comes back unchanged. A new
// member must be added to json_record as well.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::int16_t rank = 0;
  std::int32_t count = 0;
  std::uint64_t total = 0;
  double weight = 0;
  std::optional<double> score;
  bool active = false;
  common::UtcTime signed_at;
  std::optional<common::UtcTime> until;
  Tier tier = Tier::local;
  common::Uuid uid;
  std::vector<std::uint8_t> raw;
  std::string digest;
  std::vector<std::string> tags;
  std::vector<Item> items;
  common::json::Value doc;
  std::string cached;

  static const auto& json_record() {
    using namespace common::json;
    using S = Sample;
    // raw holds bytes that JSON carries as Base64, while digest is hex text with a blob column
    // codec. cached has no column, so a row read back can only give its default.
    static const auto r = record<S>(
        "Sample", field("id", &S::id), field("note", &S::note), field("rank", &S::rank), field("count", &S::count),
        field("total", &S::total), field("weight", &S::weight), field("score", &S::score), field("active", &S::active),
        field("signed_at", &S::signed_at), field("until", &S::until), field("tier", &S::tier), field("uid", &S::uid),
        field<Base64BytesCodec>("raw", &S::raw), field("digest", &S::digest).column_codec<common::sql::HexBlobColumn>(),
        field("tags", &S::tags).column_codec<common::sql::TextListColumn>(), field("items", &S::items),
        field("doc", &S::doc), field("cached", &S::cached).with_default("none").no_column());
    return r;
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Every member set; texts that a careless quoting would break.
inline Sample full() {
  Sample s;
  s.id = "s-1";
  s.note = "it's \"first\"";
  s.rank = -300;
  s.count = -7;
  // Above 4,294,967,295, so a column or cast of 32 bits could not hold it; likewise -300 above
  // does not fit in 8 bits.
  s.total = 9'000'000'000ull;
  // A quarter is exact in binary, so comparing with == is sound.
  s.weight = 0.25;
  s.score = 1e20;
  s.active = true;
  s.signed_at = common::UtcTime::from_unix_millis(1'714'557'600'120);  // 2024-05-01T10:00:00.120Z
  // The second part is in nanoseconds; 1,000 of them is the finest step a PostgreSQL timestamptz
  // keeps.
  s.until = common::UtcTime{1'714'557'600, 1'000};                     // a microsecond past 10:00:00
  s.tier = Tier::federation;
  s.uid = *common::parse_uuid("6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61");
  s.raw = {0x00, 0xff, 0x10};
  // Three bytes, 00 ab 12; the leading zero byte must survive.
  s.digest = "00ab12";
  // In a PostgreSQL array literal the empty text and the word NULL need quotes, or they would be
  // refused or read as null.
  s.tags = {"a", "b \"quoted\"", "back\\slash", "{brace}", "comma,", " padded ", "", "NULL"};
  s.items = {{"x", 1}, {"y", 2}};
  s.doc = *common::json::parse(R"({"b":[1,"two"],"a":null})");
  // Equal to the field's default, so the record compares equal although no column stores it.
  s.cached = "none";
  return s;
}

// Every optional absent, every list empty.
inline Sample sparse() {
  // Starting from full() leaves the required members set, so the two samples differ only in what
  // is cleared below.
  Sample s = full();
  s.note.reset();
  s.score.reset();
  s.until.reset();
  s.tags.clear();
  s.items.clear();
  s.doc = common::json::Value();
  return s;
}

}  // namespace row_sample
