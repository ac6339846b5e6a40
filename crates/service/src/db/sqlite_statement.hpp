// A thin RAII layer over SQLite's C API: an owned connection and prepared statements whose every
// failure becomes a StorageError carrying SQLite's message and the database file's path.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/storage_error.hpp"

namespace service::db::sqlite {

// Throws StorageError: `what` failed, with SQLite's message for `db` and the file of `db`.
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

  // Parameters count from 1. A text bound by view must stay alive until reset().
  void bind(int index, std::string_view text);
  void bind_copy(int index, std::string_view text);
  void bind(int index, const std::optional<std::string>& text);
  void bind(int index, std::int64_t value);

  // Runs to the next row: true while there is one to read, false when done. Throws StorageError.
  bool step();
  // Steps until done, discarding rows.
  void run();
  // Ends the run and clears the bindings, so that the statement holds no lock and no borrowed
  // text. Never throws.
  void reset() noexcept;

  // REQUIRES for text(): the column is not NULL (optional_text() reads one that may be).
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;

 private:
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

// Binds parameters 1, 2, … in turn: the Sink of the record-to-row mapping.
class Binder {
 public:
  explicit Binder(Statement& statement) : statement_(statement) {}

  void text(std::string_view text) { statement_.bind(next_++, text); }
  void owned_text(const std::string& text) { statement_.bind_copy(next_++, text); }
  void optional_text(const std::optional<std::string>& text) { statement_.bind(next_++, text); }
  void integer(std::int64_t value) { statement_.bind(next_++, value); }

 private:
  Statement& statement_;
  int next_ = 1;
};

}  // namespace service::db::sqlite
