// PostgreSQL's side of the engine seam.
#include "db/postgres/postgres_engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations.hpp"
#include "db/sql/activity.hpp"
#include "db/sql/migration_runner.hpp"

namespace service::db::postgres {
namespace {

void require_sendable(const Parameters& row, const sql::Columns& table, std::size_t limit) {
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
[[noreturn]] void rethrow_refusal(const ServerError& error, const Parameters& row,
                                  const sql::Columns& table) {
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

// The migration runner's view of one PostgreSQL connection.
class Migrator final : public sql::MigrationTarget {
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
      connection_.fail(sql::Activity::describe_step("committing the migrations"),
                       "the transaction was rolled back", StorageErrorKind::kRefused);
    }
  }
  void rollback() noexcept override { connection_.rollback_if_open(); }
  void execute(std::string_view sql) override {
    changing([this, sql] { connection_.execute(sql); });
  }

  std::vector<sql::AppliedMigration> applied() override { return recorded_migrations(connection_); }

  void record(const Migration& migration) override {
    Parameters parameters;
    parameters.integer(migration.number);
    parameters.text(migration.sql);
    changing(
        [this, &parameters] { connection_.run_text(sql::migrations_insert('$'), parameters); });
  }

  std::string name() const override { return connection_.name(); }

 private:
  static constexpr std::string_view kInsufficientPrivilege = "42501";

  // Runs `change`, a step of migrating; a refusal for want of rights says what migrating needs.
  template <typename Change>
  void changing(const Change& change) {
    try {
      change();
    } catch (const ServerError& error) {
      if (error.sqlstate() != kInsufficientPrivilege) {
        throw;
      }
      throw StorageError(StorageErrorKind::kPermission,
                         name() + ": the schema is not up to date, and this role may not create " +
                             "or change its tables (" + error.primary() +
                             "); migrating needs CREATE on the schema and the tables' ownership, " +
                             "running needs only USAGE on it, SELECT, INSERT and UPDATE on the " +
                             "records' tables and SELECT, INSERT and DELETE on write_outcomes",
                         error.sqlstate());
    }
  }

  // Any fixed number serves; this one spells "service_db" in its low bytes.
  static constexpr std::int64_t kMigrationLock = 0x7365'7276'6963'6564;
  const Connection& connection_;
};

// A WAL position in bytes that, read after a commit, is at or past the commit's record: the
// position flushed, which a commit reaches before it returns at every synchronous_commit but
// `off`; there, the position inserted. The flushed one runs less far ahead of the commit while
// other sessions write, so that a standby that has replayed the commit (as remote_apply makes
// sure) is more often found to have replayed past it too.
const sql::NamedStatement kWalPosition{
    .name = "wal_position",
    .text =
        "SELECT (CASE WHEN current_setting('synchronous_commit') = 'off' "
        "THEN pg_current_wal_insert_lsn() ELSE pg_current_wal_flush_lsn() END - '0/0')::int8"};
// On a standby: the position replayed (-1 on a server not in recovery, whose reads are the
// primary's business), and how many milliseconds it lags: the age of the last transaction it
// replayed while WAL it received waits to be replayed, else 0. The age is the server's clock
// against the primary's commit time.
const sql::NamedStatement kReplayState{
    .name = "replay_state",
    .text =
        "SELECT COALESCE((pg_last_wal_replay_lsn() - '0/0')::int8, -1), "
        "CASE WHEN pg_last_wal_receive_lsn() IS NULL "
        "OR pg_last_wal_receive_lsn() <= pg_last_wal_replay_lsn() THEN 0 "
        "ELSE COALESCE((extract(epoch FROM clock_timestamp() - "
        "pg_last_xact_replay_timestamp()) * 1000)::int8, 9223372036854775807) END"};

// The shared statements in PostgreSQL's dialect, and its own, which a session prepares.
const std::vector<const sql::NamedStatement*>& prepared() {
  static const std::vector<const sql::NamedStatement*> every = [] {
    std::vector<const sql::NamedStatement*> all = PostgresEngine::statements().all();
    const sql::TransactionStatements& transaction = PostgresEngine::transactions();
    all.insert(all.end(), {&transaction.begin_read, &transaction.begin_write, &transaction.commit,
                           &kWalPosition, &kReplayState});
    return all;
  }();
  return every;
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Its planner turns the shared join of the aggregate into a scan of every item once the items of
// a package lie on many pages; looking up the recipient's packages first and then their items
// goes through both owner indexes (the benchmark's aggregate rows on PostgreSQL show the
// difference at 10^4 items).
const sql::Statements& PostgresEngine::statements() {
  static const sql::Statements shared =
      sql::statements({.placeholder_sign = '$',
                       .items_of_recipient = sql::Dialect::ItemsOfRecipient::kThroughPackageIds,
                       .records_outcomes = true,
                       .waits_out_writers = true,
                       .set_based = true});
  return shared;
}

// An element is quoted, with its quotes and backslashes escaped; NULL is the bare word.
bool PostgresEngine::gather(std::span<const Parameters* const> rows,
                            std::span<const std::size_t> columns, std::size_t limit,
                            Parameters& arrays) {
  arrays.reserve(columns.size());
  std::size_t total = 0;
  for (const std::size_t column : columns) {
    std::size_t size = 2;
    for (const Parameters* row : rows) {
      size += row->size(column) + 3;
    }
    std::string array;
    array.reserve(size);
    array += '{';
    for (const Parameters* row : rows) {
      if (array.size() > 1) {
        array += ',';
      }
      if (row->null_at(column)) {
        array += "NULL";
        continue;
      }
      array += '"';
      for (const char byte : row->text_at(column)) {
        if (byte == '"' || byte == '\\') {
          array += '\\';
        }
        array += byte;
      }
      array += '"';
    }
    array += '}';
    total += array.size();
    if (array.size() > limit || total > limit) {
      return false;
    }
    arrays.owned_text(std::move(array));
  }
  return true;
}

const sql::TransactionStatements& PostgresEngine::transactions() {
  static const sql::TransactionStatements texts{
      .begin_read = {.name = "begin_read",
                     .text = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"},
      .begin_write = {.name = "begin_write", .text = "BEGIN"},
      .commit = {.name = "commit", .text = "COMMIT"},
  };
  return texts;
}

void PostgresEngine::check_row(const Parameters& row, const sql::Columns& table,
                               const sql::TextRule& rule) {
  require_sendable(row, table, rule.max_bytes);
}

PostgresEngine::Session::Session(const std::string& conninfo, bool migrate_schema, bool read_only,
                                 Use use)
    : connection_(conninfo, use.standby ? "standby" : Connection::kSeveralHostsTarget), use_(use) {
  connection_.execute("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED");
  if (read_only) {
    connection_.execute("SET default_transaction_read_only = on");
  }
  if (migrate_schema) {
    require_own_schema(connection_, POSTGRES_MIGRATIONS);
  }
  if (migrate_schema && read_only) {
    sql::require_up_to_date(POSTGRES_MIGRATIONS, recorded_migrations(connection_),
                            connection_.name());
  } else if (migrate_schema) {
    Migrator migrator(connection_);
    sql::migrate(POSTGRES_MIGRATIONS, migrator);
  }
  for (const sql::NamedStatement* statement : prepared()) {
    connection_.prepare(statement->name, statement->text);
  }
}

std::vector<Result> PostgresEngine::Session::exchange(std::span<sql::Call<PostgresEngine>> calls,
                                                      std::span<const std::size_t> which,
                                                      Commits commits, std::size_t sync_before) {
  std::vector<Result> results;
  try {
    if (which.size() == 1) {
      const sql::Call<PostgresEngine>& call = calls[which[0]];
      results.push_back(connection_.run(call.statement->name, *call.parameters, commits));
    } else {
      std::vector<Call> sent;
      sent.reserve(which.size());
      for (const std::size_t at : which) {
        sent.push_back(
            {.statement = calls[at].statement->name, .parameters = calls[at].parameters});
      }
      if (sync_before > 0) {
        sent[sync_before - 1].sync_after = true;
      }
      results = connection_.pipeline(sent, commits);
    }
  } catch (const ServerError& error) {
    const sql::Call<PostgresEngine>& refused =
        calls[which[std::min(error.call(), which.size() - 1)]];
    if (refused.columns != nullptr) {
      rethrow_refusal(error, *refused.parameters, *refused.columns);
    }
    throw;
  }
  return results;
}

void PostgresEngine::Session::deliver(sql::Call<PostgresEngine>& call, const Result& result) {
  call.rows = result.rows();
  // BEGIN, COMMIT and the like change no rows and report no count.
  call.changed = *PQcmdTuples(result.get()) == '\0' ? 0 : result.changed();
  if (call.sink) {
    for (int row = 0; row < result.rows(); ++row) {
      call.sink(result.row(row));
    }
  }
}

void PostgresEngine::Session::send(std::span<sql::Call<PostgresEngine>> calls,
                                   std::span<const std::size_t> which, Commits commits,
                                   std::size_t sync_before) {
  const std::vector<Result> results = exchange(calls, which, commits, sync_before);
  for (std::size_t sent = 0; sent < which.size(); ++sent) {
    deliver(calls[which[sent]], results[sent]);
  }
}

std::int64_t PostgresEngine::Session::wal_position() {
  std::int64_t position = 0;
  auto read = [&position](const Row& row) { position = row.integer(0); };
  const Parameters none;
  std::array calls{
      sql::Call<PostgresEngine>{.statement = &kWalPosition, .parameters = &none, .sink = read}};
  send(calls, std::array<std::size_t, 1>{0}, Commits::kNo);
  return position;
}

// The position is read after a Sync of its own, once the write's implicit transaction has
// committed. Should that read alone be refused, the write may have committed: its outcome is
// left to the store to resolve.
void PostgresEngine::Session::run_tracked(std::span<sql::Call<PostgresEngine>> calls) {
  std::int64_t position = 0;
  auto read = [&position](const Row& row) { position = row.integer(0); };
  const Parameters none;
  std::vector<sql::Call<PostgresEngine>> with_position(calls.begin(), calls.end());
  with_position.push_back({.statement = &kWalPosition, .parameters = &none, .sink = read});
  std::vector<std::size_t> which(with_position.size());
  for (std::size_t at = 0; at < which.size(); ++at) {
    which[at] = at;
  }
  try {
    send(with_position, which, Commits::kMayCommit, calls.size());
  } catch (const ServerError& error) {
    if (error.call() + 1 != which.size()) {
      throw;
    }
    throw StorageError(StorageErrorKind::kOutcomeUnknown,
                       error.what() + std::string(" (reading the WAL position after a commit)"));
  }
  for (std::size_t at = 0; at < calls.size(); ++at) {
    calls[at].rows = with_position[at].rows;
    calls[at].changed = with_position[at].changed;
  }
  commit_position_ = position;
}

bool PostgresEngine::Session::run_if_caught_up(std::span<sql::Call<PostgresEngine>> calls,
                                               std::int64_t position,
                                               std::chrono::milliseconds max_lag) {
  const Parameters none;
  std::vector<sql::Call<PostgresEngine>> guarded;
  guarded.reserve(calls.size() + 1);
  guarded.push_back({.statement = &kReplayState, .parameters = &none});
  guarded.insert(guarded.end(), calls.begin(), calls.end());
  std::vector<std::size_t> which(guarded.size());
  for (std::size_t at = 0; at < which.size(); ++at) {
    which[at] = at;
  }
  // The replay state is read in a transaction before the read's, whose snapshot is therefore
  // taken after it: the read sees at least what the standby had replayed by then.
  const std::vector<Result> results = exchange(guarded, which, Commits::kNo, 1);
  if (results[0].rows() != 1) {
    return false;
  }
  const Result::Row state = results[0].row(0);
  const std::int64_t replayed = state.integer(0);
  const std::int64_t lag_ms = state.integer(1);
  if (replayed < 0 || replayed < position || lag_ms > max_lag.count()) {
    return false;
  }
  for (std::size_t at = 0; at < calls.size(); ++at) {
    deliver(calls[at], results[at + 1]);
  }
  return true;
}

// The migration's trigger function notifies "<schema>.changes" at each commit that changed a
// record of the schema.
std::int64_t PostgresEngine::Session::commit_signal() {
  if (!listening_) {
    const Result schema = connection_.run_text("SELECT current_schema()", Parameters());
    const std::string channel = std::string(PQgetvalue(schema.get(), 0, 0)) + ".changes";
    const std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(connection_.get(), channel.data(), channel.size()), &PQfreemem);
    if (quoted == nullptr) {
      connection_.fail("quoting the change feed's channel");
    }
    connection_.execute("LISTEN " + std::string(quoted.get()));
    listening_ = true;
  }
  if (PQconsumeInput(connection_.get()) == 0) {
    connection_.fail("reading the change feed's notifications");
  }
  while (PGnotify* notice = PQnotifies(connection_.get())) {
    ++notified_;
    PQfreemem(notice);
  }
  return notified_;
}

// A run that commits by itself (a single write) sends every call in one round trip: the stored
// version of a refused upsert is read in the same implicit transaction, under the row lock the
// refusal keeps. Inside a transaction of the flow's own (a batch) the stored version is read only
// for the first upsert that wrote nothing, in a second round trip that only a refusal costs; the
// transaction, still open, keeps its row lock.
void PostgresEngine::Session::run(std::span<sql::Call<PostgresEngine>> calls, bool commits) {
  std::vector<std::size_t> first;
  first.reserve(calls.size());
  for (std::size_t at = 0; at < calls.size(); ++at) {
    if (commits || !calls[at].may_run_last) {
      first.push_back(at);
    }
  }
  if (commits && use_.track_commit_positions) {
    run_tracked(calls);
    return;
  }
  send(calls, first, commits ? Commits::kMayCommit : Commits::kNo);
  if (commits) {
    return;
  }
  for (std::size_t at = 1; at < calls.size(); ++at) {
    if (calls[at].only_after_no_rows && calls[at - 1].rows == 0) {
      if (calls[at].may_run_last) {
        const std::array refused{at};
        send(calls, refused, Commits::kNo);
      }
      return;  // the flow stops at the first refused entry
    }
  }
}

// COMMIT of a transaction that failed reports success as ROLLBACK.
void PostgresEngine::Session::commit() {
  std::optional<Result> committed;
  if (use_.track_commit_positions) {
    const Parameters none;
    const std::array calls{Call{.statement = transactions().commit.name, .parameters = &none},
                           Call{.statement = kWalPosition.name, .parameters = &none}};
    std::vector<Result> results;
    try {
      results = connection_.pipeline(calls, Commits::kMayCommit);
    } catch (const ServerError& error) {
      if (error.call() != 1) {
        throw;
      }
      throw StorageError(StorageErrorKind::kOutcomeUnknown,
                         error.what() + std::string(" (reading the WAL position after a commit)"));
    }
    commit_position_ = results[1].row(0).integer(0);
    committed.emplace(std::move(results[0]));
  } else {
    committed.emplace(
        connection_.run(transactions().commit.name, Parameters(), Commits::kMayCommit));
  }
  const Result& commit = *committed;
  if (std::string_view(PQcmdStatus(commit.get())) != "COMMIT") {
    connection_.fail(sql::Activity::describe_step("committing"), "the transaction was rolled back",
                     StorageErrorKind::kRefused);
  }
}

}  // namespace service::db::postgres

namespace service::db::postgres {

void PostgresEngine::StandbyReads::open(std::string name, std::size_t max_connections,
                                        std::chrono::milliseconds wait, Pool::Open open,
                                        std::chrono::milliseconds max_lag) {
  pool_ = std::make_unique<Pool>(std::move(name), max_connections, wait, std::move(open));
  max_lag_ = max_lag;
}

bool PostgresEngine::StandbyReads::read(std::span<sql::Call<PostgresEngine>> calls) {
  if (pool_ == nullptr) {
    return false;
  }
  if (unknown_.load()) {
    ++behind_;
    return false;
  }
  if (steady_now_ns() < retry_at_.load(std::memory_order_relaxed)) {
    ++failed_;
    return false;
  }
  const std::int64_t position = position_.load();
  try {
    const Pool::Lease session = pool_->take();
    if (session->run_if_caught_up(calls, position, max_lag_)) {
      ++served_;
      return true;
    }
    ++behind_;
    return false;
  } catch (const StorageError&) {
    ++failed_;
    const auto retry_at = std::chrono::nanoseconds(steady_now_ns()) + kRetryAfter;
    retry_at_.store(retry_at.count(), std::memory_order_relaxed);
    return false;
  }
}

void PostgresEngine::StandbyReads::written(const Session& session) {
  if (pool_ == nullptr) {
    return;
  }
  raise_to(session.commit_position());
  unknown_.store(false);
}

void PostgresEngine::StandbyReads::raise_to(std::int64_t position) {
  std::int64_t known = position_.load();
  while (known < position && !position_.compare_exchange_weak(known, position)) {
    // `known` now holds the position another thread raised it to
  }
}

void PostgresEngine::StandbyReads::found_written(Session& session) noexcept {
  if (pool_ == nullptr) {
    return;
  }
  try {
    raise_to(session.wal_position());
  } catch (const StorageError&) {
    unknown_.store(true);
  }
}

void PostgresEngine::StandbyReads::add_to(StoreStats& stats) const {
  if (pool_ == nullptr) {
    return;
  }
  stats.standby_reads = StandbyReadStats{.served = served_.load(),
                                         .behind = behind_.load(),
                                         .failed = failed_.load(),
                                         .pool = pool_->stats()};
}

}  // namespace service::db::postgres
