// The durable store on SQLite: opening and migrating the file, a pool of connections with their
// statements prepared, and the writers' group commit.
#include "db/sqlite_repository.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/detail/table.hpp"
#include "db/migrations.hpp"
#include "db/sql/activity.hpp"
#include "db/sql/batch_decoder.hpp"
#include "db/sql/connection_pool.hpp"
#include "db/sql/migration_runner.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/sqlite/sqlite_file.hpp"
#include "db/sqlite/sqlite_repository_testing.hpp"
#include "db/sqlite/sqlite_statement.hpp"

namespace service::db {
namespace {

using sqlite::Binder;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Use;

// PRAGMA cache_size takes an int: -N KiB.
constexpr std::int64_t kLargestCacheKib = std::numeric_limits<int>::max();

const rows::Statements& statements() {
  static const rows::Statements texts = rows::statements({.placeholder_sign = '?'});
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
  void rollback() noexcept override { connection_.rollback_if_open(); }
  void execute(std::string_view sql) override { connection_.execute(sql); }

  std::vector<AppliedMigration> applied() override {
    return sqlite::recorded_migrations(connection_);
  }

  void record(const Migration& migration) override {
    Statement insert(connection_.get(), migrations_insert('?'));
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

// The page cache of one connection, in KiB: its share of the store's budget. A private in-memory
// database has one connection.
std::int64_t cache_per_connection(const SqliteOptions& options, bool in_memory) {
  const std::size_t connections = in_memory ? 1 : std::max<std::size_t>(1, options.max_connections);
  return std::max<std::int64_t>(1, options.cache_kib / static_cast<std::int64_t>(connections));
}

// Opens the file and brings its schema up to date. Nothing is written before the file is known to
// be whole, writable and the store's own or empty (switching to WAL rewrites the header), so
// that a refused file keeps its bytes.
Connection open(const std::filesystem::path& file, const SqliteOptions& options,
                BusyWait& busy_wait) {
  require_valid(options);
  const Activity opening("setting up a connection to the store");
  const std::string name = sqlite::plain_name(file);
  const bool in_memory = name == ":memory:";
  std::optional<sqlite::PreparedFile> prepared;
  if (!in_memory) {
    prepared.emplace(name, file.string());
  }
  // The store creates its files itself, with mode 0600.
  const int access = options.read_only
                         ? SQLITE_OPEN_READONLY
                         : SQLITE_OPEN_READWRITE | (in_memory ? SQLITE_OPEN_CREATE : 0);
  Connection connection(name, access | SQLITE_OPEN_NOMUTEX, options.vfs);
  if (!options.read_only && sqlite3_db_readonly(connection.get(), "main") == 1) {
    sqlite::refuse_unwritable(file.string());
  }
  busy_wait.timeout = options.busy_timeout;
  if (sqlite3_busy_handler(connection.get(), BusyWait::retry, &busy_wait) != SQLITE_OK) {
    sqlite::fail(connection.get(), "setting the busy handler");
  }
  sqlite::require_own_schema(connection, SQLITE_MIGRATIONS);
  if (options.read_only) {
    require_up_to_date(SQLITE_MIGRATIONS, sqlite::recorded_migrations(connection),
                       connection.path());
    connection.execute("PRAGMA cache_size = -" +
                       std::to_string(cache_per_connection(options, in_memory)));
    return connection;
  }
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
        throw StorageError(
            StorageErrorKind::kRefused,
            "cannot switch " + connection.path() + " to WAL mode (it stays in " + mode + " mode)");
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
  connection.execute("PRAGMA cache_size = -" +
                     std::to_string(cache_per_connection(options, in_memory)));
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

// One connection of the pool, with its statements prepared once.
struct Session {
  struct Table {
    Table(sqlite3* db, const rows::Statements::PerTable& texts)
        : upsert(db, texts.upsert.text),
          version_of(db, texts.version_of.text),
          select(db, texts.select.text),
          written(texts.columns->written) {}
    Statement upsert;
    Statement version_of;
    Statement select;
    std::span<const std::string_view> written;  // the upsert's parameters, for messages
  };

  Session(const std::filesystem::path& file, const SqliteOptions& options)
      : busy_wait(std::make_unique<BusyWait>()),
        connection(open(file, options, *busy_wait)),
        preparing("preparing the store's statements"),
        begin_write(connection.get(), "BEGIN IMMEDIATE"),
        begin_read(connection.get(), "BEGIN"),
        commit(connection.get(), "COMMIT"),
        rollback(connection.get(), "ROLLBACK"),
        savepoint(connection.get(), "SAVEPOINT group_member"),
        rollback_to_savepoint(connection.get(), "ROLLBACK TO group_member"),
        release_savepoint(connection.get(), "RELEASE group_member"),
        recipients(connection.get(), statements().recipients),
        packages(connection.get(), statements().packages),
        items(connection.get(), statements().items),
        deactivate_item(connection.get(), statements().deactivate_item.text),
        active_items(connection.get(), statements().active_items.text),
        packages_of_recipient(connection.get(), statements().packages_of_recipient.text),
        active_items_of_recipient(connection.get(), statements().active_items_of_recipient.text) {
    preparing.reset();
  }

  // A session left inside a transaction is not lent again.
  bool healthy() const { return sqlite3_get_autocommit(connection.get()) != 0; }

  // Ends with ROLLBACK unless commit() was called; a failed COMMIT rolls back too.
  class Transaction {
   public:
    Transaction(Session& session, Statement& begin) : session_(session) { Use(begin)->run(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (sqlite3_get_autocommit(session_.connection.get()) == 0) {
        try {
          Use(session_.rollback)->run();
        } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): SQLite rolls back itself
        }
      }
    }
    void commit() { Use(session_.commit)->run(); }

   private:
    Session& session_;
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
        return rows::upsert_outcome(new_version, std::nullopt, expected_version, connection.path());
      }
    }
    const Use version_of(table.version_of);
    version_of->bind(1, id);
    const std::optional<std::int64_t> stored =
        version_of->step() ? std::optional(version_of->integer(0)) : std::nullopt;
    return rows::upsert_outcome(std::nullopt, stored, expected_version, connection.path());
  }

  Table& table_of(const Recipient& /*record*/) { return recipients; }
  Table& table_of(const Package& /*record*/) { return packages; }
  Table& table_of(const Item& /*record*/) { return items; }

  // Texts are bounded by the connection's length limit (SQLite would refuse to bind a longer
  // one); U+0000 is kept.
  rows::TextRule text_rule() const {
    return {.nul_allowed = true,
            .max_bytes =
                static_cast<std::size_t>(sqlite3_limit(connection.get(), SQLITE_LIMIT_LENGTH, -1))};
  }
  bool storable(std::string_view id) const { return rows::can_hold(id, text_rule()); }

  // True when the item is stored; inside the open write transaction.
  bool deactivate(std::string_view item_id) {
    if (!storable(item_id)) {
      return false;
    }
    const Use deactivate(deactivate_item);
    deactivate->bind(1, item_id);
    deactivate->run();
    return sqlite3_changes64(connection.get()) > 0;
  }

  // Writes one entry of a batch inside the open write transaction.
  struct EntryWriter {
    Session& session;
    template <typename Record>
    std::variant<EntryResult, Conflict> upsert(const Record& record,
                                               std::int64_t expected_version) const {
      const Activity storing(doing::storing<Record>(), detail::id_of(record));
      const UpsertOutcome outcome =
          session.write(session.table_of(record), record, detail::id_of(record), expected_version);
      if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
        return *conflict;
      }
      return EntryResult(std::get<Updated>(outcome));
    }
    std::variant<EntryResult, Conflict> deactivate(std::string_view item_id) const {
      const Activity deactivating(doing::kDeactivating, item_id);
      return EntryResult(Deactivated{.found = session.deactivate(item_id)});
    }
  };

