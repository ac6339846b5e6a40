// The record-to-row mapping shared by the SQL engines: JSON lists, text checks and statements.
#include "db/internal/row_mapping.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "db/internal/utf8.hpp"
#include "db/storage_error.hpp"

namespace service::db::rows {
namespace {

// The separator goes in only once something has been written, so the list has no leading or
// trailing comma; `prefix` is repeated before each name: {"a", "b"} with "items." gives "items.a,
// items.b".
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
    // Parentheses pick the count constructor, one copy of `sign_`; braces would build a
    // two-character string.
    std::string placeholder(1, sign_);
    placeholder += std::to_string(n);
    return placeholder;
  }

 private:
  char sign_;
};

// Parameters are numbered in the order of `table.written`, which has to be the order in which
// write() feeds the Sink, or values land in the wrong columns.
Statements::PerTable statements_of(const Columns& table, const Placeholder& placeholder) {
  const std::string name(table.name);
  std::string values;
  std::string updates;
  int parameter = 0;
  // The key takes a parameter but no assignment, since the conflict is on the key itself. With
  // '?', key k and column a, `values` becomes "?1, ?2, " and `updates` becomes "a = excluded.a, ".
  for (const std::string_view column : table.written) {
    values += placeholder(++parameter) + ", ";
    if (column != table.key) {
      updates += std::string(column) + " = excluded." + std::string(column) + ", ";
    }
  }
  const std::string by_key =
      " FROM " + name + " WHERE " + std::string(table.key) + " = " + placeholder(1);
  // Both lists end in ", ", so the literal 1 and the version assignment can follow directly. The
  // WHERE guards only the update: an absent id is inserted whatever version was expected. With two
  // written columns the expected version is parameter 3. The upper bound keeps version + 1 within
  // 64 bits.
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

void check_text(std::string_view text, std::string_view field, bool nul_allowed) {
  if (!is_valid_utf8(text)) {
    throw std::invalid_argument(std::string(field) + " is not valid UTF-8");
  }
  // U+0000 is valid UTF-8, so the check above lets it through and it needs its own test.
  if (!nul_allowed && text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string(field) + " holds U+0000, which this store cannot keep");
  }
}

// dump() throws on invalid UTF-8 by default, hence the precondition.
std::string encode_list(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump();
}

std::vector<std::string> decode_list(std::string_view json, std::string_view column) {
  return decode_list(json, {}, column);
}

std::vector<std::string> decode_list(std::string_view json, std::string_view table,
                                     std::string_view column) {
  // Handled before parsing, because an empty text is not JSON and would be refused below.
  if (json.empty()) {
    return {};
  }
  // Always throws, so the code after a call can rely on the check that led to it.
  const auto refuse = [&](std::string_view why) {
    std::string name(table);
    if (!name.empty()) {
      name += '.';
    }
    name += column;
    throw StorageError(name + " holds " + std::string(why));
  };
  // Without exceptions a syntax error yields a discarded value, which is not an array, so
  // malformed text and other JSON types share one refusal.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) {
    refuse(std::string(json.substr(0, 80)) + ", which is not a JSON array of texts");
  }
  std::vector<std::string> texts;
  texts.reserve(parsed.size());
  for (const nlohmann::json& element : parsed) {
    // Tested first so that a wrong element surfaces as StorageError, not as the library's own type
    // error from get().
    if (!element.is_string()) {
      refuse("a JSON array with an element that is not a text");
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

Statements statements(char placeholder_sign) {
  const Placeholder placeholder(placeholder_sign);
  const std::string item_columns = join(columns<Item>().read);
  // The join prefixes its columns with "items." because package_id exists in both tables and would
  // be ambiguous bare.
  return {
      .recipients = statements_of(columns<Recipient>(), placeholder),
      .packages = statements_of(columns<Package>(), placeholder),
      .items = statements_of(columns<Item>(), placeholder),
      .deactivate_item = "UPDATE items SET is_active = 0 WHERE item_id = " + placeholder(1),
      .active_items = "SELECT " + item_columns + " FROM items WHERE is_active = 1",
      .packages_of_recipient = "SELECT " + join(columns<Package>().read) +
                               " FROM packages WHERE recipient_id = " + placeholder(1),
      .active_items_of_recipient =
          "SELECT " + join(columns<Item>().read, "items.") +
          " FROM packages JOIN items ON items.package_id = packages.package_id"
          " WHERE packages.recipient_id = " +
          placeholder(1) + " AND items.is_active = 1",
  };
}

}  // namespace service::db::rows
