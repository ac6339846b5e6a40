// The store on a PostgreSQL server: the contract of every store (db/store.hpp), kept in a
// database that the processes of many machines reach. What is its own:
// - Durable: a write that has returned is committed on the server, each in one transaction.
// - Atomic with any number of writers on any number of connections and machines: an upsert is
//   one conditional statement (INSERT … ON CONFLICT DO UPDATE … WHERE version = expected) that
//   the server decides under the row's lock, at READ COMMITTED, which the store sets for its
//   session. The aggregate reads in one REPEATABLE READ transaction; each operation is one round
//   trip.
// - Failures are StorageError with their kind() and sqlstate() (db/storage_error.hpp). A write
//   (an upsert, a deactivation, a batch) whose commit was sent and whose answer was lost (a lost
//   connection, a crashed server, a failover) is resolved before it returns: on a new connection
//   (to the primary of the moment) the store reads the rows the write kept under a token of its
//   own (128 random bits, in write_outcomes) and returns the write's outcome if they are there,
//   or applies the write again, which the version checks make safe, and returns that outcome.
//   Only when it cannot find out within connection_wait of the loss (or meets a failure other
//   than a lost or refused connection, a lock timeout or the lost write's own key) does the write
//   throw kOutcomeUnknown, the one failure after which it may have been committed.
// - A lost connection is made again: one found lost when an operation takes it is replaced
//   before the operation runs, so the store object goes on working once the server is back.
// - Texts: PostgreSQL's TEXT holds neither U+0000 nor invalid UTF-8, so an upsert holding either
//   throws std::invalid_argument before anything is sent; an id no record can hold is simply not
//   stored (reads find nothing, deactivate_item returns false). Every value is a bound parameter.
// - A primary with standbys: a connection string that names several hosts ("host=a,b port=…,…")
//   reaches the one that takes writes (target_session_attrs=read-write, unless the string says
//   otherwise), so the store object goes on through a failover: a write in flight throws
//   (kOutcomeUnknown when it was sent), and the next connection finds the new primary. With
//   PostgresOptions::standby_conninfo the reads go to a standby that has caught up with the
//   object's own writes, and to the primary otherwise: a read after the object's acknowledged
//   write sees it. With asynchronous replication a failover can lose an acknowledged write.
// - A server gone silent on TCP (a crashed machine, a cut network) is found within about 11 s:
//   unless the string sets them, keepalives go out after 5 s of silence and tcp_user_timeout is
//   10 s, so an operation waiting on such a server throws kConnectionLost (kOutcomeUnknown for a
//   write sent) rather than waiting for the kernel's 15 minutes. A connection attempt waits up to
//   connect_timeout, 10 s by default, per host.
// - Threads: a pool of connections, up to PostgresOptions::max_connections, each with its
//   statements prepared once.
//
// Rights, size limits, server settings and the messages a user sees: docs/operations.md. The
// schema is db/migrations.hpp's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

class PostgresRepository;

namespace detail {
// For the store's own tests: lowers `store`'s limit on sizes (kMaxTextBytes) to `bytes`, so that
// the refusal of a text too large is reached without gigabytes of memory.
void lower_text_limit_for_testing(PostgresRepository& store, std::size_t bytes);
}  // namespace detail

// The default of PostgresOptions::set_based_batch_from, measured by the benchmark's batch rows.
inline constexpr std::size_t kDefaultSetBasedBatchFrom = 16;

struct PostgresOptions {
  // The most connections (server sessions) the store opens; see default_max_connections() for
  // the default. The server's own limit (max_connections, 100 by default) counts every client's.
  std::size_t max_connections = default_max_connections();
  // How long an operation waits for a connection when every one is in use, before it throws
  // StorageError having sent nothing.
  std::chrono::milliseconds connection_wait = kDefaultConnectionWait;
  // Opens the database for reading only: no migration is applied, a schema that lacks a
  // migration of this build is refused, every session runs with default_transaction_read_only,
  // and every write throws StorageError, sending nothing.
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
  // A libpq connection string for the standbys of the primary `conninfo` reaches, on the same
  // database and search_path (one host, or several, of which a connection takes one in
  // recovery: target_session_attrs=standby unless the string says otherwise). Empty (the
  // default): every read goes to the primary. When set, load_item, load_all_active_items and
  // load_recipient_aggregate go to a standby while it has replayed every write this store
  // object acknowledged and lags by at most standby_max_lag; else, and at any failure of the
  // standby's, they go to the primary (see the reads below). Writes, the change feed and its
  // waits stay on the primary. Each write then also reads the primary's WAL position after its
  // commit, in its own round trip.
  std::string standby_conninfo{};
  // How far behind a standby may be and still serve reads, as a time: the age of the last
  // transaction it replayed, while WAL it has received waits to be replayed (0 when it has
  // replayed all it received). A time, because staleness is what a reader minds; a byte count
  // says nothing of how old the data are. It is the standby's clock against the primary's
  // commit times, so clocks out of step add to it. A standby cut off from its primary has
  // nothing waiting and counts as current for others' writes; this object's own writes are still
  // read back, since the position check sends those reads to the primary.
  std::chrono::milliseconds standby_max_lag{1000};
  // A batch with at least this many consecutive upserts of one kind of record sends each such run
  // as one statement over arrays of their fields, instead of one statement per entry; both keep
  // every rule of a batch. A batch that names one record twice always goes entry by entry. Below
  // the default, one statement per entry in one pipeline costs less.
  std::size_t set_based_batch_from = kDefaultSetBasedBatchFrom;
};

