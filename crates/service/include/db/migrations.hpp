// The schema migrations of the durable stores, in the order they are applied, each in the dialect
// of its engine. A database records every migration applied to it, with its exact text, in the
// table schema_migrations; a store brings the schema up to date when it opens and refuses a
// database whose record it cannot trust (db/sqlite_repository.hpp, db/postgres_repository.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::db {

// The SQL of the first schema migration (SQLite's dialect): the tables recipients, packages and
// items and the indexes idx_packages_recipient_id and idx_items_package_id, every statement IF NOT
// EXISTS. 928 bytes in 31 lines, each ended by CR LF. An applied migration is never edited: tools
// that record applied migrations compare checksums of this exact text.
inline constexpr std::string_view MIGRATION_0001 =
    "CREATE TABLE IF NOT EXISTS recipients (\r\n"
    "  recipient_id TEXT PRIMARY KEY,\r\n"
    "  github_item_id TEXT NULL,\r\n"
    "  shopify_customer_id TEXT NULL,\r\n"
    "  discord_username TEXT NULL,\r\n"
    "  discord_user_id TEXT NULL,\r\n"
    "  unresolved_fields TEXT NOT NULL DEFAULT '',\r\n"
    "  version INTEGER NOT NULL DEFAULT 1\r\n"
    ");\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS packages (\r\n"
    "  package_id TEXT PRIMARY KEY,\r\n"
    "  recipient_id TEXT NOT NULL,\r\n"
    "  shipment_status TEXT NULL,\r\n"
    "  latest_note TEXT NULL,\r\n"
    "  unresolved_fields TEXT NOT NULL DEFAULT '',\r\n"
    "  version INTEGER NOT NULL DEFAULT 1\r\n"
    ");\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS items (\r\n"
    "  item_id TEXT PRIMARY KEY,\r\n"
    "  package_id TEXT NOT NULL,\r\n"
    "  display_name TEXT NOT NULL,\r\n"
    "  ownership_mode TEXT NOT NULL,\r\n"
    "  shopify_product_id TEXT NULL,\r\n"
    "  version INTEGER NOT NULL DEFAULT 1\r\n"
    ");\r\n"
    "\r\n"
    "CREATE INDEX IF NOT EXISTS idx_packages_recipient_id ON packages(recipient_id);\r\n"
    "CREATE INDEX IF NOT EXISTS idx_items_package_id ON items(package_id);\r\n"
    "\r\n";

// The second migration, in SQLite's dialect: the columns the records hold and the first schema
// lacks. The recipients' other fields (FlaggedText as a 0/1 flag beside its text, the two extra
// lists as JSON arrays), and the items' image_hint and is_active (0 or 1; rows from before it
// are active). An applied migration is never edited; a change of schema is a new migration.
inline constexpr std::string_view MIGRATION_0002 =
    "ALTER TABLE recipients ADD COLUMN extra_text_1 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_flagged_text_flag INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE recipients ADD COLUMN extra_flagged_text TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_2 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_3 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_4 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_text_5 TEXT NULL;\n"
    "ALTER TABLE recipients ADD COLUMN extra_list_1 TEXT NOT NULL DEFAULT '[]';\n"
    "ALTER TABLE recipients ADD COLUMN extra_list_2 TEXT NOT NULL DEFAULT '[]';\n"
    "ALTER TABLE items ADD COLUMN image_hint TEXT NULL;\n"
    "ALTER TABLE items ADD COLUMN is_active INTEGER NOT NULL DEFAULT 1;\n";

// The second migration in PostgreSQL's dialect: MIGRATION_0002's columns, and then 64-bit
// versions. The first schema's `version INTEGER` is 64-bit in SQLite but 32-bit in PostgreSQL,
// which would overflow at 2,147,483,647; SQLite has no ALTER COLUMN, so the dialects need two
// texts and two lists of migrations. A migration's number names the same change of schema in
// both dialects.
inline constexpr std::string_view POSTGRES_VERSIONS_64_BIT =
    "ALTER TABLE recipients ALTER COLUMN version TYPE BIGINT;\n"
    "ALTER TABLE packages ALTER COLUMN version TYPE BIGINT;\n"
    "ALTER TABLE items ALTER COLUMN version TYPE BIGINT;\n";

