// The restore layer on PostgreSQL: dumps through cursors, loads through COPY FROM STDIN.
#include "db/utilities/postgres_restore.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/postgres/postgres_connection.hpp"
#include "db/postgres_repository.hpp"
#include "db/sql/activity.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/utilities/restore_dump.hpp"
#include "db/utilities/restore_sql.hpp"

namespace service::db {
namespace {

using postgres::Connection;
using postgres::Parameters;
using postgres::Result;

// Moves records and the change feed between a PostgreSQL database and the callers of the restore
// layer. A dump reads each table through a cursor inside one snapshot. A load turns records into
// COPY rows, gathers them in a buffer and sends them in blocks, with the whole load in one
// transaction. The restorer and its load share one connection, so a load in progress owns the
// session, and no other statement may be sent while a COPY is open. A load takes its records
// first, then optionally replace_feed() with the log's rows, then commit().
constexpr std::string_view kBytewise = " COLLATE \"C\"";
constexpr int kFetchRows = 10000;
// The buffer is sent once it reaches 262,144 bytes, so it can exceed that by the row that crossed
// the mark.
constexpr std::size_t kCopyChunk = std::size_t{1} << 18;

// The rows of one COPY in its text format: values split by tabs, rows ended by newlines, NULL as
// \N, and backslash, tab, newline and carriage return escaped. The Sink of the row mapping.
class CopyRow {
 public:
  explicit CopyRow(std::string& out) : out_(out) {}

  // An unescaped tab would start another column and an unescaped newline another row. Escaping
  // them also keeps one row to one line, which the line numbers read in end_copy() rely on.
  void text(std::string_view text) {
    separate();
    for (const char c : text) {
      switch (c) {
        case '\\':
          out_ += "\\\\";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          out_ += c;
      }
    }
  }
  void owned_text(const std::string& text) { this->text(text); }
  void optional_text(const std::optional<std::string>& text) {
    if (text.has_value()) {
      this->text(*text);
    } else {
      // Written past text(), so the backslash stays single and means NULL; a stored text that
      // happens to read \N comes out of text() with its backslash doubled.
      separate();
      out_ += "\\N";
    }
  }
  void integer(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
  }
  void end() { out_ += '\n'; }

 private:
  // Puts a tab before each value but the first. first_ is not reset, so each row needs a CopyRow
  // of its own.
  void separate() {
    if (!first_) {
      out_ += '\t';
    }
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

// The number after "line " in a COPY's error context ("COPY items, line 5"), if any.
std::optional<std::int64_t> line_of(const char* context) {
  // libpq returns null for an error field that the server did not send.
  if (context == nullptr) {
    return std::nullopt;
  }
  const std::string_view text(context);
  const std::size_t at = text.find("line ");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t line = 0;
  const char* begin = text.data() + at + 5;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), line);
  if (error != std::errc() || end == begin) {
    return std::nullopt;
  }
  return line;
}

// Also ends a transaction that has failed. The outcome of the ROLLBACK is ignored, since this runs
// in a destructor and on failure paths where nothing more can be reported.
void rollback_if_open(const Connection& connection) noexcept {
  if (PQtransactionStatus(connection.get()) != PQTRANS_IDLE) {
    PQclear(PQexec(connection.get(), "ROLLBACK"));
  }
}

// One load as one transaction, begun by the constructor. Unless commit() succeeds, the destructor
// rolls everything back, including the COPYs that had already ended well.
class PostgresLoad final : public RecordLoad {
 public:
  explicit PostgresLoad(const Connection& connection) : connection_(connection) {
    connection_.execute("BEGIN");
  }
  ~PostgresLoad() override {
    if (copying_) {
      // Ends the COPY with an error, so the server discards it; its results are drained.
      if (PQputCopyEnd(connection_.get(), "the load was abandoned") == 1) {
        while (PGresult* result = PQgetResult(connection_.get())) {
          PQclear(result);
        }
      }
    }
    // Can be sent only once the COPY's results are drained, as above. After a successful commit()
    // the connection is idle and nothing is sent.
    rollback_if_open(connection_);
  }
  PostgresLoad(const PostgresLoad&) = delete;
  PostgresLoad& operator=(const PostgresLoad&) = delete;

  void add(const AnyRecord& record) override {
    // A change of kind ends the running COPY and starts another: kinds 0, 0, 1, 0 take three
    // COPYs, so records grouped by kind load with the fewest.
    if (!copying_ || table_ != record.index()) {
      end_copy();
      start_copy(record.index());
    }
    CopyRow row(buffer_);
    std::visit(
        [&row](const auto& r) {
          sql::write(row, r);
          // COPY matches values to columns by position, so the version has to stand where
          // written_with_version() lists it, after the values of sql::write().
          row.integer(r.version);
        },
        record);
    row.end();
    ++added_;
    if (buffer_.size() >= kCopyChunk) {
      flush();
    }
  }

