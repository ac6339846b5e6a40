// The durable store in a SQLite file: the contract of every store (db/store.hpp). What is its own:
// - Durable: a write that has returned is committed, in WAL mode. Synchronous::kFull (the
//   default) survives a crash of the machine; Synchronous::kNormal survives a crash of the
//   process, and a machine crash may lose the last writes before it (never corrupt the file).
// - Failures are StorageError with their kind() (db/storage_error.hpp); the operation that threw
//   changed nothing: no SQLite failure is kOutcomeUnknown.
// - Texts are UTF-8: an upsert holding a text that is not valid UTF-8 throws
//   std::invalid_argument before anything is written. Every other text round-trips byte for
//   byte, U+0000 included. A text or row above the connection's length limit
//   (SQLITE_LIMIT_LENGTH) throws StorageError naming the column; an id above it is never stored.
// - Threads: a pool of connections, up to SqliteOptions::max_connections, reading side by side.
//   With Synchronous::kFull, writes of one object meet inside it (group commit): the writer at
//   the front commits its own write and every write queued behind it in one transaction, each
//   in a savepoint of its own, so each keeps its own outcome; a failed commit fails every write
//   in it. With kNormal, whose commit syncs nothing, each write commits alone on its thread's
//   connection, the object's writers taking turns. Several objects on one file, in threads or
//   processes, are safe together; a writer waits for another's lock up to the busy timeout.
// - ":memory:" opens a private in-memory database with one connection.
//
// File modes, rights, limits and the messages a user sees: docs/operations.md. The schema is
// db/migrations.hpp's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/batch.hpp"
#include "db/change.hpp"
#include "db/connection_limits.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/storage_error.hpp"
#include "db/store.hpp"
#include "db/store_stats.hpp"

namespace service::db {

// How hard a commit presses the data onto the disk (SQLite's PRAGMA synchronous).
enum class Synchronous {
  kFull,    // fsync the write-ahead log at every commit: survives a machine crash
  kNormal,  // fsync only at checkpoints: survives a process crash, faster
};

struct SqliteOptions {
  Synchronous synchronous = Synchronous::kFull;
  // How long a write waits for another connection's lock before it throws StorageError; not
  // negative.
  std::chrono::milliseconds busy_timeout{5000};
  // The most memory the store object keeps of the file's pages, in KiB, all its connections
  // together: each of its up to max_connections connections keeps at most cache_kib /
  // max_connections (at least 1 KiB; SQLite keeps a few pages whatever the limit). It is taken
  // only as pages are read; reads of pages beyond it go back to the file, through the system's
  // page cache, which the benchmark's load_item rows at 10^5 items show. 0 … 2^31 - 1.
  std::int64_t cache_kib = 65536;
  // How many bytes of the file each connection reads through a memory map rather than read()
  // (SQLite's PRAGMA mmap_size); 0, the default, maps nothing. SQLite lowers it to the largest
  // map its build allows. A map spares a read the copy into the page cache, but an I/O error on
  // a mapped page is a signal (SIGBUS) instead of a StorageError: docs/operations.md. Not
  // negative.
  std::int64_t mmap_size = 0;
  // The name of the registered SQLite VFS to open the file through; empty for SQLite's default.
  std::string vfs{};
  // The most connections the store opens to the file (1 for ":memory:", whatever this says); see
  // default_max_connections() for the default. Each keeps its own share of cache_kib.
  std::size_t max_connections = default_max_connections();
  // How long an operation waits for a connection when every one is in use, before it throws
  // StorageError having changed nothing.
  std::chrono::milliseconds connection_wait = kDefaultConnectionWait;
  // Opens the file for reading only (SQLITE_OPEN_READONLY): it must exist and hold a store whose
  // schema is up to date, no migration is applied, no file is created or left behind (see the
  // constructor), and every write throws StorageError, changing nothing.
  bool read_only = false;
  // The database's change feed, off by default: how many of the latest changes it keeps
  // (100'000 is a fair start); older ones are dropped as writes go on, and a read of them throws
  // ChangesTrimmed. 0 switches it off: writes record nothing and cost what they cost without a
  // feed, the revision stands still, the log is dropped, and a read from the current revision
  // gives no change, one from before it throws ChangesTrimmed. A bound switches it on, with no
  // gap for writers running meanwhile: every write that commits after the switch has its change.
  // Where the revision was past 0, it moves one past it first, so that every read from before the
  // switch throws ChangesTrimmed (the writes made while it was off have no change). The state is
  // the database's, for every store on it: opening a store for writing with a bound sets it, and
  // without one (the default) leaves it as it is; a new database keeps none.
  std::optional<std::size_t> kept_changes{};
};

// Turns SQLite's memory statistics off for the whole process (SQLITE_CONFIG_MEMSTATUS), which
// lets SQLite's allocations skip the one mutex every connection of the process shares: several
// times the rate of reads on many threads (docs/operations.md). Process-wide, so never done by
// a store itself. Afterwards sqlite3_memory_used() and sqlite3_soft_heap_limit64() no longer
// work, for every user of SQLite in the process.
// REQUIRES: SQLite has not started in this process (no connection opened yet, by any library)
// and no other thread uses SQLite meanwhile; call it first thing in main(). Throws
// std::logic_error, changing nothing, when SQLite has already started.
void disable_sqlite_memory_statistics();

// Gives SQLite mutexes that spin a little before they sleep (SQLITE_CONFIG_MUTEX, glibc's
// adaptive pthread mutexes) in place of its plain ones, which sleep in the kernel at once: each
// read transaction takes a few mutexes that every connection of the process shares
// (docs/operations.md). Process-wide, so never done by a store itself.
// REQUIRES: as disable_sqlite_memory_statistics(). Throws std::logic_error, changing nothing,
// when SQLite has already started.
void use_spinning_sqlite_mutexes();

namespace detail {
struct SqliteRepositoryTesting;
}  // namespace detail

class SqliteRepository {
 public:
  // Opens `file`, creating it if missing, and brings its schema up to date: applies the
  // migrations it has not recorded, in order. ":memory:" opens a private in-memory database; any
  // other path is the plain file it names, one that starts with "file:" included (it is never
  // read as a URI). Opens one connection; the others are opened as threads need them.
  //
  // Throws std::invalid_argument, before anything is opened or created, for an empty path, a
  // path holding NUL, a negative busy_timeout or mmap_size, or a cache_kib below 0 or above
  // 2^31 - 1.
  //
  // Throws StorageError, leaving the file's bytes unchanged and creating nothing beside it, when
  // the file cannot be opened or written (kPermission names what the store needs), is not a
  // SQLite database, is shorter than the pages its header records, is not empty and not this
  // store's (kNotThisStore: its schema is neither what MIGRATION_0001 alone creates nor exactly
  // what its recorded migrations create), or records a migration whose text differs from this
  // build's or that this build does not know. docs/operations.md gives each message.
  //
  // With SqliteOptions::read_only it also throws std::invalid_argument for ":memory:", and
  // StorageError, having created nothing, when the file is missing or empty and when its schema
  // lacks a migration of this build. The folder holds the same files after the store has closed
  // as before it opened: the -wal and -shm files SQLite's readers need, when missing, are removed
  // again as the store's last connection closes, unless another connection still uses them or
  // the user may not write the file and its folder.
  explicit SqliteRepository(const std::filesystem::path& file, const SqliteOptions& options = {});

