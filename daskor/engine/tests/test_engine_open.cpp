// Building the engine cell and the process slot around it, on SQLite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "daskor/db/migration.hpp"
#include "daskor/engine/engine_slot.hpp"
#include "daskor/engine/federation_key_registration.hpp"
#include "engine_backend.hpp"
#include "engine_test_support.hpp"

namespace engine_open_test {

using common::log::Level;
using daskor::engine::EngineCell;
using daskor::engine::EngineConfig;
using daskor::engine::EngineOpenError;
using daskor::engine::EngineSlot;
using daskor::engine::open_engine;
using daskor::store::BackendKind;
using engine_test::quiet_seams;
using engine_test::sqlite_config;
using engine_test::TempDir;

// Taken from the embedded migrations themselves, so the expected counts below follow when a
// migration is added.
std::size_t embedded_sqlite_count() { return daskor::db::migrations_sqlite().migrations().size(); }

// Each test gets its own folder and its own seams, which it may change without touching another
// test.
class EngineOpen : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay below dir_: members are initialised in the order they are declared, and quiet_seams
  // needs the finished folder.
  daskor::engine::EngineSeams seams_ = quiet_seams(dir_);
};

// Three spellings of one in-memory database. Each pass applies the full set of migrations, which
// shows that no pass finds the database of the one before.
TEST_F(EngineOpen, InMemoryFormsOpenAFreshMigratedDatabase) {
  for (const char* dsn : {"sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"}) {
    auto cell = open_engine(sqlite_config(dsn), seams_);
    ASSERT_TRUE(cell) << dsn << ": " << cell.error().message();
    EXPECT_EQ((*cell)->backend().kind(), BackendKind::Sqlite);
    EXPECT_TRUE((*cell)->backend().in_memory()) << dsn;
    EXPECT_EQ((*cell)->backend().opened_migrations().applied_count, embedded_sqlite_count());
    EXPECT_FALSE((*cell)->closed());
    EXPECT_EQ((*cell)->pid(), ::getpid());
    EXPECT_EQ((*cell)->signing_key_id(), "deploy-key");
    EXPECT_EQ((*cell)->platform_signer()->alias(), "deploy-key");
    // The configuration names no local key, so there is no local signer and the platform signer
    // stands alone.
    EXPECT_EQ((*cell)->local_signer(), nullptr);
    EXPECT_EQ((*cell)->scrubber(), daskor::scrub::null_scrubber());
  }
}

// The first cell lives in an inner block, so it is gone before the second open and the count of 0
// comes from what the file holds.
TEST_F(EngineOpen, FileIsMigratedOnceAndReopenedAsItIs) {
  const std::string dsn = "sqlite:///" + dir_.file("x.db");
  {
    auto cell = open_engine(sqlite_config(dsn), seams_);
    ASSERT_TRUE(cell) << cell.error().message();
    EXPECT_FALSE((*cell)->backend().in_memory());
    EXPECT_EQ((*cell)->backend().opened_migrations().applied_count, embedded_sqlite_count());
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.file("x.db")));
  auto again = open_engine(sqlite_config(dsn), seams_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->backend().opened_migrations().applied_count, 0u);
  // With nothing applied the list of versions is an empty text.
  EXPECT_EQ((*again)->backend().opened_migrations().applied_versions, "");
}

// With a umask of 0 the system takes no permission bits away, so the modes seen below are those
// the engine itself asks for. Under a usual umask a file created too openly could still look
// private.
TEST_F(EngineOpen, FilesItCreatesArePrivateWhateverTheUmask) {
  // The umask belongs to the whole process. It is put back right after the open and before the
  // first ASSERT, since a failing ASSERT returns from the test and would leave the later tests
  // with a umask of 0.
  const mode_t previous = ::umask(0);
  // Neither data nor data/engine exists yet, so the open has to create both levels, and both are
  // checked.
  const auto folder = dir_.path() / "data" / "engine";
  auto seams = seams_;
  seams.bootstrap_lock_path = folder / "bootstrap.lock";
  const std::string db = (dir_.path() / "x.db").string();
  auto cell = open_engine(sqlite_config("sqlite:///" + db), seams);
  ::umask(previous);
  ASSERT_TRUE(cell) << cell.error().message();
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails,
  // info is still all zero, so the mode comparison fails as well.
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so one of
    // those set by mistake would show too.
    return info.st_mode & 07777;
  };
  // The cell must still be open here: SQLite removes the -wal and -shm files when the last
  // connection closes.
  for (const char* suffix : {"", "-wal", "-shm", "-open.lock"}) EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
  EXPECT_EQ(mode_of(dir_.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "bootstrap.lock"), 0600u);
}

