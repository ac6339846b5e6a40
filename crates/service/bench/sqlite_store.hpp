// Hand-written SQLite stores, for comparison. In memory: the first migration's schema plus the
// items' image_hint and is_active columns, prepared statements inside one transaction that is
// never committed. On a file: the bare loop, one statement per write in autocommit mode (one
// transaction each), WAL and synchronous NORMAL (or FULL), on a file that already holds the
// durable store's schema, waiting for another connection's lock as the durable store does. Either
// way the versioned upsert is INSERT … ON CONFLICT DO UPDATE … WHERE version = ?, the aggregate is
// indexed queries, lists of text are kept newline-joined, and the recipient fields the first schema
// has no column for are not kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository.hpp"
#include "db/sqlite/sqlite_open.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"

namespace service::bench {

class SqliteStore {
 public:
  // In memory, inside one open transaction.
  SqliteStore();
  // The bare loop on `file`, which must hold the durable store's schema.
  explicit SqliteStore(const std::filesystem::path& file,
                       db::Synchronous synchronous = db::Synchronous::kNormal);

  db::UpsertOutcome upsert_recipient(const db::Recipient& record, std::int64_t expected_version);
  db::UpsertOutcome upsert_package(const db::Package& record, std::int64_t expected_version);
  db::UpsertOutcome upsert_item(const db::Item& record, std::int64_t expected_version);
  bool deactivate_item(std::string_view item_id);
  std::optional<db::Item> load_item(std::string_view item_id);
  std::vector<db::Item> load_all_active_items();
  std::optional<db::RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id);

 private:
  SqliteStore(db::sqlite::Connection connection, std::string_view setup);

  std::unique_ptr<db::sqlite::BusyWait> busy_wait_ = std::make_unique<db::sqlite::BusyWait>();
  db::sqlite::Connection connection_;
  db::sqlite::Statement upsert_recipient_;
  db::sqlite::Statement recipient_version_;
  db::sqlite::Statement upsert_package_;
  db::sqlite::Statement package_version_;
  db::sqlite::Statement upsert_item_;
  db::sqlite::Statement item_version_;
  db::sqlite::Statement deactivate_item_;
  db::sqlite::Statement load_item_;
  db::sqlite::Statement load_active_items_;
  db::sqlite::Statement load_recipient_;
  db::sqlite::Statement load_packages_of_;
  db::sqlite::Statement load_active_items_of_;
};

}  // namespace service::bench
