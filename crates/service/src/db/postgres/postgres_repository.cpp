// The store on PostgreSQL: connecting and migrating, a pool of connections with their statements
// prepared, and the operations as prepared statements, each operation one round trip.
#include "db/postgres_repository.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/detail/table.hpp"
#include "db/migrations.hpp"
#include "db/postgres/postgres_connection.hpp"
#include "db/sql/activity.hpp"
#include "db/sql/batch_decoder.hpp"
#include "db/sql/connection_pool.hpp"
#include "db/sql/migration_runner.hpp"
#include "db/sql/row_mapping.hpp"

namespace service::db {
namespace {

using postgres::Call;
using postgres::Connection;
using postgres::Parameters;
using postgres::Result;

// The shared statements in PostgreSQL's dialect. Its planner turns the shared join of the
// aggregate into a scan of every item once the items of a package lie on many pages; looking up
// the recipient's packages first and then their items goes through both owner indexes (the
// benchmark's aggregate rows on PostgreSQL show the difference at 10^4 items).
const rows::Statements& statements() {
  static const rows::Statements shared =
      rows::statements({.placeholder_sign = '$',
                        .items_of_recipient = rows::Dialect::ItemsOfRecipient::kThroughPackageIds});
  return shared;
}

// The statements of this engine's own, which SQLite spells differently.
const rows::NamedStatement kBeginRead{.name = "begin_read",
                                      .text = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"};
const rows::NamedStatement kBeginWrite{.name = "begin_write", .text = "BEGIN"};
const rows::NamedStatement kCommit{.name = "commit", .text = "COMMIT"};
const rows::NamedStatement kRollback{.name = "rollback", .text = "ROLLBACK"};

// Every statement a session prepares.
const std::vector<const rows::NamedStatement*>& prepared() {
  static const std::vector<const rows::NamedStatement*> every = [] {
    std::vector<const rows::NamedStatement*> all = statements().all();
    all.insert(all.end(), {&kBeginRead, &kBeginWrite, &kCommit, &kRollback});
    return all;
  }();
  return every;
}

using TableNames = rows::Statements::PerTable;

// PostgreSQL's TEXT holds no U+0000 (libpq would cut a parameter at it), and no field above the
// limit. A key no record can hold is never sent.
rows::TextRule text_rule(std::size_t text_limit) {
  return {.nul_allowed = false, .max_bytes = text_limit};
}
bool is_storable(std::string_view id, std::size_t text_limit) {
  return rows::can_hold(id, text_rule(text_limit));
}

// Throws std::invalid_argument, before anything is sent, when a parameter of `row` (a written
// column of `table`; a list as its JSON) or all of them together exceed `limit` bytes.
void require_sendable(const Parameters& row, const rows::Columns& table, std::size_t limit) {
  std::size_t total = 0;
  for (std::size_t column = 0; column < table.written.size(); ++column) {
    const std::size_t size = row.size(column);
    if (size > limit) {
      throw std::invalid_argument(std::string(table.written[column]) + " is " +
                                  std::to_string(size) + " bytes as sent; the PostgreSQL store " +
                                  "takes at most " + std::to_string(limit) +
                                  " bytes in one field (the server's limit is 1 GiB)");
    }
    total += size;
  }
  if (total > limit) {
    throw std::invalid_argument(
        "the fields of this " + std::string(table.name) + " row are " + std::to_string(total) +
        " bytes together as sent; the PostgreSQL store takes at most " + std::to_string(limit) +
        " bytes in one row (the server's limit on one message is 1 GiB)");
  }
}

// The indexes of the schema (MIGRATION_0001) and the column each holds.
struct IndexedColumn {
  std::string_view index;
  std::string_view column;
};
constexpr std::array kIndexes{
    IndexedColumn{"recipients_pkey", "recipient_id"},
    IndexedColumn{"packages_pkey", "package_id"},
    IndexedColumn{"items_pkey", "item_id"},
    IndexedColumn{"idx_packages_recipient_id", "recipient_id"},
    IndexedColumn{"idx_items_package_id", "package_id"},
};

// The server refused to index a value (SQLSTATE 54000, program_limit_exceeded, naming the index)
// as std::invalid_argument naming the field; any other refusal is rethrown as it is.
[[noreturn]] void rethrow_refusal(const postgres::ServerError& error, const Parameters& row,
                                  const rows::Columns& table) {
  const auto indexed = std::ranges::find(kIndexes, error.constraint(), &IndexedColumn::index);
  if (error.sqlstate() != "54000" || indexed == kIndexes.end()) {
    throw;  // the refusal as it is
  }
  const auto column = std::ranges::find(table.written, indexed->column);
  const std::size_t size = column == table.written.end()
                               ? 0
                               : row.size(static_cast<std::size_t>(column - table.written.begin()));
  throw std::invalid_argument(
      std::string(indexed->column) + " is too long for PostgreSQL's index " +
      std::string(indexed->index) + ": " + std::to_string(size) +
      " bytes, and the server's indexes hold ids and links of at most about 2,700 bytes (2704 "
      "after compression); use a shorter id");
}

Parameters key(std::string_view id) {
  Parameters parameters;
  parameters.text(id);
  return parameters;
}

// The migration runner's view of one PostgreSQL connection.
class Migrator final : public MigrationTarget {
 public:
  explicit Migrator(const Connection& connection) : connection_(connection) {}

  // The transaction-scoped advisory lock makes connections migrating one database take turns:
  // two CREATE TABLE IF NOT EXISTS at once could otherwise both try to create the table.
  void begin() override {
    changing([this] {
      connection_.execute("BEGIN");
      connection_.execute("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
    });
  }
  // COMMIT of a transaction that failed reports success as ROLLBACK.
  void commit() override {
    const Result result = connection_.run_text("COMMIT", Parameters());
    if (std::string_view(PQcmdStatus(result.get())) != "COMMIT") {
      connection_.fail(Activity::describe_step("committing the migrations"),
                       "the transaction was rolled back", StorageErrorKind::kRefused);
    }
  }
  void rollback() noexcept override { connection_.rollback_if_open(); }
  void execute(std::string_view sql) override {
    changing([this, sql] { connection_.execute(sql); });
  }

  std::vector<AppliedMigration> applied() override {
    return postgres::recorded_migrations(connection_);
  }

  void record(const Migration& migration) override {
    Parameters parameters;
    parameters.integer(migration.number);
    parameters.text(migration.sql);
    changing([this, &parameters] { connection_.run_text(migrations_insert('$'), parameters); });
  }

  std::string name() const override { return connection_.name(); }

 private:
  static constexpr std::string_view kInsufficientPrivilege = "42501";

  // Runs `change`, a step of migrating; a refusal for want of rights says what migrating needs.
  template <typename Change>
  void changing(const Change& change) {
    try {
      change();
    } catch (const postgres::ServerError& error) {
      if (error.sqlstate() != kInsufficientPrivilege) {
        throw;
      }
      throw StorageError(StorageErrorKind::kPermission,
                         name() + ": the schema is not up to date, and this role may not create " +
                             "or change its tables (" + error.primary() +
                             "); migrating needs CREATE on the schema and the tables' ownership, " +
                             "running needs only USAGE on it and SELECT, INSERT and UPDATE",
                         error.sqlstate());
    }
  }

  // Any fixed number serves; this one spells "service_db" in its low bytes.
  static constexpr std::int64_t kMigrationLock = 0x7365'7276'6963'6564;
  const Connection& connection_;
};

// What a batch sends, built and checked before a connection is taken. Per entry: the upsert's
// row (then its expected version) and its id, with its table; or the deactivated id, left empty
// when no record can hold it (it is not sent, and finds nothing).
struct BatchParameters {
  std::vector<Parameters> rows_of;
  std::vector<Parameters> ids_of;
  std::vector<const TableNames*> tables_of;
};

// Fills the parameters of one entry of a batch.
struct ParametersOfEntry {
  BatchParameters& sent;
  std::size_t entry;
  std::size_t text_limit;

  template <typename Record>
  void upsert(const Record& record, std::int64_t expected_version) const {
    rows::require_valid_texts(record, text_rule(text_limit).nul_allowed);
    const TableNames& table = statements().of<Record>();
    sent.tables_of[entry] = &table;
    rows::write(sent.rows_of[entry], record);
    require_sendable(sent.rows_of[entry], *table.columns, text_limit);
    sent.rows_of[entry].integer(expected_version);
    sent.ids_of[entry] = key(detail::id_of(record));
  }
  void deactivate(std::string_view item_id) const {
    if (is_storable(item_id, text_limit)) {
      sent.ids_of[entry] = key(item_id);
    }
  }
};

BatchParameters parameters_of(const Batch& batch, std::size_t text_limit) {
  BatchParameters sent{.rows_of = std::vector<Parameters>(batch.size()),
                       .ids_of = std::vector<Parameters>(batch.size()),
                       .tables_of = std::vector<const TableNames*>(batch.size(), nullptr)};
  for (std::size_t entry = 0; entry < batch.size(); ++entry) {
    detail::decode(batch.entries()[entry],
                   ParametersOfEntry{.sent = sent, .entry = entry, .text_limit = text_limit});
  }
  return sent;
}

// The expected version of an entry: 0 for a deactivation, which names none.
struct ExpectedVersion {
  std::int64_t upsert(const auto& /*record*/, std::int64_t expected_version) const {
    return expected_version;
  }
  std::int64_t deactivate(std::string_view /*item_id*/) const { return 0; }
};

// One connection of the pool, with its session set up and its statements prepared once.
struct Session {
  // The first connection of a store also brings the schema up to date.
  // A read-only store's first connection only checks that the schema is up to date.
  Session(const std::string& conninfo, bool migrate_schema, bool read_only) : connection(conninfo) {
    start_session(read_only);
    if (migrate_schema) {
      postgres::require_own_schema(connection, POSTGRES_MIGRATIONS);
    }
    if (migrate_schema && read_only) {
      require_up_to_date(POSTGRES_MIGRATIONS, postgres::recorded_migrations(connection),
                         connection.name());
    } else if (migrate_schema) {
      Migrator migrator(connection);
      migrate(POSTGRES_MIGRATIONS, migrator);
    }
    prepare();
  }

  // False once the connection failed or its server ended it, found out without blocking.
  bool healthy() const { return connection.usable(); }

  void start_session(bool read_only) const {
    connection.execute("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED");
    if (read_only) {
      connection.execute("SET default_transaction_read_only = on");
    }
  }

  void prepare() const {
    for (const rows::NamedStatement* statement : prepared()) {
      connection.prepare(statement->name, statement->text);
    }
  }

  // `row` is the record's written columns and then the expected version; `id` its key.
  UpsertOutcome upsert(const TableNames& table, const Parameters& row, const Parameters& id,
                       std::int64_t expected_version) const {
    // One implicit transaction: the upsert, then the stored version, read under the row lock
    // that a refused upsert keeps.
    const std::array calls{Call{.statement = table.upsert.name, .parameters = &row},
                           Call{.statement = table.version_of.name, .parameters = &id}};
    std::vector<Result> results;
    try {
      results = connection.pipeline(calls, postgres::Commits::kMayCommit);
    } catch (const postgres::ServerError& error) {
      rethrow_refusal(error, row, *table.columns);
    }
    return ending(results[0], results[1], expected_version);
  }

  // The whole batch in one transaction and two round trips: BEGIN and every entry's statements
  // in one pipeline, then COMMIT, or ROLLBACK when an entry met a conflict.
  BatchOutcome apply(const Batch& batch, const BatchParameters& sent) {
    const auto& [rows_of, ids_of, tables_of] = sent;
    // A deactivation of an id no record can hold sends nothing: it finds nothing.
    std::vector<Call> calls;
    std::vector<std::size_t> entry_of_call;
    calls.reserve(1 + 2 * batch.size());
    entry_of_call.reserve(1 + 2 * batch.size());
    const Parameters none;
    calls.push_back({.statement = kBeginWrite.name, .parameters = &none});
    entry_of_call.push_back(batch.size());
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      if (const TableNames* table = tables_of[entry]) {
        calls.push_back({.statement = table->upsert.name, .parameters = &rows_of[entry]});
        calls.push_back({.statement = table->version_of.name, .parameters = &ids_of[entry]});
        entry_of_call.insert(entry_of_call.end(), 2, entry);
      } else if (ids_of[entry].count() == 1) {
        calls.push_back(
            {.statement = statements().deactivate_item.name, .parameters = &ids_of[entry]});
        entry_of_call.push_back(entry);
      }
    }
    std::vector<Result> results;
    try {
      results = connection.pipeline(calls);
    } catch (const postgres::ServerError& error) {
      const std::size_t entry = entry_of_call.at(error.call());
      if (entry < batch.size() && tables_of[entry] != nullptr) {
        rethrow_refusal(error, rows_of[entry], *tables_of[entry]->columns);
      }
      throw;
    }
    // The transaction is open from here; every way out but COMMIT rolls it back.
    struct Rollback {
      const Connection& connection;
      bool armed = true;
      ~Rollback() {
        if (armed) {
          try {
            connection.run(kRollback.name, Parameters());
          } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): the server rolls back
          }
        }
      }
    } rollback{connection};

    std::vector<EntryResult> outcomes;
    outcomes.reserve(batch.size());
    std::size_t next = 1;
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      if (tables_of[entry] == nullptr) {
        const bool sent = ids_of[entry].count() == 1;
        outcomes.emplace_back(Deactivated{.found = sent && results[next++].changed() > 0});
        continue;
      }
      const std::int64_t expected_version =
          detail::decode(batch.entries()[entry], ExpectedVersion{});
      const UpsertOutcome outcome = ending(results[next], results[next + 1], expected_version);
      next += 2;
      if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
        return BatchConflict{.entry = entry, .conflict = *conflict};
      }
      outcomes.emplace_back(std::get<Updated>(outcome));
    }
    rollback.armed = false;
    const Result commit = connection.run(kCommit.name, Parameters(), postgres::Commits::kMayCommit);
    if (std::string_view(PQcmdStatus(commit.get())) != "COMMIT") {
      connection.fail(Activity::describe_step("committing"), "the transaction was rolled back",
                      StorageErrorKind::kRefused);
    }
    return BatchApplied{.results = std::move(outcomes)};
  }

  // The outcome of an upsert from its two results: the upsert's row, and the stored version.
  UpsertOutcome ending(const Result& upsert, const Result& version_of,
                       std::int64_t expected_version) const {
    return rows::upsert_outcome(
        upsert.rows() == 1 ? std::optional(upsert.row(0).integer(0)) : std::nullopt,
        version_of.rows() == 1 ? std::optional(version_of.row(0).integer(0)) : std::nullopt,
        expected_version, connection.name());
  }

  Connection connection;
};

