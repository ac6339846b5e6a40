// The record-to-row mapping shared by the SQL engines: JSON lists, text checks and statements.
#include "db/sql/row_mapping.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "db/detail/table.hpp"
#include "db/sql/utf8.hpp"
#include "db/storage_error.hpp"

namespace service::db::sql {
namespace {

// Generates the SQL text of the shared statements from each table's column description and a
// Dialect, and holds the checks and conversions for the values that go through them. statements()
// calls statements_of once per table, which numbers the parameters in the order of the written
// columns; code that binds values has to follow that same order. The optional features of a
// dialect either wrap a statement, as recording does, or leave it without a name, which
// Statements::all uses to skip it. Once an upsert has run, upsert_outcome turns what it returned
// into an update, a conflict or an exception.
std::string join(const std::vector<std::string_view>& names, std::string_view prefix = {}) {
  std::string joined;
  for (const std::string_view name : names) {
    // Tests the text built so far instead of an index, so the first name must not be empty when no
    // prefix is given.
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

// `change`, a statement that returns the version of each row it changed, made to record a row of
// write_outcomes for each under the token in parameter `token` and the entry position after it.
std::string recording(const std::string& change, const Placeholder& placeholder, int token) {
  // `change` must end in RETURNING version, which the insert reads from `changed`. The outer
  // RETURNING hands the same version back, so a caller sees one version or no row, just as it
  // would from the bare statement. When nothing changed, nothing is recorded either.
  return "WITH changed AS (" + change +
         ") INSERT INTO write_outcomes (token, entry, new_version) SELECT " + placeholder(token) +
         "::uuid, " + placeholder(token + 1) +
         "::integer, version FROM changed RETURNING new_version";
}

// The upsert of many records in one statement (Statements::PerTable::upsert_set). The rows go in
// in the order of their positions, so that the row triggers see them in the entries' order. The
// expected versions are matched to the stored rows through one hashed lookup of (key, expected)
// pairs, which is exact because no record comes twice.
std::string upsert_set(const Columns& table, const Placeholder& placeholder,
                       bool records_outcomes) {
  const std::string name(table.name);
  const std::string key(table.key);
  std::string arrays;
  std::string updates;
  int parameter = 0;
  // One array parameter per written column, constants included, numbered in column order. The
  // casts give unnest the element types, which bare parameters would not.
  for (std::size_t column = 0; column < table.written.size(); ++column) {
    arrays +=
        placeholder(++parameter) + (table.written_integer[column] ? "::bigint[], " : "::text[], ");
    // The key is the conflict target and keeps its value, so it is left out of the SET list. The
    // trailing comma is fine because the version assignment follows.
    if (table.written[column] != table.key) {
      updates += std::string(table.written[column]) + " = excluded." +
                 std::string(table.written[column]) + ", ";
    }
  }
  // `parameter` now equals the number of written columns and is not advanced further. With five
  // columns, $1 to $5 are the values, $6 the expected versions, $7 the positions and, where
  // outcomes are recorded, $8 the token.
  arrays +=
      placeholder(parameter + 1) + "::bigint[], " + placeholder(parameter + 2) + "::integer[]";
  const std::string written = join(table.written);
  // A row whose key is new goes in at version 1 whatever version was expected. An existing row
  // changes only if its key and stored version match an input pair and the version can still be
  // raised without overflowing 64 bits. Refused entries are simply absent from the result.
  // RETURNING can name only columns of the target table, so `written` joins back to `input` on the
  // key to recover each entry's position.
  std::string text = "WITH input AS (SELECT * FROM unnest(" + arrays + ") AS input(" + written +
                     ", expected, entry)), changed AS (INSERT INTO " + name + " (" + written +
                     ", version) SELECT " + written +
                     ", 1 FROM input ORDER BY entry ON CONFLICT (" + key + ") DO UPDATE SET " +
                     updates + "version = " + name + ".version + 1 WHERE (" + name + "." + key +
                     ", " + name + ".version) IN (SELECT " + key + ", expected FROM input) AND " +
                     name + ".version < 9223372036854775807 RETURNING " + key +
                     ", version), written AS (SELECT input.entry, changed.version FROM changed "
                     "JOIN input ON input." +
                     key + " = changed." + key + ")";
  // PostgreSQL runs a data-modifying WITH clause to completion even if the main query never refers
  // to it, so `recorded` takes effect although the final SELECT reads only `written`.
  if (records_outcomes) {
    text += ", recorded AS (INSERT INTO write_outcomes (token, entry, new_version) SELECT " +
            placeholder(parameter + 3) + "::uuid, entry, version FROM written)";
  }
  return text + " SELECT entry, version FROM written";
}

// `names` is taken in the order upsert, version_of, select, upsert_set, which is not the order of
// the members in PerTable. The last name goes unused when the dialect is not set based.
Statements::PerTable statements_of(const Columns& table, const Placeholder& placeholder,
                                   const Dialect& dialect, const char* const (&names)[4]) {
  const bool records_outcomes = dialect.records_outcomes;
  const std::string name(table.name);
  std::string values;
  std::string updates;
  int parameter = 0;
  for (const std::string_view column : table.written) {
    // Each placeholder leaves a comma behind it, and the literal 1 for the version column closes
    // the list.
    values += placeholder(++parameter) + ", ";
    if (column != table.key) {
      updates += std::string(column) + " = excluded." + std::string(column) + ", ";
    }
  }
  // Shared by version_of and select, whose only parameter is the id.
  const std::string by_key =
      " FROM " + name + " WHERE " + std::string(table.key) + " = " + placeholder(1);
  // The expected version comes right after the written columns, and the token and position after
  // that: with five columns they are parameters 6, 7 and 8. The WHERE clause guards only the
  // update branch, so an id that is not stored is inserted whatever version was expected. When the
  // guard fails, no row is returned.
  const std::string upsert = "INSERT INTO " + name + " (" + join(table.written) +
                             ", version) VALUES (" + values + "1) ON CONFLICT (" +
                             std::string(table.key) + ") DO UPDATE SET " + updates +
                             "version = " + name + ".version + 1 WHERE " + name +
                             ".version = " + placeholder(parameter + 1) + " AND " + name +
                             ".version < 9223372036854775807 RETURNING version";
  // The result keeps a pointer to `table`, which must therefore outlive it; columns() returns a
  // static object, so that holds for the tables passed here.
  return {
      .upsert = {.name = names[0],
                 .text = records_outcomes ? recording(upsert, placeholder, parameter + 2) : upsert},
      .upsert_set = dialect.set_based
                        ? NamedStatement{.name = names[3],
                                         .text = upsert_set(table, placeholder, records_outcomes)}
                        : NamedStatement{},
      .version_of = {.name = names[1], .text = "SELECT version" + by_key},
      .select = {.name = names[2], .text = "SELECT " + join(table.read) + by_key},
      .columns = &table,
  };
}

}  // namespace

std::string column_list(const std::vector<std::string_view>& names) { return join(names); }

// The limit counts bytes, not characters, and an id of exactly max_bytes passes. A default
// TextRule has a limit of 0 and so admits only the empty id.
bool can_hold(std::string_view id, const TextRule& rule) noexcept {
  return id.size() <= rule.max_bytes && is_valid_utf8(id) &&
         (rule.nul_allowed || id.find('\0') == std::string_view::npos);
}

UpsertOutcome upsert_outcome(std::optional<std::int64_t> new_version,
                             std::optional<std::int64_t> stored, std::int64_t expected_version,
                             std::string_view database) {
  // A returned version settles the outcome, and `stored` is not looked at. Otherwise `stored`
  // tells why nothing was written: with 3 expected and 5 stored, the result is a Conflict holding
  // both.
  if (new_version.has_value()) {
    return Updated{.new_version = *new_version};
  }
  // An upsert inserts when the id is new, so writing nothing while nothing is stored contradicts
  // the statement's own rules and is reported as a fault of the database.
  if (!stored.has_value()) {
    throw StorageError(StorageErrorKind::kNotThisStore,
                       "an upsert into " + std::string(database) +
                           " wrote nothing for an id under which nothing is stored");
  }
  if (*stored == expected_version) {
    // Called for its exception alone. If it returned, control would reach the Conflict below with
    // two equal versions.
    db::detail::next_version(*stored);  // throws: the only version an upsert refuses to raise
  }
  return Conflict{.expected = expected_version, .actual = *stored};
}

// Encoding is checked first, so a text that breaks both rules is reported as invalid UTF-8.
void check_text(std::string_view text, std::string_view field, bool nul_allowed) {
  if (!is_valid_utf8(text)) {
    throw std::invalid_argument(std::string(field) + " is not valid UTF-8");
  }
  if (!nul_allowed && text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string(field) + " holds U+0000, which this store cannot keep");
  }
}

// dump() throws nlohmann's own type_error on invalid UTF-8, hence the precondition. An empty
// vector becomes [] and not null.
std::string encode_list(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump();
}

std::vector<std::string> decode_list(std::string_view json, std::string_view column) {
  // The empty table name makes the message name the column alone, without a dot.
  return decode_list(json, {}, column);
}

std::vector<std::string> decode_list(std::string_view json, std::string_view table,
                                     std::string_view column) {
  // Has to come before the parse, because an empty text is not valid JSON and would be refused.
  if (json.empty()) {
    return {};
  }
  // Throws on every call; the code after each use relies on that and has no return of its own.
  const auto refuse = [&](std::string_view why) {
    std::string name(table);
    if (!name.empty()) {
      name += '.';
    }
    name += column;
    throw StorageError(StorageErrorKind::kNotThisStore, name + " holds " + std::string(why));
  };
  // With exceptions off, malformed input yields a discarded value, which is not an array, so bad
  // syntax and JSON of another type are refused by the same test.
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) {
    // Quotes at most 80 bytes to keep the message short; the cut may fall inside a multi-byte
    // character.
    refuse(std::string(json.substr(0, 80)) + ", which is not a JSON array of texts");
  }
  std::vector<std::string> texts;
  texts.reserve(parsed.size());
  for (const nlohmann::json& element : parsed) {
    // Checked before get(), which would throw the library's exception instead of a StorageError.
    // One bad element refuses the whole list.
    if (!element.is_string()) {
      refuse("a JSON array with an element that is not a text");
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// The pointers lead into this object, so they are valid only while it stays alive and in place.
std::vector<const NamedStatement*> Statements::all() const {
  std::vector<const NamedStatement*> every;
  for (const PerTable* table : {&recipients, &packages, &items}) {
    every.insert(every.end(), {&table->upsert, &table->version_of, &table->select});
    // A null name marks a statement the dialect does not have; its text is empty and must not be
    // prepared.
    if (table->upsert_set.name != nullptr) {
      every.push_back(&table->upsert_set);
    }
  }
  every.insert(every.end(), {&deactivate_item, &active_items, &packages_of_recipient,
                             &active_items_of_recipient, &changes_after, &feed_state,
                             &set_feed_bound, &mark_feed_resumed, &keep_latest_change});
  // Both outcome statements are set under the same flag, so one test covers the two.
  if (outcomes_of.name != nullptr) {
    every.insert(every.end(), {&outcomes_of, &forget_outcomes});
  }
  if (hold_writers.name != nullptr) {
    every.push_back(&hold_writers);
  }
  return every;
}

Statements statements(const Dialect& dialect) {
  const Placeholder placeholder(dialect.placeholder_sign);
  const std::string item_columns = join(columns<Item>().read);
  // Both forms take the recipient id as parameter 1 and return the item columns in the order
  // read() expects. The join needs the prefix because package_id exists in both tables and would
  // be ambiguous without it.
  const std::string items_of_recipient =
      dialect.items_of_recipient == Dialect::ItemsOfRecipient::kJoin
          ? "SELECT " + join(columns<Item>().read, "items.") +
                " FROM packages JOIN items ON items.package_id = packages.package_id"
                " WHERE packages.recipient_id = " +
                placeholder(1) + " AND items.is_active = 1"
          : "SELECT " + item_columns +
                " FROM items WHERE package_id = ANY (ARRAY(SELECT package_id FROM packages"
                " WHERE recipient_id = " +
                placeholder(1) + ")) AND is_active = 1";
  // There is no condition on is_active, so an item that is already inactive still matches. Where
  // outcomes are recorded, the item id is parameter 1, the token 2 and the position 3.
  const std::string deactivate = "UPDATE items SET is_active = 0 WHERE item_id = " + placeholder(1);
  const bool records = dialect.records_outcomes;
  // In the feed statements an empty kind marks a row that is not a change. feed_state skips such
  // rows for the oldest change but counts them for the latest revision: changes 4 to 9 give 9 and
  // 4, a lone mark at 10 gives 10 and 11, and an empty log gives 0 and 1. keep_latest_change
  // deletes only when exactly one of the old and new bounds is 0, so going from 100 to 50 removes
  // nothing. It and mark_feed_resumed read the old bound from change_feed, so set_feed_bound must
  // run after them.
  return {
      .recipients = statements_of(columns<Recipient>(), placeholder, dialect,
                                  {"recipients.upsert", "recipients.version_of",
                                   "recipients.select", "recipients.upsert_set"}),
      .packages = statements_of(
          columns<Package>(), placeholder, dialect,
          {"packages.upsert", "packages.version_of", "packages.select", "packages.upsert_set"}),
      .items =
          statements_of(columns<Item>(), placeholder, dialect,
                        {"items.upsert", "items.version_of", "items.select", "items.upsert_set"}),
      .deactivate_item = {.name = "deactivate_item",
                          .text = records
                                      ? recording(deactivate + " RETURNING version", placeholder, 2)
                                      : deactivate},
      .active_items = {.name = "active_items",
                       .text = "SELECT " + item_columns + " FROM items WHERE is_active = 1"},
      .packages_of_recipient = {.name = "packages_of_recipient",
                                .text = "SELECT " + join(columns<Package>().read) +
                                        " FROM packages WHERE recipient_id = " + placeholder(1)},
      .active_items_of_recipient = {.name = "active_items_of_recipient",
                                    .text = items_of_recipient},
      .outcomes_of = records ? NamedStatement{.name = "outcomes_of",
                                              .text = "SELECT entry, new_version FROM "
                                                      "write_outcomes WHERE token = " +
                                                      placeholder(1) + "::uuid"}
                             : NamedStatement{},
      .forget_outcomes = records ? NamedStatement{.name = "forget_outcomes",
                                                  .text = "DELETE FROM write_outcomes WHERE "
                                                          "token = " +
                                                          placeholder(1) + "::uuid"}
                                 : NamedStatement{},
      .changes_after = {.name = "changes_after",
                        .text = "SELECT revision, kind, record_id, version, deactivated FROM "
                                "changes WHERE revision > " +
                                placeholder(1) + " AND kind <> '' ORDER BY revision LIMIT " +
                                placeholder(2)},
      .feed_state = {.name = "feed_state",
                     .text = "SELECT coalesce((SELECT max(revision) FROM changes), 0), "
                             "coalesce((SELECT revision FROM changes WHERE kind <> '' ORDER BY "
                             "revision LIMIT 1), (SELECT max(revision) FROM changes) + 1, 1), "
                             "kept FROM change_feed"},
      .set_feed_bound = {.name = "set_feed_bound",
                         .text = "UPDATE change_feed SET kept = " + placeholder(1)},
      .mark_feed_resumed = {.name = "mark_feed_resumed",
                            .text = "INSERT INTO changes (revision, kind, record_id, version, "
                                    "deactivated) SELECT latest + 1, '', '', 0, 0 FROM (SELECT "
                                    "max(revision) AS latest FROM changes) AS log WHERE latest "
                                    "IS NOT NULL AND (SELECT kept FROM change_feed) = 0 AND "
                                    "CAST(" +
                                    placeholder(1) + " AS BIGINT) > 0"},
      .keep_latest_change = {.name = "keep_latest_change",
                             .text = "DELETE FROM changes WHERE revision < (SELECT max(revision) "
                                     "FROM changes) AND ((SELECT kept FROM change_feed) = 0) <> "
                                     "(CAST(" +
                                     placeholder(1) + " AS BIGINT) = 0)"},
      .hold_writers = dialect.waits_out_writers
                          ? NamedStatement{.name = "hold_writers",
                                           .text = "LOCK TABLE recipients, packages, items IN "
                                                   "SHARE MODE"}
                          : NamedStatement{},
  };
}

}  // namespace service::db::sql
