// What the SQLite store checks of its file at open, so that it changes nothing in a file that is
// not its own, is cut short, or may not be written: the path, the user's right to write, the size
// the file's header records, and its schema against what its recorded migrations create.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations.hpp"
#include "db/sql/migration_runner.hpp"
#include "db/sqlite/sqlite_statement.hpp"

namespace service::db::sqlite {

// The name under which the store hands `file` to SQLite: ":memory:" as it is; a relative path
// that SQLite would read as a URI ("file:…") with "./" before it, so that it opens the plain file
// it names. Throws std::invalid_argument for the empty path (SQLite would open a temporary
// database) and for a path holding NUL (SQLite would open the name cut at it).
std::string plain_name(const std::filesystem::path& file);

// A store's file made ready for SQLite, before SQLite reads or writes it. A missing file is
// created empty with mode 0600 (SQLite gives its -wal and -shm files the same mode); a present
// one keeps its mode.
class PreparedFile {
 public:
  // Throws StorageError naming `shown`, having changed nothing, when the user may not read and
  // write `name` or create files in its folder (-wal and -shm), or when the file is shorter than
  // the page count its header records. Other failures (a missing folder) are left for SQLite's
  // open to report.
  PreparedFile(std::string name, const std::string& shown);
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  // Removes the file this object created, unless keep() was called or SQLite has written to it.
  ~PreparedFile();

  // The store opened: the file stays whatever happens next.
  void keep() { created_ = false; }

 private:
  std::string name_;
  bool created_ = false;
};

// A store's file opened for reading only, before and after SQLite reads it. SQLite's readers of
// a WAL-mode file need its -wal and -shm files and create them when they are missing, but a
// read-only connection cannot remove them again: the removal takes the write lock on the file,
// which a read-only descriptor cannot hold. So when neither lay beside the file before, the store,
// once its last connection has closed, opens one writable connection that reads the file and
// closes; SQLite's last connection to a file removes both, as it always does, and only when no
// other connection of any process uses them. The log that connection finds holds nothing unless
// another connection wrote meanwhile, so the file's bytes stay. Where the user may not write the
// file or its folder, the two files stay.
class ReadOnlyFile {
 public:
  // Throws StorageError naming `shown`: "no such store: <shown>" when `name` is missing or holds
  // no byte; "cannot open <shown> for reading: permission denied"; the cut-short refusal of
  // PreparedFile. Creates nothing.
  ReadOnlyFile(std::string name, const std::string& shown, std::string vfs);
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  // Removes, as above, the -wal and -shm files SQLite made. Never throws.
  ~ReadOnlyFile();

  // The file as the store's messages name it.
  const std::string& shown() const { return shown_; }

 private:
  std::string name_;
  std::string shown_;
  std::string vfs_;
  bool companions_absent_ = false;
};

// Throws StorageError: the user may not write the file `shown` (SQLite opened it read-only).
[[noreturn]] void refuse_unwritable(std::string_view shown);

// Reads the schema of `connection` in one read transaction and throws StorageError, having
// changed nothing, unless it is
// - empty, or exactly what MIGRATION_0001 alone creates, with no schema_migrations or an empty
//   one (a first migration applied by hand is taken over);
// - or exactly what the first n migrations of `known` create, with schema_migrations recording
//   exactly those n, each with its exact text (sql::check_applied's refusals).
// SQLite's own objects (sqlite_*) are not compared. The schemas are compared by structure, as
// SQLite's pragmas describe them, against this build's migrations applied to a private in-memory
// database, by the shared check and with its messages (db/sql/schema_shape.hpp); a file
// SQLite cannot read is described as SQLite describes it ("cannot open <file>: file is not a
// database").
void require_own_schema(const Connection& connection, std::span<const Migration> known);

// The rows of the file's schema_migrations in ascending number; empty when it has none.
std::vector<sql::AppliedMigration> recorded_migrations(const Connection& connection);

}  // namespace service::db::sqlite
