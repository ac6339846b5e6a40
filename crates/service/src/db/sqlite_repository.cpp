// The durable store on SQLite: opening and migrating the file, and the seven operations as
// prepared statements inside one transaction each.
#include "db/sqlite_repository.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/migrations.hpp"
#include "db/row_mapping.hpp"
#include "db/sqlite_file.hpp"
#include "db/sqlite_statement.hpp"
#include "db/table.hpp"

namespace service::db {
namespace {

using sqlite::Binder;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Use;

// PRAGMA cache_size takes an int: -N KiB.
constexpr std::int64_t kLargestCacheKib = std::numeric_limits<int>::max();

const rows::Statements& statements() {
  static const rows::Statements texts = rows::statements('?');
  return texts;
}

// The migration runner's view of one SQLite connection.
class Migrator final : public MigrationTarget {
 public:
  explicit Migrator(const Connection& connection) : connection_(connection) {}

  // IMMEDIATE takes the write lock at once, so two connections migrating one new file take
  // turns instead of failing to upgrade a read lock.
  void begin() override { connection_.execute("BEGIN IMMEDIATE"); }
  void commit() override { connection_.execute("COMMIT"); }
  void rollback() noexcept override {
    if (sqlite3_get_autocommit(connection_.get()) == 0) {
      sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  void execute(std::string_view sql) override { connection_.execute(sql); }

  std::vector<AppliedMigration> applied() override {
    std::vector<AppliedMigration> rows;
    {
      Statement exists(connection_.get(),
                       "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND "
                       "name = 'schema_migrations'");
      if (!exists.step()) {
        return rows;
      }
    }
    Statement select(connection_.get(),
                     "SELECT number, sql FROM schema_migrations ORDER BY number");
    while (select.step()) {
      rows.push_back({.number = select.integer(0), .sql = select.text(1)});
    }
    return rows;
  }

  void record(const Migration& migration) override {
    Statement insert(connection_.get(),
                     "INSERT INTO schema_migrations (number, sql) VALUES (?1, ?2)");
    insert.bind(1, migration.number);
    insert.bind(2, migration.sql);
    insert.run();
  }

  std::string name() const override { return connection_.path(); }

 private:
  const Connection& connection_;
};

// Waits for another connection's lock by polling it every millisecond until `timeout` has passed
// since the wait began. SQLite's own busy timeout sleeps up to 100 ms between tries, so a writer
// that keeps finding the lock taken can starve behind writers that never sleep (seen: eight
// writers on one file, one of them refused after 5 s).
struct BusyWait {
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point began{};

  static int retry(void* context, int attempts) {
    auto& wait = *static_cast<BusyWait*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) {
      wait.began = now;
    }
    if (now - wait.began >= wait.timeout) {
      return 0;
    }
    sqlite3_sleep(1);
    return 1;
  }
};

// Throws std::invalid_argument for options no connection can take.
void require_valid(const SqliteOptions& options) {
  if (options.busy_timeout.count() < 0) {
    throw std::invalid_argument("SqliteOptions::busy_timeout is negative: " +
                                std::to_string(options.busy_timeout.count()) + " ms");
  }
  if (options.cache_kib < 0 || options.cache_kib > kLargestCacheKib) {
    throw std::invalid_argument("SqliteOptions::cache_kib is " + std::to_string(options.cache_kib) +
                                ", outside 0 … " + std::to_string(kLargestCacheKib));
  }
}

// Opens the file and brings its schema up to date. Nothing is written before the file is known to
// be whole, writable and the store's own or empty (switching to WAL rewrites the header), so
// that a refused file keeps its bytes.
Connection open(const std::filesystem::path& file, const SqliteOptions& options,
                BusyWait& busy_wait) {
  require_valid(options);
  const std::string name = sqlite::plain_name(file);
  const bool in_memory = name == ":memory:";
  std::optional<sqlite::PreparedFile> prepared;
  if (!in_memory) {
    prepared.emplace(name, file.string());
  }
  // The store creates its files itself, with mode 0600.
  Connection connection(
      name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (in_memory ? SQLITE_OPEN_CREATE : 0),
      options.vfs);
  if (sqlite3_db_readonly(connection.get(), "main") == 1) {
    sqlite::refuse_unwritable(file.string());
  }
  busy_wait.timeout = options.busy_timeout;
  if (sqlite3_busy_handler(connection.get(), BusyWait::retry, &busy_wait) != SQLITE_OK) {
    sqlite::fail(connection.get(), "setting the busy handler");
  }
  sqlite::require_own_schema(connection, SQLITE_MIGRATIONS);
  Migrator migrator(connection);

  // Switching a new file to WAL needs it to itself for a moment. A connection that meets another's
  // read lock then gets SQLITE_BUSY at once, without the busy handler (two switchers waiting for
  // each other would deadlock), so the switch is retried here for up to the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
  for (;;) {
    try {
      Statement wal(connection.get(), "PRAGMA journal_mode = WAL");
      const std::string mode = wal.step() ? wal.text(0) : std::string();
      if (mode != "wal" && mode != "memory") {
        throw StorageError("cannot switch " + connection.path() + " to WAL mode (it stays in " +
                           mode + " mode)");
      }
      break;
    } catch (const StorageError&) {
      if ((sqlite3_errcode(connection.get()) & 0xff) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
      sqlite3_sleep(1);
    }
  }
  connection.execute(options.synchronous == Synchronous::kFull ? "PRAGMA synchronous = FULL"
                                                               : "PRAGMA synchronous = NORMAL");
  connection.execute("PRAGMA cache_size = -" + std::to_string(options.cache_kib));
  // Each upsert of a batch keeps a statement journal of the pages it changes, so that a refused
  // statement can be undone alone. With temp files on disk SQLite gives that journal a 64 KiB
  // buffer, which the C library's heap takes and returns to the system around every statement
  // (measured: 24 µs of a 28 µs batch entry); in memory it grows in 1 KiB pieces.
  connection.execute("PRAGMA temp_store = MEMORY");
  migrate(SQLITE_MIGRATIONS, migrator);
  if (prepared.has_value()) {
    prepared->keep();
  }
  return connection;
}

}  // namespace

struct SqliteRepository::State {
  struct Table {
    Table(sqlite3* db, const rows::Statements::PerTable& texts, const rows::Columns& columns)
        : upsert(db, texts.upsert),
          version_of(db, texts.version_of),
          select(db, texts.select),
          written(columns.written) {}
    Statement upsert;
    Statement version_of;
    Statement select;
    std::span<const std::string_view> written;  // the upsert's parameters, for messages
  };