TEST_F(EngineOpen, LogsTheSignerAndWhereItsKeyLives) {
  // The capture has to exist before the open, because the lines looked for are logged during it.
  common::log::ScopedCapture capture("info");
  auto cell = open_engine(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_TRUE(cell);
  EXPECT_TRUE(capture.contains(Level::Info, "daskor::ffi::python", "daskor: signer initialised"));
  // The test signer is an in-memory key, which the engine warns about.
  EXPECT_TRUE(capture.contains(Level::Warn, "daskor::ffi::python", "daskor: signer storage = IN-MEMORY ONLY."));
}

// One row of the failure table: the configuration to open with and the exact error it must give.
// An id or path left as {} is not set at all, which differs from an empty text.
struct OpenFailure {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string dsn;  // "{dir}" stands for the test's folder
  std::optional<std::string> local_key_id, local_key_path, local_pqc_key_id, local_pqc_key_path;
  // A view is enough because the rows fill it from string literals, which last as long as the
  // program.
  std::string_view kind;
  // May hold "{dir}" as well, since some messages quote the path.
  std::string message;
};

// Has no folder of its own: the table is built before a test runs, so the rows carry "{dir}" and
// the test body fills in the real path.
class EngineOpenFailures : public ::testing::TestWithParam<OpenFailure> {};

// Replaces each "{dir}", 5 characters long, with the folder's path. The search starts again from
// the front each time, so it ends only because the path put in does not itself contain "{dir}".
std::string in_dir(std::string text, const TempDir& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir.path().string());
  return text;
}

// Turns a row into a configuration, opens it and compares both the kind and the whole message, so
// a change of wording in the engine needs the same change in the table.
TEST_P(EngineOpenFailures, ReportTheirText) {
  const auto& c = GetParam();
  TempDir dir;
  EngineConfig config = sqlite_config(in_dir(c.dsn, dir));
  // Keeps an unset value unset. Turning it into an empty text would change the cases about pairs,
  // where what counts is which of the two was given.
  auto fill = [&](const std::optional<std::string>& v) {
    return v ? std::optional<std::string>(in_dir(*v, dir)) : std::nullopt;
  };
  config.local_key_id = fill(c.local_key_id);
  config.local_key_path = fill(c.local_key_path);
  config.local_pqc_key_id = fill(c.local_pqc_key_id);
  config.local_pqc_key_path = fill(c.local_pqc_key_path);
  auto cell = open_engine(config, quiet_seams(dir));
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().kind(), c.kind);
  EXPECT_EQ(cell.error().message(), in_dir(c.message, dir));
  // Had the query been taken as part of the name, a file such as "x.db?mode=ro" would now lie in
  // the folder. The check runs for every row, though only the row with a query can trip it.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find('?'), std::string::npos)
        << entry.path() << ": nothing named after the query";
}

