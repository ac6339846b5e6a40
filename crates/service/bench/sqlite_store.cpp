// The SQLite store of the benchmark.
#include "sqlite_store.hpp"

#include <stdexcept>
#include <utility>

namespace service::bench {
namespace {

using db::Conflict;
using db::Item;
using db::Package;
using db::Recipient;
using db::RecipientAggregate;
using db::Updated;
using db::UpsertOutcome;
using db::sqlite::Statement;

// Packs a list into one text column, so {"a", "b"} becomes "a\nb" and an empty list becomes "". An
// element must not contain a newline itself, because split() cuts at each one.
std::string join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) {
      joined += '\n';
    }
    joined += text;
  }
  return joined;
}

// Undoes join(). An empty text skips the loop and gives an empty list rather than one empty
// element.
std::vector<std::string> split(const std::string& joined) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (start < joined.size()) {
    // After the last separator find() gives npos, which min() turns into the text's size. For
    // "a\nb" the ends are 1 and 3, and start then becomes 4, past the size, which stops the loop.
    const std::size_t end = std::min(joined.find('\n', start), joined.size());
    texts.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return texts;
}

// item_from() reads these columns by position, so their order here and its indexes 0 to 6 must
// change together. The three item queries share the list for that reason.
constexpr std::string_view kItemColumns =
    "item_id, package_id, display_name, shopify_product_id, image_hint, is_active, version";

// Builds an item from the statement's current row, so step() must just have returned true and
// reset() must not have run yet. A NULL product leaves shopify_product_id at its default value.
Item item_from(const Statement& row) {
  Item item;
  item.item_id = row.text(0);
  item.package_id = row.text(1);
  item.display_name = row.text(2);
  if (std::optional<std::string> product = row.optional_text(3)) {
    item.shopify_product_id = db::Mapped{.product_id = std::move(*product)};
  }
  item.image_hint = row.optional_text(4);
  item.is_active = row.integer(5) != 0;
  item.version = row.integer(6);
  return item;
}

// The outcome of a versioned upsert whose RETURNING gave no row: a conflict with what is stored.
UpsertOutcome conflict(Statement& stored_version, std::string_view id,
                       std::int64_t expected_version) {
  stored_version.bind(1, id);
  // The upsert inserts when the id is absent, so getting no row from it implies that a record with
  // this id exists. Finding none here breaks that reasoning and is reported as a logic error, not
  // as a conflict.
  if (!stored_version.step()) {
    throw std::logic_error("an upsert that wrote nothing found no stored record");
  }
  // The version is read before the reset, which gives up the current row.
  const std::int64_t actual = stored_version.integer(0);
  stored_version.reset();
  return Conflict{.expected = expected_version, .actual = actual};
}

// The upsert runs to its end: only a statement that finishes lets SQLite run its automatic
// checkpoint, without which a file's write-ahead log grows without bound.
UpsertOutcome finish_upsert(Statement& upsert, Statement& stored_version, std::string_view id,
                            std::int64_t expected_version) {
  // A row comes back when the record was inserted or its version matched. With version 3 stored,
  // expecting 3 gives Updated with 4, while expecting 2 gives no row and ends as a Conflict of
  // expected 2 and actual 3.
  if (upsert.step()) {
    // The version has to be copied out first, because run() moves the statement past this row.
    const std::int64_t version = upsert.integer(0);
    upsert.run();
    upsert.reset();
    return Updated{.new_version = version};
  }
  upsert.reset();
  return conflict(stored_version, id, expected_version);
}

// Runs the setup text and passes the connection on, so that it can sit in the initialiser of
// connection_. The tables and columns must be in place before the statements initialised after it
// are prepared.
db::sqlite::Connection set_up(db::sqlite::Connection connection, std::string_view setup) {
  connection.execute(setup);
  return connection;
}

}  // namespace

// The trailing BEGIN leaves a transaction open, so each later statement joins it instead of
// committing by itself. is_active needs its default because SQLite refuses to add a NOT NULL
// column without a non-null one. The concatenated setup text is a temporary that lives until the
// delegated constructor returns, long enough for the view passed to it.
SqliteStore::SqliteStore()
    : SqliteStore(db::sqlite::Connection(":memory:", SQLITE_OPEN_READWRITE),
                  std::string(db::MIGRATION_0001) +
                      "ALTER TABLE items ADD COLUMN image_hint TEXT NULL;"
                      "ALTER TABLE items ADD COLUMN is_active INTEGER NOT NULL DEFAULT 1;"
                      "BEGIN") {}

SqliteStore::SqliteStore(const std::filesystem::path& file, db::Synchronous synchronous)
    : SqliteStore(db::sqlite::Connection(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX),
                  synchronous == db::Synchronous::kFull
                      ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"
                      : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL") {
  busy_wait_->timeout = std::chrono::milliseconds(5000);
  // SQLite keeps the raw pointer to the wait state and hands it to retry() when a lock is busy.
  // The state is therefore on the heap, where its address survives a move of the store, and is
  // declared before connection_, so that it is destroyed after it.
  if (sqlite3_busy_handler(connection_.get(), db::sqlite::BusyWait::retry, busy_wait_.get()) !=
      SQLITE_OK) {
    throw std::runtime_error("setting the busy handler failed");
  }
}

