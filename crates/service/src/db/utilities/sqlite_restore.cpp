// The restore layer on SQLite: dumps by stepping through one statement per table inside one read
// transaction, loads as prepared INSERTs inside one write transaction.
#include "db/utilities/sqlite_restore.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sql/activity.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/sqlite/sqlite_file.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "db/utilities/restore_dump.hpp"
#include "db/utilities/restore_sql.hpp"

namespace service::db {
namespace {

using sqlite::Binder;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Use;

std::string insert_text(const std::string& target, int parameters) {
  std::string values;
  for (int n = 1; n <= parameters; ++n) {
    values += (n == 1 ? "?" : ", ?") + std::to_string(n);
  }
  return "INSERT INTO " + target + " VALUES (" + values + ")";
}

template <typename Record>
std::string insert_text() {
  return insert_text(restore_sql::written_with_version<Record>(),
                     restore_sql::parameters_per_row<Record>());
}

// Rolls back the open transaction unless it was committed. Never throws.
void rollback_if_open(const Connection& connection) noexcept { connection.rollback_if_open(); }

class SqliteLoad final : public RecordLoad {
 public:
  explicit SqliteLoad(const Connection& connection)
      : connection_(connection),
        recipients_(connection.get(), insert_text<Recipient>()),
        packages_(connection.get(), insert_text<Package>()),
        items_(connection.get(), insert_text<Item>()) {
    const sql::Activity starting("starting the load");
    connection_.execute("BEGIN IMMEDIATE");
  }
  ~SqliteLoad() override { rollback_if_open(connection_); }
  SqliteLoad(const SqliteLoad&) = delete;
  SqliteLoad& operator=(const SqliteLoad&) = delete;

  void add(const AnyRecord& record) override {
    Statement* statements[] = {&recipients_, &packages_, &items_};
    static constexpr std::string_view kLoading[] = {"loading the recipient", "loading the package",
                                                    "loading the item"};
    const sql::Activity loading(kLoading[record.index()], id_of(record));
    const Use insert(*statements[record.index()]);
    Binder binder(*insert);
    std::visit(
        [&binder](const auto& r) {
          sql::write(binder, r);
          binder.integer(r.version);
        },
        record);
    try {
      insert->run();
    } catch (const StorageError&) {
      if (sqlite3_extended_errcode(connection_.get()) == SQLITE_CONSTRAINT_PRIMARYKEY) {
        throw AlreadyStored(connection_.path() + " already holds the " +
                                std::string(kind_name(record)) + " " + json_quoted(id_of(record)),
                            added_);
      }
      throw;
    }
    ++added_;
  }

  void commit() override {
    const sql::Activity committing("committing the load");
    connection_.execute("COMMIT");
  }

  // BEGIN IMMEDIATE holds the file's write lock already: no other write commits before the load.
  std::int64_t hold_feed() override {
    const sql::Activity reading("reading the change feed");
    Statement state(connection_.get(), restore_sql::feed_state());
    state.step();
    return state.integer(0);
  }

  // The log's own trigger trims it at every 64th revision written; it drops only changes older
  // than the bound, which no read returns (they count as dropped already).
  void replace_feed(std::int64_t kept) override {
    const sql::Activity replacing("replacing the change feed");
    connection_.execute(restore_sql::drop_changes());
    Statement bound(connection_.get(), restore_sql::set_kept("?1"));
    Binder(bound).integer(kept);
    bound.run();
    changes_.emplace(connection_.get(), insert_text(restore_sql::changes_written(), 5));
  }

  void add_change(const Change& change) override {
    const sql::Activity loading("loading the change", std::to_string(change.revision));
    const Use insert(*changes_);
    Binder binder(*insert);
    binder.integer(change.revision);
    binder.text(sql::name_in_log(change.kind));
    binder.text(change.id);
    binder.integer(change.version);
    binder.integer(change.deactivated ? 1 : 0);
    insert->run();
  }

  void add_marker(std::int64_t revision) override {
    const sql::Activity loading("loading the change feed's mark", std::to_string(revision));
    const Use insert(*changes_);
    Binder binder(*insert);
    binder.integer(revision);
    binder.text("");
    binder.text("");
    binder.integer(0);
    binder.integer(0);
    insert->run();
  }

 private:
  const Connection& connection_;
  Statement recipients_;
  Statement packages_;
  Statement items_;
  std::optional<Statement> changes_;  // once replace_feed() has run
  std::int64_t added_ = 0;
};

class SqliteRestorer final : public Restorer {
 public:
  SqliteRestorer(const std::filesystem::path& file, OpenFor purpose,
                 std::chrono::milliseconds busy_timeout)
      : reader_(open_reader(file, purpose, busy_timeout)),
        connection_(open(file, purpose, busy_timeout, inspected_)) {
    if (sqlite3_busy_timeout(connection_.get(), static_cast<int>(busy_timeout.count())) !=
        SQLITE_OK) {
      sqlite::fail(connection_.get(), "setting the busy timeout");
    }
    // Dumps and loads go through the file in key order, so a small cache serves them; it bounds
    // the memory of a dump or a load whatever the file's size.
    const sql::Activity setting_up("setting up the connection");
    connection_.execute("PRAGMA cache_size = -8192");
  }

