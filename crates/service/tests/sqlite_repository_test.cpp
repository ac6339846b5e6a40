// What is the SQLite store's own: the file, its migrations and refusals, the version guard across
// connections, locks, UTF-8, and the indexes the aggregate reads through.
#include "db/sqlite_repository.hpp"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/sql/migration_runner.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "failing_operations.hpp"
#include "migration_lists.hpp"
#include "sample_records.hpp"
#include "store_reads.hpp"
#include "temp_dir.hpp"
#include "test_threads.hpp"

namespace service::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// Opens SqliteRepository on files in temporary folders and checks what it keeps, what it refuses
// and what it leaves on disk. The usual path is that the store or a raw connection makes a file,
// another connection or a plain file call changes or locks it, and the store's next open or
// operation must give a set result or a StorageError whose text is matched in part. Bytes, file
// names or reads taken before and after show that a refusal changed nothing. Choices that SQLite
// accepts only before it starts are tried in child processes, because they hold for a whole
// process.
const SqliteOptions kFast{.synchronous = Synchronous::kNormal};

// A plain connection to the same file, for looking and meddling from outside the store.
sqlite::Connection raw(const std::filesystem::path& file) {
  // The create flag lets a test lay out a file before any store has opened it. Used as a
  // temporary, as in raw(file).execute(...), the connection lasts only to the end of that
  // statement.
  return {file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};
}

// Gives the first column of each row as text, numbers included, which is why migration numbers are
// compared with strings such as "1".
std::vector<std::string> column(const sqlite::Connection& db, const std::string& sql) {
  sqlite::Statement statement(db.get(), sql);
  std::vector<std::string> values;
  while (statement.step()) {
    values.push_back(statement.text(0));
  }
  return values;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell the two apart also looks at the folder or at exists().
std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes `file` a store's file: created and migrated.
void create(const std::filesystem::path& file) { const SqliteRepository created(file); }

// Makes `file` a store's file of several pages: items with long names, closed (so checkpointed).
void create_with_pages(const std::filesystem::path& file) {
  // Forty names of 500 bytes are 20,000 bytes, nearly five pages of 4096, so a file made here can
  // lose three pages and still have its header.
  SqliteRepository repo(file, kFast);
  for (int k = 0; k < 40; ++k) {
    Item item = make_item("item-" + std::to_string(k));
    item.display_name = std::string(500, 'n');
    repo.upsert_item(std::move(item), 0);
  }
}

// Cuts `bytes` off the end of `file`.
void cut(const std::filesystem::path& file, std::uintmax_t bytes) {
  // `bytes` must not exceed the file's size: the subtraction is unsigned and would wrap to a huge
  // new size.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - bytes);
}

// While it lives, every new SQLite connection of the process starts with `kind` (SQLITE_LIMIT_*)
// lowered to `value`, as an application's defaults might set it; the store's own connection
// included.
class ConnectionLimit {
 public:
  // The values are set before the hook is registered, so the first connection opened afterwards
  // already gets them. Connections opened earlier keep their own limits, so a test must create
  // this object before its store.
  ConnectionLimit(int kind, int value) {
    kind_ = kind;
    value_ = value;
    EXPECT_EQ(sqlite3_auto_extension(entry_point()), SQLITE_OK);
  }
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;
  // Withdraws the hook for later connections only; one that was opened meanwhile keeps the lowered
  // limit until it closes.
  ~ConnectionLimit() { sqlite3_cancel_auto_extension(entry_point()); }

 private:
  // SQLite calls this while it opens a connection, and a result other than SQLITE_OK would make
  // that open fail.
  static int lower(sqlite3* db, const char** /*error*/, const sqlite3_api_routines* /*api*/) {
    sqlite3_limit(db, kind_, value_);
    return SQLITE_OK;
  }
  // SQLite takes extension entry points as void (*)(void) and calls them with these arguments.
  static void (*entry_point())() {
    return reinterpret_cast<void (*)()>(&lower);  // NOLINT(*-reinterpret-cast)
  }

  // The hook receives no pointer of ours, so the limit reaches it through statics. Two of these
  // objects must not overlap: the second would overwrite the first one's values, and whichever
  // ended first would withdraw the hook for both.
  static inline int kind_ = 0;
  static inline int value_ = 0;
};

// GoogleTest builds a new fixture for each test, so each has a folder of its own. dir_ must stay
// declared before file_, whose initializer uses it.
class SqliteFileTest : public testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "records.db";
};

TEST_F(SqliteFileTest, ANewFileRecordsEachMigrationWithItsExactTextAndRunsInWalMode) {
  create(file_);
  const sqlite::Connection db = raw(file_);
  sqlite::Statement rows(db.get(), "SELECT number, sql FROM schema_migrations ORDER BY number");
  std::vector<sql::AppliedMigration> applied;
  while (rows.step()) {
    applied.push_back({.number = rows.integer(0), .sql = rows.text(1)});
  }
  // The comparison covers the numbers, their order and the SQL text byte for byte; the text
  // matters because a later open refuses a record that differs by a single space.
  EXPECT_EQ(applied, recorded_by_this_build(SQLITE_MIGRATIONS));
  EXPECT_THAT(column(db, "PRAGMA journal_mode"), testing::ElementsAre("wal"));

  // SQLite raises schema_version with each change of the schema, so an equal number after the
  // second open rules out even a change that was made and then taken back.
  const std::vector<std::string> schema = column(db, "PRAGMA schema_version");
  create(file_);
  EXPECT_EQ(column(db, "PRAGMA schema_version"), schema) << "a second open migrates nothing";
}

