// A thin RAII layer over libpq: an owned connection, named prepared statements run with bound
// parameters, and pipelines that send several statements in one round trip. Every failure becomes
// a StorageError carrying the server's message and the database's name; no message carries the
// password, and none of a connection string that libpq could not parse.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sql/migration_runner.hpp"
#include "db/storage_error.hpp"

namespace service::db::postgres {

// The parameters of one statement, in order, each sent as text (the Sink of the record-to-row
// mapping). libpq reads a text parameter up to its first NUL, so a text holding U+0000 must be
// refused before it gets here.
class Parameters {
 public:
  void text(std::string_view text) { owned_text(std::string(text)); }
  void owned_text(std::string text);
  void optional_text(const std::optional<std::string>& text);
  void integer(std::int64_t value);
  // Makes room for `count` parameters.
  void reserve(std::size_t count) {
    texts_.reserve(count);
    null_.reserve(count);
  }

  int count() const { return static_cast<int>(texts_.size()); }
  // The size in bytes of parameter `index` (0 for NULL). REQUIRES: index < count().
  std::size_t size(std::size_t index) const { return texts_[index].size(); }
  // Parameter `index` as text, and whether it is SQL NULL. REQUIRES: index < count().
  std::string_view text_at(std::size_t index) const { return texts_[index]; }
  bool null_at(std::size_t index) const { return null_[index]; }
  // One pointer per parameter, NULL for SQL NULL; valid until the next change of the parameters.
  const char* const* values() const;

 private:
  std::vector<std::string> texts_;
  std::vector<bool> null_;
  mutable std::vector<const char*> pointers_;
};

// The result of one statement: its rows in text form.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}

  PGresult* get() const { return result_.get(); }
  int rows() const { return PQntuples(result_.get()); }
  // The rows that an INSERT, UPDATE or DELETE changed. Throws StorageError when the server's
  // count is not a number (the statement was none of those).
  std::int64_t changed() const;

  // One row, read by column index: the Row of the record-to-row mapping.
  class Row {
   public:
    Row(const PGresult* result, int row) : result_(result), row_(row) {}
    // Each throws StorageError when the result has no such row or column. REQUIRES for text():
    // the column is not NULL (optional_text() reads one that may be).
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    // Throws StorageError when the column does not hold a 64-bit integer.
    std::int64_t integer(int column) const;

   private:
    // The value's first byte; throws StorageError when the result has no such field.
    const char* value(int column) const;

    const PGresult* result_;
    int row_;
  };
  Row row(int index) const { return {result_.get(), index}; }

 private:
  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

// The kind of failure a SQLSTATE reports: a lost session (class 08, the server shutting down), a
// lock or deadlock timeout, missing rights, a full disk, an I/O error, damaged data; else kRefused.
StorageErrorKind kind_of_sqlstate(std::string_view sqlstate);

// A statement that failed with a result: a StorageError with the server's SQLSTATE (empty when
// libpq made the result itself, as for a connection it found closed) and, where the server names
// one, the constraint or index that refused it.
class ServerError : public StorageError {
 public:
  ServerError(StorageErrorKind kind, const std::string& message, std::string sqlstate,
              std::string constraint, std::string primary)
      : StorageError(kind, message, std::move(sqlstate)),
        constraint_(std::move(constraint)),
        primary_(std::move(primary)) {}

  const std::string& constraint() const { return constraint_; }
  // The server's primary message alone, without the statement's position or any hint.
  const std::string& primary() const { return primary_; }
  // In a pipeline, the position (from 0) of the call the server refused.
  std::size_t call() const { return call_; }
  void set_call(std::size_t call) { call_ = call; }

