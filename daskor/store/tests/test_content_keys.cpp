// Load-or-initialise of the content master key and of the content key pair,
// on a SQLite file and on a PostgreSQL database (a clone of the migrated
// template), each opened as many times as a case needs: a second open stands
// for a restart or for another process sharing the database.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "crypto/aead.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/primitives.hpp"
#include "daskor/store/content_keys/content_keys.hpp"
#include "daskor/store/store.hpp"
#include "pg_test_support.hpp"
#include "postgres/postgres_backend.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "store_test_support.hpp"

namespace content_keys_test {

using daskor::db::PgConnection;
using daskor::db::SqliteBackend;
using daskor::db::SqliteConnection;
using daskor::db::SqliteResult;
using daskor::db::SqliteRow;
using daskor::store::ContentKemPublicKeys;
using daskor::store::ContentKeyEncryptionKey;
using daskor::store::ContentKeyResult;
using daskor::store::ContentMasterKey;
using daskor::store::ContentSecret;

// A key of 32 equal bytes: the same fill gives the same key again, another fill a different one.
ContentSecret secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return ContentSecret(bytes);
}

// The key comes from `fill`; the path is a label that shows up in unwrap errors, and no test
// creates such a file.
ContentKeyEncryptionKey kek_of(std::uint8_t fill, std::string file = "/keys/content.kek") {
  return {secret_of(fill), std::move(file)};
}

std::vector<std::uint8_t> decode(const std::string& b64) {
  auto bytes = common::base64_decode(b64);
  // Non-fatal, since a fatal assertion cannot be used in a function that returns a value. Bad
  // input yields an empty vector, which the callers' size checks then catch.
  EXPECT_TRUE(bytes.has_value()) << b64;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The private key a sealed column holds, opened under `master`.
std::vector<std::uint8_t> open_sealed(const ContentMasterKey& master, const std::string& sealed_b64) {
  const auto sealed = decode(sealed_b64);
  // Guards the split below: taking more bytes from a span than it holds is undefined behaviour.
  if (sealed.size() < crypto::kAes256GcmNonceSize) return {};
  // A sealed value is the nonce, then the ciphertext with its tag. The empty argument in the call
  // is the additional data: private keys are sealed without any.
  const std::span<const std::uint8_t> whole(sealed);
  auto opened = crypto::aes256gcm_decrypt(master.bytes(), whole.first(crypto::kAes256GcmNonceSize), {},
                                          whole.subspan(crypto::kAes256GcmNonceSize));
  EXPECT_TRUE(opened.has_value());
  return opened ? *opened : std::vector<std::uint8_t>{};
}

// One database, opened by as many backends as a case asks for.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The two operations of one opened backend. `kem` needs the key that `master` returned, which
  // sets the order of calls. The functions also use the KeyStore that made them, so a Handle must
  // not outlive it.
  struct Handle {
    std::function<ContentKeyResult<ContentMasterKey>(const ContentKeyEncryptionKey&)> master;
    std::function<ContentKeyResult<ContentKemPublicKeys>(const ContentMasterKey&)> kem;
  };
  virtual Handle open() = 0;
  // A statement run outside the backends; table names in the PostgreSQL
  // form "vistrel.x" lose the schema on SQLite.
  virtual void exec(const std::string& sql) = 0;
  // The first column of the first row, NULL as nullopt.
  virtual std::optional<std::string> text(const std::string& sql) = 0;

  // Returned as text, so tests compare with "1" on both backends.
  std::string count(const std::string& table) { return text("SELECT count(*) FROM " + table).value_or(""); }
};

std::string sqlite_form(std::string sql) {
  // Removes the eight characters of "vistrel." wherever they occur, so "DELETE FROM
  // vistrel.federation_content_master" becomes "DELETE FROM federation_content_master". Each pass
  // shortens the string, so the loop ends.
  for (std::size_t at; (at = sql.find("vistrel.")) != std::string::npos;) sql.erase(at, 8);
  return sql;
}

class SqliteKeyStore final : public KeyStore {
 public:
  explicit SqliteKeyStore(std::shared_ptr<common::Runtime> runtime)
      : runtime_(std::move(runtime)), dsn_("sqlite:///" + dir_.file("keys.db")) {
    // Opened at once, so that exec and text have a migrated file to work on even before a test
    // calls open().
    first_ = open_backend();
  }