namespace detail {

// The concatenation of string constants as a constant, so that one dialect's text can extend
// another's without a second copy of it.
template <const std::string_view&... Parts>
struct Concatenated {
  static constexpr auto kChars = [] {
    std::array<char, (Parts.size() + ...)> chars{};
    auto out = chars.begin();
    ((out = std::ranges::copy(Parts, out).out), ...);
    return chars;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

}  // namespace detail

inline constexpr std::string_view POSTGRES_MIGRATION_0002 =
    detail::Concatenated<MIGRATION_0002, POSTGRES_VERSIONS_64_BIT>::kText;

// The third migration, in SQLite's dialect: the change feed. `changes` holds the latest changes,
// one row per accepted write, keyed by its revision; `change_feed`'s one row holds how many
// changes the log keeps, none at first (the feed is off until a store sets a bound). Triggers on
// the three tables record each write in the transaction that makes it: an insert or a replacement
// raises the version, and an update that leaves it is a deactivation. SQLite runs one writer at a
// time, and a change's revision is one above the largest in the log, so the revisions follow the
// commits' order; the latest change is never dropped, so the log's largest revision is the feed's.
// Every 64th change drops the changes beyond the bound; reads treat those older than the bound as
// dropped already.
inline constexpr std::string_view MIGRATION_0003 =
    "CREATE TABLE changes (\n"
    "  revision INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  record_id TEXT NOT NULL,\n"
    "  version INTEGER NOT NULL,\n"
    "  deactivated INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE change_feed (\n"
    "  only_row INTEGER PRIMARY KEY CHECK (only_row = 1),\n"
    "  kept INTEGER NOT NULL\n"
    ");\n"
    "INSERT INTO change_feed (only_row, kept) VALUES (1, 0);\n"
    "CREATE TRIGGER recipients_inserted AFTER INSERT ON recipients BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('recipient', NEW.recipient_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER recipients_updated AFTER UPDATE ON recipients BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('recipient', NEW.recipient_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER packages_inserted AFTER INSERT ON packages BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('package', NEW.package_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER packages_updated AFTER UPDATE ON packages BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('package', NEW.package_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER items_inserted AFTER INSERT ON items BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('item', NEW.item_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER items_updated AFTER UPDATE ON items BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('item', NEW.item_id, NEW.version, NEW.version = OLD.version);\n"
    "END;\n"
    "CREATE TRIGGER changes_trimmed AFTER INSERT ON changes WHEN NEW.revision % 64 = 0 BEGIN\n"
    "  DELETE FROM changes\n"
    "    WHERE revision <= NEW.revision - max((SELECT kept FROM change_feed), 1);\n"
    "END;\n";

// The third migration in PostgreSQL's dialect: the same two tables, and one trigger function
// that each table's triggers run. The triggers are deferred to the commit, after every lock on a
// record the transaction takes: the first takes the lock of change_feed's row, which it holds
// until the commit ends, and numbers the transaction's changes from the largest revision then in
// the log (a number from a sequence could commit after a later one); the transaction's last
// revision is kept in a setting local to it. So revisions follow the commits' order, and no lock
// on a record is awaited while the lock is held. Its cost: the commits of writes on one database
// take turns, from their first change to the end of the commit. Each such transaction notifies
// the channel "<schema>.changes", a wake-up for waiting readers. The function runs with its
// owner's rights, in the schema it was made in: a role that writes the records needs no right to
// write the log.
inline constexpr std::string_view POSTGRES_MIGRATION_0003 =
    "CREATE TABLE changes (\n"
    "  revision BIGINT PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  record_id TEXT NOT NULL,\n"
    "  version BIGINT NOT NULL,\n"
    "  deactivated INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE change_feed (\n"
    "  only_row INTEGER PRIMARY KEY CHECK (only_row = 1),\n"
    "  kept BIGINT NOT NULL\n"
    ");\n"
    "INSERT INTO change_feed (only_row, kept) VALUES (1, 0);\n"
    "CREATE FUNCTION record_change() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER\n"
    "  SET search_path FROM CURRENT AS $$\n"
    "DECLARE\n"
    "  last TEXT := current_setting('service_db.last_revision', true);\n"
    "  next_revision BIGINT;\n"
    "  changed_id TEXT;\n"
    "BEGIN\n"
    "  IF last IS NULL OR last = '' THEN\n"
    "    PERFORM 1 FROM change_feed FOR UPDATE;\n"
    "    SELECT coalesce(max(revision), 0) + 1 INTO next_revision FROM changes;\n"
    "    PERFORM pg_notify(TG_TABLE_SCHEMA || '.changes', '');\n"
    "  ELSE\n"
    "    next_revision := last::BIGINT + 1;\n"
    "  END IF;\n"
    "  PERFORM set_config('service_db.last_revision', next_revision::TEXT, true);\n"
    "  IF TG_TABLE_NAME = 'recipients' THEN\n"
    "    changed_id := NEW.recipient_id;\n"
    "  ELSIF TG_TABLE_NAME = 'packages' THEN\n"
    "    changed_id := NEW.package_id;\n"
    "  ELSE\n"
    "    changed_id := NEW.item_id;\n"
    "  END IF;\n"
    "  INSERT INTO changes (revision, kind, record_id, version, deactivated)\n"
    "    VALUES (next_revision, TG_ARGV[0], changed_id, NEW.version,\n"
    "            (TG_OP = 'UPDATE' AND NEW.version = OLD.version)::INTEGER);\n"
    "  IF next_revision % 64 = 0 THEN\n"
    "    DELETE FROM changes WHERE revision <= next_revision\n"
    "      - greatest((SELECT kept FROM change_feed), 1);\n"
    "  END IF;\n"
    "  RETURN NULL;\n"
    "END\n"
    "$$;\n"
    "CREATE CONSTRAINT TRIGGER recipients_changed AFTER INSERT OR UPDATE ON recipients\n"
    "  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION record_change('recipient');\n"
    "CREATE CONSTRAINT TRIGGER packages_changed AFTER INSERT OR UPDATE ON packages\n"
    "  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION record_change('package');\n"
    "CREATE CONSTRAINT TRIGGER items_changed AFTER INSERT OR UPDATE ON items\n"
    "  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION record_change('item');\n";

// The fourth migration, PostgreSQL's alone: what each write wrote, under a token of that write, so
// that a write whose commit was sent but whose answer was lost is found out exactly after
// reconnecting (db/postgres_repository.hpp). Each write that changed a record keeps one row per
// such entry (its position in the write, and the version it gave) in the write's transaction; the
// next write through the same connection removes them. SQLite needs none: its commits cannot lose
// their answer.
inline constexpr std::string_view POSTGRES_MIGRATION_0004 =
    "CREATE TABLE write_outcomes (\n"
    "  token UUID NOT NULL,\n"
    "  entry INTEGER NOT NULL,\n"
    "  new_version BIGINT NOT NULL,\n"
    "  PRIMARY KEY (token, entry)\n"
    ");\n";

// The fourth migration, in SQLite's dialect: the change feed costs nothing while it is off. The
// records' triggers are made again, each recording only when the feed keeps changes (change_feed's
// bound above 0), so that while it is off a write writes neither the log nor its counter and only
// reads the one-row change_feed. The revision then stands still. Switching the feed on or off
// (db/sqlite_repository.hpp) takes SQLite's one write lock, so every write commits wholly before
// the switch or wholly after it, and each one after it records its change.
inline constexpr std::string_view MIGRATION_0004 =
    "DROP TRIGGER recipients_inserted;\n"
    "DROP TRIGGER recipients_updated;\n"
    "DROP TRIGGER packages_inserted;\n"
    "DROP TRIGGER packages_updated;\n"
    "DROP TRIGGER items_inserted;\n"
    "DROP TRIGGER items_updated;\n"
    "CREATE TRIGGER recipients_inserted AFTER INSERT ON recipients\n"
    "  WHEN (SELECT kept FROM change_feed) > 0 BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('recipient', NEW.recipient_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER recipients_updated AFTER UPDATE ON recipients\n"
    "  WHEN (SELECT kept FROM change_feed) > 0 BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('recipient', NEW.recipient_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER packages_inserted AFTER INSERT ON packages\n"
    "  WHEN (SELECT kept FROM change_feed) > 0 BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('package', NEW.package_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER packages_updated AFTER UPDATE ON packages\n"
    "  WHEN (SELECT kept FROM change_feed) > 0 BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('package', NEW.package_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER items_inserted AFTER INSERT ON items\n"
    "  WHEN (SELECT kept FROM change_feed) > 0 BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('item', NEW.item_id, NEW.version, 0);\n"
    "END;\n"
    "CREATE TRIGGER items_updated AFTER UPDATE ON items\n"
    "  WHEN (SELECT kept FROM change_feed) > 0 BEGIN\n"
    "  INSERT INTO changes (kind, record_id, version, deactivated)\n"
    "    VALUES ('item', NEW.item_id, NEW.version, NEW.version = OLD.version);\n"
    "END;\n";

// The fifth migration, PostgreSQL's: the trigger function of the third records nothing while the
// feed is off (change_feed's bound is 0): it takes no lock, writes no log and sends no
// notification, so commits no longer take turns. Its first call in a transaction reads the bound
// afresh, at the commit; switching the feed on or off (db/postgres_repository.hpp) first waits
// for the writes under way to end and holds new ones until it commits, so that a write commits
// wholly before the switch or wholly after it, and each one after it records its change.
inline constexpr std::string_view POSTGRES_MIGRATION_0005 =
    "CREATE OR REPLACE FUNCTION record_change() RETURNS trigger LANGUAGE plpgsql\n"
    "  SECURITY DEFINER SET search_path FROM CURRENT AS $$\n"
    "DECLARE\n"
    "  last TEXT := current_setting('service_db.last_revision', true);\n"
    "  next_revision BIGINT;\n"
    "  changed_id TEXT;\n"
    "BEGIN\n"
    "  IF last IS NULL OR last = '' THEN\n"
    "    IF (SELECT kept FROM change_feed) = 0 THEN\n"
    "      RETURN NULL;\n"
    "    END IF;\n"
    "    PERFORM 1 FROM change_feed FOR UPDATE;\n"
    "    SELECT coalesce(max(revision), 0) + 1 INTO next_revision FROM changes;\n"
    "    PERFORM pg_notify(TG_TABLE_SCHEMA || '.changes', '');\n"
    "  ELSE\n"
    "    next_revision := last::BIGINT + 1;\n"
    "  END IF;\n"
    "  PERFORM set_config('service_db.last_revision', next_revision::TEXT, true);\n"
    "  IF TG_TABLE_NAME = 'recipients' THEN\n"
    "    changed_id := NEW.recipient_id;\n"
    "  ELSIF TG_TABLE_NAME = 'packages' THEN\n"
    "    changed_id := NEW.package_id;\n"
    "  ELSE\n"
    "    changed_id := NEW.item_id;\n"
    "  END IF;\n"
    "  INSERT INTO changes (revision, kind, record_id, version, deactivated)\n"
    "    VALUES (next_revision, TG_ARGV[0], changed_id, NEW.version,\n"
    "            (TG_OP = 'UPDATE' AND NEW.version = OLD.version)::INTEGER);\n"
    "  IF next_revision % 64 = 0 THEN\n"
    "    DELETE FROM changes WHERE revision <= next_revision\n"
    "      - greatest((SELECT kept FROM change_feed), 1);\n"
    "  END IF;\n"
    "  RETURN NULL;\n"
    "END\n"
    "$$;\n";

struct Migration {
  std::int64_t number = 0;
  std::string_view sql;
};

// The migrations of SQLite's dialect, in the order they are applied.
inline constexpr std::array<Migration, 4> SQLITE_MIGRATIONS{{
    {.number = 1, .sql = MIGRATION_0001},
    {.number = 2, .sql = MIGRATION_0002},
    {.number = 3, .sql = MIGRATION_0003},
    {.number = 4, .sql = MIGRATION_0004},
}};

// The migrations of PostgreSQL's dialect, in the order they are applied.
inline constexpr std::array<Migration, 5> POSTGRES_MIGRATIONS{{
    {.number = 1, .sql = MIGRATION_0001},
    {.number = 2, .sql = POSTGRES_MIGRATION_0002},
    {.number = 3, .sql = POSTGRES_MIGRATION_0003},
    {.number = 4, .sql = POSTGRES_MIGRATION_0004},
    {.number = 5, .sql = POSTGRES_MIGRATION_0005},
}};

}  // namespace service::db
