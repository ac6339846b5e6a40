// service-db: looks inside, checks, exports, imports, copies and watches the stores of the data
// layer, a SQLite file or a PostgreSQL database, through the library alone (the stores' own reads,
// and the restore layer of db/utilities/restore.hpp for what the store's operations do not do).
//
// STORE is a PostgreSQL connection string when libpq would read it as one (it begins with
// postgresql:// or postgres://, or holds an '='), and the path of a SQLite file otherwise.
//
// Export format (JSON Lines, framed as export_format.hpp describes): one record a line, each line
// ended by a newline; recipients, then packages, then items, each by the bytes of its id, so that
// two exports of equal stores at one revision are equal byte for byte. Each line is a JSON object
// whose members are "kind", "version" and every field of the record, as record_json.hpp describes.
// Import takes exactly this format and this order (a duplicate id is two equal neighbours); it
// checks the whole input before it writes anything.
//
// Exit status: 0 done (check: sound), 1 refused or failed (check: findings), 2 wrong arguments.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "db/postgres_repository.hpp"
#include "db/sql/feed.hpp"
#include "db/sqlite_repository.hpp"
#include "db/utilities/postgres_restore.hpp"
#include "db/utilities/restore.hpp"
#include "db/utilities/sqlite_restore.hpp"
#include "export_format.hpp"
#include "import_input.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "record_json.hpp"

namespace service::tool {
namespace {

using db::AnyRecord;
using db::OpenFor;
using db::Restorer;

constexpr std::string_view kSqlitePrefix = "sqlite:";

// How long a SQLite store's lock held by another connection is waited for: --busy-timeout, set
// once before any command runs.
std::chrono::milliseconds busy_timeout = db::SqliteOptions{}.busy_timeout;

bool is_connection_string(std::string_view store) {
  return !store.starts_with(kSqlitePrefix) &&
         (store.starts_with("postgresql://") || store.starts_with("postgres://") ||
          store.find('=') != std::string_view::npos);
}

// The path of the SQLite file a STORE names (REQUIRES: not a connection string).
std::string path_of(const std::string& store) {
  return store.starts_with(kSqlitePrefix) ? store.substr(kSqlitePrefix.size()) : store;
}

std::unique_ptr<Restorer> open_restorer(const std::string& store, OpenFor purpose) {
  try {
    if (is_connection_string(store)) {
      return db::open_postgres_restorer(store, purpose);
    }
    return db::open_sqlite_restorer(path_of(store), purpose, busy_timeout);
  } catch (const db::StorageError& error) {
    const std::string what = error.what();
    if (what.ends_with("needs migrating")) {
      throw Refused(what + " (service-db migrate applies what it lacks); nothing written");
    }
    throw;
  }
}

}  // namespace

// Throws Refused unless every byte printed to standard output went out.
void finish_standard_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    throw Refused(std::string("cannot write standard output: ") + std::strerror(errno) +
                  "; the output is incomplete");
  }
}