using Pool = detail::ConnectionPool<Session>;

}  // namespace

struct PostgresRepository::State {
  State(const std::string& conninfo, const PostgresOptions& options, std::unique_ptr<Session> first)
      : pool(postgres::named_database(conninfo, first->connection),
             std::max<std::size_t>(1, options.max_connections), options.connection_wait,
             [conninfo, read_only = options.read_only] {
               return std::make_unique<Session>(conninfo, /*migrate_schema=*/false, read_only);
             }),
        read_only(options.read_only),
        name(postgres::named_database(conninfo, first->connection)) {
    pool.adopt(std::move(first));
  }

  // Throws StorageError, before anything is sent, for a write through a read-only store.
  void require_writable() const {
    if (read_only) {
      throw StorageError(StorageErrorKind::kPermission,
                         name + " is open read-only; nothing was written");
    }
  }

  // The texts are checked before a connection is taken: a refused record never reaches it.
  // Everything is checked before a connection is taken: a refused record never reaches one.
  template <typename Record>
  UpsertOutcome upsert(const TableNames& table, const Record& record, std::string_view id,
                       std::int64_t expected_version) {
    require_writable();
    rows::require_valid_texts(record, text_rule(text_limit).nul_allowed);
    Parameters row;
    rows::write(row, record);
    require_sendable(row, *table.columns, text_limit);
    row.integer(expected_version);
    const Parameters id_only = key(id);
    const Activity storing(doing::storing<Record>(), id);
    return pool.take()->upsert(table, row, id_only, expected_version);
  }