// In the long case the dsn is 1 + 1048576 = 1048577 bytes. The message keeps the first 256 of
// them, the x and 255 times y, then an ellipsis and the full size, so a huge dsn does not make a
// huge error.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineOpenFailures,
    ::testing::Values(
        OpenFailure{"unknown_scheme",
                    "mysql://db",
                    {},
                    {},
                    {},
                    {},
                    "engine_unrecognized_dsn",
                    "unrecognized dsn scheme: mysql://db (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, "
                    "or `sqlite::memory:`)"},
        OpenFailure{"unknown_scheme_with_password",
                    "mysql://u:p@db",
                    {},
                    {},
                    {},
                    {},
                    "engine_unrecognized_dsn",
                    "unrecognized dsn scheme: mysql://u:[redacted]@db (expected `postgresql://…`, `postgres://…`, "
                    "`sqlite:///…`, or `sqlite::memory:`)"},
        OpenFailure{"unknown_scheme_a_megabyte_long",
                    "x" + std::string(1 << 20, 'y'),
                    {},
                    {},
                    {},
                    {},
                    "engine_unrecognized_dsn",
                    "unrecognized dsn scheme: x" + std::string(255, 'y') +
                        "… (1048577 bytes) (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
                        "`sqlite::memory:`)"},
        // Neither read as options nor taken as part of the file's name.
        OpenFailure{"sqlite_query_part",
                    "sqlite:///{dir}/x.db?mode=ro",
                    {},
                    {},
                    {},
                    {},
                    "engine_sqlite_dsn_query",
                    "sqlite dsn \"sqlite:///{dir}/x.db?mode=ro\" has a query part: its options are not supported; "
                    "name the database file alone (`sqlite:///path/to/file.db`)"},
        OpenFailure{"missing_directory",
                    "sqlite:///{dir}/no/such/dir/x.db",
                    {},
                    {},
                    {},
                    {},
                    "engine_backend_open",
                    "sqlite open: \"{dir}/no/such/dir/x.db\": unable to open database file"},
        OpenFailure{"key_id_without_path",
                    "sqlite::memory:",
                    "lk",
                    {},
                    {},
                    {},
                    "engine_local_key_unpaired",
                    "local_key_id and local_key_path must both be provided or both omitted"},
        OpenFailure{"path_without_key_id",
                    "sqlite::memory:",
                    {},
                    "{dir}/seed",
                    {},
                    {},
                    "engine_local_key_unpaired",
                    "local_key_id and local_key_path must both be provided or both omitted"},
        OpenFailure{"pqc_id_alone",
                    "sqlite::memory:",
                    {},
                    {},
                    "pqc",
                    {},
                    "engine_local_pqc_without_local_key",
                    "local_pqc_key_* requires local_key_id + local_key_path"},
        OpenFailure{"pqc_path_alone",
                    "sqlite::memory:",
                    {},
                    {},
                    {},
                    "{dir}/pqc",
                    "engine_local_pqc_without_local_key",
                    "local_pqc_key_* requires local_key_id + local_key_path"},
        OpenFailure{"missing_seed",
                    "sqlite::memory:",
                    "lk",
                    "{dir}/seed",
                    {},
                    {},
                    "local_signer_seed_unreadable",
                    "seed read ({dir}/seed): No such file or directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EngineOpen, OpensOfOneFreshFileTakeTurns) {
  // Separate cells, as separate processes would make them.
  const std::string dsn = "sqlite:///" + dir_.file("fresh.db");
  // Sized before the threads start and never grown. Each thread writes only the elements at its
  // own index, so no lock is needed, and the joins come before the first read.
  std::vector<std::shared_ptr<EngineCell>> cells(3);
  std::vector<std::string> failures(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cells.size(); ++i)
    threads.emplace_back([&, i] {
      // No slot is involved here, so the opens cannot share a cell and meet only at the file.
      auto cell = open_engine(sqlite_config(dsn), seams_);
      if (cell)
        cells[i] = *cell;
      else
        failures[i] = cell.error().message();
    });
  for (auto& t : threads) t.join();
  std::uint64_t applied = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    ASSERT_NE(cells[i], nullptr) << failures[i];
    // Which thread wins is left open, so only the sum is checked: with N migrations it is N + 0 +
    // 0. Two opens that both migrated would give more.
    applied += cells[i]->backend().opened_migrations().applied_count;
  }
  EXPECT_EQ(applied, embedded_sqlite_count()) << "one open migrated, the others found it done";
}

TEST_F(EngineOpen, OpenLockOfAnotherKindIsRefused) {
  const std::string db = dir_.file("x.db");
  // The link's target does not exist. An open that followed the link would create it, which is
  // what the last check of this test rules out.
  std::filesystem::create_symlink(dir_.file("elsewhere"), db + "-open.lock");
  auto cell = open_engine(sqlite_config("sqlite:///" + db), seams_);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().message(),
            "sqlite open lock: " + db + "-open.lock is a symbolic link; refusing to follow it");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("elsewhere")));
}