// Members are initialised in the order of their declaration, so connection_ must stay declared
// ahead of the statements prepared on it; they are also destroyed before it. In each upsert the
// WHERE guards only the update branch: a new id is inserted at version 1 whatever version was
// expected, and a stored one is replaced only if its version matches.
SqliteStore::SqliteStore(db::sqlite::Connection connection, std::string_view setup)
    : connection_(set_up(std::move(connection), setup)),
      upsert_recipient_(connection_.get(),
                        "INSERT INTO recipients (recipient_id, github_item_id, "
                        "shopify_customer_id, discord_username, discord_user_id, "
                        "unresolved_fields, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1) "
                        "ON CONFLICT (recipient_id) DO UPDATE SET "
                        "github_item_id = excluded.github_item_id, "
                        "shopify_customer_id = excluded.shopify_customer_id, "
                        "discord_username = excluded.discord_username, "
                        "discord_user_id = excluded.discord_user_id, "
                        "unresolved_fields = excluded.unresolved_fields, "
                        "version = recipients.version + 1 "
                        "WHERE recipients.version = ?7 RETURNING version"),
      recipient_version_(connection_.get(),
                         "SELECT version FROM recipients WHERE recipient_id = ?1"),
      upsert_package_(connection_.get(),
                      "INSERT INTO packages (package_id, recipient_id, shipment_status, "
                      "latest_note, unresolved_fields, version) VALUES (?1, ?2, ?3, ?4, ?5, 1) "
                      "ON CONFLICT (package_id) DO UPDATE SET "
                      "recipient_id = excluded.recipient_id, "
                      "shipment_status = excluded.shipment_status, "
                      "latest_note = excluded.latest_note, "
                      "unresolved_fields = excluded.unresolved_fields, "
                      "version = packages.version + 1 "
                      "WHERE packages.version = ?6 RETURNING version"),
      package_version_(connection_.get(), "SELECT version FROM packages WHERE package_id = ?1"),
      upsert_item_(connection_.get(),
                   "INSERT INTO items (item_id, package_id, display_name, ownership_mode, "
                   "shopify_product_id, image_hint, is_active, version) "
                   "VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, 1) "
                   "ON CONFLICT (item_id) DO UPDATE SET "
                   "package_id = excluded.package_id, display_name = excluded.display_name, "
                   "shopify_product_id = excluded.shopify_product_id, "
                   "image_hint = excluded.image_hint, is_active = excluded.is_active, "
                   "version = items.version + 1 "
                   "WHERE items.version = ?7 RETURNING version"),
      item_version_(connection_.get(), "SELECT version FROM items WHERE item_id = ?1"),
      deactivate_item_(connection_.get(), "UPDATE items SET is_active = 0 WHERE item_id = ?1"),
      load_item_(connection_.get(),
                 "SELECT " + std::string(kItemColumns) + " FROM items WHERE item_id = ?1"),
      load_active_items_(connection_.get(),
                         "SELECT " + std::string(kItemColumns) + " FROM items WHERE is_active = 1"),
      load_recipient_(connection_.get(),
                      "SELECT recipient_id, github_item_id, shopify_customer_id, "
                      "discord_username, discord_user_id, unresolved_fields, version "
                      "FROM recipients WHERE recipient_id = ?1"),
      load_packages_of_(connection_.get(),
                        "SELECT package_id, recipient_id, shipment_status, latest_note, "
                        "unresolved_fields, version FROM packages WHERE recipient_id = ?1"),
      load_active_items_of_(connection_.get(),
                            "SELECT " + std::string(kItemColumns) +
                                " FROM items WHERE package_id = ?1 AND is_active = 1") {}

// The record's own version is not bound, since the SQL derives the new one from the stored row.
// Parameter 7 appears only in the WHERE clause, as the version to match.
UpsertOutcome SqliteStore::upsert_recipient(const Recipient& record,
                                            std::int64_t expected_version) {
  const std::string unresolved = join(record.unresolved_fields);
  upsert_recipient_.bind(1, std::string_view(record.recipient_id));
  upsert_recipient_.bind(2, record.github_item_id);
  upsert_recipient_.bind(3, record.shopify_customer_id);
  upsert_recipient_.bind(4, record.discord_username);
  upsert_recipient_.bind(5, record.discord_user_id);
  upsert_recipient_.bind(6, std::string_view(unresolved));
  upsert_recipient_.bind(7, expected_version);
  return finish_upsert(upsert_recipient_, recipient_version_, record.recipient_id,
                       expected_version);
}

