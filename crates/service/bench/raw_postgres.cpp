// Raw libpq for the benchmark's PostgreSQL floors.
#include "raw_postgres.hpp"

#include <stdexcept>

#include "db/postgres_repository.hpp"
#include "postgres_store.hpp"

namespace service::bench {

// Wraps one libpq connection on which statements are prepared by name and then run, with each
// result's status checked before it is used. The schema function at the end prepares what such a
// connection works on.
RawPostgres::RawPostgres(const std::string& conninfo) {
  connection_.reset(PQconnectdb(conninfo.c_str()));
  // libpq returns null only when it cannot allocate the connection object; other failures show in
  // the status below.
  if (connection_ == nullptr) {
    throw std::runtime_error("the floor could not connect: out of memory");
  }
  if (PQstatus(connection_.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("the floor could not connect: ") +
                             PQerrorMessage(connection_.get()));
  }
}

void RawPostgres::prepare(const char* name, const char* text) {
  // With no parameter types given, the server infers them from the statement.
  require(PostgresResult(PQprepare(connection_.get(), name, text, 0, nullptr), &PQclear),
          PGRES_COMMAND_OK);
}

PostgresResult RawPostgres::run(const char* name, std::span<const char* const> values,
                                ExecStatusType want) {
  // Null lengths and formats mean that every parameter is null-terminated text; the final 0 asks
  // for text results too.
  PostgresResult result(PQexecPrepared(connection_.get(), name, static_cast<int>(values.size()),
                                       values.data(), nullptr, nullptr, 0),
                        &PQclear);
  require(result, want);
  return result;
}

// The message comes from the connection, as the result itself may be null.
void RawPostgres::require(const PostgresResult& result, ExecStatusType want) const {
  if (result == nullptr || PQresultStatus(result.get()) != want) {
    throw std::runtime_error(std::string("the floor's statement failed: ") +
                             PQerrorMessage(connection_.get()));
  }
}

std::string postgres_floor_schema(const Workload* workload) {
  std::string conninfo = PostgresSchemas::instance().copy_of(workload);
  { const db::PostgresRepository bound(conninfo, {.kept_changes = 100'000}); }
  return conninfo;
}

}  // namespace service::bench
