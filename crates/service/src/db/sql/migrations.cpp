// The migration runner shared by the SQL engines.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "db/sql/activity.hpp"
#include "db/sql/migration_runner.hpp"
#include "db/storage_error.hpp"

namespace service::db::sql {

// Compares the migrations a database has recorded with the list this build carries, then refuses,
// accepts or extends the database. The check here comes first on both paths: every recorded row
// must have a known number and exactly the same SQL text, while migrations that are not yet
// recorded pass. Only then is the first gap looked up. require_up_to_date turns a gap into an
// error, whereas migrate closes gaps one transaction at a time until none is left.
void check_applied(std::span<const Migration> known, const std::vector<AppliedMigration>& applied,
                   std::string_view database) {
  for (const AppliedMigration& row : applied) {
    const auto same_number = [&row](const Migration& m) { return m.number == row.number; };
    const auto found = std::ranges::find_if(known, same_number);
    if (found == known.end()) {
      throw StorageError(StorageErrorKind::kNotThisStore,
                         std::string(database) + ": the database records migration " +
                             std::to_string(row.number) +
                             ", which this build does not know; it was written by a newer build");
    }
    if (found->sql != row.sql) {
      throw StorageError(StorageErrorKind::kNotThisStore,
                         std::string(database) + ": the text of migration " +
                             std::to_string(row.number) +
                             " recorded in the database differs from the one this build carries");
    }
  }
}

namespace {

// The first migration of `known` that `applied` does not record; known.end() when there is none.
std::span<const Migration>::iterator next_unrecorded(std::span<const Migration> known,
                                                     const std::vector<AppliedMigration>& applied) {
  // Matches by number alone, because the callers have already compared the texts. The order of the
  // rows does not matter: with 1, 2, 3 known and 3, 1 recorded, the result is migration 2.
  const auto recorded = [&applied](const Migration& m) {
    return std::ranges::any_of(
        applied, [&m](const AppliedMigration& row) { return row.number == m.number; });
  };
  return std::ranges::find_if_not(known, recorded);
}

}  // namespace

void require_up_to_date(std::span<const Migration> known,
                        const std::vector<AppliedMigration>& applied, std::string_view database) {
  check_applied(known, applied, database);
  const auto next = next_unrecorded(known, applied);
  if (next == known.end()) {
    return;
  }
  // Reports the migration just before the gap, or 0 when the first one is missing. With 1, 2, 3
  // known and only 1 recorded, the message says 1 of 3. A gap implies that `known` is not empty,
  // so back() is valid.
  const std::int64_t at = next == known.begin() ? 0 : std::prev(next)->number;
  throw StorageError(StorageErrorKind::kNotThisStore,
                     std::string(database) + " is at migration " + std::to_string(at) + " of " +
                         std::to_string(known.back().number) + " and needs migrating");
}

void migrate(std::span<const Migration> known, MigrationTarget& target) {
  // A database that is up to date is only read, outside any transaction and without the lock, so
  // that a connection which may not create or change tables opens it.
  const std::vector<AppliedMigration> recorded = target.applied();
  check_applied(known, recorded, target.name());
  if (next_unrecorded(known, recorded) == known.end()) {
    return;
  }
  const Activity migrating("migrating the schema");
  // Each pass applies at most one migration. Two missing migrations take three passes, the last of
  // which finds nothing to do and returns.
  for (;;) {
    target.begin();
    try {
      target.execute(MIGRATIONS_TABLE);
      // Read again inside the transaction, since the list read before begin() may be out of date
      // if another connection has migrated meanwhile.
      const std::vector<AppliedMigration> applied = target.applied();
      check_applied(known, applied, target.name());
      const auto next = next_unrecorded(known, applied);
      if (next == known.end()) {
        target.commit();
        return;
      }
      const std::string number = std::to_string(next->number);
      const Activity applying("applying migration", number);
      target.execute(next->sql);
      // Recorded in the same transaction as the migration's own SQL, so that the two are committed
      // together.
      target.record(*next);
      target.commit();
    } catch (...) {
      // Also reached when commit() throws. Migrations committed by earlier passes stay, so a later
      // call resumes at the one that failed.
      target.rollback();
      throw;
    }
  }
}

}  // namespace service::db::sql
