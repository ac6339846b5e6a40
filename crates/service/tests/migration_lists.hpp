// What a database brought up to date by this build records, read from the migration lists, so
// that a new migration changes no expectation of the tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/sql/migration_runner.hpp"

namespace service::db {

// Each migration of `migrations`, in order, as schema_migrations records it.
inline std::vector<sql::AppliedMigration> recorded_by_this_build(
    std::span<const Migration> migrations) {
  std::vector<sql::AppliedMigration> recorded;
  recorded.reserve(migrations.size());
  for (const Migration& migration : migrations) {
    recorded.push_back({.number = migration.number, .sql = std::string(migration.sql)});
  }
  return recorded;
}

// A migration number this build does not know: one past its last.
inline std::int64_t unknown_migration_number(std::span<const Migration> migrations) {
  return migrations.back().number + 1;
}

}  // namespace service::db
