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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/outcome.hpp"
#include "db/records.hpp"

namespace service::db::sql {

// The value of the first schema's ownership_mode column, which no record has: every item the
// stores write carries it.
inline constexpr std::string_view kOwnershipMode = "unspecified";

// The JSON array of `texts`. REQUIRES: every text is valid UTF-8.
std::string encode_list(const std::vector<std::string>& texts);

// The texts of the JSON array `json`; the empty text, the first schema's column default, is the
// empty list. Throws StorageError naming `column` when `json` is anything else.
std::vector<std::string> decode_list(std::string_view json, std::string_view column);
// As above, naming the column `table`.`column`.
std::vector<std::string> decode_list(std::string_view json, std::string_view table,
                                     std::string_view column);

// Throws std::invalid_argument naming `field` when `text` is not valid UTF-8 or, unless
// `nul_allowed`, holds U+0000.
void check_text(std::string_view text, std::string_view field, bool nul_allowed);

// Which texts an engine keeps: valid UTF-8 always, U+0000 where `nul_allowed`, and at most
// `max_bytes` bytes in one text.
struct TextRule {
  bool nul_allowed = true;
  std::size_t max_bytes = 0;
};

// True when a record stored under the rule can have the id `id`. An id no record can have is
// never sent to the engine: reads by it find nothing, and deactivate_item returns false.
bool can_hold(std::string_view id, const TextRule& rule) noexcept;

// The outcome of an upsert statement, the same on every engine: it returned `new_version`, or
// nothing when it wrote nothing, and `stored` is the version then stored under the record's id
// (read under the lock the refused write keeps). Updated, or the Conflict the write met. Throws
// std::overflow_error when the write was refused only because the stored version is the largest,
// and StorageError naming `database` when it wrote nothing for an id under which nothing is
// stored.
UpsertOutcome upsert_outcome(std::optional<std::int64_t> new_version,
                             std::optional<std::int64_t> stored, std::int64_t expected_version,
                             std::string_view database);

// What a column holds, for the rules that differ by it (an engine's index limits): the record's
// id, the id of another record it links to, or anything else.
enum class Role { kKey, kLink, kPlain };

// How each type of member becomes columns and back. A Sink takes the values of one row in column
// order:
//   text(std::string_view): the text stays alive until the statement has run;
//   owned_text(std::string); optional_text(const std::optional<std::string>&);
//   integer(std::int64_t).
// A Row hands back the columns by index: text(int), optional_text(int), integer(int).
template <typename Value>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::size_t kColumns = 1;
  static void write(auto& sink, const std::string& value) { sink.text(value); }
  static void read(const auto& row, int& column, std::string_view /*table*/,
                   std::string_view /*name*/, std::string& value) {
    value = row.text(column++);
  }
  static void check(const std::string& value, std::string_view name, bool nul_allowed) {
    check_text(value, name, nul_allowed);
  }
};

// Absent is SQL NULL; the empty text is ''.
template <>
struct Codec<std::optional<std::string>> {
  static constexpr std::size_t kColumns = 1;
  static void write(auto& sink, const std::optional<std::string>& value) {
    sink.optional_text(value);
  }
  static void read(const auto& row, int& column, std::string_view /*table*/,
                   std::string_view /*name*/, std::optional<std::string>& value) {
    value = row.optional_text(column++);
  }
  static void check(const std::optional<std::string>& value, std::string_view name,
                    bool nul_allowed) {
    if (value.has_value()) {
      check_text(*value, name, nul_allowed);
    }
  }
};

// A JSON array of strings in a TEXT column.
template <>
struct Codec<std::vector<std::string>> {
  static constexpr std::size_t kColumns = 1;
  static void write(auto& sink, const std::vector<std::string>& value) {
    sink.owned_text(encode_list(value));
  }
  static void read(const auto& row, int& column, std::string_view table, std::string_view name,
                   std::vector<std::string>& value) {
    value = decode_list(row.text(column++), table, name);
  }
  static void check(const std::vector<std::string>& value, std::string_view name,
                    bool nul_allowed) {
    for (const std::string& text : value) {
      check_text(text, name, nul_allowed);
    }
  }
};

