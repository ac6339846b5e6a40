// The benchmark's store on PostgreSQL: the server that POSTGRES_TEST_CONNINFO names (over its Unix
// socket when scripts/with_postgres.sh started it), a schema of its own per store. A filled store
// gets its rows copied on the server from a schema filled once per size, so that filling costs
// three INSERT … SELECT instead of one round trip and commit per record.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <string>

#include "db/postgres/postgres_connection.hpp"
#include "db/postgres_repository.hpp"
#include "postgres_scratch.hpp"
#include "workload.hpp"

namespace service::bench {

// Defined out of line (postgres_store.cpp), as every PostgreSQL store type's constructor calls it.
class PostgresSchemas {
 public:
  static PostgresSchemas& instance();

  // The connection string of a new schema holding the store's tables and, with `workload`, its
  // records.
  std::string copy_of(const Workload* workload);

 private:
  PostgresSchemas() = default;

  db::PostgresScratch scratch_;
  std::map<std::size_t, std::string> originals_;
};

// The store with the change feed's triggers dropped once it has opened (only the first
// connection checks the schema): what its writes cost without the feed.
class PostgresWithoutFeed : public db::PostgresRepository {
 public:
  PostgresWithoutFeed() : PostgresWithoutFeed(PostgresSchemas::instance().copy_of(nullptr)) {}
  explicit PostgresWithoutFeed(const Workload& workload)
      : PostgresWithoutFeed(PostgresSchemas::instance().copy_of(&workload)) {}

 private:
  explicit PostgresWithoutFeed(const std::string& conninfo) : db::PostgresRepository(conninfo) {
    db::postgres::Connection(conninfo).execute(
        "DROP TRIGGER recipients_changed ON recipients; DROP TRIGGER packages_changed ON packages;"
        "DROP TRIGGER items_changed ON items");
  }
};

// The store with its change feed keeping `kKept` changes (0: off).
template <std::size_t kKept>
class PostgresFeedStore : public db::PostgresRepository {
 public:
  PostgresFeedStore()
      : db::PostgresRepository(PostgresSchemas::instance().copy_of(nullptr),
                               {.kept_changes = kKept}) {}
  explicit PostgresFeedStore(const Workload& workload)
      : db::PostgresRepository(PostgresSchemas::instance().copy_of(&workload),
                               {.kept_changes = kKept}) {}
};

using PostgresStore = PostgresFeedStore<100'000>;
using PostgresFeedOff = PostgresFeedStore<0>;
// The store with its change feed on, every batch sent one statement per entry: the pipelined path
// beside the set-based one.
class PostgresPipelined : public db::PostgresRepository {
 public:
  PostgresPipelined()
      : db::PostgresRepository(PostgresSchemas::instance().copy_of(nullptr), options()) {}
  explicit PostgresPipelined(const Workload& workload)
      : db::PostgresRepository(PostgresSchemas::instance().copy_of(&workload), options()) {}

 private:
  static db::PostgresOptions options() {
    return {.kept_changes = 100'000,
            .set_based_batch_from = std::numeric_limits<std::size_t>::max()};
  }
};

}  // namespace service::bench
