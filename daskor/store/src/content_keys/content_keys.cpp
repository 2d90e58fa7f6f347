/*
 * Creates and loads two single-row secrets: the content master key, stored wrapped under a
 * key-encryption key, and a key-exchange identity whose private halves are sealed under that
 * master. Each load prepares a fresh candidate, inserts it only if the row is absent, and returns
 * what the row then holds, so processes sharing a database agree on one value. The master comes
 * first, since the identity's load needs it for sealing. Random draws and encryption happen before
 * the work goes to the database lane, which is handed only encoded text.
 */
#include "daskor/store/content_keys/content_keys.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/aead.hpp"
#include "daskor/db/db.hpp"

namespace daskor::store {

namespace content_key_rows {

constexpr std::string_view kContentKeysLogTarget = "daskor::store::content_keys";
// What sealing adds to a plaintext: the nonce in front and the tag behind. With the standard
// AES-GCM sizes of 12 and 16 bytes that makes 28.
constexpr std::size_t kSealedOverhead = crypto::kAes256GcmNonceSize + crypto::kAes256GcmTagSize;

BlobStorageError failure(std::string detail) { return BlobStorageError::Backend{std::move(detail)}; }
// Passed to lane->run to turn the lane's own failure into this module's error type. Statement
// failures take the other way, through statement_failed, and carry a step name.
BlobStorageError lane_unavailable(const db::DbError& e) { return failure(e.message()); }

template <class T>
ContentKeyResult<T> fail(std::string detail) {
  return common::make_unexpected(failure(std::move(detail)));
}

// A view of the same memory, not a copy, so the text has to outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// nonce || AES-256-GCM(key, nonce, associated, plaintext), base64.
ContentKeyResult<std::string> seal(const ContentSecret& key, std::span<const std::uint8_t> associated,
                                   std::span<const std::uint8_t> plaintext, std::string_view nonce_context,
                                   std::string_view seal_context) {
  // Drawn anew for each seal: repeating a nonce under the same key breaks AES-GCM's secrecy and
  // its authentication. The two context strings let the caller's error tell a failed draw from a
  // failed encryption.
  auto nonce = crypto::random_bytes(crypto::kAes256GcmNonceSize);
  if (!nonce) return fail<std::string>(fmt::format("{}: {}", nonce_context, nonce.error().message()));
  auto sealed = crypto::aes256gcm_encrypt(key.bytes(), *nonce, associated, plaintext);
  if (!sealed) return fail<std::string>(fmt::format("{}: {}", seal_context, sealed.error().message()));
  // The nonce is not secret and goes in front, because opening needs it. The associated bytes are
  // not stored, so whoever opens the value has to supply the same ones again.
  std::vector<std::uint8_t> stored = std::move(*nonce);
  stored.insert(stored.end(), sealed->begin(), sealed->end());
  return common::base64_encode(stored);
}

// The fixed id 0 together with ON CONFLICT DO NOTHING keeps this to one row: a later insert
// changes nothing and is no error.
constexpr std::string_view kInsertMaster =
    "INSERT INTO vistrel.federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, "
    "'software', $1, 'software content-at-rest master (no hardware seed wired)') ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kSelectMaster = "SELECT master_key_b64 FROM vistrel.federation_content_master WHERE id = 0";

constexpr std::string_view kInsertKem =
    "INSERT INTO vistrel.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
    "VALUES (0, 'software', $1, $2, $3, $4) ON CONFLICT (id) DO NOTHING";
// Reads back only the public halves; the sealed private ones stay in the row.
constexpr std::string_view kSelectKem =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM vistrel.federation_content_kem_identity "
    "WHERE id = 0";

// A fresh master and its stored form.
struct MasterCandidate {
  ContentMasterKey master;
  std::string stored;
};

ContentKeyResult<MasterCandidate> master_candidate(const ContentKeyEncryptionKey& kek) {
  auto drawn = crypto::random_bytes(ContentSecret::kSize);
  if (!drawn) return fail<MasterCandidate>(fmt::format("content-master rng: {}", drawn.error().message()));
  // Clears the drawn bytes on every return path. The candidate's master is unaffected, as
  // ContentSecret copies them into its own array.
  const crypto::WipeOnExit wipe(*drawn);
  MasterCandidate candidate{ContentMasterKey(std::span<const std::uint8_t, ContentSecret::kSize>(*drawn)), {}};
  auto stored = wrap_content_master(kek, candidate.master);
  if (!stored) return common::make_unexpected(std::move(stored).error());
  candidate.stored = std::move(*stored);
  return candidate;
}

// The row values of a fresh key pair: the two public halves, the two sealed
// private halves.
struct KemCandidate {
  ContentKemPublicKeys publics;
  std::string x25519_sealed;
  std::string ml_kem_768_sealed;
};

// Only the public halves and the sealed private ones leave this function. The plain private halves
// stay in the pair, whose destructor wipes them on each return, early or not.
ContentKeyResult<KemCandidate> kem_candidate(const ContentMasterKey& master) {
  auto pair = generate_content_kem_keypair();
  if (!pair) return common::make_unexpected(std::move(pair).error());
  KemCandidate candidate;
  candidate.publics.x25519_b64 = common::base64_encode(pair->x25519.public_key);
  candidate.publics.ml_kem_768_b64 = common::base64_encode(pair->ml_kem_768_public);
  auto x25519_sealed = seal_content_kem_private(master, pair->x25519.secret_key);
  if (!x25519_sealed) return common::make_unexpected(std::move(x25519_sealed).error());
  // For ML-KEM the seed is sealed, not an expanded private key: the whole key pair can be derived
  // from the seed again.
  auto ml_kem_sealed = seal_content_kem_private(master, pair->ml_kem_768_seed);
  if (!ml_kem_sealed) return common::make_unexpected(std::move(ml_kem_sealed).error());
  candidate.x25519_sealed = std::move(*x25519_sealed);
  candidate.ml_kem_768_sealed = std::move(*ml_kem_sealed);
  return candidate;
}

// A failed statement of a load-or-initialise: SQLite's text names the
// operation, PostgreSQL's the statement ("content-master insert").
template <class T>
ContentKeyResult<T> statement_failed(const db::Db& db, std::string_view operation, std::string_view statement,
                                     const db::DbError& error) {
  const std::string_view step = db.dialect() == db::SqlDialect::sqlite ? operation : statement;
  return fail<T>(fmt::format("{}: {}", step, error.message()));
}

constexpr std::string_view kMasterOperation = "load_or_init_content_master";
constexpr std::string_view kKemOperation = "load_or_init_content_kem_identity";

// Inserts the candidate row unless one is there, then reads the stored one:
// the first writer wins, in any number of processes sharing the database.
ContentKeyResult<std::optional<std::string>> stored_master(db::Db& db, const std::string& candidate) {
  using Stored = std::optional<std::string>;
  db::SqlValues values;
  values.text(candidate);
  // The number of inserted rows is not looked at, because the select that follows gives the right
  // answer either way. The order matters: selecting first would find nothing in a new database.
  if (auto inserted = db.execute(kInsertMaster, values); !inserted)
    return statement_failed<Stored>(db, kMasterOperation, "content-master insert", inserted.error());
  // A NULL column is passed on as an empty optional, leaving the verdict to
  // read_stored_content_master.
  auto selected = db.query_one<Stored>(kSelectMaster, db::SqlValues(),
                                       [](db::DbRow& row) { return row.optional_text("master_key_b64"); });
  if (!selected) return statement_failed<Stored>(db, kMasterOperation, "content-master select", selected.error());
  return std::move(*selected);
}

ContentKeyResult<ContentKemPublicKeys> stored_kem_identity(db::Db& db, const KemCandidate& candidate) {
  // The values fill $1 to $4 in this order and must match the columns of kInsertKem. All four are
  // text, so the database would not notice a swap.
  db::SqlValues values;
  values.text(candidate.publics.x25519_b64);
  values.text(candidate.publics.ml_kem_768_b64);
  values.text(candidate.x25519_sealed);
  values.text(candidate.ml_kem_768_sealed);
  if (auto inserted = db.execute(kInsertKem, values); !inserted)
    return statement_failed<ContentKemPublicKeys>(db, kKemOperation, "content-kem-identity insert", inserted.error());
  auto selected = db.query_one<ContentKemPublicKeys>(
      kSelectKem, db::SqlValues(), [](db::DbRow& row) -> db::DbResult<ContentKemPublicKeys> {
        auto x25519 = row.text("content_x25519_pubkey_b64");
        if (!x25519) return common::make_unexpected(std::move(x25519).error());
        auto ml_kem = row.text("content_ml_kem_768_pubkey_b64");
        if (!ml_kem) return common::make_unexpected(std::move(ml_kem).error());
        return ContentKemPublicKeys{std::move(*x25519), std::move(*ml_kem)};
      });
  if (!selected)
    return statement_failed<ContentKemPublicKeys>(db, kKemOperation, "content-kem-identity select", selected.error());
  return std::move(*selected);
}

common::Task<ContentKeyResult<ContentMasterKey>> load_or_init_master(std::shared_ptr<db::DbLane> lane,
                                                                     ContentKeyEncryptionKey kek) {
  // Made on every call, even when a row exists and the candidate will be discarded. In exchange,
  // checking for the row and creating it is a single insert, with no gap for another process to
  // slip into.
  auto candidate = master_candidate(kek);
  if (!candidate) co_return common::make_unexpected(std::move(candidate).error());
  // Only the wrapped text is captured, so the plain master does not travel to the lane.
  auto body = [stored = candidate->stored](db::Db& db) { return stored_master(db, stored); };
  auto found = co_await lane->run(std::move(body), lane_unavailable);
  if (!found) co_return common::make_unexpected(std::move(found).error());
  // Reads the key from the stored text and not from the candidate, because another process may
  // have inserted first. Returning the candidate would then hand out a master that the database
  // does not hold.
  co_return read_stored_content_master(kek, *found);
}

common::Task<ContentKeyResult<ContentKemPublicKeys>> load_or_init_kem_identity(std::shared_ptr<db::DbLane> lane,
                                                                               ContentMasterKey master) {
  auto candidate = kem_candidate(master);
  if (!candidate) co_return common::make_unexpected(std::move(candidate).error());
  // The body owns the row values, since it runs on the lane. What comes back are the stored public
  // keys, which differ from the candidate's when a row was already there.
  auto body = [row = std::move(*candidate)](db::Db& db) { return stored_kem_identity(db, row); };
  co_return co_await lane->run(std::move(body), lane_unavailable);
}

}  // namespace content_key_rows

ContentSecret::ContentSecret(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Wipes the private parts when a pair goes out of scope; the public halves need no such care. An
// ordinary fill could be dropped by the compiler, as nothing reads the memory afterwards.
ContentKemKeypair::~ContentKemKeypair() {
  crypto::secure_wipe(x25519.secret_key);
  crypto::secure_wipe(ml_kem_768_seed);
}

ContentKeyResult<ContentKemKeypair> generate_content_kem_keypair() {
  ContentKemKeypair pair;
  pair.x25519 = crypto::x25519_generate();
  auto seed = crypto::random_bytes(crypto::mlkem768::kSeedSize);
  if (!seed)
    return content_key_rows::fail<ContentKemKeypair>(
        fmt::format("content-kem ml-kem keygen: {}", seed.error().message()));
  // The seed now exists twice: this guard clears the drawn buffer, and the pair's destructor
  // clears the copy made on the next line.
  const crypto::WipeOnExit wipe(*seed);
  std::copy(seed->begin(), seed->end(), pair.ml_kem_768_seed.begin());
  // The public key follows from the seed alone, so the seed is all that has to be kept private for
  // this half.
  auto encapsulation_key = crypto::mlkem768::keygen_from_seed(pair.ml_kem_768_seed);
  if (!encapsulation_key)
    return content_key_rows::fail<ContentKemKeypair>("content-kem ml-kem keygen: the seed does not expand");
  pair.ml_kem_768_public = *encapsulation_key;
  return pair;
}

// Seals with empty associated data, unlike wrap_content_master, so opening such a value takes the
// same master and empty associated data.
ContentKeyResult<std::string> seal_content_kem_private(const ContentMasterKey& master,
                                                       std::span<const std::uint8_t> private_key) {
  return content_key_rows::seal(master, {}, private_key, "content-kem seal nonce", "content-kem seal");
}

// The context string is authenticated along with the key, so a value sealed under the same key for
// another purpose does not open as a master. read_stored_content_master passes the same constant;
// changing it would make existing rows unreadable.
ContentKeyResult<std::string> wrap_content_master(const ContentKeyEncryptionKey& kek, const ContentMasterKey& master) {
  return content_key_rows::seal(kek.key, content_key_rows::text_bytes(kContentMasterWrapContext), master.bytes(),
                                "content-master wrap nonce", "content-master wrap");
}

ContentKeyResult<ContentMasterKey> read_stored_content_master(const ContentKeyEncryptionKey& kek,
                                                              const std::optional<std::string>& stored) {
  auto decoded = common::base64_decode(stored.value_or(""));
  if (!decoded) return content_key_rows::fail<ContentMasterKey>(fmt::format("content-master b64: {}", decoded.error()));
  // The decoded bytes may be the plain master itself, so they are wiped whichever way the function
  // returns.
  const crypto::WipeOnExit wipe_decoded(*decoded);
  // The length tells the two stored forms apart: a wrapped master is 32 + 28 = 60 bytes, a bare
  // one is 32. Any other length, such as 48, is refused below.
  if (decoded->size() == ContentSecret::kSize + content_key_rows::kSealedOverhead) {
    const std::span<const std::uint8_t> whole(*decoded);
    auto opened = crypto::aes256gcm_decrypt(kek.key.bytes(), whole.first(crypto::kAes256GcmNonceSize),
                                            content_key_rows::text_bytes(kContentMasterWrapContext),
                                            whole.subspan(crypto::kAes256GcmNonceSize));
    if (!opened) {
      // AES-GCM reports the same failure for a wrong key and for altered data. Naming the key file
      // shows the operator which key was tried.
      return content_key_rows::fail<ContentMasterKey>(
          fmt::format("content-master unwrap with key file {}: {}", kek.file, opened.error().message()));
    }
    const crypto::WipeOnExit wipe_opened(*opened);
    if (opened->size() != ContentSecret::kSize)
      return content_key_rows::fail<ContentMasterKey>(
          fmt::format("content-master is {} bytes, expected 32", opened->size()));
    return ContentMasterKey(std::span<const std::uint8_t, ContentSecret::kSize>(*opened));
  }
  if (decoded->size() != ContentSecret::kSize)
    return content_key_rows::fail<ContentMasterKey>(
        fmt::format("content-master is {} bytes, expected 32", decoded->size()));
  // Reached only with exactly 32 bytes, which are taken as the key itself. The key-encryption key
  // is not used on this path, except that its file is named in the log.
  VLOG_WARN(content_key_rows::kContentKeysLogTarget, {{"key_file", kek.file}},
            "content-master row holds the master key unwrapped; anyone who can read the database can read it");
  return ContentMasterKey(std::span<const std::uint8_t, ContentSecret::kSize>(*decoded));
}

ContentKeyStore::ContentKeyStore(std::shared_ptr<db::DbLane> lane) : lane_(std::move(lane)) {}

common::Task<ContentKeyResult<ContentMasterKey>> ContentKeyStore::load_or_init_content_master(
    ContentKeyEncryptionKey kek) const {
  // The task gets its own share of the lane, so it does not depend on this store object staying
  // alive.
  return content_key_rows::load_or_init_master(lane_, std::move(kek));
}

common::Task<ContentKeyResult<ContentKemPublicKeys>> ContentKeyStore::load_or_init_content_kem_identity(
    ContentMasterKey master) const {
  return content_key_rows::load_or_init_kem_identity(lane_, std::move(master));
}

}  // namespace daskor::store
