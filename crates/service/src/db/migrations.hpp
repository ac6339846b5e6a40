// The schema migrations of the durable stores and the runner that applies them. A database
// records every migration applied to it, with its exact text, in the table schema_migrations;
// a store brings the schema up to date when it opens and refuses a database whose record it
// cannot trust.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository.hpp"

namespace service::db {

// The second migration, in SQLite's dialect: the columns the records hold and the first schema
// lacks. The recipients' other fields (FlaggedText as a 0/1 flag beside its text, the two extra
// lists as JSON arrays), and the items' image_hint and is_active (0 or 1; rows from before it
// are active). An applied migration is never edited; a change of schema is a new migration.
inline constexpr std::string_view MIGRATION_0002 =
    "ALTER TABLE recipients ADD COLUMN extra_text_1 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_flagged_text_flag INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE recipients ADD COLUMN extra_flagged_text TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_2 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_3 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_4 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_5 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_list_1 TEXT NOT NULL DEFAULT '[]';\n"
    "ALTER TABLE recipients ADD COLUMN extra_list_2 TEXT NOT NULL DEFAULT '[]';\n"
    "ALTER TABLE items ADD COLUMN image_hint TEXT NULL;\n"
    "ALTER TABLE items ADD COLUMN is_active INTEGER NOT NULL DEFAULT 1;\n";

// The second migration in PostgreSQL's dialect: MIGRATION_0002's columns, and then 64-bit
// versions. The first schema's `version INTEGER` is 64-bit in SQLite but 32-bit in PostgreSQL,
// which would overflow at 2,147,483,647; SQLite has no ALTER COLUMN, so the dialects need two
// texts and two lists of migrations. A migration's number names the same change of schema in
// both dialects.
inline constexpr std::string_view POSTGRES_VERSIONS_64_BIT =
    "ALTER TABLE recipients ALTER COLUMN version TYPE BIGINT;\n"
    "ALTER TABLE packages ALTER COLUMN version TYPE BIGINT;\n"
    "ALTER TABLE items ALTER COLUMN version TYPE BIGINT;\n";

namespace detail {

// The concatenation of string constants as a constant, so that one dialect's text can extend
// another's without a second copy of it.
template <const std::string_view&... Parts>
struct Concatenated {
  static constexpr auto kChars = [] {
    std::array<char, (Parts.size() + ...)> chars{};
    auto out = chars.begin();
    ((out = std::ranges::copy(Parts, out).out), ...);
    return chars;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

}  // namespace detail

inline constexpr std::string_view POSTGRES_MIGRATION_0002 =
    detail::Concatenated<MIGRATION_0002, POSTGRES_VERSIONS_64_BIT>::kText;

struct Migration {
  std::int64_t number = 0;
  std::string_view sql;
};

// The migrations of SQLite's dialect, in the order they are applied.
inline constexpr std::array<Migration, 2> SQLITE_MIGRATIONS{{
    {.number = 1, .sql = MIGRATION_0001},
    {.number = 2, .sql = MIGRATION_0002},
}};

// The migrations of PostgreSQL's dialect, in the order they are applied.
inline constexpr std::array<Migration, 2> POSTGRES_MIGRATIONS{{
    {.number = 1, .sql = MIGRATION_0001},
    {.number = 2, .sql = POSTGRES_MIGRATION_0002},
}};

// The table in which a database records its migrations; valid SQLite and PostgreSQL alike.
inline constexpr std::string_view MIGRATIONS_TABLE =
    "CREATE TABLE IF NOT EXISTS schema_migrations (number INTEGER PRIMARY KEY, sql TEXT NOT NULL)";

// One row of schema_migrations.
struct AppliedMigration {
  std::int64_t number = 0;
  std::string sql;

  friend bool operator==(const AppliedMigration&, const AppliedMigration&) = default;
};

// An engine's side of migrating one database.
class MigrationTarget {
 public:
  MigrationTarget() = default;
  MigrationTarget(const MigrationTarget&) = delete;
  MigrationTarget& operator=(const MigrationTarget&) = delete;
  virtual ~MigrationTarget() = default;

  // Starts a write transaction that excludes every other connection migrating the same database.
  virtual void begin() = 0;
  virtual void commit() = 0;
  // Abandons the transaction begin() started, if one is open. Never throws.
  virtual void rollback() noexcept = 0;
  // Runs every statement of `sql`.
  virtual void execute(std::string_view sql) = 0;
  // The rows of schema_migrations in ascending number; empty when the table does not exist.
  // Works inside begin()'s transaction and outside any, and needs only the right to read.
  virtual std::vector<AppliedMigration> applied() = 0;
  // Adds the row of `migration` to schema_migrations.
  virtual void record(const Migration& migration) = 0;
  // The database in messages: a file's path, or a server.
  virtual std::string name() const = 0;
};

// Throws StorageError when `applied` records a migration that `known` lacks, or one whose text
// differs from the text of the same number in `known`.
void check_applied(std::span<const Migration> known, const std::vector<AppliedMigration>& applied,
                   std::string_view database);

// Applies, in order, each migration of `known` that `target` has not recorded, each with its
// record in one transaction. A database that records every migration of `known` is only read
// (applied(), without begin()), so opening it needs no right to create or change tables. Throws
// StorageError as check_applied does, having changed nothing, and for any failure of the engine,
// having applied the migrations before the one that failed.
void migrate(std::span<const Migration> known, MigrationTarget& target);

}  // namespace service::db
