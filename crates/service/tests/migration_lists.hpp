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

// The numbers of `migrations`, in order, as a query of schema_migrations returns them.
inline std::vector<std::string> numbers_of(std::span<const Migration> migrations) {
  std::vector<std::string> numbers;
  numbers.reserve(migrations.size());
  for (const Migration& migration : migrations) {
    numbers.push_back(std::to_string(migration.number));
  }
  return numbers;
}

// "… is at migration `at` of <the last of `migrations`> and needs migrating", the refusal of a
// read-only store whose database is behind this build.
inline std::string behind_by(std::span<const Migration> migrations, int at) {
  return " is at migration " + std::to_string(at) + " of " +
         std::to_string(migrations.back().number) + " and needs migrating";
}

// A migration number this build does not know: one past its last.
inline std::int64_t unknown_migration_number(std::span<const Migration> migrations) {
  return migrations.back().number + 1;
}

}  // namespace service::db
