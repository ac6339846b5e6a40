// The SQLite store's checks of its file at open: POSIX calls before SQLite sees the file, and the
// schema compared with a private in-memory database that the recorded migrations built.
#include "db/sqlite/sqlite_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "db/sql/schema_shape.hpp"
#include "db/storage_error.hpp"

namespace service::db::sqlite {
namespace {

std::string reason_of(int error) { return std::generic_category().message(error); }

bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

StorageErrorKind kind_of_errno(int error) {
  if (is_permission_error(error)) {
    return StorageErrorKind::kPermission;
  }
  return error == ENOSPC || error == EDQUOT ? StorageErrorKind::kDiskFull : StorageErrorKind::kIo;
}

[[noreturn]] void refuse_permission(std::string_view shown, std::string_view detail) {
  const std::string file(shown);
  throw StorageError(StorageErrorKind::kPermission,
                     "cannot open " + file + " for writing: permission denied" +
                         std::string(detail) + " (the store needs to write the file and create " +
                         file + "-wal and " + file + "-shm beside it)");
}

[[noreturn]] void refuse_read(const std::string& shown, int error) {
  throw StorageError(kind_of_errno(error), "cannot read " + shown + ": " + reason_of(error));
}

// The folder that holds `name`, as a path the system accepts.
std::string folder_of(const std::string& name) {
  const std::filesystem::path parent = std::filesystem::path(name).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The size of `path`, or nothing when it does not exist.
std::optional<std::int64_t> size_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(status.st_size);
}

bool holds_bytes(const std::string& path) { return size_of(path).value_or(0) > 0; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);  // opened read-only: nothing of the file's rides on this close
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What the header of a SQLite file says of its length.
struct HeaderLength {
  std::int64_t file_bytes = 0;
  std::int64_t pages = 0;      // 0 when the header records no valid count
  std::int64_t page_size = 0;  // valid with `pages`
};

std::uint32_t big_endian(const std::array<unsigned char, 100>& header, std::size_t at,
                         std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value = (value << 8U) | header.at(at + i);
  }
  return value;
}

// Reads the header of `name`. Nothing when the file is missing, not a regular file, or not a
// SQLite file (SQLite's own open reports those).
std::optional<HeaderLength> header_length(const std::string& name, const std::string& shown) {
  const Descriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    if (is_permission_error(errno)) {
      refuse_permission(shown, "");
    }
    refuse_read(shown, errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    refuse_read(shown, errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  std::array<unsigned char, 100> header{};
  std::size_t read = 0;
  while (read < header.size()) {
    const ssize_t got =
        ::pread(file.get(), header.data() + read, header.size() - read, static_cast<off_t>(read));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      refuse_read(shown, errno);
    }
    if (got == 0) {
      break;
    }
    read += static_cast<std::size_t>(got);
  }
  static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (read < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), header.begin())) {
    return std::nullopt;
  }
  HeaderLength length{.file_bytes = static_cast<std::int64_t>(status.st_size)};
  if (read < header.size()) {
    throw StorageError(StorageErrorKind::kNotThisStore,
                       shown + " is damaged: it holds " + std::to_string(length.file_bytes) +
                           " bytes, less than the 100-byte header of a SQLite file (the file was " +
                           "cut short)");
  }
  // The count at 28 is valid when the change counter (24) equals the version-valid-for number
  // (92) and it is not 0; a page size of 1 means 65536.
  const std::uint32_t pages = big_endian(header, 28, 4);
  if (pages != 0 && big_endian(header, 24, 4) == big_endian(header, 92, 4)) {
    const std::uint32_t page_size = big_endian(header, 16, 2);
    length.pages = pages;
    length.page_size = page_size == 1 ? 65536 : page_size;
  }
  return length;
}

bool cut_short(const std::optional<HeaderLength>& length) {
  return length.has_value() && length->pages != 0 &&
         length->file_bytes < length->pages * length->page_size;
}

