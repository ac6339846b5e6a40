// Records as the lines of service-db's JSON Lines, and back. One record is one JSON object on one
// line: "kind" ("recipient", "package" or "item"), "version" (an integer from 1), then every field
// of the record under its name, in the order of its row description (db/row_mapping.hpp):
// - a text is a JSON string, an absent optional text null (so absent and "" differ); U+0000 is
//   written \u0000;
// - a list of texts is an array of strings;
// - a flag (is_active) is true or false;
// - shopify_product_id is null when Unmapped and a string when Mapped, "" included;
// - extra_flagged_text is {"flag": true|false, "text": string|null}; extra_text_2 is string|null.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "db/utilities/restore.hpp"

namespace service::tool {

// Appends `record`'s line, without its newline, to `out`. Throws std::invalid_argument naming the
// field when a text of it is not valid UTF-8 (which no store writes, but a file edited by hand may
// hold).
void append_line(const db::AnyRecord& record, std::string& out);

// What is wrong with a line, in words for a person.
struct LineFault {
  std::string what;
};

// The record on `line` (without its newline), or what is wrong with it: not UTF-8, not JSON, not
// an object, an unknown kind, a missing, unknown or mistyped field, a version below 1.
std::variant<db::AnyRecord, LineFault> parse_line(std::string_view line);

}  // namespace service::tool