// The integer 0 or 1; anything but 0 reads as true.
template <>
struct Codec<bool> {
  static constexpr std::size_t kColumns = 1;
  static void write(auto& sink, bool value) { sink.integer(value ? 1 : 0); }
  static void read(const auto& row, int& column, std::string_view /*table*/,
                   std::string_view /*name*/, bool& value) {
    value = row.integer(column++) != 0;
  }
  static void check(bool /*value*/, std::string_view /*name*/, bool /*nul_allowed*/) {}
};

// Unmapped is NULL; Mapped is its id, the empty id included.
template <>
struct Codec<ProductMapping> {
  static constexpr std::size_t kColumns = 1;
  static void write(auto& sink, const ProductMapping& value) {
    if (const auto* mapped = std::get_if<Mapped>(&value)) {
      sink.text(mapped->product_id);
    } else {
      sink.optional_text(std::nullopt);
    }
  }
  static void read(const auto& row, int& column, std::string_view /*table*/,
                   std::string_view /*name*/, ProductMapping& value) {
    if (std::optional<std::string> product = row.optional_text(column++)) {
      value = Mapped{.product_id = std::move(*product)};
    } else {
      value = Unmapped{};
    }
  }
  static void check(const ProductMapping& value, std::string_view name, bool nul_allowed) {
    if (const auto* mapped = std::get_if<Mapped>(&value)) {
      check_text(mapped->product_id, name, nul_allowed);
    }
  }
};

// Two columns: the 0/1 flag, then the nullable text.
template <>
struct Codec<FlaggedText> {
  static constexpr std::size_t kColumns = 2;
  static void write(auto& sink, const FlaggedText& value) {
    Codec<bool>::write(sink, value.flag);
    sink.optional_text(value.text);
  }
  static void read(const auto& row, int& column, std::string_view table, std::string_view name,
                   FlaggedText& value) {
    Codec<bool>::read(row, column, table, name, value.flag);
    value.text = row.optional_text(column++);
  }
  static void check(const FlaggedText& value, std::string_view name, bool nul_allowed) {
    Codec<std::optional<std::string>>::check(value.text, name, nul_allowed);
  }
};

template <>
struct Codec<WrappedText> {
  static constexpr std::size_t kColumns = 1;
  static void write(auto& sink, const WrappedText& value) { sink.optional_text(value.text); }
  static void read(const auto& row, int& column, std::string_view /*table*/,
                   std::string_view /*name*/, WrappedText& value) {
    value.text = row.optional_text(column++);
  }
  static void check(const WrappedText& value, std::string_view name, bool nul_allowed) {
    Codec<std::optional<std::string>>::check(value.text, name, nul_allowed);
  }
};

namespace detail {

template <typename MemberPointer>
struct MemberOf;
template <typename Record, typename Value>
struct MemberOf<Value Record::*> {
  using RecordType = Record;
  using ValueType = Value;
};

// Converts to any type, so that the count of an aggregate's members can be found by trying to
// initialise it from more and more of these.
struct AnyMember {
  template <typename T>
  operator T() const;  // NOLINT(google-explicit-constructor): declared only, never called
};

template <typename Record, std::size_t... Index>
constexpr bool initialisable_from(std::index_sequence<Index...> /*count*/) {
  return requires { Record{(void(Index), AnyMember{})...}; };
}

template <typename Record, std::size_t Count = 0>
constexpr std::size_t member_count() {
  if constexpr (initialisable_from<Record>(std::make_index_sequence<Count + 1>{})) {
    return member_count<Record, Count + 1>();
  } else {
    return Count;
  }
}

}  // namespace detail

