// The SQLite connection and statement wrapper.
#include "db/sqlite_statement.hpp"

namespace service::db::sqlite {

namespace {

// SQLite gives a null or empty file name for an in-memory database, and both come out as
// ":memory:" in messages.
std::string path_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  return file == nullptr || *file == '\0' ? ":memory:" : file;
}

}  // namespace

// sqlite3_errmsg describes the connection's most recent failure, so this must run before another
// call on `db` replaces the message.
void fail(sqlite3* db, std::string_view what) {
  throw StorageError(std::string(what) + ": " + sqlite3_errmsg(db) + " (" + path_of(db) + ")");
}

Connection::Connection(const std::filesystem::path& file, int flags, const std::string& vfs) {
  sqlite3* raw = nullptr;
  const int status =
      sqlite3_open_v2(file.c_str(), &raw, flags, vfs.empty() ? nullptr : vfs.c_str());
  // Taken over before the status is checked, because SQLite usually hands back a handle even when
  // opening fails; the throw below then closes it.
  db_.reset(raw);
  if (status != SQLITE_OK) {
    const std::string reason = raw == nullptr ? sqlite3_errstr(status) : sqlite3_errmsg(raw);
    throw StorageError("cannot open " + file.string() + ": " + reason);
  }
  sqlite3_extended_result_codes(raw, 1);
}

void Connection::execute(std::string_view sql) const {
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(db_.get(), text.substr(0, text.find_first_of("\r\n")));
  }
}

std::string Connection::path() const { return path_of(db_.get()); }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // On failure SQLite sets statement_ to null, so the throw leaks nothing although the destructor
  // will not run.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement_, nullptr) != SQLITE_OK) {
    fail(db, sql);
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Statement::bind_copy(int index, std::string_view text) {
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    fail(db_, "binding a parameter");
  }
}

// No value becomes NULL while an empty string stays an empty text, so optional_text() can tell
// them apart on reading.
void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text.has_value()) {
    bind(index, std::string_view(*text));
  } else {
    sqlite3_bind_null(statement_, index);
  }
}

void Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
}

bool Statement::step() {
  const int status = sqlite3_step(statement_);
  if (status == SQLITE_ROW) {
    return true;
  }
  if (status != SQLITE_DONE) {
    fail(db_, sqlite3_sql(statement_));
  }
  return false;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() noexcept {
  // sqlite3_reset repeats the last step's error, which step() has already thrown, so its result is
  // dropped. It keeps the bindings, hence the second call.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) {  // out of memory: the columns read as text are never NULL
    fail(db_, "reading a column");
  }
  // The length is asked for after the text, since fetching the text may convert the value; passing
  // it keeps any U+0000 inside.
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
  return sqlite3_column_int64(statement_, column);
}

}  // namespace service::db::sqlite
