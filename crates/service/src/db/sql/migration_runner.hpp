// The runner that brings a database's schema up to date, for every SQL engine: what the
// database records of its migrations, checked against this build's, and the migrations it lacks
// applied in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations.hpp"

namespace service::db::sql {

// The table in which a database records its migrations; valid SQLite and PostgreSQL alike.
inline constexpr std::string_view MIGRATIONS_TABLE =
    "CREATE TABLE IF NOT EXISTS schema_migrations (number INTEGER PRIMARY KEY, sql TEXT NOT NULL)";

// The rows of schema_migrations in ascending number, and the addition of one (its number, then
// its text, as the n-th parameters written `placeholder_sign` n: '?' for SQLite, '$' for
// PostgreSQL); valid SQLite and PostgreSQL alike.
inline constexpr std::string_view MIGRATIONS_SELECT =
    "SELECT number, sql FROM schema_migrations ORDER BY number";
inline std::string migrations_insert(char placeholder_sign) {
  std::string insert = "INSERT INTO schema_migrations (number, sql) VALUES (";
  insert += placeholder_sign;
  insert += "1, ";
  insert += placeholder_sign;
  insert += "2)";
  return insert;
}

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

// Throws StorageError as check_applied does, and when `applied` lacks a migration of `known`:
// "<database> is at migration N of M and needs migrating", N the last migration of `known`
// recorded without a gap before it (0 for none), M the last of `known`. For a store opened
// read-only, which applies no migration.
void require_up_to_date(std::span<const Migration> known,
                        const std::vector<AppliedMigration>& applied, std::string_view database);

// Applies, in order, each migration of `known` that `target` has not recorded, each with its
// record in one transaction. A database that records every migration of `known` is only read
// (applied(), without begin()), so opening it needs no right to create or change tables. Throws
// StorageError as check_applied does, having changed nothing, and for any failure of the engine,
// having applied the migrations before the one that failed.
void migrate(std::span<const Migration> known, MigrationTarget& target);

}  // namespace service::db::sql
