// What is the PostgreSQL store's own: its migrations and refusals, 64-bit versions, the
// connection (refused, lost and made again), and texts that never reach the server.
#include "db/postgres_repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/postgres_connection.hpp"
#include "postgres_scratch.hpp"
#include "sample_records.hpp"

namespace service::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PostgresTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!postgres_test_conninfo().has_value()) {
      GTEST_SKIP() << kNoPostgresServer;
    }
    schema_ = scratch_.new_schema();
    conninfo_ = PostgresScratch::conninfo_of(schema_);
  }

  // The first column of each row `sql` returns, run in the test's schema.
  std::vector<std::string> column(const std::string& sql) {
    const pg::Connection connection(conninfo_);
    const pg::Result result = connection.run_text(sql, pg::Parameters());
    std::vector<std::string> values;
    values.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      values.push_back(result.row(row).text(0));
    }
    return values;
  }

  // What the schema holds: its tables and columns with their types, and the recorded migrations.
  std::vector<std::string> schema_contents() {
    std::vector<std::string> contents = column(
        "SELECT table_name || '.' || column_name || ' ' || data_type "
        "FROM information_schema.columns WHERE table_schema = current_schema() "
        "ORDER BY table_name, column_name");
    if (!column("SELECT to_regclass('schema_migrations')::text").at(0).empty()) {
      for (const std::string& row :
           column("SELECT number || ':' || md5(sql) FROM schema_migrations ORDER BY number")) {
        contents.push_back(row);
      }
    }
    return contents;
  }

  PostgresScratch scratch_;
  std::string schema_;
  std::string conninfo_;
};

TEST_F(PostgresTest, ANewDatabaseRecordsEachMigrationWithItsExactTextAndHas64BitVersions) {
  const PostgresRepository created(conninfo_);
  const pg::Connection connection(conninfo_);
  const pg::Result rows = connection.run_text(
      "SELECT number, sql FROM schema_migrations ORDER BY number", pg::Parameters());
  std::vector<AppliedMigration> applied;
  applied.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    applied.push_back({.number = rows.row(row).integer(0), .sql = rows.row(row).text(1)});
  }
  EXPECT_EQ(applied, (std::vector<AppliedMigration>{{1, std::string(MIGRATION_0001)},
                                                    {2, std::string(POSTGRES_MIGRATION_0002)}}));
  EXPECT_THAT(column("SELECT data_type FROM information_schema.columns "
                     "WHERE table_schema = current_schema() AND column_name = 'version'"),
              testing::ElementsAre("bigint", "bigint", "bigint"));

  const std::vector<std::string> contents = schema_contents();
  const PostgresRepository again(conninfo_);
  EXPECT_EQ(schema_contents(), contents) << "a second open migrates nothing";
}

TEST_F(PostgresTest, VersionsGoPastTheLargest32BitInteger) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  pg::Connection(conninfo_).execute("UPDATE items SET version = 2147483647");
  EXPECT_EQ(repo.upsert_item(make_item("i"), 2147483647), Updated{2147483648});
  EXPECT_EQ(repo.load_item("i")->version, 2147483648);
}

TEST_F(PostgresTest, TakesOverADatabaseOnWhichTheFirstMigrationWasAppliedByHand) {
  pg::Connection(conninfo_).execute(
      std::string(MIGRATION_0001) +
      "INSERT INTO recipients (recipient_id, discord_username) VALUES ('r', 'demo_user');"
      "INSERT INTO packages (package_id, recipient_id) VALUES ('p', 'r');"
      "INSERT INTO items (item_id, package_id, display_name, ownership_mode, "
      "shopify_product_id, version) VALUES ('i', 'p', 'Thing', 'owned', 'x', 7)");
  PostgresRepository repo(conninfo_);
  const auto aggregate = repo.load_recipient_aggregate("r");
  ASSERT_TRUE(aggregate.has_value());
  Recipient want = make_recipient("r");
  want.version = 1;
  EXPECT_EQ(aggregate->recipient, want);
  ASSERT_EQ(aggregate->items.size(), 1U) << "rows from before the migrations are active";
  Item want_item = make_item("i");
  want_item.shopify_product_id = Mapped{.product_id = "x"};
  want_item.version = 7;
  EXPECT_EQ(aggregate->items[0], want_item);
  EXPECT_EQ(repo.upsert_item(make_item("i"), 7), Updated{8});
}

