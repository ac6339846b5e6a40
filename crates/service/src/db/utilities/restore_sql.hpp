// The statement texts of the restore layer (db/restore.hpp) that every SQL engine runs, built from
// the tables' columns (db/row_mapping.hpp) so that no column list is written twice.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "db/records.hpp"
#include "db/sql/row_mapping.hpp"

namespace service::db::restore_sql {

// The column of Record that links to another record (Role::kLink).
template <typename Record>
std::string_view link_column() {
  std::string_view link;
  sql::for_each_field<Record>([&link](const auto& field) {
    if constexpr (sql::kIsField<std::remove_cvref_t<decltype(field)>>) {
      if (field.role == sql::Role::kLink) {
        link = field.name();
      }
    }
  });
  return link;
}

// Every row of Record's table, read columns in order, by the bytes of the key: `bytewise` is what
// makes the engine's order bytewise (empty for SQLite's BINARY, ` COLLATE "C"` for PostgreSQL).
template <typename Record>
std::string select_in_order(std::string_view bytewise) {
  const sql::Columns& table = sql::columns<Record>();
  return "SELECT " + sql::column_list(table.read) + " FROM " + std::string(table.name) +
         " ORDER BY " + std::string(table.key) + std::string(bytewise);
}

// "table (written columns, version)": where a load writes Record's rows.
template <typename Record>
std::string written_with_version() {
  const sql::Columns& table = sql::columns<Record>();
  return std::string(table.name) + " (" + sql::column_list(table.written) + ", version)";
}

// The number of written columns and the version: a load's parameters per row.
template <typename Record>
int parameters_per_row() {
  return static_cast<int>(sql::columns<Record>().written.size()) + 1;
}

// The key and the link of every row of Child whose link names no stored Parent, by key.
template <typename Child, typename Parent>
std::string dangling_links(std::string_view bytewise) {
  const sql::Columns& child = sql::columns<Child>();
  const sql::Columns& parent = sql::columns<Parent>();
  const std::string key = "c." + std::string(child.key);
  const std::string link = "c." + std::string(link_column<Child>());
  return "SELECT " + key + ", " + link + " FROM " + std::string(child.name) +
         " c WHERE NOT EXISTS (SELECT 1 FROM " + std::string(parent.name) + " p WHERE p." +
         std::string(parent.key) + " = " + link + ") ORDER BY " + key + std::string(bytewise);
}

// The key, the column and the value (as text) of each value of Record's table that no record
// reads back as it was written: a version below 1, a flag other than 0 or 1, a constant column
// (ownership_mode) other than its value; by key.
template <typename Record>
std::string odd_values(std::string_view bytewise) {
  const sql::Columns& table = sql::columns<Record>();
  std::string select;
  const auto add = [&](std::string_view column, const std::string& odd) {
    select += std::string(select.empty() ? "" : " UNION ALL ") + "SELECT " +
              std::string(table.key) + " AS k, '" + std::string(column) + "' AS c, CAST(" +
              std::string(column) + " AS TEXT) AS v FROM " + std::string(table.name) + " WHERE " +
              odd;
  };
  add("version", "version < 1");
  sql::for_each_field<Record>([&](const auto& field) {
    using Entry = std::remove_cvref_t<decltype(field)>;
    if constexpr (!sql::kIsField<Entry>) {
      add(field.column, std::string(field.column) + " <> '" + std::string(field.value) + "'");
    } else if constexpr (std::is_same_v<typename Entry::Value, bool>) {
      add(field.name(), std::string(field.name()) + " NOT IN (0, 1)");
    }
  });
  return "SELECT k, c, v FROM (" + select + ") AS odd ORDER BY k" + std::string(bytewise);
}

// The number of rows of the three tables together.
inline std::string count_all() {
  return "SELECT (SELECT count(*) FROM " + std::string(sql::columns<Recipient>().name) +
         ") + (SELECT count(*) FROM " + std::string(sql::columns<Package>().name) +
         ") + (SELECT count(*) FROM " + std::string(sql::columns<Item>().name) + ")";
}

// The change feed's revision (0 before its first change: the log always keeps its latest) and the
// bound of changes its database keeps.
inline std::string feed_state() {
  return "SELECT coalesce((SELECT max(revision) FROM changes), 0), kept FROM change_feed";
}

// Every change the log holds, in revision order.
inline std::string changes_in_order() {
  return "SELECT revision, kind, record_id, version, deactivated FROM changes ORDER BY revision";
}

// What a load that carries a feed over runs once its records are in: the target's own changes
// dropped and the bound set, before the carried changes are written.
inline std::string drop_changes() { return "DELETE FROM changes"; }
inline std::string set_kept(std::string_view placeholder) {
  return "UPDATE change_feed SET kept = " + std::string(placeholder);
}
// Where a load writes the carried changes, in the columns' order of changes_in_order().
inline std::string changes_written() {
  return "changes (revision, kind, record_id, version, deactivated)";
}

}  // namespace service::db::restore_sql
