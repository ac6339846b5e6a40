// The record-to-row mapping shared by the SQL engines: JSON lists, text checks and statements.
#include "db/row_mapping.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "db/storage_error.hpp"
#include "db/utf8.hpp"

namespace service::db::rows {
namespace {

// Refuses one text; `field` names it in the message.
void check(const std::string& text, std::string_view field, bool nul_allowed) {
  if (!is_valid_utf8(text)) {
    throw std::invalid_argument(std::string(field) + " is not valid UTF-8");
  }
  if (!nul_allowed && text.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string(field) + " holds U+0000, which this store cannot keep");
  }
}

void check(const std::optional<std::string>& text, std::string_view field, bool nul_allowed) {
  if (text.has_value()) {
    check(*text, field, nul_allowed);
  }
}

void check(const std::vector<std::string>& texts, std::string_view field, bool nul_allowed) {
  for (const std::string& text : texts) {
    check(text, field, nul_allowed);
  }
}

std::string join(const std::vector<std::string_view>& names, std::string_view prefix = {}) {
  std::string joined;
  for (const std::string_view name : names) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += prefix;
    joined += name;
  }
  return joined;
}

// The n-th parameter (from 1) in an engine's style: `sign` followed by n.
class Placeholder {
 public:
  explicit Placeholder(char sign) : sign_(sign) {}
  // sign + std::to_string(n) trips GCC 12's -Wrestrict at -O3 (a false positive).
  std::string operator()(int n) const {
    std::string placeholder(1, sign_);
    placeholder += std::to_string(n);
    return placeholder;
  }

 private:
  char sign_;
};

Statements::PerTable statements_of(const Table& table, const Placeholder& placeholder) {
  const std::string name(table.name);
  std::string values;
  std::string updates;
  int parameter = 0;
  for (const std::string_view column : table.written) {
    values += placeholder(++parameter) + ", ";
    if (column != table.key) {
      updates += std::string(column) + " = excluded." + std::string(column) + ", ";
    }
  }
  const std::string by_key =
      " FROM " + name + " WHERE " + std::string(table.key) + " = " + placeholder(1);
  return {
      .upsert = "INSERT INTO " + name + " (" + join(table.written) + ", version) VALUES (" +
                values + "1) ON CONFLICT (" + std::string(table.key) + ") DO UPDATE SET " +
                updates + "version = " + name + ".version + 1 WHERE " + name +
                ".version = " + placeholder(parameter + 1) + " AND " + name +
                ".version < 9223372036854775807 RETURNING version",
      .version_of = "SELECT version" + by_key,
      .select = "SELECT " + join(table.read) + by_key,
  };
}

}  // namespace

std::string column_list(const std::vector<std::string_view>& names) { return join(names); }

std::string encode_list(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump();
}

std::vector<std::string> decode_list(std::string_view json, std::string_view column) {
  if (json.empty()) {
    return {};
  }
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) {
    throw StorageError(std::string(column) + " holds " + std::string(json.substr(0, 80)) +
                       ", which is not a JSON array of texts");
  }
  std::vector<std::string> texts;
  texts.reserve(parsed.size());
  for (const nlohmann::json& element : parsed) {
    if (!element.is_string()) {
      throw StorageError(std::string(column) + " holds a JSON array with an element that is not " +
                         "a text");
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

void require_valid_texts(const Recipient& record, bool nul_allowed) {
  check(record.recipient_id, "recipient_id", nul_allowed);
  check(record.github_item_id, "github_item_id", nul_allowed);
  check(record.shopify_customer_id, "shopify_customer_id", nul_allowed);
  check(record.extra_text_1, "extra_text_1", nul_allowed);
  check(record.discord_username, "discord_username", nul_allowed);
  check(record.discord_user_id, "discord_user_id", nul_allowed);
  check(record.unresolved_fields, "unresolved_fields", nul_allowed);
  check(record.extra_flagged_text.text, "extra_flagged_text", nul_allowed);
  check(record.extra_text_2.text, "extra_text_2", nul_allowed);
  check(record.extra_text_3, "extra_text_3", nul_allowed);
  check(record.extra_text_4, "extra_text_4", nul_allowed);
  check(record.extra_text_5, "extra_text_5", nul_allowed);
  check(record.extra_list_1, "extra_list_1", nul_allowed);
  check(record.extra_list_2, "extra_list_2", nul_allowed);
}

void require_valid_texts(const Package& record, bool nul_allowed) {
  check(record.package_id, "package_id", nul_allowed);
  check(record.recipient_id, "recipient_id", nul_allowed);
  check(record.shipment_status, "shipment_status", nul_allowed);
  check(record.latest_note, "latest_note", nul_allowed);
  check(record.unresolved_fields, "unresolved_fields", nul_allowed);
}

void require_valid_texts(const Item& record, bool nul_allowed) {
  check(record.item_id, "item_id", nul_allowed);
  check(record.package_id, "package_id", nul_allowed);
  check(record.display_name, "display_name", nul_allowed);
  if (const auto* mapped = std::get_if<Mapped>(&record.shopify_product_id)) {
    check(mapped->product_id, "shopify_product_id", nul_allowed);
  }
  check(record.image_hint, "image_hint", nul_allowed);
}

const Table& recipients() {
  static const Table table{
      .name = "recipients",
      .key = "recipient_id",
      .written = {"recipient_id", "github_item_id", "shopify_customer_id", "extra_text_1",
                  "discord_username", "discord_user_id", "unresolved_fields",
                  "extra_flagged_text_flag", "extra_flagged_text", "extra_text_2", "extra_text_3",
                  "extra_text_4", "extra_text_5", "extra_list_1", "extra_list_2"},
      .read = {"recipient_id", "github_item_id", "shopify_customer_id", "extra_text_1",
               "discord_username", "discord_user_id", "unresolved_fields",
               "extra_flagged_text_flag", "extra_flagged_text", "extra_text_2", "extra_text_3",
               "extra_text_4", "extra_text_5", "extra_list_1", "extra_list_2", "version"},
  };
  return table;
}

const Table& packages() {
  static const Table table{
      .name = "packages",
      .key = "package_id",
      .written = {"package_id", "recipient_id", "shipment_status", "latest_note",
                  "unresolved_fields"},
      .read = {"package_id", "recipient_id", "shipment_status", "latest_note", "unresolved_fields",
               "version"},
  };
  return table;
}

const Table& items() {
  static const Table table{
      .name = "items",
      .key = "item_id",
      .written = {"item_id", "package_id", "display_name", "ownership_mode", "shopify_product_id",
                  "image_hint", "is_active"},
      .read = {"item_id", "package_id", "display_name", "shopify_product_id", "image_hint",
               "is_active", "version"},
  };
  return table;
}

Statements statements(char placeholder_sign) {
  const Placeholder placeholder(placeholder_sign);
  const std::string item_columns = join(items().read);
  return {
      .recipients = statements_of(recipients(), placeholder),
      .packages = statements_of(packages(), placeholder),
      .items = statements_of(items(), placeholder),
      .deactivate_item = "UPDATE items SET is_active = 0 WHERE item_id = " + placeholder(1),
      .active_items = "SELECT " + item_columns + " FROM items WHERE is_active = 1",
      .packages_of_recipient = "SELECT " + join(packages().read) +
                               " FROM packages WHERE recipient_id = " + placeholder(1),
      .active_items_of_recipient =
          "SELECT " + join(items().read, "items.") +
          " FROM packages JOIN items ON items.package_id = packages.package_id"
          " WHERE packages.recipient_id = " +
          placeholder(1) + " AND items.is_active = 1",
  };
}

}  // namespace service::db::rows
