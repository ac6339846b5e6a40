// Writing records at the versions they carry, and reading every record in one fixed order: what a
// backup, a restore and a move from one engine to another need (the service-db tool), and what no
// service may do. The seven operations (db/store.hpp) set every version themselves, so that a
// writer's next expected_version is always the store's own; a load here writes the version the
// record names. A service that writes through a Restorer can make two writers agree on a version
// that the store never gave either of them: services use the stores, never this.
//
// Export order: recipients, then packages, then items, each by the bytes of its id (SQLite's
// BINARY collation, PostgreSQL's COLLATE "C"), so that two dumps of equal stores are equal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/change.hpp"
#include "db/migrations.hpp"
#include "db/records.hpp"
#include "db/sql/migration_runner.hpp"
#include "db/storage_error.hpp"

namespace service::db {

// A record of any of the three kinds, with its version.
using AnyRecord = std::variant<Recipient, Package, Item>;

// "recipient", "package" or "item".
std::string_view kind_name(const AnyRecord& record);
// The record's own id.
std::string_view id_of(const AnyRecord& record);
// `text` as a JSON string, for messages: one line whatever it holds, invalid UTF-8 shown as U+FFFD.
std::string json_quoted(std::string_view text);

// Thrown by RecordLoad when the store already holds a record with the id of one of the load's.
class AlreadyStored : public StorageError {
 public:
  AlreadyStored(const std::string& what, std::optional<std::int64_t> position)
      : StorageError(StorageErrorKind::kRefused, what), position_(position) {}
  // The record's position (from 0) among those given to the load, when the engine tells it.
  std::optional<std::int64_t> position() const { return position_; }

 private:
  std::optional<std::int64_t> position_;
};

// One load: a transaction that adds records at their own versions. Nothing of it is visible, or
// kept, until commit() has returned; destroying it before then (or after a throw) rolls it back,
// and so does the death of the process. Not copyable.
class RecordLoad {
 public:
  RecordLoad() = default;
  RecordLoad(const RecordLoad&) = delete;
  RecordLoad& operator=(const RecordLoad&) = delete;
  virtual ~RecordLoad() = default;

  // Adds `record` at record.version. REQUIRES: Restorer::check_texts(record) did not throw.
  // Throws AlreadyStored when the store holds a record of that kind and id (an engine may tell
  // this only at a later add() or at commit()); StorageError. After a throw, only destruction.
  virtual void add(const AnyRecord& record) = 0;
  // Commits every record added. Throws AlreadyStored or StorageError, having kept nothing.
  virtual void commit() = 0;

  // The target's change feed, for a load that carries another store's feed over (a copy). Each
  // throws StorageError; after a throw, only destruction.
  //
  // hold_feed(): before the first add(). Holds the target's feed until the load ends, so that no
  // other write's change commits in between, and returns its revision (0 when it has recorded no
  // change).
  virtual std::int64_t hold_feed() = 0;
  // replace_feed(): after the last add(). The changes the load's records were given are dropped,
  // the feed keeps `kept` changes from now on (the bound of its database), and add_change() then
  // gives the log its changes in revision order: at commit the feed is those changes, and its
  // revision the last one's. REQUIRES: hold_feed() was called.
  virtual void replace_feed(std::int64_t kept) = 0;
  virtual void add_change(const Change& change) = 0;
  // Gives the log, in its place in revision order, the mark a feed leaves where it was switched
  // on: it holds that revision and records no write (see FeedSink::marker).
  virtual void add_marker(std::int64_t revision) = 0;
};

// What a dump tells of the change feed, read in the snapshot of the records it dumps.
struct FeedSink {
  // Called once, before the first record, with the feed's revision (0 before the first change;
  // the records dumped hold every change at or before it, and none after it) and the bound of
  // changes its database keeps.
  std::function<void(std::int64_t revision, std::int64_t kept)> state;
  // When given, called after the last record with each change the log holds, in revision order.
  std::function<void(const Change&)> change;
  // Called in the same order for each mark of a switch-on the log holds: a revision that no write
  // had, which reads pass over but which tells a consumer from before it that it missed writes.
  // A copy that carries the changes must carry these too; without it they are passed over.
  std::function<void(std::int64_t revision)> marker;
};

// A finding of Restorer::inspect: one line for a person.
using Finding = std::function<void(const std::string& line)>;

// The lines of inspect() that every engine writes: a value no record reads back, by its row; a
// link to a record not stored.
std::string odd_value_line(std::string_view table, std::string_view key, std::string_view column,
                           std::string_view value);
std::string dangling_link_line(const AnyRecord& child, std::string_view key,
                               const AnyRecord& parent, std::string_view link);

// One database of one engine, opened for the tool's work. One thread at a time, but for
// check_texts().
class Restorer {
 public:
  Restorer() = default;
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;
  virtual ~Restorer() = default;

  // The database in messages: a file's path, or "database d on host:port" (never a password).
  virtual std::string name() const = 0;

  // The engine's migrations, and the rows of schema_migrations (empty when it does not exist).
  virtual std::span<const Migration> known_migrations() const = 0;
  virtual std::vector<sql::AppliedMigration> applied_migrations() = 0;

  // Throws StorageError, with the store's own message, when the schema is not one the store
  // opens: foreign tables, columns or indexes, or a record of migrations that does not match
  // what this build's migrations create (sql::check_applied's refusals included).
  virtual void check_schema() = 0;

  // The number of records stored, of the three kinds together.
  virtual std::int64_t count() = 0;

  // Calls `each` with every record in export order, in one snapshot of the database, and tells
  // `feed` what the change feed holds in that snapshot; memory does not grow with the number of
  // records or changes. A row that is not readable as a record throws StorageError, unless
  // `unreadable` is given: it is then called with the row's table, its id and what is wrong, and
  // the dump goes on.
  using Unreadable =
      std::function<void(std::string_view table, const std::string& id, const std::string& what)>;
  virtual void dump(const std::function<void(const AnyRecord&)>& each,
                    const Unreadable& unreadable = {}, const FeedSink& feed = {}) = 0;

  // Throws std::invalid_argument naming the field when the engine cannot keep a text of `record`
  // (U+0000 in PostgreSQL, invalid UTF-8 anywhere). It touches no database, so any number of
  // threads may call it at once.
  virtual void check_texts(const AnyRecord& record) const = 0;

  // Starts a load. REQUIRES: the schema is up to date (the engine's open_…_restorer for writing).
  virtual std::unique_ptr<RecordLoad> begin_load() = 0;

  // After a load that did not commit: removes the tables that opening for writing created, when
  // it created them (the database held none of the store's) and they are still empty, so that a
  // refused load leaves no new store behind. Never throws; a removal that fails leaves the empty
  // store's tables, which a later load may use.
  virtual void abandon() noexcept {}

  // Reports, as `fault`, what export or import would refuse beyond what a dump reads (a version
  // below 1, is_active not 0 or 1, ownership_mode not 'unspecified') and what the engine's own
  // check of its files finds; and as `note`, packages whose recipient and items whose package is
  // not stored, which the stores allow.
  virtual void inspect(const Finding& fault, const Finding& note) = 0;
};

// What a Restorer is opened for.
enum class OpenFor {
  // Through the store's own read-only open, with its open-time checks and refusals (a schema
  // that is not the store's, or is behind this build: "… needs migrating"); the database must
  // exist, and nothing is created, migrated or written.
  kReading,
  // As kReading, but the schema is not judged: what `migrate` reports before it runs.
  kInspecting,
  // Created if missing and brought up to date by the store's own migration.
  kWriting,
};

}  // namespace service::db