TEST_F(SqliteFileTest, TakesOverAFileOnWhichTheFirstMigrationWasAppliedByHand) {
  {
    // The block closes this connection before the store opens the file. It runs the first
    // migration's SQL without creating schema_migrations, so the store has only the tables
    // themselves to recognise the state by.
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
  // A product id text in the column reads back as Mapped holding that same text.
  want_item.shopify_product_id = Mapped{.product_id = "gid://shopify/Product/55"};
  want_item.version = 1;
  EXPECT_EQ(aggregate->items[0], want_item);
  std::vector<std::string> numbers;
  numbers.reserve(SQLITE_MIGRATIONS.size());
  // Number 1 is expected as well, although the store did not run it: the takeover has to record
  // the first migration and then apply the rest.
  for (const Migration& migration : SQLITE_MIGRATIONS) {
    numbers.push_back(std::to_string(migration.number));
  }
  EXPECT_EQ(column(raw(file_), "SELECT number FROM schema_migrations ORDER BY number"), numbers);
}

TEST_F(SqliteFileTest, TakesOverTheFirstMigrationAsTheSqlite3ShellAppliesIt) {
  // The shell reads a file line by line and drops the carriage returns of its CR LF ends.
  std::string shell_text(MIGRATION_0001);
  // SQLite keeps the text of a CREATE statement as it was given, so a table made here can differ
  // from the migration's in its line ends and must be recognised all the same.
  std::erase(shell_text, '\r');
  raw(file_).execute(shell_text);
  SqliteRepository repo(file_);
  // An expected version of 0 means the record is not there yet, and Updated carries the version it
  // has now. The next write passes that number back, so 0 gives 1 and then 1 gives 2.
  EXPECT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  EXPECT_EQ(column(raw(file_), "SELECT number FROM schema_migrations ORDER BY number"),
            numbers_of(SQLITE_MIGRATIONS));
}

// Each case builds its file in a fresh folder, opens it with the store and expects a StorageError
// that contains the case's message and the file's path. The messages are fragments, so wording
// around them may change without touching the table.
TEST_F(SqliteFileTest, RefusesAFileItCannotTrustAndLeavesItsBytesAlone) {
  const std::string unknown = std::to_string(unknown_migration_number(SQLITE_MIGRATIONS));
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> make;
    std::string message;
  } cases[] = {
      {"not a database",
       [](const std::filesystem::path& file) {
         // These 4104 bytes are long enough to hold a header, so the refusal is about the content
         // and not the length, unlike the 60-byte case at the end.
         std::ofstream(file, std::ios::binary) << std::string(4096, 'x') << "records\n";
       },
       "file is not a database"},
      {"a store whose first page is overwritten",
       [](const std::filesystem::path& file) {
         create(file);
         // Opening for reading as well as writing keeps what the file holds; writing alone would
         // empty it.
         std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
         // The database header fills the first 100 bytes and stays whole here, so the file still
         // counts as a database. The damage starts at the first page's own structure and shows
         // when the schema is read.
         out.seekp(100);
         out << std::string(1000, '\xff');
       },
       "records.db: database disk image is malformed"},
      {"a recorded migration's text differs",
       [](const std::filesystem::path& file) {
         create(file);
         // One added space is enough, since the recorded text is compared exactly and not by its
         // meaning.
         raw(file).execute("UPDATE schema_migrations SET sql = sql || ' ' WHERE number = 2");
       },
       "the text of migration 2 recorded in the database differs"},
      {"the first migration recorded with other line ends",
       [](const std::filesystem::path& file) {
         create(file);
         // Only the record loses its carriage returns here. Tables created from such a text are
         // taken over when nothing is recorded, but a record that exists has to match exactly.
         raw(file).execute(
             "UPDATE schema_migrations SET sql = replace(sql, char(13), '') "
             "WHERE number = 1");
       },
       "the text of migration 1 recorded in the database differs"},
      {"an unknown migration is recorded",
       [&unknown](const std::filesystem::path& file) {
         create(file);
         // The SQL is recorded without being run, so the tables still match and the unknown number
         // alone causes the refusal.
         raw(file).execute("INSERT INTO schema_migrations VALUES (" + unknown +
                           ", 'ALTER TABLE items ADD x')");
       },
       "records migration " + unknown + ", which this build does not know"},
      {"another program's file",
       [](const std::filesystem::path& file) {
         // None of the store's tables exist here, yet the file is not empty, so the store must not
         // migrate its own tables into it.
         raw(file).execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
       },
       "holds tables that are not this store's: notes"},
      {"another program's table beside the store's",
       [](const std::filesystem::path& file) {
         create(file);
         // The message lists the foreign names in order and gives the kind in brackets for what is
         // not a table, so by_body (index) comes before notes.
         raw(file).execute("CREATE TABLE notes (body TEXT); CREATE INDEX by_body ON notes(body)");
       },
       "holds tables that are not this store's: by_body (index), notes"},
      {"its own items table has other columns",
       [](const std::filesystem::path& file) {
         // No migration is recorded, so this goes the way of a takeover, and one extra column is
         // enough to stop it.
         const sqlite::Connection db = raw(file);
         db.execute(MIGRATION_0001);
         db.execute("ALTER TABLE items ADD COLUMN image_hint TEXT");  // as no migration adds it
       },
       "the columns of its table items differ from this store's schema"},
      {"a store's items table changed",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("ALTER TABLE items ADD COLUMN colour TEXT");
       },
       "the columns of its table items differ from this store's schema (what its migrations "
       "create): it has column colour, which this store's lacks"},
      {"a trigger beside the store's tables",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("CREATE TRIGGER stamp AFTER UPDATE ON items BEGIN SELECT 1; END");
       },
       "holds tables that are not this store's: stamp (trigger on items)"},
      {"a view beside the store's tables",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("CREATE VIEW active AS SELECT * FROM items WHERE is_active = 1");
       },
       "holds tables that are not this store's: active (view)"},
      {"a store's column given another default",
       [](const std::filesystem::path& file) {
         // replace() leaves a text without a match as it is. If a migration ever writes this
         // column differently, the case changes nothing, the store opens and the test fails with
         // "opened".
         create(file);
         // The stored text of the table changed in place, as SQLite's documentation allows.
         raw(file).execute(
             "PRAGMA writable_schema = ON;"
             "UPDATE sqlite_schema SET sql = replace(sql, 'version INTEGER NOT NULL DEFAULT 1',"
             " 'version INTEGER NOT NULL DEFAULT 0') WHERE name = 'items';"
             "PRAGMA writable_schema = OFF");
       },
       "column version is INTEGER NOT NULL DEFAULT 0 where this store's is INTEGER NOT NULL "
       "DEFAULT 1"},
      {"a store's index dropped",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("DROP INDEX idx_items_package_id");
       },
       "lacks part of this store's schema: idx_items_package_id (index)"},
      {"a store whose schema_migrations was dropped",
       [](const std::filesystem::path& file) {
         // The tables are the store's own and complete, but later migrations have already run on
         // them. This must not be taken for the file with only the first migration applied, which
         // the store does accept without a record.
         create(file);
         raw(file).execute("DROP TABLE schema_migrations");
       },
       "holds tables that are not this store's: change_feed, changes, items, packages, recipients "
       "(they have the "
       "columns its migrations up to " +
           std::to_string(SQLITE_MIGRATIONS.back().number) + " give them, but schema_migrations"},
      {"a store whose schema_migrations was emptied",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("DELETE FROM schema_migrations");
       },
       "schema_migrations, the record of the migrations applied, is missing or empty"},
      {"a store recording its second migration alone",
       [](const std::filesystem::path& file) {
         // Number 2 and any later ones stay recorded without 1, a state that applying migrations
         // in order cannot produce.
         create(file);
         raw(file).execute("DELETE FROM schema_migrations WHERE number = 1");
       },
       "records migrations out of the order this store applies them in"},
      {"a schema_migrations of another shape",
       [](const std::filesystem::path& file) {
         // The name is right but neither number nor sql is there. The message shows that the
         // columns are compared before the record is read, which would otherwise end in a plain
         // SQL error.
         raw(file).execute("CREATE TABLE schema_migrations (version TEXT)");
       },
       "the columns of its table schema_migrations differ from this store's schema"},
      {"a store cut by 1 byte",
       [](const std::filesystem::path& file) {
         create_with_pages(file);
         // The cut cases compare the file's size with the page count in its header, and each
         // matches another part of the same message. One missing byte already leaves the last page
         // incomplete.
         cut(file, 1);
       },
       "is damaged: it holds"},
      {"a store cut by 100 bytes",
       [](const std::filesystem::path& file) {
         create_with_pages(file);
         cut(file, 100);
       },
       "but its header records"},
      {"a store cut by one page",
       [](const std::filesystem::path& file) {
         create_with_pages(file);
         // The size is still a whole number of pages after this cut, so only the count in the
         // header tells that one is gone.
         cut(file, 4096);
       },
       "pages of 4096 bytes (the file was cut short)"},
      {"a store cut by several pages",
       [](const std::filesystem::path& file) {
         create_with_pages(file);
         cut(file, std::uintmax_t{3} * 4096);
       },
       "(the file was cut short)"},
      {"a store cut inside its header",
       [](const std::filesystem::path& file) {
         create(file);
         std::filesystem::resize_file(file, 60);
       },
       "is damaged: it holds 60 bytes, less than the 100-byte header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path file = dir / "records.db";
    c.make(file);
    // Taken after `make` has closed its connections, so that what they wrote is in the main file
    // and not still in a log beside it.
    const std::string before = bytes_of(file);
    try {
      SqliteRepository repo(file);
      ADD_FAILURE() << "opened";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      EXPECT_THAT(error.what(), HasSubstr(file.string()));
      // The reason must reach the caller without the text of the store's own queries.
      EXPECT_THAT(error.what(), Not(HasSubstr("SELECT ")));
    }
    // Even a switch to WAL mode would show here for a file that was not yet in it, because SQLite
    // notes the mode in the header. The checks therefore have to come before any such setting.
    EXPECT_EQ(bytes_of(file), before);
  }
}

