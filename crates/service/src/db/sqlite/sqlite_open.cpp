// Opening one connection of the SQLite store.
#include "db/sqlite/sqlite_open.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/migrations.hpp"
#include "db/sql/activity.hpp"
#include "db/sql/migration_runner.hpp"

namespace service::db::sqlite {
namespace {

// PRAGMA cache_size takes an int: -N KiB.
constexpr std::int64_t kLargestCacheKib = std::numeric_limits<int>::max();

// The migration runner's view of one SQLite connection.
class Migrator final : public sql::MigrationTarget {
 public:
  explicit Migrator(const Connection& connection) : connection_(connection) {}

  // IMMEDIATE takes the write lock at once, so two connections migrating one new file take
  // turns instead of failing to upgrade a read lock.
  void begin() override { connection_.execute("BEGIN IMMEDIATE"); }
  void commit() override { connection_.execute("COMMIT"); }
  void rollback() noexcept override { connection_.rollback_if_open(); }
  void execute(std::string_view sql) override { connection_.execute(sql); }

  std::vector<sql::AppliedMigration> applied() override { return recorded_migrations(connection_); }

  void record(const Migration& migration) override {
    Statement insert(connection_.get(), sql::migrations_insert('?'));
    insert.bind(1, migration.number);
    insert.bind(2, migration.sql);
    insert.run();
  }

  std::string name() const override { return connection_.path(); }

 private:
  const Connection& connection_;
};

// Throws std::invalid_argument for options no connection can take.
void require_valid(const SqliteOptions& options) {
  if (options.busy_timeout.count() < 0) {
    throw std::invalid_argument("SqliteOptions::busy_timeout is negative: " +
                                std::to_string(options.busy_timeout.count()) + " ms");
  }
  if (options.mmap_size < 0) {
    throw std::invalid_argument("SqliteOptions::mmap_size is negative: " +
                                std::to_string(options.mmap_size));
  }
  if (options.cache_kib < 0 || options.cache_kib > kLargestCacheKib) {
    throw std::invalid_argument("SqliteOptions::cache_kib is " + std::to_string(options.cache_kib) +
                                ", outside 0 … " + std::to_string(kLargestCacheKib));
  }
}

// The page cache of one connection, in KiB: its share of the store's budget. A private in-memory
// database has one connection.
std::int64_t cache_per_connection(const SqliteOptions& options, bool in_memory) {
  const std::size_t connections = in_memory ? 1 : std::max<std::size_t>(1, options.max_connections);
  return std::max<std::int64_t>(1, options.cache_kib / static_cast<std::int64_t>(connections));
}

// The connection's page cache and memory map.
void set_memory(const Connection& connection, const SqliteOptions& options, bool in_memory) {
  connection.execute("PRAGMA cache_size = -" +
                     std::to_string(cache_per_connection(options, in_memory)));
  if (options.mmap_size > 0) {
    connection.execute("PRAGMA mmap_size = " + std::to_string(options.mmap_size));
  }
}

}  // namespace

int BusyWait::retry(void* context, int attempts) {
  auto& wait = *static_cast<BusyWait*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) {
    wait.began = now;
  }
  if (now - wait.began >= wait.timeout) {
    return 0;
  }
  sqlite3_sleep(1);
  return 1;
}

Connection open(const std::filesystem::path& file, const SqliteOptions& options,
                BusyWait& busy_wait) {
  require_valid(options);
  const sql::Activity opening("setting up a connection to the store");
  const std::string name = plain_name(file);
  const bool in_memory = name == ":memory:";
  std::optional<PreparedFile> prepared;
  if (!in_memory) {
    prepared.emplace(name, file.string());
  }
  // The store creates its files itself, with mode 0600.
  const int access = options.read_only
                         ? SQLITE_OPEN_READONLY
                         : SQLITE_OPEN_READWRITE | (in_memory ? SQLITE_OPEN_CREATE : 0);
  Connection connection(name, access | SQLITE_OPEN_NOMUTEX, options.vfs);
  if (!options.read_only && sqlite3_db_readonly(connection.get(), "main") == 1) {
    refuse_unwritable(file.string());
  }
  busy_wait.timeout = options.busy_timeout;
  if (sqlite3_busy_handler(connection.get(), BusyWait::retry, &busy_wait) != SQLITE_OK) {
    fail(connection.get(), "setting the busy handler");
  }
  require_own_schema(connection, SQLITE_MIGRATIONS);
  if (options.read_only) {
    sql::require_up_to_date(SQLITE_MIGRATIONS, recorded_migrations(connection), connection.path());
    set_memory(connection, options, in_memory);
    return connection;
  }
  Migrator migrator(connection);

  // Switching a new file to WAL needs it to itself for a moment. A connection that meets another's
  // read lock then gets SQLITE_BUSY at once, without the busy handler (two switchers waiting for
  // each other would deadlock), so the switch is retried here for up to the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
  for (;;) {
    try {
      Statement wal(connection.get(), "PRAGMA journal_mode = WAL");
      const std::string mode = wal.step() ? wal.text(0) : std::string();
      if (mode != "wal" && mode != "memory") {
        throw StorageError(
            StorageErrorKind::kRefused,
            "cannot switch " + connection.path() + " to WAL mode (it stays in " + mode + " mode)");
      }
      break;
    } catch (const StorageError&) {
      if ((sqlite3_errcode(connection.get()) & 0xff) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
      sqlite3_sleep(1);
    }
  }
  connection.execute(options.synchronous == Synchronous::kFull ? "PRAGMA synchronous = FULL"
                                                               : "PRAGMA synchronous = NORMAL");
  set_memory(connection, options, in_memory);
  // Each upsert of a batch keeps a statement journal of the pages it changes, so that a refused
  // statement can be undone alone. With temp files on disk SQLite gives that journal a 64 KiB
  // buffer, which the C library's heap takes and returns to the system around every statement
  // (measured: 24 µs of a 28 µs batch entry); in memory it grows in 1 KiB pieces.
  connection.execute("PRAGMA temp_store = MEMORY");
  sql::migrate(SQLITE_MIGRATIONS, migrator);
  if (prepared.has_value()) {
    prepared->keep();
  }
  return connection;
}

std::unique_ptr<ReadOnlyFile> read_only_file(const std::filesystem::path& file,
                                             const SqliteOptions& options) {
  if (!options.read_only) {
    return nullptr;
  }
  require_valid(options);
  const std::string name = plain_name(file);
  if (name == ":memory:") {
    throw std::invalid_argument("a private in-memory database cannot be opened read-only");
  }
  return std::make_unique<ReadOnlyFile>(name, file.string(), options.vfs);
}

}  // namespace service::db::sqlite