  // A moved-from store may only be destroyed or assigned to. REQUIRES: no operation runs on the
  // store while it is moved, assigned or destroyed (as with any object).
  SqliteRepository(SqliteRepository&&) noexcept;
  SqliteRepository& operator=(SqliteRepository&&) noexcept;
  SqliteRepository(const SqliteRepository&) = delete;
  SqliteRepository& operator=(const SqliteRepository&) = delete;
  // Closes every connection.
  ~SqliteRepository();

  // The upserts of db/store.hpp. Throw, having changed nothing: std::overflow_error at the
  // largest version; std::invalid_argument for a text that is not valid UTF-8; StorageError.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version);
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version);
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version);

  // db/store.hpp's deactivate_item. Throws StorageError.
  bool deactivate_item(std::string_view item_id);

  // db/store.hpp's apply_batch, inside one write transaction (with the writes queued beside it):
  // one commit for the whole batch. Throws as the upserts do.
  BatchOutcome apply_batch(Batch batch);

  // db/store.hpp's reads. Each sees one committed state of the file. Throw StorageError.
  std::optional<Item> load_item(std::string_view item_id) const;
  std::vector<Item> load_all_active_items() const;
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

  // The change feed of db/store.hpp (ChangeFeed), kept in the database beside the records: while it
  // is on, each accepted write records its change in its own transaction, through the schema's
  // triggers, so that writes of every process and of tools that write the tables appear in it. The
  // log keeps the latest kept_changes changes, a bound of the database's that the last store opened
  // for writing with one set (none, the feed off, until one does: see kept_changes). changes_since
  // and current_revision read one snapshot; wait_for_changes wakes on this object's writes at once
  // and on other connections' commits through SQLite's data version (looked at every 10 ms), never
  // by reading the log in a loop. Throw StorageError (changes_since also ChangesTrimmed and
  // std::invalid_argument).
  std::vector<Change> changes_since(std::int64_t revision, std::size_t limit) const;
  std::int64_t current_revision() const;
  bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) const;
  // The figures of this store object since it opened: each operation, its pool and its group commit
  // (db/store_stats.hpp). Any thread, at any time; cheap enough to scrape every few seconds.
  StoreStats stats() const;

 private:
  friend struct detail::SqliteRepositoryTesting;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace service::db