TEST_F(SqliteFileTest, AMigrationThatFailsIsUndoneWholeAndNotRecorded) {
  raw(file_).execute(MIGRATION_0001);
  try {
    // recipients has 7 columns; the second migration's third statement would give it a tenth.
    const ConnectionLimit columns(SQLITE_LIMIT_COLUMN, 9);
    // The hook is in place before this open, so the store's connection has the limit of 9 when the
    // second migration runs.
    SqliteRepository repo(file_);
    ADD_FAILURE() << "opened";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("too many columns on"));
  }
  // `columns` ended with the try block, so this connection is opened with SQLite's usual limits.
  const sqlite::Connection db = raw(file_);
  // The first migration stays recorded while the second is gone whole, so a failure takes back
  // only the migration it happened in and a later open can go on from there.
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
  // The new store is opened before the old one is let go, and from here on `repo` reads and writes
  // other.db.
  repo = SqliteRepository(other, kFast);
  EXPECT_FALSE(repo.load_item("first").has_value());
  ASSERT_EQ(repo.upsert_item(make_item("second"), 0), Updated{1});
  // Opening both files afresh shows that each item went to the file that was current when it was
  // written, and that the assignment lost nothing in the first.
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
  // SQLite creates a missing file but no missing folder, and the store must not create one on its
  // behalf either.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(SqliteFileTest, AWriterThatMeetsALockGivesUpAfterTheBusyTimeoutHavingChangedNothing) {
  // The short timeout keeps the test quick, as a blocked write waits about this long before it
  // gives up.
  SqliteRepository repo(
      file_, {.synchronous = Synchronous::kNormal, .busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
  const sqlite::Connection other = raw(file_);
  // BEGIN IMMEDIATE takes the write lock at once, while a plain BEGIN would take none until its
  // first statement needed one.
  other.execute("BEGIN IMMEDIATE");
  try {
    // Version 1 is the current one, so the guard would let this write pass and only the lock can
    // stop it.
    repo.upsert_item(make_item("i"), 1);
    ADD_FAILURE() << "wrote through another writer's lock";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), HasSubstr("database is locked"));
    EXPECT_THAT(error.what(), HasSubstr(file_.string()));
  }
  EXPECT_THROW(repo.deactivate_item("i"), StorageError);
  EXPECT_EQ(repo.load_item("i")->version, 1) << "readers are not blocked in WAL mode";
  other.execute("COMMIT");
  // The same write now succeeds with version 1. The refused attempts therefore neither raised the
  // version nor left a transaction open on the store's connection.
  EXPECT_EQ(repo.upsert_item(make_item("i"), 1), Updated{2});
}