// A PQC id without a local key is refused, but only after the database has been opened. The second
// open finds 0 migrations to apply, so the failed one had already done them all and left them in
// the file.
TEST_F(EngineOpen, LocalKeyRefusalComesAfterTheDatabaseWasMigrated) {
  EngineConfig config = sqlite_config("sqlite:///" + dir_.file("x.db"));
  config.local_pqc_key_id = "pqc";
  auto cell = open_engine(config, seams_);
  ASSERT_FALSE(cell);
  auto reopened = open_engine(sqlite_config(config.dsn), seams_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->backend().opened_migrations().applied_count, 0u);
}

TEST_F(EngineOpen, SignerFailuresAreRetriedThenReported) {
  std::vector<std::chrono::milliseconds> sleeps;
  int attempts = 0;
  // Fails each time with the number of the attempt in its text, so the final message tells which
  // failure was reported.
  seams_.signer_factory = [&](const std::string&) -> keyring::KeyringResult<daskor::engine::SharedSigner> {
    ++attempts;
    return keyring::keyring_failure(keyring::KeyringError::StorageFailed{"disk " + std::to_string(attempts)});
  };
  // Records the pause instead of taking it, so the test does not wait for the retries.
  seams_.retry_sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  common::log::ScopedCapture capture("info");
  auto cell = open_engine(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().kind(), "signer_keyring");
  // The error of the last attempt is the one passed on: "disk 4", not "disk 1".
  EXPECT_EQ(cell.error().message(), "quelm-keyring: Storage failed: disk 4");
  EXPECT_EQ(attempts, 4);
  // Pauses lie only between attempts: 4 attempts make 3 pauses and 3 warnings, and the fourth
  // failure is returned instead of being followed by another pause.
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(capture.count(Level::Warn, "daskor::ffi::python"), 3u);
  EXPECT_FALSE(capture.contains(Level::Info, "daskor::ffi::python", "daskor: signer initialised"));
}

TEST_F(EngineOpen, SignerForKeyIdPrefersTheMatchingLocalIdentity) {
  // The seed must be on disk before the open, which reads it and fails when it is missing.
  engine_test::write_file(dir_.file("seed"), engine_test::seed_bytes());
  EngineConfig config = sqlite_config("sqlite::memory:");
  config.local_key_id = "local-1";
  config.local_key_path = dir_.file("seed");
  auto cell = open_engine(config, seams_);
  ASSERT_TRUE(cell) << cell.error().message();
  auto local = (*cell)->signer_for_key_id("local-1");
  // The cast tells the kinds of signer apart: the one handed out for the local id is the adapter
  // around the local signer, not the platform signer.
  EXPECT_NE(dynamic_cast<const daskor::engine::LocalSignerHardwareAdapter*>(local.get()), nullptr);
  EXPECT_EQ(local->alias(), "local-1");
  // The id has to match as a whole: "local-10" begins with "local-1" and still gets the platform
  // signer. An id that matches nothing falls back to the platform signer too, not to null.
  EXPECT_EQ((*cell)->signer_for_key_id("local-10"), (*cell)->platform_signer());
  EXPECT_EQ((*cell)->signer_for_key_id("deploy-key"), (*cell)->platform_signer());
}

