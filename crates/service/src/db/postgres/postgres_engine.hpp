// PostgreSQL's side of the engine seam (db/sql/engine.hpp): a session that sends its calls in one
// pipeline, one round trip, and writes that need no scheduler.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "db/postgres/postgres_connection.hpp"
#include "db/sql/engine.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/sql/sql_store.hpp"

namespace service::db::postgres {

struct PostgresEngine {
  using Parameters = postgres::Parameters;
  using Row = Result::Row;
  using Writes = sql::DirectWrites;

  // One connection of the pool, with its session set up and its statements prepared once.
  class Session {
   public:
    // The first connection of a store also brings the schema up to date; a read-only store's
    // first connection only checks that the schema is up to date.
    Session(const std::string& conninfo, bool migrate_schema, bool read_only);

    // False once the connection failed or its server ended it, found out without blocking.
    bool healthy() const { return connection_.usable(); }
    std::string name() const { return connection_.name(); }
    const Connection& connection() const { return connection_; }

    void run(std::span<sql::Call<PostgresEngine>> calls, bool commits);
    void commit();
    void rollback() noexcept { connection_.rollback_if_open(); }
    // The token of the last write acknowledged through this session; empty: none.
    std::string& kept_outcome() { return kept_outcome_; }
    // How many notifications of commits to the store's schema the session has received; it
    // listens from its first call on. Reads what the server sent without waiting for more.
    std::int64_t commit_signal();

   private:
    // Sends the calls at the positions `which` in one round trip and fills their answers.
    void send(std::span<sql::Call<PostgresEngine>> calls, std::span<const std::size_t> which,
              Commits commits);

    Connection connection_;
    std::string kept_outcome_;
    bool listening_ = false;
    std::int64_t notified_ = 0;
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
