// The store on a PostgreSQL server: the same records, versions and reads as Repository, kept in
// a database that the processes of many machines reach.
//
// What it promises, beyond the contract of every store (db/store.hpp), which it keeps to the
// letter:
// - Durable: an upsert or deactivate_item that has returned is committed on the server, each in
//   one transaction.
// - Atomic with any number of writers on any number of connections and machines. An upsert is
//   one conditional statement, INSERT … ON CONFLICT DO UPDATE … WHERE version = expected, which
//   the server runs as one atomic insert-or-update: it locks the stored row before it checks the
//   version, so of two writers that both read version n exactly one is accepted, and the other
//   waits for it and then sees n + 1. A refused upsert keeps that lock to the end of its
//   transaction, so the stored version it reports in Conflict is the one it was refused against.
//   The check needs no row lock held across round trips and no isolation level above PostgreSQL's
//   default READ COMMITTED, which the store sets for its session (under REPEATABLE READ the
//   server would refuse such a write with a serialization failure instead of deciding it).
// - Failures are StorageError with the server's message: a server that cannot be reached, a login
//   refused, a lost connection, a statement the server refused. The operation that threw changed
//   nothing, with one exception no client can close: when the connection is lost after the
//   server received a write, the write may have been committed (kind() is kOutcomeUnknown: read
//   the record to learn). kind() and sqlstate() say which failure it was (db/storage_error.hpp).
// - A lost connection is made again. An operation whose connection is lost while it runs (the
//   server ended the session, was stopped in any way or crashed) throws StorageError; a
//   connection found lost when an operation takes it is replaced before the operation runs, and
//   while the server cannot be reached every operation throws StorageError, so the store object
//   goes on working, its next operation included, as soon as the server is back. A connection
//   attempt gives up after connect_timeout: 10 seconds unless the connection string or
//   PGCONNECT_TIMEOUT sets it. (A server that vanishes without closing the connection, as behind
//   a network that drops every packet, is waited for as long as the system's TCP settings say.)
// - No message carries the password, nor any part of a connection string that libpq cannot
//   parse.
// - Texts: PostgreSQL's TEXT holds neither U+0000 nor invalid UTF-8. An upsert whose record holds
//   either throws std::invalid_argument before anything is sent; every other text round-trips
//   byte for byte. Ids are matched byte for byte (PostgreSQL's equality of text is bytewise under
//   every deterministic collation); an id that no record can hold (U+0000, invalid UTF-8, more
//   than kMaxTextBytes) is simply not stored: reads return nothing and deactivate_item returns
//   false. Every value goes to the server as a bound parameter; no text becomes part of a
//   statement.
// - Sizes: PostgreSQL keeps at most 1 GiB in one field and takes at most 1 GiB in one message. A
//   field (a list as its JSON) of more than kMaxTextBytes bytes, or a record whose fields together
//   exceed it, is refused with std::invalid_argument before anything is sent. Ids and links are
//   held in the server's B-tree indexes (the three keys, packages.recipient_id and
//   items.package_id), whose entries hold at most 2704 bytes after the server's compression:
//   keep ids and links below about 2,700 bytes. A longer one that the server cannot compress
//   enough is refused with std::invalid_argument naming the field; nothing is written.
// - Threads: one object may be used by any number of threads at once (db/store.hpp), through a
//   pool of connections opened as they are needed, up to PostgresOptions::max_connections, each
//   with its session set up and its statements prepared once; concurrent writers then commit
//   side by side on the server. A connection that failed is closed and never lent again; one
//   whose session the server ended while it sat idle (a restart, pg_terminate_backend) is found
//   out, without waiting on the network, when an operation takes it, and replaced by a new one
//   before the operation runs. When every connection is in use an operation waits up to
//   PostgresOptions::connection_wait for one, then throws StorageError having sent nothing.
//
// The database's schema: MIGRATION_0001, POSTGRES_MIGRATION_0002 (which makes versions 64-bit)
// and the record of both in schema_migrations (db/migrations.hpp), created in the first schema of
// the connection's search_path; how records map to rows is in db/row_mapping.hpp. The aggregate
// reads in one REPEATABLE READ transaction, so that its three queries see one committed state;
// each operation is one round trip to the server.
//
// Rights: migrating needs CREATE on the schema and, for a schema whose tables exist, their
// ownership (the second migration alters them). A database whose schema_migrations records every
// migration of this build is only read at open, so running needs no more than USAGE on the
// schema, SELECT on schema_migrations and SELECT, INSERT and UPDATE on recipients, packages and
// items.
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
#include "db/connection_limits.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/storage_error.hpp"

namespace service::db {

class PostgresRepository;

namespace detail {
// For the store's own tests: lowers `store`'s limit on sizes (kMaxTextBytes) to `bytes`, so that
// the refusal of a text too large is reached without gigabytes of memory.
void lower_text_limit_for_testing(PostgresRepository& store, std::size_t bytes);
}  // namespace detail

struct PostgresOptions {
  // The most connections (server sessions) the store opens; see default_max_connections() for
  // the default. The server's own limit (max_connections, 100 by default) counts every client's.
  std::size_t max_connections = default_max_connections();
  // How long an operation waits for a connection when every one is in use, before it throws
  // StorageError having sent nothing.
  std::chrono::milliseconds connection_wait = kDefaultConnectionWait;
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
  // others are opened as threads need them.
  explicit PostgresRepository(const std::string& conninfo, const PostgresOptions& options = {});

  // A moved-from store may only be destroyed or assigned to. REQUIRES: no operation runs on the
  // store while it is moved, assigned or destroyed (as with any object).
  PostgresRepository(PostgresRepository&&) noexcept;
  PostgresRepository& operator=(PostgresRepository&&) noexcept;
  PostgresRepository(const PostgresRepository&) = delete;
  PostgresRepository& operator=(const PostgresRepository&) = delete;
  // Closes every connection.
  ~PostgresRepository();

  // As Repository's upserts: Updated{1} for a first write whatever `expected_version` is;
  // Updated{stored + 1} replacing the record whole when `expected_version` equals the stored
  // version; otherwise Conflict{expected_version, stored version} and nothing changes. Throws,
  // having changed nothing: std::overflow_error when the stored version is the largest
  // std::int64_t; std::invalid_argument for a text that holds U+0000 or is not valid UTF-8, for
  // a field or record larger than kMaxTextBytes, and for an id or link too long for the server's
  // index; StorageError.
  UpsertOutcome upsert_recipient(Recipient record, std::int64_t expected_version);
  UpsertOutcome upsert_package(Package record, std::int64_t expected_version);
  UpsertOutcome upsert_item(Item record, std::int64_t expected_version);

  // As Repository::deactivate_item: true when the item is stored (now inactive), false when
  // not; the version stays. Throws StorageError.
  bool deactivate_item(std::string_view item_id);

  // As every store's apply_batch: one transaction on the server, in two round trips whatever the
  // batch's size (BEGIN and every entry in one pipeline, then COMMIT or ROLLBACK). Throws as the
  // upserts do; a connection lost before COMMIT was answered may have committed the whole batch.
  BatchOutcome apply_batch(Batch batch);

  // As Repository's reads: copies, lists in no particular order. Each read sees one committed
  // state of the database, on a connection it has to itself. Throw StorageError.
  std::optional<Item> load_item(std::string_view item_id) const;
  std::vector<Item> load_all_active_items() const;
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) const;

 private:
  friend void detail::lower_text_limit_for_testing(PostgresRepository& store, std::size_t bytes);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace service::db
