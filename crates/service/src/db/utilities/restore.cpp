// What the engines' restore layers share: the kinds of records by name.
#include "db/utilities/restore.hpp"

#include <nlohmann/json.hpp>

namespace service::db {

// Names records and words the findings of an inspection for people to read, taking a record's kind
// from its index in AnyRecord, so the names must keep the order of its alternatives.
std::string_view kind_name(const AnyRecord& record) {
  static constexpr std::string_view kNames[] = {"recipient", "package", "item"};
  return kNames[record.index()];
}

// The view points into `record` and must not outlive it.
std::string_view id_of(const AnyRecord& record) {
  return std::visit(
      [](const auto& r) -> std::string_view {
        using Record = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<Record, Recipient>) {
          return r.recipient_id;
        } else if constexpr (std::is_same_v<Record, Package>) {
          return r.package_id;
        } else {
          return r.item_id;
        }
      },
      record);
}

// Quotes and control characters are escaped, and invalid UTF-8 is replaced instead of throwing, so
// even a damaged value can be shown on one line.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string odd_value_line(std::string_view table, std::string_view key, std::string_view column,
                           std::string_view value) {
  return std::string(table) + " row " + json_quoted(key) + ": " + std::string(column) + " holds " +
         json_quoted(value) + ", which no record reads back (export and import refuse it)";
}

// Only the kinds of `child` and `parent` are used, so empty records will do: package "p1" with
// link "r9" reads: package "p1": its recipient "r9" is not stored.
std::string dangling_link_line(const AnyRecord& child, std::string_view key,
                               const AnyRecord& parent, std::string_view link) {
  return std::string(kind_name(child)) + " " + json_quoted(key) + ": its " +
         std::string(kind_name(parent)) + " " + json_quoted(link) +
         " is not stored (the stores allow it)";
}

}  // namespace service::db