namespace {

// The files of `store` that an output file must never be: a SQLite store's own.
std::vector<std::filesystem::path> files_of(const std::string& store) {
  if (is_connection_string(store)) {
    return {};
  }
  return sqlite_files(path_of(store));
}

void print_line(const AnyRecord& record) {
  std::string line;
  append_line(record, line);
  line += '\n';
  std::fputs(line.c_str(), stdout);  // a record's line holds no NUL byte: JSON escapes it
}

// "1 item", "2 items".
std::string plural(std::int64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string records(std::int64_t count) { return plural(count, "record"); }

std::string describe(const AnyRecord& record) {
  return std::string(db::kind_name(record)) + " " + db::json_quoted(db::id_of(record));
}

// The store an import or copy writes. A SQLite file that does not exist yet is built under a new
// name beside it and renamed in once the load has committed, so that it appears whole or not at
// all; a load that does not commit leaves no new store behind (no file; no tables in a schema
// that held none).
class WriteTarget {
 public:
  explicit WriteTarget(const std::string& store) {
    if (!is_connection_string(store) && !std::filesystem::exists(path_of(store))) {
      const std::filesystem::path where(path_of(store));
      aside_ = (where.parent_path() / ("." + where.filename().string() + ".XXXXXX")).string();
      const int fd = mkstemp(aside_.data());  // exclusive, mode 0600: the store's own mode
      if (fd < 0) {
        const std::string reason = std::strerror(errno);
        aside_.clear();
        throw Refused("cannot create " + store + ": " + reason + "; nothing written");
      }
      close(fd);
    }
    restorer_ = open_restorer(aside_.empty() ? store : std::string(kSqlitePrefix) + aside_,
                              OpenFor::kWriting);
    name_ = aside_.empty() ? restorer_->name() : path_of(store);
  }
  WriteTarget(const WriteTarget&) = delete;
  WriteTarget& operator=(const WriteTarget&) = delete;
  ~WriteTarget() {
    if (restorer_ != nullptr) {
      restorer_->abandon();
    }
    restorer_.reset();
    if (!aside_.empty()) {
      for (const std::filesystem::path& file : sqlite_files(aside_)) {
        unlink(file.c_str());  // what is not there is not an error
      }
    }
  }

  Restorer& restorer() const { return *restorer_; }
  // The store in messages: what the user named, or the database's name.
  const std::string& name() const { return name_; }

  // The load committed: a new file takes its name. Throws Refused when another file took the
  // name meanwhile (it is left alone, and the new one removed).
  void commit() {
    restorer_.reset();  // the last connection closes: SQLite folds its log into the file
    if (aside_.empty()) {
      return;
    }
    if (renameat2(AT_FDCWD, aside_.c_str(), AT_FDCWD, name_.c_str(), RENAME_NOREPLACE) != 0) {
      throw Refused("cannot create " + name_ + ": " + std::strerror(errno) + "; nothing written");
    }
    aside_.clear();
    sync_folder(std::filesystem::path(name_).parent_path());
  }

 private:
  std::string aside_;  // the file being built, while it is one
  std::string name_;
  std::unique_ptr<Restorer> restorer_;
};

// ---- get ------------------------------------------------------------------------------------

template <typename Store>
int get_from(const Store& store, const std::string& name, const std::string& what,
             const std::string& id) {
  if (what == "item") {
    const std::optional<db::Item> item = store.load_item(id);
    if (!item.has_value()) {
      throw Refused("no item " + db::json_quoted(id) + " in " + name);
    }
    print_line(*item);
  } else if (what == "aggregate") {
    std::optional<db::RecipientAggregate> aggregate = store.load_recipient_aggregate(id);
    if (!aggregate.has_value()) {
      throw Refused("no recipient " + db::json_quoted(id) + " in " + name);
    }
    std::ranges::sort(aggregate->packages, {}, &db::Package::package_id);
    std::ranges::sort(aggregate->items, {}, &db::Item::item_id);
    print_line(aggregate->recipient);
    for (const db::Package& package : aggregate->packages) {
      print_line(package);
    }
    for (const db::Item& item : aggregate->items) {
      print_line(item);
    }
  } else {
    std::vector<db::Item> items = store.load_all_active_items();
    std::ranges::sort(items, {}, &db::Item::item_id);
    for (const db::Item& item : items) {
      print_line(item);
    }
  }
  return 0;
}

int get(const std::string& store, const std::string& what, const std::string& id) {
  const std::string name = open_restorer(store, OpenFor::kReading)->name();
  if (is_connection_string(store)) {
    return get_from(
        db::PostgresRepository(store, db::PostgresOptions{.max_connections = 1, .read_only = true}),
        name, what, id);
  }
  return get_from(
      db::SqliteRepository(
          path_of(store),
          db::SqliteOptions{.busy_timeout = busy_timeout, .max_connections = 1, .read_only = true}),
      name, what, id);
}

// ---- check ----------------------------------------------------------------------------------

int check(const std::string& store, bool strict) {
  std::int64_t faults = 0;
  std::int64_t notes = 0;
  const auto fault = [&faults](const std::string& line) {
    std::printf("%s\n", line.c_str());
    ++faults;
  };
  const auto note = [&notes](const std::string& line) {
    std::printf("note: %s\n", line.c_str());
    ++notes;
  };
  std::unique_ptr<Restorer> restorer;
  try {
    // The store's own open: every refusal of it is a fault, in its words.
    restorer = open_restorer(store, OpenFor::kReading);
  } catch (const std::runtime_error& refused) {
    fault(refused.what());
    return 1;
  }
  std::int64_t per_kind[3] = {0, 0, 0};
  try {
    // The engine's own check of its files first: a damaged page may stop the dump.
    restorer->inspect(fault, note);
  } catch (const db::StorageError& error) {
    fault(std::string("checking the rows: ") + error.what());
  }
  try {
    restorer->dump(
        [&](const AnyRecord& record) {
          ++per_kind[record.index()];
          const std::string_view kind = db::kind_name(record);
          try {
            restorer->check_texts(record);
          } catch (const std::invalid_argument& error) {
            fault(std::string(kind) + " " + db::json_quoted(db::id_of(record)) + ": " +
                  error.what());
          }
        },
        [&fault](std::string_view table, const std::string& id, const std::string& what) {
          fault(std::string(table) + " row " + db::json_quoted(id) + ": " + what);
        });
  } catch (const db::StorageError& error) {
    fault(std::string("reading the records: ") + error.what());
  }
  const std::int64_t counted = faults + (strict ? notes : 0);
  if (counted == 0) {
    std::printf("%s is sound: %s, %s, %s%s\n", restorer->name().c_str(),
                plural(per_kind[0], "recipient").c_str(), plural(per_kind[1], "package").c_str(),
                plural(per_kind[2], "item").c_str(),
                notes == 0 ? "" : ("; " + plural(notes, "note") + " above").c_str());
  }
  return counted == 0 ? 0 : 1;
}

// ---- migrate --------------------------------------------------------------------------------

int migrate(const std::string& store, bool dry_run) {
  std::vector<db::sql::AppliedMigration> applied;
  std::span<const db::Migration> known = db::SQLITE_MIGRATIONS;
  std::string name = path_of(store);
  std::error_code ignored;
  if (is_connection_string(store) || (std::filesystem::file_size(name, ignored) > 0 && !ignored)) {
    const std::unique_ptr<Restorer> restorer = open_restorer(store, OpenFor::kInspecting);
    known = restorer->known_migrations();
    name = restorer->name();
    try {
      restorer->check_schema();  // what migrate would refuse, in the store's own words
    } catch (const db::StorageError& error) {
      throw Refused(std::string(dry_run ? "migrate would refuse: " : "") + error.what() +
                    "; nothing written");
    }
    applied = restorer->applied_migrations();
  }
  std::vector<std::int64_t> pending;
  for (const db::Migration& migration : known) {
    if (std::ranges::find(applied, migration.number, &db::sql::AppliedMigration::number) ==
        applied.end()) {
      pending.push_back(migration.number);
    }
  }
  if (pending.empty()) {
    std::printf("%s is up to date: migrations 1 to %lld applied\n", name.c_str(),
                static_cast<long long>(known.back().number));
    return 0;
  }
  if (dry_run) {
    for (const std::int64_t number : pending) {
      std::printf("would apply migration %lld to %s\n", static_cast<long long>(number),
                  name.c_str());
    }
    return 0;
  }
  const std::unique_ptr<Restorer> migrated = open_restorer(store, OpenFor::kWriting);
  const std::vector<db::sql::AppliedMigration> now = migrated->applied_migrations();
  for (const std::int64_t number : pending) {
    if (std::ranges::find(now, number, &db::sql::AppliedMigration::number) != now.end()) {
      std::printf("applied migration %lld to %s\n", static_cast<long long>(number),
                  migrated->name().c_str());
    }
  }
  return 0;
}

// ---- export ---------------------------------------------------------------------------------

int export_store(const std::string& store, const std::string& path) {
  const std::unique_ptr<Restorer> restorer = open_restorer(store, OpenFor::kReading);
  const std::vector<std::filesystem::path> guarded = files_of(store);
  Output output(path, guarded);
  std::string chunk;
  Trailer trailer;
  std::int64_t offset = 0;  // of the next line's start
  // The header names the revision the dump's snapshot stands at, read before its first record.
  const auto header = [&](std::int64_t revision, std::int64_t /*kept*/) {
    chunk = header_line(revision);
    trailer.checksum = line_checksum(0, chunk);
    chunk += '\n';
    offset = static_cast<std::int64_t>(chunk.size());
  };
  restorer->dump(
      [&](const AnyRecord& record) {
        const std::size_t begin = chunk.size();
        try {
          append_line(record, chunk);
        } catch (const std::invalid_argument& error) {
          throw Refused("export of " + restorer->name() + ": the " + describe(record) + ": " +
                        error.what() + "; " + output.unchanged());
        }
        const std::string_view line = std::string_view(chunk).substr(begin);
        trailer.checksum += line_checksum(offset, line);
        offset += static_cast<std::int64_t>(line.size()) + 1;
        ++trailer.records;
        chunk += '\n';
        if (chunk.size() >= (std::size_t{1} << 16)) {
          output.write(chunk);
          chunk.clear();
        }
      },
      {}, db::FeedSink{.state = header, .change = {}, .marker = {}});
  chunk += trailer_line(trailer);
  chunk += '\n';
  output.write(chunk);
  output.commit();
  return 0;
}

// ---- import ---------------------------------------------------------------------------------

int import_store(const std::string& store, const std::string& path, bool quiet) {
  ImportInput input(path);
  WriteTarget written(store);
  Restorer* const target = &written.restorer();
  const std::int64_t total = input.check(*target, written.name());
  Progress progress(total, quiet);
  try {
    {
      const std::unique_ptr<db::RecordLoad> load = target->begin_load();
      input.each_record([&](const AnyRecord& record) {
        load->add(record);
        progress.advance();
      });
      load->commit();
    }
    const std::string name = written.name();
    written.commit();
    progress.finish();
    std::printf("imported %s into %s\n", records(total).c_str(), name.c_str());
    return 0;
  } catch (const db::AlreadyStored& error) {
    const std::string where = error.position().has_value()
                                  ? "line " + std::to_string(*error.position() + 1) + ": "
                                  : std::string();
    throw Refused("import: " + where + error.what() + "; nothing written");
  } catch (const db::StorageError& error) {
    throw Refused("import into " + written.name() + ": " + error.what() + "; nothing written");
  }
}

// ---- copy -----------------------------------------------------------------------------------

// The target's feed is the source's after the copy (its changes, its revision and its bound)
// when the target's feed has recorded no change; otherwise the copied records' changes follow the
// target's own, as an import's do, since its consumers have read up to its own revision.
int copy(const std::string& source_store, const std::string& target_store, bool quiet) {
  const std::unique_ptr<Restorer> source = open_restorer(source_store, OpenFor::kReading);
  WriteTarget written(target_store);
  Restorer* const target = &written.restorer();
  Progress progress(source->count(), quiet);
  std::int64_t copied = 0;
  std::int64_t target_revision = 0;
  std::int64_t source_revision = 0;
  const std::string target_name = written.name();
  try {
    const std::unique_ptr<db::RecordLoad> load = target->begin_load();
    target_revision = load->hold_feed();
    const bool keep_feed = target_revision == 0;
    std::int64_t kept = 0;
    bool replaced = false;
    const auto replace_once = [&] {
      if (!replaced) {
        load->replace_feed(kept);
        replaced = true;
      }
    };
    db::FeedSink feed{.state =
                          [&](std::int64_t revision, std::int64_t bound) {
                            source_revision = revision;
                            kept = bound;
                          },
                      .change = {},
                      .marker = {}};
    if (keep_feed) {
      feed.change = [&](const db::Change& change) {
        replace_once();
        load->add_change(change);
      };
      feed.marker = [&](std::int64_t revision) {
        replace_once();
        load->add_marker(revision);
      };
    }
    source->dump(
        [&](const AnyRecord& record) {
          try {
            target->check_texts(record);
          } catch (const std::invalid_argument& error) {
            throw Refused("copy into " + target_name + ": " + describe(record) + ": " +
                          error.what() + "; nothing written");
          }
          load->add(record);
          ++copied;
          progress.advance();
        },
        {}, feed);
    if (keep_feed) {
      replace_once();  // a source without a change: the target's feed starts empty too
    }
    load->commit();
  } catch (const db::AlreadyStored& error) {
    const std::string where = error.position().has_value()
                                  ? "record " + std::to_string(*error.position() + 1) + ": "
                                  : std::string();
    throw Refused("copy: " + where + error.what() + "; nothing written");
  }
  written.commit();
  progress.finish();
  std::printf("copied %s from %s to %s", records(copied).c_str(), source->name().c_str(),
              target_name.c_str());
  if (target_revision == 0) {
    std::printf(" at revision %lld, its change feed with it\n",
                static_cast<long long>(source_revision));
  } else {
    std::printf(
        "; the target's change feed stood at revision %lld, so the copied records' "
        "changes follow it\n",
        static_cast<long long>(target_revision));
  }
  return 0;
}

// ---- watch ----------------------------------------------------------------------------------

// {"revision":3,"kind":"item","id":"i-1","version":2,"deactivated":false}
void print_change(const db::Change& change) {
  std::string line = R"({"revision":)" + std::to_string(change.revision) + R"(,"kind":")" +
                     std::string(db::sql::name_in_log(change.kind)) + R"(","id":)" +
                     db::json_quoted(change.id) + R"(,"version":)" +
                     std::to_string(change.version) + R"(,"deactivated":)" +
                     (change.deactivated ? "true" : "false") + "}\n";
  std::fputs(line.c_str(), stdout);
}