  BatchOutcome apply(const Batch& batch) {
    if (batch.empty()) {
      return BatchApplied{};
    }
    require_writable();
    const BatchParameters sent = parameters_of(batch, text_limit);
    const Activity applying(Doing::batch(batch.size()));
    return pool.take()->apply(batch, sent);
  }

  bool storable(std::string_view id) const { return is_storable(id, text_limit); }

  Pool pool;
  bool read_only;
  std::string name;  // the server, for messages
  std::size_t text_limit = kMaxTextBytes;
};

void detail::lower_text_limit_for_testing(PostgresRepository& store, std::size_t bytes) {
  store.state_->text_limit = bytes;
}

PostgresRepository::PostgresRepository(const std::string& conninfo, const PostgresOptions& options)
    : state_(std::make_unique<State>(
          conninfo, options,
          std::make_unique<Session>(conninfo, /*migrate_schema=*/true, options.read_only))) {}

PostgresRepository::PostgresRepository(PostgresRepository&&) noexcept = default;
PostgresRepository& PostgresRepository::operator=(PostgresRepository&&) noexcept = default;
PostgresRepository::~PostgresRepository() = default;

// The records are taken by value, as every store takes them; this one only reads them.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpsertOutcome PostgresRepository::upsert_recipient(Recipient record,
                                                   std::int64_t expected_version) {
  return state_->upsert(statements().recipients, record, record.recipient_id, expected_version);
}

