// PostgreSQL's side of the engine seam (db/sql/engine.hpp): a session that sends its calls in one
// pipeline, one round trip, and writes that need no scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/postgres/postgres_connection.hpp"
#include "db/sql/engine.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/sql/sql_store.hpp"
#include "db/store_stats.hpp"

namespace service::db::postgres {

struct PostgresEngine {
  using Parameters = postgres::Parameters;
  using Row = Result::Row;
  using Writes = sql::DirectWrites;
  class StandbyReads;
  using Reads = StandbyReads;

  // One connection of the pool, with its session set up and its statements prepared once.
  class Session {
   public:
    // What a session is for, besides the store's operations on the primary.
    struct Use {
      // Each commit through it also reads the primary's WAL position after it
      // (commit_position()), in the same round trip: for reads from standbys.
      bool track_commit_positions = false;
      // A connection to a standby: a string of several hosts reaches one in recovery.
      bool standby = false;
    };

    // The first connection of a store also brings the schema up to date; a read-only store's
    // first connection only checks that the schema is up to date.
    Session(const std::string& conninfo, bool migrate_schema, bool read_only, Use use);

    // False once the connection failed or its server ended it, found out without blocking.
    bool healthy() const { return connection_.usable(); }
    std::string name() const { return connection_.name(); }
    const Connection& connection() const { return connection_; }

    void run(std::span<sql::Call<PostgresEngine>> calls, bool commits);
    void commit();
    void rollback() noexcept { connection_.rollback_if_open(); }
    // The token of the last write acknowledged through this session; empty: none.
    std::string& kept_outcome() { return kept_outcome_; }
    // Where tracked, the primary's WAL insert position (bytes) read just after the last commit
    // through this session: at or past that commit's record. 0: none tracked yet.
    std::int64_t commit_position() const { return commit_position_; }
    // The server's WAL insert position now, one round trip. Throws StorageError.
    std::int64_t wal_position();
    // On a standby: runs `calls` after reading, in a transaction of its own before theirs, how
    // far the standby has replayed and how far behind it is, and gives their rows to the sinks
    // only when it has replayed `position` and lags by at most `max_lag`; returns whether it
    // did. Throws StorageError as run() does.
    bool run_if_caught_up(std::span<sql::Call<PostgresEngine>> calls, std::int64_t position,
                          std::chrono::milliseconds max_lag);
    // How many notifications of commits to the store's schema the session has received; it
    // listens from its first call on. Reads what the server sent without waiting for more.
    std::int64_t commit_signal();

   private:
    // Sends the calls at the positions `which` in one round trip and fills their answers; with
    // `sync_before`, a Sync goes before which[sync_before].
    void send(std::span<sql::Call<PostgresEngine>> calls, std::span<const std::size_t> which,
              Commits commits, std::size_t sync_before = 0);
    // send() without giving the rows to the sinks: their results, in the order of `which`.
    std::vector<Result> exchange(std::span<sql::Call<PostgresEngine>> calls,
                                 std::span<const std::size_t> which, Commits commits,
                                 std::size_t sync_before);
    static void deliver(sql::Call<PostgresEngine>& call, const Result& result);
    // Runs `calls`, which commit, with the read of the WAL position after them.
    void run_tracked(std::span<sql::Call<PostgresEngine>> calls);

    Connection connection_;
    Use use_;
    std::int64_t commit_position_ = 0;
    std::string kept_outcome_;
    bool listening_ = false;
    std::int64_t notified_ = 0;
  };

  // Reads on standbys, for a store opened with their connection string; off otherwise, every
  // read going to the primary. Threads: any number at once.
  class StandbyReads {
   public:
    using Pool = sql::ConnectionPool<Session>;

    // Sends the store's reads to the standbys `open` connects to, up to `max_connections` of
    // them, while they lag by at most `max_lag`.
    void open(std::string name, std::size_t max_connections, std::chrono::milliseconds wait,
              Pool::Open open, std::chrono::milliseconds max_lag);
    bool on() const { return pool_ != nullptr; }

    // Runs the read `calls` on a standby that has replayed every write this store acknowledged
    // and lags by at most the bound, and returns true; returns false, having given no row to a
    // sink, when reads are off, when the standby is short of either, and at any failure of the
    // standby's (whose connection the pool then replaces), so that the caller reads on the
    // primary. After a failure the standbys are left alone for kRetryAfter.
    bool read(std::span<sql::Call<PostgresEngine>> calls);

    // A write acknowledged through `session`: later reads need its commit_position(), or, for
    // a write found applied on it (resolved after a lost answer), the primary's position now.
    void written(const Session& session);
    void found_written(Session& session) noexcept;

    void add_to(StoreStats& stats) const;

    static constexpr std::chrono::seconds kRetryAfter{1};

   private:
    void raise_to(std::int64_t position);

    std::unique_ptr<Pool> pool_;
    std::chrono::milliseconds max_lag_{0};
    // The furthest commit position of the writes acknowledged; `unknown_`: a write was found
    // applied whose position could not be read, so that reads go to the primary until a later
    // write (whose position is past it) is acknowledged.
    std::atomic<std::int64_t> position_{0};
    std::atomic<bool> unknown_{false};
    std::atomic<std::int64_t> retry_at_{0};  // steady clock, nanoseconds
    std::atomic<std::uint64_t> served_{0};
    std::atomic<std::uint64_t> behind_{0};
    std::atomic<std::uint64_t> failed_{0};
  };

  static const sql::Statements& statements();
  static const sql::TransactionStatements& transactions();

  // Throws std::invalid_argument, before anything is sent, when a parameter of `row` (a written
  // column of `table`; a list as its JSON) or all of them together exceed rule.max_bytes.
  static void check_row(const Parameters& row, const sql::Columns& table,
                        const sql::TextRule& rule);
  // Sets `arrays` to one parameter per index of `columns`: the array (in PostgreSQL's text form)
  // of that parameter of each of `rows`, in order. False, leaving `arrays` unspecified, when an
  // array would exceed `limit` bytes or all of them together would: the rows are then sent one by
  // one.
  static bool gather(std::span<const Parameters* const> rows, std::span<const std::size_t> columns,
                     std::size_t limit, Parameters& arrays);
  // A pipeline with one Sync is one implicit transaction.
  static constexpr bool kRunIsOneTransaction = true;
  // A commit whose answer a lost connection or a failover took is resolved by the token each
  // write records (the fourth migration, write_outcomes).
  static constexpr bool kKeepsWriteOutcomes = true;

  // PostgreSQL's TEXT holds no U+0000 (libpq would cut a parameter at it), and no field above
  // `text_limit`.
  static sql::TextRule text_rule(std::size_t text_limit) {
    return {.nul_allowed = false, .max_bytes = text_limit};
  }
};

}  // namespace service::db::postgres
