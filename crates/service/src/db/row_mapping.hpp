// How records become rows of the schema and back, for every SQL engine. Each table has its
// columns in one fixed order; an engine supplies a Sink that takes values in that order (to bind
// them) and a Row that hands them back (to read them).
//
// The mapping is lossless:
// - an absent optional text is SQL NULL, the empty text is '';
// - ProductMapping: Unmapped is NULL, Mapped is its id, the empty id included;
// - FlaggedText: a 0/1 flag column beside a nullable text column;
// - a list of text is a JSON array of strings in a TEXT column (RFC 8259, as nlohmann::json
//   writes it: `["shopify_customer_id"]`, `[]`, `[""]`), which SQLite's json_each() and
//   PostgreSQL's json functions read; U+0000 is written as the escape \u0000;
// - is_active is the integer 0 or 1; versions are 64-bit integers.
// Texts that are not valid UTF-8 are refused before anything is sent (require_valid_texts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.hpp"

namespace service::db::rows {

// The value of the first schema's ownership_mode column, which no record has: every item the
// stores write carries it.
inline constexpr std::string_view kOwnershipMode = "unspecified";

// The JSON array of `texts`. REQUIRES: every text is valid UTF-8.
std::string encode_list(const std::vector<std::string>& texts);

// The texts of the JSON array `json`; the empty text, the first schema's column default, is the
// empty list. Throws StorageError naming `column` when `json` is anything else.
std::vector<std::string> decode_list(std::string_view json, std::string_view column);

// Throws std::invalid_argument naming the field when a text of `record` is not valid UTF-8 or,
// unless `nul_allowed`, holds U+0000.
void require_valid_texts(const Recipient& record, bool nul_allowed);
void require_valid_texts(const Package& record, bool nul_allowed);
void require_valid_texts(const Item& record, bool nul_allowed);

// One table of the schema: its name, its key column, the columns a write sets (key first) and
// the columns a read returns (key first, version last).
struct Table {
  std::string_view name;
  std::string_view key;
  std::vector<std::string_view> written;
  std::vector<std::string_view> read;
};

// The columns of `names` as a statement lists them: "a, b, c".
std::string column_list(const std::vector<std::string_view>& names);

const Table& recipients();
const Table& packages();
const Table& items();

// A Sink takes the values of one row in the column order of Table::written:
//   text(std::string_view): the text stays alive until the statement has run;
//   owned_text(std::string); optional_text(const std::optional<std::string>&);
//   integer(std::int64_t).
// A Row hands back the columns of Table::read by index:
//   text(int), optional_text(int), integer(int).

template <typename Sink>
void write(Sink& sink, const Recipient& record) {
  sink.text(record.recipient_id);
  sink.optional_text(record.github_item_id);
  sink.optional_text(record.shopify_customer_id);
  sink.optional_text(record.extra_text_1);
  sink.optional_text(record.discord_username);
  sink.optional_text(record.discord_user_id);
  sink.owned_text(encode_list(record.unresolved_fields));
  sink.integer(record.extra_flagged_text.flag ? 1 : 0);
  sink.optional_text(record.extra_flagged_text.text);
  sink.optional_text(record.extra_text_2.text);
  sink.optional_text(record.extra_text_3);
  sink.optional_text(record.extra_text_4);
  sink.optional_text(record.extra_text_5);
  sink.owned_text(encode_list(record.extra_list_1));
  sink.owned_text(encode_list(record.extra_list_2));
}

template <typename Sink>
void write(Sink& sink, const Package& record) {
  sink.text(record.package_id);
  sink.text(record.recipient_id);
  sink.optional_text(record.shipment_status);
  sink.optional_text(record.latest_note);
  sink.owned_text(encode_list(record.unresolved_fields));
}

template <typename Sink>
void write(Sink& sink, const Item& record) {
  sink.text(record.item_id);
  sink.text(record.package_id);
  sink.text(record.display_name);
  sink.text(kOwnershipMode);
  if (const auto* mapped = std::get_if<Mapped>(&record.shopify_product_id)) {
    sink.text(mapped->product_id);
  } else {
    sink.optional_text(std::nullopt);
  }
  sink.optional_text(record.image_hint);
  sink.integer(record.is_active ? 1 : 0);
}

template <typename Row>
Recipient read_recipient(const Row& row) {
  Recipient record;
  record.recipient_id = row.text(0);
  record.github_item_id = row.optional_text(1);
  record.shopify_customer_id = row.optional_text(2);
  record.extra_text_1 = row.optional_text(3);
  record.discord_username = row.optional_text(4);
  record.discord_user_id = row.optional_text(5);
  record.unresolved_fields = decode_list(row.text(6), "recipients.unresolved_fields");
  record.extra_flagged_text.flag = row.integer(7) != 0;
  record.extra_flagged_text.text = row.optional_text(8);
  record.extra_text_2.text = row.optional_text(9);
  record.extra_text_3 = row.optional_text(10);
  record.extra_text_4 = row.optional_text(11);
  record.extra_text_5 = row.optional_text(12);
  record.extra_list_1 = decode_list(row.text(13), "recipients.extra_list_1");
  record.extra_list_2 = decode_list(row.text(14), "recipients.extra_list_2");
  record.version = row.integer(15);
  return record;
}

template <typename Row>
Package read_package(const Row& row) {
  Package record;
  record.package_id = row.text(0);
  record.recipient_id = row.text(1);
  record.shipment_status = row.optional_text(2);
  record.latest_note = row.optional_text(3);
  record.unresolved_fields = decode_list(row.text(4), "packages.unresolved_fields");
  record.version = row.integer(5);
  return record;
}

template <typename Row>
Item read_item(const Row& row) {
  Item record;
  record.item_id = row.text(0);
  record.package_id = row.text(1);
  record.display_name = row.text(2);
  if (std::optional<std::string> product = row.optional_text(3)) {
    record.shopify_product_id = Mapped{.product_id = std::move(*product)};
  }
  record.image_hint = row.optional_text(4);
  record.is_active = row.integer(5) != 0;
  record.version = row.integer(6);
  return record;
}

// The texts of the statements every SQL engine runs, with the n-th parameter (from 1) written as
// `placeholder_sign` followed by n: '?' for SQLite ("?1"), '$' for PostgreSQL ("$1").
struct Statements {
  // Per table. upsert: the written columns, then the expected version; it inserts at version 1,
  // or replaces when the stored version equals the expected one and is below the largest int64;
  // it returns the new version, or no row when it wrote nothing. version_of: the stored version
  // of the id. select: the read columns of the id.
  struct PerTable {
    std::string upsert;
    std::string version_of;
    std::string select;
  };
  PerTable recipients;
  PerTable packages;
  PerTable items;
  std::string deactivate_item;            // the item id; sets is_active to 0
  std::string active_items;               // every active item
  std::string packages_of_recipient;      // the recipient id; through idx_packages_recipient_id
  std::string active_items_of_recipient;  // the recipient id; through both owner indexes
};

Statements statements(char placeholder_sign);

}  // namespace service::db::rows