  Handle open() override {
    // The first open() hands out the backend made in the constructor, and each later one opens the
    // same file again. Two calls therefore give two independent backends, as a restart or a second
    // process would.
    auto backend = opened_.empty() ? first_ : open_backend();
    opened_.push_back(backend);
    // The functions share ownership of the backend but hold the store by plain pointer, for its
    // runtime.
    return {[this, backend](const ContentKeyEncryptionKey& kek) {
              return runtime_->block_on(daskor::store::Store(backend).content_keys().load_or_init_content_master(kek));
            },
            [this, backend](const ContentMasterKey& master) {
              return runtime_->block_on(
                  daskor::store::Store(backend).content_keys().load_or_init_content_kem_identity(master));
            }};
  }
  void exec(const std::string& sql) override {
    auto done =
        runtime_->block_on(first_->run([sql = sqlite_form(sql)](SqliteConnection& c) { return c.execute_batch(sql); }));
    // A fatal assertion leaves this function but not the test that called it, so the test goes on
    // with the failure recorded.
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  std::optional<std::string> text(const std::string& sql) override {
    auto value = runtime_->block_on(first_->run([sql = sqlite_form(sql)](SqliteConnection& c) {
      return c.query_one(sql, {}, [](const SqliteRow& r) -> SqliteResult<std::optional<std::string>> {
        // count(*) comes back as an integer and is written out in decimal to match the PostgreSQL
        // variant. Other values are read as text, with NULL as an empty optional.
        if (r.type_word(0) == "Integer") {
          auto n = r.int64(0);
          if (!n) return common::make_unexpected(n.error());
          return std::optional<std::string>(std::to_string(*n));
        }
        return r.optional_text(0);
      });
    }));
    // A failed query is recorded and then looks like NULL to the caller.
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::nullopt;
  }

 private:
  std::shared_ptr<SqliteBackend> open_backend() {
    auto opened = SqliteBackend::open(runtime_, dsn_, false);
    if (!opened) throw std::runtime_error(opened.error().message());
    return *opened;
  }
  std::shared_ptr<common::Runtime> runtime_;
  store_test::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<SqliteBackend> first_;
  std::vector<std::shared_ptr<SqliteBackend>> opened_;
};

class PostgresKeyStore final : public KeyStore {
 public:
  // The members are declared in the order they depend on each other: the admin session needs the
  // database to connect to.
  explicit PostgresKeyStore(std::shared_ptr<common::Runtime> runtime)
      : runtime_(std::move(runtime)), db_(pg_test::Database::migrated()), admin_(db_.connect()) {}
  ~PostgresKeyStore() override {
    // Closes every pool before the admin session and the database are destroyed.
    for (auto& backend : opened_) backend->close();
  }

  Handle open() override {
    // Every call opens a new pool, the first one included; the admin session stays apart from all
    // of them.
    auto opened = runtime_->block_on(daskor::db::open_postgres_backend(runtime_, db_.dsn()));
    if (!opened) throw std::runtime_error(opened.error().message());
    auto backend = *opened;
    opened_.push_back(backend);
    return {[this, backend](const ContentKeyEncryptionKey& kek) {
              return runtime_->block_on(daskor::store::Store(backend).content_keys().load_or_init_content_master(kek));
            },
            [this, backend](const ContentMasterKey& master) {
              return runtime_->block_on(
                  daskor::store::Store(backend).content_keys().load_or_init_content_kem_identity(master));
            }};
  }
  void exec(const std::string& sql) override {
    auto done = admin_.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  std::optional<std::string> text(const std::string& sql) override {
    auto result = admin_.query_one(sql);
    EXPECT_TRUE(result.has_value()) << sql;
    if (!result) return std::nullopt;
    auto value = result->row(0).optional_text(0);
    return value ? *value : std::nullopt;
  }

 private:
  std::shared_ptr<common::Runtime> runtime_;
  pg_test::Database db_;
  PgConnection admin_;
  std::vector<std::shared_ptr<daskor::db::PostgresBackend>> opened_;
};

class ContentKeys : public ::testing::TestWithParam<std::string> {
 protected:
  // One runtime for the whole suite. GoogleTest deletes each fixture, and with it the store,
  // before the suite is torn down, so no backend is left when the runtime shuts down.
  static void SetUpTestSuite() { runtime_ = common::Runtime::create({.worker_threads = 2, .blocking_threads = 4}); }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }
  void SetUp() override {
    if (GetParam() == "postgres") {
      // Placed before the store, whose constructor needs a reachable server.
      VISTREL_SKIP_WITHOUT_PG();
      store_ = std::make_unique<PostgresKeyStore>(runtime_);
    } else {
      store_ = std::make_unique<SqliteKeyStore>(runtime_);
    }
  }