class PostgresRepository {
 public:
  // The largest field, and the largest sum of one record's fields, the store sends: 1 GiB less
  // 1 MiB, which leaves room for the framing of the protocol's messages.
  static constexpr std::size_t kMaxTextBytes = (std::size_t{1} << 30) - (std::size_t{1} << 20);

  // Connects with the libpq connection string `conninfo` ("host=/run/postgresql dbname=shipping",
  // or a postgresql:// URI; a password belongs in ~/.pgpass or PGPASSWORD rather than in code)
  // and brings the schema up to date: applies the migrations the database has not recorded, in
  // order, each in one transaction; a database that records them all is only read. Throws
  // StorageError, having changed nothing, when the string is not valid ("the connection string
  // is not valid: …", without the string), when the server cannot be reached or refuses the
  // login, when the database is not UTF-8, when it records a migration whose text differs from
  // this build's, or one this build does not know, and when the schema needs a migration that
  // the role may not apply (the message says what migrating needs). Opens one connection; the
  // others are opened as threads need them. With PostgresOptions::read_only a schema behind this
  // build is refused instead: "<server> is at migration N of M and needs migrating".
  explicit PostgresRepository(const std::string& conninfo, const PostgresOptions& options = {});

  // A moved-from store may only be destroyed or assigned to. REQUIRES: no operation runs on the
  // store while it is moved, assigned or destroyed (as with any object).
  PostgresRepository(PostgresRepository&&) noexcept;
  PostgresRepository& operator=(PostgresRepository&&) noexcept;
  PostgresRepository(const PostgresRepository&) = delete;
  PostgresRepository& operator=(const PostgresRepository&) = delete;
  // Closes every connection.
  ~PostgresRepository();

  // The upserts of db/store.hpp. Throw, having changed nothing: std::overflow_error at the
  // largest version; std::invalid_argument for a text that holds U+0000 or is not valid UTF-8,
  // for a field or record larger than kMaxTextBytes, and for an id or link too long for the
  // server's index; StorageError.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version);
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version);
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version);

  // db/store.hpp's deactivate_item. Throws StorageError.
  bool deactivate_item(std::string_view item_id);

  // db/store.hpp's apply_batch: one transaction in two round trips whatever the batch's size
  // (BEGIN and every entry in one pipeline, then COMMIT), and a third to read the stored version
  // of a refused entry before ROLLBACK. Throws as the upserts do; a COMMIT whose answer was lost
  // is resolved as a single write's is, for the whole batch.
  BatchOutcome apply_batch(Batch batch);

  // db/store.hpp's reads. Each sees one committed state of the database. Throw StorageError.
  // With standby_conninfo they read on a standby, in the same round trip as a look at how far it
  // has replayed, when it has replayed every write this object acknowledged before the read
  // began (each write's commit position is kept) and lags by at most standby_max_lag: a read
  // after the object's own acknowledged write sees that write, wherever it runs. Otherwise, or
  // when the standby cannot be reached or fails, the read runs on the primary, so that a standby
  // gone or lagging fails no read the primary could serve; after such a failure the standbys are
  // left alone for a second. Writes by other store objects may be seen later on a standby than
  // on the primary, by up to the lag bound. stats().standby_reads counts where reads went.
  std::optional<Item> load_item(std::string_view item_id) const;
  std::vector<Item> load_all_active_items() const;
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

  // The change feed of db/store.hpp (ChangeFeed), kept in the database beside the records: while it
  // is on, each accepted write records its change in its own transaction, through the schema's
  // triggers, so that writes of every process and of tools that write the tables appear in it. The
  // log keeps the latest kept_changes changes, a bound of the database's that the last store opened
  // for writing with one set (none, the feed off, until one does: see kept_changes). changes_since
  // and current_revision read one snapshot; wait_for_changes wakes on this object's writes at once
  // and on other connections' commits through LISTEN/NOTIFY (looked at every 10 ms), never by
  // reading the log in a loop. Throw StorageError (changes_since also ChangesTrimmed and
  // std::invalid_argument).
  std::vector<Change> changes_since(std::int64_t revision, std::size_t limit) const;
  std::int64_t current_revision() const;
  bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) const;
  // The figures of this store object since it opened: each operation, its pool
  // (db/store_stats.hpp). Any thread, at any time; cheap enough to scrape every few seconds.
  StoreStats stats() const;

 private:
  friend void detail::lower_text_limit_for_testing(PostgresRepository& store, std::size_t bytes);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace service::db