// Refuses a file shorter than the pages its header records. While a -wal or a -journal file
// with content lies beside it, the file alone need not be whole (a checkpoint or a commit may be
// under way, or be replayed or rolled back at open), so it is not judged; a length that looks
// short is read a second time after that look, in case a checkpoint ended in between.
void require_whole(const std::string& name, const std::string& shown) {
  std::optional<HeaderLength> length = header_length(name, shown);
  if (!cut_short(length) || holds_bytes(name + "-wal") || holds_bytes(name + "-journal")) {
    return;
  }
  length = header_length(name, shown);
  if (cut_short(length)) {
    throw StorageError(StorageErrorKind::kNotThisStore,
                       shown + " is damaged: it holds " + std::to_string(length->file_bytes) +
                           " bytes but its header records " + std::to_string(length->pages) +
                           " pages of " + std::to_string(length->page_size) +
                           " bytes (the file was cut short)");
  }
}

// Throws the permission refusal when the user may not `mode` (W_OK, …) `path`; other failures
// (a missing folder) are left for SQLite's open to report.
void require_access(const std::string& path, int mode, std::string_view shown,
                    std::string_view detail) {
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0 && is_permission_error(errno)) {
    refuse_permission(shown, detail);
  }
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  });
  return text;
}

// The keys of the index `name`: each column (or expression) with its collation and order.
std::string index_keys(sqlite3* db, const std::string& name) {
  Statement keys(db,
                 "SELECT cid, name, \"desc\", coll FROM pragma_index_xinfo(?1) WHERE key = 1 "
                 "ORDER BY seqno");
  keys.bind(1, std::string_view(name));
  std::string text;
  while (keys.step()) {
    const std::optional<std::string> column = keys.optional_text(1);
    text += (text.empty() ? "" : ", ") + (column.has_value() ? *column : "<expression>") + " " +
            upper(keys.text(3)) + (keys.integer(2) != 0 ? " DESC" : "");
  }
  return "(" + text + ")";
}