  // Every entry inside the open write transaction; a BatchConflict leaves the entries before it
  // applied, for the caller to roll back.
  BatchOutcome apply(const Batch& batch) {
    std::vector<EntryResult> results;
    results.reserve(batch.size());
    for (std::size_t entry = 0; entry < batch.size(); ++entry) {
      const auto result = detail::decode(batch.entries()[entry], EntryWriter{*this});
      if (const auto* conflict = std::get_if<Conflict>(&result)) {
        return BatchConflict{.entry = entry, .conflict = *conflict};
      }
      results.push_back(std::get<EntryResult>(result));
    }
    return BatchApplied{.results = std::move(results)};
  }

  std::optional<Item> load_item(std::string_view item_id) {
    if (!storable(item_id)) {
      return std::nullopt;
    }
    const Activity reading(doing::kReadingItem, item_id);
    const Use select(items.select);
    select->bind(1, item_id);
    if (!select->step()) {
      return std::nullopt;
    }
    return rows::read<Item>(*select);
  }

  std::vector<Item> load_all_active_items() {
    const Activity reading(doing::kReadingActiveItems);
    const Use select(active_items);
    std::vector<Item> listed;
    while (select->step()) {
      listed.push_back(rows::read<Item>(*select));
    }
    return listed;
  }

  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) {
    if (!storable(recipient_id)) {
      return std::nullopt;
    }
    const Activity reading(doing::kReadingAggregate, recipient_id);
    Transaction transaction(*this, begin_read);
    std::optional<RecipientAggregate> aggregate;
    {
      const Use select(recipients.select);
      select->bind(1, recipient_id);
      if (!select->step()) {
        transaction.commit();
        return aggregate;
      }
      aggregate.emplace();
      aggregate->recipient = rows::read<Recipient>(*select);
    }
    {
      const Use select(packages_of_recipient);
      select->bind(1, recipient_id);
      while (select->step()) {
        aggregate->packages.push_back(rows::read<Package>(*select));
      }
    }
    {
      const Use select(active_items_of_recipient);
      select->bind(1, recipient_id);
      while (select->step()) {
        aggregate->items.push_back(rows::read<Item>(*select));
      }
    }
    transaction.commit();
    return aggregate;
  }

