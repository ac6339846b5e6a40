// The skeleton of a dump (Restorer::dump) that every SQL engine's restore layer shares: one
// snapshot, the three tables in export order, each row read as a record or reported as unreadable.
// An engine supplies only its snapshot's statements and how it steps through a table's rows.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "db/sql/activity.hpp"
#include "db/sql/feed.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/utilities/restore.hpp"
#include "db/utilities/restore_sql.hpp"

namespace service::db::restore_dump {

// What an engine supplies: begin_snapshot() and end_snapshot() (its read transaction),
// abandon_snapshot() (never throws: rolls it back), each_row<Record>(take), which calls `take`
// with every row of Record's table in export order (a row readable by sql::read, whose text(0) is
// its key), and each_row_of(sql, take), which calls `take` with every row of the query `sql`.
template <typename Engine>
void dump_in_order(Engine& engine, const std::function<void(const AnyRecord&)>& each,
                   const Restorer::Unreadable& unreadable, const FeedSink& feed) {
  const sql::Activity dumping("reading the records to dump");
  const auto table = [&]<typename Record>(std::type_identity<Record>) {
    engine.template each_row<Record>([&](const auto& row) {
      std::optional<Record> record;
      try {
        record = sql::read<Record>(row);
      } catch (const StorageError& error) {
        if (!unreadable) {
          throw;
        }
        unreadable(sql::columns<Record>().name, row.text(0), error.what());
        return;
      }
      each(AnyRecord(std::move(*record)));
    });
  };
  engine.begin_snapshot();
  try {
    // The feed's state first: on SQLite the snapshot begins with the first read.
    engine.each_row_of(restore_sql::feed_state(), [&](const auto& row) {
      if (feed.state) {
        feed.state(row.integer(0), row.integer(1));
      }
    });
    table(std::type_identity<Recipient>{});
    table(std::type_identity<Package>{});
    table(std::type_identity<Item>{});
    if (feed.change) {
      const sql::Activity reading("reading the change feed");
      engine.each_row_of(restore_sql::changes_in_order(), [&](const auto& row) {
        if (row.text(1).empty()) {
          if (feed.marker) {
            feed.marker(row.integer(0));
          }
          return;
        }
        feed.change(Change{.revision = row.integer(0),
                           .kind = sql::kind_named(row.text(1)),
                           .id = row.text(2),
                           .version = row.integer(3),
                           .deactivated = row.integer(4) != 0});
      });
    }
    engine.end_snapshot();
  } catch (...) {
    engine.abandon_snapshot();
    throw;
  }
}

}  // namespace service::db::restore_dump
