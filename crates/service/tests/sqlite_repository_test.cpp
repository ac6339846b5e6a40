// What is the SQLite store's own: the file, its migrations and refusals, the version guard across
// connections, locks, UTF-8, and the indexes the aggregate reads through.
#include "db/sqlite_repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/row_mapping.hpp"
#include "db/sqlite_statement.hpp"
#include "sample_records.hpp"
#include "temp_dir.hpp"

namespace service::db {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

const SqliteOptions kFast{.synchronous = Synchronous::kNormal};

// A plain connection to the same file, for looking and meddling from outside the store.
sqlite::Connection raw(const std::filesystem::path& file) {
  return {file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};
}

std::vector<std::string> column(const sqlite::Connection& db, const std::string& sql) {
  sqlite::Statement statement(db.get(), sql);
  std::vector<std::string> values;
  while (statement.step()) {
    values.push_back(statement.text(0));
  }
  return values;
}

std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes `file` a store's file: created and migrated.
void create(const std::filesystem::path& file) { const SqliteRepository created(file); }

class SqliteFileTest : public testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "records.db";
};

TEST_F(SqliteFileTest, ANewFileRecordsEachMigrationWithItsExactTextAndRunsInWalMode) {
  create(file_);
  const sqlite::Connection db = raw(file_);
  sqlite::Statement rows(db.get(), "SELECT number, sql FROM schema_migrations ORDER BY number");
  std::vector<AppliedMigration> applied;
  while (rows.step()) {
    applied.push_back({.number = rows.integer(0), .sql = rows.text(1)});
  }
  EXPECT_EQ(applied, (std::vector<AppliedMigration>{{1, std::string(MIGRATION_0001)},
                                                    {2, std::string(MIGRATION_0002)}}));
  EXPECT_THAT(column(db, "PRAGMA journal_mode"), testing::ElementsAre("wal"));

  const std::vector<std::string> schema = column(db, "PRAGMA schema_version");
  create(file_);
  EXPECT_EQ(column(db, "PRAGMA schema_version"), schema) << "a second open migrates nothing";
}

TEST_F(SqliteFileTest, TakesOverAFileOnWhichTheFirstMigrationWasAppliedByHand) {
  {
    const sqlite::Connection db = raw(file_);
    db.execute(MIGRATION_0001);
    db.execute(
        "INSERT INTO recipients (recipient_id, discord_username) VALUES ('r', 'demo_user');"
        "INSERT INTO packages (package_id, recipient_id) VALUES ('p', 'r');"
        "INSERT INTO items (item_id, package_id, display_name, ownership_mode, "
        "shopify_product_id) VALUES ('i', 'p', 'Thing', 'owned', 'gid://shopify/Product/55')");
  }
  SqliteRepository repo(file_);
  const auto aggregate = repo.load_recipient_aggregate("r");
  ASSERT_TRUE(aggregate.has_value());
  Recipient want = make_recipient("r");
  want.discord_username = "demo_user";
  want.version = 1;
  EXPECT_EQ(aggregate->recipient, want);
  ASSERT_EQ(aggregate->items.size(), 1U);
  Item want_item = make_item("i");
  want_item.shopify_product_id = Mapped{.product_id = "gid://shopify/Product/55"};
  want_item.version = 1;
  EXPECT_EQ(aggregate->items[0], want_item);
  EXPECT_EQ(column(raw(file_), "SELECT number FROM schema_migrations ORDER BY number"),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(SqliteFileTest, RefusesAFileItCannotTrustAndLeavesItsBytesAlone) {
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& file);
    const char* message;
  } cases[] = {
      {"not a database",
       [](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary) << std::string(4096, 'x') << "records\n";
       },
       "file is not a database"},
      {"a recorded migration's text differs",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("UPDATE schema_migrations SET sql = sql || ' ' WHERE number = 2");
       },
       "the text of migration 2 recorded in the database differs"},
      {"the first migration recorded with other line ends",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute(
             "UPDATE schema_migrations SET sql = replace(sql, char(13), '') "
             "WHERE number = 1");
       },
       "the text of migration 1 recorded in the database differs"},
      {"an unknown migration is recorded",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("INSERT INTO schema_migrations VALUES (3, 'ALTER TABLE items ADD x')");
       },
       "records migration 3, which this build does not know"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path file = dir / "records.db";
    c.make(file);
    const std::string before = bytes_of(file);
    try {
      SqliteRepository repo(file);
      ADD_FAILURE() << "opened";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      EXPECT_THAT(error.what(), HasSubstr(file.string()));
    }
    EXPECT_EQ(bytes_of(file), before);
  }
}