  // Puts a master row of the test's own in place.
  void store_master_text(const std::string& value_sql) {
    // `value_sql` is pasted in as an SQL expression, so the caller supplies the quotes and can
    // also pass NULL. The row takes id 0, the one the store reads, so any existing master row has
    // to be deleted first.
    store_->exec(
        "INSERT INTO vistrel.federation_content_master (id, key_kind, master_key_b64, descriptor) "
        "VALUES (0, 'software', " +
        value_sql + ", 'test')");
  }

  static std::shared_ptr<common::Runtime> runtime_;
  std::unique_ptr<KeyStore> store_;
};

std::shared_ptr<common::Runtime> ContentKeys::runtime_;

// The first call creates the row; the later ones have to read it, through the same backend and
// through a new one.
TEST_P(ContentKeys, FirstCallStoresTheMasterAndLaterCallsAndRestartsReturnIt) {
  const auto kek = kek_of(7);
  auto first_open = store_->open();
  auto first = first_open.master(kek);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(store_->count("vistrel.federation_content_master"), "1");
  EXPECT_EQ(store_->text("SELECT key_kind || '|' || descriptor FROM vistrel.federation_content_master WHERE id = 0"),
            "software|software content-at-rest master (no hardware seed wired)");

  // Stored wrapped: neither the bare key nor anything that opens without the key file.
  const auto stored = *store_->text("SELECT master_key_b64 FROM vistrel.federation_content_master");
  EXPECT_NE(stored, common::base64_encode(first->bytes()));
  // Nonce, key and tag: 12 + 32 + 16 = 60 bytes.
  EXPECT_EQ(decode(stored).size(), 12u + 32u + 16u);

  auto again = first_open.master(kek);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *first);
  // first_open already took the first backend, so this is a new one that has seen no key: an equal
  // result must come from the stored row.
  auto after_restart = store_->open().master(kek);
  ASSERT_TRUE(after_restart.has_value());
  EXPECT_TRUE(*after_restart == *first);
  EXPECT_EQ(store_->count("vistrel.federation_content_master"), "1");
}

TEST_P(ContentKeys, AnotherKeyFileCannotUnwrapTheMasterAndSaysWhichFileItUsed) {
  auto handle = store_->open();
  ASSERT_TRUE(handle.master(kek_of(1)).has_value());
  // A second path beside the second key, so the message shows that it names the file of this call
  // and not the one that wrapped the key.
  auto other = handle.master(kek_of(2, "/elsewhere/other.kek"));
  ASSERT_FALSE(other.has_value());
  // AES-GCM authenticates what it opens, so a wrong key gives an error and not 32 bytes of garbage
  // that would pass as a master key.
  EXPECT_EQ(other.error().kind(), "blob_backend");
  EXPECT_EQ(other.error().message(),
            "backend: content-master unwrap with key file /elsewhere/other.kek: AES-256-GCM decrypt failed: "
            "AES-256-GCM open failed (tag mismatch or malformed ciphertext)");
}

struct StoredMasterCase {
  std::string name;
  std::string value_sql;  // the master_key_b64 put in place
  std::string error;      // "" when the load must succeed
};

TEST_P(ContentKeys, StoredMasterForms) {
  const std::vector<std::uint8_t> bare(32, 0x5a);
  // The decoded length decides how a value is read: 32 bytes are taken as a bare key, 60 bytes as
  // a wrapped one, and the other lengths tried here are refused with their size. NULL counts as 0
  // bytes. In "not*base64" the offending character is '*', code 42, at offset 3 counting from
  // zero.
  const std::vector<StoredMasterCase> cases = {
      {"bare 32 bytes, written before keys were wrapped", fmt::format("'{}'", common::base64_encode(bare)), ""},
      {"31 bytes", fmt::format("'{}'", common::base64_encode(std::vector<std::uint8_t>(31, 1))),
       "backend: content-master is 31 bytes, expected 32"},
      {"NULL", "NULL", "backend: content-master is 0 bytes, expected 32"},
      {"not base64", "'not*base64'", "backend: content-master b64: Invalid symbol 42, offset 3."},
      {"60 bytes that are no wrap of ours",
       fmt::format("'{}'", common::base64_encode(std::vector<std::uint8_t>(60, 9))),
       "backend: content-master unwrap with key file /keys/content.kek: AES-256-GCM decrypt failed: AES-256-GCM open "
       "failed (tag mismatch or malformed ciphertext)"},
  };
  auto handle = store_->open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store, and the table still holds the row of the case before.
    store_->exec("DELETE FROM vistrel.federation_content_master");
    store_master_text(c.value_sql);
    auto loaded = handle.master(kek_of(3));
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      // The bare key comes back unchanged, although the key file passed in had no part in storing
      // it.
      EXPECT_TRUE(std::equal(bare.begin(), bare.end(), loaded->bytes().begin()));
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message(), c.error);
    }
    // A refused row is left as it was: nothing replaces it.
    EXPECT_EQ(store_->count("vistrel.federation_content_master"), "1");
  }
}