  std::string name() const override { return connection_.path(); }

  std::span<const Migration> known_migrations() const override { return SQLITE_MIGRATIONS; }

  std::vector<sql::AppliedMigration> applied_migrations() override {
    return sqlite::recorded_migrations(connection_);
  }

  void check_schema() override { sqlite::require_own_schema(connection_, SQLITE_MIGRATIONS); }

  std::int64_t count() override {
    const sql::Activity counting("counting the records");
    Statement count(connection_.get(), restore_sql::count_all());
    count.step();
    return count.integer(0);
  }

  void dump(const std::function<void(const AnyRecord&)>& each, const Unreadable& unreadable,
            const FeedSink& feed) override {
    restore_dump::dump_in_order(*this, each, unreadable, feed);
  }

  // The engine's part of restore_dump::dump_in_order.
  void begin_snapshot() const { connection_.execute("BEGIN"); }
  void end_snapshot() const { connection_.execute("COMMIT"); }
  void abandon_snapshot() const noexcept { rollback_if_open(connection_); }
  template <typename Record, typename Take>
  void each_row(const Take& take) const {
    each_row_of(restore_sql::select_in_order<Record>(""), take);
  }
  template <typename Take>
  void each_row_of(const std::string& sql, const Take& take) const {
    Statement select(connection_.get(), sql);
    while (select.step()) {
      take(select);
    }
  }

  void check_texts(const AnyRecord& record) const override {
    std::visit([](const auto& r) { sql::require_valid_texts(r, /*nul_allowed=*/true); }, record);
  }

  std::unique_ptr<RecordLoad> begin_load() override {
    return std::make_unique<SqliteLoad>(connection_);
  }

  void inspect(const Finding& fault, const Finding& note) override {
    // The file's own check first: a damaged page may stop the queries of rows and links.
    {
      Statement check(connection_.get(), "PRAGMA integrity_check");
      while (check.step()) {
        const std::string line = check.text(0);
        if (line != "ok") {
          fault("integrity_check: " + line);
        }
      }
    }
    odd_values<Recipient>(fault);
    odd_values<Package>(fault);
    odd_values<Item>(fault);
    dangling<Package, Recipient>(note);
    dangling<Item, Package>(note);
  }

 private:
  // For reading: the store's read-only open, which makes its checks and, kept until the
  // restorer's own connection has closed, leaves the folder as it found it.
  static std::optional<SqliteRepository> open_reader(const std::filesystem::path& file,
                                                     OpenFor purpose,
                                                     std::chrono::milliseconds busy_timeout) {
    std::optional<SqliteRepository> reader;
    if (purpose == OpenFor::kWriting) {
      return reader;
    }
    if (purpose == OpenFor::kReading) {
      reader.emplace(
          file,
          SqliteOptions{.busy_timeout = busy_timeout, .max_connections = 1, .read_only = true});
    }
    return reader;
  }

  static Connection open(const std::filesystem::path& file, OpenFor purpose,
                         std::chrono::milliseconds busy_timeout,
                         std::optional<sqlite::ReadOnlyFile>& inspected) {
    if (purpose == OpenFor::kWriting) {
      const SqliteRepository migrated(
          file, SqliteOptions{.busy_timeout = busy_timeout, .max_connections = 1});
      return {file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX};
    }
    if (purpose == OpenFor::kInspecting) {
      inspected.emplace(sqlite::plain_name(file), file.string(), std::string());
    }
    return {sqlite::plain_name(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX};
  }

  template <typename Record>
  void odd_values(const Finding& fault) {
    Statement select(connection_.get(), restore_sql::odd_values<Record>(""));
    while (select.step()) {
      fault(odd_value_line(sql::columns<Record>().name, select.text(0), select.text(1),
                           select.text(2)));
    }
  }

  template <typename Child, typename Parent>
  void dangling(const Finding& note) {
    Statement select(connection_.get(), restore_sql::dangling_links<Child, Parent>(""));
    while (select.step()) {
      note(dangling_link_line(Child{}, select.text(0), Parent{}, select.text(1)));
    }
  }

  // What reads the file beside connection_, closed after it: the store opened read-only, or for
  // inspecting the file's guard that removes the -wal and -shm files SQLite's readers made.
  std::optional<SqliteRepository> reader_;
  std::optional<sqlite::ReadOnlyFile> inspected_;
  Connection connection_;
};

}  // namespace

std::unique_ptr<Restorer> open_sqlite_restorer(const std::filesystem::path& file, OpenFor purpose,
                                               std::chrono::milliseconds busy_timeout) {
  return std::make_unique<SqliteRestorer>(file, purpose, busy_timeout);
}

}  // namespace service::db
