// The PostgreSQL store's schema check at open: its catalogue read into the shape the SQL stores
// share, against the same migrations applied to the session's temporary schema and undone.
#include <span>
#include <string>
#include <vector>

#include "db/postgres/postgres_connection.hpp"
#include "db/sql/schema_shape.hpp"

namespace service::db::postgres {
namespace {

// The schemas a shape is read from: the store's (the first of the search_path), and the
// session's temporary one, where the scratch migrations go.
constexpr std::string_view kStoreSchema =
    "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())";
constexpr std::string_view kScratchSchema = "pg_my_temp_schema()";

// Every SQL text below reads from the schema `ns` names; nothing from outside becomes part of it.
std::string in(std::string_view sql, std::string_view ns) {
  std::string text;
  for (std::size_t at = 0;;) {
    const std::size_t mark = sql.find("@ns", at);
    text += sql.substr(at, mark - at);
    if (mark == std::string_view::npos) {
      return text;
    }
    text += ns;
    at = mark + 3;
  }
}

constexpr std::string_view kRelations = R"(
SELECT relname, CASE relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view'
  WHEN 'm' THEN 'materialized view' WHEN 'S' THEN 'sequence' WHEN 'f' THEN 'foreign table'
  WHEN 'p' THEN 'partitioned table' WHEN 'c' THEN 'type' ELSE 'relation' END
FROM pg_class WHERE relnamespace = @ns AND relkind NOT IN ('i', 'I', 't'))";

constexpr std::string_view kColumns = R"(
SELECT c.relname, a.attname,
  format_type(a.atttypid, a.atttypmod)
    || CASE WHEN a.attcollation <> t.typcollation
         THEN ' COLLATE ' || (SELECT collname FROM pg_collation WHERE oid = a.attcollation)
         ELSE '' END
    || CASE WHEN a.attidentity <> '' THEN ' IDENTITY' ELSE '' END
    || CASE WHEN a.attgenerated <> '' THEN ' GENERATED' ELSE '' END,
  a.attnotnull, pg_get_expr(d.adbin, d.adrelid),
  COALESCE((SELECT array_position(k.conkey, a.attnum) FROM pg_constraint k
            WHERE k.conrelid = c.oid AND k.contype = 'p'), 0)
FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid JOIN pg_type t ON t.oid = a.atttypid
LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
WHERE c.relnamespace = @ns AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY c.relname, a.attnum)";

constexpr std::string_view kConstraints = R"(
SELECT c.relname, pg_get_constraintdef(k.oid)
FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid
WHERE c.relnamespace = @ns AND c.relkind = 'r' AND k.contype <> 't' ORDER BY 1, 2)";

constexpr std::string_view kIndexes = R"(
SELECT i.relname, c.relname,
  CASE WHEN x.indisunique THEN 'UNIQUE ' ELSE '' END || am.amname || ' ('
    || (SELECT string_agg(pg_get_indexdef(x.indexrelid, k, true)
                            || CASE WHEN (x.indoption[k - 1]::int & 1) <> 0 THEN ' DESC' ELSE '' END,
                          ', ' ORDER BY k)
        FROM generate_series(1, x.indnkeyatts) k) || ')'
    || COALESCE(' WHERE ' || pg_get_expr(x.indpred, x.indrelid, true), '')
FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class c ON c.oid = x.indrelid
JOIN pg_am am ON am.oid = i.relam
WHERE c.relnamespace = @ns)";

constexpr std::string_view kTriggers = R"(
SELECT t.tgname, c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
WHERE c.relnamespace = @ns AND NOT t.tgisinternal)";

