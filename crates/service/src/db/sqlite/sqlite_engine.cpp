// SQLite's side of the engine seam.
#include "db/sqlite/sqlite_engine.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "db/sql/activity.hpp"

namespace service::db::sqlite {

// Runs SQL calls on one SQLite connection whose named statements are prepared once, when the
// session is built, and found again by address. run() walks the calls in order; run_one() binds a
// call's parameters, steps its statement to the end, hands the rows to the sink and records the
// counts. Transactions are begun and ended by separate calls to execute(), commit() and
// rollback(). A hook notes the log's size after a commit for the checkpoint decisions.
void Parameters::bind(Statement& statement, std::span<const std::string_view> columns) const {
  for (std::size_t at = 0; at < values_.size(); ++at) {
    const int index = static_cast<int>(at) + 1;
    const std::string_view column = at < columns.size() ? columns[at] : std::string_view();
    std::visit(
        [&](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, std::monostate>) {
            statement.bind(index, std::optional<std::string>(), column);
          } else if constexpr (std::is_same_v<Value, std::string>) {
            statement.bind_copy(index, value, column);
          } else {
            statement.bind(index, value, column);
          }
        },
        values_[at]);
  }
}

const sql::Statements& SqliteEngine::statements() {
  // Built once and kept at a fixed address, which matters because prepared() finds a statement by
  // the address of its NamedStatement, not by its text.
  static const sql::Statements texts = sql::statements({.placeholder_sign = '?'});
  return texts;
}

const sql::TransactionStatements& SqliteEngine::transactions() {
  static const sql::TransactionStatements texts{
      .begin_read = {.name = "begin_read", .text = "BEGIN"},
      // IMMEDIATE takes the write lock at once: a deferred write transaction that first read
      // could fail to upgrade its lock.
      .begin_write = {.name = "begin_write", .text = "BEGIN IMMEDIATE"},
      .commit = {.name = "commit", .text = "COMMIT"},
  };
  return texts;
}

const sql::NamedStatement& SqliteEngine::savepoint() {
  // The three savepoint texts must use the same name. GroupCommit::commit() releases the savepoint
  // after each write, so one name serves a whole group.
  static const sql::NamedStatement text{.name = "savepoint", .text = "SAVEPOINT group_member"};
  return text;
}
const sql::NamedStatement& SqliteEngine::rollback_to_savepoint() {
  static const sql::NamedStatement text{.name = "rollback_to_savepoint",
                                        .text = "ROLLBACK TO group_member"};
  return text;
}
const sql::NamedStatement& SqliteEngine::release_savepoint() {
  static const sql::NamedStatement text{.name = "release_savepoint",
                                        .text = "RELEASE group_member"};
  return text;
}
const sql::NamedStatement& SqliteEngine::rollback_statement() {
  static const sql::NamedStatement text{.name = "rollback", .text = "ROLLBACK"};
  return text;
}

// busy_wait_ is declared before connection_, so it exists when open() receives it and outlives the
// connection.
SqliteEngine::Session::Session(const std::filesystem::path& file, const SqliteOptions& options)
    : busy_wait_(std::make_unique<BusyWait>()), connection_(open(file, options, *busy_wait_)) {
  const sql::Activity preparing("preparing the store's statements");
  std::vector<const sql::NamedStatement*> every = statements().all();
  const sql::TransactionStatements& transaction = transactions();
  every.insert(every.end(), {&transaction.begin_read, &transaction.begin_write, &transaction.commit,
                             &savepoint(), &rollback_to_savepoint(), &release_savepoint(),
                             &rollback_statement()});
  statements_.reserve(every.size());
  for (const sql::NamedStatement* statement : every) {
    statements_.emplace_back(statement,
                             std::make_unique<Statement>(connection_.get(), statement->text));
  }
  // std::less gives the addresses of unrelated objects a total order, which the built-in < does
  // not promise; prepared() must search with the same comparison.
  std::ranges::sort(statements_, std::less<>(), &decltype(statements_)::value_type::first);
  // Replaces SQLite's automatic checkpoint, which runs inside the COMMIT (the hook returns no
  // error and cannot fail).
  sqlite3_wal_hook(connection_.get(), &Session::logged, this);
}

