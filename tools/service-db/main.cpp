// service-db: looks inside, checks, exports, imports and copies the stores of the data layer, a
// SQLite file or a PostgreSQL database, through the library alone (the stores' own reads, and the
// restore layer of db/internal/restore.hpp for what the store's operations do not do).
//
// STORE is a PostgreSQL connection string when libpq would read it as one (it begins with
// postgresql:// or postgres://, or holds an '='), and the path of a SQLite file otherwise.
//
// Export format (JSON Lines): one record a line, each line ended by a newline; recipients, then
// packages, then items, each by the bytes of its id, so that two exports of equal stores are equal
// byte for byte. Each line is a JSON object whose members are "kind", "version" and every field
// of the record, as record_json.hpp describes. Import takes exactly this format and this order
// (a duplicate id is two equal neighbours); it checks the whole input before it writes anything.
//
// Exit status: 0 done (check: sound), 1 refused or failed (check: findings), 2 wrong arguments.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "db/internal/postgres_restore.hpp"
#include "db/internal/restore.hpp"
#include "db/internal/sqlite_restore.hpp"
#include "db/postgres_repository.hpp"
#include "db/sqlite_repository.hpp"
#include "import_input.hpp"
#include "progress.hpp"
#include "record_json.hpp"

namespace service::tool {
namespace {

using db::AnyRecord;
using db::OpenFor;
using db::Restorer;

bool is_connection_string(std::string_view store) {
  return store.starts_with("postgresql://") || store.starts_with("postgres://") ||
         store.find('=') != std::string_view::npos;
}

std::unique_ptr<Restorer> open_restorer(const std::string& store, OpenFor purpose) {
  if (is_connection_string(store)) {
    return db::open_postgres_restorer(store, purpose);
  }
  if (purpose == OpenFor::kReading && !std::filesystem::exists(store)) {
    throw Refused("cannot open " + store + ": no such file");
  }
  return db::open_sqlite_restorer(store, purpose);
}

// Writes text to a FILE, failing loudly.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    if (path.empty()) {
      file_ = stdout;
    } else {
      file_ = std::fopen(path.c_str(), "wb");
      if (file_ == nullptr) {
        throw Refused("cannot write " + path + ": " + std::strerror(errno));
      }
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (file_ != stdout && file_ != nullptr) {
      std::fclose(file_);
      std::remove(path_.c_str());  // not closed by close(): the output is incomplete
    }
  }
  void write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      fail();
    }
  }
  void close() {
    if (file_ == stdout) {
      if (std::fflush(stdout) != 0) {
        fail();
      }
      return;
    }
    FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) {
      std::remove(path_.c_str());
      throw Refused("cannot write " + path_ + ": " + std::strerror(errno));
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw Refused("cannot write " + (path_.empty() ? std::string("standard output") : path_) +
                  ": " + std::strerror(errno));
  }
  std::string path_;
  FILE* file_ = nullptr;
};

void print_line(const AnyRecord& record) {
  std::string line;
  append_line(record, line);
  line += '\n';
  std::fputs(line.c_str(), stdout);  // a record's line holds no NUL byte: JSON escapes it
}

