// Each operation of a durable store made to fail in its statements, and what its message must
// say: the operation in plain words with the record's id, and none of the statement's SQL. Each
// engine's test supplies how a table is made to refuse writes or reads from outside the store.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "db/batch.hpp"
#include "sample_records.hpp"

namespace service::db {

// What the cases expect stored before the meddling: recipient "r", package "p" of "r", item "i"
// of "p", each at version 1.
template <typename Store>
void store_the_fixture(Store& store) {
  store.upsert_recipient(make_recipient("r"), 0);
  store.upsert_package(make_package("p", "r"), 0);
  store.upsert_item(make_item("i"), 0);
}

// How a case makes its operation fail: a table that refuses every write, or one whose column
// `read_column` was renamed, which every read of the table then fails on.
enum class Meddling { kRefuseWrites, kBreakReads };

template <typename Store>
struct FailingOperation {
  const char* name;
  const char* table;
  Meddling meddling;
  std::function<void(Store&)> run;
  const char* words;  // what the message names
};

// The column whose renaming breaks the reads of `table`.
inline const char* read_column(const std::string& table) {
  return table == "items"      ? "display_name"
         : table == "packages" ? "latest_note"
                               : "discord_username";
}

template <typename Store>
std::vector<FailingOperation<Store>> failing_operations() {
  return {
      {"upsert_recipient", "recipients", Meddling::kRefuseWrites,
       [](Store& s) { s.upsert_recipient(make_recipient("r"), 1); }, "storing the recipient r"},
      {"upsert_package", "packages", Meddling::kRefuseWrites,
       [](Store& s) { s.upsert_package(make_package("p", "r"), 1); }, "storing the package p"},
      {"upsert_item of a new item", "items", Meddling::kRefuseWrites,
       [](Store& s) { s.upsert_item(make_item("fresh"), 0); }, "storing the item fresh"},
      {"deactivate_item", "items", Meddling::kRefuseWrites,
       [](Store& s) { s.deactivate_item("i"); }, "deactivating the item i"},
      {"apply_batch", "items", Meddling::kRefuseWrites,
       [](Store& s) {
         Batch batch;
         batch.upsert_recipient(make_recipient("r"), 1).upsert_item(make_item("fresh"), 0);
         s.apply_batch(std::move(batch));
       },
       "applying a batch of 2 entries"},
      {"load_item", "items", Meddling::kBreakReads, [](Store& s) { s.load_item("i"); },
       "reading the item i"},
      {"load_all_active_items", "items", Meddling::kBreakReads,
       [](Store& s) { s.load_all_active_items(); }, "reading the active items"},
      {"load_recipient_aggregate", "packages", Meddling::kBreakReads,
       [](Store& s) { s.load_recipient_aggregate("r"); }, "reading the recipient aggregate of r"},
  };
}

// Fails the test unless `message` names `words` and quotes no SQL: none of the keywords the
// stores' statements begin with, followed by more of a statement.
inline void expect_named_without_sql(const std::string& message, const std::string& words) {
  EXPECT_THAT(message, ::testing::HasSubstr(words));
  static const std::regex kSql(R"(\b(SELECT|INSERT|UPDATE|DELETE|PRAGMA|BEGIN|COMMIT)\s+[\w(*])");
  EXPECT_FALSE(std::regex_search(message, kSql)) << message;
}

}  // namespace service::db