  std::unique_ptr<BusyWait> busy_wait;  // where the connection's busy handler keeps its clock
  Connection connection;
  // Names a failure of the statements' preparing, which the constructor's body ends.
  std::optional<Activity> preparing;
  Statement begin_write;
  Statement begin_read;
  Statement commit;
  Statement rollback;
  Statement savepoint;
  Statement rollback_to_savepoint;
  Statement release_savepoint;
  Table recipients;
  Table packages;
  Table items;
  Statement deactivate_item;
  Statement active_items;
  Statement packages_of_recipient;
  Statement active_items_of_recipient;
};

using Pool = detail::ConnectionPool<Session>;

// Refuses a batch holding a text that is not valid UTF-8, before anything is written.
struct RequireValidTexts {
  void upsert(const auto& record, std::int64_t /*expected_version*/) const {
    rows::require_valid_texts(record, /*nul_allowed=*/true);
  }
  void deactivate(std::string_view /*item_id*/) const {}
};

// One write waiting for the group that commits it: what it does inside the group's transaction,
// and, once `done`, whether it failed.
struct PendingWrite {
  // Applies the write inside the open transaction and keeps its outcome; true when it changed
  // what is to be committed, false when it was refused (its changes are rolled back). What it
  // throws is the write's own failure.
  std::function<bool(Session&)> apply;
  Doing doing;               // what the write does, for the messages of its statements
  std::exception_ptr error;  // set when the write failed, alone or with its group
  bool done = false;
  std::condition_variable woken;
};

// The writers of one store meet here (LevelDB's writer queue): the writer at the front leads,
// takes every write queued behind it (up to kMaxGroup) and commits them in one transaction, one
// savepoint each, so that they share one commit and one sync of the log.
//
// Before it takes its group, a leader waits for as many writers as the group before it held, but
// no longer than half that group's commit took: the writers of the last group come back with
// their next writes within microseconds, and without the wait they would queue behind a leader
// that has just begun alone (measured, 8 threads replacing items with synchronous FULL: groups of
// 1.4 writes on average without it).
class WriteQueue {
 public:
  // Enough that a group's transaction stays small; more writers wait for the next one.
  static constexpr std::size_t kMaxGroup = 128;