 private:
  std::size_t call_ = 0;
  std::string constraint_;
  std::string primary_;
};

// One statement of a pipeline: the name it was prepared under, and its parameters.
struct Call {
  const char* statement = nullptr;
  const Parameters* parameters = nullptr;
  // A Sync follows this call: the calls up to it are one implicit transaction, decided before the
  // calls after it begin (a refusal among them leaves the later ones to run).
  bool sync_after = false;
};

// Whether a call can commit a write: an autocommitted statement, a pipeline without BEGIN of its
// own, or COMMIT. When the connection is lost after such a call was sent and before the server
// answered it, the failure is kOutcomeUnknown rather than kConnectionLost.
enum class Commits { kNo, kMayCommit };

// A test's way to lose the answer of a commit, as a lost connection or a failover loses it: the
// next call of the process that may commit (Commits::kMayCommit) shuts its connection's socket,
// kAfterCommit once the server has answered the commit (the write was committed), kBeforeCommit
// instead of sending it (the transaction is never committed). Either way that call fails as a
// connection lost after the write was sent. Consumed by the first such call.
enum class LostAnswer { kNone, kAfterCommit, kBeforeCommit };
void lose_next_answer(LostAnswer how) noexcept;
// How many answers lose_next_answer has lost in this process.
std::uint64_t answers_lost() noexcept;

// An open connection to a database. Move-only; one thread at a time.
class Connection {
 public:
  // Connects with the libpq connection string `conninfo` (key=value pairs or a postgresql:// URI)
  // and speaks UTF-8 on it. What neither the string nor the environment sets gets the defaults
  // below: connect_timeout, the keepalives and tcp_user_timeout, and, for a string that names
  // several hosts, target_session_attrs=read-write (the primary, never a standby). Throws
  // StorageError when the string is not valid
  // ("the connection string is not valid: " and libpq's reason, with every fragment of the string
  // it quotes removed), when the server cannot be reached, refuses the login, or keeps its
  // database in an encoding other than UTF-8.
  // `several_hosts_target` is the target_session_attrs such a string gets: "read-write" for the
  // primary, "standby" for a connection meant for a standby's reads.
  explicit Connection(const std::string& conninfo,
                      const char* several_hosts_target = kSeveralHostsTarget);

  static constexpr const char* kSeveralHostsTarget = "read-write";

  // Seconds a connection attempt may take, per host, when nothing else is set.
  static constexpr const char* kConnectTimeout = "10";
  // A server gone silent on TCP (its machine crashed, the network cut: no packet answered, no
  // close) is found within about kSilentServerBound, where the default would take the kernel's
  // retransmissions (15 minutes) or, on an idle connection, never: data sent and unacknowledged
  // for tcp_user_timeout fails the connection, and an idle one or one awaiting an answer sends
  // keepalives after 5 s of silence, every second, and is failed once nothing answered for the
  // tcp_user_timeout. A server that is slow but alive answers them from its kernel and is waited
  // for. The operation on it throws kConnectionLost, or kOutcomeUnknown for a write sent. Unix
  // sockets ignore these settings.
  static constexpr const char* kKeepalivesIdle = "5";
  static constexpr const char* kKeepalivesInterval = "1";
  static constexpr const char* kKeepalivesCount = "5";
  static constexpr const char* kTcpUserTimeout = "10000";  // milliseconds
  static constexpr std::chrono::seconds kSilentServerBound{11};

  PGconn* get() const { return connection_.get(); }

  // True when the connection is known to be lost or unusable: libpq closed it, or a call failed
  // and what libpq reported after it (its input consumed, its status, the transaction's status, a
  // pipeline it could not leave) says the session cannot go on. reset() then connects again with
  // the same settings (a new session: prepared statements and session settings are gone, and no
  // pipeline is open). Throws StorageError.
  bool lost() const;
  void reset();
  // True when the connection can run the next statement: its session is alive, idle, outside a
  // transaction and a pipeline. Reads what the server sent without waiting for more, so that a
  // session the server ended while the connection sat idle (a restart, pg_terminate_backend) is
  // found out here. Never blocks, never throws.
  bool usable() const;

  // Runs every statement of `sql` (which has no parameters), discarding rows.
  void execute(std::string_view sql) const;
  void prepare(const char* statement, const std::string& sql) const;
  // Runs one statement: the one prepared as `statement`, or the text `sql`.
  Result run(const char* statement, const Parameters& parameters,
             Commits commits = Commits::kNo) const;
  Result run_text(const std::string& sql, const Parameters& parameters) const;

