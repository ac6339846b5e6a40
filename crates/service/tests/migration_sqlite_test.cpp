// Applies the first migration to a real in-memory SQLite database and reads the schema back:
// the text must apply cleanly, apply again without changing anything, and create exactly the
// tables, columns and indexes the data layer documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/repository.hpp"

namespace service::db {
namespace {

using Row = std::vector<std::optional<std::string>>;

// sqlite3_close refuses to close a connection that still has unfinalized statements, so a
// Statement must be destroyed before the Database it was prepared on. query() keeps to this by
// holding its statement locally.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Every call opens a separate, empty database, because ":memory:" is private to its connection;
// tests therefore share no schema. On failure the caller gets a null pointer along with a recorded
// test failure.
Database open_memory_database() {
  sqlite3* raw = nullptr;
  const int status = sqlite3_open(":memory:", &raw);
  // SQLite usually hands back a handle even when opening fails, and it still has to be closed, so
  // ownership is taken before the status is looked at.
  Database db(raw);
  if (status != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3_open: " << sqlite3_errstr(status);
    return nullptr;
  }
  return db;
}

// Runs every statement of `sql`; the empty text on success, SQLite's own message otherwise.
std::string execute(sqlite3* db, std::string_view sql) {
  // sqlite3_exec reads up to a terminating NUL, which a string_view does not promise, hence the
  // copy.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) {
    return {};
  }
  // The message buffer belongs to SQLite: it is copied into `error` before being released. It can
  // be null even on failure, in which case the connection's last error is used, and sqlite3_free
  // accepts null.
  std::string error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return error;
}

// The rows of one query, with `parameter` bound to its single ?; SQL NULL is std::nullopt.
std::vector<Row> query(sqlite3* db, const std::string& sql, const std::string& parameter = {}) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return {};
  }
  const Statement statement(raw);
  // A query without a ? ignores `parameter`. SQLITE_TRANSIENT makes SQLite take its own copy of
  // the text.
  if (sqlite3_bind_parameter_count(raw) == 1) {
    sqlite3_bind_text(raw, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
  }
  std::vector<Row> rows;
  int status = 0;
  // `status` outlives the loop so that the check below can tell a finished query from one that
  // broke off midway; in the latter case the rows read so far are still returned.
  while ((status = sqlite3_step(raw)) == SQLITE_ROW) {
    Row& row = rows.emplace_back();
    for (int column = 0; column < sqlite3_column_count(raw); ++column) {
      // SQLite converts integers to text here, which is why expectations are written as "0" and
      // "1". The pointer is valid only until the next step, so the value is copied into the row.
      const auto* text = sqlite3_column_text(raw, column);
      row.push_back(text == nullptr
                        ? std::nullopt
                        : std::optional<std::string>(reinterpret_cast<const char*>(text)));
    }
  }
  if (status != SQLITE_DONE) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  return rows;
}