UpsertOutcome PostgresRepository::upsert_package(Package record, std::int64_t expected_version) {
  return state_->upsert(statements().packages, record, record.package_id, expected_version);
}

UpsertOutcome PostgresRepository::upsert_item(Item record, std::int64_t expected_version) {
  return state_->upsert(statements().items, record, record.item_id, expected_version);
}
// NOLINTEND(performance-unnecessary-value-param)

// The batch is taken by value, as every store takes it; this one only reads it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
BatchOutcome PostgresRepository::apply_batch(Batch batch) { return state_->apply(batch); }

bool PostgresRepository::deactivate_item(std::string_view item_id) {
  state_->require_writable();
  if (!state_->storable(item_id)) {
    return false;
  }
  const Activity deactivating(doing::kDeactivating, item_id);
  return state_->pool.take()
             ->connection
             .run(statements().deactivate_item.name, key(item_id), postgres::Commits::kMayCommit)
             .changed() > 0;
}

std::optional<Item> PostgresRepository::load_item(std::string_view item_id) const {
  if (!state_->storable(item_id)) {
    return std::nullopt;
  }
  const Activity reading(doing::kReadingItem, item_id);
  const Result result =
      state_->pool.take()->connection.run(statements().items.select.name, key(item_id));
  if (result.rows() == 0) {
    return std::nullopt;
  }
  return rows::read<Item>(result.row(0));
}

