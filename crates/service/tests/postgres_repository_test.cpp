// What is the PostgreSQL store's own: its migrations and refusals, the rights it needs, 64-bit
// versions, the connection (refused, lost, made again after the server was stopped or killed,
// also in the middle of a batch, and never a password in a message), and texts that never reach
// the server or that its indexes cannot hold.
#include "db/postgres_repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "db/migrations.hpp"
#include "db/postgres/postgres_connection.hpp"
#include "db/sql/migration_runner.hpp"
#include "db/sql/write_token.hpp"
#include "failing_operations.hpp"
#include "migration_lists.hpp"
#include "postgres_scratch.hpp"
#include "postgres_server.hpp"
#include "sample_records.hpp"
#include "test_threads.hpp"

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
    const postgres::Connection connection(conninfo_);
    const postgres::Result result = connection.run_text(sql, postgres::Parameters());
    std::vector<std::string> values;
    values.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      values.push_back(result.row(row).text(0));
    }
    return values;
  }

  // What the schema holds: its tables and columns with their types, its indexes, and the recorded
  // migrations.
  std::vector<std::string> schema_contents() {
    std::vector<std::string> contents = column(
        "SELECT table_name || '.' || column_name || ' ' || data_type "
        "FROM information_schema.columns WHERE table_schema = current_schema() "
        "ORDER BY table_name, column_name");
    for (const std::string& index : column("SELECT indexdef FROM pg_indexes "
                                           "WHERE schemaname = current_schema() ORDER BY 1")) {
      contents.push_back(index);
    }
    if (!column("SELECT to_regclass('schema_migrations')::text").at(0).empty()) {
      for (const std::string& row :
           column("SELECT number || ':' || md5(sql) FROM schema_migrations ORDER BY number")) {
        contents.push_back(row);
      }
    }
    return contents;
  }

  // Every row of the three tables as text, sorted: what the store holds.
  std::vector<std::string> stored_rows() {
    return column(
        "SELECT 'recipient ' || r::text FROM recipients r UNION ALL "
        "SELECT 'package ' || p::text FROM packages p UNION ALL "
        "SELECT 'item ' || i::text FROM items i ORDER BY 1");
  }

  PostgresScratch scratch_;
  std::string schema_;
  std::string conninfo_;
};

// One upsert or read of a test, by name.
using Operation = std::pair<const char*, std::function<void(PostgresRepository&)>>;

// Each single operation once.
std::vector<Operation> every_operation() {
  return {
      {"upsert_recipient",
       [](PostgresRepository& r) { r.upsert_recipient(make_recipient("r"), 0); }},
      {"upsert_package",
       [](PostgresRepository& r) { r.upsert_package(make_package("p", "r"), 0); }},
      {"upsert_item", [](PostgresRepository& r) { r.upsert_item(make_item("i"), 0); }},
      {"deactivate_item", [](PostgresRepository& r) { r.deactivate_item("i"); }},
      {"load_item", [](PostgresRepository& r) { r.load_item("i"); }},
      {"load_all_active_items", [](PostgresRepository& r) { r.load_all_active_items(); }},
      {"load_recipient_aggregate", [](PostgresRepository& r) { r.load_recipient_aggregate("r"); }},
  };
}

Item stored_item(std::string item_id, std::int64_t version) {
  Item item = make_item(std::move(item_id));
  item.version = version;
  return item;
}

TEST_F(PostgresTest, ANewDatabaseRecordsEachMigrationWithItsExactTextAndHas64BitVersions) {
  const PostgresRepository created(conninfo_);
  const postgres::Connection connection(conninfo_);
  const postgres::Result rows = connection.run_text(
      "SELECT number, sql FROM schema_migrations ORDER BY number", postgres::Parameters());
  std::vector<sql::AppliedMigration> applied;
  applied.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    applied.push_back({.number = rows.row(row).integer(0), .sql = rows.row(row).text(1)});
  }
  EXPECT_EQ(applied, recorded_by_this_build(POSTGRES_MIGRATIONS));
  EXPECT_THAT(column("SELECT data_type FROM information_schema.columns "
                     "WHERE table_schema = current_schema() AND column_name = 'version'"),
              testing::ElementsAre("bigint", "bigint", "bigint", "bigint"));

  const std::vector<std::string> contents = schema_contents();
  const PostgresRepository again(conninfo_);
  EXPECT_EQ(schema_contents(), contents) << "a second open migrates nothing";
}

TEST_F(PostgresTest, VersionsGoPastTheLargest32BitInteger) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  postgres::Connection(conninfo_).execute("UPDATE items SET version = 2147483647");
  EXPECT_EQ(repo.upsert_item(make_item("i"), 2147483647), Updated{2147483648});
  EXPECT_EQ(repo.load_item("i")->version, 2147483648);
}

