// Raw libpq for the benchmark's PostgreSQL floors: one connection that throws on every failure,
// so that a floor never reports the time of a statement that did not run, and the schema the
// floors work on, the durable store's own with its change feed bounded as PostgresStore's.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <span>
#include <string>

#include "workload.hpp"

namespace service::bench {

using PostgresResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

class RawPostgres {
 public:
  // Connects to `conninfo`; throws std::runtime_error when it cannot.
  explicit RawPostgres(const std::string& conninfo);

  // Prepares `text` as the statement `name`.
  void prepare(const char* name, const char* text);
  // Runs the prepared statement `name` with text parameters (nullptr: NULL); throws unless the
  // result has the status `want`.
  PostgresResult run(const char* name, std::span<const char* const> values, ExecStatusType want);

 private:
  void require(const PostgresResult& result, ExecStatusType want) const;

  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_{nullptr, &PQfinish};
};

// The connection string of a new schema made by the durable store, its change feed keeping
// 100,000 changes as PostgresStore's does, holding the records of `workload` when given.
std::string postgres_floor_schema(const Workload* workload);

}  // namespace service::bench
