// The floor of the PostgreSQL store's point operations: raw libpq on one connection in autocommit,
// one prepared statement per operation, on the durable store's own schema with its change feed's
// triggers on (postgres_floor_schema). The versioned upsert is INSERT … ON CONFLICT DO UPDATE …
// WHERE version = $n RETURNING version; a refused one reads the stored version, as the store
// reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/outcome.hpp"
#include "db/records.hpp"
#include "raw_postgres.hpp"
#include "workload.hpp"

namespace service::bench {

class PostgresBare {
 public:
  // A new schema without records.
  PostgresBare();
  // A new schema holding the records of `workload`.
  explicit PostgresBare(const Workload& workload);
  // A connection of its own to the schema that `conninfo` names.
  explicit PostgresBare(const std::string& conninfo);

  db::UpsertOutcome upsert_item(const db::Item& record, std::int64_t expected_version);
  bool deactivate_item(std::string_view item_id);
  std::optional<db::Item> load_item(std::string_view item_id);

 private:
  RawPostgres connection_;
};

}  // namespace service::bench