// One member of a record and the columns it is kept in (FlaggedText takes two, the flag's first;
// the last column's name names the member in messages).
template <auto Member>
struct Field {
  using Record = typename detail::MemberOf<decltype(Member)>::RecordType;
  using Value = typename detail::MemberOf<decltype(Member)>::ValueType;
  using Of = Codec<Value>;

  std::array<std::string_view, Of::kColumns> columns;
  Role role = Role::kPlain;

  std::string_view name() const { return columns.back(); }
  void write(auto& sink, const Record& record) const { Of::write(sink, record.*Member); }
  void read(const auto& row, int& column, std::string_view table, Record& record) const {
    Of::read(row, column, table, name(), record.*Member);
  }
  void check(const Record& record, bool nul_allowed) const {
    Of::check(record.*Member, name(), nul_allowed);
  }
};

// A column that every row is written with and no record holds.
struct Constant {
  std::string_view column;
  std::string_view value;
};

// The description of each record's row: its table, then its members in column order. The
// version is not among them: every table keeps it last, in the column `version`, which the
// store sets. Writing, reading, the text checks and the statements' column lists all follow from
// it, so a field is added to a record by one line here (and a migration that adds its column).
template <typename Record>
struct Description;

template <>
struct Description<Recipient> {
  static constexpr std::string_view kTable = "recipients";
  static constexpr auto kFields = std::tuple{
      Field<&Recipient::recipient_id>{{"recipient_id"}, Role::kKey},
      Field<&Recipient::github_item_id>{{"github_item_id"}},
      Field<&Recipient::shopify_customer_id>{{"shopify_customer_id"}},
      Field<&Recipient::extra_text_1>{{"extra_text_1"}},
      Field<&Recipient::discord_username>{{"discord_username"}},
      Field<&Recipient::discord_user_id>{{"discord_user_id"}},
      Field<&Recipient::unresolved_fields>{{"unresolved_fields"}},
      Field<&Recipient::extra_flagged_text>{{"extra_flagged_text_flag", "extra_flagged_text"}},
      Field<&Recipient::extra_text_2>{{"extra_text_2"}},
      Field<&Recipient::extra_text_3>{{"extra_text_3"}},
      Field<&Recipient::extra_text_4>{{"extra_text_4"}},
      Field<&Recipient::extra_text_5>{{"extra_text_5"}},
      Field<&Recipient::extra_list_1>{{"extra_list_1"}},
      Field<&Recipient::extra_list_2>{{"extra_list_2"}},
  };
};

template <>
struct Description<Package> {
  static constexpr std::string_view kTable = "packages";
  static constexpr auto kFields = std::tuple{
      Field<&Package::package_id>{{"package_id"}, Role::kKey},
      Field<&Package::recipient_id>{{"recipient_id"}, Role::kLink},
      Field<&Package::shipment_status>{{"shipment_status"}},
      Field<&Package::latest_note>{{"latest_note"}},
      Field<&Package::unresolved_fields>{{"unresolved_fields"}},
  };
};

template <>
struct Description<Item> {
  static constexpr std::string_view kTable = "items";
  static constexpr auto kFields = std::tuple{
      Field<&Item::item_id>{{"item_id"}, Role::kKey},
      Field<&Item::package_id>{{"package_id"}, Role::kLink},
      Field<&Item::display_name>{{"display_name"}},
      Constant{.column = "ownership_mode", .value = kOwnershipMode},
      Field<&Item::shopify_product_id>{{"shopify_product_id"}},
      Field<&Item::image_hint>{{"image_hint"}},
      Field<&Item::is_active>{{"is_active"}},
  };
};

// Calls `visit` with each entry of Record's description, in column order.
template <typename Record, typename Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply([&visit](const auto&... field) { (visit(field), ...); }, Description<Record>::kFields);
}

template <typename Entry>
inline constexpr bool kIsField = !std::is_same_v<Entry, Constant>;

