// The floor of the PostgreSQL store's point operations, on raw libpq.
#include "postgres_bare.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <variant>

namespace service::bench {
namespace {

// Runs point operations on items as four statements, prepared once per connection by the
// constructor that the other two delegate to, and then run by name. Parameters and results travel
// as text, so the helpers below turn result fields into integers and optional strings. The upsert
// checks the version within its one statement and needs a second one only to report a conflict.
constexpr const char* kUpsert =
    "INSERT INTO items (item_id, package_id, display_name, ownership_mode, shopify_product_id, "
    "image_hint, is_active, version) VALUES ($1, $2, $3, 'unspecified', $4, $5, $6, 1) ON CONFLICT "
    "(item_id) DO UPDATE SET package_id = excluded.package_id, display_name = "
    "excluded.display_name, shopify_product_id = excluded.shopify_product_id, image_hint = "
    "excluded.image_hint, is_active = excluded.is_active, version = items.version + 1 WHERE "
    "items.version = $7 RETURNING version";
constexpr const char* kVersion = "SELECT version FROM items WHERE item_id = $1";
constexpr const char* kDeactivate = "UPDATE items SET is_active = 0 WHERE item_id = $1";
constexpr const char* kLoad =
    "SELECT item_id, package_id, display_name, shopify_product_id, image_hint, is_active, version "
    "FROM items WHERE item_id = $1";

// Reads row 0, so the caller must know that there is one. The whole field has to parse: an empty
// one, as a NULL gives, throws just as trailing characters do.
std::int64_t integer_at(const PGresult* result, int column) {
  const char* text = PQgetvalue(result, 0, column);
  const std::string_view digits(text, static_cast<std::size_t>(PQgetlength(result, 0, column)));
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    throw std::runtime_error("the floor read an integer it cannot parse: " + std::string(digits));
  }
  return value;
}

// libpq returns an empty string for a NULL field as well, so only PQgetisnull tells the two apart.
std::optional<std::string> optional_at(const PGresult* result, int column) {
  if (PQgetisnull(result, 0, column) != 0) {
    return std::nullopt;
  }
  return std::string(PQgetvalue(result, 0, column),
                     static_cast<std::size_t>(PQgetlength(result, 0, column)));
}

}  // namespace

PostgresBare::PostgresBare() : PostgresBare(postgres_floor_schema(nullptr)) {}

PostgresBare::PostgresBare(const Workload& workload)
    : PostgresBare(postgres_floor_schema(&workload)) {}

PostgresBare::PostgresBare(const std::string& conninfo) : connection_(conninfo) {
  connection_.prepare("upsert_item", kUpsert);
  connection_.prepare("item_version", kVersion);
  connection_.prepare("deactivate_item", kDeactivate);
  connection_.prepare("load_item", kLoad);
}

db::UpsertOutcome PostgresBare::upsert_item(const db::Item& record, std::int64_t expected_version) {
  const auto* mapped = std::get_if<db::Mapped>(&record.shopify_product_id);
  // A named string, because `values` keeps only its pointer until the statement has run.
  const std::string expected = std::to_string(expected_version);
  // In the order of $1 to $7 in kUpsert; a null pointer is sent as NULL.
  const std::array<const char*, 7> values = {
      record.item_id.c_str(),
      record.package_id.c_str(),
      record.display_name.c_str(),
      mapped == nullptr ? nullptr : mapped->product_id.c_str(),
      record.image_hint.has_value() ? record.image_hint->c_str() : nullptr,
      record.is_active ? "1" : "0",
      expected.c_str(),
  };
  const PostgresResult written = connection_.run("upsert_item", values, PGRES_TUPLES_OK);
  // A refused update is no SQL error, only a result without rows. With version 3 stored, expecting
  // 3 returns a row with 4, while expecting 2 returns none and ends as Conflict{2, 3}. An item
  // that is not stored is inserted at version 1, whatever version was expected.
  if (PQntuples(written.get()) == 1) {
    return db::Updated{.new_version = integer_at(written.get(), 0)};
  }
  // A statement of its own after the refused one, so `actual` is the version at this read, which
  // another connection may have raised since.
  const std::array<const char*, 1> key = {record.item_id.c_str()};
  const PostgresResult stored = connection_.run("item_version", key, PGRES_TUPLES_OK);
  if (PQntuples(stored.get()) != 1) {
    throw std::runtime_error("the floor's upsert wrote nothing for an item that is not stored");
  }
  return db::Conflict{.expected = expected_version, .actual = integer_at(stored.get(), 0)};
}

// True when the item is stored, even if it was already inactive, since the UPDATE matches by id
// alone. The server's count comes as text, hence the comparison with "0".
bool PostgresBare::deactivate_item(std::string_view item_id) {
  const std::string key(item_id);
  const std::array<const char*, 1> values = {key.c_str()};
  const PostgresResult result = connection_.run("deactivate_item", values, PGRES_COMMAND_OK);
  return std::string_view(PQcmdTuples(result.get())) != "0";
}

std::optional<db::Item> PostgresBare::load_item(std::string_view item_id) {
  // libpq takes a null-terminated string, which a string_view need not be.
  const std::string key(item_id);
  const std::array<const char*, 1> values = {key.c_str()};
  const PostgresResult result = connection_.run("load_item", values, PGRES_TUPLES_OK);
  if (PQntuples(result.get()) == 0) {
    return std::nullopt;
  }
  // The column numbers below follow the order of kLoad's select list, so the two must change
  // together.
  const PGresult* row = result.get();
  db::Item item;
  item.item_id = PQgetvalue(row, 0, 0);
  item.package_id = PQgetvalue(row, 0, 1);
  item.display_name = PQgetvalue(row, 0, 2);
  // A NULL leaves the field at its default instead of Mapped.
  if (std::optional<std::string> product = optional_at(row, 3)) {
    item.shopify_product_id = db::Mapped{.product_id = std::move(*product)};
  }
  item.image_hint = optional_at(row, 4);
  item.is_active = integer_at(row, 5) != 0;
  item.version = integer_at(row, 6);
  return item;
}

}  // namespace service::bench