// An engine opened with seed files other than those its own key row was
// registered with signs what nothing verifies: the open says so, and how to
// mend it; the row is left as it is. With its own seed files it says nothing.
TEST_F(EngineOpen, AnOwnKeyRowOfOtherKeysThanTheSeedFilesIsToldAtOpen) {
  const std::string dsn = "sqlite:///" + dir_.file("own.db");
  // Writes the seed file anew before each open. The database, the key id and the path stay the
  // same, so the seed's bytes are all that differs between the three opens.
  auto open_with = [&](std::vector<std::uint8_t> seed) {
    engine_test::write_file(dir_.file("seed"), seed);
    EngineConfig config = sqlite_config(dsn);
    config.local_key_id = "local-1";
    config.local_key_path = dir_.file("seed");
    return open_engine(config, seams_);
  };
  {
    auto cell = open_with(engine_test::seed_bytes());
    ASSERT_TRUE(cell) << cell.error().message();
    // Makes the row from the local signer of this very cell, so what is stored matches the first
    // seed.
    auto record = daskor::engine::local_key_record(*(*cell)->local_signer(), {"agent", "agent-1"});
    ASSERT_TRUE(record) << record.error().message();
    // The store call is a coroutine; block_on runs it on the cell's runtime and waits, so the row
    // is written before the cell is released.
    auto stored = (*cell)->runtime()->block_on(daskor::engine::store_key_record(*cell, *record));
    ASSERT_TRUE(stored) << stored.error().message();
    (*cell)->release_resources();
  }
  constexpr std::string_view kTold = "this engine's own key row does not hold the keys of its seed files";
  {
    common::log::ScopedCapture capture("warn");
    auto cell = open_with(engine_test::seed_bytes());
    ASSERT_TRUE(cell) << cell.error().message();
    EXPECT_FALSE(capture.contains(Level::Warn, "daskor::engine", kTold));
    (*cell)->release_resources();
  }
  common::log::ScopedCapture capture("warn");
  // A seed of other bytes under the same id: the stored row still holds the public key of the
  // first one.
  auto cell = open_with(std::vector<std::uint8_t>(32, 0x42));
  ASSERT_TRUE(cell) << cell.error().message();
  // An ASSERT, because the loop below checks only the events it finds and would pass without a
  // single match.
  ASSERT_TRUE(capture.contains(Level::Warn, "daskor::engine", kTold));
  for (const auto& e : capture.events()) {
    if (!e.message.starts_with(kTold)) continue;
    EXPECT_THAT(e.field("key_id"), ::testing::Pointee(std::string("local-1")));
    EXPECT_THAT(e.field("member"), ::testing::Pointee(std::string("pubkey_ed25519_base64")));
    EXPECT_THAT(e.message, ::testing::HasSubstr("register_federation_key(identity_type, identity_ref, replace=True)"));
  }
}

// The block ends right after the spawn, long before the 100 ms timer. The flag can be true
// afterwards only if dropping the cell waited for the task rather than cancelling it.
TEST_F(EngineOpen, TeardownFinishesRunningTasksFirst) {
  // Atomic because the task sets it on a thread of the runtime while the test reads it on its own.
  std::atomic<bool> finished{false};
  {
    auto cell = open_engine(sqlite_config("sqlite::memory:"), seams_);
    ASSERT_TRUE(cell);
    auto work = [&finished]() -> common::Task<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await timer.async_wait(boost::asio::use_awaitable);
      finished = true;
    };
    ASSERT_TRUE((*cell)->runtime()->spawn(work()));
  }
  EXPECT_TRUE(finished.load());
}

TEST_F(EngineOpen, ExitShutsDownEveryEngineRuntime) {
  auto cell = open_engine(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_TRUE(cell);
  // Held apart from the cell, so the same runtime can be asked before and after.
  auto runtime = (*cell)->runtime();
  EXPECT_TRUE(runtime->accepting());
  // Takes no argument: it reaches the runtime without being given the cell or its slot.
  daskor::engine::shut_down_engine_runtimes();
  EXPECT_FALSE(runtime->accepting());
}

class EngineSlotTest : public EngineOpen {
 protected:
  // A slot of the test's own, so no engine carries over between tests. As a member of the derived
  // class it is destroyed before the seams and the folder it was used with.
  EngineSlot slot_;
};

TEST_F(EngineSlotTest, SameFingerprintAttachesOtherIsRefused) {
  EngineConfig config = sqlite_config("sqlite::memory:");
  auto first = slot_.attach_or_open(config, seams_);
  ASSERT_TRUE(first);
  // Changes two settings outside the fingerprint. The slot compares fingerprints alone, so the
  // second call returns the live cell and the new values have no effect on it.
  config.pqc_sweep_on_init = false;
  config.local_pqc_key_path = "/ignored";  // not part of the fingerprint... but unpaired if it were read
  auto second = slot_.attach_or_open(config, seams_);
  ASSERT_TRUE(second) << "attaching reads nothing but the fingerprint";
  EXPECT_EQ(*first, *second);

  // Only the signing key id differs, which is enough for a refusal. The live cell stays in place.
  auto other = slot_.attach_or_open(sqlite_config("sqlite::memory:", "other-key"), seams_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), "engine_config_mismatch");
  EXPECT_EQ(other.error().message(),
            "Engine already constructed in this process with a different config (DSN / signing-key-id). A process "
            "hosts exactly one daskor engine — attach to the existing one, or close() it before constructing a "
            "differently-configured engine.");
  EXPECT_EQ(slot_.live(), *first);
}