// The shape of the main schema of `db`, as SQLite's pragmas describe it: columns by
// table_xinfo, foreign keys by foreign_key_list, indexes by index_list and index_xinfo (those
// that carry a PRIMARY KEY or UNIQUE constraint among the table's constraints), the table's
// options by table_list. SQLite's own objects (sqlite_*) are not part of it. What no pragma
// shows (a CHECK constraint, a column's collation outside an index, an index's predicate) is not
// compared.
sql::SchemaShape shape_of(sqlite3* db) {
  sql::SchemaShape shape;
  Statement objects(db,
                    "SELECT type, name, tbl_name FROM sqlite_schema "
                    "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  std::vector<std::string> tables;
  while (objects.step()) {
    const std::string type = objects.text(0);
    if (type == "table") {
      tables.push_back(objects.text(1));
    } else if (type != "index") {  // indexes are read per table
      shape.others.emplace(objects.text(1),
                           type == "trigger" ? "trigger on " + objects.text(2) : type);
    }
  }
  for (const std::string& name : tables) {
    sql::SchemaShape::Table& table = shape.tables[name];
    Statement columns(db,
                      "SELECT name, type, \"notnull\", dflt_value, pk, hidden "
                      "FROM pragma_table_xinfo(?1) ORDER BY cid");
    columns.bind(1, std::string_view(name));
    while (columns.step()) {
      const std::int64_t hidden = columns.integer(5);
      table.columns.push_back({.name = columns.text(0),
                               .type = upper(columns.text(1)) + (hidden == 0   ? ""
                                                                 : hidden == 1 ? " HIDDEN"
                                                                               : " GENERATED"),
                               .not_null = columns.integer(2) != 0,
                               .default_value = columns.optional_text(3),
                               .primary_key = static_cast<int>(columns.integer(4))});
    }
    Statement options(db,
                      "SELECT wr, strict FROM pragma_table_list WHERE schema = 'main' AND "
                      "name = ?1");
    options.bind(1, std::string_view(name));
    if (options.step()) {
      if (options.integer(0) != 0) {
        table.constraints.emplace_back("WITHOUT ROWID");
      }
      if (options.integer(1) != 0) {
        table.constraints.emplace_back("STRICT");
      }
    }
    Statement keys(db,
                   "SELECT \"from\", \"table\", \"to\", on_update, on_delete, match "
                   "FROM pragma_foreign_key_list(?1) ORDER BY id, seq");
    keys.bind(1, std::string_view(name));
    while (keys.step()) {
      table.constraints.push_back("FOREIGN KEY (" + keys.text(0) + ") REFERENCES " + keys.text(1) +
                                  " (" + keys.optional_text(2).value_or("") + ") ON UPDATE " +
                                  keys.text(3) + " ON DELETE " + keys.text(4) + " MATCH " +
                                  keys.text(5));
    }
    Statement indexes(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)");
    indexes.bind(1, std::string_view(name));
    while (indexes.step()) {
      const std::string index = indexes.text(0);
      const std::string origin = indexes.text(2);
      std::string definition = (indexes.integer(1) != 0 ? "UNIQUE " : "") + index_keys(db, index) +
                               (indexes.integer(3) != 0 ? " PARTIAL" : "");
      if (origin == "c") {
        shape.indexes.emplace(index,
                              sql::SchemaShape::Index{.table = name, .definition = definition});
      } else {
        table.constraints.push_back((origin == "pk" ? "PRIMARY KEY " : "") + definition);
      }
    }
    std::ranges::sort(table.constraints);
  }
  return shape;
}

// The schema check's view of one SQLite connection, inside a read transaction.
class SqliteSchema final : public sql::SchemaSource {
 public:
  explicit SqliteSchema(const Connection& connection) : connection_(connection) {}

  // The pragmas read are tables of up to 10 columns, whatever column limit the application set.
  // sqlite3_limit returns the limit it replaces and has no failure to report (a value out of
  // range is clamped), so its results below are the previous limit or dropped safely.
  sql::SchemaShape found() override {
    sqlite3* db = connection_.get();
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_COLUMN, INT_MAX);
    try {
      sql::SchemaShape shape = shape_of(db);
      // The previous limit, INT_MAX, is what comes back: nothing to check.
      static_cast<void>(sqlite3_limit(db, SQLITE_LIMIT_COLUMN, limit));
      return shape;
    } catch (...) {
      static_cast<void>(sqlite3_limit(db, SQLITE_LIMIT_COLUMN, limit));  // as above
      throw;
    }
  }
  std::vector<sql::AppliedMigration> applied() override { return recorded_migrations(connection_); }

  // A private in-memory database takes the migrations.
  sql::SchemaShape made_by(std::span<const Migration> migrations, bool recorded) override {
    const Connection replica(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The replica must take the migrations whole, whatever limits the application's defaults set.
    for (const int limit : {SQLITE_LIMIT_LENGTH, SQLITE_LIMIT_SQL_LENGTH, SQLITE_LIMIT_COLUMN}) {
      sqlite3_limit(replica.get(), limit, INT_MAX);  // returns the previous limit; cannot fail
    }
    if (recorded) {
      replica.execute(sql::MIGRATIONS_TABLE);
    }
    for (const Migration& migration : migrations) {
      replica.execute(migration.sql);
    }
    return shape_of(replica.get());
  }

 private:
  const Connection& connection_;
};

}  // namespace

std::string plain_name(const std::filesystem::path& file) {
  const std::string& name = file.native();
  if (name.empty()) {
    throw std::invalid_argument("the store's file path is empty");
  }
  if (name.find('\0') != std::string::npos) {
    throw std::invalid_argument("the store's file path holds a NUL byte");
  }
  if (name.starts_with("file:")) {
    return "./" + name;
  }
  return name;
}

