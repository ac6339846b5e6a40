// A thin RAII layer over SQLite's C API: an owned connection and prepared statements whose every
// failure becomes a StorageError carrying SQLite's message and the database file's path.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/storage_error.hpp"

namespace service::db::sqlite {

// The kind of failure a SQLite result code (primary or extended) reports.
StorageErrorKind kind_of(int result_code);

// Throws StorageError: `what` failed, with SQLite's message for `db`, the file of `db`, and the
// kind its last result code reports.
[[noreturn]] void fail(sqlite3* db, std::string_view what);

// An open database connection. Move-only; closing waits for nothing, so every Statement made on
// it must be destroyed first.
class Connection {
 public:
  // Opens `file` with `flags` (SQLITE_OPEN_*) through the VFS named `vfs` (empty: the default).
  // Throws StorageError naming the file.
  Connection(const std::filesystem::path& file, int flags, const std::string& vfs = {});

  sqlite3* get() const { return db_.get(); }

  // Runs every statement of `sql`, discarding rows. Throws StorageError.
  void execute(std::string_view sql) const;

  // The file's path for messages; ":memory:" for a private in-memory database.
  std::string path() const;

  // Ends the open transaction, if any, with ROLLBACK. Never throws: it runs where a failure is
  // already on its way out. A ROLLBACK that fails leaves the connection inside its transaction,
  // which sqlite3_get_autocommit shows and the store's pool refuses to lend again; closing the
  // connection rolls it back.
  void rollback_if_open() const noexcept;

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// One prepared statement, prepared once and reused: bind, step, read columns, reset.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. A text bound by view must stay alive until reset(). Each throws
  // StorageError when SQLite refuses the value (a text above the connection's length limit,
  // SQLITE_LIMIT_LENGTH); `column` names the parameter in the message, or its number when empty.
  void bind(int index, std::string_view text, std::string_view column = {});
  void bind_copy(int index, std::string_view text, std::string_view column = {});
  void bind(int index, const std::optional<std::string>& text, std::string_view column = {});
  void bind(int index, std::int64_t value, std::string_view column = {});

  // Runs to the next row: true while there is one to read, false when done. Throws StorageError.
  bool step();
  // Steps until done, discarding rows.
  void run();
  // The rows the last run changed: those of its INSERT, UPDATE or DELETE, 0 for a statement that
  // writes nothing.
  std::int64_t changes() const;
  // Ends the run and clears the bindings, so that the statement holds no lock and no borrowed
  // text. Never throws.
  void reset() noexcept;

  // The value of `column` in the current row. text() and integer() read columns the schema
  // declares NOT NULL: a NULL there, or an integer column holding anything but an integer (the
  // text 'abc', a real), throws StorageError naming the column; so does a lack of memory.
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;

 private:
  // Throws StorageError when a bind of parameter `index` returned `status` other than SQLITE_OK.
  void check_bind(int status, int index, std::string_view column) const;
  // Throws StorageError: `column` of the current row holds `what` ("NULL, which …").
  [[noreturn]] void refuse_value(int column, std::string_view what) const;

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement when it goes out of scope, on every path out of a use of it.
class Use {
 public:
  explicit Use(Statement& statement) : statement_(statement) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() { statement_.reset(); }

  Statement* operator->() const { return &statement_; }
  Statement& operator*() const { return statement_; }

 private:
  Statement& statement_;
};

// Binds parameters 1, 2, … in turn: the Sink of the record-to-row mapping. `columns`, when
// given, names parameter n in messages by its (n-1)-th entry, for example
// sql::Columns::written.
class Binder {
 public:
  explicit Binder(Statement& statement, std::span<const std::string_view> columns = {})
      : statement_(statement), columns_(columns) {}

  void text(std::string_view text) {
    statement_.bind(next_, text, name());
    ++next_;
  }
  void owned_text(const std::string& text) {
    statement_.bind_copy(next_, text, name());
    ++next_;
  }
  void optional_text(const std::optional<std::string>& text) {
    statement_.bind(next_, text, name());
    ++next_;
  }
  void integer(std::int64_t value) {
    statement_.bind(next_, value, name());
    ++next_;
  }

 private:
  std::string_view name() const {
    const auto at = static_cast<std::size_t>(next_ - 1);
    return at < columns_.size() ? columns_[at] : std::string_view();
  }

  Statement& statement_;
  std::span<const std::string_view> columns_;
  int next_ = 1;
};

}  // namespace service::db::sqlite
