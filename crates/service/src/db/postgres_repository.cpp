// The store on PostgreSQL: connecting and migrating, a pool of connections with their statements
// prepared, and the seven operations as prepared statements, each operation one round trip.
#include "db/postgres_repository.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/migrations.hpp"
#include "db/postgres_connection.hpp"
#include "db/row_mapping.hpp"
#include "db/table.hpp"
#include "db/utf8.hpp"

namespace service::db {
namespace {

using pg::Call;
using pg::Connection;
using pg::Parameters;
using pg::Result;

// The names the statements are prepared under, and their texts.
struct Prepared {
  const char* name;
  std::string sql;
};

struct TableNames {
  const char* upsert;
  const char* version_of;
  const char* select;
};
constexpr TableNames kRecipients{"recipients.upsert", "recipients.version_of", "recipients.select"};
constexpr TableNames kPackages{"packages.upsert", "packages.version_of", "packages.select"};
constexpr TableNames kItems{"items.upsert", "items.version_of", "items.select"};
constexpr const char* kDeactivateItem = "deactivate_item";
constexpr const char* kActiveItems = "active_items";
constexpr const char* kPackagesOfRecipient = "packages_of_recipient";
constexpr const char* kActiveItemsOfRecipient = "active_items_of_recipient";
constexpr const char* kBeginRead = "begin_read";
constexpr const char* kCommit = "commit";
constexpr const char* kBeginWrite = "begin_write";
constexpr const char* kRollback = "rollback";

const std::vector<Prepared>& prepared() {
  static const std::vector<Prepared> statements = [] {
    const rows::Statements texts = rows::statements('$');
    std::vector<Prepared> all;
    for (const auto& [names, table] :
         {std::pair{kRecipients, texts.recipients}, std::pair{kPackages, texts.packages},
          std::pair{kItems, texts.items}}) {
      all.push_back({names.upsert, table.upsert});
      all.push_back({names.version_of, table.version_of});
      all.push_back({names.select, table.select});
    }
    all.push_back({kDeactivateItem, texts.deactivate_item});
    all.push_back({kActiveItems, texts.active_items});
    all.push_back({kPackagesOfRecipient, texts.packages_of_recipient});
    // PostgreSQL's planner turns the shared join into a scan of every item once the items of a
    // package lie on many pages. This text looks up the recipient's packages first and then their
    // items, through both owner indexes (measured in the benchmark at 10^4 items: the aggregate
    // in 1.63 ms with the join, 0.38 ms with this).
    all.push_back({kActiveItemsOfRecipient,
                   "SELECT " + rows::column_list(rows::columns<Item>().read) +
                       " FROM items WHERE package_id = ANY (ARRAY(SELECT package_id FROM packages"
                       " WHERE recipient_id = $1)) AND is_active = 1"});
    all.push_back({kBeginRead, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"});
    all.push_back({kCommit, "COMMIT"});
    all.push_back({kBeginWrite, "BEGIN"});
    all.push_back({kRollback, "ROLLBACK"});
    return all;
  }();
  return statements;
}

// A key that no record can hold (it holds U+0000 or is not UTF-8) is not stored: it is never
// sent, since libpq would cut it at the NUL and the server would refuse invalid UTF-8.
bool storable(std::string_view id) {
  return is_valid_utf8(id) && id.find('\0') == std::string_view::npos;
}

Parameters key(std::string_view id) {
  Parameters parameters;
  parameters.text(id);
  return parameters;
}

template <typename Record>
const TableNames& names_of();
template <>
const TableNames& names_of<Recipient>() {
  return kRecipients;
}
template <>
const TableNames& names_of<Package>() {
  return kPackages;
}
template <>
const TableNames& names_of<Item>() {
  return kItems;
}

std::string_view id_of(const Recipient& record) { return record.recipient_id; }
std::string_view id_of(const Package& record) { return record.package_id; }
std::string_view id_of(const Item& record) { return record.item_id; }

// The migration runner's view of one PostgreSQL connection.
class Migrator final : public MigrationTarget {
 public:
  explicit Migrator(const Connection& connection) : connection_(connection) {}

  // The transaction-scoped advisory lock makes connections migrating one database take turns:
  // two CREATE TABLE IF NOT EXISTS at once could otherwise both try to create the table.
  void begin() override {
    connection_.execute("BEGIN");
    connection_.execute("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
  }
  // COMMIT of a transaction that failed reports success as ROLLBACK.
  void commit() override {
    const Result result = connection_.run_text("COMMIT", Parameters());
    if (std::string_view(PQcmdStatus(result.get())) != "COMMIT") {
      connection_.fail("COMMIT", "the transaction was rolled back");
    }
  }
  void rollback() noexcept override {
    if (PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
      PQclear(PQexec(connection_.get(), "ROLLBACK"));
    }
  }
  void execute(std::string_view sql) override { connection_.execute(sql); }

  std::vector<AppliedMigration> applied() override {
    std::vector<AppliedMigration> rows;
    const Result exists =
        connection_.run_text("SELECT to_regclass('schema_migrations') IS NOT NULL", Parameters());
    if (exists.row(0).text(0) != "t") {
      return rows;
    }
    const Result select =
        connection_.run_text("SELECT number, sql FROM schema_migrations ORDER BY number", {});
    for (int row = 0; row < select.rows(); ++row) {
      rows.push_back({.number = select.row(row).integer(0), .sql = select.row(row).text(1)});
    }
    return rows;
  }

  void record(const Migration& migration) override {
    Parameters parameters;
    parameters.integer(migration.number);
    parameters.text(migration.sql);
    connection_.run_text("INSERT INTO schema_migrations (number, sql) VALUES ($1, $2)", parameters);
  }

  std::string name() const override { return connection_.name(); }

 private:
  // Any fixed number serves; this one spells "service_db" in its low bytes.
  static constexpr std::int64_t kMigrationLock = 0x7365'7276'6963'6564;
  const Connection& connection_;
};

// One connection of the pool, with its session set up and its statements prepared once.
struct Session {
  // The first connection of a store also brings the schema up to date.
  Session(const std::string& conninfo, bool migrate_schema) : connection(conninfo) {
    start_session();
    if (migrate_schema) {
      Migrator migrator(connection);
      migrate(POSTGRES_MIGRATIONS, migrator);
    }
    prepare();
  }

  // False once the connection failed or its server ended it, found out without blocking.
  bool healthy() const { return connection.usable(); }

  void start_session() const {
    connection.execute("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED");
  }

  void prepare() const {
    for (const Prepared& statement : prepared()) {
      connection.prepare(statement.name, statement.sql);
    }
  }

  template <typename Record>
  UpsertOutcome upsert(const TableNames& table, const Record& record, std::string_view id,
                       std::int64_t expected_version) {
    Parameters row;
    rows::write(row, record);
    row.integer(expected_version);
    const Parameters id_only = key(id);
    // One implicit transaction: the upsert, then the stored version, read under the row lock
    // that a refused upsert keeps.
    const std::array calls{Call{.statement = table.upsert, .parameters = &row},
                           Call{.statement = table.version_of, .parameters = &id_only}};
    const std::vector<Result> results = connection.pipeline(calls);
    return ending(results[0], results[1], expected_version);
  }

  // The whole batch in one transaction and two round trips: BEGIN and every entry's statements
  // in one pipeline, then COMMIT, or ROLLBACK when an entry met a conflict.
  BatchOutcome apply(const Batch& batch) {
    // Per entry: the upsert's row and its id, or the deactivated id. Calls point into them, so
    // they are sized before the first call is made.
    std::vector<Parameters> rows_of(batch.size());
    std::vector<Parameters> ids_of(batch.size());
    std::vector<Call> calls;
    calls.reserve(1 + 2 * batch.size());
    const Parameters none;
    calls.push_back({.statement = kBeginWrite, .parameters = &none});
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      std::visit(
          [&](const auto& write) {
            using Write = std::remove_cvref_t<decltype(write)>;
            if constexpr (std::is_same_v<Write, Batch::DeactivateItem>) {
              ids_of[entry] = key(write.item_id);
              calls.push_back({.statement = kDeactivateItem, .parameters = &ids_of[entry]});
            } else {
              const TableNames& table = names_of<decltype(write.record)>();
              rows::write(rows_of[entry], write.record);
              rows_of[entry].integer(write.expected_version);
              ids_of[entry] = key(id_of(write.record));
              calls.push_back({.statement = table.upsert, .parameters = &rows_of[entry]});
              calls.push_back({.statement = table.version_of, .parameters = &ids_of[entry]});
            }
          },
          batch.entries()[entry]);
    }
    const std::vector<Result> results = connection.pipeline(calls);
    // The transaction is open from here; every way out but COMMIT rolls it back.
    struct Rollback {
      const Connection& connection;
      bool armed = true;
      ~Rollback() {
        if (armed) {
          try {
            connection.run(kRollback, Parameters());
          } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): the server rolls back
          }
        }
      }
    } rollback{connection};

    std::vector<EntryResult> outcomes;
    outcomes.reserve(batch.size());
    std::size_t next = 1;
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      if (std::holds_alternative<Batch::DeactivateItem>(batch.entries()[entry])) {
        outcomes.emplace_back(Deactivated{.found = results[next++].changed() > 0});
        continue;
      }
      const std::int64_t expected_version = std::visit(
          [](const auto& write) -> std::int64_t {
            if constexpr (requires { write.expected_version; }) {
              return write.expected_version;
            } else {
              return 0;
            }
          },
          batch.entries()[entry]);
      const UpsertOutcome outcome = ending(results[next], results[next + 1], expected_version);
      next += 2;
      if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
        return BatchConflict{.entry = entry, .conflict = *conflict};
      }
      outcomes.emplace_back(std::get<Updated>(outcome));
    }
    rollback.armed = false;
    const Result commit = connection.run(kCommit, Parameters());
    if (std::string_view(PQcmdStatus(commit.get())) != "COMMIT") {
      connection.fail(kCommit, "the transaction was rolled back");
    }
    return BatchApplied{.results = std::move(outcomes)};
  }

