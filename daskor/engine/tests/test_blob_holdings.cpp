// The engine's side of the blob store: what a body, a chunked upload and a
// holder's claim must satisfy before anything is written (on both backends),
// the eviction watermark and ranking, the perceptual-hash screening of
// bodies, the background sweeper running cycles until the engine is closed,
// and the trust gate every holder's claim passes before its bytes are
// written.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "crypto/sha.hpp"
#include "daskor/engine/blob_holdings.hpp"
#include "daskor/engine/directory_service.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/content/manifest.hpp"
#include "daskor/content/holder_claims.hpp"
#include "daskor/directory/row_hash.hpp"
#include "daskor/engine/ops/blobs.hpp"
#include "daskor/store/blobs/blob_store.hpp"
#include "blob_writes.hpp"
#include "engine_backend.hpp"
#include "directory_test_support.hpp"
#include "engine_test_support.hpp"
#include "verification/python_canonical.hpp"

namespace blob_holdings_test {

using daskor::content::Sha256;
using daskor::engine::PerceptualHashMatcher;
using daskor::content::EvictionCandidate;

// The utilization is a double that a configuration could set to anything, so the cases cover
// values below zero, above one and not a number as well as ordinary ones.
TEST(EvictionWatermark, IsTheBudgetTimesTheUtilizationWithinZeroAndTheBudget) {
  struct Case {
    std::uint64_t budget;
    double utilization;
    std::uint64_t watermark;
  };
  // One below the largest 64-bit count has no exact double: it rounds up to 2^64, which no
  // std::uint64_t can hold, and converting that back would be undefined. The expected answer is
  // the budget itself, so the result has to be capped before the conversion.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 272 x 0.92 is 250.24 and gives 250, a whole number of bytes. A negative or NAN utilization
  // gives 0, and 1.5 gives the budget of 1000 rather than 1500.
  const Case cases[] = {
      {1000, 0.92, 920}, {272, 0.92, 250}, {0, 0.92, 0},      {1000, 0.0, 0},
      {1000, -1.0, 0},   {1000, NAN, 0},   {1000, 1.5, 1000}, {max - 1, 1.0, max - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(daskor::engine::eviction_watermark(c.budget, c.utilization), c.watermark)
        << c.budget << " x " << c.utilization;
}

// The expected score is (reads + 1) x 2^(-age / half-life), and the lowest score is evicted first.
// The one added to the reads keeps a blob that was never read from scoring zero whatever its age.
TEST(RankForEviction, ColdAndRarelyReadGoFirstAndTiesKeepTheirOrder) {
  // A fixed clock makes each age exact, so scores meant to tie really do tie.
  const common::UtcTime now = common::UtcTime::from_unix_seconds(1'800'000'000);
  auto candidate = [&](std::uint8_t id, std::uint64_t reads, std::int64_t seconds_ago) {
    EvictionCandidate c;
    // The first byte of the hash is the candidate's label, by which the order is read back after
    // ranking.
    c.sha256[0] = id;
    c.access_count = reads;
    c.last_accessed_at = common::UtcTime::from_unix_seconds(now.unix_seconds() - seconds_ago);
    return c;
  };
  // One month is 30 days in seconds, the same as the half-life of 30.0 passed below, so each month
  // of age halves the score.
  const std::int64_t month = 30 * 86400;
  std::vector<EvictionCandidate> batch = {
      candidate(1, 0, 0),           // score 1
      candidate(2, 3, month),       // 4 x 1/2 = 2
      candidate(3, 1, 0),           // 2: ties with 2, listed after it
      candidate(4, 0, 2 * month),   // 1/4
      candidate(5, 0, -500),        // read "in the future": 1, after 1
      candidate(6, 9, 10 * month),  // 10 / 1024
  };
  daskor::engine::rank_for_eviction(batch, now, 30.0);
  std::vector<int> order;
  for (const auto& c : batch) order.push_back(c.sha256[0]);
  // Scores from low to high are 10/1024, 1/4, 1, 1, 2, 2. Candidates 1 and 5 tie, as do 2 and 3,
  // and each pair keeps its order in the batch, which an unstable sort would not guarantee.
  EXPECT_EQ(order, (std::vector<int>{6, 4, 1, 5, 2, 3}));

  // A half-life of zero: anything not read this second weighs nothing.
  std::vector<EvictionCandidate> flat = {candidate(1, 100, 1), candidate(2, 0, 0)};
  daskor::engine::rank_for_eviction(flat, now, 0.0);
  // Candidate 1 was read a second ago, so its 100 reads count for nothing and it goes before
  // candidate 2, which was never read but has age zero. Dividing the age by a zero half-life must
  // not upset the order: for candidate 2 that would be 0/0.
  EXPECT_EQ(flat[0].sha256[0], 1);
}

// --- what a write must satisfy ----------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
using daskor::content::DecodedBlob;
using daskor::content::DecodedChunk;
using daskor::content::DecodedChunkUpload;
using daskor::content::ManifestEntry;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string hex(const Sha256& s) { return common::hex_encode(s); }
// The hash is computed from the body, so the two agree. Cases that need a mismatch build the
// DecodedBlob by hand.
DecodedBlob inline_blob(const Bytes& b) { return DecodedBlob{crypto::sha256(b), b, std::nullopt}; }
// An external blob carries only a reference and a claimed size, so its hash can be made up. Each
// case passes a different `fill` to get a row of its own.
DecodedBlob external_blob(std::uint8_t fill, std::uint64_t size) {
  Sha256 sha{};
  sha.fill(fill);
  return DecodedBlob{sha, daskor::content::ExternalRef{"s3://b/k", size, std::nullopt}, std::nullopt};
}
// Turns a result into one string, so a table can hold success and the exact error text in the same
// column.
template <class T>
std::string text_of(const daskor::content::BlobResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// The fixture opens a new engine on an empty database for each test, but the cases inside one test
// share it. What an earlier case stored is still there for the later ones, so their hashes or
// their order must allow for that.
class BlobWrites : public engine_test::EngineOnBackend {
 protected:
  bool stored(const Sha256& sha) { return wait(daskor::engine::ops::has_blob(cell_, sha)).value(); }
  // The refusal of an oversized external blob names the column's type, which differs between
  // PostgreSQL (true) and SQLite (false).
  std::string size_type() const { return GetParam() ? "BIGINT" : "INTEGER"; }
};

// Each refusal is decided before the database is asked, so it leaves no row.
TEST_P(BlobWrites, SingleBodiesAreJudgedBeforeAnythingIsWritten) {
  const std::uint64_t cap = daskor::engine::kBlobInlineCap;
  struct Case {
    std::string name;
    DecodedBlob blob;
    std::string outcome;  // "ok" or the error's display
  };
  // Each case has a hash no other case uses, so a row left by an accepted blob cannot be taken for
  // one of a refused blob. The sizes sit on both sides of each limit: the cap and one byte more,
  // 2^63 - 1 and 2^63.
  const std::vector<Case> cases = {
      {"inline at the cap", inline_blob(Bytes(cap, 'a')), "ok"},
      {"inline one byte over", inline_blob(Bytes(cap + 1, 'b')),
       fmt::format("inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads",
                   cap + 1, cap)},
      {"inline of another hash", DecodedBlob{crypto::sha256(bytes_of("x")), bytes_of("y"), std::nullopt},
       fmt::format("blob hash mismatch: expected sha256={}, computed={}", hex(crypto::sha256(bytes_of("x"))),
                   hex(crypto::sha256(bytes_of("y"))))},
      {"empty inline", inline_blob(Bytes{}), "ok"},
      {"external at the signed limit", external_blob(1, 9223372036854775807ull), "ok"},
      {"external past it", external_blob(2, 9223372036854775808ull),
       "invalid argument: size_bytes exceeds i64 \u2014 federation_blobs.size_bytes is " + size_type()},
  };
  for (const Case& c : cases) {
    auto written = wait(daskor::engine::ops::store_blob_local(cell_, c.blob));
    EXPECT_EQ(text_of(written), c.outcome) << c.name;
    // The lookup uses the hash the blob claims. For the mismatched case that is the hash of "x",
    // though the body is "y".
    EXPECT_EQ(stored(c.blob.sha256), c.outcome == "ok") << c.name;
  }
}

// The claim's own fields are judged after the trust gate and the body, and
// before the directory is asked about its keys: no key is registered here,
// so a claim that got past them would fail otherwise.
TEST_P(BlobWrites, AClaimedWriteJudgesItsClaimBeforeAnythingIsWritten) {
  // Builds a claim whose attesting and signing keys are the same. `key` is copied into the first
  // field before it is moved into the second; the other way round, the attesting key would be read
  // from a moved-from string.
  auto claim = [](std::string key, std::string id, std::string hash_hex) {
    daskor::engine::HolderClaim c;
    c.attesting_key_id = key;
    c.scrub_key_id = std::move(key);
    c.attestation_id = std::move(id);
    c.original_content_hash_hex = std::move(hash_hex);
    c.scrub_signature_classical = "sig";
    c.scrub_timestamp = common::UtcTime::from_unix_seconds(1'700'000'000);
    return c;
  };
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    DecodedBlob blob;
    daskor::engine::HolderClaim claim;
    std::string outcome;
  };
  // The cases share this hash, which works because every one of them must be refused: a single
  // accepted write would make the later checks fail.
  const DecodedBlob blob = inline_blob(bytes_of("claimed"));
  // The second case has two faults, a wrong body and an id that is no UUID, and expects the
  // complaint about the body, which fixes the order of the checks. "abc" fails as hex because
  // three digits do not make whole bytes, while "AB01" passes in upper case and gets as far as the
  // key lookup.
  const std::vector<Case> cases = {
      {"empty attesting key", blob, claim("", id, "ab01"), "invalid argument: attesting_key_id is empty"},
      {"a body of another hash", DecodedBlob{blob.sha256, bytes_of("other"), std::nullopt},
       claim("holder", "not-a-uuid", "ab01"),
       fmt::format("blob hash mismatch: expected sha256={}, computed={}", hex(blob.sha256),
                   hex(crypto::sha256(bytes_of("other"))))},
      {"id not a UUID", blob, claim("holder", "not-a-uuid", "ab01"),
       "invalid argument: attestation_id is not a valid UUID: "},
      {"content hash not hex", blob, claim("holder", id, "abc"), "invalid argument: original_content_hash hex decode: "},
      {"a signature holding a NUL", blob,
       [&] {
         auto c = claim("holder", id, "AB01");
         // The length is given because a string built from the bare literal would stop at the NUL
         // and hold only "s".
         c.scrub_signature_classical = std::string("s\0g", 3);
         return c;
       }(),
       "invalid argument: scrub_signature_classical holds a NUL byte"},
      {"keys the directory does not hold", blob, claim("holder", id, "AB01"),
       "attestation emission failed: FK violation on holds_bytes attestation: "},
  };
  for (const Case& c : cases) {
    auto written = wait(daskor::engine::put_claimed_blob(cell_, c.blob, c.claim));
    // Only the start of the message is compared, since several of the expected texts end where
    // further detail follows.
    EXPECT_TRUE(text_of(written).starts_with(c.outcome)) << c.name << ": " << text_of(written);
    EXPECT_FALSE(stored(blob.sha256)) << c.name;
    // A missing blob row alone would not rule out a claim left behind, so the holders are listed
    // as well.
    auto holders = wait(daskor::engine::ops::list_holders(cell_, blob.sha256));
    ASSERT_TRUE(holders) << text_of(holders);
    EXPECT_TRUE(holders->empty()) << c.name;
  }
}

// The claim is the directory service's to admit and write, in the
// transaction of the row it names: stored as the holder's holds_bytes
// attestation about itself, its digest canonical; a claim the directory
// refuses leaves no row.
TEST_P(BlobWrites, AClaimIsWrittenByTheDirectoryAndItsRefusalLeavesNoRow) {
  // With the key registered, a refusal below can no longer be put down to an unknown key, as in
  // the test before.
  ASSERT_TRUE(wait(cell_->directory().put_public_key(store_test::contract_key("holder"))));
  const DecodedBlob blob = inline_blob(bytes_of("held"));
  // The holder's signature over the claim's envelope, its digest given in
  // upper case.
  const std::string signed_bytes = verification::to_canonical_bytes(daskor::content::holds_bytes_envelope(blob.sha256));
  const std::string digest = common::hex_encode(crypto::sha256(signed_bytes));
  // `n` becomes the last digit of the UUID, so it must be a single digit: 1 gives a final group of
  // 708677289501, twelve digits long.
  auto claim = [&](int n) {
    daskor::engine::HolderClaim c;
    c.attesting_key_id = c.scrub_key_id = "holder";
    c.attestation_id = fmt::format("0f8fad5b-d9cb-469f-a165-70867728950{}", n);
    c.original_content_hash_hex = digest;
    // std::toupper is defined only for unsigned char values and EOF, hence the cast before the
    // call.
    for (char& ch : c.original_content_hash_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The signature covers the canonical envelope bytes themselves, not their digest.
    c.scrub_signature_classical =
        store_test::keys_of("holder").ed_sign_b64(verification::testing::bytes_of(signed_bytes));
    c.scrub_timestamp = common::UtcTime::from_unix_seconds(1'700'000'000);
    return c;
  };
  // A claim another hand gives is its holder's only under its signature,
  // judged before anything is written.
  struct Refused {
    const char* name;
    daskor::engine::HolderClaim claim;
    const char* text;
  };
  auto unsigned_claim = claim(1);
  unsigned_claim.scrub_signature_classical.clear();
  auto forged_claim = claim(1);
  // 64 bytes is the length of an Ed25519 signature, so this one decodes properly and can fail only
  // when it is checked against the key.
  forged_claim.scrub_signature_classical = common::base64_encode(std::vector<std::uint8_t>(64, 7));
  for (const auto& c : {Refused{"unsigned", unsigned_claim, "carries no signature"},
                        Refused{"a signature nobody made", forged_claim, "does not verify under key holder"}}) {
    auto refused = wait(daskor::engine::put_claimed_blob(cell_, blob, c.claim));
    EXPECT_TRUE(text_of(refused).starts_with(
        "invalid argument: holds_bytes attestation: scrub-signature verification failed: attestation "
        "0f8fad5b-d9cb-469f-a165-708677289501 "))
        << c.name << ": " << text_of(refused);
    // Both refusals start with the same text, so the reason is looked for separately. Otherwise
    // the unsigned claim could pass on the forged claim's error, or the reverse.
    EXPECT_NE(text_of(refused).find(c.text), std::string::npos) << c.name << ": " << text_of(refused);
    EXPECT_FALSE(stored(blob.sha256)) << c.name << ": the refused claim leaves no row";
  }

  // The same blob and holder now succeed with a properly signed claim, which shows that the
  // signature was what stopped the two attempts above.
  auto written = wait(daskor::engine::put_claimed_blob(cell_, blob, claim(2)));
  ASSERT_TRUE(written) << text_of(written);
  EXPECT_TRUE(stored(blob.sha256));
  auto holders = wait(daskor::engine::ops::list_holders(cell_, blob.sha256));
  ASSERT_TRUE(holders) << text_of(holders);
  EXPECT_EQ(*holders, std::vector<std::string>{"holder"});
  auto claims = wait(cell_->directory().list_attestations_by("holder"));
  // The size is read only if the listing succeeded, and the assertion ends the test before front()
  // could be called on an empty list.
  ASSERT_TRUE(claims && claims->size() == 1u);
  const auto& stored_claim = claims->front();
  EXPECT_EQ(stored_claim.attested_key_id, "holder");
  EXPECT_EQ(stored_claim.attestation_type, daskor::content::holds_bytes_attestation_type(blob.sha256));
  // The claim gave its digest in upper case; the stored row must hold the form common::hex_encode
  // gives.
  EXPECT_EQ(stored_claim.original_content_hash, digest);
  // The row hash is computed again from the row as read back, so a field changed after hashing,
  // such as the digest's case, would show up here.
  EXPECT_EQ(stored_claim.daskor_row_hash, daskor::directory::row_hash_attestation(stored_claim));
}

// An upload is judged whole before any of its rows is written: a refused one
// leaves not even the chunks that passed.
TEST_P(BlobWrites, AChunkedUploadIsJudgedWholeBeforeItsRowsAreWritten) {
  const std::uint64_t cap = daskor::engine::kBlobInlineCap;
  // Fills the manifest and the chunk list together, so counts, sizes and hashes agree. For "first"
  // and "second" the entries are 5 and 6 bytes and the total is 11.
  auto upload_of = [](const std::vector<Bytes>& chunks) {
    DecodedChunkUpload u;
    for (const Bytes& c : chunks) {
      u.manifest.entries.push_back(ManifestEntry{crypto::sha256(c), static_cast<std::uint32_t>(c.size())});
      u.manifest.total_size += c.size();
      u.chunks.push_back(DecodedChunk{crypto::sha256(c), c});
    }
    return u;
  };
  const Bytes first = bytes_of("first"), big(cap + 1, 'z');
  DecodedChunkUpload extra = upload_of({first});
  // The body is added without a manifest entry, which leaves two bodies against one named chunk.
  extra.chunks.push_back(DecodedChunk{crypto::sha256(bytes_of("h")), bytes_of("h")});
  struct Case {
    std::string name;
    DecodedChunkUpload upload;
    std::string outcome;
  };
  // In both refused uploads a valid chunk, `first`, comes before the fault, so writing chunks
  // while checking them would leave it stored. The accepted upload must stay last: it stores
  // `first`, and a refused case after it would find that row.
  const std::vector<Case> cases = {
      {"a chunk body the manifest does not name", extra,
       "invalid argument: put_blob_chunks: 2 chunk bodies supplied but manifest names 1 chunks"},
      {"a chunk over the cap", upload_of({first, big}),
       fmt::format("inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads",
                   cap + 1, cap)},
      {"within the bounds", upload_of({first, bytes_of("second")}), "ok"},
  };
  for (const Case& c : cases) {
    auto address = wait(daskor::engine::ops::put_blob_chunks(cell_, c.upload));
    EXPECT_EQ(text_of(address), c.outcome) << c.name;
    EXPECT_EQ(stored(crypto::sha256(first)), c.outcome == "ok") << c.name;
    // A refused upload has no address to compare.
    if (!address) continue;
    EXPECT_EQ(*address, daskor::content::manifest_address(c.upload.manifest)) << c.name;
    // The upload's address can be looked up like any blob's hash, so the manifest must be stored
    // along with its chunks.
    EXPECT_TRUE(stored(*address)) << c.name;
  }
}

// false runs the suite on SQLite and true on PostgreSQL, where the fixture skips the test if no
// server is available.
INSTANTIATE_TEST_SUITE_P(Backends, BlobWrites, ::testing::Values(false, true), engine_test::backend_name);

// --- screening ------------------------------------------------------------------

class ScriptedMatcher final : public PerceptualHashMatcher {
 public:
  using Verdict = common::Result<std::optional<Hit>, Failure>;
  ScriptedMatcher(Verdict verdict, bool alert_only, bool fail_open)
      : verdict_(std::move(verdict)), alert_only_(alert_only), fail_open_(fail_open) {}
  // Ignores the hash and the bytes and gives back a copy of the scripted verdict, so the outcome
  // depends only on the verdict and the two flags.
  common::Task<Verdict> check(const Sha256&, std::span<const std::uint8_t>) override {
    ++checks;
    co_return verdict_;
  }
  bool alert_only() const override { return alert_only_; }
  bool fail_open() const override { return fail_open_; }
  // Counts the calls, which tells a body that passed the matcher from one that was never shown to
  // it. The test reads it after block_on has returned.
  int checks = 0;

 private:
  Verdict verdict_;
  bool alert_only_, fail_open_;
};

// Alert-only lets a hit through, while failing open matters only when the matcher could not be
// reached. The two flags are varied separately so that neither can stand in for the other.
TEST(ScreenBlob, TheMatcherDecidesForInlineBodiesOnly) {
  using Hit = PerceptualHashMatcher::Hit;
  using Failure = PerceptualHashMatcher::Failure;
  using Verdict = ScriptedMatcher::Verdict;
  struct Case {
    std::string name;
    Verdict verdict;
    bool alert_only, fail_open;
    bool external;
    std::string outcome;  // "ok" or the error's display
  };
  const Verdict hit = std::optional<Hit>(Hit{"csam-db", 0.97, 0.9});
  // The first field of Failure tells an unreachable matcher (true) from one that rejected the body
  // (false). A rejection is refused even when failing open; a timeout is refused or let through as
  // the flag says.
  const Case cases[] = {
      {"no hit", std::optional<Hit>(), false, false, false, "ok"},
      {"hit refused", hit, false, false, false,
       "hash matched known-bad database HashDatabaseId(\"csam-db\") (score 0.97 >= threshold 0.9)"},
      {"hit alert-only", hit, true, false, false, "ok"},
      {"rejected even when failing open", common::make_unexpected(Failure{false, "not an image"}), false, true, false,
       "invalid argument: perceptual_hash matcher rejected body: not an image"},
      {"unreachable, failing closed", common::make_unexpected(Failure{true, "timeout"}), false, false, false,
       "backend: perceptual_hash matcher unreachable (fail-closed): timeout"},
      {"unreachable, failing open", common::make_unexpected(Failure{true, "timeout"}), false, true, false, "ok"},
      {"external bodies are not shown", hit, false, false, true, "ok"},
  };
  auto runtime = common::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    auto matcher = std::make_shared<ScriptedMatcher>(c.verdict, c.alert_only, c.fail_open);
    // The matcher is set without naming an engine, so each round replaces the one before it.
    daskor::engine::set_perceptual_hash_matcher(matcher);
    daskor::content::DecodedBody body = std::vector<std::uint8_t>{1, 2, 3};
    if (c.external) body = daskor::content::ExternalRef{"s3://b/k", 3, std::nullopt};
    auto screened = runtime->block_on(daskor::engine::screen_blob(Sha256{}, body));
    EXPECT_EQ(screened ? std::string("ok") : screened.error().message(), c.outcome) << c.name;
    // An inline body is checked exactly once, even after a timeout, so there is no retry. An
    // external one is never checked, although the scripted hit would have refused it.
    EXPECT_EQ(matcher->checks, c.external ? 0 : 1) << c.name;
  }
  // The matcher would otherwise stay in place after this test and screen bodies stored by later
  // tests in the same process. With none set, a body passes.
  daskor::engine::set_perceptual_hash_matcher(nullptr);
  auto open = runtime->block_on(daskor::engine::screen_blob(Sha256{}, std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(open);
}

// --- the holder's claim ----------------------------------------------------------

class Untrusted final : public daskor::directory::TrustScoring {
 public:
  // Gives every key 0.25, below the 0.5 the gate is installed with.
  common::Task<common::Result<double, daskor::TrustScoringError>> score_key(std::string, std::uint32_t) override {
    co_return 0.25;
  }
};

// The gate refuses the holder before the blob row is written, so nothing is
// left for the claim's refusal to take back; bytes stored before stay.
TEST(ClaimedBlob, AHolderBelowTheTrustGateLeavesNeitherBytesNorClaim) {
  // Declared before the engine so that it is destroyed after it, since the database file and the
  // bootstrap lock are in this folder.
  engine_test::TempDir dir;
  auto cell = daskor::engine::open_engine(engine_test::sqlite_config("sqlite:///" + dir.file("e.db")),
                                          engine_test::quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  auto run = [&](auto task) { return (*cell)->runtime()->block_on(std::move(task)); };
  (*cell)->directory().install_admission_gate(daskor::engine::AdmissionGate{std::make_shared<Untrusted>(), 0.5, 0});
  const std::vector<std::uint8_t> bytes{'g', 'a', 't', 'e', 'd'};
  const daskor::content::DecodedBlob blob{crypto::sha256(bytes), bytes, std::nullopt};
  daskor::engine::HolderClaim claim;
  claim.attesting_key_id = "holder";
  claim.attestation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  claim.original_content_hash_hex = std::string(64, 'a');
  // This is no real signature and the key is not registered, but the gate has to answer first, so
  // the expected error is about trust and not about either of these.
  claim.scrub_signature_classical = "sig";
  claim.scrub_key_id = "holder";
  claim.scrub_timestamp = common::UtcTime::from_unix_seconds(1'700'000'000);
  // Reads the engine's own backend directly, so the checks see what is really stored.
  daskor::store::BlobStore blobs((*cell)->backend());

  auto stored = run(daskor::engine::put_claimed_blob(*cell, blob, claim));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<daskor::BlobStorageError::TrustBelowThreshold>());
  EXPECT_EQ(stored.error().message(), "trust score 0.25 for key_id=holder is below threshold 0.5");
  EXPECT_FALSE(run(blobs.has_blob(blob.sha256)).value());

  // A local store carries no holder's claim, so the gate does not stand in its way.
  ASSERT_TRUE(run(daskor::engine::store_local_blob(*cell, blob)));
  EXPECT_FALSE(run(daskor::engine::put_claimed_blob(*cell, blob, claim)));
  // The second refusal must not remove the row the local store wrote; undoing a refused claim by
  // deleting the blob would fail here.
  EXPECT_TRUE(run(blobs.has_blob(blob.sha256)).value());
  (*cell)->release_resources();
}

// --- the background sweeper -----------------------------------------------------

TEST(EvictionSweeper, RunsCyclesOnItsIntervalUntilTheEngineCloses) {
  engine_test::TempDir dir;
  auto cell = daskor::engine::open_engine(engine_test::sqlite_config("sqlite:///" + dir.file("e.db")),
                                          engine_test::quiet_seams(dir));
  ASSERT_TRUE(cell) << cell.error().message();
  daskor::store::BlobStore blobs((*cell)->backend());
  const std::vector<std::uint8_t> bytes(100, 7);
  const daskor::content::DecodedBlob blob{crypto::sha256(bytes), bytes, std::nullopt};
  auto stored = (*cell)->runtime()->block_on(daskor::engine::store_local_blob(*cell, blob));
  ASSERT_TRUE(stored) << stored.error().message();

  (*cell)->update_replication([](daskor::engine::ReplicationConfig& c) {
    c.eviction.sweep_interval = std::chrono::seconds(0);  // taken as one second
    // 100 bytes are stored against a budget of 10. The single blob can only be evicted whole, so
    // one cycle that does its work brings the total to 0.
    c.eviction.storage_budget_bytes = 10;
  });
  daskor::engine::start_eviction_sweeper(*cell);
  EXPECT_TRUE((*cell)->sweeper().running());
  std::uint64_t left = 100;
  // Polls up to 100 times, 100 ms apart, and stops at the first zero, so the test usually takes
  // far less than its limit of ten seconds.
  for (int i = 0; i < 100 && left != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = (*cell)->runtime()->block_on(blobs.stored_bytes()).value();
  }
  EXPECT_EQ(left, 0u) << "no cycle ran within 10 seconds";

  (*cell)->release_resources();
  // Releasing the engine's resources must also stop the sweeper, not merely ask it to stop later:
  // it is checked straight after the call.
  EXPECT_FALSE((*cell)->sweeper().running());
}

}  // namespace blob_holdings_test