  State(const std::filesystem::path& file, const SqliteOptions& options)
      : busy_wait(std::make_unique<BusyWait>()),
        connection(open(file, options, *busy_wait)),
        begin_write(connection.get(), "BEGIN IMMEDIATE"),
        begin_read(connection.get(), "BEGIN"),
        commit(connection.get(), "COMMIT"),
        rollback(connection.get(), "ROLLBACK"),
        recipients(connection.get(), statements().recipients, rows::columns<Recipient>()),
        packages(connection.get(), statements().packages, rows::columns<Package>()),
        items(connection.get(), statements().items, rows::columns<Item>()),
        deactivate_item(connection.get(), statements().deactivate_item),
        active_items(connection.get(), statements().active_items),
        packages_of_recipient(connection.get(), statements().packages_of_recipient),
        active_items_of_recipient(connection.get(), statements().active_items_of_recipient) {}

  // Ends with ROLLBACK unless commit() was called; a failed COMMIT rolls back too.
  class Transaction {
   public:
    Transaction(State& state, Statement& begin) : state_(state) { Use(begin)->run(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (sqlite3_get_autocommit(state_.connection.get()) == 0) {
        try {
          Use(state_.rollback)->run();
        } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): SQLite rolls back itself
        }
      }
    }
    void commit() { Use(state_.commit)->run(); }

   private:
    State& state_;
  };

  // Writes `record` inside the open write transaction, by the upsert rules: Updated, or the
  // Conflict it met. Throws std::overflow_error at the largest version, StorageError.
  template <typename Record>
  UpsertOutcome write(Table& table, const Record& record, std::string_view id,
                      std::int64_t expected_version) {
    {
      const Use upsert(table.upsert);
      Binder binder(*upsert, table.written);
      rows::write(binder, record);
      binder.integer(expected_version);
      if (upsert->step()) {
        const std::int64_t new_version = upsert->integer(0);
        upsert->run();
        return Updated{.new_version = new_version};
      }
    }
    const Use version_of(table.version_of);
    version_of->bind(1, id);
    if (!version_of->step()) {
      throw StorageError("an upsert into " + connection.path() + " wrote nothing for an id " +
                         "under which nothing is stored");
    }
    const std::int64_t actual = version_of->integer(0);
    if (actual == expected_version) {
      detail::next_version(actual);  // throws: the only version the upsert refuses to raise
    }
    return Conflict{.expected = expected_version, .actual = actual};
  }

  // False for an id longer than the connection's length limit: no row can hold it, and SQLite
  // would refuse to bind it.
  bool storable(std::string_view id) const {
    return id.size() <=
           static_cast<std::size_t>(sqlite3_limit(connection.get(), SQLITE_LIMIT_LENGTH, -1));
  }

  template <typename Record>
  UpsertOutcome upsert(Table& table, const Record& record, std::string_view id,
                       std::int64_t expected_version) {
    rows::require_valid_texts(record, /*nul_allowed=*/true);
    Transaction transaction(*this, begin_write);
    UpsertOutcome outcome = write(table, record, id, expected_version);
    if (std::holds_alternative<Updated>(outcome)) {
      transaction.commit();
    }
    return outcome;
  }

  // True when the item is stored; inside a transaction or as one of its own.
  bool deactivate(std::string_view item_id) {
    if (!storable(item_id)) {
      return false;
    }
    const Use deactivate(deactivate_item);
    deactivate->bind(1, item_id);
    deactivate->run();
    return sqlite3_changes64(connection.get()) > 0;
  }