TEST_F(SqliteFileTest, ATextAboveTheLengthLimitIsAStorageErrorAndChangesNothing) {
  constexpr int kLimit = 4096;
  const std::string above(kLimit + 1, 'x');
  // This must precede the store, whose connection takes the limit when it opens. It also outlives
  // the first store, so the one opened at the end of the test has it too.
  const ConnectionLimit length(SQLITE_LIMIT_LENGTH, kLimit);
  SqliteRepository repo(file_, kFast);
  ASSERT_EQ(repo.upsert_recipient(make_recipient(id(0)), 0), Updated{1});
  ASSERT_EQ(repo.upsert_package(make_package(id(1), id(0)), 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item(id(2), id(1)), 0), Updated{1});
  // One snapshot serves all the cases: each must leave the reads equal to it, so a write that got
  // halfway would show in the case that made it.
  const Reads before = reads_of<3>(repo);

  // Builds the item that is already stored with one change, so that nothing but the oversized
  // value can be the cause of a refusal.
  const auto item = [](const std::function<void(Item&)>& change) {
    Item record = make_item(id(2), id(1));
    change(record);
    return record;
  };
  const struct {
    const char* name;
    std::function<void(SqliteRepository&)> write;
    const char* message;
  } cases[] = {
      {"key", [&](auto& store) { store.upsert_item(make_item(above, id(1)), 0); }, "item_id"},
      {"link", [&](auto& store) { store.upsert_package(make_package(id(1), above), 1); },
       "recipient_id"},
      {"plain",
       [&](auto& store) { store.upsert_item(item([&](Item& i) { i.display_name = above; }), 1); },
       "display_name"},
      {"optional",
       [&](auto& store) { store.upsert_item(item([&](Item& i) { i.image_hint = above; }), 1); },
       "image_hint"},
      {"list element",
       [&](auto& store) {
         Recipient recipient = make_recipient(id(0));
         // Only the second element is too long, and the error names the column rather than the
         // element.
         recipient.extra_list_1 = {"a", above};
         store.upsert_recipient(recipient, 1);
       },
       "extra_list_1"},
      {"product id",
       [&](auto& store) {
         store.upsert_item(
             item([&](Item& i) { i.shopify_product_id = Mapped{.product_id = above}; }), 1);
       },
       "shopify_product_id"},
      {"a whole row, each text below the limit",
       [&](auto& store) {
         // Each text has 2048 bytes and passes alone, but together they make 4096 and the ids push
         // the row above the limit. SQLite refuses the row as a whole, so there is no single
         // column to name.
         store.upsert_item(item([&](Item& i) {
                             i.display_name = std::string(kLimit / 2, 'd');
                             i.image_hint = std::string(kLimit / 2, 'h');
                           }),
                           1);
       },
       "too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.write(repo);
      ADD_FAILURE() << "written";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      EXPECT_THAT(error.what(), HasSubstr("string or blob too big"));
    }
    EXPECT_EQ(reads_of<3>(repo), before);
  }
  // No record can hold an id above the limit: reads by one find nothing.
  EXPECT_FALSE(repo.load_item(above).has_value());
  // An id too long to be stored gives the same answer as an unknown one, here false, and not an
  // error.
  EXPECT_FALSE(repo.deactivate_item(above));
  EXPECT_FALSE(repo.load_recipient_aggregate(above).has_value());
  EXPECT_EQ(repo.upsert_item(make_item(id(2), id(1)), 1), Updated{2}) << "the store works on";
  repo = SqliteRepository(file_, kFast);
  // The one accepted write raised the item's version from 1 to 2, which must show in all three
  // ways of reading it: by its id, in its recipient's aggregate and in the list of active items.
  Reads after = before;
  after.items[2]->version = 2;
  after.aggregates[0]->items[0].version = 2;
  after.active[0].version = 2;
  EXPECT_EQ(reads_of<3>(repo), after) << "reopened";
}

// SQLite does not hold a column to its declared type: 'abc' in an INTEGER column stays a text and
// 2.5 stays a real. The store has to check each value's type as it reads it, or a wrong version
// would pass as a number.
TEST_F(SqliteFileTest, AStoredValueOfTheWrongTypeIsAStorageErrorNamingItsColumn) {
  const struct {
    const char* name;
    const char* change;
    const char* message;
    bool in_the_aggregate;  // false: the aggregate's query leaves the row out before reading it
  } cases[] = {
      {"a text version", "UPDATE items SET version = 'abc'", "the column version holds a text",
       true},
      {"a real version", "UPDATE items SET version = 2.5", "the column version holds a real", true},
      {"a text is_active", "UPDATE items SET is_active = 'yes'",
       "the column is_active holds a text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path file = dir / "records.db";
    SqliteRepository repo(file, kFast);
    ASSERT_EQ(repo.upsert_recipient(make_recipient("r"), 0), Updated{1});
    ASSERT_EQ(repo.upsert_package(make_package("p", "r"), 0), Updated{1});
    // make_item() with only an id puts the item in package "p", which links it to recipient "r"
    // for the aggregate.
    ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
    // The change comes through another connection after the store has opened the file, so it is
    // met by the reads and not by the checks made at open.
    raw(file).execute(c.change);
    const auto expect_refusal = [&c](const std::function<void()>& operation) {
      try {
        operation();
        ADD_FAILURE() << "no StorageError";
      } catch (const StorageError& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.message));
      }
    };
    expect_refusal([&] { static_cast<void>(repo.load_item("i")); });
    if (c.in_the_aggregate) {
      expect_refusal([&] { static_cast<void>(repo.load_recipient_aggregate("r")); });
      // A write meets the bad value too, because the stored version must be read to be compared
      // with the expected 1.
      expect_refusal([&] { repo.upsert_item(make_item("i"), 1); });
    }
  }
}

