// The blob store on both backends: write-once rows, the holder claim written
// with a blob (or neither), reads that count accesses, byte ranges
// over inline, external and chunk-DAG blobs (and the faults of a stored
// manifest), who holds what, and the row steps of eviction.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/content/holder_claims.hpp"
#include "daskor/content/manifest.hpp"
#include "daskor/content/upload.hpp"
#include "daskor/directory/attestation.hpp"
#include "daskor/store/blobs/blob_store.hpp"
#include "dual_backend_support.hpp"

namespace blob_store_test {

using daskor::content::BlobBody;
using daskor::content::ChunkManifest;
using daskor::content::DecodedBlob;
using daskor::content::DecodedChunk;
using daskor::content::DecodedChunkUpload;
using daskor::content::ExternalRef;
using daskor::content::ManifestEntry;
using daskor::content::Sha256;
using daskor::db::SqlDialect;
using daskor::store::BlobRange;
using daskor::store::BlobStore;
using daskor::store::ExternalRange;
using Bytes = std::vector<std::uint8_t>;

// The engine's bound; the store is handed rows already judged against it.
constexpr std::uint64_t kCap = 1048576;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Sha256 sha_of(const Bytes& b) { return crypto::sha256(b); }
std::string hex(const Sha256& s) { return common::hex_encode(s); }

// An address whose first 8 hex digits are `prefix` and whose other digits
// repeat `fill`.
Sha256 address(std::string_view prefix, char fill) {
  // Eight prefix digits and 56 fill digits make the 64 that 32 bytes need. fill must be a hex
  // digit, otherwise the decoding fails and value() has nothing to return.
  std::string text(prefix);
  text.append(64 - prefix.size(), fill);
  return common::hex_decode_array<32>(text).value();
}

// The address is the real hash of the bytes, which a later whole read checks. external_blob takes
// an arbitrary address instead, since its bytes are not held here to be hashed.
DecodedBlob inline_blob(const Bytes& b, std::optional<std::string> media = std::nullopt) {
  return DecodedBlob{sha_of(b), b, std::move(media)};
}

DecodedBlob external_blob(const Sha256& sha, std::string uri, std::uint64_t size,
                          std::optional<std::string> media = std::nullopt) {
  // The reference's own media type is left empty and the type travels on the blob. When the blob
  // is read back, the stored type appears inside the ExternalRef.
  return DecodedBlob{sha, ExternalRef{std::move(uri), size, std::nullopt}, std::move(media)};
}

std::string upper(std::string text) {
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The number fills the last group, padded with zeros to 12 digits, so uuid(9) ends in
// 000000000009. Equal numbers give equal ids, which the id collision case relies on.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

template <class T>
std::string kind_of(const daskor::store::BlobResult<T>& r) {
  // Success maps to a fixed word so that the helper can be streamed into any failure message;
  // asking a successful result for its error would not be valid.
  return r ? std::string("ok") : std::string(r.error().kind());
}
template <class T>
std::string text_of(const daskor::store::BlobResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// The helpers work in two ways. The write functions go through the planner and the store, while
// key, attestation, claim and withdrawal insert rows with plain SQL, so tests can set up ages and
// contents that the store would not write itself.
class BlobStoreTest : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    db_ = dual_test::Database::open(GetParam());
    if (!db_) GTEST_SKIP() << "VISTREL_TEST_PG_DSN is not set";
    store_.emplace(db_->is_sqlite() ? daskor::store::Store(db_->sqlite()) : daskor::store::Store(db_->postgres()));
  }

  // Builds a new handle on the same Store at each call. State that must outlast one call therefore
  // has to live in the database or in store_, not in the handle.
  BlobStore blobs() { return BlobStore(*store_); }

  // The rows of a blob or an upload, planned as the engine plans them
  // before it hands them to the store; the plans themselves are the
  // engine's to refuse.
  daskor::content::PlannedBlob planned(const DecodedBlob& blob) {
    auto row = daskor::content::plan_blob(blob, kCap, blobs().size_column_type());
    EXPECT_TRUE(row) << row.error().message();
    // A refused plan is recorded as a test failure and replaced by an empty one, so the caller
    // goes on and may report further failures that follow from it.
    return row ? std::move(*row) : daskor::content::PlannedBlob{};
  }
  daskor::store::BlobResult<void> write(const DecodedBlob& blob) { return write(blobs(), blob); }
  // This overload takes the store to write with, so that a test can use one that has its own
  // clock.
  daskor::store::BlobResult<void> write(BlobStore to, const DecodedBlob& blob) {
    return run(to.write_blob(planned(blob)));
  }
  daskor::store::BlobResult<Sha256> write_chunks(DecodedChunkUpload upload) {
    auto plan = daskor::content::plan_chunked_upload(std::move(upload), kCap);
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return common::make_unexpected(std::move(plan).error());
    // The address is copied out before the plan is moved into the write, since the moved-from plan
    // can no longer be relied on.
    const Sha256 address = plan->manifest.sha256;
    auto written = run(blobs().write_chunks(std::move(*plan)));
    if (!written) return common::make_unexpected(std::move(written).error());
    return address;
  }
  // The row with a claim whose write is `write_claim` (the directory's, in
  // the engine), which sees the transaction's connection.
  daskor::store::BlobResult<void> write_for_claim(const DecodedBlob& blob, daskor::directory::Attestation claim,
                                                  BlobStore::ClaimWrite write_claim) {
    return run(blobs().write_row_with_claim(planned(blob), std::move(claim), std::move(write_claim)));
  }

  template <class T>
  T run(common::Task<T> task) {
    return db_->wait(std::move(task));
  }

  void key(const std::string& key_id) {
    // The key signs its own registration: the one id fills key_id, identity_ref and scrub_key_id.
    // Tests insert keys before the claims that name them. The doubled braces are fmt's escape and
    // store an empty JSON object.
    db_->exec(fmt::format(
        "INSERT INTO vistrel.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, daskor_row_hash) VALUES ('{0}', 'pk', 'hybrid', 'node', '{0}', {1}, '{{}}', {2}, 'sig', "
        "'{0}', {1}, 'h')",
        key_id, db_->time_literal("2020-01-01T00:00:00Z"), db_->blob_literal(Bytes{0})));
  }

  // An attestation written past the store, `hours` old.
  void attestation(const std::string& id, const std::string& key_id, const std::string& type,
                   const std::string& envelope, double hours) {
    // hours may be fractional, so 0.5 means thirty minutes ago. It is converted to nanoseconds and
    // negated to move the instant into the past.
    const auto at = common::utc_now()
                        .plus(-std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double, std::ratio<3600>>(hours)))
                        .value();
    db_->exec(fmt::format(
        "INSERT INTO vistrel.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ('{0}', '{1}', '{1}', '{2}', {3}, '{4}', {5}, 'sig', "
        "'{1}', {3}, 'h')",
        id, key_id, type, db_->time_literal(common::format_rfc3339(at)), envelope, db_->blob_literal(Bytes{0})));
  }
  // The claim type carries only part of the address, so two addresses with the same first eight
  // digits share it. The full hash in evidence_refs is what tells them apart.
  void claim(const std::string& id, const std::string& key_id, const Sha256& sha, double hours) {
    attestation(id, key_id, daskor::content::holds_bytes_attestation_type(sha),
                fmt::format(R"({{"evidence_refs":["{}"],"kind":"holds_bytes"}})", hex(sha)), hours);
  }
  // The withdrawal is an attestation of its own that points at the claim through
  // references_attestation_id. key_id is the one withdrawing, which need not be the key that made
  // the claim.
  void withdrawal(const std::string& id, const std::string& key_id, const std::string& claim_id) {
    attestation(id, key_id, "withdraws",
                fmt::format(R"({{"kind":"withdraws","references_attestation_id":"{}"}})", claim_id), 0);
  }