  // Every entry in one write transaction, so one commit for the whole batch.
  BatchOutcome apply(const Batch& batch) {
    if (batch.empty()) {
      return BatchApplied{};
    }
    for (const Batch::Entry& entry : batch.entries()) {
      std::visit(
          [](const auto& write) {
            if constexpr (requires { write.record; }) {
              rows::require_valid_texts(write.record, /*nul_allowed=*/true);
            }
          },
          entry);
    }
    Transaction transaction(*this, begin_write);
    std::vector<EntryResult> results;
    results.reserve(batch.size());
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      const auto result = std::visit(
          [this](const auto& write) -> std::variant<EntryResult, Conflict> {
            using Write = std::remove_cvref_t<decltype(write)>;
            UpsertOutcome outcome = Updated{};
            if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
              outcome = this->write(recipients, write.record, write.record.recipient_id,
                                    write.expected_version);
            } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
              outcome = this->write(packages, write.record, write.record.package_id,
                                    write.expected_version);
            } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
              outcome =
                  this->write(items, write.record, write.record.item_id, write.expected_version);
            } else {
              return EntryResult(Deactivated{.found = deactivate(write.item_id)});
            }
            if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
              return *conflict;
            }
            return EntryResult(std::get<Updated>(outcome));
          },
          batch.entries()[entry]);
      if (const auto* conflict = std::get_if<Conflict>(&result)) {
        return BatchConflict{.entry = entry, .conflict = *conflict};
      }
      results.push_back(std::get<EntryResult>(result));
    }
    transaction.commit();
    return BatchApplied{.results = std::move(results)};
  }

  std::unique_ptr<BusyWait> busy_wait;  // where the connection's busy handler keeps its clock
  Connection connection;
  Statement begin_write;
  Statement begin_read;
  Statement commit;
  Statement rollback;
  Table recipients;
  Table packages;
  Table items;
  Statement deactivate_item;
  Statement active_items;
  Statement packages_of_recipient;
  Statement active_items_of_recipient;
};

SqliteRepository::SqliteRepository(const std::filesystem::path& file, const SqliteOptions& options)
    : state_(std::make_unique<State>(file, options)) {}

SqliteRepository::SqliteRepository(SqliteRepository&&) noexcept = default;
SqliteRepository& SqliteRepository::operator=(SqliteRepository&&) noexcept = default;
SqliteRepository::~SqliteRepository() = default;

// The records are taken by value, as every store takes them; this one only reads them.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpsertOutcome SqliteRepository::upsert_recipient(Recipient record, std::int64_t expected_version) {
  return state_->upsert(state_->recipients, record, record.recipient_id, expected_version);
}

UpsertOutcome SqliteRepository::upsert_package(Package record, std::int64_t expected_version) {
  return state_->upsert(state_->packages, record, record.package_id, expected_version);
}

UpsertOutcome SqliteRepository::upsert_item(Item record, std::int64_t expected_version) {
  return state_->upsert(state_->items, record, record.item_id, expected_version);
}
// NOLINTEND(performance-unnecessary-value-param)

bool SqliteRepository::deactivate_item(std::string_view item_id) {
  return state_->deactivate(item_id);
}

// The batch is taken by value, as every store takes it; this one only reads it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
BatchOutcome SqliteRepository::apply_batch(Batch batch) { return state_->apply(batch); }

std::optional<Item> SqliteRepository::load_item(std::string_view item_id) const {
  if (!state_->storable(item_id)) {
    return std::nullopt;
  }
  const Use select(state_->items.select);
  select->bind(1, item_id);
  if (!select->step()) {
    return std::nullopt;
  }
  return rows::read<Item>(*select);
}

std::vector<Item> SqliteRepository::load_all_active_items() const {
  const Use select(state_->active_items);
  std::vector<Item> items;
  while (select->step()) {
    items.push_back(rows::read<Item>(*select));
  }
  return items;
}

std::optional<RecipientAggregate> SqliteRepository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  if (!state_->storable(recipient_id)) {
    return std::nullopt;
  }
  State::Transaction transaction(*state_, state_->begin_read);
  std::optional<RecipientAggregate> aggregate;
  {
    const Use select(state_->recipients.select);
    select->bind(1, recipient_id);
    if (!select->step()) {
      transaction.commit();
      return aggregate;
    }
    aggregate.emplace();
    aggregate->recipient = rows::read<Recipient>(*select);
  }
  {
    const Use select(state_->packages_of_recipient);
    select->bind(1, recipient_id);
    while (select->step()) {
      aggregate->packages.push_back(rows::read<Package>(*select));
    }
  }
  {
    const Use select(state_->active_items_of_recipient);
    select->bind(1, recipient_id);
    while (select->step()) {
      aggregate->items.push_back(rows::read<Item>(*select));
    }
  }
  transaction.commit();
  return aggregate;
}

}  // namespace service::db