// Every member of the record but its version is described, each once: a member added to a record
// and not to its description fails to compile here.
template <typename Record>
constexpr bool describes_every_member() {
  std::size_t fields = 0;
  for_each_field<Record>([&fields](const auto& field) {
    if constexpr (kIsField<std::remove_cvref_t<decltype(field)>>) {
      ++fields;
    }
  });
  return fields + 1 == detail::member_count<Record>();
}
static_assert(describes_every_member<Recipient>(), "a member of Recipient is not described");
static_assert(describes_every_member<Package>(), "a member of Package is not described");
static_assert(describes_every_member<Item>(), "a member of Item is not described");

// Throws std::invalid_argument naming the field when a text of `record` is not valid UTF-8 or,
// unless `nul_allowed`, holds U+0000.
template <typename Record>
void require_valid_texts(const Record& record, bool nul_allowed) {
  for_each_field<Record>([&](const auto& field) {
    if constexpr (kIsField<std::remove_cvref_t<decltype(field)>>) {
      field.check(record, nul_allowed);
    }
  });
}

// Gives the Sink the values of `record`'s written columns, in order.
template <typename Sink, typename Record>
void write(Sink& sink, const Record& record) {
  for_each_field<Record>([&](const auto& field) {
    if constexpr (kIsField<std::remove_cvref_t<decltype(field)>>) {
      field.write(sink, record);
    } else {
      sink.text(field.value);
    }
  });
}

// The record in `row`, whose columns are the read columns of Record's table.
template <typename Record, typename Row>
Record read(const Row& row) {
  Record record;
  int column = 0;
  for_each_field<Record>([&](const auto& field) {
    if constexpr (kIsField<std::remove_cvref_t<decltype(field)>>) {
      field.read(row, column, Description<Record>::kTable, record);
    }
  });
  record.version = row.integer(column);
  return record;
}

// One table's columns, as the statements list them: its name, its key column, the columns a write
// sets (key first) and the columns a read returns (key first, version last), and for each written
// column whether it holds an integer (else a text), for a statement that names their types.
struct Columns {
  std::string_view name;
  std::string_view key;
  std::vector<std::string_view> written;
  std::vector<std::string_view> read;
  std::vector<bool> written_integer;
};

namespace detail {
// A Sink that notes only which values are integers.
struct IntegerColumns {
  std::vector<bool> is_integer;
  void text(std::string_view /*text*/) { is_integer.push_back(false); }
  void owned_text(const std::string& /*text*/) { is_integer.push_back(false); }
  void optional_text(const std::optional<std::string>& /*text*/) { is_integer.push_back(false); }
  void integer(std::int64_t /*value*/) { is_integer.push_back(true); }
};
}  // namespace detail

template <typename Record>
const Columns& columns() {
  static const Columns table = [] {
    Columns shape{.name = Description<Record>::kTable,
                  .key = {},
                  .written = {},
                  .read = {},
                  .written_integer = {}};
    for_each_field<Record>([&shape](const auto& field) {
      if constexpr (kIsField<std::remove_cvref_t<decltype(field)>>) {
        if (field.role == Role::kKey) {
          shape.key = field.name();
        }
        for (const std::string_view column : field.columns) {
          shape.written.push_back(column);
          shape.read.push_back(column);
        }
      } else {
        shape.written.push_back(field.column);
      }
    });
    shape.read.emplace_back("version");
    detail::IntegerColumns kinds;
    write(kinds, Record{});
    shape.written_integer = std::move(kinds.is_integer);
    return shape;
  }();
  return table;
}

// The columns of `names` as a statement lists them: "a, b, c".
std::string column_list(const std::vector<std::string_view>& names);

// One statement of the shared path: the name an engine that prepares statements by name gives it,
// and its text.
struct NamedStatement {
  const char* name = nullptr;
  std::string text;
};