TEST_F(PostgresTest, TakesOverADatabaseOnWhichTheFirstMigrationWasAppliedByHand) {
  postgres::Connection(conninfo_).execute(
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

TEST_F(PostgresTest, TakesOverTheFirstMigrationAppliedWithoutItsCarriageReturns) {
  std::string shell_text(MIGRATION_0001);
  std::erase(shell_text, '\r');
  postgres::Connection(conninfo_).execute(shell_text);
  PostgresRepository repo(conninfo_);
  EXPECT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  EXPECT_EQ(column("SELECT number FROM schema_migrations ORDER BY number"),
            numbers_of(POSTGRES_MIGRATIONS));
}

TEST_F(PostgresTest, RefusesADatabaseItCannotTrustAndChangesNothingInIt) {
  const std::string unknown = std::to_string(unknown_migration_number(POSTGRES_MIGRATIONS));
  const struct {
    const char* name;
    std::string meddling;
    std::string message;
  } cases[] = {
      {"the first migration's text differs",
       R"(UPDATE schema_migrations SET sql = replace(sql, E'\r\n', E'\n') WHERE number = 1)",
       "the text of migration 1 recorded in the database differs"},
      {"a migration this build does not know",
       "INSERT INTO schema_migrations (number, sql) VALUES (" + unknown + ", 'SELECT 1')",
       "records migration " + unknown + ", which this build does not know"},
      {"only the first migration, with another text",
       "DELETE FROM schema_migrations WHERE number = 2;"
       "UPDATE schema_migrations SET sql = sql || ' ' WHERE number = 1",
       "the text of migration 1"},
      {"a foreign table", "CREATE TABLE notes (body TEXT)",
       "holds tables that are not this store's: notes"},
      {"a dropped index", "DROP INDEX idx_items_package_id",
       "lacks part of this store's schema: idx_items_package_id (index)"},
      {"an added column", "ALTER TABLE items ADD COLUMN colour TEXT",
       "the columns of its table items differ from this store's schema (what its migrations "
       "create): it has column colour, which this store's lacks"},
      {"a version made 32-bit again", "ALTER TABLE items ALTER COLUMN version TYPE INTEGER",
       "column version is integer NOT NULL DEFAULT 1 where this store's is bigint NOT NULL "
       "DEFAULT 1"},
      {"a trigger",
       "CREATE FUNCTION stamp() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;"
       "CREATE TRIGGER stamp BEFORE UPDATE ON items FOR EACH ROW EXECUTE FUNCTION stamp()",
       "holds tables that are not this store's: stamp (trigger on items)"},
      {"a view", "CREATE VIEW active AS SELECT * FROM items WHERE is_active = 1",
       "holds tables that are not this store's: active (view)"},
      {"a check constraint", "ALTER TABLE items ADD CHECK (version > 0)",
       "its constraints are CHECK ((version > 0)), PRIMARY KEY (item_id) where this store's are "
       "PRIMARY KEY (item_id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string schema = scratch_.new_schema();
    const std::string conninfo = PostgresScratch::conninfo_of(schema);
    { const PostgresRepository created(conninfo); }
    postgres::Connection(conninfo).execute(c.meddling);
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

TEST_F(PostgresTest, AReadOnlyStoreReadsRefusesEveryWriteAndASchemaBehindChangingNothing) {
  const PostgresOptions read_only{.read_only = true};
  const std::string last = std::to_string(POSTGRES_MIGRATIONS.back().number);
  const struct {
    const char* name;
    std::string schema;  // run on the empty schema before the store opens
    std::string message;
  } behind[] = {
      {"an empty schema", "", " is at migration 0 of " + last + " and needs migrating"},
      {"a schema at its first migration",
       std::string(sql::MIGRATIONS_TABLE) + ";" + std::string(MIGRATION_0001) +
           "INSERT INTO schema_migrations VALUES (1, $m$" + std::string(MIGRATION_0001) + "$m$)",
       " is at migration 1 of " + last + " and needs migrating"},
  };
  for (const auto& c : behind) {
    SCOPED_TRACE(c.name);
    conninfo_ = PostgresScratch::conninfo_of(scratch_.new_schema());
    if (!c.schema.empty()) {
      postgres::Connection(conninfo_).execute(c.schema);
    }
    const std::vector<std::string> before = schema_contents();
    try {
      const PostgresRepository refused(conninfo_, read_only);
      ADD_FAILURE() << "opened a schema behind this build";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    EXPECT_EQ(schema_contents(), before);
  }

  conninfo_ = PostgresScratch::conninfo_of(scratch_.new_schema());
  {
    PostgresRepository writer(conninfo_);
    writer.upsert_item(make_item("i"), 0);
  }
  const std::vector<std::string> rows = stored_rows();
  PostgresRepository reader(conninfo_, read_only);
  for (const auto& [name, operation] : every_operation()) {
    SCOPED_TRACE(name);
    const bool writes = std::string_view(name).starts_with("upsert") ||
                        std::string_view(name).starts_with("deactivate");
    if (!writes) {
      EXPECT_NO_THROW(operation(reader));
      continue;
    }
    try {
      operation(reader);
      ADD_FAILURE() << "a write through a read-only store returned";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(" is open read-only"));
    }
  }
  Batch batch;
  batch.upsert_item(make_item("j"), 0);
  EXPECT_THROW(reader.apply_batch(batch), StorageError);
  EXPECT_EQ(stored_rows(), rows);
  EXPECT_EQ(reader.load_item("i")->version, 1);
}

TEST_F(PostgresTest, AServerOnAUnixSocketIsShownByItsSocketFolder) {
  const std::string host = PQhost(postgres::Connection(conninfo_).get());
  if (!host.starts_with('/')) {
    GTEST_SKIP() << "the test server is reached over TCP, at " << host;
  }
  try {
    const PostgresRepository refused(conninfo_, {.read_only = true});  // the schema is empty
    ADD_FAILURE() << "opened";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr(" on the Unix socket in " + host + " (port "));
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

// The batch's second entry waits on a row lock that another session holds, so that the store's
// session is ended in the middle of the batch's pipeline, after its first entry was written.
TEST_F(PostgresTest, AConnectionLostInTheMiddleOfABatchAppliesNothing) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_item(make_item("locked"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item("other"), 0), Updated{1});
  const postgres::Connection lock_holder(
      with_setting(conninfo_, "application_name", "lock-holder"));
  lock_holder.execute("BEGIN; SELECT 1 FROM items WHERE item_id = 'locked' FOR UPDATE");

  bool lost = false;
  test_support::TestThread batch("batch", [&repo, &lost] {
    try {
      repo.apply_batch(Batch()
                           .upsert_item(make_item("new"), 0)
                           .upsert_item(make_item("other"), 1)
                           .upsert_item(make_item("locked"), 1)
                           .deactivate_item("other"));
    } catch (const StorageError& error) {
      lost = error.kind() == StorageErrorKind::kConnectionLost;
    }
  });
  postgres::Parameters schema;
  schema.text(schema_);
  const auto waiting = [&] {
    return scratch_.admin()
               .run_text(
                   "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 "
                   "AND wait_event_type = 'Lock'",
                   schema)
               .row(0)
               .integer(0) == 1;
  };
  test_support::eventually(waiting, "the batch waits on the lock");
  scratch_.end_sessions_of(schema_);
  batch.join();
  lock_holder.execute("ROLLBACK");

  EXPECT_TRUE(lost) << "the batch reported success, or another kind than kConnectionLost, on a "
                       "connection lost before its COMMIT";
  EXPECT_EQ(repo.load_item("new"), std::nullopt) << "the next operation connects again";
  EXPECT_EQ(repo.load_item("other")->version, 1);
  EXPECT_TRUE(repo.load_item("other")->is_active);
  EXPECT_EQ(repo.load_item("locked")->version, 1);
  EXPECT_EQ(repo.apply_batch(Batch().upsert_item(make_item("locked"), 1).deactivate_item("other")),
            BatchOutcome(BatchApplied{{Updated{2}, Deactivated{.found = true}}}));
}

// More entries than a pipeline's buffers hold: libpq must not wait to send while the server waits
// for it to read.
// The answer of a write's commit is lost, once the server has committed it or before the commit
// reaches it: the store finds out on a new connection and returns the write's own outcome, its
// versions exact (never a Conflict with itself, never applied twice), for an upsert, a
// deactivation and a batch that writes one record twice.
TEST_F(PostgresTest, AWriteWhoseCommitsAnswerIsLostReturnsItsExactOutcome) {
  const struct {
    const char* name;
    std::function<BatchOutcome(PostgresRepository&)> write;
    BatchOutcome want;
    std::vector<std::string> rows;  // (item_id, is_active, version) of every item afterwards
    std::size_t set_based_from = kDefaultSetBasedBatchFrom;
  } writes[] = {
      {"an upsert",
       [](PostgresRepository& r) {
         return BatchOutcome{BatchApplied{{std::get<Updated>(r.upsert_item(make_item("i"), 1))}}};
       },
       BatchApplied{{Updated{2}}},
       {"(i,1,2)", "(j,1,1)"}},
      {"a deactivation",
       [](PostgresRepository& r) {
         return BatchOutcome{BatchApplied{{Deactivated{.found = r.deactivate_item("i")}}}};
       },
       BatchApplied{{Deactivated{.found = true}}},
       {"(i,0,1)", "(j,1,1)"}},
      {"a batch",
       [](PostgresRepository& r) {
         Batch batch;
         batch.upsert_item(make_item("i"), 1)
             .upsert_item(make_item("i"), 2)
             .deactivate_item("j")
             .deactivate_item("absent")
             .upsert_item(make_item("k"), 0);
         return r.apply_batch(std::move(batch));
       },
       BatchApplied{{Updated{2}, Updated{3}, Deactivated{.found = true},
                     Deactivated{.found = false}, Updated{1}}},
       {"(i,1,3)", "(j,0,1)", "(k,1,1)"}},
      {"a batch of runs, each one statement",
       [](PostgresRepository& r) {
         Batch batch;
         batch.upsert_item(make_item("k"), 0)
             .upsert_item(make_item("i"), 1)
             .deactivate_item("j")
             .upsert_recipient(make_recipient("r"), 0);
         return r.apply_batch(std::move(batch));
       },
       BatchApplied{{Updated{1}, Updated{2}, Deactivated{.found = true}, Updated{1}}},
       {"(i,1,2)", "(j,0,1)", "(k,1,1)"},
       1},
  };
  for (const postgres::LostAnswer lost :
       {postgres::LostAnswer::kAfterCommit, postgres::LostAnswer::kBeforeCommit}) {
    for (const auto& c : writes) {
      SCOPED_TRACE(std::string(c.name) + (lost == postgres::LostAnswer::kAfterCommit
                                              ? ", its commit's answer lost"
                                              : ", its commit lost before the server had it"));
      conninfo_ = PostgresScratch::conninfo_of(scratch_.new_schema());
      PostgresRepository repo(conninfo_, {.set_based_batch_from = c.set_based_from});
      ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
      ASSERT_EQ(repo.upsert_item(make_item("j"), 0), Updated{1});
      const std::uint64_t lost_before = postgres::answers_lost();
      sql::ResolvedWrites& resolved = sql::resolved_writes();
      const std::uint64_t found_before = resolved.found_applied.load();
      const std::uint64_t again_before = resolved.applied_again.load();
      postgres::lose_next_answer(lost);
      EXPECT_EQ(c.write(repo), c.want);
      postgres::lose_next_answer(postgres::LostAnswer::kNone);
      EXPECT_EQ(postgres::answers_lost(), lost_before + 1) << "the answer was not lost";
      const bool committed = lost == postgres::LostAnswer::kAfterCommit;
      EXPECT_EQ(resolved.found_applied.load(), found_before + (committed ? 1 : 0));
      EXPECT_EQ(resolved.applied_again.load(), again_before + (committed ? 0 : 1));
      EXPECT_EQ(column("SELECT (item_id, is_active, version)::text FROM items ORDER BY 1"), c.rows);
    }
  }
}

// The rows a write keeps for finding out its outcome go with the next write on its connection.
TEST_F(PostgresTest, EachWriteRemovesTheOutcomeRowsOfTheWriteBeforeIt) {
  PostgresRepository repo(conninfo_, PostgresOptions{.max_connections = 1});
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  ASSERT_TRUE(repo.deactivate_item("i"));
  Batch batch;
  batch.upsert_item(make_item("i"), 1).upsert_item(make_item("j"), 0);
  ASSERT_EQ(repo.apply_batch(std::move(batch)),
            BatchOutcome(BatchApplied{{Updated{2}, Updated{1}}}));
  EXPECT_EQ(column("SELECT count(*) FROM write_outcomes"), std::vector<std::string>{"2"});
  ASSERT_EQ(repo.upsert_item(make_item("j"), 1), Updated{2});
  EXPECT_EQ(column("SELECT entry || ':' || new_version FROM write_outcomes"),
            std::vector<std::string>{"0:2"});
}

TEST_F(PostgresTest, ABatchOfTwentyThousandEntriesIsApplied) {
  PostgresRepository repo(conninfo_);
  constexpr int kEntries = 20'000;
  Batch batch;
  for (int k = 0; k < kEntries; ++k) {
    batch.upsert_item(make_item("item-" + std::to_string(k)), 0);
  }
  const BatchOutcome outcome = repo.apply_batch(std::move(batch));
  ASSERT_TRUE(std::holds_alternative<BatchApplied>(outcome));
  EXPECT_EQ(std::get<BatchApplied>(outcome).results.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(repo.load_all_active_items().size(), static_cast<std::size_t>(kEntries));
}

TEST_F(PostgresTest, AStatementTheServerRefusesIsAStorageErrorAndLeavesNoTransactionOpen) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_recipient(make_recipient("r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_package(make_package("p", "r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  const postgres::Connection meddler(conninfo_);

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

// A statement refused under each operation (a constraint no row meets, or a renamed column, made
// by another session after the store opened) is named by what the operation was doing, with the
// database's name, and keeps the server's reason and SQLSTATE; no SQL of the statement, and none
// the server quotes back, reaches the message.
TEST_F(PostgresTest, AStatementFailureNamesTheOperationAndItsRecordButNeverTheStatementsSql) {
  for (const auto& c : failing_operations<PostgresRepository>()) {
    SCOPED_TRACE(c.name);
    conninfo_ = PostgresScratch::conninfo_of(scratch_.new_schema());
    PostgresRepository store(conninfo_, {.max_connections = 1});
    store_the_fixture(store);
    const std::string table = c.table;
    postgres::Connection(conninfo_).execute(
        c.meddling == Meddling::kRefuseWrites
            ? "ALTER TABLE " + table + " ADD CONSTRAINT refused CHECK (false) NOT VALID"
            : "ALTER TABLE " + table + " RENAME COLUMN " + read_column(table) + " TO renamed");
    try {
      c.run(store);
      ADD_FAILURE() << "the operation succeeded";
    } catch (const StorageError& error) {
      expect_named_without_sql(error.what(), c.words);
      EXPECT_THAT(error.what(), HasSubstr("(database "));
      EXPECT_THAT(error.what(), HasSubstr(c.meddling == Meddling::kRefuseWrites
                                              ? "violates check constraint \"refused\""
                                              : "does not exist"));
      EXPECT_EQ(error.sqlstate(), c.meddling == Meddling::kRefuseWrites ? "23514" : "42703");
    }
  }
}

// Each way the server or libpq fails an operation gives the kind a caller switches on, and the
// server's SQLSTATE where it sent one.
TEST_F(PostgresTest, EachInducedFailureSaysItsKindAndTheServersSqlstate) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_item(make_item("locked"), 0), Updated{1});
  // Opened before the constraint below is added, which its open would refuse as a foreign schema.
  PostgresRepository waiting(
      with_setting(conninfo_, "options", "-csearch_path=" + schema_ + " -clock_timeout=20"));
  const postgres::Connection meddler(conninfo_);
  meddler.execute("ALTER TABLE items ADD CONSTRAINT short_names CHECK (length(display_name) < 8)");
  const struct {
    const char* name;
    std::function<void()> fail;
    StorageErrorKind want;
    const char* sqlstate;
  } cases[] = {
      {"a statement the server refuses",
       [&repo] {
         Item long_name = make_item("i");
         long_name.display_name = "A name too long";
         repo.upsert_item(long_name, 0);
       },
       StorageErrorKind::kRefused, "23514"},
      {"a row lock held past the session's lock_timeout",
       [this, &waiting] {
         const postgres::Connection holder(conninfo_);
         holder.execute("BEGIN; SELECT 1 FROM items WHERE item_id = 'locked' FOR UPDATE");
         waiting.upsert_item(make_item("locked"), 1);
       },
       StorageErrorKind::kLockTimeout, "55P03"},
      {"a database that records a migration this build does not know",
       [this] {
         const std::string schema = scratch_.new_schema();
         const std::string conninfo = PostgresScratch::conninfo_of(schema);
         { const PostgresRepository created(conninfo); }
         postgres::Connection(conninfo).execute(
             "INSERT INTO schema_migrations (number, sql) VALUES (" +
             std::to_string(unknown_migration_number(POSTGRES_MIGRATIONS)) + ", 'SELECT 1')");
         const PostgresRepository refused(conninfo);
       },
       StorageErrorKind::kNotThisStore, ""},
      {"no server at the socket",
       [] { const PostgresRepository none("host=/nonexistent-directory dbname=shipping"); },
       StorageErrorKind::kNoConnection, ""},
      {"not a connection string", [] { const PostgresRepository none("not a connection string"); },
       StorageErrorKind::kRefused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "no StorageError";
    } catch (const StorageError& error) {
      EXPECT_EQ(name_of(error.kind()), name_of(c.want)) << error.what();
      EXPECT_EQ(error.sqlstate(), c.sqlstate);
    }
  }
  EXPECT_EQ(repo.load_item("locked")->version, 1);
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
  postgres::Connection& admin = scratch_.admin();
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

TEST(PostgresConnectionString, NoMessageCarriesThePasswordNorAStringLibpqCannotParse) {
  const struct {
    const char* name;
    std::string conninfo;
    bool parses;
    const char* named = "";  // the key the message names
  } cases[] = {
      {"unclosed bracket", "postgresql://root:hunter2@[::1/service_test", false},
      {"bad percent escape", "postgresql://root:hun%ZZter2@localhost/service_test", false},
      {"a quotation mark in the string", "postgresql://ro\"ot:hunter2@[::1/service_test", false},
      {"unknown key", "host=/tmp passwrd=hunter2", false, "option \"passwrd\""},
      {"unknown URI parameter", "postgresql://root@localhost/db?passwrd=hunter2", false,
       "parameter: \"passwrd\""},
      {"missing =", "host=/tmp password:hunter2", false},
      {"unterminated quote", "host=/tmp password='hunter2", false},
      {"no server at the socket", "host=/nonexistent-directory user=svc password=hunter2", true},
      {"a URI with no server at the socket",
       "postgresql://svc:hunter2@%2Fnonexistent-directory/service_test", true},
      {"no server at the port", "host=127.0.0.1 port=1 user=svc password=hunter2", true},
      {"a port that is not a number", "host=/nonexistent-directory port=x password=hunter2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const PostgresRepository repo(c.conninfo);
      ADD_FAILURE() << "connected";
    } catch (const StorageError& error) {
      const std::string message = error.what();
      EXPECT_THAT(message, HasSubstr(c.named));
      EXPECT_THAT(message, Not(HasSubstr("hunter2")));
      EXPECT_THAT(message, Not(HasSubstr("ter2")));
      EXPECT_THAT(message, Not(HasSubstr("hun%")));
      if (!c.parses) {
        EXPECT_THAT(message, testing::StartsWith("the connection string is not valid: "));
      }
    }
  }
}

TEST_F(PostgresTest, ALoginTheServerRefusesKeepsThePasswordToItself) {
  try {
    const PostgresRepository repo(
        with_setting(with_setting(conninfo_, "user", "no_such_role_here"), "password", "hunter2"));
    ADD_FAILURE() << "logged in as a role that does not exist";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("no_such_role_here"));
    EXPECT_THAT(error.what(), Not(HasSubstr("hunter2")));
  }
}

TEST_F(PostgresTest, AFieldOrRecordAboveTheSizeLimitIsRefusedBeforeAnythingIsSent) {
  constexpr std::size_t kLimit = 64;
  PostgresRepository repo(conninfo_);
  detail::lower_text_limit_for_testing(repo, kLimit);
  ASSERT_EQ(repo.upsert_recipient(make_recipient("r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_package(make_package("p", "r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item("i", "p"), 0), Updated{1});
  const std::vector<std::string> before = stored_rows();
  // With the store's session ended, anything sent would fail as a StorageError.
  scratch_.end_sessions_of(schema_);

  const std::string large(kLimit + 1, 'x');
  const std::string half(kLimit / 2 + 1, 'x');
  const std::vector<std::string> long_list(kLimit / 4, "ab");  // small texts, a long JSON array
  const struct {
    const char* kind;
    const char* field;
    std::function<void(PostgresRepository&)> upsert;
  } cases[] = {
      {"key", "recipient_id",
       [&](PostgresRepository& r) { r.upsert_recipient(make_recipient(large), 0); }},
      {"key", "package_id",
       [&](PostgresRepository& r) { r.upsert_package(make_package(large, "r"), 0); }},
      {"key", "item_id", [&](PostgresRepository& r) { r.upsert_item(make_item(large), 0); }},
      {"link", "recipient_id",
       [&](PostgresRepository& r) { r.upsert_package(make_package("p", large), 1); }},
      {"link", "package_id",
       [&](PostgresRepository& r) { r.upsert_item(make_item("i", large), 1); }},
      {"plain", "display_name",
       [&](PostgresRepository& r) {
         Item item = make_item("i");
         item.display_name = large;
         r.upsert_item(item, 1);
       }},
      {"optional", "image_hint",
       [&](PostgresRepository& r) {
         Item item = make_item("i");
         item.image_hint = large;
         r.upsert_item(item, 1);
       }},
      {"optional", "discord_username",
       [&](PostgresRepository& r) {
         Recipient recipient = make_recipient("r");
         recipient.discord_username = large;
         r.upsert_recipient(recipient, 1);
       }},
      {"list", "extra_list_1",
       [&](PostgresRepository& r) {
         Recipient recipient = make_recipient("r");
         recipient.extra_list_1 = long_list;
         r.upsert_recipient(recipient, 1);
       }},
      {"list", "unresolved_fields",
       [&](PostgresRepository& r) {
         Package package = make_package("p", "r");
         package.unresolved_fields = long_list;
         r.upsert_package(package, 1);
       }},
      {"product id", "shopify_product_id",
       [&](PostgresRepository& r) {
         Item item = make_item("i");
         item.shopify_product_id = Mapped{.product_id = large};
         r.upsert_item(item, 1);
       }},
      {"fields together", "the fields of this items row are",
       [&](PostgresRepository& r) {
         Item item = make_item("i");
         item.display_name = half;
         item.image_hint = half;
         r.upsert_item(item, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.field);
    try {
      c.upsert(repo);
      ADD_FAILURE() << "took a text above the limit";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.field));
      EXPECT_THAT(error.what(), HasSubstr("at most " + std::to_string(kLimit) + " bytes"));
    }
  }
  EXPECT_EQ(repo.load_item(large), std::nullopt);
  EXPECT_EQ(repo.load_recipient_aggregate(large), std::nullopt);
  EXPECT_FALSE(repo.deactivate_item(large));
  EXPECT_EQ(scratch_.sessions_of(schema_), 0) << "no connection was taken, so nothing was sent";
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(PostgresTest, AnIdOrLinkTooLongForTheServersIndexesIsRefusedNamingTheFieldAndTheLimit) {
  PostgresRepository repo(conninfo_);
  ASSERT_EQ(repo.upsert_recipient(make_recipient("r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_package(make_package("p", "r"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item("i", "p"), 0), Updated{1});
  const std::vector<std::string> before = stored_rows();
  std::mt19937 random(17);
  std::string incompressible(3000, ' ');
  for (char& c : incompressible) {
    c = static_cast<char>('!' + random() % 94);
  }
  const struct {
    const char* field;
    const char* index;
    std::function<UpsertOutcome(PostgresRepository&)> upsert;
  } cases[] = {
      {"recipient_id", "recipients_pkey",
       [&](PostgresRepository& r) {
         return r.upsert_recipient(make_recipient(incompressible), 0);
       }},
      {"package_id", "packages_pkey",
       [&](PostgresRepository& r) {
         return r.upsert_package(make_package(incompressible, "r"), 0);
       }},
      {"item_id", "items_pkey",
       [&](PostgresRepository& r) { return r.upsert_item(make_item(incompressible), 0); }},
      {"recipient_id", "idx_packages_recipient_id",
       [&](PostgresRepository& r) {
         return r.upsert_package(make_package("p", incompressible), 1);
       }},
      {"package_id", "idx_items_package_id",
       [&](PostgresRepository& r) { return r.upsert_item(make_item("i", incompressible), 1); }},
      {"package_id", "idx_items_package_id",
       [&](PostgresRepository& r) { return r.upsert_item(make_item("new", incompressible), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    try {
      c.upsert(repo);
      ADD_FAILURE() << "the server indexed a 3,000-byte random id";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), testing::StartsWith(std::string(c.field) + " is too long"));
      EXPECT_THAT(error.what(), HasSubstr(c.index));
      EXPECT_THAT(error.what(), HasSubstr("3000 bytes"));
      EXPECT_THAT(error.what(), HasSubstr("at most about 2,700 bytes"));
      EXPECT_THAT(error.what(), Not(HasSubstr("MD5"))) << "not the server's hint";
    }
  }
  // A batch whose runs go as one statement over arrays refuses it the same way.
  PostgresRepository set_based(conninfo_, {.set_based_batch_from = 1});
  try {
    set_based.apply_batch(Batch()
                              .upsert_item(make_item("i", "p"), 1)
                              .upsert_item(make_item("i2", incompressible), 0)
                              .upsert_item(make_item("i3", "p"), 0));
    ADD_FAILURE() << "the server indexed a 3,000-byte random id in a batch";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), testing::StartsWith("package_id is too long"));
    EXPECT_THAT(error.what(), HasSubstr("idx_items_package_id"));
  }
  EXPECT_EQ(stored_rows(), before);
  EXPECT_EQ(repo.load_item(incompressible), std::nullopt);
  EXPECT_FALSE(repo.deactivate_item(incompressible));
  EXPECT_EQ(repo.upsert_item(make_item("i", "p"), 1), Updated{2}) << "no transaction left open";

  // The limit is on the index entry after compression: a long id that compresses is taken.
  const std::string compressible(3000, 'a');
  Item long_ids = make_item(compressible, compressible);
  ASSERT_EQ(repo.upsert_item(long_ids, 0), Updated{1});
  long_ids.version = 1;
  EXPECT_EQ(repo.load_item(compressible), long_ids);
}

// A server of the test's own, which it may stop, kill and start, and in which it may make roles.
class OwnServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = PostgresServer::unavailable()) {
      GTEST_SKIP() << *why;
    }
    server_.emplace();
  }

  std::optional<PostgresServer> server_;
};

// The role a service runs as: USAGE on its schema, SELECT/INSERT/UPDATE on the records' tables
// and SELECT on schema_migrations (kGrantRunningRights), SELECT/INSERT/DELETE on the writes'
// outcomes once they exist (kGrantOutcomeRights), SELECT on the change feed's tables once they
// exist (kGrantFeedReading; its triggers write them with their owner's rights), and no right to
// create anything.
constexpr const char* kGrantRunningRights =
    "GRANT SELECT, INSERT, UPDATE ON shipping.recipients, shipping.packages, shipping.items "
    "TO service_runner;"
    "GRANT SELECT ON shipping.schema_migrations TO service_runner";
constexpr const char* kGrantOutcomeRights =
    "GRANT SELECT, INSERT, DELETE ON shipping.write_outcomes TO service_runner";
constexpr const char* kGrantFeedReading =
    "GRANT SELECT ON shipping.changes, shipping.change_feed TO service_runner";

TEST_F(OwnServerTest, ARoleWithoutCreateRightsOpensAMigratedSchemaAndDoesEveryOperation) {
  const postgres::Connection admin(server_->conninfo());
  admin.execute(
      "CREATE ROLE service_runner LOGIN; CREATE SCHEMA shipping;"
      "GRANT USAGE ON SCHEMA shipping TO service_runner");
  {
    const PostgresRepository migrating(server_->conninfo("postgres", "-csearch_path=shipping"),
                                       {.kept_changes = 100});
  }
  admin.execute(kGrantRunningRights);
  admin.execute(kGrantOutcomeRights);
  admin.execute(kGrantFeedReading);
  ASSERT_EQ(admin
                .run_text("SELECT has_schema_privilege('service_runner', 'shipping', 'CREATE')",
                          postgres::Parameters())
                .row(0)
                .text(0),
            "f");

  PostgresRepository repo(server_->conninfo("service_runner", "-csearch_path=shipping"));
  EXPECT_EQ(repo.upsert_recipient(make_recipient("r"), 0), Updated{1});
  EXPECT_EQ(repo.upsert_recipient(make_recipient("r"), 1), Updated{2});
  EXPECT_EQ(repo.upsert_package(make_package("p", "r"), 0), Updated{1});
  EXPECT_EQ(repo.upsert_item(make_item("i", "p"), 0), Updated{1});
  EXPECT_EQ(repo.upsert_item(make_item("gone", "p"), 0), Updated{1});
  EXPECT_EQ(repo.upsert_item(make_item("i", "p"), 0), (Conflict{.expected = 0, .actual = 1}));
  EXPECT_TRUE(repo.deactivate_item("gone"));
  EXPECT_EQ(repo.load_item("i"), stored_item("i", 1));
  EXPECT_EQ(repo.load_all_active_items(), std::vector<Item>{stored_item("i", 1)});
  const auto aggregate = repo.load_recipient_aggregate("r");
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(aggregate->recipient.version, 2);
  EXPECT_EQ(aggregate->packages.size(), 1U);
  EXPECT_EQ(aggregate->items, std::vector<Item>{stored_item("i", 1)});
  // Its writes are in the change feed, which the triggers write with their owner's rights.
  EXPECT_EQ(repo.current_revision(), 6);
  EXPECT_EQ(repo.changes_since(5, 10), (std::vector<Change>{{.revision = 6,
                                                             .kind = RecordKind::kItem,
                                                             .id = "gone",
                                                             .version = 1,
                                                             .deactivated = true}}));
}

// A lost answer that cannot be resolved (here the role may write outcomes but not look them up)
// is the one failure after which the write may have been committed: kOutcomeUnknown, saying why.
TEST_F(OwnServerTest, AWriteWhoseLostAnswerCannotBeResolvedHasAnUnknownOutcome) {
  const postgres::Connection admin(server_->conninfo());
  admin.execute(
      "CREATE ROLE service_runner LOGIN; CREATE SCHEMA shipping;"
      "GRANT USAGE ON SCHEMA shipping TO service_runner");
  { const PostgresRepository migrating(server_->conninfo("postgres", "-csearch_path=shipping")); }
  admin.execute(kGrantRunningRights);
  admin.execute("GRANT INSERT, SELECT (new_version) ON shipping.write_outcomes TO service_runner");
  PostgresRepository repo(server_->conninfo("service_runner", "-csearch_path=shipping"));
  postgres::lose_next_answer(postgres::LostAnswer::kAfterCommit);
  try {
    repo.upsert_item(make_item("i"), 0);
    ADD_FAILURE() << "the upsert returned";
  } catch (const StorageError& error) {
    EXPECT_EQ(error.kind(), StorageErrorKind::kOutcomeUnknown) << error.what();
    EXPECT_THAT(error.what(), HasSubstr("finding out whether it was: "));
    EXPECT_THAT(error.what(), HasSubstr("permission denied"));
  }
  postgres::lose_next_answer(postgres::LostAnswer::kNone);
  EXPECT_EQ(repo.load_item("i"), stored_item("i", 1)) << "the write had been committed";
}

TEST_F(OwnServerTest, ARoleWithoutCreateRightsIsRefusedASchemaThatNeedsMigratingAndChangesNothing) {
  const postgres::Connection admin(server_->conninfo());
  admin.execute("CREATE ROLE service_runner LOGIN");
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"an empty schema", [] {}},
      {"a schema with the first migration alone",
       [&admin] {
         admin.execute("SET search_path = shipping;" + std::string(MIGRATION_0001) + ";" +
                       std::string(sql::MIGRATIONS_TABLE) + "; RESET search_path");
         postgres::Parameters first;
         first.text(MIGRATION_0001);
         admin.run_text("INSERT INTO shipping.schema_migrations (number, sql) VALUES (1, $1)",
                        first);
         admin.execute(kGrantRunningRights);
       }},
  };
  const auto contents = [&admin] {
    const postgres::Result result = admin.run_text(
        "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type, ', ' "
        "ORDER BY table_name, column_name) FROM information_schema.columns "
        "WHERE table_schema = 'shipping'",
        postgres::Parameters());
    return result.row(0).optional_text(0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admin.execute(
        "DROP SCHEMA IF EXISTS shipping CASCADE; CREATE SCHEMA shipping;"
        "GRANT USAGE ON SCHEMA shipping TO service_runner");
    c.prepare();
    const std::optional<std::string> before = contents();
    try {
      const PostgresRepository repo(server_->conninfo("service_runner", "-csearch_path=shipping"));
      ADD_FAILURE() << "opened a schema it may not migrate";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr("this role may not create or change its tables"));
      EXPECT_THAT(error.what(), HasSubstr("permission denied"));
      EXPECT_THAT(error.what(), HasSubstr("migrating needs CREATE on the schema"));
      EXPECT_EQ(name_of(error.kind()), name_of(StorageErrorKind::kPermission));
      EXPECT_EQ(error.sqlstate(), "42501");
    }
    EXPECT_EQ(contents(), before);
  }
}

// The ways a server stops: each ends the store's session, the last without a word to it.
struct Stop {
  const char* name;
  void (*stop)(PostgresServer&);
};
constexpr Stop kStops[] = {
    {"pg_ctl stop -m fast", [](PostgresServer& server) { server.stop("fast"); }},
    {"pg_ctl stop -m immediate", [](PostgresServer& server) { server.stop("immediate"); }},
    {"SIGKILL of the postmaster", [](PostgresServer& server) { server.kill_postmaster(); }},
};

TEST_F(OwnServerTest, AnIdleStoreThrowsWhileTheServerIsDownAndWorksOnOnceItIsBack) {
  PostgresRepository repo(server_->conninfo());
  int round = 0;
  for (const Stop& way : kStops) {
    SCOPED_TRACE(way.name);
    const std::string acknowledged = "acknowledged-" + std::to_string(++round);
    ASSERT_EQ(repo.upsert_item(make_item(acknowledged), 0), Updated{1});
    way.stop(*server_);
    for (const auto& [name, operation] : every_operation()) {
      SCOPED_TRACE(name);
      try {
        operation(repo);
        ADD_FAILURE() << "succeeded while the server is down";
      } catch (const StorageError& error) {
        EXPECT_EQ(name_of(error.kind()), name_of(StorageErrorKind::kNoConnection)) << error.what();
      }
    }
    server_->start();
    EXPECT_EQ(repo.load_item(acknowledged), stored_item(acknowledged, 1));
    EXPECT_EQ(repo.upsert_item(make_item(acknowledged), 1), Updated{2});
  }

  // Stopped and started with no operation between: the pool finds the idle connection lost when
  // the next operation takes it and replaces it first, so that operation succeeds.
  for (const Stop& way : kStops) {
    SCOPED_TRACE(std::string(way.name) + ", then started at once");
    way.stop(*server_);
    server_->start();
    EXPECT_NO_THROW(repo.load_all_active_items());
    EXPECT_EQ(repo.load_item("acknowledged-1"), stored_item("acknowledged-1", 2));
  }
}

TEST_F(OwnServerTest, AnOperationInFlightWhenTheServerStopsThrowsAndTheNextOneSucceeds) {
  PostgresRepository repo(server_->conninfo());
  ASSERT_EQ(repo.upsert_item(make_item("locked"), 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item("free"), 0), Updated{1});
  std::int64_t version = 1;
  for (const Stop& way : kStops) {
    SCOPED_TRACE(way.name);
    // A prepared transaction holds the item's row lock through every stop and restart, so the
    // store's upsert is still waiting on the server when it stops.
    postgres::Connection(server_->conninfo())
        .execute(
            "BEGIN; SELECT 1 FROM items WHERE item_id = 'locked' FOR UPDATE;"
            "PREPARE TRANSACTION 'holds_the_lock'");
    std::string in_flight;
    test_support::TestThread upsert("the upsert in flight", [&repo, &in_flight] {
      try {
        repo.upsert_item(make_item("locked"), 1);
        in_flight = "returned";
      } catch (const StorageError&) {
        in_flight = "StorageError";
      }
    });
    {
      const postgres::Connection watcher(server_->conninfo());
      test_support::eventually(
          [&watcher] {
            return watcher
                       .run_text(
                           "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'",
                           postgres::Parameters())
                       .row(0)
                       .text(0) == "1";
          },
          "the upsert waits on the row lock");
    }
    way.stop(*server_);
    upsert.join();
    EXPECT_EQ(in_flight, "StorageError");
    server_->start();
    EXPECT_EQ(repo.load_item("locked"), stored_item("locked", 1))
        << "the next operation succeeds, and the upsert that waited was never applied";
    EXPECT_EQ(repo.upsert_item(make_item("free"), version), Updated{version + 1});
    ++version;
    postgres::Connection(server_->conninfo()).execute("ROLLBACK PREPARED 'holds_the_lock'");
  }
  EXPECT_EQ(repo.upsert_item(make_item("locked"), 1), Updated{2});
}

// A commit that waits for a synchronous standby that never comes has committed locally; ending
// its session then loses the connection after the write was sent, and the store finds the write
// committed on a new connection.
TEST_F(OwnServerTest, AWriteWhoseSessionEndsWhileItCommitsIsFoundCommittedOnReconnecting) {
  PostgresRepository repo(server_->conninfo());
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  const postgres::Connection admin(server_->conninfo());
  admin.execute("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  admin.execute("SELECT pg_reload_conf()");
  const auto waiting_for_standby = [&admin] {
    return admin
               .run_text("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'",
                         postgres::Parameters())
               .row(0)
               .text(0) == "1";
  };
  // The setting reaches the server's processes in their own time: until it does, a write commits
  // at once, and the next one is tried.
  std::int64_t version = 1;
  std::string outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (outcome.empty() && std::chrono::steady_clock::now() < deadline) {
    std::future<std::string> write = std::async(std::launch::async, [&repo, version] {
      try {
        return repo.upsert_item(make_item("i"), version) == UpsertOutcome(Updated{version + 1})
                   ? std::string("returned")
                   : std::string("not Updated");
      } catch (const StorageError& error) {
        return std::string(name_of(error.kind())) + ": " + error.what();
      }
    });
    while (write.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           !waiting_for_standby() && std::chrono::steady_clock::now() < deadline) {
    }
    if (write.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      ASSERT_EQ(write.get(), "returned");
      ++version;
      continue;
    }
    admin.execute(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    outcome = write.get();
  }
  admin.execute("ALTER SYSTEM RESET synchronous_standby_names");
  admin.execute("SELECT pg_reload_conf()");
  ASSERT_FALSE(outcome.empty()) << "no commit waited for the standby within 30 s";
  EXPECT_EQ(outcome, "returned") << "the write had committed locally";
  EXPECT_EQ(repo.load_item("i")->version, version + 1);
}

TEST_F(OwnServerTest, ABusyStoreLosesNoAcknowledgedWriteAcrossStopsAndRestarts) {
  const std::string conninfo = server_->conninfo();
  std::atomic<bool> done{false};
  std::atomic<int> acknowledged_count{0};
  std::atomic<int> failures{0};
  std::atomic<bool> gave_up{false};
  std::vector<std::string> acknowledged;  // read once the writer has ended
  std::string other_failure;
  test_support::TestThread writer("writer", [&] {
    PostgresRepository repo(conninfo);
    for (int k = 0; !done; ++k) {
      const std::string id = "w-" + std::to_string(k);
      try {
        if (repo.upsert_item(make_item(id), 0) != UpsertOutcome(Updated{1})) {
          other_failure = "the first write of " + id + " was not Updated{1}";
          gave_up = true;
          return;
        }
        acknowledged.push_back(id);
        ++acknowledged_count;
      } catch (const StorageError&) {
        ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } catch (const std::exception& error) {
        other_failure = error.what();
        gave_up = true;
        return;
      }
    }
  });
  const auto await_acknowledged = [&](int more) {
    const int goal = acknowledged_count + more;
    test_support::eventually([&] { return acknowledged_count >= goal || gave_up; },
                             "the store takes writes again");
    EXPECT_GE(acknowledged_count, goal) << "the store did not take writes again";
  };
  await_acknowledged(20);
  for (const Stop& way : kStops) {
    way.stop(*server_);
    server_->start();
    await_acknowledged(20);
  }
  done = true;
  writer.join();
  EXPECT_EQ(other_failure, "");
  EXPECT_GE(failures, static_cast<int>(std::size(kStops)))
      << "each stop meets the writer at least once";
  const PostgresRepository reader(conninfo);
  for (const std::string& id : acknowledged) {
    EXPECT_EQ(reader.load_item(id), stored_item(id, 1)) << "an acknowledged write was lost";
  }
}

}  // namespace
}  // namespace service::db