TEST_F(SqliteFileTest, AMigrationThatFailsIsUndoneWholeAndNotRecorded) {
  {
    const sqlite::Connection db = raw(file_);
    db.execute(MIGRATION_0001);
    db.execute("ALTER TABLE items ADD COLUMN image_hint TEXT");  // what the second one adds
  }
  try {
    SqliteRepository repo(file_);
    ADD_FAILURE() << "opened";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("duplicate column name: image_hint"));
  }
  const sqlite::Connection db = raw(file_);
  EXPECT_EQ(column(db, "SELECT number FROM schema_migrations"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(db,
                   "SELECT count(*) FROM pragma_table_info('recipients') "
                   "WHERE name = 'extra_text_1'"),
            std::vector<std::string>{"0"})
      << "the statements of the failed migration before the failing one are undone too";
}

TEST_F(SqliteFileTest, AssigningAStoreMovesItsConnection) {
  SqliteRepository repo(file_, kFast);
  ASSERT_EQ(repo.upsert_item(make_item("first"), 0), Updated{1});
  const std::filesystem::path other = dir_ / "other.db";
  repo = SqliteRepository(other, kFast);
  EXPECT_FALSE(repo.load_item("first").has_value());
  ASSERT_EQ(repo.upsert_item(make_item("second"), 0), Updated{1});
  EXPECT_TRUE(SqliteRepository(file_).load_item("first").has_value());
  EXPECT_TRUE(SqliteRepository(other).load_item("second").has_value());
}

TEST_F(SqliteFileTest, AFileInADirectoryThatDoesNotExistIsAStorageError) {
  const std::filesystem::path file = dir_ / "no-such-directory" / "records.db";
  try {
    SqliteRepository repo(file);
    ADD_FAILURE() << "opened";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr(file.string()));
    EXPECT_THAT(error.what(), HasSubstr("unable to open database file"));
  }
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(SqliteFileTest, AWriterThatMeetsALockGivesUpAfterTheBusyTimeoutHavingChangedNothing) {
  SqliteRepository repo(
      file_, {.synchronous = Synchronous::kNormal, .busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  const sqlite::Connection other = raw(file_);
  other.execute("BEGIN IMMEDIATE");
  try {
    repo.upsert_item(make_item("i"), 1);
    ADD_FAILURE() << "wrote through another writer's lock";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("database is locked"));
    EXPECT_THAT(error.what(), HasSubstr(file_.string()));
  }
  EXPECT_THROW(repo.deactivate_item("i"), StorageError);
  EXPECT_EQ(repo.load_item("i")->version, 1) << "readers are not blocked in WAL mode";
  other.execute("COMMIT");
  EXPECT_EQ(repo.upsert_item(make_item("i"), 1), Updated{2});
}

TEST(SqliteStatements, TheAggregateReadsThroughBothOwnerIndexes) {
  const sqlite::Connection db(":memory:", SQLITE_OPEN_READWRITE);
  for (const Migration& migration : SQLITE_MIGRATIONS) {
    db.execute(migration.sql);
  }
  const rows::Statements statements = rows::statements('?');
  // EXPLAIN QUERY PLAN's rows hold the plan in their fourth column.
  sqlite::Statement explain(db.get(), "EXPLAIN QUERY PLAN " + statements.active_items_of_recipient);
  std::string details;
  while (explain.step()) {
    details += explain.text(3) + "\n";
  }
  EXPECT_THAT(details, HasSubstr("USING INDEX idx_packages_recipient_id"));
  EXPECT_THAT(details, HasSubstr("USING INDEX idx_items_package_id"));
  sqlite::Statement packages(db.get(), "EXPLAIN QUERY PLAN " + statements.packages_of_recipient);
  ASSERT_TRUE(packages.step());
  EXPECT_THAT(packages.text(3), HasSubstr("USING INDEX idx_packages_recipient_id"));
}

}  // namespace
}  // namespace service::db
