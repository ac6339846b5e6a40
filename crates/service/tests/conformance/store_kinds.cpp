// The kinds of store the conformance suite runs against, each store type put behind AnyStore by
// the model checker's adapter (model/any_store.hpp): instantiated here, once per store type, for
// every test of the suite.
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "conformance/any_store.hpp"
#include "conformance/store_test.hpp"
#include "db/postgres/postgres_connection.hpp"
#include "db/postgres_repository.hpp"
#include "db/repository.hpp"
#include "db/shared_repository.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "postgres_scratch.hpp"
#include "temp_dir.hpp"

namespace service::db {

struct Scratch {
  TempDir dir;
  PostgresScratch postgres;
};

StoreTest::StoreTest() : scratch_(std::make_unique<Scratch>()) {}
StoreTest::~StoreTest() = default;

void StoreTest::SetUp() {
  if (kind().needs_server && !postgres_test_conninfo().has_value()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
}

namespace {

// A store of type `Store` built in place from `args`.
template <typename Store, typename... Args>
AnyStore hold(Args&&... args) {
  return AnyStore(model::make_empty<Store>(std::forward<Args>(args)...));
}

// The in-memory stores: the default options, or the feed's bound set.
template <typename Store>
AnyStore open_in_memory(Scratch& /*scratch*/, int /*serial*/, std::optional<std::size_t> kept) {
  if (!kept.has_value()) {
    return hold<Store>();
  }
  return hold<Store>(RepositoryOptions{.kept_changes = *kept});
}

AnyStore open_sqlite_in_memory(Scratch& /*scratch*/, int /*serial*/,
                               std::optional<std::size_t> kept) {
  return hold<SqliteRepository>(std::filesystem::path(":memory:"),
                                SqliteOptions{.kept_changes = kept});
}

// A new file per store. Synchronous::kNormal: what a machine crash does is not this suite's.
std::string new_sqlite_file(Scratch& scratch, int serial) {
  return (scratch.dir / ("store-" + std::to_string(serial) + ".db")).string();
}
AnyStore open_sqlite_file_at(const std::string& file, std::optional<std::size_t> kept) {
  return hold<SqliteRepository>(
      std::filesystem::path(file),
      SqliteOptions{.synchronous = Synchronous::kNormal, .kept_changes = kept});
}
AnyStore open_sqlite_file(Scratch& scratch, int serial, std::optional<std::size_t> kept) {
  return open_sqlite_file_at(new_sqlite_file(scratch, serial), kept);
}
void execute_on_sqlite_file(const std::string& file, const std::string& sql) {
  sqlite::Connection(std::filesystem::path(file), SQLITE_OPEN_READWRITE).execute(sql);
}

// A new schema per store on the test server; `options` with the feed's bound set.
std::string new_postgres_schema(Scratch& scratch, int /*serial*/) {
  return scratch.postgres.new_store_conninfo();
}
AnyStore open_postgres_at(const std::string& conninfo, PostgresOptions options,
                          std::optional<std::size_t> kept) {
  options.kept_changes = kept;
  return hold<PostgresRepository>(conninfo, options);
}
void execute_on_postgres(const std::string& conninfo, const std::string& sql) {
  postgres::Connection(conninfo).execute(sql);
}

// The default options, and every run of upserts in a batch sent as one statement over arrays,
// however short, so that the suite judges the set-based path as well as the statement per entry.
PostgresOptions row_by_row() { return {}; }
PostgresOptions set_based() {
  PostgresOptions options;
  options.set_based_batch_from = 1;
  return options;
}

template <PostgresOptions (*kOptions)()>
AnyStore open_postgres_schema_at(const std::string& conninfo, std::optional<std::size_t> kept) {
  return open_postgres_at(conninfo, kOptions(), kept);
}
template <PostgresOptions (*kOptions)()>
AnyStore open_postgres_schema(Scratch& scratch, int serial, std::optional<std::size_t> kept) {
  return open_postgres_at(new_postgres_schema(scratch, serial), kOptions(), kept);
}

const StoreKind kInMemory{.name = "InMemory",
                          .needs_server = false,
                          .keeps_nul = true,
                          .shared = false,
                          .open = open_in_memory<Repository>};
const StoreKind kSharedInMemory{.name = "SharedInMemory",
                                .needs_server = false,
                                .keeps_nul = true,
                                .shared = true,
                                .open = open_in_memory<SharedRepository>};
const StoreKind kSqliteInMemory{.name = "SqliteInMemory",
                                .needs_server = false,
                                .keeps_nul = true,
                                .shared = true,
                                .open = open_sqlite_in_memory};
const StoreKind kSqliteFile{.name = "SqliteFile",
                            .needs_server = false,
                            .keeps_nul = true,
                            .shared = true,
                            .open = open_sqlite_file,
                            .new_database = new_sqlite_file,
                            .open_at = open_sqlite_file_at,
                            .execute = execute_on_sqlite_file};
const StoreKind kPostgres{.name = "Postgres",
                          .needs_server = true,
                          .keeps_nul = false,
                          .shared = true,
                          .open = open_postgres_schema<row_by_row>,
                          .new_database = new_postgres_schema,
                          .open_at = open_postgres_schema_at<row_by_row>,
                          .execute = execute_on_postgres};
const StoreKind kPostgresSetBased{.name = "PostgresSetBased",
                                  .needs_server = true,
                                  .keeps_nul = false,
                                  .shared = true,
                                  .open = open_postgres_schema<set_based>,
                                  .new_database = new_postgres_schema,
                                  .open_at = open_postgres_schema_at<set_based>,
                                  .execute = execute_on_postgres};

}  // namespace

void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

const std::vector<StoreKind>& all_stores() {
  static const std::vector<StoreKind> kinds{kInMemory,   kSharedInMemory, kSqliteInMemory,
                                            kSqliteFile, kPostgres,       kPostgresSetBased};
  return kinds;
}

const std::vector<StoreKind>& durable_stores() {
  static const std::vector<StoreKind> kinds{kSqliteFile, kPostgres, kPostgresSetBased};
  return kinds;
}

const std::vector<StoreKind>& feed_stores() {
  static const std::vector<StoreKind> kinds{kInMemory,   kSharedInMemory, kSqliteInMemory,
                                            kSqliteFile, kPostgres,       kPostgresSetBased};
  return kinds;
}

}  // namespace service::db