TEST_P(ContentKeys, KeyPairIsMintedOnceAndItsPrivateHalvesAreSealedUnderTheMaster) {
  auto handle = store_->open();
  auto master = handle.master(kek_of(4));
  ASSERT_TRUE(master.has_value());
  auto publics = handle.kem(*master);
  ASSERT_TRUE(publics.has_value()) << publics.error().message();
  // These are the fixed public key sizes of X25519 and ML-KEM-768.
  EXPECT_EQ(decode(publics->x25519_b64).size(), 32u);
  EXPECT_EQ(decode(publics->ml_kem_768_b64).size(), 1184u);
  EXPECT_EQ(store_->text("SELECT key_kind FROM vistrel.federation_content_kem_identity WHERE id = 0"), "software");

  // The sealed halves open under the master to the private keys of the
  // stored public keys, and are not those keys in the clear.
  const auto x25519_sealed = *store_->text(
      "SELECT content_x25519_privkey_sealed_b64 FROM "
      "vistrel.federation_content_kem_identity");
  const auto ml_kem_sealed = *store_->text(
      "SELECT content_ml_kem_768_privkey_sealed_b64 FROM "
      "vistrel.federation_content_kem_identity");
  // Nonce and tag add 28 bytes: 32 + 28 = 60 for the X25519 key and 64 + 28 = 92 for ML-KEM. The
  // second column therefore holds the 64-byte seed, not the much longer expanded private key.
  EXPECT_EQ(decode(x25519_sealed).size(), 60u);
  EXPECT_EQ(decode(ml_kem_sealed).size(), 92u);
  const auto x25519_private = open_sealed(*master, x25519_sealed);
  const auto ml_kem_seed = open_sealed(*master, ml_kem_sealed);
  // Fatal, because the conversion to a span of exactly 32 bytes below is undefined for any other
  // length.
  ASSERT_EQ(x25519_private.size(), 32u);
  ASSERT_EQ(ml_kem_seed.size(), 64u);
  EXPECT_NE(x25519_sealed, common::base64_encode(x25519_private));
  EXPECT_NE(ml_kem_sealed, common::base64_encode(ml_kem_seed));
  EXPECT_EQ(common::base64_encode(crypto::x25519_public_key(std::span<const std::uint8_t, 32>(x25519_private))),
            publics->x25519_b64);
  // Key generation from a seed is deterministic, so the stored seed must lead back to the same
  // public key.
  auto expanded = crypto::mlkem768::keygen_from_seed(ml_kem_seed);
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(common::base64_encode(*expanded), publics->ml_kem_768_b64);

  // A new backend must return the stored pair. A second minting would give other public keys.
  auto again = store_->open().kem(*master);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *publics);
  EXPECT_EQ(store_->count("vistrel.federation_content_kem_identity"), "1");
}

// A statement that fails names the operation on SQLite, the statement on
// PostgreSQL, before the database's own words.
TEST_P(ContentKeys, AFailedStatementNamesWhatFailed) {
  const bool sqlite = GetParam() == "sqlite";
  auto handle = store_->open();
  // Fetched while both tables still exist, because the key pair cannot be asked for without a
  // master.
  auto master = handle.master(kek_of(9));
  ASSERT_TRUE(master.has_value()) << master.error().message();
  store_->exec("DROP TABLE vistrel.federation_content_kem_identity");
  auto publics = handle.kem(*master);
  ASSERT_FALSE(publics.has_value());
  EXPECT_TRUE(publics.error().message().starts_with(sqlite ? "backend: load_or_init_content_kem_identity: "
                                                           : "backend: content-kem-identity insert: "))
      << publics.error().message();
  store_->exec("DROP TABLE vistrel.federation_content_master");
  // This handle has returned the master before, so the failure also shows that it goes to the
  // database each time and does not answer from memory.
  auto again = handle.master(kek_of(9));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with(sqlite ? "backend: load_or_init_content_master: "
                                                         : "backend: content-master insert: "))
      << again.error().message();
}

