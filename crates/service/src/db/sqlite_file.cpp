// The SQLite store's checks of its file at open: POSIX calls before SQLite sees the file, and the
// schema compared with a private in-memory database that the recorded migrations built.
#include "db/internal/sqlite_file.hpp"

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

// One object of a schema, as sqlite_schema records it.
struct SchemaObject {
  std::string type;
  std::string table;
  std::optional<std::string> sql;

  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};
using Schema = std::map<std::string, SchemaObject>;  // by name

Schema schema_of(sqlite3* db) {
  Statement rows(db,
                 "SELECT type, name, tbl_name, sql FROM sqlite_schema "
                 "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  Schema schema;
  while (rows.step()) {
    schema.emplace(
        rows.text(1),
        SchemaObject{.type = rows.text(0), .table = rows.text(2), .sql = rows.optional_text(3)});
  }
  return schema;
}

// The schema that `migrations`, applied in order to an empty database, create; with
// schema_migrations when `recorded`.
Schema schema_made_by(std::span<const Migration> migrations, bool recorded) {
  const Connection replica(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The replica must take the migrations whole, whatever limits the application's defaults set.
  for (const int limit : {SQLITE_LIMIT_LENGTH, SQLITE_LIMIT_SQL_LENGTH, SQLITE_LIMIT_COLUMN}) {
    sqlite3_limit(replica.get(), limit, INT_MAX);  // returns the previous limit; cannot fail
  }
  if (recorded) {
    replica.execute(MIGRATIONS_TABLE);
  }
  for (const Migration& migration : migrations) {
    replica.execute(migration.sql);
  }
  return schema_of(replica.get());
}

// "a, b (index)": the names of `objects`, each that is not a table with its type.
std::string listing(const Schema& schema, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
    const std::string& type = schema.at(name).type;
    if (type != "table") {
      text += " (" + type + ")";
    }
  }
  return text;
}

// Throws StorageError naming what of `found` differs from `expected`; returns when they agree.
void require_same(const Schema& found, const Schema& expected, const std::string& path) {
  std::vector<std::string> foreign;
  std::vector<std::string> changed;
  std::vector<std::string> lacking;
  for (const auto& [name, object] : found) {
    const auto counterpart = expected.find(name);
    if (counterpart == expected.end()) {
      foreign.push_back(name);
    } else if (counterpart->second != object) {
      changed.push_back(name);
    }
  }
  for (const auto& [name, object] : expected) {
    if (!found.contains(name)) {
      lacking.push_back(name);
    }
  }
  if (!foreign.empty()) {
    throw StorageError(
        StorageErrorKind::kNotThisStore,
        path + " holds tables that are not this store's: " + listing(found, foreign));
  }
  if (!changed.empty()) {
    const SchemaObject& first = found.at(changed.front());
    throw StorageError(
        StorageErrorKind::kNotThisStore,
        path + ": " +
            (first.type == "table" ? "the columns of its table " + changed.front() + " differ"
                                   : "its " + first.type + " " + changed.front() + " differs") +
            " from this store's schema (what its migrations create)" +
            (changed.size() > 1 ? "; so do " + listing(found, {changed.begin() + 1, changed.end()})
                                : std::string()));
  }
  if (!lacking.empty()) {
    throw StorageError(StorageErrorKind::kNotThisStore,
                       path + " lacks part of this store's schema: " + listing(expected, lacking));
  }
}

void check_schema(const Connection& connection, std::span<const Migration> known) {
  const std::string path = connection.path();
  Schema found = schema_of(connection.get());
  const bool has_record = found.contains("schema_migrations");
  std::vector<AppliedMigration> applied;
  if (has_record) {
    // The record is read only once it is known to be this store's table.
    const Schema record = schema_made_by({}, true);
    if (found.at("schema_migrations") != record.at("schema_migrations")) {
      throw StorageError(StorageErrorKind::kNotThisStore,
                         path + ": the columns of its table schema_migrations differ from " +
                             "this store's schema (what its migrations create)");
    }
    applied = recorded_migrations(connection);
    check_applied(known, applied, path);
  }
  if (!applied.empty()) {
    const std::size_t count = applied.size();
    const bool in_order =
        count <= known.size() && std::ranges::equal(applied, known.first(count), {},
                                                    &AppliedMigration::number, &Migration::number);
    if (!in_order) {
      throw StorageError(StorageErrorKind::kNotThisStore,
                         path + ": the database records migrations out of the order this " +
                             "store applies them in (some before the last recorded are missing)");
    }
    require_same(found, schema_made_by(known.first(count), true), path);
    return;
  }
  // No migration recorded: empty, or the first migration applied by hand, is taken over.
  Schema rest = found;
  rest.erase("schema_migrations");
  if (rest.empty()) {
    return;
  }
  const Schema first = schema_made_by(known.first(1), has_record);
  if (found == first) {
    return;
  }
  for (std::size_t count = 2; count <= known.size(); ++count) {
    if (found == schema_made_by(known.first(count), has_record)) {
      std::vector<std::string> tables;
      for (const auto& [name, object] : rest) {
        if (object.type == "table") {
          tables.push_back(name);
        }
      }
      throw StorageError(StorageErrorKind::kNotThisStore,
                         path +
                             " holds tables that are not this store's: " + listing(found, tables) +
                             " (they have the columns its migrations up to " +
                             std::to_string(known[count - 1].number) +
                             " give them, but schema_migrations, the record of the migrations " +
                             "applied, is missing or empty)");
    }
  }
  require_same(found, first, path);
}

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

void refuse_unwritable(std::string_view shown) { refuse_permission(shown, ""); }

void require_own_schema(const Connection& connection, std::span<const Migration> known) {
  connection.execute("BEGIN");
  try {
    check_schema(connection, known);
  } catch (...) {
    connection.rollback_if_open();  // a read: nothing to undo
    throw;
  }
  connection.execute("COMMIT");
}

std::vector<AppliedMigration> recorded_migrations(const Connection& connection) {
  std::vector<AppliedMigration> applied;
  {
    Statement exists(connection.get(),
                     "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND "
                     "name = 'schema_migrations'");
    if (!exists.step()) {
      return applied;
    }
  }
  Statement select(connection.get(), MIGRATIONS_SELECT);
  while (select.step()) {
    applied.push_back({.number = select.integer(0), .sql = select.text(1)});
  }
  return applied;
}

}  // namespace service::db::sqlite