  // The lock of change_feed's row is the one the feed's triggers take for each transaction's first
  // change and hold until its commit ends: holding it from here, the load's changes and those it
  // carries over follow every other commit's.
  std::int64_t hold_feed() override {
    const sql::Activity reading("reading the change feed");
    // Unlike replace_feed() and commit(), this does not end an open COPY, so it must be called
    // while none is open, such as before the first add().
    connection_.run_text("SELECT 1 FROM change_feed FOR UPDATE", Parameters());
    return connection_.run_text(restore_sql::feed_state(), Parameters()).row(0).integer(0);
  }

  // The triggers are deferred to the commit: made immediate here, they record the load's records
  // now, and their changes are dropped with the rest of the target's.
  void replace_feed(std::int64_t kept) override {
    // The last rows must have reached their table before the triggers are made to fire, and the
    // connection takes no other statement during a COPY.
    end_copy();
    const sql::Activity replacing("replacing the change feed");
    connection_.execute("SET CONSTRAINTS ALL IMMEDIATE");
    connection_.execute(restore_sql::drop_changes());
    Parameters bound;
    bound.integer(kept);
    connection_.run_text(restore_sql::set_kept("$1"), bound);
    // Left open for add_change() and add_marker(), which start no COPY themselves; commit() ends
    // it, even if no row was added.
    start_copy(kChanges);
  }

  // Valid only after replace_feed(). The values follow the column order of changes_written(), and
  // added_ is left alone because it counts records, not changes.
  void add_change(const Change& change) override {
    CopyRow row(buffer_);
    row.integer(change.revision);
    row.text(sql::name_in_log(change.kind));
    row.text(change.id);
    row.integer(change.version);
    row.integer(change.deactivated ? 1 : 0);
    row.end();
    if (buffer_.size() >= kCopyChunk) {
      flush();
    }
  }

  // Writes a log row that carries nothing but its revision: 42 becomes 42, two empty fields, 0 and
  // 0. Empty fields are empty texts, not NULL. The row waits in the buffer for the next flush.
  void add_marker(std::int64_t revision) override {
    CopyRow row(buffer_);
    row.integer(revision);
    row.text("");
    row.text("");
    row.integer(0);
    row.integer(0);
    row.end();
  }

  void commit() override {
    end_copy();
    const Result commit = connection_.run_text("COMMIT", Parameters());
    // PostgreSQL answers COMMIT in a failed transaction without an error, but with the command tag
    // ROLLBACK, so only the tag tells whether the load was kept.
    if (std::string_view(PQcmdStatus(commit.get())) != "COMMIT") {
      connection_.fail("committing the load", "the transaction was rolled back");
    }
  }

 private:
  // The tables a load writes: the three of the records (by AnyRecord's index), then the log.
  static constexpr std::size_t kChanges = 3;

  void start_copy(std::size_t table) {
    // Indexed by the record's index and by kChanges, so the order here, and in kTables below, must
    // follow AnyRecord's alternatives.
    static const std::string kTargets[] = {restore_sql::written_with_version<Recipient>(),
                                           restore_sql::written_with_version<Package>(),
                                           restore_sql::written_with_version<Item>(),
                                           restore_sql::changes_written()};
    const std::string sql = "COPY " + kTargets[table] + " FROM STDIN";
    const Result started(PQexec(connection_.get(), sql.c_str()));
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
      static constexpr std::string_view kTables[] = {"recipients", "packages", "items", "changes"};
      connection_.fail(
          "starting to load the " + std::string(kTables[table]),
          started.get() == nullptr ? std::string_view() : PQresultErrorMessage(started.get()));
    }
    copying_ = true;
    table_ = table;
    // add() counts a record after this call, so this is the position, from 0, of the first record
    // in the new COPY.
    first_of_table_ = added_;
  }

