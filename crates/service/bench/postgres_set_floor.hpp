// The floor of a PostgreSQL batch of replacements: raw libpq on the store's schema and server, the
// change feed's triggers on as in PostgresStore, each batch one set-based statement over arrays of
// the items' fields, one round trip, autocommitted: an INSERT … ON CONFLICT DO UPDATE from unnest,
// the expected versions one hashed lookup in the unnested rows. It measured faster than an UPDATE
// joined to unnest, and steadier than unnesting the arrays a second time for the lookup.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/records.hpp"
#include "raw_postgres.hpp"
#include "workload.hpp"

namespace service::bench {

class PostgresSetFloor {
 public:
  explicit PostgresSetFloor(const Workload& workload)
      : connection_(postgres_floor_schema(&workload)) {
    connection_.prepare(
        "replace_items",
        "WITH t AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
        "$5::text[], $6::integer[], $7::bigint[]) AS t(item_id, package_id, display_name, "
        "shopify_product_id, image_hint, is_active, expected)) INSERT INTO items (item_id, "
        "package_id, display_name, ownership_mode, shopify_product_id, image_hint, "
        "is_active, version) SELECT item_id, package_id, display_name, 'unspecified', "
        "shopify_product_id, image_hint, is_active, 1 FROM t ON CONFLICT (item_id) DO "
        "UPDATE SET package_id = excluded.package_id, display_name = "
        "excluded.display_name, shopify_product_id = excluded.shopify_product_id, "
        "image_hint = excluded.image_hint, is_active = excluded.is_active, version = "
        "items.version + 1 WHERE (items.item_id, items.version) IN (SELECT item_id, "
        "expected FROM t) RETURNING version");
  }

  // Replaces `items`, each at its expected version; true when every one was written.
  bool replace(std::span<const db::Item> items, std::span<const std::int64_t> expected) {
    std::array<Array, 7> arrays;
    for (std::size_t at = 0; at < items.size(); ++at) {
      const db::Item& item = items[at];
      const auto* mapped = std::get_if<db::Mapped>(&item.shopify_product_id);
      arrays[0].add(item.item_id);
      arrays[1].add(item.package_id);
      arrays[2].add(item.display_name);
      arrays[3].add_element(
          mapped == nullptr ? std::nullopt : std::optional<std::string_view>(mapped->product_id));
      arrays[4].add_optional(item.image_hint);
      arrays[5].add(item.is_active ? "1" : "0");
      arrays[6].add(std::to_string(expected[at]));
    }
    std::array<const char*, 7> values{};
    for (std::size_t column = 0; column < arrays.size(); ++column) {
      values[column] = arrays[column].close();
    }
    const PostgresResult result = connection_.run("replace_items", values, PGRES_TUPLES_OK);
    return static_cast<std::size_t>(PQntuples(result.get())) == items.size();
  }

 private:
  // One array parameter in PostgreSQL's text form.
  struct Array {
    std::string text = "{";
    void add_element(std::optional<std::string_view> element) {
      if (text.size() > 1) {
        text += ',';
      }
      if (!element.has_value()) {
        text += "NULL";
        return;
      }
      text += '"';
      for (const char byte : *element) {
        if (byte == '"' || byte == '\\') {
          text += '\\';
        }
        text += byte;
      }
      text += '"';
    }
    void add_optional(const std::optional<std::string>& element) {
      add_element(element.has_value() ? std::optional<std::string_view>(*element) : std::nullopt);
    }
    void add(std::string_view element) { add_element(element); }
    const char* close() {
      text += '}';
      return text.c_str();
    }
  };

  RawPostgres connection_;
};

}  // namespace service::bench