  // Sends every call and one Sync (and one after each call marked sync_after) in a single round
  // trip, and returns their results in order. Calls without BEGIN and COMMIT of their own run in
  // one implicit transaction up to each Sync: all of them or none. Throws StorageError with the
  // first failure, having read every answer and left no transaction open.
  std::vector<Result> pipeline(std::span<const Call> calls, Commits commits = Commits::kNo) const;

  // The database in messages: "database d on host:port".
  std::string name() const;

  // Throws StorageError: `what` failed, with `message` (the connection's own when empty), having
  // first learnt whether the failure lost the connection. Its kind is `kind` when given, else
  // kConnectionLost for a lost connection and kIo for any other failure of libpq's.
  [[noreturn]] void fail(std::string_view what, std::string_view message = {},
                         std::optional<StorageErrorKind> kind = std::nullopt) const;

  // Ends the transaction that is open, if one is. A ROLLBACK that fails leaves the connection
  // lost(), so that the next use starts a new session rather than one with a transaction open.
  void rollback_if_open() const noexcept;

 private:
  // Owns `result_of`; throws ServerError (StorageError when libpq returned none) for `what`
  // unless it is a success.
  Result checked(PGresult* result_of, std::string_view what, Commits commits) const;
  // Shuts the socket (the test's LostAnswer) and fails `what` as a connection lost after a commit
  // was sent.
  [[noreturn]] void lose_answer(std::string_view what) const;
  // `error`, a failure after a call that `commits` was sent, as kOutcomeUnknown when the
  // connection was lost without the server's word on the call; else `error` itself.
  [[noreturn]] static void rethrow_after_sending(const StorageError& error, Commits commits);
  // The failure `result` reports, for the statement `what`, as a ServerError.
  ServerError refusal(const PGresult* result, std::string_view what) const;
  // After a failed call: reads what the server sent, and marks the connection lost when libpq
  // says it is closed or in a state no statement can follow.
  void note_failure() const noexcept;
  // Leaves pipeline mode after a failure; when libpq cannot (results or statements still
  // pending), marks the connection lost, so that reset() leaves it.
  void leave_pipeline() const noexcept;
  // libpq's message for the connection, on one line, without the password.
  std::string error_message() const;

  struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
  };
  std::unique_ptr<PGconn, Finish> connection_;
  mutable bool lost_ = false;
};

// The database `conninfo` names, for messages that concern it rather than one server: where the
// string names several hosts, "database d on h1:p1, h2:p2" in its order (a failover moves the
// primary among them), with `reached`'s database and, for hosts the string gives no port,
// `reached`'s port; else `reached`'s name(), the server the string names.
std::string named_database(const std::string& conninfo, const Connection& reached);
// The first case of named_database: the name of `database` on the several hosts `conninfo` names
// (host= or hostaddr=, in key=value or URI form, or PGHOST), each with its port, the one port
// given for all, or `default_port`; nothing where the string names one host or none, or is not
// valid.
std::optional<std::string> several_hosts_name(const std::string& conninfo,
                                              std::string_view database,
                                              std::string_view default_port);

// The rows of the database's schema_migrations (in the connection's search_path) in ascending
// number; empty when it has none. Throws StorageError saying which rights the store needs when
// the role may not read it.
std::vector<sql::AppliedMigration> recorded_migrations(const Connection& connection);

// Reads the schema of `connection`'s first search_path schema in one transaction and throws
// StorageError, having changed nothing, unless it is the store's own, by the rules and with the
// messages of sql::require_own_schema (db/sql/schema_shape.hpp): tables, columns
// with their types, defaults and constraints, indexes, triggers, views and every other relation.
// This build's schema is built for the comparison in the session's temporary schema and rolled
// back, which needs the right TEMPORARY on the database (PUBLIC has it by default).
void require_own_schema(const Connection& connection, std::span<const Migration> known);

}  // namespace service::db::postgres