  // The holds_bytes claim of `key_id` on `sha`, as the engine builds it.
  daskor::directory::Attestation holder(const std::string& key_id, int id, const Sha256& sha) {
    daskor::directory::Attestation a;
    a.attestation_id = uuid(id);
    // One key attests, is attested and scrubs. A test that needs a single unknown key among them
    // overwrites that field afterwards.
    a.attesting_key_id = a.attested_key_id = a.scrub_key_id = key_id;
    a.attestation_type = daskor::content::holds_bytes_attestation_type(sha);
    a.asserted_at = a.scrub_timestamp = common::UtcTime::from_unix_seconds(1'700'000'000);
    a.attestation_envelope = daskor::content::holds_bytes_envelope(sha);
    a.original_content_hash = "ab01";
    a.scrub_signature_classical = "c2ln";
    return a;
  }

  // name is pasted in as an SQL expression, so an aggregate such as count(*) works as well as a
  // column. Results are compared as text, and a missing value comes back as NULL spelled out.
  std::string column(const Sha256& sha, const std::string& name) {
    return db_
        ->text(fmt::format("SELECT {} FROM vistrel.federation_blobs WHERE sha256 = {}", name, db_->blob_literal(sha)))
        .value_or("NULL");
  }
  std::string rows(const std::string& table) { return db_->count("vistrel." + table); }
  // A blob's reads as eviction ranks them: those of its row and of the reads table.
  std::string reads(const Sha256& sha) {
    // The left join keeps a blob that has no row in the reads table, and COALESCE turns its
    // missing count into 0. A blob that is not stored gives NULL instead, so unread and absent
    // stay distinct.
    return db_
        ->text(fmt::format("SELECT CAST(b.access_count + COALESCE(r.access_count, 0) AS TEXT) FROM "
                           "vistrel.federation_blobs b LEFT JOIN vistrel.federation_blob_reads r ON r.sha256 = "
                           "b.sha256 WHERE b.sha256 = {}",
                           db_->blob_literal(sha)))
        .value_or("NULL");
  }

  // "0123456789" stored inline and as a chunk DAG of two chunks; the DAG's
  // address.
  Sha256 store_ten_bytes_both_ways() {
    // The inline blob and the DAG hold the same ten bytes under different addresses: the hash of
    // the bytes and the address of the manifest. The returned one is needed to read the DAG.
    EXPECT_TRUE(write(inline_blob(kTenBytes)));
    DecodedChunkUpload upload;
    upload.manifest.total_size = 10;
    for (const Bytes& c : {bytes_of("01234"), bytes_of("56789")}) {
      upload.manifest.entries.push_back(ManifestEntry{sha_of(c), 5});
      upload.chunks.push_back(DecodedChunk{sha_of(c), c});
    }
    auto dag = write_chunks(upload);
    EXPECT_TRUE(dag) << text_of(dag);
    return dag ? *dag : Sha256{};
  }
  // Every kind of read of what store_ten_bytes_both_ways() stored answers.
  void expect_every_read_answers(const Sha256& dag) {
    auto whole = run(blobs().get_blob(sha_of(kTenBytes)));
    ASSERT_TRUE(whole && *whole) << text_of(whole);
    EXPECT_EQ(std::get<Bytes>(**whole), kTenBytes);
    auto present = run(blobs().has_blob(sha_of(kTenBytes)));
    EXPECT_TRUE(present && *present) << text_of(present);
    for (const Sha256& s : {sha_of(kTenBytes), dag}) {
      // Offsets 2 to 7 are inclusive, giving the six bytes 234567. In the DAG they cross from the
      // first chunk, 01234, into the second, 56789, so both chunks have to be read.
      auto part = run(blobs().get_blob_range(s, 2, 7));
      ASSERT_TRUE(part && *part) << text_of(part);
      EXPECT_EQ(std::get<Bytes>(**part), bytes_of("234567"));
    }
  }

  const Bytes kTenBytes = bytes_of("0123456789");
  std::unique_ptr<dual_test::Database> db_;
  // Declared after db_ and so destroyed first, while the database it was built from still exists.
  std::optional<daskor::store::Store> store_;
};

// --- writes -----------------------------------------------------------------

TEST_P(BlobStoreTest, ExternalReferencesAreKeptVerbatimUnderTheirKind) {
  struct Case {
    std::string uri;
    std::string kind;
  };
  const std::vector<Case> cases = {{"s3://bucket/key", "s3"},
                                   {"S3://bucket/key", "external_url"},
                                   {"s3:/", "external_url"},
                                   {"https://host/x", "external_url"},
                                   {"", "external_url"}};
  char fill = 'a';
  for (const Case& c : cases) {
    // The fill digit advances so that each case gets its own address; with a shared one, the first
    // write would win and the later cases would read its row. The letters must stay within a to f.
    const Sha256 sha = address("11111111", fill++);
    ASSERT_TRUE(write(external_blob(sha, c.uri, 5, "text/plain")));
    EXPECT_EQ(column(sha, "storage_kind"), c.kind) << c.uri;
    auto body = run(blobs().get_blob(sha));
    ASSERT_TRUE(body && *body) << text_of(body);
    EXPECT_EQ(std::get<ExternalRef>(**body), (ExternalRef{c.uri, 5, "text/plain"})) << c.uri;
  }
}

TEST_P(BlobStoreTest, TheFirstWriteOfAnAddressWins) {
  const Bytes b = bytes_of("first");
  ASSERT_TRUE(write(inline_blob(b, "text/a")));
  // The second write reports success although it stores nothing. It differs in kind, size and
  // media type, so the checks below would show any column taken over from it.
  ASSERT_TRUE(write(external_blob(sha_of(b), "s3://b/k", 99, "text/b")));
  EXPECT_EQ(column(sha_of(b), "storage_kind"), "inline");
  EXPECT_EQ(column(sha_of(b), "media_type"), "text/a");
  EXPECT_EQ(column(sha_of(b), "size_bytes"), "5");
}

// The row and its claim are one transaction: a foreseeable refusal of the
// claim (its keys not held, its id in use) is found before the row is
// written, and the claim's own write, which sees the row, rolls the row back
// when it fails; the claim itself is the directory's to write.
TEST_P(BlobStoreTest, ARowAndItsClaimAreWrittenTogetherOrNotAtAll) {
  key("holder");
  const Bytes b = bytes_of("claimed");
  // This claim is for a different blob and serves only to occupy id 9, which the third case then
  // tries to use again.
  claim(uuid(9), "holder", sha_of(bytes_of("other")), 1);
  struct Case {
    std::string name;
    daskor::directory::Attestation claim;
    std::string refusal;
  };
  auto unknown_scrub = holder("holder", 3, sha_of(b));
  // The attesting key stays a known one, so the refusal can come only from the scrub key.
  unknown_scrub.scrub_key_id = "nobody";
  const std::vector<Case> cases = {
      {"unknown attesting key", holder("stranger", 2, sha_of(b)),
       "attestation emission failed: FK violation on holds_bytes attestation: "},
      {"unknown scrub key", unknown_scrub, "attestation emission failed: FK violation on holds_bytes attestation: "},
      {"an id in use", holder("holder", 9, sha_of(b)), "attestation emission failed: attestation_id collision: "},
  };
  int claim_writes = 0;
  auto count_claims = [&claim_writes](daskor::db::Db&) -> daskor::store::BlobResult<void> {
    ++claim_writes;
    return {};
  };
  for (const Case& c : cases) {
    auto written = write_for_claim(inline_blob(b), c.claim, count_claims);
    EXPECT_TRUE(text_of(written).starts_with(c.refusal)) << c.name << ": " << text_of(written);
    EXPECT_EQ(rows("federation_blobs"), "0") << c.name;
  }
  EXPECT_EQ(claim_writes, 0) << "a foreseeable refusal comes before the claim's write";

  // The claim's write sees the row in its transaction; its refusal, or a
  // statement of it that fails, leaves neither.
  auto sees_the_row = [&](daskor::db::Db& db) -> daskor::store::BlobResult<void> {
    // The query runs on the connection that the store passes in, so it sees the row before it is
    // committed. That is how the test can tell that the row is written ahead of the claim.
    auto n = db.query_one<std::int64_t>("SELECT count(*) AS n FROM vistrel.federation_blobs", {},
                                        [](daskor::db::DbRow& r) { return r.int64("n"); });
    EXPECT_TRUE(n && *n == 1) << "the row is written before the claim";
    return common::make_unexpected(
        daskor::BlobStorageError(daskor::BlobStorageError::Backend{"insert holds_bytes attestation: no"}));
  };
  auto failing_statement = [](daskor::db::Db& db) -> daskor::store::BlobResult<void> {
    // If this insert were to succeed, the callback would return success and the EXPECT_FALSE below
    // would fail, so the case cannot pass by accident.
    if (auto broken = db.execute("INSERT INTO vistrel.no_such_table VALUES (1)"); !broken) {
      // PostgreSQL has ended the transaction; the write must not commit it.
      return common::make_unexpected(
          daskor::BlobStorageError(daskor::BlobStorageError::Backend{broken.error().message()}));
    }
    return {};
  };
  for (auto& refusing : std::vector<BlobStore::ClaimWrite>{sees_the_row, failing_statement}) {
    auto refused = write_for_claim(inline_blob(b), holder("holder", 1, sha_of(b)), refusing);
    EXPECT_FALSE(refused);
    EXPECT_EQ(rows("federation_blobs"), "0") << "the claim's refusal rolls the row back";
  }

  ASSERT_TRUE(write_for_claim(inline_blob(b), holder("holder", 1, sha_of(b)), count_claims));
  EXPECT_EQ(rows("federation_blobs"), "1");
  // The address is already stored, so the external row is dropped, but the claim's write still
  // runs. The two successful calls bring claim_writes to 2; the refusing callbacks do not touch
  // the counter.
  auto again = write_for_claim(external_blob(sha_of(b), "s3://x", 1), holder("holder", 2, sha_of(b)), count_claims);
  ASSERT_TRUE(again) << text_of(again);
  EXPECT_EQ(column(sha_of(b), "storage_kind"), "inline") << "the address was stored before: the row stays as it was";
  EXPECT_EQ(claim_writes, 2) << "each claim is written, the row once";
}

TEST_P(BlobStoreTest, AChunkedUploadIsOneTransactionAddressedByItsManifest) {
  const Bytes a = bytes_of("abc"), b = bytes_of("defg");
  DecodedChunkUpload upload;
  // The chunks are 3 and 4 bytes long, so the total is 7. Three rows result, one per chunk and one
  // for the manifest, whose size_bytes is the blob's 7 and not the length of the manifest.
  upload.manifest = ChunkManifest{1, 7, {ManifestEntry{sha_of(a), 3}, ManifestEntry{sha_of(b), 4}}};
  upload.chunks = {DecodedChunk{sha_of(a), a}, DecodedChunk{sha_of(b), b}};
  auto address = write_chunks(upload);
  ASSERT_TRUE(address) << text_of(address);
  EXPECT_EQ(*address, daskor::content::manifest_address(upload.manifest));
  EXPECT_EQ(rows("federation_blobs"), "3");
  EXPECT_EQ(column(*address, "size_bytes"), "7");
  // Again: nothing new, no failure.
  ASSERT_TRUE(write_chunks(upload));
  EXPECT_EQ(rows("federation_blobs"), "3");

  // A write whose last row the database refuses (a size the column's CHECK
  // rejects) leaves none of its rows, new or shared.
  const Bytes c = bytes_of("new chunk");
  // The upload names one chunk that is already stored and a new one of 9 bytes, 12 in total. After
  // the refusal the old chunk must still be there and the new one must not.
  DecodedChunkUpload more;
  more.manifest = ChunkManifest{1, 12, {ManifestEntry{sha_of(a), 3}, ManifestEntry{sha_of(c), 9}}};
  more.chunks = {DecodedChunk{sha_of(a), a}, DecodedChunk{sha_of(c), c}};
  auto plan = daskor::content::plan_chunked_upload(more, kCap);
  ASSERT_TRUE(plan) << plan.error().message();
  // The size is changed after planning has accepted the upload, so that the refusal comes from the
  // database. The value is 2^63, one more than a signed 64-bit integer can hold.
  plan->manifest.size = 9223372036854775808ull;
  auto refused = run(blobs().write_chunks(std::move(*plan)));
  EXPECT_EQ(kind_of(refused), "blob_backend");
  EXPECT_TRUE(text_of(refused).starts_with("backend: put_blob_chunks tx: ")) << text_of(refused);
  EXPECT_EQ(rows("federation_blobs"), "3");
  // An aggregate yields a row even when nothing matches, so an absent chunk reads as 0 here and
  // not as NULL.
  EXPECT_EQ(column(sha_of(c), "count(*)"), "0");
}

// --- reads ------------------------------------------------------------------

// The reads are given their instants, a microsecond apart: the last read
// is kept to the microsecond, whatever the machine's speed.
TEST_P(BlobStoreTest, EveryReadOfAStoredBlobCountsAnAccessAndAbsentOnesChangeNothing) {
  common::UtcTime now = common::UtcTime::from_unix_nanos(1'700'000'000'123'456'000);
  // The store takes its time from this lambda, which refers to the local now. Assigning to now
  // between calls therefore sets the instant of the next read.
  BlobStore counted(*store_, [&now] { return now; });
  // The instant eviction ranks the blob by.
  auto last_read = [this, &counted](const Sha256& sha) -> std::optional<common::UtcTime> {
    // The limit of 10 is above the number of blobs this test stores, so the blob is found wherever
    // it ranks. A failed query and an unlisted blob both give nullopt.
    auto candidates = run(counted.eviction_candidates(10));
    if (!candidates) return std::nullopt;
    for (const auto& c : *candidates)
      if (c.sha256 == sha) return c.last_accessed_at;
    return std::nullopt;
  };
  const Bytes b = bytes_of("counted");
  ASSERT_TRUE(write(counted, inline_blob(b)));
  // Taken before the first read, so the check at the end can show that reads left the blob's own
  // row as the write made it.
  const std::string stored_at = column(sha_of(b), "last_accessed_at");
  now = now.plus(std::chrono::microseconds(1)).value();
  ASSERT_TRUE(run(counted.get_blob(sha_of(b))));
  EXPECT_EQ(last_read(sha_of(b)), now);
  now = now.plus(std::chrono::microseconds(1)).value();
  ASSERT_TRUE(run(counted.get_blob(sha_of(b))));
  auto present = run(counted.has_blob(sha_of(b)));
  ASSERT_TRUE(present && *present);
  auto range = run(counted.get_blob_range(sha_of(b), 0, 0));
  ASSERT_TRUE(range && *range);
  // Two whole reads, one presence check and one range make four: asking whether a blob is there
  // counts as an access too.
  EXPECT_EQ(reads(sha_of(b)), "4");
  EXPECT_EQ(last_read(sha_of(b)), now);
  // The blob's own row, bytes and all, is not written by a read.
  EXPECT_EQ(column(sha_of(b), "access_count"), "0");
  EXPECT_EQ(column(sha_of(b), "last_accessed_at"), stored_at);

  // For an absent blob the call succeeds with an empty answer, hence the two checks at each step:
  // the outer result first, then what it holds.
  const Sha256 absent = sha_of(bytes_of("absent"));
  auto none = run(counted.get_blob(absent));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no = run(counted.has_blob(absent));
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_EQ(rows("federation_blobs"), "1");
}

// Chunks "abc", "" (size 0), "defg", "hi": the blob "abcdefghi".
class ChunkedRanges : public BlobStoreTest {
 protected:
  void SetUp() override {
    BlobStoreTest::SetUp();
    // GTEST_SKIP in the base returns from the base's SetUp only. Without this check the code below
    // would go on to use a database that was not opened.
    if (!db_) return;
    // One test calls SetUp again for each of its cases, and the chunks would pile up in the
    // manifest if they were not cleared.
    chunks_.clear();
    for (const auto& text : {"abc", "", "defg", "hi"}) chunks_.push_back(bytes_of(text));
    DecodedChunkUpload upload;
    upload.manifest.total_size = 9;
    for (const Bytes& c : chunks_) {
      upload.manifest.entries.push_back(ManifestEntry{sha_of(c), static_cast<std::uint32_t>(c.size())});
      upload.chunks.push_back(DecodedChunk{sha_of(c), c});
    }
    auto address = write_chunks(upload);
    ASSERT_TRUE(address) << text_of(address);
    dag_ = *address;
  }