  // The outcome of an upsert from its two results: the upsert's row, and the stored version.
  UpsertOutcome ending(const Result& upsert, const Result& version_of,
                       std::int64_t expected_version) const {
    if (upsert.rows() == 1) {
      return Updated{.new_version = upsert.row(0).integer(0)};
    }
    if (version_of.rows() != 1) {
      connection.fail("an upsert", "wrote nothing for an id under which nothing is stored");
    }
    const std::int64_t actual = version_of.row(0).integer(0);
    if (actual == expected_version) {
      detail::next_version(actual);  // throws: the only version the upsert refuses to raise
    }
    return Conflict{.expected = expected_version, .actual = actual};
  }

  Connection connection;
};

using Pool = detail::ConnectionPool<Session>;

}  // namespace

struct PostgresRepository::State {
  State(const std::string& conninfo, const PostgresOptions& options, std::unique_ptr<Session> first)
      : pool(first->connection.name(), std::max<std::size_t>(1, options.max_connections),
             options.connection_wait,
             [conninfo] { return std::make_unique<Session>(conninfo, /*migrate_schema=*/false); }) {
    pool.adopt(std::move(first));
  }

  // The texts are checked before a connection is taken: a refused record never reaches it.
  template <typename Record>
  UpsertOutcome upsert(const TableNames& table, const Record& record, std::string_view id,
                       std::int64_t expected_version) {
    rows::require_valid_texts(record, /*nul_allowed=*/false);
    return pool.take()->upsert(table, record, id, expected_version);
  }