std::vector<Item> PostgresRepository::load_all_active_items() const {
  const Activity reading(doing::kReadingActiveItems);
  const Result result =
      state_->pool.take()->connection.run(statements().active_items.name, Parameters());
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    items.push_back(rows::read<Item>(result.row(row)));
  }
  return items;
}

std::optional<RecipientAggregate> PostgresRepository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  if (!state_->storable(recipient_id)) {
    return std::nullopt;
  }
  const Activity reading(doing::kReadingAggregate, recipient_id);
  const Parameters none;
  const Parameters id_only = key(recipient_id);
  const std::array calls{
      Call{.statement = kBeginRead.name, .parameters = &none},
      Call{.statement = statements().recipients.select.name, .parameters = &id_only},
      Call{.statement = statements().packages_of_recipient.name, .parameters = &id_only},
      Call{.statement = statements().active_items_of_recipient.name, .parameters = &id_only},
      Call{.statement = kCommit.name, .parameters = &none},
  };
  const std::vector<Result> results = state_->pool.take()->connection.pipeline(calls);
  const Result& recipient = results[1];
  if (recipient.rows() == 0) {
    return std::nullopt;
  }
  RecipientAggregate aggregate;
  aggregate.recipient = rows::read<Recipient>(recipient.row(0));
  aggregate.packages.reserve(static_cast<std::size_t>(results[2].rows()));
  for (int row = 0; row < results[2].rows(); ++row) {
    aggregate.packages.push_back(rows::read<Package>(results[2].row(row)));
  }
  aggregate.items.reserve(static_cast<std::size_t>(results[3].rows()));
  for (int row = 0; row < results[3].rows(); ++row) {
    aggregate.items.push_back(rows::read<Item>(results[3].row(row)));
  }
  return aggregate;
}

}  // namespace service::db