  // Folds the outcomes into one string: the bytes themselves, the word absent, or the error's kind
  // behind the word error. A table of cases can then compare them all alike.
  std::string range(std::uint64_t start, std::uint64_t end) {
    auto r = run(blobs().get_blob_range(dag_, start, end));
    if (!r) return "error " + std::string(r.error().kind());
    if (!*r) return "absent";
    const auto& b = std::get<Bytes>(**r);
    return std::string(b.begin(), b.end());
  }

  std::vector<Bytes> chunks_;
  Sha256 dag_{};
};

TEST_P(ChunkedRanges, RangesAreCutAcrossChunksAtTheEdges) {
  struct Case {
    std::uint64_t start, end;
    std::string outcome;
  };
  // The chunks start at offsets 0, 3, 3 and 7, the empty one sharing its start with defg. In the
  // sixth case the end is the largest 64-bit value, so adding one to it before clamping would wrap
  // to 0.
  const std::vector<Case> cases = {
      {0, 0, "a"},
      {8, 8, "i"},
      {2, 3, "cd"},                                // across a chunk boundary (and the empty chunk)
      {3, 6, "defg"},                              // exactly one chunk
      {1, 7, "bcdefgh"},                           // whole middle chunks
      {4, 18446744073709551615ull, "efghi"},       // the end clamped
      {9, 9, "error blob_range_not_satisfiable"},  // one past the last byte
  };  // a start after its end is the engine's refusal: the store is never asked
  for (const Case& c : cases) EXPECT_EQ(range(c.start, c.end), c.outcome) << c.start << ".." << c.end;
}

TEST_P(ChunkedRanges, OnlyTheChunksInsideARangeAreReadAndCounted) {
  // Offsets 3 to 6 are exactly the third chunk. Its neighbours must stay at 0 reads, while the
  // DAG's own address counts one read for the request.
  ASSERT_EQ(range(3, 6), "defg");
  EXPECT_EQ(reads(sha_of(chunks_[0])), "0");
  EXPECT_EQ(reads(sha_of(chunks_[2])), "1");
  EXPECT_EQ(reads(sha_of(chunks_[3])), "0");
  EXPECT_EQ(reads(dag_), "1");
}

TEST_P(ChunkedRanges, AStoredChunkThatBreaksItsManifestFailsTheRange) {
  // Each case replaces the third chunk's row ("defg") as a faulty writer would.
  const Sha256 third = sha_of(chunks_[2]);
  // The condition stays valid when SetUp runs again below, because a chunk's address is the hash
  // of its bytes and the same chunks are stored each time.
  const std::string where = fmt::format(" WHERE sha256 = {}", db_->blob_literal(third));
  struct Case {
    std::string name;
    std::string sql;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"missing", "DELETE FROM vistrel.federation_blobs" + where, "blob_backend"},
      {"other bytes",
       fmt::format("UPDATE vistrel.federation_blobs SET bytes_inline = {}", db_->blob_literal(bytes_of("DEFG"))) +
           where,
       "blob_hash_mismatch"},
      {"external",
       "UPDATE vistrel.federation_blobs SET storage_kind = 'external_url', bytes_inline = NULL, "
       "external_ref = 'https://x'" +
           where,
       "blob_range_spans_external_chunk"},
  };
  for (const Case& c : cases) {
    // Opens the database and stores the chunks again, so that each case damages an intact upload
    // and not what the previous case left behind. It also sets dag_ anew.
    SetUp();
    db_->exec(c.sql);
    EXPECT_EQ(range(0, 8), "error " + c.kind) << c.name;
    // Offsets 0 to 2 end in the first chunk, so the damaged third one plays no part and the range
    // must still answer.
    EXPECT_EQ(range(0, 2), "abc") << c.name << ": a range before the chunk does not read it";
  }
}