sql::SchemaShape shape_of(const Connection& connection, std::string_view ns) {
  sql::SchemaShape shape;
  const auto rows = [&](std::string_view sql) { return connection.run_text(in(sql, ns), {}); };
  const Result relations = rows(kRelations);
  for (int row = 0; row < relations.rows(); ++row) {
    const std::string kind = relations.row(row).text(1);
    if (kind == "table") {
      shape.tables[relations.row(row).text(0)];
    } else {
      shape.others.emplace(relations.row(row).text(0), kind);
    }
  }
  const Result columns = rows(kColumns);
  for (int row = 0; row < columns.rows(); ++row) {
    const Result::Row column = columns.row(row);
    shape.tables[column.text(0)].columns.push_back(
        {.name = column.text(1),
         .type = column.text(2),
         .not_null = column.text(3) == "t",
         .default_value = column.optional_text(4),
         .primary_key = static_cast<int>(column.integer(5))});
  }
  const Result constraints = rows(kConstraints);
  for (int row = 0; row < constraints.rows(); ++row) {
    shape.tables[constraints.row(row).text(0)].constraints.push_back(constraints.row(row).text(1));
  }
  const Result indexes = rows(kIndexes);
  for (int row = 0; row < indexes.rows(); ++row) {
    shape.indexes.emplace(indexes.row(row).text(0),
                          sql::SchemaShape::Index{.table = indexes.row(row).text(1),
                                                  .definition = indexes.row(row).text(2)});
  }
  const Result triggers = rows(kTriggers);
  for (int row = 0; row < triggers.rows(); ++row) {
    shape.others.emplace(triggers.row(row).text(0), "trigger on " + triggers.row(row).text(1));
  }
  return shape;
}

// `sql` with every function it creates or names after FUNCTION qualified by pg_temp: the
// temporary schema is never searched for functions, so a scratch trigger finds its function only
// by the qualified name.
std::string in_scratch(std::string_view sql) {
  constexpr std::string_view kFunction = "FUNCTION ";
  std::string text;
  for (std::size_t at = 0;;) {
    const std::size_t mark = sql.find(kFunction, at);
    if (mark == std::string_view::npos) {
      text += sql.substr(at);
      return text;
    }
    const std::size_t name = mark + kFunction.size();
    text += sql.substr(at, name - at);
    if (name < sql.size() && sql[name] >= 'a' && sql[name] <= 'z') {
      text += "pg_temp.";
    }
    at = name;
  }
}

// The schema check's view of one connection, inside the transaction require_own_schema opens.
class PostgresSchema final : public sql::SchemaSource {
 public:
  explicit PostgresSchema(const Connection& connection) : connection_(connection) {}

  sql::SchemaShape found() override { return shape_of(connection_, kStoreSchema); }
  std::vector<sql::AppliedMigration> applied() override { return recorded_migrations(connection_); }

  // The migrations go to the session's temporary schema inside a savepoint that is then rolled
  // back: nothing of them outlives the call, and no other session sees them.
  sql::SchemaShape made_by(std::span<const Migration> migrations, bool recorded) override {
    connection_.execute("SAVEPOINT scratch_schema; SET LOCAL search_path = pg_temp");
    try {
      if (recorded) {
        connection_.execute(sql::MIGRATIONS_TABLE);
      }
      for (const Migration& migration : migrations) {
        connection_.execute(in_scratch(migration.sql));
      }
      sql::SchemaShape shape = shape_of(connection_, kScratchSchema);
      connection_.execute("ROLLBACK TO SAVEPOINT scratch_schema");
      return shape;
    } catch (const ServerError& error) {
      throw StorageError(StorageErrorKind::kPermission,
                         connection_.name() + ": cannot build this store's schema in the " +
                             "session's temporary schema, to compare the database's with it (" +
                             error.primary() + "); the store needs the right TEMPORARY on the " +
                             "database");
    }
  }

 private:
  const Connection& connection_;
};

}  // namespace

void require_own_schema(const Connection& connection, std::span<const Migration> known) {
  // READ WRITE only for the temporary schema's scratch migrations, which are rolled back.
  connection.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ WRITE");
  try {
    PostgresSchema source(connection);
    sql::require_own_schema(source, known, connection.name());
  } catch (...) {
    connection.rollback_if_open();
    throw;
  }
  connection.execute("ROLLBACK");  // a read: nothing to keep
}

}  // namespace service::db::postgres