// A cache of 2 to the power 31 is one more than a 32-bit signed integer can hold. The exception is
// std::invalid_argument and not StorageError, since the caller's values are at fault and no file
// has been touched.
TEST_F(SqliteFileTest, OptionsOutOfRangeAreRefusedBeforeAFileIsMade) {
  const struct {
    const char* name = nullptr;
    SqliteOptions options;
  } cases[] = {
      {"a negative cache", {.cache_kib = -1}},
      {"a cache above what the pragma takes", {.cache_kib = std::int64_t{1} << 31}},
      {"a negative busy timeout", {.busy_timeout = std::chrono::milliseconds(-1)}},
      {"a negative memory map", {.mmap_size = -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(SqliteRepository(file_, c.options), std::invalid_argument);
    // The cases share file_, so a file made by one of them would also fail those that follow.
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
}

// Whether this process maps `file` into its memory (/proc/self/maps names every mapped file).
bool mapped(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  // The kernel lists resolved paths, so the name is resolved first. canonical() throws if the file
  // does not exist, so call this only once it does.
  const std::string canonical = std::filesystem::canonical(file).string();
  for (std::string line; std::getline(maps, line);) {
    // The whole path must end the line. The -shm file, which SQLite maps in WAL mode, ends
    // differently and so is not taken for the database.
    if (line.ends_with(" " + canonical)) {
      return true;
    }
  }
  return false;
}

TEST_F(SqliteFileTest, AMemoryMapIsUsedOnlyWhenAsked) {
  const struct {
    const char* name;
    std::int64_t mmap_size;
    bool read_only;
    bool mapped;
  } cases[] = {
      {"by default", 0, false, false},
      {"asked", 1 << 20, false, true},
      {"asked, read-only", 1 << 20, true, true},
  };
  // The file has to exist beforehand because the read-only case may not create one.
  create(file_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SqliteRepository repo(file_, {.mmap_size = c.mmap_size, .read_only = c.read_only});
    EXPECT_EQ(repo.load_item("none"), std::nullopt);
    // Checked while `repo` is still open, since closing the store ends its mapping.
    EXPECT_EQ(mapped(file_), c.mapped);
  }
}

// The store runs the write-ahead log's checkpoints itself, after the writer's commit: the log
// stays near SQLite's 1000 pages and the file takes the writes, with either synchronous mode.
// Writers on many threads keep appending behind a checkpoint; the log stays bounded all the same
// (without the bound: past 100 MB here).
TEST_F(SqliteFileTest, TheLogIsCheckpointedIntoTheFileAsItGrows) {
  constexpr std::int64_t kPage = 4096;
  // A page in the log is preceded by a 24-byte frame header, so it takes 4120 bytes there.
  constexpr std::int64_t kFrame = kPage + 24;
  const struct {
    const char* name;
    Synchronous mode;
    int threads;
    int writes_each;  // each adds a page or two of its own to the log
    std::int64_t most_log_pages;
  } cases[] = {
      {"NORMAL, one writer", Synchronous::kNormal, 1, 1500, 1100},
      {"FULL, one writer", Synchronous::kFull, 1, 1500, 1100},
      {"NORMAL, eight writers", Synchronous::kNormal, 8, 1500, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir_ / (std::string(c.name) + ".db");
    SqliteRepository repo(file, {.synchronous = c.mode});
    {
      std::vector<test_support::TestThread> writers;
      // With the room reserved, adding a writer never moves the objects of those already running.
      writers.reserve(static_cast<std::size_t>(c.threads));
      for (int t = 0; t < c.threads; ++t) {
        writers.emplace_back("writer " + std::to_string(t), [&repo, &c, t] {
          for (int i = 0; i < c.writes_each; ++i) {
            Item item = make_item("i" + std::to_string(t) + "-" + std::to_string(i));
            // One writer's 1500 names come to 4,500,000 bytes, more than the 4,096,000 of the 1000
            // pages expected in the file below.
            item.display_name = std::string(3000, 'n');
            // A failed ASSERT in here returns from the lambda only: it ends this writer, and the
            // others go on.
            ASSERT_EQ(repo.upsert_item(std::move(item), 0), Updated{1});
          }
        });
      }
    }
    // In WAL mode commits go to the log and the main file grows at a checkpoint. The store is
    // still open here, so the growth cannot come from the checkpoint made on closing.
    EXPECT_GE(static_cast<std::int64_t>(std::filesystem::file_size(file)), 1000 * kPage)
        << "the log's pages reached the file";
    // The log starts with a header of 32 bytes. For one writer the bound is 1100 * 4120 + 32, or
    // 4,532,032 bytes.
    EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(file.string() + "-wal")),
              c.most_log_pages * kFrame + 32)
        << "the log was started again after a checkpoint";
  }
}

// A process-wide setting asked for after a store on `file` has started SQLite is refused, saying
// so, and leaves SQLite as `unchanged` finds it; in a fresh process of its own.
void expect_refused_once_started(const std::filesystem::path& file, void (*setting)(),
                                 bool (*unchanged)()) {
  // The child reports by its exit code: 0 when the setting was refused in the right words and
  // changed nothing, 2 when it was refused otherwise, and 1 when it was accepted.
  EXPECT_EXIT(
      {
        const SqliteRepository repo(file, kFast);
        try {
          setting();
        } catch (const std::logic_error& error) {
          const bool said =
              std::string_view(error.what()).find("already started") != std::string_view::npos;
          // _Exit() ends the child on the spot, without destructors or exit handlers, so the rest
          // of the test program does not run in it.
          std::_Exit(said && unchanged() ? 0 : 2);
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

// Turning SQLite's memory statistics off is the process's choice, made before SQLite starts;
// each case runs in a fresh process of its own (the threadsafe style runs the test again).
TEST(SqliteMemoryStatistics, TurnOffOnlyBeforeSqliteStarts) {
  // A child that was merely forked would inherit an SQLite already started by an earlier test in
  // this process, and the choice under test would be refused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TempDir dir;
  // SQLite counts its memory only while the statistics are on. A count of 0 after a successful
  // write, which must have allocated some, shows that they are off.
  EXPECT_EXIT(
      {
        disable_sqlite_memory_statistics();
        SqliteRepository repo(dir / "off.db", kFast);
        const bool written = repo.upsert_item(make_item("i"), 0) == UpsertOutcome(Updated{1});
        std::_Exit(written && sqlite3_memory_used() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // A count above 0 after the refusal shows that the statistics are still on.
  expect_refused_once_started(dir / "on.db", disable_sqlite_memory_statistics,
                              [] { return sqlite3_memory_used() > 0; });
}

// What SQLite asks of a mutex of each kind: a fast or recursive one keeps other threads out while
// held (a recursive one until its holder has left as often as it entered), and a static kind is
// one mutex, the same at each ask.
void expect_mutex_contract() {
  // The attempt must come from another thread: the holder of a recursive mutex may enter it again,
  // so trying from here would say nothing about keeping others out.
  const auto try_from_another_thread = [](sqlite3_mutex* mutex) {
    // The starting value is neither of the two expected results, so a thread that never tried
    // cannot pass for one that did.
    int got = SQLITE_ERROR;
    test_support::TestThread other("trying", [mutex, &got] {
      got = sqlite3_mutex_try(mutex);
      if (got == SQLITE_OK) {
        // Without this the mutex would stay held by a finished thread, and the caller would then
        // free a held mutex or leave the static one locked.
        sqlite3_mutex_leave(mutex);
      }
    });
    other.join();
    return got;
  };
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1),
            sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1));
  EXPECT_NE(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1),
            sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP2));
  for (const int kind : {SQLITE_MUTEX_FAST, SQLITE_MUTEX_RECURSIVE, SQLITE_MUTEX_STATIC_VFS1}) {
    SCOPED_TRACE(kind);
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(kind);
    ASSERT_NE(mutex, nullptr);
    sqlite3_mutex_enter(mutex);
    if (kind == SQLITE_MUTEX_RECURSIVE) {
      // Two entries and one leave still hold the mutex once, so one that forgot to count would
      // already let the other thread in below.
      sqlite3_mutex_enter(mutex);
      sqlite3_mutex_leave(mutex);
    }
    EXPECT_EQ(try_from_another_thread(mutex), SQLITE_BUSY) << "held";
    sqlite3_mutex_leave(mutex);
    EXPECT_EQ(try_from_another_thread(mutex), SQLITE_OK) << "left";
    // Fast and recursive are the kinds numbered below the static ones and are allocated anew on
    // request, so they must be freed. A static mutex belongs to SQLite and must not be.
    if (kind < SQLITE_MUTEX_STATIC_MAIN) {
      sqlite3_mutex_free(mutex);
    }
  }
}

// SQLite's spinning mutexes are the process's choice too, made before SQLite starts: on them,
// threads sharing one store each find what they wrote, and afterwards the choice is refused.
TEST(SqliteSpinningMutexes, ThreadsShareOneStoreOnThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TempDir dir;
  // The choice of mutexes comes first in the child, as allocating one for the contract check
  // already starts SQLite. Failed expectations do not cross into the parent by themselves, so the
  // last step turns HasFailure() into the exit code.
  EXPECT_EXIT(
      {
        // A mutex that deadlocks ends the process by the deadline instead of hanging the test.
        ::alarm(static_cast<unsigned>(test_support::kDeadline.count()));
        use_spinning_sqlite_mutexes();
        expect_mutex_contract();
        SqliteRepository repo(dir / "spinning.db", kFast);
        constexpr std::size_t kThreads = 8;
        constexpr std::size_t kItemsEach = 40;
        {
          std::vector<test_support::TestThread> workers;
          workers.reserve(kThreads);
          for (std::size_t t = 0; t < kThreads; ++t) {
            // `t` is captured by value because the loop variable is gone or changed by the time
            // the worker reads it.
            workers.emplace_back("worker " + std::to_string(t), [&repo, t] {
              for (std::size_t i = 0; i < kItemsEach; ++i) {
                const std::string id = "i" + std::to_string(t) + "-" + std::to_string(i);
                // The thread number is part of the id, so no two workers write the same item and
                // each first write must give version 1, however the threads interleave.
                ASSERT_EQ(repo.upsert_item(make_item(id), 0), UpsertOutcome(Updated{1}));
                const std::optional<Item> read = repo.load_item(id);
                ASSERT_TRUE(read.has_value()) << id;
                EXPECT_EQ(read->version, 1) << id;
              }
            });
          }
        }
        EXPECT_EQ(repo.load_all_active_items().size(), kThreads * kItemsEach);
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  // There is no counter to look at for the mutexes, so the second check is constantly true and
  // only the refusal and its words decide.
  expect_refused_once_started(dir / "late.db", use_spinning_sqlite_mutexes, [] { return true; });
}

// Runs the test in the store's folder, as a relative path means.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    // The working folder belongs to the whole process, so nothing else should use relative paths
    // on another thread while this object lives.
    std::filesystem::current_path(folder);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  // Going back in the destructor also covers a test that returns early at a failed ASSERT.
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST_F(SqliteFileTest, APathIsThePlainFileItNames) {
  // Declared in the test and thus destroyed before the fixture's dir_, so the process has left the
  // folder by the time it is removed.
  const InFolder here(dir_.path());
  // SQLite itself would take an empty name as a request for a temporary database, and the records
  // would be gone on closing.
  EXPECT_THROW(SqliteRepository(""), std::invalid_argument);
  // The s suffix keeps all 11 characters. Passed on as a C string, the name would end at the zero
  // and a file called "cut" would be opened.
  EXPECT_THROW(SqliteRepository("cut\0here.db"s), std::invalid_argument);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "nothing opened";

  // SQLite can read names that start with "file:" as URIs with options. If it did so here, the
  // first two would keep their records in memory, so the file must exist under the full text,
  // question mark included.
  const struct {
    const char* name;
    std::filesystem::path path;
  } plain[] = {
      {"a URI asking for memory", "file:records.db?mode=memory"},
      {"a URI naming another VFS", "file:other.db?vfs=memdb"},
      {"an absolute URI-like path", dir_ / "file:absolute.db"},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.name);
    {
      SqliteRepository repo(c.path, kFast);
      ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / c.path.filename().string()));
    // This is a second store, opened after the first has closed, so the item can only come from
    // the file.
    EXPECT_EQ(SqliteRepository(c.path).load_item("i")->version, 1) << "kept in the file";
  }

  // ":memory:" is the one name here that keeps its special meaning: each store opened on it has a
  // database of its own and no file appears.
  SqliteRepository memory(":memory:");
  ASSERT_EQ(memory.upsert_item(make_item("i"), 0), Updated{1});
  EXPECT_FALSE(SqliteRepository(":memory:").load_item("i").has_value()) << "private";
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

mode_t mode_of(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  // The mask drops the file type bits and leaves the permissions. After a failed stat() the
  // expectation has already failed and the result is 0.
  return status.st_mode & 0777U;
}

TEST_F(SqliteFileTest, ANewFileIsTheUsersAloneAndAnExistingOneKeepsItsMode) {
  // Under this umask an ordinary new file would be 0644, so the 0600 expected below must be the
  // store's own doing.
  const mode_t previous = ::umask(022);
  {
    SqliteRepository repo(file_, kFast);
    ASSERT_EQ(repo.upsert_item(make_item("i"), 0), Updated{1});
    // The -wal and -shm files are there only while a store has the database open, so the modes are
    // read inside the block.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(mode_of(file_.string() + suffix), 0600U);
    }
  }
  // SQLite gives the two side files the mode of the database, so widening the main file must widen
  // them as well and not bring back 0600.
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  {
    SqliteRepository repo(file_, kFast);
    ASSERT_EQ(repo.upsert_item(make_item("i"), 1), Updated{2});
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(mode_of(file_.string() + suffix), 0644U);
    }
  }
  ::umask(previous);
}

// Opens `file` in a child process as a user without root's rights (uid and gid 65534 when the
// test runs as root, the test's own user otherwise) and returns the message of what the open
// threw, or "opened".
std::string open_unprivileged(const std::filesystem::path& file) {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string outcome;
    // The order matters: giving up the user id first would take away the right to change the
    // groups. If a step fails the child reports it and does not open the file, because root passes
    // permission checks that the test relies on.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      outcome = "cannot give up root's rights";
    } else {
      try {
        const SqliteRepository repo(file);
        outcome = "opened";
      } catch (const std::exception& error) {
        outcome = error.what();
      }
    }
    // The child leaves through _exit(), so it does not run the exit handlers or flush the buffers
    // it shares with the parent's copy of the test program.
    const bool written =
        ::write(ends[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::string outcome;
  std::array<char, 512> buffer{};
  // read() returns 0 only when no writing end is left open. The parent has closed its own above,
  // so the loop ends when the child exits; messages longer than 512 bytes arrive in pieces.
  for (ssize_t got = 0; (got = ::read(ends[0], buffer.data(), buffer.size())) > 0;) {
    outcome.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  // Also collects the finished child, which would otherwise stay behind as a zombie process.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
  return outcome;
}

TEST_F(SqliteFileTest, AFileOrFolderTheUserMayNotWriteIsRefusedAtOpenLeavingNothingBehind) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the child may reach the folders below
  // In WAL mode the store creates files beside the database, so a writable file in a read-only
  // folder is refused as well, with a message that names the folder.
  const struct {
    const char* name;
    bool store_in_it;
    mode_t file_mode;
    mode_t folder_mode;
    const char* message;
  } cases[] = {
      {"a read-only file", true, 0444, 0777, "for writing: permission denied (the store needs"},
      {"a file in a read-only folder", true, 0666, 0555, "permission denied in its folder"},
      {"a new file in a read-only folder", false, 0, 0555, "permission denied in its folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_ / c.name;
    std::filesystem::create_directory(folder);
    const std::filesystem::path file = folder / "records.db";
    // The store is made while the folder is still writable, and the modes are narrowed only
    // afterwards.
    if (c.store_in_it) {
      create_with_pages(file);
      ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const std::string before = c.store_in_it ? bytes_of(file) : std::string();
    const std::string outcome = open_unprivileged(file);
    EXPECT_THAT(outcome, HasSubstr("cannot open " + file.string()));
    EXPECT_THAT(outcome, HasSubstr(c.message));
    EXPECT_THAT(outcome, HasSubstr(file.string() + "-wal and " + file.string() + "-shm"));
    // In the third case no file existed, and the failed open must not leave an empty one.
    EXPECT_EQ(std::filesystem::exists(file), c.store_in_it);
    if (c.store_in_it) {
      EXPECT_EQ(bytes_of(file), before);
    }
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // for the folder's removal
  }
}

// The names of the files in `folder`, in order.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted to make two listings
  // comparable.
  std::ranges::sort(names);
  return names;
}

const SqliteOptions kReadOnly{.read_only = true};

TEST_F(SqliteFileTest, AReadOnlyStoreRefusesAMissingEmptyOrBehindFileCreatingNothing) {
  // Missing and empty files count as no store at all, while a database with too few migrations is
  // reported as behind. A writing store would create or migrate these; a read-only one must only
  // say so.
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& file);
    std::string message;
  } cases[] = {
      {"a missing file", [](const std::filesystem::path&) {}, "no such store: "},
      {"a file of 0 bytes", [](const std::filesystem::path& file) { std::ofstream{file}; },
       "no such store: "},
      {"a database without tables",
       [](const std::filesystem::path& file) { raw(file).execute("PRAGMA user_version = 7"); },
       behind_by(SQLITE_MIGRATIONS, 0)},
      {"the first migration applied by hand",
       [](const std::filesystem::path& file) { raw(file).execute(MIGRATION_0001); },
       behind_by(SQLITE_MIGRATIONS, 0)},
      {"a store at its first migration",
       [](const std::filesystem::path& file) {
         // Lays out a store exactly one migration old: the record table, the first migration and
         // its row. In the case before, the same migration was run but not recorded, so it counts
         // as 0 applied and not 1.
         const sqlite::Connection db = raw(file);
         db.execute(sql::MIGRATIONS_TABLE);
         db.execute(MIGRATION_0001);
         sqlite::Statement record(db.get(), sql::migrations_insert('?'));
         record.bind(1, std::int64_t{1});
         record.bind(2, MIGRATION_0001);
         record.run();
       },
       behind_by(SQLITE_MIGRATIONS, 1)},
      {"a foreign table",
       [](const std::filesystem::path& file) {
         create(file);
         raw(file).execute("CREATE TABLE notes (body TEXT)");
       },
       "holds tables that are not this store's: notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::filesystem::path file = dir / "records.db";
    c.make(file);
    // Listed after `make`, so the comparison below shows what the open itself left, such as a -wal
    // or -shm file.
    const std::vector<std::string> files = files_in(dir.path());
    const std::string before = bytes_of(file);
    try {
      const SqliteRepository repo(file, kReadOnly);
      ADD_FAILURE() << "opened";
    } catch (const StorageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(file.string()));
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    EXPECT_EQ(files_in(dir.path()), files);
    EXPECT_EQ(bytes_of(file), before);
  }
  // A new in-memory database is empty, so opening it read-only could never yield a record; that
  // counts as a wrong argument and not as a storage failure.
  EXPECT_THROW(SqliteRepository(":memory:", kReadOnly), std::invalid_argument);
}

TEST_F(SqliteFileTest, AReadOnlyStoreReadsRefusesEveryWriteAndLeavesTheFolderAsItWas) {
  {
    SqliteRepository writer(file_, kFast);
    writer.upsert_recipient(make_recipient("r"), 0);
    writer.upsert_package(make_package("p", "r"), 0);
    writer.upsert_item(make_item("i", "p"), 0);
  }
  const std::vector<std::string> files = files_in(dir_.path());
  // The writer has closed, so its log has been folded into the file and removed. The reader starts
  // from the bare database, and any side file found later is its own.
  ASSERT_EQ(files, std::vector<std::string>{"records.db"});
  const std::string before = bytes_of(file_);
  {
    SqliteRepository reader(file_, kReadOnly);
    ASSERT_TRUE(reader.load_item("i").has_value());
    EXPECT_EQ(reader.load_recipient_aggregate("r")->items.size(), 1U);
    Batch batch;
    batch.upsert_item(make_item("j", "p"), 0);
    // Covers the three upserts, the deactivation and a batch; each must fail with the read-only
    // message, whatever its record or version.
    const std::function<void()> writes[] = {
        [&] { reader.upsert_recipient(make_recipient("r2"), 0); },
        [&] { reader.upsert_package(make_package("p2", "r"), 1); },
        [&] { reader.upsert_item(make_item("i", "p"), 1); },
        [&] { reader.deactivate_item("i"); },
        [&] { reader.apply_batch(batch); },
    };
    for (const auto& write : writes) {
      try {
        write();
        ADD_FAILURE() << "a write through a read-only store returned";
      } catch (const StorageError& error) {
        EXPECT_THAT(error.what(), HasSubstr(file_.string() + " is open read-only"));
      }
    }
    // The refused deactivation left the item active, and reads still work after the failed writes.
    EXPECT_TRUE(reader.load_item("i")->is_active);
  }
  EXPECT_EQ(files_in(dir_.path()), files) << "the -wal and -shm files its reads needed are gone";
  EXPECT_EQ(bytes_of(file_), before);
}

TEST_F(SqliteFileTest, AReadOnlyStoreBesideAWriterSeesItsCommitsAndLeavesItsFilesInPlace) {
  SqliteRepository writer(file_, kFast);
  writer.upsert_item(make_item("i"), 0);
  {
    const SqliteRepository reader(file_, kReadOnly);
    EXPECT_EQ(reader.load_item("i")->version, 1);
    writer.upsert_item(make_item("i"), 1);
    // The reader was opened before this commit and sees it without being reopened, so it holds no
    // old view of the database between reads.
    EXPECT_EQ(reader.load_item("i")->version, 2);
  }
  // The reader has closed by now. It must clean up side files only when nobody else is using them,
  // for the writer still needs its log.
  EXPECT_TRUE(std::filesystem::exists(file_.string() + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(file_.string() + "-shm"));
  // Continues from version 2, which shows that the reader's closing did not disturb the writer's
  // connection.
  EXPECT_TRUE(std::holds_alternative<Updated>(writer.upsert_item(make_item("i"), 2)));
  const SqliteRepository reader(file_, kReadOnly);
  EXPECT_EQ(reader.load_item("i")->version, 3);
}

TEST(SqliteStatements, TheAggregateReadsThroughBothOwnerIndexes) {
  const sqlite::Connection db(":memory:", SQLITE_OPEN_READWRITE);
  // No store takes part here: the migrations run in list order on a bare connection, so the plans
  // depend only on the schema and the statements' text.
  for (const Migration& migration : SQLITE_MIGRATIONS) {
    db.execute(migration.sql);
  }
  const sql::Statements statements = sql::statements({.placeholder_sign = '?'});
  // EXPLAIN QUERY PLAN's rows hold the plan in their fourth column.
  sqlite::Statement explain(db.get(),
                            "EXPLAIN QUERY PLAN " + statements.active_items_of_recipient.text);
  std::string details;
  // The query joins tables, and the plan has a row for each step, so the rows are gathered before
  // the index names are looked for. The parameters can stay unbound because the query is only
  // explained, not run.
  while (explain.step()) {
    details += explain.text(3) + "\n";
  }
  EXPECT_THAT(details, HasSubstr("USING INDEX idx_packages_recipient_id"));
  EXPECT_THAT(details, HasSubstr("USING INDEX idx_items_package_id"));
  sqlite::Statement packages(db.get(),
                             "EXPLAIN QUERY PLAN " + statements.packages_of_recipient.text);
  // The first row is enough here. A scan of the whole table would not contain "USING INDEX" with
  // this name and would fail the match.
  ASSERT_TRUE(packages.step());
  EXPECT_THAT(packages.text(3), HasSubstr("USING INDEX idx_packages_recipient_id"));
}

// A statement refused under each operation (a trigger that aborts every write, or a renamed column
// that fails every read, made by another connection after the store opened) is named by what the
// operation was doing, with the file's path, and keeps SQLite's own reason.
TEST(SqliteStatementFailure, NamesTheOperationAndItsRecordButNeverTheStatementsSql) {
  for (const auto& c : failing_operations<SqliteRepository>()) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto file = dir.path() / "store.db";
    // One connection: a second one would open after the meddling, whose schema it refuses.
    SqliteRepository store(file, {.synchronous = Synchronous::kNormal, .max_connections = 1});
    // The fixture goes in before the meddling, since the triggers would refuse its rows too.
    store_the_fixture(store);
    const sqlite::Connection meddler = raw(file);
    const std::string table = c.table;
    if (c.meddling == Meddling::kRefuseWrites) {
      const std::string refusal = " ON " + table + " BEGIN SELECT RAISE(ABORT, 'refused'); END";
      // Two triggers are needed because a write may reach the table as an insert or as an update.
      meddler.execute("CREATE TRIGGER refuse_insert BEFORE INSERT" + refusal);
      meddler.execute("CREATE TRIGGER refuse_update BEFORE UPDATE" + refusal);
    } else {
      // SQLite compiles a prepared statement again when the schema has changed, so even one the
      // store prepared earlier fails on the old column name.
      meddler.execute("ALTER TABLE " + table + " RENAME COLUMN " + read_column(table) +
                      " TO renamed");
    }
    try {
      c.run(store);
      ADD_FAILURE() << "the operation succeeded";
    } catch (const StorageError& error) {
      expect_named_without_sql(error.what(), c.words);
      EXPECT_THAT(error.what(), HasSubstr(file.string()));
      // RAISE(ABORT) makes its text the error message, so ": refused (" shows that SQLite's own
      // reason follows the store's description. The renamed column gives SQLite's "no such column"
      // instead.
      EXPECT_THAT(
          error.what(),
          HasSubstr(c.meddling == Meddling::kRefuseWrites ? ": refused (" : "no such column"));
    }
  }
}

}  // namespace
}  // namespace service::db