// A manifest longer than one statement's worth of chunks, naming one chunk
// at several places: every range comes back whole and in order, and each
// place a range reads counts as a read of its chunk.
TEST_P(ChunkedRanges, LongManifestsAndRepeatedChunksReadInOrder) {
  const Bytes repeated = bytes_of("xy");
  std::vector<Bytes> chunks;
  // Places 0, 3 and so on up to 147 hold the same two bytes, 50 of the 150. The others hold their
  // own number in angle brackets and so differ from one another.
  for (int i = 0; i < 150; ++i) chunks.push_back(i % 3 == 0 ? repeated : bytes_of(fmt::format("<{}>", i)));
  Bytes whole;
  DecodedChunkUpload upload;
  for (const Bytes& c : chunks) {
    whole.insert(whole.end(), c.begin(), c.end());
    upload.manifest.entries.push_back(ManifestEntry{sha_of(c), static_cast<std::uint32_t>(c.size())});
    // The repeated chunk is handed over 50 times under one address, so the write has to accept
    // duplicates within a single upload.
    upload.chunks.push_back(DecodedChunk{sha_of(c), c});
  }
  upload.manifest.total_size = whole.size();
  auto dag = write_chunks(upload);
  ASSERT_TRUE(dag) << text_of(dag);
  struct Case {
    std::uint64_t start, end;
    std::string repeated_reads;  // of the chunk at every third place
  };
  // The counts add up over the cases: 50 from the whole blob, then one more each. The blob starts
  // with xy at 0 and 1, <1> at 2 to 4, <2> at 5 to 7 and xy at 8 and 9, so the range 2 to 9 meets
  // the repeated chunk once.
  const std::vector<Case> cases = {
      {0, whole.size() - 1, "50"},  // every place: three statements' worth
      {1, 2, "51"},                 // the end of the first place and the start of the next chunk
      {2, 9, "52"},                 // "<1>", "<2>" and the second place
  };
  for (const Case& c : cases) {
    auto r = run(blobs().get_blob_range(*dag, c.start, c.end));
    ASSERT_TRUE(r && *r) << text_of(r);
    // The range's end is inclusive and an iterator range's end is not, hence the added one.
    EXPECT_EQ(std::get<Bytes>(**r), Bytes(whole.begin() + static_cast<std::ptrdiff_t>(c.start),
                                          whole.begin() + static_cast<std::ptrdiff_t>(c.end + 1)))
        << c.start << ".." << c.end;
    EXPECT_EQ(reads(sha_of(repeated)), c.repeated_reads) << c.start << ".." << c.end;
  }
  // The last chunk is <149>, which only the first of the three ranges reaches.
  EXPECT_EQ(reads(sha_of(chunks[149])), "1");
}

