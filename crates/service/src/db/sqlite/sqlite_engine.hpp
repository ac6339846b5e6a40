// SQLite's side of the engine seam (db/sql/engine.hpp): parameters bound when their call runs,
// a session that steps through its calls in turn, and the group commit as its scheduler of
// writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/sql/engine.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/sqlite/sqlite_open.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"

namespace service::db::sqlite {

class GroupCommit;

// The values of one call, kept until it runs: texts by view (they outlive the call) unless owned.
class Parameters {
 public:
  void text(std::string_view text) { values_.emplace_back(text); }
  void owned_text(std::string text) { values_.emplace_back(std::move(text)); }
  void optional_text(const std::optional<std::string>& text) {
    if (text.has_value()) {
      values_.emplace_back(std::string_view(*text));
    } else {
      values_.emplace_back(std::monostate{});
    }
  }
  void integer(std::int64_t value) { values_.emplace_back(value); }
  // Makes room for `count` values.
  void reserve(std::size_t count) { values_.reserve(count); }

  // Binds the values to parameters 1, 2, …; `columns` names parameter n by its (n-1)-th entry in
  // messages. Throws StorageError when SQLite refuses a value.
  void bind(Statement& statement, std::span<const std::string_view> columns) const;

 private:
  std::vector<std::variant<std::monostate, std::string_view, std::string, std::int64_t>> values_;
};

struct SqliteEngine {
  using Parameters = sqlite::Parameters;
  using Row = Statement;
  using Writes = GroupCommit;

  // One connection with every statement prepared once.
  class Session {
   public:
    Session(const std::filesystem::path& file, const SqliteOptions& options);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // A session left inside a transaction is not lent again.
    bool healthy() const { return sqlite3_get_autocommit(connection_.get()) != 0; }
    std::string name() const { return connection_.path(); }
    const Connection& connection() const { return connection_; }

    void run(std::span<sql::Call<SqliteEngine>> calls, bool commits);
    // Runs a statement of the engine's own that takes no parameters and returns no rows.
    void execute(const sql::NamedStatement& statement);
    void commit();
    // Ends the open transaction, if any; a ROLLBACK that fails leaves the session unhealthy.
    void rollback() noexcept;
    // SQLite's data version: it changes when another connection to the file, of any process,
    // has committed since the last call. It reads the log's index in shared memory, not the file.
    std::int64_t commit_signal();

    // Whether the write-ahead log has grown past SQLite's automatic checkpoint (1000 pages) at
    // this session's last commit; and that checkpoint, PASSIVE as SQLite's own. Writers that
    // take turns run it after their turn has passed on, so that its syncs of the file hold up no
    // other writer; SQLite's own would run inside the COMMIT. A checkpoint that
    // other writers keep appending behind never finishes, and the log is started again only
    // after one has: past four times that size (log_overgrown()) the store runs it before the
    // turn passes on, which bounds the log (measured, 8 threads on synchronous NORMAL: past
    // 600 MB in 8 s otherwise, with SQLite's own checkpoints as with the store's).
    bool checkpoint_due() const { return log_pages_ >= kCheckpointPages; }
    bool log_overgrown() const { return log_pages_ >= 4 * kCheckpointPages; }
    void checkpoint() noexcept;

    // Texts are bounded by the connection's length limit (SQLite would refuse to bind a longer
    // one); U+0000 is kept.
    sql::TextRule text_rule() const;

   private:
    // One call, its statement reset on every way out.
    void run_one(sql::Call<SqliteEngine>& call);
    Statement& prepared(const sql::NamedStatement* statement);

    static int logged(void* session, sqlite3* connection, const char* database, int pages);

    static constexpr int kCheckpointPages = 1000;  // SQLite's own default
    int log_pages_ = 0;                            // in the log after the last commit
    std::unique_ptr<BusyWait> busy_wait_;  // where the connection's busy handler keeps its clock
    Connection connection_;
    // Sorted by the statement's address, which is how calls name them.
    std::vector<std::pair<const sql::NamedStatement*, std::unique_ptr<Statement>>> statements_;
  };

  static const sql::Statements& statements();
  static const sql::TransactionStatements& transactions();
  // The group commit's savepoint around each of its writes, and a transaction's end.
  static const sql::NamedStatement& savepoint();
  static const sql::NamedStatement& rollback_to_savepoint();
  static const sql::NamedStatement& release_savepoint();
  static const sql::NamedStatement& rollback_statement();

  // SQLite checks each value as it is bound.
  static void check_row(const Parameters& /*row*/, const sql::Columns& /*columns*/,
                        const sql::TextRule& /*rule*/) {}
  // A run outside a transaction autocommits each statement on its own.
  static constexpr bool kRunIsOneTransaction = false;
  // A commit to a local file cannot lose its answer: nothing to resolve.
  static constexpr bool kKeepsWriteOutcomes = false;
};

}  // namespace service::db::sqlite