// Prints the changes after `from` (the current revision when absent) and then each change as it
// commits, flushing after each read; it ends only when interrupted, or when it cannot go on.
template <typename Store>
int watch_from(const Store& store, std::optional<std::int64_t> from) {
  std::int64_t revision = from.has_value() ? *from : store.current_revision();
  for (;;) {
    std::vector<db::Change> changes;
    try {
      changes = store.changes_since(revision, 1000);
    } catch (const db::ChangesTrimmed& trimmed) {
      throw Refused(std::string(trimmed.what()) +
                    ": export the store and watch from the revision the export records");
    } catch (const std::invalid_argument& error) {
      throw Refused(error.what());
    }
    for (const db::Change& change : changes) {
      print_change(change);
      revision = change.revision;
    }
    finish_standard_output();
    if (changes.empty()) {
      store.wait_for_changes(revision, std::chrono::minutes(1));
    }
  }
}

int watch(const std::string& store, std::optional<std::int64_t> from) {
  static_cast<void>(open_restorer(store, OpenFor::kReading));  // the read-only open's refusals
  if (is_connection_string(store)) {
    return watch_from(
        db::PostgresRepository(store, db::PostgresOptions{.max_connections = 1, .read_only = true}),
        from);
  }
  return watch_from(
      db::SqliteRepository(
          path_of(store),
          db::SqliteOptions{.busy_timeout = busy_timeout, .max_connections = 1, .read_only = true}),
      from);
}