// Where the dialects' texts differ.
struct Dialect {
  // The n-th parameter (from 1) is written as `placeholder_sign` followed by n: '?' for SQLite
  // ("?1"), '$' for PostgreSQL ("$1").
  char placeholder_sign = '?';
  // How active_items_of_recipient finds the recipient's items.
  enum class ItemsOfRecipient {
    kJoin,               // packages joined to items
    kThroughPackageIds,  // items whose package_id is in the array of the recipient's packages
  } items_of_recipient = ItemsOfRecipient::kJoin;
  // Each write keeps what it wrote in write_outcomes under its token (PostgreSQL's third
  // migration): the upserts and the deactivation take two more parameters, the token (a UUID as
  // 32 hex digits) and the entry's position in its write, and record a row when they change one.
  bool records_outcomes = false;
  // Writers run at once (PostgreSQL): switching the change feed on or off first waits for the
  // writes under way and holds new ones until it commits. SQLite's writers take turns already.
  bool waits_out_writers = false;
  // The dialect has arrays and unnest (PostgreSQL's): each table also has upsert_set.
  bool set_based = false;
};

// The statements every SQL engine runs, each with its name.
struct Statements {
  // Per table. upsert: the written columns, then the expected version; it inserts at version 1,
  // or replaces when the stored version equals the expected one and is below the largest int64;
  // it returns the new version, or no row when it wrote nothing (where the dialect records
  // outcomes, it takes the token and the entry's position after them). version_of: the stored
  // version of the id. select: the read columns of the id.
  // upsert_set, where the dialect is set based (else without a name): the upsert of many records
  // of the table in one statement, each judged as upsert judges it. It takes one array per written
  // column, then the array of expected versions and the array of the entries' positions (each
  // array in the entries' order), and, where the dialect records outcomes, the token. It writes
  // the rows in the order of their positions, and returns (position, new version) for each entry
  // it wrote. REQUIRES: no record twice among the entries.
  struct PerTable {
    NamedStatement upsert;
    NamedStatement upsert_set;
    NamedStatement version_of;
    NamedStatement select;
    const Columns* columns = nullptr;  // the table's columns, for messages about them
  };
  PerTable recipients;
  PerTable packages;
  PerTable items;
  NamedStatement deactivate_item;            // the item id; sets is_active to 0
  NamedStatement active_items;               // every active item
  NamedStatement packages_of_recipient;      // the recipient id; through idx_packages_recipient_id
  NamedStatement active_items_of_recipient;  // the recipient id; through both owner indexes
  // Where the dialect records outcomes, else without a name. outcomes_of: the token; the entry
  // and new version of each row the token's write recorded. forget_outcomes: the token; removes
  // them.
  NamedStatement outcomes_of;
  NamedStatement forget_outcomes;
  // The change feed (the third migration): the changes after a revision, at most a count of
  // them, in order (revision, kind, record_id, version, deactivated); the latest revision (0
  // before the first), the oldest change still in the log (the latest revision + 1 when it holds
  // none) and the bound; a new bound.
  NamedStatement changes_after;
  NamedStatement feed_state;
  NamedStatement set_feed_bound;
  // Switching the feed, each taking the new bound, run before set_feed_bound in its transaction.
  // mark_feed_resumed: when a feed that is off and has counted changes is switched on, a mark one
  // revision past the latest (kind ''), which no read returns, so that the revision moves past
  // every write made while it was off. keep_latest_change: when the feed is switched on or off,
  // drops every row of the log but the latest, which keeps the revision. hold_writers: where the
  // dialect waits out writers, the lock that does it; else without a name.
  NamedStatement mark_feed_resumed;
  NamedStatement keep_latest_change;
  NamedStatement hold_writers;

  template <typename Record>
  const PerTable& of() const {
    if constexpr (std::is_same_v<Record, Recipient>) {
      return recipients;
    } else if constexpr (std::is_same_v<Record, Package>) {
      return packages;
    } else {
      static_assert(std::is_same_v<Record, Item>);
      return items;
    }
  }

  // Every statement above, for an engine that prepares them all.
  std::vector<const NamedStatement*> all() const;
};

Statements statements(const Dialect& dialect);

}  // namespace service::db::sql