std::string describe(const AnyRecord& record) {
  return std::string(db::kind_name(record)) + " " + db::json_quoted(db::id_of(record));
}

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
  if (std::fflush(stdout) != 0) {
    throw Refused(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  return 0;
}

int get(const std::string& store, const std::string& what, const std::string& id) {
  const std::string name = open_restorer(store, OpenFor::kReading)->name();
  if (is_connection_string(store)) {
    return get_from(db::PostgresRepository(store), name, what, id);
  }
  return get_from(db::SqliteRepository(store), name, what, id);
}

// ---- check ----------------------------------------------------------------------------------

int check(const std::string& store) {
  const std::unique_ptr<Restorer> restorer = open_restorer(store, OpenFor::kReading);
  std::int64_t findings = 0;
  const auto finding = [&findings](const std::string& line) {
    std::printf("%s\n", line.c_str());
    ++findings;
  };
  const std::span<const db::Migration> known = restorer->known_migrations();
  const std::vector<db::AppliedMigration> applied = restorer->applied_migrations();
  for (const db::AppliedMigration& row : applied) {
    const auto same = std::ranges::find(known, row.number, &db::Migration::number);
    if (same == known.end()) {
      finding("migration " + std::to_string(row.number) +
              " is recorded but this build does not know it");
    } else if (same->sql != row.sql) {
      finding("migration " + std::to_string(row.number) +
              ": the recorded text differs from this build's (" + std::to_string(row.sql.size()) +
              " bytes recorded, " + std::to_string(same->sql.size()) + " expected)");
    }
  }
  for (const db::Migration& migration : known) {
    if (std::ranges::find(applied, migration.number, &db::AppliedMigration::number) ==
        applied.end()) {
      finding("migration " + std::to_string(migration.number) +
              " is not applied (service-db migrate applies it)");
    }
  }
  try {
    restorer->dump(
        [](const AnyRecord&) {},
        [&finding](std::string_view table, const std::string& id, const std::string& what) {
          finding(std::string(table) + " row " + db::json_quoted(id) + ": " + what);
        });
  } catch (const db::StorageError& error) {
    finding(std::string("reading the records: ") + error.what());
  }
  try {
    restorer->inspect(finding);
  } catch (const db::StorageError& error) {
    finding(std::string("checking the links: ") + error.what());
  }
  if (std::fflush(stdout) != 0) {
    throw Refused(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  return findings == 0 ? 0 : 1;
}

// ---- migrate --------------------------------------------------------------------------------

int migrate(const std::string& store, bool dry_run) {
  std::vector<db::AppliedMigration> applied;
  std::span<const db::Migration> known = db::SQLITE_MIGRATIONS;
  std::string name = store;
  if (is_connection_string(store) || std::filesystem::exists(store)) {
    const std::unique_ptr<Restorer> restorer = open_restorer(store, OpenFor::kReading);
    applied = restorer->applied_migrations();
    known = restorer->known_migrations();
    name = restorer->name();
  }
  db::check_applied(known, applied, name);
  std::vector<std::int64_t> pending;
  for (const db::Migration& migration : known) {
    if (std::ranges::find(applied, migration.number, &db::AppliedMigration::number) ==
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
  const std::vector<db::AppliedMigration> now = migrated->applied_migrations();
  for (const std::int64_t number : pending) {
    if (std::ranges::find(now, number, &db::AppliedMigration::number) != now.end()) {
      std::printf("applied migration %lld to %s\n", static_cast<long long>(number),
                  migrated->name().c_str());
    }
  }
  return 0;
}

// ---- export ---------------------------------------------------------------------------------

int export_store(const std::string& store, const std::string& path) {
  const std::unique_ptr<Restorer> restorer = open_restorer(store, OpenFor::kReading);
  Output output(path);
  std::string chunk;
  restorer->dump([&](const AnyRecord& record) {
    try {
      append_line(record, chunk);
    } catch (const std::invalid_argument& error) {
      throw Refused("export of " + restorer->name() + ": the " + describe(record) + ": " +
                    error.what());
    }
    chunk += '\n';
    if (chunk.size() >= (std::size_t{1} << 16)) {
      output.write(chunk);
      chunk.clear();
    }
  });
  output.write(chunk);
  output.close();
  return 0;
}

// ---- import ---------------------------------------------------------------------------------

int import_store(const std::string& store, const std::string& path, bool quiet) {
  ImportInput input(path);
  const std::unique_ptr<Restorer> target = open_restorer(store, OpenFor::kWriting);
  const std::int64_t total = input.check(*target);
  Progress progress(total, quiet);
  try {
    const std::unique_ptr<db::RecordLoad> load = target->begin_load();
    input.each_record([&](const AnyRecord& record) {
      load->add(record);
      progress.advance();
    });
    load->commit();
  } catch (const db::AlreadyStored& error) {
    const std::string where = error.position().has_value()
                                  ? "line " + std::to_string(*error.position() + 1) + ": "
                                  : std::string();
    throw Refused("import: " + where + error.what() + "; nothing written");
  } catch (const db::StorageError& error) {
    throw Refused("import into " + target->name() + ": " + error.what() + "; nothing written");
  }
  progress.finish();
  std::printf("imported %lld records into %s\n", static_cast<long long>(total),
              target->name().c_str());
  return 0;
}

// ---- copy -----------------------------------------------------------------------------------

int copy(const std::string& source_store, const std::string& target_store, bool quiet) {
  const std::unique_ptr<Restorer> source = open_restorer(source_store, OpenFor::kReading);
  const std::unique_ptr<Restorer> target = open_restorer(target_store, OpenFor::kWriting);
  Progress progress(source->count(), quiet);
  std::int64_t copied = 0;
  try {
    const std::unique_ptr<db::RecordLoad> load = target->begin_load();
    source->dump([&](const AnyRecord& record) {
      try {
        target->check_texts(record);
      } catch (const std::invalid_argument& error) {
        throw Refused("copy into " + target->name() + ": " + describe(record) + ": " +
                      error.what() + "; nothing written");
      }
      load->add(record);
      ++copied;
      progress.advance();
    });
    load->commit();
  } catch (const db::AlreadyStored& error) {
    const std::string where = error.position().has_value()
                                  ? "record " + std::to_string(*error.position() + 1) + ": "
                                  : std::string();
    throw Refused("copy: " + where + error.what() + "; nothing written");
  }
  progress.finish();
  std::printf("copied %lld records from %s to %s\n", static_cast<long long>(copied),
              source->name().c_str(), target->name().c_str());
  return 0;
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
      "key=value pairs).",
      "service-db"};
  app.require_subcommand(1);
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
      "check", "Checks the migrations, every row and every link; exit status 1 with findings");
  check_command->add_option("STORE", store, "The store")->required();

  CLI::App* migrate_command =
      app.add_subcommand("migrate", "Brings the schema up to date and prints what was applied");
  migrate_command->add_option("STORE", store, "The store")->required();
  migrate_command->add_flag("--dry-run", dry_run, "Prints what would be applied, applying nothing");

  CLI::App* export_command =
      app.add_subcommand("export", "Writes every record as JSON Lines, in kind and then id order");
  export_command->add_option("STORE", store, "The store")->required();
  export_command->add_option("-o,--output", path, "The file to write (standard output if none)");

  CLI::App* import_command = app.add_subcommand(
      "import", "Writes an export into a store at its versions: all of it or, on any fault, none");
  import_command->add_option("STORE", store, "The store")->required();
  import_command->add_option("FILE", path, "The export to read (standard input if none, or -)");
  import_command->add_flag("-q,--quiet", quiet, "No progress bar");

  CLI::App* copy_command = app.add_subcommand(
      "copy", "Copies every record of SRC into DST at its version, in one transaction");
  copy_command->add_option("SRC", store, "The store read")->required();
  copy_command->add_option("DST", target, "The store written")->required();
  copy_command->add_flag("-q,--quiet", quiet, "No progress bar");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }

  if (get_command->parsed()) {
    const std::string what = get_item->parsed()        ? "item"
                             : get_aggregate->parsed() ? "aggregate"
                                                       : "active-items";
    return get(store, what, id);
  }
  if (check_command->parsed()) {
    return check(store);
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
  return copy(store, target, quiet);
}

}  // namespace
}  // namespace service::tool

int main(int argc, char** argv) {
  try {
    return service::tool::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "service-db: %s\n", error.what());
    return 1;
  }
}