PreparedFile::PreparedFile(std::string name, const std::string& shown) : name_(std::move(name)) {
  const std::string folder = folder_of(name_);
  if (::access(name_.c_str(), F_OK) == 0) {
    require_access(name_, R_OK | W_OK, shown, "");
    require_access(folder, W_OK | X_OK, shown, " in its folder " + folder);
    require_whole(name_, shown);
    return;
  }
  require_access(folder, W_OK | X_OK, shown, " in its folder " + folder);
  const int fd = ::open(name_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {  // another store made it meanwhile
      require_whole(name_, shown);
      return;
    }
    if (is_permission_error(errno)) {
      refuse_permission(shown, " in its folder " + folder);
    }
    return;  // SQLite's open reports it
  }
  created_ = true;
  if (::close(fd) != 0) {
    const int error = errno;
    throw StorageError(kind_of_errno(error), "cannot create " + shown + ": " + reason_of(error));
  }
}

// Only an empty file without a -wal beside it is removed: a store that another connection opened
// meanwhile has written its schema by the time it could matter.
PreparedFile::~PreparedFile() {
  if (created_ && size_of(name_).value_or(-1) == 0 && !size_of(name_ + "-wal").has_value()) {
    ::unlink(name_.c_str());  // at worst an empty file stays behind
  }
}

ReadOnlyFile::ReadOnlyFile(std::string name, const std::string& shown, std::string vfs)
    : name_(std::move(name)), shown_(shown), vfs_(std::move(vfs)) {
  if (!holds_bytes(name_)) {
    throw StorageError(StorageErrorKind::kNotThisStore, "no such store: " + shown);
  }
  if (::access(name_.c_str(), R_OK) != 0 && is_permission_error(errno)) {
    throw StorageError(StorageErrorKind::kPermission,
                       "cannot open " + shown + " for reading: permission denied");
  }
  require_whole(name_, shown);
  companions_absent_ = !size_of(name_ + "-wal").has_value() && !size_of(name_ + "-shm").has_value();
}

ReadOnlyFile::~ReadOnlyFile() {
  const bool made = size_of(name_ + "-wal").has_value() || size_of(name_ + "-shm").has_value();
  if (!companions_absent_ || !made || ::access(name_.c_str(), W_OK) != 0 ||
      ::access(folder_of(name_).c_str(), W_OK | X_OK) != 0) {
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name_.c_str(), &db, SQLITE_OPEN_READWRITE,
                      vfs_.empty() ? nullptr : vfs_.c_str()) == SQLITE_OK) {
    // Reading the schema opens the log; its result matters not, the close does the removal.
    sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);  // harmless on NULL; at worst the two files stay
}

void refuse_unwritable(std::string_view shown) { refuse_permission(shown, ""); }

void require_own_schema(const Connection& connection, std::span<const Migration> known) {
  // The first read of the file is where SQLite finds it damaged or foreign; its description
  // ("file is not a database", "database disk image is malformed") is the message, without the
  // statement that met it.
  if (sqlite3_exec(connection.get(), "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    throw StorageError(
        kind_of(sqlite3_errcode(connection.get())),
        "cannot open " + connection.path() + ": " + sqlite3_errmsg(connection.get()));
  }
  connection.execute("BEGIN");
  try {
    SqliteSchema source(connection);
    sql::require_own_schema(source, known, connection.path());
  } catch (...) {
    connection.rollback_if_open();  // a read: nothing to undo
    throw;
  }
  connection.execute("COMMIT");
}

std::vector<sql::AppliedMigration> recorded_migrations(const Connection& connection) {
  std::vector<sql::AppliedMigration> applied;
  {
    Statement exists(connection.get(),
                     "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND "
                     "name = 'schema_migrations'");
    if (!exists.step()) {
      return applied;
    }
  }
  Statement select(connection.get(), sql::MIGRATIONS_SELECT);
  while (select.step()) {
    applied.push_back({.number = select.integer(0), .sql = select.text(1)});
  }
  return applied;
}

}  // namespace service::db::sqlite
