// The structure of a database's schema as the SQL stores compare it at open, whatever the engine:
// each engine reads its own catalogue into a SchemaShape, and one check, with one set of messages,
// decides whether the database is the store's own.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations.hpp"
#include "db/sql/migration_runner.hpp"

namespace service::db::sql {

// A schema's tables with their columns and constraints, its indexes, and every other object
// (trigger, view, sequence, …). Each engine fills the descriptions in its own terms (SQLite's
// declared types, PostgreSQL's format_type), so two shapes compare only within one engine.
struct SchemaShape {
  struct Column {
    std::string name;
    std::string type;  // with what else the engine says of the column (generated, identity)
    bool not_null = false;
    std::optional<std::string> default_value;  // the default's expression, as the engine shows it
    int primary_key = 0;                       // the column's place in the primary key; 0: none

    friend bool operator==(const Column&, const Column&) = default;
  };
  struct Table {
    std::vector<Column> columns;           // in the table's order
    std::vector<std::string> constraints;  // the rest, each described by the engine; sorted

    friend bool operator==(const Table&, const Table&) = default;
  };
  struct Index {
    std::string table;
    std::string definition;  // its keys, uniqueness, method and predicate, by the engine

    friend bool operator==(const Index&, const Index&) = default;
  };

  std::map<std::string, Table> tables;
  std::map<std::string, Index> indexes;
  std::map<std::string, std::string> others;  // by name: its kind ("trigger", "view", …)

  friend bool operator==(const SchemaShape&, const SchemaShape&) = default;
};

// An engine's side of the schema check of one database, read in one consistent state.
class SchemaSource {
 public:
  SchemaSource() = default;
  SchemaSource(const SchemaSource&) = delete;
  SchemaSource& operator=(const SchemaSource&) = delete;
  virtual ~SchemaSource() = default;

  // The database's schema.
  virtual SchemaShape found() = 0;
  // The rows of its schema_migrations in ascending number; empty when the table does not exist.
  virtual std::vector<AppliedMigration> applied() = 0;
  // The schema that `migrations`, applied in order to an empty scratch database of the same
  // engine, create; with schema_migrations when `recorded`. Changes nothing of the database.
  virtual SchemaShape made_by(std::span<const Migration> migrations, bool recorded) = 0;
};

// Throws StorageError naming `database`, having changed nothing, unless its schema is
// - empty, or exactly what the first migration of `known` alone creates, with no
//   schema_migrations or an empty one (a first migration applied by hand is taken over);
// - or exactly what the first n migrations of `known` create, with schema_migrations recording
//   exactly those n, each with its exact text (check_applied's refusals).
// The messages: "<database> holds tables that are not this store's: <names>" (every object
// that is not the store's, each but a table with its kind), "<database>: the columns of its
// table <name> differ from this store's schema (what its migrations create): <how>",
// "<database>: its index <name> differs …", "<database> lacks part of this store's schema:
// <names>", and check_applied's.
void require_own_schema(SchemaSource& source, std::span<const Migration> known,
                        std::string_view database);

}  // namespace service::db::sql
