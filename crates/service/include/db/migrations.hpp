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

// The third migration, PostgreSQL's alone: what each write wrote, under a token of that write, so
// that a write whose commit was sent but whose answer was lost is found out exactly after
// reconnecting (db/postgres_repository.hpp). Each write that changed a record keeps one row per
// such entry (its position in the write, and the version it gave) in the write's transaction; the
// next write through the same connection removes them. SQLite needs none: its commits cannot lose
// their answer.
inline constexpr std::string_view POSTGRES_MIGRATION_0003 =
    "CREATE TABLE write_outcomes (\n"
    "  token UUID NOT NULL,\n"
    "  entry INTEGER NOT NULL,\n"
    "  new_version BIGINT NOT NULL,\n"
    "  PRIMARY KEY (token, entry)\n"
    ");\n";

struct Migration {
  std::int64_t number = 0;
  std::string_view sql;
};

// The migrations of SQLite's dialect, in the order they are applied.
inline constexpr std::array<Migration, 2> SQLITE_MIGRATIONS{{
    {.number = 1, .sql = MIGRATION_0001},
    {.number = 2, .sql = MIGRATION_0002},
}};

// The migrations of PostgreSQL's dialect, in the order they are applied.
inline constexpr std::array<Migration, 3> POSTGRES_MIGRATIONS{{
    {.number = 1, .sql = MIGRATION_0001},
    {.number = 2, .sql = POSTGRES_MIGRATION_0002},
    {.number = 3, .sql = POSTGRES_MIGRATION_0003},
}};

}  // namespace service::db