  BatchOutcome apply(const Batch& batch) {
    if (batch.empty()) {
      return BatchApplied{};
    }
    for (const Batch::Entry& entry : batch.entries()) {
      std::visit(
          [](const auto& write) {
            if constexpr (requires { write.record; }) {
              rows::require_valid_texts(write.record, /*nul_allowed=*/false);
            }
          },
          entry);
    }
    return pool.take()->apply(batch);
  }

  Pool pool;
};

PostgresRepository::PostgresRepository(const std::string& conninfo, const PostgresOptions& options)
    : state_(std::make_unique<State>(
          conninfo, options, std::make_unique<Session>(conninfo, /*migrate_schema=*/true))) {}

PostgresRepository::PostgresRepository(PostgresRepository&&) noexcept = default;
PostgresRepository& PostgresRepository::operator=(PostgresRepository&&) noexcept = default;
PostgresRepository::~PostgresRepository() = default;

// The records are taken by value, as every store takes them; this one only reads them.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpsertOutcome PostgresRepository::upsert_recipient(Recipient record,
                                                   std::int64_t expected_version) {
  return state_->upsert(kRecipients, record, record.recipient_id, expected_version);
}

UpsertOutcome PostgresRepository::upsert_package(Package record, std::int64_t expected_version) {
  return state_->upsert(kPackages, record, record.package_id, expected_version);
}

UpsertOutcome PostgresRepository::upsert_item(Item record, std::int64_t expected_version) {
  return state_->upsert(kItems, record, record.item_id, expected_version);
}
// NOLINTEND(performance-unnecessary-value-param)

// The batch is taken by value, as every store takes it; this one only reads it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
BatchOutcome PostgresRepository::apply_batch(Batch batch) { return state_->apply(batch); }

bool PostgresRepository::deactivate_item(std::string_view item_id) {
  if (!storable(item_id)) {
    return false;
  }
  return state_->pool.take()->connection.run(kDeactivateItem, key(item_id)).changed() > 0;
}

std::optional<Item> PostgresRepository::load_item(std::string_view item_id) const {
  if (!storable(item_id)) {
    return std::nullopt;
  }
  const Result result = state_->pool.take()->connection.run(kItems.select, key(item_id));
  if (result.rows() == 0) {
    return std::nullopt;
  }
  return rows::read<Item>(result.row(0));
}

std::vector<Item> PostgresRepository::load_all_active_items() const {
  const Result result = state_->pool.take()->connection.run(kActiveItems, Parameters());
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    items.push_back(rows::read<Item>(result.row(row)));
  }
  return items;
}

std::optional<RecipientAggregate> PostgresRepository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  if (!storable(recipient_id)) {
    return std::nullopt;
  }
  const Parameters none;
  const Parameters id_only = key(recipient_id);
  const std::array calls{
      Call{.statement = kBeginRead, .parameters = &none},
      Call{.statement = kRecipients.select, .parameters = &id_only},
      Call{.statement = kPackagesOfRecipient, .parameters = &id_only},
      Call{.statement = kActiveItemsOfRecipient, .parameters = &id_only},
      Call{.statement = kCommit, .parameters = &none},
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