  // Returns once the group holding `write` has committed or failed, as write.error tells.
  void submit(PendingWrite& write, Pool& pool) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&write);
    queued_.notify_all();
    write.woken.wait(lock, [&] { return write.done || queue_.front() == &write; });
    if (write.done) {
      return;
    }
    if (hold_for_ > 0) {
      queued_.wait(lock, [this] { return queue_.size() >= hold_for_; });
      hold_for_ = 0;
    } else if (last_group_ > 1) {
      queued_.wait_until(lock, std::chrono::steady_clock::now() + last_commit_ / 2,
                         [this] { return queue_.size() >= last_group_; });
    }
    std::vector<PendingWrite*> group;
    try {
      group.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(queue_.size(), kMaxGroup)));
    } catch (...) {  // out of memory: this write fails alone, and the next one leads
      queue_.pop_front();
      if (!queue_.empty()) {
        queue_.front()->woken.notify_one();
      }
      throw;
    }
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    commit(group, pool);
    const auto took = std::chrono::steady_clock::now() - began;
    lock.lock();
    last_group_ = group.size();
    last_commit_ = took;
    for (PendingWrite* member : group) {
      queue_.pop_front();
      if (member != &write) {
        member->done = true;
        member->woken.notify_one();
      }
    }
    if (!queue_.empty()) {
      queue_.front()->woken.notify_one();
    }
  }

  // The next leader waits until `writers` writes are queued, itself included, and takes them.
  void hold_next_group(std::size_t writers) {
    const std::scoped_lock lock(mutex_);
    hold_for_ = writers;
  }

 private:
  // One transaction for the group. A member refused or failing alone is rolled back to its
  // savepoint; a write alone needs none, its transaction is rolled back instead. Anything that
  // fails the transaction itself fails every member with StorageError, none applied.
  static void commit(const std::vector<PendingWrite*>& group, Pool& pool) noexcept {
    try {
      const bool alone = group.size() == 1;
      const Activity committing(alone ? group.front()->doing : Doing::group(group.size()));
      const Pool::Lease lease = pool.take();
      Session& session = *lease;
      Session::Transaction transaction(session, session.begin_write);
      bool changed = false;
      for (PendingWrite* member : group) {
        std::optional<Activity> writing;
        if (!alone) {
          writing.emplace(member->doing);
          Use(session.savepoint)->run();
        }
        bool kept = false;
        try {
          kept = member->apply(session);
        } catch (...) {
          member->error = std::current_exception();
        }
        if (sqlite3_get_autocommit(session.connection.get()) != 0) {
          throw StorageError(sqlite::kind_of(sqlite3_extended_errcode(session.connection.get())),
                             "SQLite rolled back the transaction of a group of " +
                                 std::to_string(group.size()) + " writes on " +
                                 session.connection.path() + " after a failure in one of them");
        }
        if (!alone) {
          if (!kept) {
            Use(session.rollback_to_savepoint)->run();
          }
          Use(session.release_savepoint)->run();
        }
        changed = changed || kept;
      }
      if (changed) {
        transaction.commit();
      }
    } catch (const StorageError& failure) {
      fail_all(group, failure.kind(), failure.what());
    } catch (const std::exception& failure) {
      fail_all(group, StorageErrorKind::kIo, failure.what());
    } catch (...) {
      fail_all(group, StorageErrorKind::kIo, "the group's transaction failed");
    }
  }

  // Each member gets an error of its own: the writers rethrow them on their own threads.
  static void fail_all(const std::vector<PendingWrite*>& group, StorageErrorKind kind,
                       const std::string& why) noexcept {
    for (PendingWrite* member : group) {
      try {
        member->error = std::make_exception_ptr(StorageError(kind, why));
      } catch (...) {
        member->error = std::current_exception();  // the allocation failed: that is its error
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;   // a write joined the queue
  std::deque<PendingWrite*> queue_;  // the leader first, then the writes waiting behind it
  std::size_t hold_for_ = 0;
  std::size_t last_group_ = 0;                         // the writes of the last group
  std::chrono::steady_clock::duration last_commit_{};  // how long its commit took
};

// For a store opened read-only: its file checked before SQLite opens it, and tidied after the
// last connection closed.
std::unique_ptr<sqlite::ReadOnlyFile> read_only_file(const std::filesystem::path& file,
                                                     const SqliteOptions& options) {
  if (!options.read_only) {
    return nullptr;
  }
  require_valid(options);
  const std::string name = sqlite::plain_name(file);
  if (name == ":memory:") {
    throw std::invalid_argument("a private in-memory database cannot be opened read-only");
  }
  return std::make_unique<sqlite::ReadOnlyFile>(name, file.string(), options.vfs);
}

}  // namespace

struct SqliteRepository::State {
  State(const std::filesystem::path& file, const SqliteOptions& options)
      : State(file, options, read_only_file(file, options)) {}

  State(const std::filesystem::path& file, const SqliteOptions& options,
        std::unique_ptr<sqlite::ReadOnlyFile> checked)
      : State(file, options, std::move(checked), std::make_unique<Session>(file, options)) {}

  State(const std::filesystem::path& file, const SqliteOptions& options,
        std::unique_ptr<sqlite::ReadOnlyFile> checked, std::unique_ptr<Session> first)
      : read_only(std::move(checked)),
        pool(first->connection.path(),
             // Each connection to a private in-memory database opens a database of its own.
             first->connection.path() == ":memory:"
                 ? 1
                 : std::max<std::size_t>(1, options.max_connections),
             options.connection_wait,
             [file, options] { return std::make_unique<Session>(file, options); }) {
    pool.adopt(std::move(first));
  }

  // Runs `apply` as one write of a group commit. Returns its outcome, or throws its failure.
  template <typename Outcome, typename Apply>
  Outcome write(const Doing& doing, Apply apply) {
    if (read_only) {
      throw StorageError(StorageErrorKind::kPermission,
                         read_only->shown() + " is open read-only; nothing was written");
    }
    std::optional<Outcome> outcome;
    PendingWrite pending;
    pending.doing = doing;
    pending.apply = [&outcome, &apply](Session& session) {
      outcome = apply(session);
      if constexpr (std::is_same_v<Outcome, bool>) {
        return *outcome;
      } else if constexpr (std::is_same_v<Outcome, UpsertOutcome>) {
        return std::holds_alternative<Updated>(*outcome);
      } else {
        return std::holds_alternative<BatchApplied>(*outcome);
      }
    };
    writers.submit(pending, pool);
    if (pending.error) {
      std::rethrow_exception(pending.error);
    }
    return std::move(*outcome);
  }

  template <typename Record>
  UpsertOutcome upsert(Session::Table Session::*table, const Record& record, std::string_view id,
                       std::int64_t expected_version) {
    rows::require_valid_texts(record, /*nul_allowed=*/true);
    return write<UpsertOutcome>(
        {.what = doing::storing<Record>(), .id = id}, [&](Session& session) {
          return session.write(session.*table, record, id, expected_version);
        });
  }

  // Set when the store was opened read-only; outlives every connection of the pool.
  std::unique_ptr<sqlite::ReadOnlyFile> read_only;
  Pool pool;
  WriteQueue writers;
};

namespace detail {
void SqliteRepositoryTesting::hold_next_group(SqliteRepository& store, std::size_t writers) {
  store.state_->writers.hold_next_group(writers);
}

std::size_t SqliteRepositoryTesting::connections_in_use(const SqliteRepository& store) {
  return store.state_->pool.in_use();
}
}  // namespace detail

SqliteRepository::SqliteRepository(const std::filesystem::path& file, const SqliteOptions& options)
    : state_(std::make_unique<State>(file, options)) {}

SqliteRepository::SqliteRepository(SqliteRepository&&) noexcept = default;
SqliteRepository& SqliteRepository::operator=(SqliteRepository&&) noexcept = default;
SqliteRepository::~SqliteRepository() = default;

// The records are taken by value, as every store takes them; this one only reads them.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpsertOutcome SqliteRepository::upsert_recipient(Recipient record, std::int64_t expected_version) {
  return state_->upsert(&Session::recipients, record, record.recipient_id, expected_version);
}