// Two chunks of 2.5 and 1 pieces: a range is checked against the hashes of
// the pieces it covers, so a fault in a piece outside it is not read, and a
// chunk stored without piece hashes is checked whole.
TEST_P(BlobStoreTest, ChunkRangesReadAndCheckOnlyTheirPieces) {
  constexpr std::uint64_t P = daskor::store::kBlobPieceSize;
  Bytes first(P * 2 + P / 2), second(P);
  // i * 7 alone repeats every 256 bytes once cut to a byte. The added i / 251 shifts that pattern
  // along the chunk, so bytes taken from a wrong offset are less likely to look right.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i * 13 + 5);
  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  DecodedChunkUpload upload;
  upload.manifest.total_size = whole.size();
  for (const Bytes* c : {&first, &second}) {
    upload.manifest.entries.push_back(ManifestEntry{sha_of(*c), static_cast<std::uint32_t>(c->size())});
    upload.chunks.push_back(DecodedChunk{sha_of(*c), *c});
  }
  auto stored = write_chunks(upload);
  ASSERT_TRUE(stored) << text_of(stored);
  const Sha256 dag = *stored;
  // Compares with the expected slice and returns a verdict, since the bytes are too many to print.
  // The expected end is clamped to the last byte as the store clamps it, which lets a case ask
  // past the end.
  auto range = [&](std::uint64_t start, std::uint64_t end) -> std::string {
    auto r = run(blobs().get_blob_range(dag, start, end));
    if (!r) return std::string(r.error().kind());
    if (!*r) return "absent";
    const Bytes expected(
        whole.begin() + static_cast<std::ptrdiff_t>(start),
        whole.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end, whole.size() - 1) + 1));
    return std::get<Bytes>(**r) == expected ? "ok" : "other bytes";
  };
  struct Case {
    std::uint64_t start, end;
  };
  // In order: one byte, a step over a piece boundary, a range that starts and ends inside pieces,
  // the short last piece, the step from the first chunk into the second, everything, and an end
  // past the blob.
  const std::vector<Case> spans = {{0, 0},
                                   {P - 1, P},
                                   {P + 3, 2 * P + 9},
                                   {2 * P, 2 * P + P / 2 - 1},
                                   {2 * P + P / 2 - 1, 2 * P + P / 2},
                                   {0, whole.size() - 1},
                                   {whole.size() - 1, whole.size() + 100}};
  for (const Case& c : spans) EXPECT_EQ(range(c.start, c.end), "ok") << c.start << ".." << c.end;

  // The first chunk's third piece goes bad.
  const std::string where = fmt::format(" WHERE sha256 = {}", db_->blob_literal(sha_of(first)));
  Bytes bad = first;
  // Flipping all the bits of a byte is sure to change it. It is the second byte of the third
  // piece, and the stored piece hashes are left as they were.
  bad[2 * P + 1] ^= 0xff;
  db_->exec(fmt::format("UPDATE vistrel.federation_blobs SET bytes_inline = {}", db_->blob_literal(bad)) + where);
  struct Fault {
    std::uint64_t start, end;
    std::string outcome;
  };
  // The third case ends at byte 2P, one before the changed byte, and still fails: a piece is
  // checked as a whole, so touching any part of a bad one is enough.
  const std::vector<Fault> faults = {
      {0, 2 * P - 1, "ok"},                      // the pieces before it
      {2 * P + P / 2, whole.size() - 1, "ok"},   // the next chunk only
      {2 * P - 1, 2 * P, "blob_hash_mismatch"},  // into the bad piece
      {0, whole.size() - 1, "blob_hash_mismatch"},
  };
  for (const Fault& f : faults) EXPECT_EQ(range(f.start, f.end), f.outcome) << f.start << ".." << f.end;

  // Without piece hashes the whole chunk is read and checked.
  db_->exec("UPDATE vistrel.federation_blobs SET piece_hashes = NULL" + where);
  // Byte 0 is intact and lies two pieces away from the fault. It fails now because, with no piece
  // hashes to go by, the whole chunk is checked against its address.
  EXPECT_EQ(range(0, 0), "blob_hash_mismatch");
  // Only the bytes are restored and piece_hashes stays NULL, so the two ranges below succeed
  // through the check of the whole chunk.
  db_->exec(fmt::format("UPDATE vistrel.federation_blobs SET bytes_inline = {}", db_->blob_literal(first)) + where);
  EXPECT_EQ(range(0, whole.size() - 1), "ok");
  EXPECT_EQ(range(P - 1, P), "ok");
}