// The caller gives up (Ctrl-C) while the construction runs: what it built
// is let go of, the slot stays empty, and the next construction opens.
TEST_F(EngineSlotTest, AnAbandonedConstructionInstallsNothing) {
  daskor::engine::OpenTicket ticket;
  auto seams = seams_;
  // Gives up from inside the signer factory, so the abandonment always falls in the middle of a
  // construction, with no second thread or timing needed. The original factory is kept as inner
  // and still called, so the signer itself does not fail and only the ticket can stop the open.
  seams.signer_factory = [&ticket, inner = seams_.signer_factory](const std::string& key_id) {
    // True means the construction could still be abandoned, because nothing had been installed
    // yet.
    EXPECT_TRUE(ticket.abandon());
    return inner(key_id);
  };
  auto abandoned = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams, &ticket);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind(), "engine_open_abandoned");
  EXPECT_EQ(slot_.live(), nullptr);

  daskor::engine::OpenTicket next;
  auto opened = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams_, &next);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(next.abandon()) << "once installed, the construction is no longer the caller's to abandon";
  EXPECT_EQ(slot_.live(), *opened);
}

TEST_F(EngineSlotTest, CloseEmptiesTheSlotAndANewConfigurationMayFollow) {
  auto first = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_TRUE(first);
  // A close that takes the cell out of the slot returns that cell; a second close of it succeeds
  // with null. A caller can thus tell whether its own call did the closing.
  auto released = slot_.close(*first, false);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, *first);
  EXPECT_TRUE((*first)->closed());
  EXPECT_EQ(slot_.live(), nullptr);
  EXPECT_EQ(slot_.current_runtime(), nullptr);

  auto again = slot_.close(*first, false);
  ASSERT_TRUE(again) << "closing twice is harmless";
  EXPECT_EQ(*again, nullptr);

  auto next = slot_.attach_or_open(sqlite_config("sqlite::memory:", "other-key"), seams_);
  ASSERT_TRUE(next);
  // The first cell is still held here, so its address cannot be used again and the comparison of
  // pointers is sound.
  EXPECT_NE(*next, *first);
  EXPECT_TRUE((*first)->closed()) << "old handles never become handles of the new engine";
  ASSERT_EQ(slot_.live(), *next);
  EXPECT_EQ(slot_.live()->backend().kind(), BackendKind::Sqlite);
  EXPECT_EQ(slot_.current_runtime(), (*next)->runtime());
}