UpsertOutcome SqliteRepository::upsert_package(Package record, std::int64_t expected_version) {
  return state_->upsert(&Session::packages, record, record.package_id, expected_version);
}

UpsertOutcome SqliteRepository::upsert_item(Item record, std::int64_t expected_version) {
  return state_->upsert(&Session::items, record, record.item_id, expected_version);
}
// NOLINTEND(performance-unnecessary-value-param)

bool SqliteRepository::deactivate_item(std::string_view item_id) {
  return state_->write<bool>({.what = doing::kDeactivating, .id = item_id},
                             [item_id](Session& session) { return session.deactivate(item_id); });
}

// The batch is taken by value, as every store takes it; this one only reads it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
BatchOutcome SqliteRepository::apply_batch(Batch batch) {
  if (batch.empty()) {
    return BatchApplied{};
  }
  for (const Batch::Entry& entry : batch.entries()) {
    detail::decode(entry, RequireValidTexts{});
  }
  return state_->write<BatchOutcome>(Doing::batch(batch.size()),
                                     [&batch](Session& session) { return session.apply(batch); });
}

std::optional<Item> SqliteRepository::load_item(std::string_view item_id) const {
  return state_->pool.take()->load_item(item_id);
}

std::vector<Item> SqliteRepository::load_all_active_items() const {
  return state_->pool.take()->load_all_active_items();
}

std::optional<RecipientAggregate> SqliteRepository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  return state_->pool.take()->load_recipient_aggregate(recipient_id);
}

}  // namespace service::db