// Packages have one value column fewer than recipients, so the expected version is parameter 6
// here. The version query passed along must read the same table as the upsert, or a conflict would
// report another record's version.
UpsertOutcome SqliteStore::upsert_package(const Package& record, std::int64_t expected_version) {
  const std::string unresolved = join(record.unresolved_fields);
  upsert_package_.bind(1, std::string_view(record.package_id));
  upsert_package_.bind(2, std::string_view(record.recipient_id));
  upsert_package_.bind(3, record.shipment_status);
  upsert_package_.bind(4, record.latest_note);
  upsert_package_.bind(5, std::string_view(unresolved));
  upsert_package_.bind(6, expected_version);
  return finish_upsert(upsert_package_, package_version_, record.package_id, expected_version);
}

// Parameters 4 to 6 follow the VALUES list, where ownership_mode is a literal empty text and takes
// no number. The update branch leaves that column alone.
UpsertOutcome SqliteStore::upsert_item(const Item& record, std::int64_t expected_version) {
  upsert_item_.bind(1, std::string_view(record.item_id));
  upsert_item_.bind(2, std::string_view(record.package_id));
  upsert_item_.bind(3, std::string_view(record.display_name));
  if (const auto* mapped = std::get_if<db::Mapped>(&record.shopify_product_id)) {
    upsert_item_.bind(4, std::string_view(mapped->product_id));
  } else {
    upsert_item_.bind(4, std::optional<std::string>());
  }
  upsert_item_.bind(5, record.image_hint);
  // Stored as exactly 1 or 0, because the queries for active items compare with 1.
  upsert_item_.bind(6, std::int64_t{record.is_active ? 1 : 0});
  upsert_item_.bind(7, expected_version);
  return finish_upsert(upsert_item_, item_version_, record.item_id, expected_version);
}

// Tells whether the id exists, not whether the flag changed: SQLite counts each row the UPDATE
// matches, so an item that is already inactive still gives true. The version stays as it was, so
// an upsert expecting it still matches.
bool SqliteStore::deactivate_item(std::string_view item_id) {
  deactivate_item_.bind(1, item_id);
  deactivate_item_.step();
  deactivate_item_.reset();
  return sqlite3_changes(connection_.get()) > 0;
}

// Finds inactive items too, as its query has no is_active condition.
std::optional<Item> SqliteStore::load_item(std::string_view item_id) {
  load_item_.bind(1, item_id);
  std::optional<Item> item;
  if (load_item_.step()) {
    item = item_from(load_item_);
  }
  // Needed whether or not a row was found: SQLite rejects a bind on a statement that has been
  // stepped and not reset since.
  load_item_.reset();
  return item;
}

// The query has no ORDER BY, so callers must not rely on the order of the items.
std::vector<Item> SqliteStore::load_all_active_items() {
  std::vector<Item> items;
  while (load_active_items_.step()) {
    items.push_back(item_from(load_active_items_));
  }
  load_active_items_.reset();
  return items;
}

// Goes down three levels with one statement for each: the recipient, its packages, then the active
// items of each package. An unknown recipient gives nullopt, while a known one without packages
// gives an aggregate with empty lists.
std::optional<RecipientAggregate> SqliteStore::load_recipient_aggregate(
    std::string_view recipient_id) {
  load_recipient_.bind(1, recipient_id);
  if (!load_recipient_.step()) {
    load_recipient_.reset();
    return std::nullopt;
  }
  RecipientAggregate aggregate;
  Recipient& recipient = aggregate.recipient;
  recipient.recipient_id = load_recipient_.text(0);
  recipient.github_item_id = load_recipient_.optional_text(1);
  recipient.shopify_customer_id = load_recipient_.optional_text(2);
  recipient.discord_username = load_recipient_.optional_text(3);
  recipient.discord_user_id = load_recipient_.optional_text(4);
  recipient.unresolved_fields = split(load_recipient_.text(5));
  recipient.version = load_recipient_.integer(6);
  load_recipient_.reset();

  load_packages_of_.bind(1, recipient_id);
  while (load_packages_of_.step()) {
    // The reference is good only for this pass, since the next emplace_back() may move the
    // packages.
    Package& package = aggregate.packages.emplace_back();
    package.package_id = load_packages_of_.text(0);
    package.recipient_id = load_packages_of_.text(1);
    package.shipment_status = load_packages_of_.optional_text(2);
    package.latest_note = load_packages_of_.optional_text(3);
    package.unresolved_fields = split(load_packages_of_.text(4));
    package.version = load_packages_of_.integer(5);
  }
  load_packages_of_.reset();

  // Items go into one flat list, grouped in the order of the packages, and package_id tells which
  // package an item belongs to. A package without active items adds nothing.
  for (const Package& package : aggregate.packages) {
    load_active_items_of_.bind(1, std::string_view(package.package_id));
    while (load_active_items_of_.step()) {
      aggregate.items.push_back(item_from(load_active_items_of_));
    }
    load_active_items_of_.reset();
  }
  return aggregate;
}

}  // namespace service::bench