TEST_F(PostgresTest, RefusesADatabaseItCannotTrustAndChangesNothingInIt) {
  const struct {
    const char* name;
    std::string meddling;
    const char* message;
  } cases[] = {
      {"the first migration's text differs",
       R"(UPDATE schema_migrations SET sql = replace(sql, E'\r\n', E'\n') WHERE number = 1)",
       "the text of migration 1 recorded in the database differs"},
      {"a migration this build does not know",
       "INSERT INTO schema_migrations (number, sql) VALUES (3, 'SELECT 1')",
       "records migration 3, which this build does not know"},
      {"only the first migration, with another text",
       "DELETE FROM schema_migrations WHERE number = 2;"
       "UPDATE schema_migrations SET sql = sql || ' ' WHERE number = 1",
       "the text of migration 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string schema = scratch_.new_schema();
    const std::string conninfo = PostgresScratch::conninfo_of(schema);
    { const PostgresRepository created(conninfo); }
    pg::Connection(conninfo).execute(c.meddling);
    conninfo_ = conninfo;
    const std::vector<std::string> before = schema_contents();
    try {
      const PostgresRepository refused(conninfo);
      ADD_FAILURE() << "opened a database it cannot trust";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    EXPECT_EQ(schema_contents(), before);
  }
}

TEST_F(PostgresTest, AServerThatCannotBeReachedIsAStorageErrorThatKeepsThePasswordToItself) {
  try {
    const PostgresRepository repo(
        "host=/nonexistent-directory dbname=shipping user=svc password=secret-passphrase");
    ADD_FAILURE() << "connected to nothing";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot connect to PostgreSQL"));
    EXPECT_THAT(error.what(), HasSubstr("/nonexistent-directory"));
    EXPECT_THAT(error.what(), Not(HasSubstr("secret-passphrase")));
  }
  EXPECT_THROW(PostgresRepository("not a connection string"), StorageError);
}

// The store's connections sit idle in its pool between operations; a session the server ends
// then is found out when the next operation takes the connection, and replaced before it runs.
TEST_F(PostgresTest, SessionsEndedWhileIdleAreReplacedBeforeTheNextOperationRuns) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  const auto end_the_stores_sessions = [this] { scratch_.end_sessions_of(schema_); };
  end_the_stores_sessions();
  EXPECT_EQ(repo.load_item("i")->version, 1);
  EXPECT_EQ(repo.upsert_item(make_item("i"), 1), Updated{2}) << "statements are prepared again";

  end_the_stores_sessions();
  EXPECT_EQ(repo.upsert_item(make_item("i"), 2), Updated{3});
  EXPECT_EQ(repo.load_recipient_aggregate("nobody"), std::nullopt);
  EXPECT_EQ(repo.load_item("i")->version, 3);
}

TEST_F(PostgresTest, AStatementTheServerRefusesIsAStorageErrorAndLeavesNoTransactionOpen) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_recipient(make_recipient("r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_package(make_package("p", "r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  const pg::Connection meddler(conninfo_);

  // The upsert's pipeline: its first statement refused.
  meddler.execute("ALTER TABLE items ADD CONSTRAINT short_names CHECK (length(display_name) < 8)");
  Item long_name = make_item("i");
  long_name.display_name = "A name too long";
  try {
    repo.upsert_item(long_name, 1);
    ADD_FAILURE() << "the server took what its constraint refuses";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("short_names"));
  }
  const std::optional<Item> stored = repo.load_item("i");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->display_name, "Thing");
  EXPECT_EQ(stored->version, 1);

  // The aggregate's pipeline: a read inside its REPEATABLE READ transaction refused.
  meddler.execute("ALTER TABLE packages RENAME COLUMN latest_note TO note");
  EXPECT_THROW(repo.load_recipient_aggregate("r"), StorageError);
  meddler.execute("ALTER TABLE packages RENAME COLUMN note TO latest_note");
  EXPECT_EQ(repo.upsert_item(make_item("i"), 1), Updated{2}) << "no transaction was left open";
  EXPECT_EQ(repo.load_recipient_aggregate("r")->items.size(), 1U);
}

TEST_F(PostgresTest, TextsItCannotHoldAreRefusedWithoutReachingTheServer) {
  using namespace std::string_literals;
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_item(make_item("kept"), 0), Updated{1});
  // With the store's session ended, anything sent would need a new connection; nothing is sent.
  scratch_.end_sessions_of(schema_);
  for (const std::string& bytes : {"nul\0inside"s, "\0"s, "caf\xe9"s}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    Item item = make_item("kept");
    item.display_name = bytes;
    EXPECT_THROW(repo.upsert_item(item, 1), std::invalid_argument);
    Recipient recipient = make_recipient("r");
    recipient.extra_list_1 = {"a", bytes};
    EXPECT_THROW(repo.upsert_recipient(recipient, 0), std::invalid_argument);
    Package package = make_package("p", bytes);
    EXPECT_THROW(repo.upsert_package(package, 0), std::invalid_argument);
    EXPECT_EQ(repo.load_item(bytes), std::nullopt);
    EXPECT_EQ(repo.load_recipient_aggregate(bytes), std::nullopt);
    EXPECT_FALSE(repo.deactivate_item(bytes));
  }
  EXPECT_EQ(repo.load_item("kept\0"s), std::nullopt) << "not cut at the NUL";
  EXPECT_EQ(repo.load_item("kept")->display_name, "Thing")
      << "the first thing sent finds the ended session and replaces it";
}

TEST_F(PostgresTest, ADatabaseThatIsNotUtf8IsRefused) {
  const std::string database = "not_utf8_" + std::to_string(getpid());
  pg::Connection& admin = scratch_.admin();
  admin.execute("DROP DATABASE IF EXISTS " + database);
  admin.execute("CREATE DATABASE " + database +
                " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  try {
    const PostgresRepository repo(
        with_setting(postgres_test_conninfo().value(), "dbname", database));
    ADD_FAILURE() << "opened a database that is not UTF-8";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("SQL_ASCII"));
  }
  admin.execute("DROP DATABASE " + database);
}

}  // namespace
}  // namespace service::db
