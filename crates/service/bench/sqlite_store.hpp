// The same store on SQLite in memory, for comparison: the first migration's schema plus the
// items' image_hint and is_active columns, prepared statements inside one transaction, the
// versioned upsert as INSERT ... ON CONFLICT DO UPDATE ... WHERE version = ?, and the aggregate as
// indexed queries. Lists of text are kept newline-joined in their TEXT columns; the recipient
// fields the schema has no column for are not kept.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository.hpp"

namespace service::bench {

// One prepared statement, reset after every use.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::string_view text);
  void bind(int index, const std::optional<std::string>& text);
  void bind(int index, std::int64_t value);
  // True while a row is there to read.
  bool step();
  void reset();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteStore {
 public:
  SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore();

  db::UpsertOutcome upsert_recipient(const db::Recipient& record, std::int64_t expected_version);
  db::UpsertOutcome upsert_package(const db::Package& record, std::int64_t expected_version);
  db::UpsertOutcome upsert_item(const db::Item& record, std::int64_t expected_version);
  bool deactivate_item(std::string_view item_id);
  std::optional<db::Item> load_item(std::string_view item_id);
  std::vector<db::Item> load_all_active_items();
  std::optional<db::RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id);

 private:
  static sqlite3* open();

  sqlite3* db_;
  Statement upsert_recipient_;
  Statement recipient_version_;
  Statement upsert_package_;
  Statement package_version_;
  Statement upsert_item_;
  Statement item_version_;
  Statement deactivate_item_;
  Statement load_item_;
  Statement load_active_items_;
  Statement load_recipient_;
  Statement load_packages_of_;
  Statement load_active_items_of_;
};

}  // namespace service::bench
