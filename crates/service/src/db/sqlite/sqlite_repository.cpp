// The durable store on SQLite: the one SQL store over SQLite's engine, its writes scheduled by the
// group commit.
#include "db/sqlite_repository.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "db/sql/sql_store.hpp"
#include "db/sqlite/group_commit.hpp"
#include "db/sqlite/spinning_mutex.hpp"
#include "db/sqlite/sqlite_engine.hpp"
#include "db/sqlite/sqlite_open.hpp"
#include "db/sqlite/sqlite_repository_testing.hpp"

namespace service::db {

using Store = sql::Store<sqlite::SqliteEngine>;
using Session = sqlite::SqliteEngine::Session;

namespace {

std::optional<std::string> read_only_name(const sqlite::ReadOnlyFile* checked) {
  if (checked == nullptr) {
    return std::nullopt;
  }
  return checked->shown();
}

}  // namespace

struct SqliteRepository::State {
  State(const std::filesystem::path& file, const SqliteOptions& options)
      : State(file, options, sqlite::read_only_file(file, options)) {}

  State(const std::filesystem::path& file, const SqliteOptions& options,
        std::unique_ptr<sqlite::ReadOnlyFile> checked)
      : State(file, options, std::move(checked), std::make_unique<Session>(file, options)) {}

  State(const std::filesystem::path& file, const SqliteOptions& options,
        std::unique_ptr<sqlite::ReadOnlyFile> checked, std::unique_ptr<Session> first)
      : read_only(std::move(checked)),
        store(
            std::move(first), file_name(*first), connections(*first, options),
            options.connection_wait,
            [file, options] { return std::make_unique<Session>(file, options); },
            first->text_rule(), read_only_name(read_only.get()),
            options.synchronous == Synchronous::kFull) {
    if (!options.read_only && options.kept_changes.has_value()) {
      store.keep_changes(*options.kept_changes);
    }
  }

  static std::string file_name(const Session& first) { return first.name(); }
  // Each connection to a private in-memory database opens a database of its own.
  static std::size_t connections(const Session& first, const SqliteOptions& options) {
    return first.name() == ":memory:" ? 1 : std::max<std::size_t>(1, options.max_connections);
  }

  // Set when the store was opened read-only; outlives every connection of the pool.
  std::unique_ptr<sqlite::ReadOnlyFile> read_only;
  Store store;
};

namespace detail {
void SqliteRepositoryTesting::hold_next_group(SqliteRepository& store, std::size_t writers) {
  store.state_->store.writes().hold_next_group(writers);
}

std::size_t SqliteRepositoryTesting::connections_in_use(const SqliteRepository& store) {
  return store.state_->store.pool().in_use();
}
}  // namespace detail

void disable_sqlite_memory_statistics() {
  // SQLite refuses the setting once it has started (SQLITE_MISUSE), leaving it as it was.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
    throw std::logic_error(
        "SQLite's memory statistics cannot be turned off: SQLite has already started in this "
        "process");
  }
}

void use_spinning_sqlite_mutexes() {
  // As above; SQLite copies the methods.
  if (sqlite3_config(SQLITE_CONFIG_MUTEX, &sqlite::spinning_mutex_methods()) != SQLITE_OK) {
    throw std::logic_error(
        "SQLite's mutexes cannot be replaced: SQLite has already started in this process");
  }
}

SqliteRepository::SqliteRepository(const std::filesystem::path& file, const SqliteOptions& options)
    : state_(std::make_unique<State>(file, options)) {}

SqliteRepository::SqliteRepository(SqliteRepository&&) noexcept = default;
SqliteRepository& SqliteRepository::operator=(SqliteRepository&&) noexcept = default;
SqliteRepository::~SqliteRepository() = default;

// The records are taken by value, as every store takes them; this one only reads them.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpsertOutcome SqliteRepository::upsert_recipient(Recipient record, std::int64_t expected_version) {
  return state_->store.upsert(record, expected_version);
}

UpsertOutcome SqliteRepository::upsert_package(Package record, std::int64_t expected_version) {
  return state_->store.upsert(record, expected_version);
}

UpsertOutcome SqliteRepository::upsert_item(Item record, std::int64_t expected_version) {
  return state_->store.upsert(record, expected_version);
}
// NOLINTEND(performance-unnecessary-value-param)

bool SqliteRepository::deactivate_item(std::string_view item_id) {
  return state_->store.deactivate(item_id);
}

// The batch is taken by value, as every store takes it; this one only reads it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
BatchOutcome SqliteRepository::apply_batch(Batch batch) { return state_->store.apply(batch); }

std::optional<Item> SqliteRepository::load_item(std::string_view item_id) const {
  return state_->store.load_item(item_id);
}

std::vector<Item> SqliteRepository::load_all_active_items() const {
  return state_->store.load_all_active_items();
}

std::optional<RecipientAggregate> SqliteRepository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  return state_->store.load_recipient_aggregate(recipient_id);
}

std::vector<Change> SqliteRepository::changes_since(std::int64_t revision,
                                                    std::size_t limit) const {
  return state_->store.changes_since(revision, limit);
}

std::int64_t SqliteRepository::current_revision() const { return state_->store.current_revision(); }

bool SqliteRepository::wait_for_changes(std::int64_t after,
                                        std::chrono::milliseconds timeout) const {
  return state_->store.wait_for_changes(after, timeout);
}

static_assert(ChangeFeed<SqliteRepository>);
StoreStats SqliteRepository::stats() const { return state_->store.stats(); }

}  // namespace service::db