// Everything SQLite records about the schema, and the counter it raises on every schema change.
std::vector<Row> schema_of(sqlite3* db) {
  std::vector<Row> schema =
      query(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  // The counter is added as a last, one-column row. It exposes a change that leaves the same SQL
  // text behind, such as dropping a table and creating it again.
  const std::vector<Row> version = query(db, "PRAGMA schema_version");
  schema.insert(schema.end(), version.begin(), version.end());
  return schema;
}

// Gives each test its own database with the migration applied once. A fatal failure in SetUp keeps
// the test body from running on a null or half-built database.
class Migration0001OnSqlite : public testing::Test {
 protected:
  void SetUp() override {
    db_ = open_memory_database();
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(execute(db_.get(), MIGRATION_0001), "");
  }

  Database db_;
};

TEST_F(Migration0001OnSqlite, AppliesAgainWithoutChangingAnything) {
  const std::vector<Row> before = schema_of(db_.get());
  ASSERT_EQ(execute(db_.get(), MIGRATION_0001), "");
  EXPECT_EQ(schema_of(db_.get()), before);
}

TEST_F(Migration0001OnSqlite, CreatesTheDocumentedColumns) {
  // The expectations follow SQLite's reporting: a default is its SQL source text, so the empty
  // string is two quote characters, and a TEXT primary key not declared NOT NULL reports notnull
  // as 0.
  struct Column {
    const char* name;
    const char* type;
    bool not_null;
    std::optional<std::string> default_value;
    bool primary_key;
  };
  const std::optional<std::string> none;
  const struct {
    const char* table;
    std::vector<Column> columns;
  } tables[] = {
      {"recipients",
       {{"recipient_id", "TEXT", false, none, true},
        {"github_item_id", "TEXT", false, none, false},
        {"shopify_customer_id", "TEXT", false, none, false},
        {"discord_username", "TEXT", false, none, false},
        {"discord_user_id", "TEXT", false, none, false},
        {"unresolved_fields", "TEXT", true, "''", false},
        {"version", "INTEGER", true, "1", false}}},
      {"packages",
       {{"package_id", "TEXT", false, none, true},
        {"recipient_id", "TEXT", true, none, false},
        {"shipment_status", "TEXT", false, none, false},
        {"latest_note", "TEXT", false, none, false},
        {"unresolved_fields", "TEXT", true, "''", false},
        {"version", "INTEGER", true, "1", false}}},
      {"items",
       {{"item_id", "TEXT", false, none, true},
        {"package_id", "TEXT", true, none, false},
        {"display_name", "TEXT", true, none, false},
        {"ownership_mode", "TEXT", true, none, false},
        {"shopify_product_id", "TEXT", false, none, false},
        {"version", "INTEGER", true, "1", false}}},
  };

  EXPECT_EQ(query(db_.get(), "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            (std::vector<Row>{{"items"}, {"packages"}, {"recipients"}}));
  for (const auto& table : tables) {
    SCOPED_TRACE(table.table);
    const std::vector<Row> rows =
        query(db_.get(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
              table.table);
    // Fatal, because the loop below indexes both lists with the same `i`.
    ASSERT_EQ(rows.size(), table.columns.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Columns are compared by position, so their order counts too. For `version` the expected
      // row is {"version", "INTEGER", "1", "1", "0"}: not null, default 1, outside the primary
      // key.
      const Column& want = table.columns[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(rows[i], (Row{want.name, want.type, want.not_null ? "1" : "0", want.default_value,
                              want.primary_key ? "1" : "0"}));
    }
    EXPECT_THAT(query(db_.get(), "SELECT * FROM pragma_foreign_key_list(?)", table.table),
                testing::IsEmpty())
        << "no foreign keys";
  }
}

TEST_F(Migration0001OnSqlite, CreatesTheTwoOwnerIndexes) {
  const struct {
    const char* table;
    const char* index;
    const char* column;
  } indexes[] = {
      {"packages", "idx_packages_recipient_id", "recipient_id"},
      {"items", "idx_items_package_id", "package_id"},
  };
  for (const auto& want : indexes) {
    SCOPED_TRACE(want.index);
    // origin 'c' is an index made by CREATE INDEX; 'pk' ones come from the primary keys.
    EXPECT_EQ(query(db_.get(),
                    "SELECT name, \"unique\", partial FROM pragma_index_list(?) WHERE origin = 'c'",
                    want.table),
              (std::vector<Row>{{want.index, "0", "0"}}));
    // A single row with seqno 0 means that the index covers exactly one column.
    EXPECT_EQ(query(db_.get(), "SELECT seqno, name FROM pragma_index_info(?)", want.index),
              (std::vector<Row>{{"0", want.column}}));
  }
  // Indexes SQLite makes itself for primary keys have a NULL sql and are left out. The total of 2
  // also rules out an explicit index on recipients, which the loop does not visit.
  EXPECT_EQ(query(db_.get(),
                  "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND sql IS "
                  "NOT NULL"),
            (std::vector<Row>{{"2"}}));
}

// What a broken migration would report: SQLite's own message.
TEST(SqliteReport, ShowsSqlitesOwnMessage) {
  const Database db = open_memory_database();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(execute(db.get(), "CREATE TABEL recipients (id TEXT);"),
            "near \"TABEL\": syntax error");
}

}  // namespace
}  // namespace service::db
