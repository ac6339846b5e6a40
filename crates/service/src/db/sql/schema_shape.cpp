// The schema check shared by the SQL stores: a database's shape against what this build's
// migrations create, with the messages that say what differs.
#include "db/sql/schema_shape.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/storage_error.hpp"

namespace service::db::sql {
namespace {

// One object of a schema in a message: its name, and its kind unless it is a table.
struct Named {
  std::string name;
  // "table", "index", or for any other object the kind string its engine stored in
  // SchemaShape::others.
  std::string kind;

  // By name, then kind: the order of the messages' listings.
  friend bool operator<(const Named& a, const Named& b) {
    return std::tie(a.name, a.kind) < std::tie(b.name, b.kind);
  }
};

// "a, b (index), c (trigger)".
std::string listing(std::vector<Named> objects) {
  // The vector is a by-value copy, so sorting it leaves the caller's list in its own order.
  std::sort(objects.begin(), objects.end());
  std::string text;
  for (const Named& object : objects) {
    text += (text.empty() ? "" : ", ") + object.name;
    if (object.kind != "table") {
      text += " (" + object.kind + ")";
    }
  }
  return text;
}

// Builds the text in the order of a column definition: type TEXT, not null, default 0 and a place
// in the key give "TEXT NOT NULL DEFAULT 0 PRIMARY KEY".
std::string describe(const SchemaShape::Column& column) {
  std::string text = column.type.empty() ? "untyped" : column.type;
  if (column.not_null) {
    text += " NOT NULL";
  }
  if (column.default_value.has_value()) {
    text += " DEFAULT " + *column.default_value;
  }
  // Any nonzero place prints the same words, so the first and second columns of a composite key
  // read alike.
  if (column.primary_key != 0) {
    text += " PRIMARY KEY";
  }
  return text;
}

std::string described(const std::vector<std::string>& constraints) {
  std::string text;
  for (const std::string& constraint : constraints) {
    text += (text.empty() ? "" : ", ") + constraint;
  }
  return text.empty() ? "none" : text;
}

// The pointer goes into `table.columns`: it is valid only while that table lives unchanged, and is
// null when no column has the name.
const SchemaShape::Column* column_named(const SchemaShape::Table& table, const std::string& name) {
  const auto found = std::ranges::find(table.columns, name, &SchemaShape::Column::name);
  return found == table.columns.end() ? nullptr : &*found;
}

// How the table `found` differs from `expected`: "it has column c, which this store's lacks; …".
std::string how_it_differs(const SchemaShape::Table& found, const SchemaShape::Table& expected) {
  std::vector<std::string> differences;
  // This pass finds the extra columns and the ones whose definitions differ; the next one needs to
  // look only for names that `found` lacks.
  for (const SchemaShape::Column& column : found.columns) {
    const SchemaShape::Column* counterpart = column_named(expected, column.name);
    if (counterpart == nullptr) {
      differences.push_back("it has column " + column.name + ", which this store's lacks");
    } else if (*counterpart != column) {
      differences.push_back("column " + column.name + " is " + describe(column) +
                            " where this store's is " + describe(*counterpart));
    }
  }
  for (const SchemaShape::Column& column : expected.columns) {
    if (column_named(found, column.name) == nullptr) {
      differences.push_back("it lacks column " + column.name);
    }
  }
  // With nothing noted so far, both tables have the same columns with equal definitions, so
  // unequal vectors can only mean another order, as with (a, b) against (b, a).
  if (differences.empty() && found.columns != expected.columns) {
    differences.emplace_back("its columns are in another order");
  }
  // Both lists are kept sorted, so comparing them whole does not report a mere difference in
  // order.
  if (found.constraints != expected.constraints) {
    differences.push_back("its constraints are " + described(found.constraints) +
                          " where this store's are " + described(expected.constraints));
  }
  std::string text;
  for (const std::string& difference : differences) {
    text += (text.empty() ? "" : "; ") + difference;
  }
  return text;
}

// Every object of `shape`, each with its kind.
template <typename Visit>
void each_object(const SchemaShape& shape, const Visit& visit) {
  // Each Named is a temporary that ends with the visit, so a visitor that keeps one must copy it,
  // as require_same does.
  for (const auto& [name, table] : shape.tables) {
    visit(Named{.name = name, .kind = "table"});
  }
  for (const auto& [name, index] : shape.indexes) {
    visit(Named{.name = name, .kind = "index"});
  }
  for (const auto& [name, kind] : shape.others) {
    visit(Named{.name = name, .kind = kind});
  }
}

// Name and kind must both match: a view named x is not held by a shape whose x is a trigger.
bool holds(const SchemaShape& shape, const Named& object) {
  if (object.kind == "table") {
    return shape.tables.contains(object.name);
  }
  if (object.kind == "index") {
    return shape.indexes.contains(object.name);
  }
  const auto found = shape.others.find(object.name);
  return found != shape.others.end() && found->second == object.kind;
}

// REQUIRES: both shapes hold `object`. Otherwise at() throws std::out_of_range instead of a
// StorageError, which is why require_same asks holds() first.
bool same_object(const SchemaShape& found, const SchemaShape& expected, const Named& object) {
  if (object.kind == "table") {
    return found.tables.at(object.name) == expected.tables.at(object.name);
  }
  if (object.kind == "index") {
    return found.indexes.at(object.name) == expected.indexes.at(object.name);
  }
  return true;  // the same name and kind
}

// Starts with a space because it is appended directly to "differ" or "differs".
const std::string kWhatMigrationsCreate = " from this store's schema (what its migrations create)";

// Throws StorageError naming what of `found` differs from `expected`; returns when they agree.
void require_same(const SchemaShape& found, const SchemaShape& expected,
                  const std::string& database) {
  std::vector<Named> foreign;
  std::vector<Named> changed;
  std::vector<Named> lacking;
  // Sorts each found object into foreign or changed, or drops it as equal; the second pass then
  // adds what only `expected` has.
  each_object(found, [&](const Named& object) {
    if (!holds(expected, object)) {
      foreign.push_back(object);
    } else if (!same_object(found, expected, object)) {
      changed.push_back(object);
    }
  });
  each_object(expected, [&](const Named& object) {
    if (!holds(found, object)) {
      lacking.push_back(object);
    }
  });
  // Only the first non-empty list is reported: foreign, then changed, then lacking. An object with
  // an expected name but another kind lands in both foreign and lacking, and so is reported as
  // foreign.
  if (!foreign.empty()) {
    throw StorageError(StorageErrorKind::kNotThisStore,
                       database + " holds tables that are not this store's: " + listing(foreign));
  }
  if (!changed.empty()) {
    // each_object visits tables before indexes, so the list is sorted again by name to choose the
    // object described in detail. With a, b and index c changed, a is described and the rest reads
    // "; so do b, c (index)".
    std::sort(changed.begin(), changed.end());
    const Named& first = changed.front();
    const std::string rest =
        changed.size() > 1 ? "; so do " + listing({changed.begin() + 1, changed.end()}) : "";
    if (first.kind == "table") {
      throw StorageError(
          StorageErrorKind::kNotThisStore,
          database + ": the columns of its table " + first.name + " differ" +
              kWhatMigrationsCreate + ": " +
              how_it_differs(found.tables.at(first.name), expected.tables.at(first.name)) + rest);
    }
    // Only an index gets here, since same_object finds no difference in objects of other kinds.
    throw StorageError(StorageErrorKind::kNotThisStore, database + ": its " + first.kind + " " +
                                                            first.name + " differs" +
                                                            kWhatMigrationsCreate + rest);
  }
  if (!lacking.empty()) {
    throw StorageError(StorageErrorKind::kNotThisStore,
                       database + " lacks part of this store's schema: " + listing(lacking));
  }
}

// `shape` without the table `name` and the indexes on it.
SchemaShape without_table(SchemaShape shape, const std::string& name) {
  shape.tables.erase(name);
  // Entries of `others` stay, as they hold a name and a kind but not the table they belong to.
  std::erase_if(shape.indexes, [&name](const auto& index) { return index.second.table == name; });
  return shape;
}

}  // namespace

void require_own_schema(SchemaSource& source, std::span<const Migration> known,
                        std::string_view database) {
  const std::string name(database);
  const SchemaShape found = source.found();
  const bool has_record = found.tables.contains("schema_migrations");
  // Built with the record table whatever the database has, so the at() below finds it; reused
  // later when every known migration is recorded.
  const SchemaShape complete = source.made_by(known, true);
  std::vector<AppliedMigration> applied;
  if (has_record) {
    // The record is read only once it is known to be this store's table.
    const SchemaShape::Table& record = found.tables.at("schema_migrations");
    const SchemaShape::Table& expected = complete.tables.at("schema_migrations");
    if (record != expected) {
      throw StorageError(StorageErrorKind::kNotThisStore,
                         name + ": the columns of its table schema_migrations differ" +
                             kWhatMigrationsCreate + ": " + how_it_differs(record, expected));
    }
    applied = source.applied();
    check_applied(known, applied, name);
  }
  if (!applied.empty()) {
    const std::size_t count = applied.size();
    // The recorded numbers must be a prefix of the known ones: with 1, 2, 3 known, a record of 1,
    // 2 passes and 1, 3 is refused. The size test comes first because first(count) is undefined
    // beyond the span's end.
    const bool in_order =
        count <= known.size() && std::ranges::equal(applied, known.first(count), {},
                                                    &AppliedMigration::number, &Migration::number);
    if (!in_order) {
      throw StorageError(StorageErrorKind::kNotThisStore,
                         name + ": the database records migrations out of the order this " +
                             "store applies them in (some before the last recorded are missing)");
    }
    // Compares with the schema at the recorded point, not the newest: with two of three migrations
    // recorded, the database must match what the first two create, so one still waiting for the
    // third is accepted.
    require_same(found, count == known.size() ? complete : source.made_by(known.first(count), true),
                 name);
    return;
  }
  // No migration recorded: empty, or the first migration applied by hand, is taken over.
  const SchemaShape rest = without_table(found, "schema_migrations");
  // True also for a database holding nothing but an empty schema_migrations, which was set aside
  // above.
  if (rest == SchemaShape{}) {
    return;
  }
  // REQUIRES: `known` is not empty. Passing `has_record` gives the scratch schema a record table
  // exactly when the database has one, so an empty record does not count as a difference.
  const SchemaShape first = source.made_by(known.first(1), has_record);
  if (found == first) {
    return;
  }
  // From the last: a migration that changes no table's columns (only a trigger's body) leaves the
  // shape of the one before it, and the message names the latest that gives it.
  for (std::size_t count = known.size(); count >= 2; --count) {
    // Each try builds another scratch schema, but only for a database about to be refused. The
    // loop stops at 2 because the first migration alone was compared above.
    if (found == source.made_by(known.first(count), has_record)) {
      std::vector<Named> tables;
      // Taken from `rest`, so schema_migrations is not listed among the tables it says are
      // foreign.
      for (const auto& [table, columns] : rest.tables) {
        tables.push_back({.name = table, .kind = "table"});
      }
      throw StorageError(StorageErrorKind::kNotThisStore,
                         name + " holds tables that are not this store's: " + listing(tables) +
                             " (they have the columns its migrations up to " +
                             std::to_string(known[count - 1].number) +
                             " give them, but schema_migrations, the record of the migrations " +
                             "applied, is missing or empty)");
    }
  }
  // Always throws here, because `found` is already known to differ from `first` and require_same
  // covers every part of a shape. Objects that only later migrations create are therefore listed
  // as foreign.
  require_same(found, first, name);
}

}  // namespace service::db::sql