TEST_F(EngineSlotTest, CloseReleasesRuntimeAndDatabaseWhileHandlesRemain) {
  const std::string db = dir_.file("x.db");
  using Close = std::function<void(EngineSlot&, const std::shared_ptr<EngineCell>&)>;
  // The two ways out of the slot, close and reset, must release the same things, so both go
  // through the same checks.
  const std::vector<Close> closes = {
      [](EngineSlot& slot, const std::shared_ptr<EngineCell>& cell) { ASSERT_TRUE(slot.close(cell, false)); },
      [](EngineSlot& slot, const std::shared_ptr<EngineCell>&) { slot.reset(); }};
  for (const auto& close : closes) {
    auto cell = slot_.attach_or_open(sqlite_config("sqlite:///" + db), seams_);
    ASSERT_TRUE(cell) << cell.error().message();
    const auto runtime = (*cell)->runtime();
    close(slot_, *cell);
    // The cell is still held here, as a host's other handles would hold it.
    EXPECT_TRUE(runtime->stopped()) << "every worker and lane thread joined";
    // Work sent after the close has to fail at once with an exception; waiting for threads that
    // are already joined would never end.
    EXPECT_THROW((void)runtime->block_on((*cell)->backend().lane().run([](daskor::db::Db&) { return 1; })),
                 common::RuntimeShutDown);
    // The database is closed: no descriptor of the process refers to its
    // files, which may go, and another engine makes a new one.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      // With an error code, a descriptor that cannot be read is skipped instead of throwing; the
      // listing itself also holds a descriptor while the loop runs.
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      // The prefix covers the database and its -wal and -shm files, and still matches a removed
      // file, which Linux shows with " (deleted)" after its path. The open lock is left out of
      // this check.
      EXPECT_FALSE(!ec && target.starts_with(db) && !target.ends_with("-open.lock")) << target;
    }
    // A file that is already gone is no error here: remove just returns false.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    // Opened without the slot, so the slot stays empty for the next pass. The full count shows a
    // database made anew, not one kept alive by the old cell.
    auto next = open_engine(sqlite_config("sqlite:///" + db), seams_);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ((*next)->backend().opened_migrations().applied_count, embedded_sqlite_count());
  }
}

TEST_F(EngineSlotTest, CloseWithConsumersIsRefusedUnlessForced) {
  auto cell = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_TRUE(cell);
  // One registered consumer is enough to hold off a close without force. The refusal changes
  // nothing: the cell stays open and in the slot, and the same close with force then goes through.
  ASSERT_TRUE((*cell)->consumers().register_consumer("node", {}));
  auto refused = slot_.close(*cell, false);
  ASSERT_FALSE(refused);
  EXPECT_FALSE((*cell)->closed());
  EXPECT_EQ(slot_.live(), *cell);
  auto forced = slot_.close(*cell, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE((*cell)->closed());
  EXPECT_EQ(slot_.live(), nullptr);
}

TEST_F(EngineSlotTest, ClosingACellNoLongerInTheSlotLeavesTheSlotAlone) {
  auto old_cell = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_TRUE(old_cell);
  auto reset = slot_.reset();
  EXPECT_EQ(reset, *old_cell);
  EXPECT_TRUE((*old_cell)->closed());
  auto current = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_TRUE(current);
  // The old cell is closed already and another one is in the slot. Closing it succeeds with null
  // and must not empty the slot of the cell that followed.
  auto released = slot_.close(*old_cell, false);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, nullptr);
  EXPECT_EQ(slot_.live(), *current);
  EXPECT_EQ(slot_.reset(), *current);
  EXPECT_EQ(slot_.reset(), nullptr) << "reset of an empty slot does nothing";
}

TEST_F(EngineSlotTest, FailedConstructionLeavesTheSlotAsItWas) {
  auto cell = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams_);
  ASSERT_TRUE(cell);
  // Without this reset the next call would meet a live cell with another fingerprint and be
  // refused as a mismatch, before any open was tried.
  slot_.reset();
  auto failed = slot_.attach_or_open(sqlite_config("mysql://x"), seams_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(slot_.live(), nullptr);
}

TEST_F(EngineSlotTest, ConcurrentConstructionsShareOneCell) {
  std::vector<std::shared_ptr<EngineCell>> cells(4);
  std::vector<std::thread> threads;
  // Each cell is a reference to an element, so the thread's capture leads to that element and not
  // to a loop variable that moves on. The vector keeps its size, so the elements stay where they
  // are.
  for (auto& cell : cells)
    threads.emplace_back([&] {
      auto made = slot_.attach_or_open(sqlite_config("sqlite::memory:"), seams_);
      if (made) cell = *made;
    });
  for (auto& t : threads) t.join();
  for (const auto& cell : cells) {
    // Checked first, since four failed calls would leave four null pointers that are all equal.
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell, cells[0]);
  }
}

}  // namespace engine_open_test
