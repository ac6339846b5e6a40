// The benchmark's PostgreSQL schemas, compiled once for every PostgreSQL store type.
#include "postgres_store.hpp"

namespace service::bench {

// Hands out schemas made through one scratch object that all stores share, and remembers one
// filled original per item count, from which later copies take their rows.
PostgresSchemas& PostgresSchemas::instance() {
  static PostgresSchemas schemas;
  return schemas;
}

std::string PostgresSchemas::copy_of(const Workload* workload) {
  using namespace std::string_literals;
  const std::string schema = scratch_.new_schema();
  std::string conninfo = db::PostgresScratch::conninfo_of(schema);
  { const db::PostgresRepository migrated(conninfo); }
  if (workload != nullptr) {
    // Keyed by the item count alone; an empty name means that this size has not been filled yet.
    std::string& original = originals_[workload->items];
    if (original.empty()) {
      original = scratch_.new_schema();
      db::PostgresRepository store(db::PostgresScratch::conninfo_of(original));
      workload->fill_by_upserts(store);
    }
    std::string copy;
    for (const char* table : {"recipients", "packages", "items"}) {
      for (const std::string& part :
           {"INSERT INTO "s, schema, "."s, std::string(table), " SELECT * FROM "s, original, "."s,
            std::string(table), "; ANALYZE "s, schema, "."s, std::string(table), ";"s}) {
        copy += part;
      }
    }
    // Sent as one string for all three tables; ANALYZE gives the planner statistics on the rows
    // just copied.
    scratch_.admin().execute(copy);
  }
  return conninfo;
}

}  // namespace service::bench
