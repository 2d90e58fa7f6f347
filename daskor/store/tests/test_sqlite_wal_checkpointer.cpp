#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.hpp"
#include "sqlite/sqlite_backend.hpp"
#include "sqlite/sqlite_wal_checkpointer.hpp"
#include "store_test_support.hpp"

namespace sqlite_wal_checkpointer_test {

using daskor::db::SqliteConnection;
using daskor::db::SqliteRow;
using daskor::db::SqliteWalCheckpointer;
using daskor::db::SqlParam;

// Each commit adds a row of about four pages, so the log grows by a handful
// of frames per commit, as an ingest's does.
constexpr int kRowBytes = 16000;

// The checkpointer counts log frames, whatever their size; the figures here
// are for 4 KiB pages, the size of the files the store made before it moved
// to 16 KiB (which keep theirs), so that a few megabytes of rows show it.
SqliteConnection open_writer(const std::string& path) {
  auto c = SqliteConnection::open(path);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->execute_batch("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL;").has_value());
  EXPECT_TRUE(c->execute_batch(daskor::db::kSqliteBootPragmas).has_value());
  EXPECT_TRUE(c->execute_batch("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body BLOB)").has_value());
  return std::move(*c);
}

// Commits `count` rows one by one; every commit must succeed.
void commit_rows(SqliteConnection& writer, int count) {
  const std::vector<std::uint8_t> body(kRowBytes, 0x5a);
  for (int i = 0; i < count; ++i) {
    auto inserted = writer.run("INSERT INTO t (body) VALUES (?1)", {SqlParam(std::span<const std::uint8_t>(body))});
    ASSERT_TRUE(inserted.has_value()) << "commit " << i << ": " << inserted.error().message();
  }
}

// Enough commits to take the log well past the RESTART length several times.
int commits_for(int pages) { return pages / (kRowBytes / 4096) + 1; }

std::int64_t row_count(SqliteConnection& c) {
  return c.query_one("SELECT count(*) FROM t", {}, [](const SqliteRow& r) { return r.int64(0); }).value_or(-1);
}

std::uintmax_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ignored;
  const auto n = std::filesystem::file_size(p, ignored);
  return ignored ? 0 : n;
}

template <class Condition>
bool eventually(Condition done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(SqliteWalCheckpointer, TakesTheCheckpointsOffTheWriterAndKeepsTheLogBounded) {
  store_test::TempDir dir;
  const std::string path = dir.file("db.sqlite");
  std::unique_ptr<SqliteWalCheckpointer> checkpointer;
  SqliteConnection writer = open_writer(path);
  const auto threads_before = common::testing::thread_names();
  auto attached = SqliteWalCheckpointer::attach(writer);
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  ASSERT_NE(*attached, nullptr);
  checkpointer = std::move(*attached);
  // Its thread is named in the scheme of common/runtime.hpp as it starts.
  EXPECT_EQ(common::testing::names_since(threads_before), std::multiset<std::string>{"vis-sqlite-wal"});
  // The writer's own automatic checkpoint is off.
  EXPECT_EQ(writer.query_one("PRAGMA wal_autocheckpoint", {}, [](const SqliteRow& r) { return r.int64(0); }).value(),
            0);

  const int commits = commits_for(4 * SqliteWalCheckpointer::kResetPages);
  commit_rows(writer, commits);
  EXPECT_GE(checkpointer->background_runs(), 1u);
  // Four reset lengths went through the log, which was started over rather
  // than grown to hold them all.
  const auto wal = std::filesystem::path(path + "-wal");
  EXPECT_LT(size_or_zero(wal), std::uintmax_t{2} * SqliteWalCheckpointer::kResetPages * 4096);
  // What the checkpoints copied is in the database file itself.
  EXPECT_GT(size_or_zero(path), std::uintmax_t{SqliteWalCheckpointer::kPassivePages} * 4096);

  // Closing leaves every row in the file and no log behind.
  writer = SqliteConnection(std::move(*SqliteConnection::open(":memory:")));
  checkpointer.reset();
  EXPECT_EQ(size_or_zero(wal), 0u);
  auto reader = SqliteConnection::open(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(row_count(*reader), commits);
}

// A reader that keeps an old snapshot stops the log from being reset; the
// writer must still commit every time without waiting for it, and the log
// starts over (and is trimmed) once the reader is gone.
TEST(SqliteWalCheckpointer, ALongReaderNeverFailsOrHoldsUpACommit) {
  // Past the size limit, so that the trim shows.
  constexpr int kGrownPages = SqliteWalCheckpointer::kLogSizeLimitBytes / 4096 + 2000;
  store_test::TempDir dir;
  const std::string path = dir.file("db.sqlite");
  std::unique_ptr<SqliteWalCheckpointer> checkpointer;
  SqliteConnection writer = open_writer(path);
  checkpointer = std::move(*SqliteWalCheckpointer::attach(writer));
  ASSERT_NE(checkpointer, nullptr);
  commit_rows(writer, 1);

  auto reader = SqliteConnection::open(path);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->begin().has_value());
  ASSERT_EQ(row_count(*reader), 1);  // holds this snapshot until the rollback

  const auto started = std::chrono::steady_clock::now();
  const int commits = commits_for(kGrownPages);
  commit_rows(writer, commits);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(checkpointer->writer_runs(), 1u);
  // Nothing waited for the reader (its busy timeout is 30 s).
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(row_count(*reader), 1);
  reader->rollback_quietly();

  const auto wal = std::filesystem::path(path + "-wal");
  const auto grown = size_or_zero(wal);
  EXPECT_GT(grown, static_cast<std::uintmax_t>(SqliteWalCheckpointer::kLogSizeLimitBytes));
  // With the reader gone, the writer's next copy completes the log, which the
  // commit after it starts over and trims back to the size limit.
  ASSERT_TRUE(eventually([&] {
    commit_rows(writer, 20);
    return size_or_zero(wal) <= static_cast<std::uintmax_t>(SqliteWalCheckpointer::kLogSizeLimitBytes);
  }));
}

TEST(SqliteWalCheckpointer, NothingToAttachToWithoutALogFile) {
  for (const char* path : {":memory:", ""}) {
    auto writer = SqliteConnection::open(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->execute_batch(daskor::db::kSqliteBootPragmas).has_value());
    auto attached = SqliteWalCheckpointer::attach(*writer);
    ASSERT_TRUE(attached.has_value()) << path;
    EXPECT_EQ(*attached, nullptr) << '"' << path << '"';
  }
}

}  // namespace sqlite_wal_checkpointer_test
