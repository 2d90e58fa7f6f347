/*
 * Exercises the upload path in its two stages: JSON text or call arguments are decoded into blob
 * descriptions, and these are then planned for storage or refused. Decoding covers syntax, hex,
 * base64, times and ids, while planning compares sizes, hashes and the inline cap, so the tests
 * show which stage refuses. Small helpers build payloads that are consistent by default, and
 * refusal rows spoil chosen parts of them. Some rows carry two faults at once, which pins the
 * order of the checks as well as the messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/content/upload.hpp"

namespace daskor::content {
namespace content_upload_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Inline size cap in bytes for most planning calls. The short bodies and the manifests planned
// with it fit easily, so a size refusal needs a smaller cap or a body of kCap + 1 bytes.
constexpr std::uint64_t kCap = 1024;

std::string sha_hex(std::string_view bytes) { return common::hex_encode(crypto::sha256(bytes)); }

// The scrub_timestamp has a +02:00 offset: 02:00 there is midnight UTC, or 1735689600 seconds,
// which the decode test expects. There is no scrub_signature_pqc member, so that optional field
// must come back unset.
const char* kAttestation = R"({"attesting_key_id":"holder","attestation_id":"6f1c2a4e-8b7d-4c3e-9a10-2b3c4d5e6f70",)"
                           R"("original_content_hash_hex":"00","scrub_signature_classical":"c2ln",)"
                           R"("scrub_key_id":"holder","scrub_timestamp":"2025-01-01T02:00:00+02:00"})";

// The hash is put between quotes, but body is pasted in as raw JSON, so callers pass a whole
// object. The hash is not derived from the body, which lets a test pair a body with a wrong or
// malformed one. Doubled braces are fmt's escape for a literal brace.
std::string put_blob_payload(const std::string& sha, const std::string& body) {
  return fmt::format(R"({{"sha256":"{}","body":{},"media_type":"text/plain","attestation":{}}})", sha, body,
                     kAttestation);
}

// Records are written as positional arrays here: [1,3,[[sha,3]]] stands for version 1, total size
// 3 and one entry of size 3. This covers the array form, while chunks_payload below writes the
// object form.
std::string chunks_payload_for_round_trip() {
  return fmt::format(R"({{"manifest":[1,3,[["{}",3]]],"chunks":[["{}",{{"external":["u",3]}}]]}})", sha_hex("abc"),
                     sha_hex("abc"));
}

// ---------------------------------------------------------------------------

TEST(PutBlobJsonTest, DecodesHashBodyAndAttestation) {
  const std::string payload = put_blob_payload(sha_hex("hello"), R"({"inline":"aGVsbG8="})");
  auto decoded = decode_put_blob_json(payload);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->blob.sha256, crypto::sha256("hello"));
  EXPECT_EQ(std::get<InlineBytes>(decoded->blob.body), InlineBytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(decoded->blob.media_type, "text/plain");
  EXPECT_EQ(decoded->attestation.scrub_timestamp, (common::UtcTime{1735689600, 0}));
  EXPECT_FALSE(decoded->attestation.scrub_signature_pqc);

  // The decoded blob feeds planning directly. Its five bytes are under the 1024-byte cap and hash
  // to the declared value, so neither check refuses it.
  auto planned = plan_blob(decoded->blob, kCap, "BIGINT");
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->kind, StorageKind::Inline);
  EXPECT_EQ(planned->size, 5u);
  auto id = check_holder_attestation(decoded->attestation);
  ASSERT_TRUE(id) << id.error().message();
}

TEST(PutBlobJsonTest, RefusalsBeforeAnyStorageWork) {
  const std::string good = sha_hex("hello");
  using E = UploadDecodeError;
  struct Row {
    std::string payload;
    std::string_view kind;
    // Compared as a prefix, so text that varies with the payload or the underlying parser, such as
    // the column number, is left off.
    std::string error;
  };
  // Sixty-three hex digits leave half a byte and fail as hex, while sixty-two decode cleanly to 31
  // bytes and fail on length. The array row supplies three of the four positional members.
  // Dropping the final = from the base64 is enough for a refusal, so padding is required.
  const Row rows[] = {
      {fmt::format(R"({{"sha256":"{}","body":{{"inline":"aGVsbG8="}}}})", good), E::Undecodable::kind,
       "put_blob_json decode: missing field `attestation` at line 1 column"},
      {fmt::format(R"(["{}",{{"inline":"aGVsbG8="}},null])", good), E::Undecodable::kind,
       "put_blob_json decode: invalid length 3, expected struct PutBlobJsonWire with 4 elements"},
      {put_blob_payload(std::string(63, 'a'), R"({"inline":"aGVsbG8="})"), E::ShaNotHex::kind,
       "sha256 hex decode: Odd number of digits"},
      {put_blob_payload(std::string(62, 'a'), R"({"inline":"aGVsbG8="})"), E::ShaWrongLength::kind,
       "sha256 must be 32 bytes (64 hex chars), got 31 bytes"},
      {put_blob_payload(good, R"({"inline":"aGVsbG8"})"), E::InlineNotBase64::kind,
       "put_blob_json inline base64 decode: "},
      {put_blob_payload(good, R"({"inline":"aGVsbG8="})") + " x", E::Undecodable::kind,
       "put_blob_json decode: trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto r = decode_put_blob_json(row.payload);
    // ASSERT stops the test here, because error() may be read only when the result holds no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind);
    EXPECT_THAT(r.error().message(), StartsWith(row.error));
  }
}

TEST(PutBlobJsonTest, StoreChecksRefuseWrongBytesAndAttestations) {
  // The hash is that of another text than the body. Decoding still succeeds, since it checks the
  // form of the hash; plan_blob is what hashes the bytes and compares.
  auto decoded = decode_put_blob_json(put_blob_payload(sha_hex("other"), R"({"inline":"aGVsbG8="})"));
  ASSERT_TRUE(decoded);
  auto mismatch = plan_blob(decoded->blob, kCap, "BIGINT");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), "blob_hash_mismatch");
  EXPECT_THAT(mismatch.error().message(), HasSubstr("computed=" + sha_hex("hello")));

  // The hash is still wrong here, yet the size refusal is the one reported: 5 bytes against a cap
  // of 4. The cap is therefore checked before the hash comparison.
  auto too_large = plan_blob(decoded->blob, 4, "BIGINT");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(),
            "inline blob size 5 exceeds deployment cap 4 bytes; use BlobBody::External for larger payloads");

  PutBlobAttestationWire attestation = decoded->attestation;
  attestation.attesting_key_id.clear();
  EXPECT_EQ(check_holder_attestation(attestation).error().message(), "invalid argument: attesting_key_id is empty");
  // A usable key id goes back in first, so the next refusal can come from the UUID alone.
  attestation.attesting_key_id = "k";
  attestation.attestation_id = "not-a-uuid";
  EXPECT_THAT(check_holder_attestation(attestation).error().message(),
              StartsWith("invalid argument: attestation_id is not a valid UUID: "));
}

TEST(PutBlobJsonTest, ExternalBodiesKeepTheirReference) {
  auto decoded = decode_put_blob_json(
      put_blob_payload(sha_hex("x"), R"({"external":{"uri":"s3://b/k","size_bytes":10,"media_type":"a/b"}})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto planned = plan_blob(decoded->blob, kCap, "BIGINT");
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->kind, StorageKind::S3);
  EXPECT_EQ(planned->size, 10u);
  EXPECT_EQ(planned->media_type, "text/plain") << "the payload's media type is the blob's";
  // The reference keeps its own media type beside the blob's; neither overwrites the other.
  EXPECT_EQ(planned->external->media_type, "a/b");
}

TEST(PutBlobJsonTest, ExternalSizeAboveTheSignedColumnIsRefused) {
  // The size is 2^63, one more than the largest i64, 9223372036854775807. Decoding accepts it as
  // an unsigned number, and the refusal comes from plan_blob. The external body is in array form
  // here: URI, then size.
  auto decoded = decode_store_blob_local_json(
      fmt::format(R"({{"sha256":"{}","body":{{"external":["u",9223372036854775808]}}}})", sha_hex("x")));
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The last argument is the column type's name, which reappears at the end of the message.
  auto planned = plan_blob(*decoded, kCap, "INTEGER");
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(),
            "invalid argument: size_bytes exceeds i64 \u2014 federation_blobs.size_bytes is INTEGER");
}

TEST(PutBlobSigningTest, ArgumentsDecodeInOrder) {
  const std::string sha = sha_hex("hello");
  // Fields are filled by position, so their order in the struct matters. The second and third are
  // the inline and the external body, of which exactly one must be set; this base case sets the
  // inline one.
  PutBlobSigningArgs args{sha,
                          std::string_view("aGVsbG8="),
                          std::nullopt,
                          "text/plain",
                          "holder",
                          "2025-01-01T00:00:00Z",
                          "6f1c2a4e-8b7d-4c3e-9a10-2b3c4d5e6f70"};
  auto ok = decode_put_blob_signing(args);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<InlineBytes>(ok->blob.body).size(), 5u);
  EXPECT_EQ(ok->now, (common::UtcTime{1735689600, 0}));

  using E = UploadDecodeError;
  struct Row {
    const char* label;
    PutBlobSigningArgs args;
    std::string_view kind;
    const char* error;
  };
  // Changes a copy, so args stays valid and each row differs from it by its own edit alone.
  auto with = [&](auto change) {
    PutBlobSigningArgs a = args;
    change(a);
    return a;
  };
  // Setting both bodies and setting neither are separate refusals. The time and UUID rows keep a
  // good hash and body, so decoding gets past those before it fails.
  const Row rows[] = {
      {"both bodies", with([](auto& a) { a.external_ref_json = R"({"uri":"u","size_bytes":1})"; }), E::BothBodies::kind,
       "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both"},
      {"no body", with([](auto& a) { a.body_inline_b64.reset(); }), E::NoBody::kind,
       "put_blob_signing: one of body_inline_b64 / external_ref_json required"},
      {"bad hash before bodies", with([](auto& a) {
         // Both the hash and the body are wrong here, and the hash must be the one reported.
         a.sha256_hex = "0";
         a.body_inline_b64.reset();
       }),
       E::ShaNotHex::kind, "sha256 hex decode: Odd number of digits"},
      {"base64", with([](auto& a) { a.body_inline_b64 = "aGVsbG8"; }), E::InlineNotBase64::kind,
       "put_blob_signing inline base64 decode: "},
      {"external json", with([](auto& a) {
         // Without this reset the refusal for two bodies would hide the JSON error.
         a.body_inline_b64.reset();
         a.external_ref_json = R"({"uri":"u"})";
       }),
       E::Undecodable::kind, "put_blob_signing external_ref_json decode: missing field `size_bytes`"},
      {"time", with([](auto& a) { a.now_iso = "yesterday"; }), E::NowInvalid::kind, "put_blob_signing now_iso parse: "},
      {"uuid", with([](auto& a) { a.attestation_id_uuid = "x"; }), E::AttestationIdInvalid::kind,
       "put_blob_signing attestation_id_uuid parse: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = decode_put_blob_signing(row.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind);
    EXPECT_THAT(r.error().message(), StartsWith(row.error));
  }
}

TEST(StoreBlobLocalJsonTest, SkipsAnAttestationAndUsesItsOwnPrefix) {
  // The payload still carries an attestation member, which this decoder ignores because a local
  // store does not take one.
  auto decoded = decode_store_blob_local_json(put_blob_payload(sha_hex("hello"), R"({"inline":"aGVsbG8="})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->sha256, crypto::sha256("hello"));

  // Hash and body are both bad: 00 is valid hex but a single byte, and the body is not base64. The
  // hash message wins, so the next case needs a full-length hash to reach the body error.
  auto bad = decode_store_blob_local_json(R"({"sha256":"00","body":{"inline":"@@=="}})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("sha256 must be 32 bytes"));
  auto bad_body =
      decode_store_blob_local_json(fmt::format(R"({{"sha256":"{}","body":{{"inline":"@@=="}}}})", sha_hex("")));
  ASSERT_FALSE(bad_body);
  EXPECT_THAT(bad_body.error().message(), StartsWith("store_blob_local_json inline base64 decode: "));
  // The body is missing too, but sha256 is the field that gets named.
  auto missing = decode_store_blob_local_json("{}");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("store_blob_local_json decode: missing field `sha256`"));
}

TEST(UploadRecordsTest, PayloadsRoundTripThroughTheirJson) {
  const std::string sha = sha_hex("hello");
  const std::string texts[] = {
      put_blob_payload(sha, R"({"inline":"aGVsbG8="})"),
      put_blob_payload(sha, R"({"external":{"uri":"s3://b/k","size_bytes":5,"media_type":"a/b"}})"),
  };
  for (const auto& text : texts) {
    auto wire = common::json::from_text<PutBlobJsonWire>(text);
    ASSERT_TRUE(wire) << wire.error().to_string();
    // Compares decoded records instead of texts, so the writer may choose another layout than the
    // input as long as a second read gives an equal record.
    auto again = common::json::from_text<PutBlobJsonWire>(common::json::to_text(*wire));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *wire);
  }
  auto chunks = common::json::from_text<PutBlobChunksJsonWire>(chunks_payload_for_round_trip());
  ASSERT_TRUE(chunks) << chunks.error().to_string();
  auto chunks_again = common::json::from_text<PutBlobChunksJsonWire>(common::json::to_text(*chunks));
  ASSERT_TRUE(chunks_again);
  EXPECT_EQ(*chunks_again, *chunks);
}

// ---------------------------------------------------------------------------
// Chunked uploads.

struct Chunk {
  // The content the chunk stands for. The supplied body entry is always labelled with the hash of
  // these bytes, even when entry_sha or body is overridden.
  std::string bytes;
  std::string entry_sha;  // the manifest's entry; defaults to the chunk's own hash
  std::string body;       // JSON of the body; defaults to the bytes inline
  // The all-ones value means not set, and chunks_payload then uses bytes.size(). Zero could not
  // serve as the marker, since it is a possible size.
  std::uint64_t entry_size = ~0ull;
};

// Builds a chunked payload that is consistent unless told otherwise. total_delta shifts the
// declared total away from the sum of entry sizes, and extra_bodies appends bodies that the
// manifest does not name.
std::string chunks_payload(const std::vector<Chunk>& chunks, std::int64_t total_delta = 0,
                           std::size_t extra_bodies = 0) {
  std::string entries, bodies;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const std::string sha = c.entry_sha.empty() ? sha_hex(c.bytes) : c.entry_sha;
    const std::uint64_t size = c.entry_size == ~0ull ? c.bytes.size() : c.entry_size;
    // Sums the sizes as the manifest states them, overrides included. A chunk with a false
    // entry_size therefore still passes the total check and reaches the per-chunk comparison.
    total += size;
    const std::string body =
        c.body.empty() ? fmt::format(R"({{"inline":"{}"}})", common::base64_encode(c.bytes)) : c.body;
    if (i) entries += ',', bodies += ',';
    entries += fmt::format(R"({{"sha":"{}","size":{}}})", sha, size);
    bodies += fmt::format(R"({{"sha":"{}","body":{}}})", sha_hex(c.bytes), body);
  }
  for (std::size_t i = 0; i < extra_bodies; ++i)
    bodies += fmt::format(R"({}{{"sha":"{}","body":{{"inline":""}}}})", bodies.empty() ? "" : ",", sha_hex(""));
  // The sum is made signed before the delta is added, so a negative delta works as well. Two
  // one-byte chunks with a delta of +1 declare a total of 3.
  return fmt::format(R"({{"manifest":{{"v":1,"total_size":{},"chunks":[{}]}},"chunks":[{}]}})",
                     static_cast<std::int64_t>(total) + total_delta, entries, bodies);
}

// Runs both stages with kCap and turns either error into text. The decode: prefix marks errors of
// the first stage, so a row can tell which stage refused.
tl::expected<ChunkedUploadPlan, std::string> plan(const std::string& payload) {
  auto decoded = decode_put_blob_chunks_json(payload);
  if (!decoded) return tl::unexpected("decode: " + decoded.error().message());
  auto planned = plan_chunked_upload(*decoded, kCap);
  if (!planned) return tl::unexpected(planned.error().message());
  return std::move(*planned);
}

TEST(PutBlobChunksTest, PlansChunksAndTheManifestBlob) {
  auto p = plan(chunks_payload({{"hello "}, {"world"}}));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->chunks.size(), 2u);
  EXPECT_EQ(p->chunks[1].inline_bytes, InlineBytes({'w', 'o', 'r', 'l', 'd'}));
  // The stored manifest is rebuilt and not copied from the input: its keys are in alphabetical
  // order with no spaces, although the payload wrote v first. Its hash is taken over exactly these
  // bytes, so any change of spelling changes the blob's identity.
  const std::string canonical =
      fmt::format(R"({{"chunks":[{{"sha":"{}","size":6}},{{"sha":"{}","size":5}}],"total_size":11,"v":1}})",
                  sha_hex("hello "), sha_hex("world"));
  EXPECT_EQ(std::string(p->manifest.inline_bytes.begin(), p->manifest.inline_bytes.end()), canonical);
  EXPECT_EQ(p->manifest.sha256, crypto::sha256(canonical));
  EXPECT_EQ(p->manifest.kind, StorageKind::ChunkDag);
  // The size is that of the whole content, 6 + 5 = 11, and not the length of the manifest text.
  EXPECT_EQ(p->manifest.size, 11u);
}

TEST(PutBlobChunksTest, EmptyManifestStoresTheCanonicalEmptyManifest) {
  auto p = plan(R"({"manifest":{"v":1,"total_size":0,"chunks":[]},"chunks":[]})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->chunks.empty());
  // An upload without chunks is valid and still yields a manifest blob to store.
  EXPECT_EQ(p->manifest.sha256, crypto::sha256(R"({"chunks":[],"total_size":0,"v":1})"));
}

TEST(PutBlobChunksTest, UpperCaseShasAreStoredInLowerCase) {
  std::string upper = sha_hex("abc");
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The manifest entry is in upper case and the body's hash in lower case, and they must still
  // match.
  auto p = plan(chunks_payload({{"abc", upper}}));
  ASSERT_TRUE(p) << p.error();
  const std::string bytes(p->manifest.inline_bytes.begin(), p->manifest.inline_bytes.end());
  EXPECT_THAT(bytes, HasSubstr(sha_hex("abc")));
}

TEST(PutBlobChunksTest, RefusalsInTheirOrder) {
  const std::string ext_body = R"({"external":{"uri":"https://cdn/x","size_bytes":3}})";
  struct Row {
    const char* label;
    std::string payload;
    std::string error;
  };
  // The first row is wrong in its total (3 against 2) and in its body count, and the total is
  // reported. In the i64 row the size also differs from the manifest's 3, so the range check comes
  // before the length comparison. The cap row has 1025 bytes against 1024. The last two rows fail
  // while decoding, as their prefix shows.
  const Row rows[] = {
      {"total size first", chunks_payload({{"a"}, {"b"}}, +1, 1),
       "invalid argument: chunk_dag manifest total_size 3 != sum of chunk sizes 2"},
      {"body count", chunks_payload({{"a"}, {"b"}}, 0, 1),
       "invalid argument: put_blob_chunks: 3 chunk bodies supplied but manifest names 2 chunks"},
      {"order", chunks_payload({{"a", sha_hex("b")}, {"b", sha_hex("a")}}),
       fmt::format("invalid argument: put_blob_chunks: chunk[0] sha {} does not match manifest entry {}", sha_hex("a"),
                   sha_hex("b"))},
      {"length", chunks_payload({{"abc", "", "", 4}}),
       "invalid argument: put_blob_chunks: chunk[0] is 3 bytes but manifest size is 4"},
      {"cap", chunks_payload({{std::string(kCap + 1, 'x')}}),
       fmt::format("inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads",
                   kCap + 1, kCap)},
      {"external length", chunks_payload({{"abc", "", ext_body, 2}}),
       "invalid argument: put_blob_chunks: chunk[0] external size_bytes 3 but manifest size is 2"},
      {"external above i64",
       chunks_payload({{"abc", "", R"({"external":{"uri":"u","size_bytes":9223372036854775808}})", 3}}),
       "invalid argument: put_blob_chunks: chunk size_bytes exceeds i64"},
      {"bad chunk base64", chunks_payload({{"abc", "", R"({"inline":"YWJj="})"}}),
       "decode: put_blob_chunks_json inline base64 decode: "},
      {"nested dag", chunks_payload({{"abc", "", R"({"chunk_dag":{}})"}}),
       "decode: put_blob_chunks_json decode: unknown variant `chunk_dag`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = plan(row.payload);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(row.error));
  }
}

TEST(PutBlobChunksTest, ExternalChunkOfTheRightLengthIsStoredByReference) {
  // The text abc supplies just a hash and the entry size 3 here, which must equal the reference's
  // size_bytes.
  auto p = plan(chunks_payload({{"abc", "", R"({"external":{"uri":"s3://b/k","size_bytes":3}})"}}));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->chunks[0].kind, StorageKind::S3);
  EXPECT_TRUE(p->chunks[0].inline_bytes.empty());
}

TEST(PutBlobChunksTest, ManifestTooLargeForTheCapIsRefused) {
  // Each chunk is one byte and well under the cap of 100, but the manifest needs 64 hex digits for
  // each of its twenty entries, over 1280 characters. The manifest blob thus has to obey the
  // inline cap too.
  std::vector<Chunk> many(20, Chunk{"z"});
  auto decoded = decode_put_blob_chunks_json(chunks_payload(many));
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Called directly, since plan() fixes the cap at kCap and drops the error's kind.
  auto planned = plan_chunked_upload(*decoded, 100);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().kind(), "blob_inline_size_exceeded");
}

}  // namespace content_upload_test
}  // namespace daskor::content
