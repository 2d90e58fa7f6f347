/*
 * Checks the JSON forms of blob bodies, external references, chunks and manifests, from wire text
 * through to canonical bytes. Wire records are read loosely, keeping hash and base64 text as
 * written. Reading a stored manifest goes further and decodes each hash, so the hash errors appear
 * only there. Canonical bytes sort the keys and feed the manifest address, which makes their exact
 * layout part of what these tests fix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/content/blob_body.hpp"
#include "daskor/content/manifest.hpp"

namespace daskor::content {
namespace content_records_test {

using common::json::from_text;
using common::json::from_value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 64 hex digits, the length of a 32-byte SHA-256 hash.
const std::string kSha(64, 'a');

// ---------------------------------------------------------------------------
// Bodies.

TEST(BlobBodyWireTest, ReadsEitherVariant) {
  // Empty inline text is a valid body and stays distinct from having no body at all.
  auto inline_body = from_text<BlobBodyWire>(R"({"inline":""})");
  ASSERT_TRUE(inline_body) << inline_body.error().to_string();
  EXPECT_EQ(std::get<InlineBase64>(*inline_body).text, "");

  auto external = from_text<BlobBodyWire>(R"({"external":{"uri":"s3://b/k","size_bytes":10}})");
  ASSERT_TRUE(external) << external.error().to_string();
  EXPECT_EQ(std::get<ExternalRef>(*external), (ExternalRef{"s3://b/k", 10, std::nullopt}));

  // The array form gives the same fields by position: uri, size_bytes, media_type.
  auto external_array = from_text<BlobBodyWire>(R"({"external":["https://x/y",10,"text/plain"]})");
  ASSERT_TRUE(external_array) << external_array.error().to_string();
  EXPECT_EQ(std::get<ExternalRef>(*external_array).media_type, "text/plain");
}

TEST(BlobBodyWireTest, RefusesWhatIsNotExactlyOneKnownVariant) {
  struct Row {
    const char* text;
    const char* error;
  };
  // A body is an object with exactly one known key, so two keys, no keys and non-objects fail
  // alike. A bare "inline" names a variant but carries no content, which has its own error. The
  // chunk_dag key is refused here although blob_body_json writes it for manifests.
  const Row rows[] = {
      {R"({"inline":"AA==","external":{"uri":"u","size_bytes":1}})", "expected value"},
      {R"("inline")", "invalid type: unit variant, expected newtype variant"},
      {R"("external")", "invalid type: unit variant, expected newtype variant"},
      {R"({"chunk_dag":{}})", "unknown variant `chunk_dag`, expected `inline` or `external`"},
      {R"({"inline":5})", "invalid type: integer `5`, expected a string"},
      {R"({})", "expected value"},
      {R"(null)", "expected value"},
      {R"([1])", "expected value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = from_text<BlobBodyWire>(row.text);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, so any text that follows the expected part does
    // not matter.
    EXPECT_THAT(r.error().message(), StartsWith(row.error));
  }
}

// ---------------------------------------------------------------------------
// External references.

TEST(ExternalRefTest, ReadsObjectAndArrayForms) {
  // Member order, unknown members, and a media_type that is null or left out make no difference to
  // the result.
  const ExternalRef expected{"s3://bucket/key", 10, std::nullopt};
  for (const char* text :
       {R"({"uri":"s3://bucket/key","size_bytes":10})",
        R"({"size_bytes":10,"uri":"s3://bucket/key","media_type":null})", R"(["s3://bucket/key",10])",
        R"(["s3://bucket/key",10,null])", R"({"uri":"s3://bucket/key","size_bytes":10,"extra":{"a":[1,2]}})"}) {
    SCOPED_TRACE(text);
    auto r = from_text<ExternalRef>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(external_storage_kind(expected.uri), StorageKind::S3);
  EXPECT_EQ(external_storage_kind("s3:/"), StorageKind::ExternalUrl);
  EXPECT_EQ(external_storage_kind("https://s3://x"), StorageKind::ExternalUrl);
  EXPECT_EQ(storage_kind_name(StorageKind::ExternalUrl), "external_url");
}

TEST(ExternalRefTest, RefusalsNameTheProblem) {
  struct Row {
    const char* text;
    const char* error;
  };
  // An array may omit the optional third element but not the second, though the message still
  // speaks of 3 elements. The value 18446744073709551616 is 2^64, one past the u64 range, so it is
  // reported as a floating point type, while -1 remains an integer with an invalid value.
  const Row rows[] = {
      {R"(["u"])", "invalid length 1, expected struct ExternalRef with 3 elements"},
      {R"(["u",1,null,4])", "trailing characters"},
      {R"({"uri":"u"})", "missing field `size_bytes`"},
      {R"({"size_bytes":1})", "missing field `uri`"},
      {R"({"uri":"u","uri":"v","size_bytes":1})", "duplicate field `uri`"},
      {R"({"uri":"u","size_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"uri":"u","size_bytes":18446744073709551616})", "invalid type: floating point"},
      {R"({"uri":null,"size_bytes":1})", "invalid type: null, expected a string"},
      {R"("s3://x")", "invalid type: string \"s3://x\", expected struct ExternalRef"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = from_text<ExternalRef>(row.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(row.error));
  }
}

TEST(ExternalRefTest, WritesWithoutAbsentMediaType) {
  // The record writer puts uri before size_bytes and drops an absent media_type instead of writing
  // null. This order differs from the sorted keys of blob_body_json.
  EXPECT_EQ(common::json::to_text(ExternalRef{"u", 3, std::nullopt}), R"({"uri":"u","size_bytes":3})");
  auto back = from_text<ExternalRef>(common::json::to_text(ExternalRef{"u", 3, "a/b"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ExternalRef{"u", 3, "a/b"}));
}

// ---------------------------------------------------------------------------
// Chunk records.

TEST(ChunkRefWireTest, SizeTakesUnsigned32BitIntegersOnly) {
  struct Row {
    const char* size;
    bool ok;
  };
  // 4294967295 is 2^32 - 1, the largest size accepted, and the next integer fails. 1.0 and 1e3 are
  // whole numbers but are refused because they are written as floating point.
  const Row rows[] = {{"0", true},    {"4294967295", true}, {"4294967296", false}, {"1.0", false},
                      {"1e3", false}, {"-1", false},        {"\"1\"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // Doubled braces are literal braces to fmt. The unknown note member is ignored, so the size
    // alone decides the outcome.
    auto r = from_text<ChunkRefWire>(fmt::format(R"({{"sha":"{}","size":{},"note":[1]}})", kSha, row.size));
    EXPECT_EQ(r.has_value(), row.ok);
  }
}

TEST(ChunkRefWireTest, KeepsTheShaAsWrittenAndRefusesRepeats) {
  auto upper = from_text<ChunkRefWire>(R"({"size":3,"sha":"ABCDEF"})");
  ASSERT_TRUE(upper);
  // Neither case, length nor hex digits are checked at this stage, so six capital letters pass
  // unchanged.
  EXPECT_EQ(upper->sha, "ABCDEF");
  auto twice = from_text<ChunkRefWire>(R"({"sha":"a","sha":"b","size":1})");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), StartsWith("duplicate field `sha`"));
  auto short_array = from_text<ChunkRefWire>(R"(["a"])");
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message(),
              StartsWith("invalid length 1, expected struct ChunkRefWire with 2 elements"));
}

TEST(ChunkBodyWireTest, ReadsBodiesAndNamesAMissingOne) {
  // The body nested in the array is itself read as a variant, and its base64 text is kept without
  // decoding.
  auto chunk = from_text<ChunkBodyWire>(R"(["ab",{"inline":"AQI="}])");
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  EXPECT_EQ(std::get<InlineBase64>(chunk->body).text, "AQI=");
  auto no_body = from_text<ChunkBodyWire>(R"({"sha":"ab"})");
  ASSERT_FALSE(no_body);
  EXPECT_THAT(no_body.error().message(), StartsWith("missing field `body`"));
  auto short_array = from_text<ChunkBodyWire>(R"(["ab"])");
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message(), HasSubstr("struct ChunkBodyWire with 2 elements"));
}

// ---------------------------------------------------------------------------
// Manifests.

TEST(ManifestTest, CanonicalBytesOfTheEmptyManifest) {
  auto wire = from_text<ChunkManifestWire>(R"({"v":1,"total_size":0,"chunks":[]})");
  ASSERT_TRUE(wire);
  // The bytes come from a manifest built by hand, not from the wire record above. Keys are sorted
  // by name, so v moves from first to last.
  EXPECT_EQ(canonical_manifest_bytes(ChunkManifest{1, 0, {}}), R"({"chunks":[],"total_size":0,"v":1})");
}

TEST(ManifestTest, KeyOrderOfTheInputDoesNotMatterAndBytesAreCanonical) {
  const std::string upper(64, 'A');
  // Mixes both chunk forms and puts the keys out of order. The sizes 5 and 7 add up to the total
  // of 12.
  const std::string text =
      fmt::format(R"({{"chunks":[{{"size":5,"sha":"{}"}},["{}",7]],"v":2,"total_size":12}})", upper, kSha);
  auto wire = from_text<ManifestWire>(text);
  ASSERT_TRUE(wire) << wire.error().to_string();
  EXPECT_EQ(wire->v, 2u);
  // The same text is now read with its hashes decoded to bytes, which is why the capital A digits
  // come out in lower case below. Both chunks then have equal hashes and still remain two entries
  // in their original order.
  auto stored = read_stored_manifest(text);
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string lower(64, 'a');
  EXPECT_EQ(canonical_manifest_bytes(*stored),
            fmt::format(R"({{"chunks":[{{"sha":"{}","size":5}},{{"sha":"{}","size":7}}],"total_size":12,"v":2}})",
                        lower, lower));
  // The address is the SHA-256 of the canonical bytes, so any change to key order, spacing or hex
  // case would give stored manifests new addresses.
  EXPECT_EQ(manifest_address(*stored), crypto::sha256(canonical_manifest_bytes(*stored)));

  // The stored bytes read back to the same manifest.
  auto again = read_stored_manifest(canonical_manifest_bytes(*stored));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *stored);
}

TEST(ManifestTest, FirstMissingFieldIsReportedInDeclarationOrder) {
  // With every field missing, only v is named, so the error does not depend on the order of keys
  // in the input.
  auto none = from_text<ChunkManifestWire>(R"({})");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), StartsWith("missing field `v`"));
  auto no_chunks = from_text<ChunkManifestWire>(R"({"v":1,"total_size":0})");
  ASSERT_FALSE(no_chunks);
  EXPECT_THAT(no_chunks.error().message(), StartsWith("missing field `chunks`"));
  auto short_array = from_text<ChunkManifestWire>(R"([1,0])");
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message(), HasSubstr("struct ChunkManifestWire with 3 elements"));
  // An error inside a chunk entry surfaces with its own message, without naming the chunks member
  // around it.
  auto bad_entry = from_text<ChunkManifestWire>(R"({"v":1,"total_size":0,"chunks":[{"sha":"a"}]})");
  ASSERT_FALSE(bad_entry);
  EXPECT_THAT(bad_entry.error().message(), StartsWith("missing field `size`"));
}

TEST(ManifestTest, StoredManifestErrors) {
  struct Row {
    std::string bytes;
    std::string_view kind;
    std::string error;
  };
  // Hex decoding comes before the length check: 62 digits decode to 31 bytes and fail on length,
  // while the three digits of "abc" fail earlier as an odd count. In the last row the 63 valid
  // digits put the g at position 63, counted from zero.
  const Row rows[] = {
      {"not json", ManifestReadError::Unparsable::kind,
       "chunk_dag manifest JSON parse: expected ident at line 1 column 2"},
      {fmt::format(R"({{"v":1,"total_size":1,"chunks":[{{"sha":"{}","size":1}}]}})", std::string(62, 'a')),
       ManifestReadError::ShaWrongLength::kind, "chunk_dag manifest chunk sha is 31 bytes, expected 32"},
      {R"({"v":1,"total_size":1,"chunks":[{"sha":"abc","size":1}]})", ManifestReadError::ShaNotHex::kind,
       "chunk_dag manifest chunk sha hex: Odd number of digits"},
      {fmt::format(R"({{"v":1,"total_size":1,"chunks":[{{"sha":"{}g","size":1}}]}})", std::string(63, 'a')),
       ManifestReadError::ShaNotHex::kind, "chunk_dag manifest chunk sha hex: Invalid character 'g' at position 63"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto r = read_stored_manifest(row.bytes);
    ASSERT_FALSE(r);
    // Kind and message are both compared in full, so changing the wording of an error breaks this
    // test.
    EXPECT_EQ(r.error().kind(), row.kind);
    EXPECT_EQ(r.error().message(), row.error);
  }
}

// ---------------------------------------------------------------------------
// Presentation of stored bodies.

TEST(BlobBodyJsonTest, PresentsEachBodyWithKeysInByteOrder) {
  // Stored inline bytes are encoded again for display: 1, 2, 3 becomes "AQID".
  EXPECT_EQ(blob_body_json(InlineBytes{1, 2, 3}), R"({"inline":"AQID"})");
  EXPECT_EQ(blob_body_json(ExternalRef{"s3://b/k", 10, "text/plain"}),
            R"({"external":{"media_type":"text/plain","size_bytes":10,"uri":"s3://b/k"}})");
  EXPECT_EQ(blob_body_json(ExternalRef{"s3://b/k", 10, std::nullopt}),
            R"({"external":{"size_bytes":10,"uri":"s3://b/k"}})");
  ManifestEntry entry;
  // Fills every byte with the same value, so the expected text can be derived with hex_encode
  // instead of being spelled out.
  entry.sha.fill(0xAB);
  entry.size = 4;
  EXPECT_EQ(blob_body_json(ChunkManifest{1, 4, {entry}}),
            fmt::format(R"({{"chunk_dag":{{"chunks":[{{"sha":"{}","size":4}}],"total_size":4,"v":1}}}})",
                        common::hex_encode(entry.sha)));
}

}  // namespace content_records_test
}  // namespace daskor::content