// ---- arguments ------------------------------------------------------------------------------

// The usage line of the deepest command given, after CLI11's message.
std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
  const CLI::App* deepest = app;
  std::string path = "service-db";
  while (!deepest->get_subcommands().empty()) {
    deepest = deepest->get_subcommands().front();
    path += " " + deepest->get_name();
  }
  const std::string help = deepest->help();
  std::string usage = "usage: service-db COMMAND ...";
  if (const std::size_t at = help.find("Usage: "); at != std::string::npos) {
    const std::string line = help.substr(at + 7, help.find('\n', at) - at - 7);
    usage = "usage: " + path + line.substr(std::min(line.find(' '), line.size()));
  }
  return "service-db: " + std::string(error.what()) + "\n" + usage +
         "\nRun with --help for more information.\n";
}

int run(int argc, char** argv) {
  CLI::App app{
      "Looks inside, checks, exports, imports and copies a store of the shipping data layer.\n"
      "STORE is a SQLite file's path, or a PostgreSQL connection string (a postgresql:// URI or\n"
      "key=value pairs). A path holding '=' is named with the prefix sqlite:, which names the\n"
      "file after it whatever it holds: sqlite:backups/a=b.db.",
      "service-db"};
  app.require_subcommand(1);
  app.fallthrough();
  std::int64_t busy_timeout_ms = busy_timeout.count();
  app.add_option("--busy-timeout", busy_timeout_ms,
                 "How long to wait, in ms, for a SQLite file's lock another connection holds "
                 "(default " +
                     std::to_string(busy_timeout.count()) + ")")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{std::numeric_limits<int>::max()}));
  app.failure_message(usage_failure);

  std::string store;
  std::string target;
  std::string id;
  std::string path;
  bool dry_run = false;
  bool quiet = false;

  CLI::App* get_command =
      app.add_subcommand("get", "Prints records as JSON Lines, through the store's own reads");
  get_command->add_option("STORE", store, "The store")->required();
  get_command->require_subcommand(1);
  CLI::App* get_item = get_command->add_subcommand("item", "The item ID, active or not");
  get_item->add_option("ID", id, "The item's id")->required();
  CLI::App* get_aggregate = get_command->add_subcommand(
      "aggregate", "The recipient, its packages and their active items, each kind by id");
  get_aggregate->add_option("RECIPIENT_ID", id, "The recipient's id")->required();
  get_command->add_subcommand("active-items", "Every active item, by id");

  CLI::App* check_command = app.add_subcommand(
      "check",
      "Checks the store as it opens, every row and every link; exit status 1 with faults.\n"
      "Links to records not stored are notes (the stores allow them) unless --strict");
  check_command->add_option("STORE", store, "The store")->required();
  bool strict = false;
  check_command->add_flag("--strict", strict, "Counts notes as faults");

  CLI::App* migrate_command =
      app.add_subcommand("migrate", "Brings the schema up to date and prints what was applied");
  migrate_command->add_option("STORE", store, "The store")->required();
  migrate_command->add_flag("--dry-run", dry_run, "Prints what would be applied, applying nothing");

  CLI::App* export_command = app.add_subcommand(
      "export",
      "Writes every record as JSON Lines, in kind and then id order, as of one revision of the\n"
      "store's change feed, which its first line records (\"revision\"): `watch STORE --from`\n"
      "that revision then prints every change the export lacks, and none it holds");
  export_command->add_option("STORE", store, "The store")->required();
  export_command->add_option("-o,--output", path, "The file to write (standard output if none)");

  CLI::App* import_command = app.add_subcommand(
      "import", "Writes an export into a store at its versions: all of it or, on any fault, none");
  import_command->add_option("STORE", store, "The store")->required();
  import_command->add_option("FILE", path, "The export to read (standard input if none, or -)");
  import_command->add_flag("-q,--quiet", quiet, "No progress bar");

  CLI::App* copy_command = app.add_subcommand(
      "copy",
      "Copies every record of SRC into DST at its version, in one transaction, and SRC's change\n"
      "feed with them (its changes, revision and bound) when DST's has recorded no change");
  copy_command->add_option("SRC", store, "The store read")->required();
  copy_command->add_option("DST", target, "The store written")->required();
  copy_command->add_flag("-q,--quiet", quiet, "No progress bar");

  CLI::App* watch_command = app.add_subcommand(
      "watch",
      "Prints the store's changes as JSON Lines, and each new one as it commits, until\n"
      "interrupted: those after --from (the revision an export records, to follow on from it),\n"
      "or from now on");
  watch_command->add_option("STORE", store, "The store")->required();
  std::optional<std::int64_t> from;
  watch_command->add_option("--from", from, "The revision to print the changes after")
      ->check(CLI::NonNegativeNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }

  busy_timeout = std::chrono::milliseconds(busy_timeout_ms);
  if (get_command->parsed()) {
    const std::string what = get_item->parsed()        ? "item"
                             : get_aggregate->parsed() ? "aggregate"
                                                       : "active-items";
    return get(store, what, id);
  }
  if (check_command->parsed()) {
    return check(store, strict);
  }
  if (migrate_command->parsed()) {
    return migrate(store, dry_run);
  }
  if (export_command->parsed()) {
    return export_store(store, path);
  }
  if (import_command->parsed()) {
    return import_store(store, path, quiet);
  }
  if (watch_command->parsed()) {
    return watch(store, from);
  }
  return copy(store, target, quiet);
}

}  // namespace
}  // namespace service::tool

int main(int argc, char** argv) {
  try {
    const int status = service::tool::run(argc, argv);
    service::tool::finish_standard_output();
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "service-db: %s\n", error.what());
    return 1;
  }
}