TEST_P(BlobStoreTest, AWholeReadChecksTheBytesAgainstTheirAddress) {
  const Bytes b = bytes_of("intact");
  ASSERT_TRUE(write(inline_blob(b)));
  // One letter changes and the length stays the same, so a check of the size alone would miss it.
  // The address still names the original bytes, and the error reports both hashes.
  db_->exec(fmt::format("UPDATE vistrel.federation_blobs SET bytes_inline = {} WHERE sha256 = {}",
                        db_->blob_literal(bytes_of("intacT")), db_->blob_literal(sha_of(b))));
  auto read = run(blobs().get_blob(sha_of(b)));
  EXPECT_EQ(text_of(read), fmt::format("blob hash mismatch: expected sha256={}, computed={}", hex(sha_of(b)),
                                       hex(sha_of(bytes_of("intacT")))));
}

TEST_P(BlobStoreTest, ReadsRankBlobsForEviction) {
  const Sha256 read_twice = address("00000001", '1'), never = address("00000002", '2');
  for (const Sha256& s : {read_twice, never})
    ASSERT_TRUE(write(external_blob(s, "s3://x", 10)));
  ASSERT_TRUE(run(blobs().get_blob(read_twice)));
  // Reads of external blobs count as well, although no bytes are served from here. With the whole
  // read before it, this makes the 2 expected below.
  ASSERT_TRUE(run(blobs().get_blob_range(read_twice, 0, 1)));
  auto candidates = run(blobs().eviction_candidates(10));
  ASSERT_TRUE(candidates) << text_of(candidates);
  ASSERT_EQ(candidates->size(), 2u);
  // This blob was written after the other, so the order of writing alone would put it second. The
  // reads are what move read_twice behind it.
  EXPECT_EQ((*candidates)[0].sha256, never);
  EXPECT_EQ((*candidates)[0].access_count, 0u);
  EXPECT_EQ((*candidates)[1].sha256, read_twice);
  EXPECT_EQ((*candidates)[1].access_count, 2u);
  // A deleted blob takes its reads along: stored again, it starts unread.
  ASSERT_TRUE(run(blobs().delete_blob(read_twice)));
  EXPECT_EQ(rows("federation_blob_reads"), "0");
}