int SqliteEngine::Session::logged(void* session, sqlite3* /*connection*/, const char* /*database*/,
                                  int pages) {
  // From 1000 pages checkpoint_due() is true, and from 4000 log_overgrown() is true as well.
  static_cast<Session*>(session)->log_pages_ = pages;
  return SQLITE_OK;
}

void SqliteEngine::Session::checkpoint() noexcept {
  // A checkpoint that does not complete (a reader holds the log, or it failed) leaves the log to
  // the next commit's checkpoint; the writes it would copy are committed already.
  if (sqlite3_wal_checkpoint_v2(connection_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr) == SQLITE_OK) {
    log_pages_ = 0;
  }
}

// The statements are finalised before the connection closes.
SqliteEngine::Session::~Session() { statements_.clear(); }

Statement& SqliteEngine::Session::prepared(const sql::NamedStatement* statement) {
  const auto found = std::ranges::lower_bound(statements_, statement, std::less<>(),
                                              &decltype(statements_)::value_type::first);
  return *found->second;  // every statement a call can name is prepared
}

void SqliteEngine::Session::run_one(sql::Call<SqliteEngine>& call) {
  std::optional<sql::Activity> doing;
  if (call.doing != nullptr) {
    doing.emplace(*call.doing);
  }
  Statement& statement = prepared(call.statement);
  // Created before binding, so that the statement is reset also when bind(), a step or the sink
  // throws.
  const Use use(statement);
  call.parameters->bind(statement, call.columns != nullptr
                                       ? std::span<const std::string_view>(call.columns->written)
                                       : std::span<const std::string_view>());
  call.rows = 0;
  // Steps to the end even without a sink, so that rows is the full count, which run() tests. A
  // sink must read its row before it returns, as the next step replaces it.
  while (statement.step()) {
    ++call.rows;
    if (call.sink) {
      call.sink(statement);
    }
  }
  call.changed = statement.changes();
}

// A call marked only_after_no_rows is the follow-up to a write that returned nothing. With the
// calls write, follow-up, write: if the first returns a row, the follow-up is skipped and the
// third runs; if it returns none, the follow-up runs and the third does not.
void SqliteEngine::Session::run(std::span<sql::Call<SqliteEngine>> calls, bool /*commits*/) {
  for (std::size_t at = 0; at < calls.size(); ++at) {
    sql::Call<SqliteEngine>& call = calls[at];
    if (!call.only_after_no_rows) {
      run_one(call);
    } else if (at == 0 || calls[at - 1].rows == 0) {
      run_one(call);
      return;  // the write before it was refused, which ends the run
    }
  }
}

void SqliteEngine::Session::execute(const sql::NamedStatement& statement) {
  const Use use(prepared(&statement));
  use->run();
}

void SqliteEngine::Session::commit() { execute(transactions().commit); }

void SqliteEngine::Session::rollback() noexcept {
  // Autocommit off means a transaction is open. The test makes a rollback after a successful
  // COMMIT do nothing, which the guard in GroupCommit::commit() relies on.
  if (sqlite3_get_autocommit(connection_.get()) == 0) {
    try {
      execute(rollback_statement());
    } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): SQLite rolls back itself
    }
  }
}

std::int64_t SqliteEngine::Session::commit_signal() {
  // Prepared anew on each call, as it is not among statements_. The number can be compared only
  // with earlier ones from the same connection.
  Statement version(connection_.get(), "PRAGMA data_version");
  if (!version.step()) {
    throw StorageError(StorageErrorKind::kIo, connection_.path() + " gave no data version");
  }
  return version.integer(0);
}

// Passing -1 to sqlite3_limit leaves the limit unchanged and just returns it.
sql::TextRule SqliteEngine::Session::text_rule() const {
  return {.nul_allowed = true,
          .max_bytes =
              static_cast<std::size_t>(sqlite3_limit(connection_.get(), SQLITE_LIMIT_LENGTH, -1))};
}

}  // namespace service::db::sqlite