  void flush() {
    if (!buffer_.empty() &&
        PQputCopyData(connection_.get(), buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
      connection_.fail("sending rows of the load");
    }
    buffer_.clear();
  }

  // Does nothing when no COPY is open, so callers need not check. The server reports most refusals
  // of rows here, not when they are sent.
  void end_copy() {
    if (!copying_) {
      return;
    }
    flush();
    // Cleared after the flush but before the COPY is ended: if the flush throws, the destructor
    // still has a COPY to end; if a later step throws, it does not try to end it twice.
    copying_ = false;
    if (PQputCopyEnd(connection_.get(), nullptr) != 1) {
      connection_.fail("ending the load of a table");
    }
    // The first result is the COPY's own outcome. The others are drained before it is judged, or
    // the connection would not accept the next command, the ROLLBACK included.
    const Result ended(PQgetResult(connection_.get()));
    while (PGresult* extra = PQgetResult(connection_.get())) {
      PQclear(extra);
    }
    if (PQresultStatus(ended.get()) == PGRES_COMMAND_OK) {
      return;
    }
    if (ended.get() == nullptr) {
      connection_.fail("ending the load of a table");
    }
    const char* state = PQresultErrorField(ended.get(), PG_DIAG_SQLSTATE);
    // A duplicate key gets an exception of its own, so a caller can tell it from a failure of the
    // storage.
    if (state != nullptr && std::string_view(state) == "23505") {
      const char* detail = PQresultErrorField(ended.get(), PG_DIAG_MESSAGE_DETAIL);
      const std::optional<std::int64_t> line =
          line_of(PQresultErrorField(ended.get(), PG_DIAG_CONTEXT));
      throw AlreadyStored(
          connection_.name() + " already holds a record of the load (" +
              (detail != nullptr ? std::string(detail) : std::string()) + ")",
          line.transform([this](std::int64_t n) { return first_of_table_ + n - 1; }));
    }
    connection_.fail("loading rows", PQresultErrorMessage(ended.get()));
  }

  // Borrowed from the restorer, which must outlive the load.
  const Connection& connection_;
  std::string buffer_;
  bool copying_ = false;
  std::size_t table_ = 0;
  std::int64_t added_ = 0;
  std::int64_t first_of_table_ = 0;
};

class PostgresRestorer final : public Restorer {
 public:
  // The probe runs for writing only, and created_ then tells abandon() that the tables came from
  // this opening.
  PostgresRestorer(const std::string& conninfo, OpenFor purpose)
      : created_(purpose == OpenFor::kWriting && holds_no_table(conninfo)),
        connection_(open(conninfo, purpose)) {}

  std::string name() const override { return connection_.name(); }

  std::span<const Migration> known_migrations() const override { return POSTGRES_MIGRATIONS; }

  std::vector<sql::AppliedMigration> applied_migrations() override {
    return postgres::recorded_migrations(connection_);
  }

  void check_schema() override { postgres::require_own_schema(connection_, POSTGRES_MIGRATIONS); }

  std::int64_t count() override {
    const sql::Activity counting("counting the records");
    return connection_.run_text(restore_sql::count_all(), Parameters()).row(0).integer(0);
  }

  void dump(const std::function<void(const AnyRecord&)>& each, const Unreadable& unreadable,
            const FeedSink& feed) override {
    restore_dump::dump_in_order(*this, each, unreadable, feed);
  }