TEST_P(ContentKeys, RacingFirstCallsEndWithOneRowOfEachAndTheSameKeys) {
  // Two opens of one database stand for two processes; each thread runs the
  // whole road (master, then the key pair) at the same moment.
  constexpr int kRounds = 5;
  // Two threads may miss each other in a single round; repeating it gives them more chances to
  // collide.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Both tables are emptied together: a key pair left over from the last round would be sealed
    // under a master that no longer exists.
    store_->exec(
        "DELETE FROM vistrel.federation_content_kem_identity; "
        "DELETE FROM vistrel.federation_content_master");
    auto a = store_->open();
    auto b = store_->open();
    const auto kek = kek_of(5);
    // Starts empty and is filled step by step, so a thread that fails leaves a gap for the test
    // thread to assert on after the join.
    struct Outcome {
      std::optional<ContentMasterKey> master;
      std::optional<ContentKemPublicKeys> publics;
    };
    Outcome outcome_a, outcome_b;
    auto road = [&kek](KeyStore::Handle& handle, Outcome& out) {
      auto master = handle.master(kek);
      if (!master) return;
      out.master = *master;
      auto publics = handle.kem(*master);
      if (publics) out.publics = *publics;
    };
    // std::thread copies its arguments; std::ref makes the threads write into the outcomes
    // declared above.
    std::thread first(road, std::ref(a), std::ref(outcome_a));
    std::thread second(road, std::ref(b), std::ref(outcome_b));
    // Both joins must come before the outcomes are read, since nothing else synchronises the
    // threads.
    first.join();
    second.join();
    ASSERT_TRUE(outcome_a.master && outcome_b.master && outcome_a.publics && outcome_b.publics);
    EXPECT_TRUE(*outcome_a.master == *outcome_b.master);
    EXPECT_EQ(*outcome_a.publics, *outcome_b.publics);
    EXPECT_EQ(store_->count("vistrel.federation_content_master"), "1");
    EXPECT_EQ(store_->count("vistrel.federation_content_kem_identity"), "1");
    // The stored pair is sealed under the master both callers returned.
    const auto sealed = *store_->text(
        "SELECT content_x25519_privkey_sealed_b64 FROM "
        "vistrel.federation_content_kem_identity");
    // If the pair had been sealed under the key of a caller that lost the race for the master row,
    // it would not open here.
    const auto x25519_private = open_sealed(*outcome_a.master, sealed);
    ASSERT_EQ(x25519_private.size(), 32u);
    EXPECT_EQ(common::base64_encode(crypto::x25519_public_key(std::span<const std::uint8_t, 32>(x25519_private))),
              outcome_a.publics->x25519_b64);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ContentKeys, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

TEST(ContentKeySealing, FreshNoncesMakeEverySealDifferent) {
  const auto master = secret_of(6);
  const std::vector<std::uint8_t> key(32, 1);
  auto one = daskor::store::seal_content_kem_private(master, key);
  auto two = daskor::store::seal_content_kem_private(master, key);
  ASSERT_TRUE(one && two);
  // Key and content are the same in both calls, so the difference comes from the nonce.
  EXPECT_NE(*one, *two);
  EXPECT_EQ(open_sealed(master, *one), key);
  // A master wrap is bound to its purpose: it does not open as a seal.
  auto wrapped = daskor::store::wrap_content_master(ContentKeyEncryptionKey{master, "f"}, secret_of(8));
  ASSERT_TRUE(wrapped.has_value());
  const auto bytes = decode(*wrapped);
  const std::span<const std::uint8_t> whole(bytes);
  // The key is the one that made the wrap and the bytes are split as in open_sealed, again with
  // empty additional data. The decryption is called directly because open_sealed would record the
  // failure expected here as a test failure.
  EXPECT_FALSE(crypto::aes256gcm_decrypt(master.bytes(), whole.first(12), {}, whole.subspan(12)).has_value());
}

}  // namespace content_keys_test