// A count the database refuses (a trigger here) leaves every read answering,
// on both backends, and counts nothing.
TEST_P(BlobStoreTest, ReadsAnswerWhenTheirCountIsRefused) {
  const Sha256 dag = store_ten_bytes_both_ways();
  if (db_->is_sqlite()) {
    db_->exec(
        "CREATE TRIGGER refuse_read_counts BEFORE INSERT ON federation_blob_reads "
        "BEGIN SELECT RAISE(ABORT, 'counts refused'); END");
  } else {
    // The function has to exist before the trigger that names it. Its body is a single-quoted
    // string, so the quotes inside it are doubled.
    db_->exec(
        "CREATE FUNCTION vistrel.refuse_read_counts() RETURNS trigger LANGUAGE plpgsql AS "
        "'BEGIN RAISE EXCEPTION ''counts refused''; END'");
    db_->exec(
        "CREATE TRIGGER refuse_read_counts BEFORE INSERT ON vistrel.federation_blob_reads "
        "FOR EACH ROW EXECUTE FUNCTION vistrel.refuse_read_counts()");
  }
  // The stored blobs are read after the trigger is in place, so each of these reads tries to count
  // itself and is refused, and the answer must come back all the same.
  expect_every_read_answers(dag);
  auto absent = run(blobs().get_blob(sha_of(bytes_of("absent"))));
  EXPECT_TRUE(absent && !*absent) << text_of(absent);
  EXPECT_EQ(rows("federation_blob_reads"), "0");
}

// No room to count a read (here: writes refused outright) leaves every read
// answering; a write that finds the database full says so.
TEST_P(BlobStoreTest, ReadsAnswerWhenNothingCanBeWrittenAndAFullDiskIsNamed) {
  if (!db_->is_sqlite()) GTEST_SKIP() << "the database's size limit is SQLite's";
  const Sha256 dag = store_ten_bytes_both_ways();
  // From here SQLite refuses writes on this connection, so the blobs have to be stored before it.
  // It is switched off again below, because the next part needs a write that fails for lack of
  // room and not for this reason.
  db_->exec("PRAGMA query_only = ON");
  expect_every_read_answers(dag);
  db_->exec("PRAGMA query_only = OFF");
  EXPECT_EQ(rows("federation_blob_reads"), "0");

  const std::string pages = db_->text("SELECT CAST(page_count AS TEXT) FROM pragma_page_count()").value();
  // Setting the limit to the current page count keeps the file from growing. Free pages could
  // still take a small blob, so the write below uses 200000 bytes.
  db_->exec("PRAGMA max_page_count = " + pages);
  const Bytes big(200000, 'z');
  auto put = write(inline_blob(big));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), "blob_backend");
  EXPECT_NE(put.error().message().find("the disk is full"), std::string::npos) << put.error().message();
  // After the failed write the same handle still has to serve reads, even though a read may now
  // find no room to count itself.
  auto part = run(blobs().get_blob_range(dag, 0, 9));
  EXPECT_TRUE(part && *part) << text_of(part);
}

TEST_P(BlobStoreTest, InlineAndExternalRangesAreClampedToTheStoredSize) {
  const Bytes b = bytes_of("0123456789");
  ASSERT_TRUE(write(inline_blob(b)));
  auto slice = run(blobs().get_blob_range(sha_of(b), 7, 100));
  ASSERT_TRUE(slice && *slice) << text_of(slice);
  EXPECT_EQ(std::get<Bytes>(**slice), bytes_of("789"));

  const Sha256 ext = address("22222222", '2');
  ASSERT_TRUE(write(external_blob(ext, "s3://b/k", 50, "video/mp4")));
  // An external range returns where to fetch, not bytes. The size is 50, so the last byte is 49
  // and the requested end of 1000 is brought down to it.
  auto where = run(blobs().get_blob_range(ext, 10, 1000));
  ASSERT_TRUE(where && *where) << text_of(where);
  const auto& external = std::get<ExternalRange>(**where);
  EXPECT_EQ(external.uri, "s3://b/k");
  EXPECT_EQ(external.media_type, "video/mp4");
  EXPECT_EQ(external.range_start, 10u);
  EXPECT_EQ(external.range_end_inclusive, 49u);

  const Bytes empty;
  ASSERT_TRUE(write(inline_blob(empty)));
  // An empty blob has no first byte, so even start 0 lies outside it. The refused request still
  // counts as a read, as the check below shows.
  auto none = run(blobs().get_blob_range(sha_of(empty), 0, 0));
  EXPECT_EQ(text_of(none), "range start 0 not satisfiable for blob of size 0");
  EXPECT_EQ(reads(sha_of(empty)), "1");
}

// --- holders ----------------------------------------------------------------