  // The engine's part of restore_dump::dump_in_order: a cursor per table, fetched in chunks.
  void begin_snapshot() const {
    // Every cursor of the dump reads the same snapshot, so tables read later agree with those read
    // earlier whatever other sessions commit meanwhile.
    connection_.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }
  void end_snapshot() const { connection_.execute("COMMIT"); }
  void abandon_snapshot() const noexcept { rollback_if_open(connection_); }
  template <typename Record, typename Take>
  void each_row(const Take& take) const {
    // The "C" collation orders keys by their bytes, whatever the locale of the database.
    each_row_of(restore_sql::select_in_order<Record>(kBytewise), take);
  }
  template <typename Take>
  void each_row_of(const std::string& sql, const Take& take) const {
    const std::string cursor = "dump_rows";
    // Such a cursor lives only inside a transaction, so begin_snapshot() must come first. The name
    // is fixed, so `take` must not start another walk on this connection.
    connection_.execute("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + sql);
    const std::string fetch = "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM " + cursor;
    for (;;) {
      const Result chunk = connection_.run_text(fetch, Parameters());
      // An empty chunk marks the end: 25,000 rows arrive as 10,000, 10,000 and 5,000, and a fourth
      // fetch finds none.
      if (chunk.rows() == 0) {
        break;
      }
      for (int row = 0; row < chunk.rows(); ++row) {
        take(chunk.row(row));
      }
    }
    connection_.execute("CLOSE " + cursor);
  }

  void check_texts(const AnyRecord& record) const override {
    std::visit([](const auto& r) { sql::require_valid_texts(r, /*nul_allowed=*/false); }, record);
  }

  std::unique_ptr<RecordLoad> begin_load() override {
    return std::make_unique<PostgresLoad>(connection_);
  }

  // Values that no record can read back are faults, because export and import refuse them; links
  // that point nowhere are only notes, because the stores allow them.
  void inspect(const Finding& fault, const Finding& note) override {
    odd_values<Recipient>(fault);
    odd_values<Package>(fault);
    odd_values<Item>(fault);
    dangling<Package, Recipient>(note);
    dangling<Item, Package>(note);
  }

  // Takes back the tables that opening for writing created, but only if they still hold no record.
  // A database that had any of them before is left as it was.
  void abandon() noexcept override {
    if (!created_) {
      return;
    }
    try {
      connection_.rollback_if_open();
      connection_.execute("BEGIN");
      // Locks out other sessions' reads and writes, so no record can slip in between the count and
      // the drop.
      connection_.execute("LOCK TABLE " + table_list() + " IN ACCESS EXCLUSIVE MODE");
      if (connection_.run_text(restore_sql::count_all(), Parameters()).row(0).integer(0) == 0) {
        connection_.execute("DROP TABLE " + table_list());
        // Dropped after the tables, since their triggers depend on it.
        connection_.execute("DROP FUNCTION record_change()");  // the feed's triggers' function
      }
      connection_.execute("COMMIT");
    } catch (const StorageError&) {
      // PostgreSQL's DROP is transactional, so a failure halfway leaves the tables in place.
      connection_.rollback_if_open();
    }
  }

 private:
  // The store's tables, the change feed's, write_outcomes (the writes' tokens, which are not
  // records) and schema_migrations included, children first.
  static std::vector<std::string> tables() {
    return {std::string(sql::columns<Item>().name),
            std::string(sql::columns<Package>().name),
            std::string(sql::columns<Recipient>().name),
            "changes",
            "change_feed",
            "write_outcomes",
            "schema_migrations"};
  }
  static std::string table_list() {
    std::string list;
    for (const std::string& table : tables()) {
      list += (list.empty() ? "" : ", ") + table;
    }
    return list;
  }

  // Whether the schema the connection string leads to holds none of the store's tables.
  static bool holds_no_table(const std::string& conninfo) {
    // A short-lived connection of its own, closed on return, before open() connects.
    const Connection probe(conninfo);
    std::string absent;
    for (const std::string& table : tables()) {
      absent += (absent.empty() ? "SELECT " : " AND ") + std::string("to_regclass('") + table +
                "') IS NULL";
    }
    // to_regclass gives NULL for a missing table instead of failing, and "t" is the server's text
    // for true. A single table found makes the answer false.
    return probe.run_text(absent, Parameters()).row(0).text(0) == "t";
  }

  // The repository is built only for what its constructor does and is closed before the restorer's
  // own connection opens. A purpose other than writing or reading connects with neither migrations
  // nor checks.
  static Connection open(const std::string& conninfo, OpenFor purpose) {
    if (purpose == OpenFor::kWriting) {
      const PostgresRepository migrated(conninfo);
    } else if (purpose == OpenFor::kReading) {
      // The store's own read-only open makes its checks and refusals.
      const PostgresRepository checked(conninfo,
                                       PostgresOptions{.max_connections = 1, .read_only = true});
    }
    Connection connection(conninfo);
    if (purpose == OpenFor::kReading) {
      // Makes each later transaction of the session read-only by default, so the server refuses a
      // write attempted through this restorer.
      connection.execute("SET default_transaction_read_only = on");
    }
    return connection;
  }

  template <typename Record>
  void odd_values(const Finding& fault) {
    const Result found =
        connection_.run_text(restore_sql::odd_values<Record>(kBytewise), Parameters());
    for (int row = 0; row < found.rows(); ++row) {
      // The query's columns are the row's key, the name of the column and the value it holds.
      fault(odd_value_line(sql::columns<Record>().name, found.row(row).text(0),
                           found.row(row).text(1), found.row(row).text(2)));
    }
  }

  template <typename Child, typename Parent>
  void dangling(const Finding& note) {
    const Result found =
        connection_.run_text(restore_sql::dangling_links<Child, Parent>(kBytewise), Parameters());
    for (int row = 0; row < found.rows(); ++row) {
      // The empty Child and Parent serve only to name their kinds in the line.
      note(dangling_link_line(Child{}, found.row(row).text(0), Parent{}, found.row(row).text(1)));
    }
  }

  // Must stay declared before connection_: members are initialised in this order, and the probe
  // has to look before open() applies migrations that create the tables.
  bool created_ = false;
  Connection connection_;
};

}  // namespace

std::unique_ptr<Restorer> open_postgres_restorer(const std::string& conninfo, OpenFor purpose) {
  return std::make_unique<PostgresRestorer>(conninfo, purpose);
}

}  // namespace service::db
