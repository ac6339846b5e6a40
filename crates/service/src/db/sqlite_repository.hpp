// The durable store: the same records, versions and reads as Repository, kept in a SQLite file.
//
// What it promises, beyond Repository's rules (which it keeps to the letter):
// - Durable: an upsert or deactivate_item that has returned is committed. Each is one
//   transaction in WAL mode. With Synchronous::kFull (the default) it survives a crash of the
//   process and of the machine; with Synchronous::kNormal it survives a crash of the process,
//   and a machine crash may lose the last writes before it (never corrupt the file).
// - Failures are StorageError: a file that is not a database, a full disk, an I/O error, a lock
//   not had within the busy timeout. The operation that threw changed nothing.
// - Texts are UTF-8: an upsert whose record holds a text that is not valid UTF-8 throws
//   std::invalid_argument before anything is written. Every other text round-trips byte for
//   byte, U+0000 included; ids and links are matched byte for byte.
// - Several stores on one file, in threads or in processes, are safe together: an upsert reads
//   the stored version and writes in one write transaction, so of two writers that both read
//   version n only one is accepted. A writer that meets another's lock waits up to the busy
//   timeout (5 s by default), then throws StorageError having changed nothing.
//
// The file's schema: MIGRATION_0001, MIGRATION_0002 and the record of both in schema_migrations
// (db/migrations.hpp); how records map to rows is in db/row_mapping.hpp. The aggregate reads
// through idx_packages_recipient_id and idx_items_package_id, in one read transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/batch.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/storage_error.hpp"

namespace service::db {

// How hard a commit presses the data onto the disk (SQLite's PRAGMA synchronous).
enum class Synchronous {
  kFull,    // fsync the write-ahead log at every commit: survives a machine crash
  kNormal,  // fsync only at checkpoints: survives a process crash, faster
};

struct SqliteOptions {
  Synchronous synchronous = Synchronous::kFull;
  // How long a write waits for another connection's lock before it throws StorageError.
  std::chrono::milliseconds busy_timeout{5000};
  // The most memory the connection keeps of the file's pages, in KiB; it is taken only as pages
  // are read. Reads of pages beyond it go back to the file (measured: load_item 8.5 µs with
  // SQLite's default 2 MiB against 7.3 µs with 64 MiB, at 10^5 items).
  std::int64_t cache_kib = 65536;
  // The name of the registered SQLite VFS to open the file through; empty for SQLite's default.
  std::string vfs{};
};

class SqliteRepository {
 public:
  // Opens `file`, creating it if missing, and brings its schema up to date: applies the
  // migrations it has not recorded, in order. ":memory:" opens a private in-memory database.
  // Throws StorageError, leaving the file's bytes unchanged, when the file cannot be opened or
  // is not a SQLite database, when it records a migration whose text differs from this build's,
  // or one this build does not know.
  explicit SqliteRepository(const std::filesystem::path& file, const SqliteOptions& options = {});

  // A moved-from store may only be destroyed or assigned to.
  SqliteRepository(SqliteRepository&&) noexcept;
  SqliteRepository& operator=(SqliteRepository&&) noexcept;
  SqliteRepository(const SqliteRepository&) = delete;
  SqliteRepository& operator=(const SqliteRepository&) = delete;
  // Closes the connection.
  ~SqliteRepository();

  // As Repository's upserts: Updated{1} for a first write whatever `expected_version` is;
  // Updated{stored + 1} replacing the record whole when `expected_version` equals the stored
  // version; otherwise Conflict{expected_version, stored version} and nothing changes. Throws
  // std::overflow_error, having changed nothing, when the stored version is the largest
  // std::int64_t; std::invalid_argument for a text that is not valid UTF-8; StorageError.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version);
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version);
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version);

  // As Repository::deactivate_item: true when the item is stored (now inactive), false when
  // not; the version stays. Throws StorageError.
  bool deactivate_item(std::string_view item_id);

  // As every store's apply_batch: one write transaction, so one commit (and with kFull one sync
  // of the log) for the whole batch. Throws as the upserts do.
  BatchOutcome apply_batch(Batch batch);

  // As Repository's reads: copies, lists in no particular order. Each read sees one committed
  // state of the file. They are const but not shareable: they use the store's prepared
  // statements, so one store serves one thread at a time, reads included. Throw StorageError.
  std::optional<Item> load_item(std::string_view item_id) const;
  std::vector<Item> load_all_active_items() const;
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace service::db