TEST_P(BlobStoreTest, HoldersAreLiveClaimsOfTheBlobItself) {
  const Sha256 blob = address("0a1b2c3d", 'a');
  const Sha256 sibling = address("0a1b2c3d", 'b');  // the same claim type
  for (const char* k : {"recent", "stale", "withdrawn", "other-withdrew", "sibling-holder", "upper"}) key(k);
  // The two ages lie on either side of the window for blobs not stored here: a claim 23 hours old
  // is reported and one 25 hours old is not.
  claim(uuid(1), "recent", blob, 23);
  claim(uuid(2), "stale", blob, 25);
  claim(uuid(3), "withdrawn", blob, 1);
  withdrawal(uuid(4), "withdrawn", uuid(3));
  claim(uuid(5), "other-withdrew", blob, 1);
  withdrawal(uuid(6), "recent", uuid(5));  // another key's withdrawal hides nothing
  claim(uuid(7), "sibling-holder", sibling, 1);
  // The claim is fresh and of the right type, but its hash is in capitals. It appears in none of
  // the sets below, so holders are matched on the lower-case form alone.
  attestation(uuid(8), "upper", daskor::content::holds_bytes_attestation_type(blob),
              fmt::format(R"({{"evidence_refs":["{}"]}})", upper(hex(blob))), 1);

  auto discovered = run(blobs().list_holders(blob));
  ASSERT_TRUE(discovered) << text_of(discovered);
  EXPECT_EQ(std::set<std::string>(discovered->begin(), discovered->end()),
            (std::set<std::string>{"recent", "other-withdrew"}));
  // Local holders are reported only for a blob that has a row here, so the live claims above do
  // not show up until it is written.
  auto local = run(blobs().list_local_holders(blob));
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->empty());

  // Stored here: the window is lifted.
  ASSERT_TRUE(write(external_blob(blob, "s3://b/k", 1)));
  // With the row present the 25-hour-old claim counts again. Withdrawal is a separate matter: the
  // withdrawn claim stays hidden however recent it is.
  discovered = run(blobs().list_holders(blob));
  ASSERT_TRUE(discovered);
  EXPECT_EQ(std::set<std::string>(discovered->begin(), discovered->end()),
            (std::set<std::string>{"recent", "stale", "other-withdrew"}));
  local = run(blobs().list_local_holders(blob));
  ASSERT_TRUE(local);
  EXPECT_EQ(std::set<std::string>(local->begin(), local->end()),
            (std::set<std::string>{"recent", "stale", "other-withdrew"}));
}

TEST_P(BlobStoreTest, HeldByListsEachLiveClaimedBlobOnce) {
  const Sha256 a = address("aaaaaaaa", '1'), b = address("bbbbbbbb", '2'), c = address("cccccccc", '3');
  key("actor");
  key("someone-else");
  claim(uuid(1), "actor", a, 1);
  claim(uuid(2), "actor", a, 2);  // the same blob again
  // Two rules in one claim: the first reference is accepted in capitals, so b is held, and the
  // second is ignored, so c is not held because of it.
  attestation(uuid(3), "actor", "holds_bytes:sha256:x",
              fmt::format(R"({{"evidence_refs":["{}","{}"]}})", upper(hex(b)), hex(c)), 1);
  claim(uuid(4), "actor", c, 30);  // too old
  claim(uuid(5), "actor", address("dddddddd", '4'), 1);
  withdrawal(uuid(6), "actor", uuid(5));
  // X stands where the real type has an underscore, which is a one-character wildcard in SQL LIKE.
  // A prefix match without an escape would let this row through and report c.
  attestation(uuid(7), "actor", "holdsXbytes:sha256:y", fmt::format(R"({{"evidence_refs":["{}"]}})", hex(c)), 1);
  // The reference is too short to be a hash. Such a claim is passed over and does not fail the
  // whole listing.
  attestation(uuid(8), "actor", "holds_bytes:sha256:z", R"({"evidence_refs":["abc"]})", 1);
  claim(uuid(9), "someone-else", c, 1);

  auto held = run(blobs().list_held_by("actor"));
  ASSERT_TRUE(held) << text_of(held);
  EXPECT_EQ(std::set<Sha256>(held->begin(), held->end()), (std::set<Sha256>{a, b}));
  // The set comparison above would hide a repeated entry. The size check shows that the two claims
  // on a give one result.
  EXPECT_EQ(held->size(), 2u);
}

// --- eviction's rows --------------------------------------------------------

TEST_P(BlobStoreTest, CandidatesComeLeastRecentlyReadFirstWhateverTheStoredTimeForm) {
  const Sha256 old = address("00000001", '1'), older = address("00000002", '2'), newest = address("00000003", '3');
  for (const Sha256& s : {old, older, newest})
    ASSERT_TRUE(write(external_blob(s, "s3://x", 10)));
  // On SQLite the migrated and the default rows carry other text forms of an instant.
  const std::string space_form = db_->is_sqlite() ? "'2020-01-02 00:00:00'" : db_->time_literal("2020-01-02T00:00:00Z");
  db_->exec(fmt::format("UPDATE vistrel.federation_blobs SET last_accessed_at = {} WHERE sha256 = {}", space_form,
                        db_->blob_literal(old)));
  // 23:00 at two hours behind UTC is 01:00 on 1 January 2020 in UTC, a day ahead of the other
  // row's 2 January, so this blob must come first. The third keeps the time of its write.
  db_->exec(fmt::format("UPDATE vistrel.federation_blobs SET last_accessed_at = {} WHERE sha256 = {}",
                        db_->time_literal("2019-12-31T23:00:00-02:00"), db_->blob_literal(older)));
  auto candidates = run(blobs().eviction_candidates(10));
  ASSERT_TRUE(candidates) << text_of(candidates);
  ASSERT_EQ(candidates->size(), 3u);
  EXPECT_EQ((*candidates)[0].sha256, older);
  EXPECT_EQ((*candidates)[1].sha256, old);
  EXPECT_EQ((*candidates)[2].sha256, newest);
  EXPECT_EQ((*candidates)[1].last_accessed_at, common::UtcTime::from_unix_seconds(1577923200));

  auto total = run(blobs().stored_bytes());
  ASSERT_TRUE(total);
  // Three blobs of 10 make 30 although all are external: the sum is over the recorded sizes and
  // not over bytes held in the rows.
  EXPECT_EQ(*total, 30u);
  auto gone = run(blobs().delete_blob(old));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  // Deleting an absent blob succeeds and answers false, so a caller can tell whether this call
  // removed the row. The total drops by 10 once, not twice.
  gone = run(blobs().delete_blob(old));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  total = run(blobs().stored_bytes());
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 20u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobStoreTest, dual_test::kBothDialects, dual_test::dialect_name);
// The derived fixture is a suite of its own and needs its own instantiation. It runs just the
// tests declared on ChunkedRanges and does not repeat those of its base.
INSTANTIATE_TEST_SUITE_P(Backends, ChunkedRanges, dual_test::kBothDialects, dual_test::dialect_name);

}  // namespace blob_store_test
