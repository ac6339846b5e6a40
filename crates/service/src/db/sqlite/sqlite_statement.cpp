// The SQLite connection and statement wrapper.
#include "db/sqlite/sqlite_statement.hpp"

#include "db/sql/activity.hpp"

namespace service::db::sqlite {

namespace {

// SQLite gives a null or an empty name for a database with no file behind it, so both show as
// ":memory:".
std::string path_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  return file == nullptr || *file == '\0' ? ":memory:" : file;
}

}  // namespace

StorageErrorKind kind_of(int result_code) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY, hence kLockTimeout.
  switch (result_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StorageErrorKind::kLockTimeout;
    case SQLITE_FULL:
      return StorageErrorKind::kDiskFull;
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return StorageErrorKind::kIo;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
      return StorageErrorKind::kNotThisStore;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return StorageErrorKind::kPermission;
    default:  // SQLITE_TOOBIG, SQLITE_CONSTRAINT, SQLITE_ERROR, SQLITE_MISUSE, …
      return StorageErrorKind::kRefused;
  }
}

// Reads the error that `db` holds now, so call it straight after the failed call: another SQLite
// call on the connection may replace the code and the message.
void fail(sqlite3* db, std::string_view what) {
  throw StorageError(kind_of(sqlite3_extended_errcode(db)),
                     std::string(what) + ": " + sqlite3_errmsg(db) + " (" + path_of(db) + ")");
}

Connection::Connection(const std::filesystem::path& file, int flags, const std::string& vfs) {
  sqlite3* raw = nullptr;
  const int status =
      sqlite3_open_v2(file.c_str(), &raw, flags, vfs.empty() ? nullptr : vfs.c_str());
  // SQLite usually hands back a handle even when the open fails, and it must still be closed.
  // Owned before the status is looked at, it is closed when the throw below destroys db_.
  db_.reset(raw);
  if (status != SQLITE_OK) {
    // Without a handle there is no connection to ask, so the text and the kind come from the
    // status alone.
    const std::string reason = raw == nullptr ? sqlite3_errstr(status) : sqlite3_errmsg(raw);
    throw StorageError(kind_of(raw == nullptr ? status : sqlite3_extended_errcode(raw)),
                       "cannot open " + file.string() + ": " + reason);
  }
  if (sqlite3_extended_result_codes(raw, 1) != SQLITE_OK) {
    fail(raw, "cannot turn on extended result codes");
  }
}

void Connection::execute(std::string_view sql) const {
  // sqlite3_exec reads up to a NUL, which a string_view need not have.
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(db_.get(), sql::Activity::describe("running a statement"));
  }
}

void Connection::rollback_if_open() const noexcept {
  // After some errors SQLite has already rolled back by itself, and a ROLLBACK outside a
  // transaction would only fail.
  if (sqlite3_get_autocommit(db_.get()) == 0) {
    // A failure leaves the transaction open, which the header says how it is found out.
    static_cast<void>(sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr));
  }
}

std::string Connection::path() const { return path_of(db_.get()); }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // Compiles just the first statement of `sql`, since no tail pointer is passed. The length is
  // given, so the view needs no terminating NUL.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement_, nullptr) != SQLITE_OK) {
    fail(db, sql::Activity::describe("preparing a statement"));
  }
}

// sqlite3_finalize returns the error of the last step, which step() has already reported.
Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::check_bind(int status, int index, std::string_view column) const {
  if (status == SQLITE_OK) {
    return;
  }
  const std::string parameter =
      column.empty() ? "parameter " + std::to_string(index) : std::string(column);
  fail(db_, sql::Activity::describe_step("binding " + parameter));
}

void Statement::bind(int index, std::string_view text, std::string_view column) {
  check_bind(
      sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
      index, column);
}

void Statement::bind_copy(int index, std::string_view text, std::string_view column) {
  // SQLITE_TRANSIENT makes SQLite copy the text before it returns, so the caller's string may go
  // at once.
  check_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8),
             index, column);
}

void Statement::bind(int index, const std::optional<std::string>& text, std::string_view column) {
  if (text.has_value()) {
    // The explicit view picks the borrowing overload, since a plain std::string would fit the
    // optional one equally well. The optional's string must therefore outlive the run.
    bind(index, std::string_view(*text), column);
  } else {
    check_bind(sqlite3_bind_null(statement_, index), index, column);
  }
}

void Statement::bind(int index, std::int64_t value, std::string_view column) {
  check_bind(sqlite3_bind_int64(statement_, index, value), index, column);
}

bool Statement::step() {
  const int status = sqlite3_step(statement_);
  if (status == SQLITE_ROW) {
    return true;
  }
  if (status != SQLITE_DONE) {
    fail(db_, sql::Activity::describe("running a statement"));
  }
  return false;
}

// Once step() has returned false, calling this runs the statement again from its start.
void Statement::run() {
  while (step()) {
  }
}

// sqlite3_reset returns the error of the last step, which step() has already reported, and
// sqlite3_clear_bindings cannot fail.
std::int64_t Statement::changes() const {
  // The count belongs to the connection, and a statement that only reads leaves it as it was.
  // Without the check, a SELECT after a three-row UPDATE would report 3.
  return sqlite3_stmt_readonly(statement_) != 0 ? 0 : sqlite3_changes64(db_);
}

void Statement::reset() noexcept {
  sqlite3_reset(statement_);
  // sqlite3_reset keeps the bindings, so without this the statement would still point at borrowed
  // text that may be gone.
  sqlite3_clear_bindings(statement_);
}

// SQLite itself reported no error here, so the kind is set directly instead of going through
// fail().
void Statement::refuse_value(int column, std::string_view what) const {
  const char* name = sqlite3_column_name(statement_, column);
  throw StorageError(StorageErrorKind::kNotThisStore,
                     path_of(db_) + ": the column " + (name == nullptr ? "?" : name) + " holds " +
                         std::string(what) + " (while " + sql::Activity::describe("reading a row") +
                         ")");
}

std::string Statement::text(int column) const {
  // The type is asked before the value is read, because sqlite3_column_text may convert the value,
  // after which its type is undefined.
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    refuse_value(column, "NULL, which its schema forbids");
  }
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) {  // not NULL, so out of memory
    fail(db_, sql::Activity::describe_step("reading a column"));
  }
  // The byte count is taken after the conversion to UTF-8 and keeps embedded NULs: 'a', NUL, 'b'
  // gives three characters.
  return {reinterpret_cast<const char*>(bytes),
          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return text(column);
}

std::int64_t Statement::integer(int column) const {
  // sqlite3_column_int64 would convert silently, reading 'abc' as 0 and 2.7 as 2, so the stored
  // type decides first. No case falls through, as refuse_value does not return.
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement_, column);
    case SQLITE_NULL:
      refuse_value(column, "NULL, which its schema forbids");
    case SQLITE_FLOAT:
      refuse_value(column, "a real number, not an integer");
    default:
      refuse_value(column, "a text or blob, not an integer");
  }
}

}  // namespace service::db::sqlite
