// The openers of one SQLite file, as its side file tells each: an engine is
// alone while no other has joined since it last found itself so, whether the
// other is an engine of this process (a description of its own) or another
// process; one that came and went between two looks still moves the count.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "sqlite/sqlite_openers.hpp"
#include "store_test_support.hpp"

namespace sqlite_openers_test {

using daskor::db::SqliteOpeners;

std::unique_ptr<SqliteOpeners> joined(const std::string& database) {
  auto openers = SqliteOpeners::join(database);
  EXPECT_TRUE(openers) << (openers ? "" : openers.error());
  return openers ? std::move(*openers) : nullptr;
}

class SqliteOpenersTest : public ::testing::Test {
 protected:
  store_test::TempDir dir_;
  const std::string database_ = dir_.file("engine.db");
};

TEST_F(SqliteOpenersTest, AnEngineAloneStaysAloneUntilAnotherJoins) {
  auto engine = joined(database_);
  ASSERT_TRUE(engine);
  const auto first = engine->alone();
  ASSERT_TRUE(first) << "the only opener not alone";
  EXPECT_EQ(engine->alone(), first) << "the count moved with no one joining";

  // Another engine of this process, over a description of its own.
  auto other = joined(database_);
  ASSERT_TRUE(other);
  EXPECT_EQ(engine->alone(), std::nullopt) << "alone while another engine has the file open";
  EXPECT_EQ(other->alone(), std::nullopt) << "the newcomer alone beside the first";
  other.reset();
  const auto after = engine->alone();
  ASSERT_TRUE(after) << "not alone once the other left";
  EXPECT_NE(after, first) << "a look after the other came and went found the count it had before";

  // One that comes and goes between two looks still moves the count.
  joined(database_).reset();
  const auto later = engine->alone();
  ASSERT_TRUE(later);
  EXPECT_NE(later, after);
}

TEST_F(SqliteOpenersTest, AnotherProcessIsSeenWhileItHasTheFileOpenAndAfterItLeaves) {
  auto engine = joined(database_);
  ASSERT_TRUE(engine);
  const auto before = engine->alone();
  ASSERT_TRUE(before);
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Joins, says so, and leaves (by ending) when told to.
    auto openers = SqliteOpeners::join(database_);
    const char joined_byte = openers ? 'j' : 'x';
    (void)!::write(from_child[1], &joined_byte, 1);
    char go = 0;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(openers ? 0 : 1);
  }
  char said = 0;
  ASSERT_EQ(::read(from_child[0], &said, 1), 1);
  ASSERT_EQ(said, 'j') << "the other process could not join";
  EXPECT_EQ(engine->alone(), std::nullopt) << "alone while another process has the file open";
  const char go = 'g';
  ASSERT_EQ(::write(to_child[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
  const auto after = engine->alone();
  ASSERT_TRUE(after) << "not alone once the other process ended";
  EXPECT_NE(after, before);
}

TEST_F(SqliteOpenersTest, ASideFileThatCannotBeMadeIsRefusedWithItsStep) {
  auto openers = SqliteOpeners::join(dir_.file("no-such-folder/engine.db"));
  ASSERT_FALSE(openers);
  EXPECT_EQ(openers.error(), "open " + dir_.file("no-such-folder/engine.db") + "-vistrel-openers: No such file or directory");
}

}  // namespace sqlite_openers_test
