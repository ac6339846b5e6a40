// The JSON Lines encoding of records, driven by each record's row description, so that a field
// added to a record reaches the encoding by the same one line.
#include "record_json.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "db/sql/row_mapping.hpp"
#include "db/sql/utf8.hpp"

namespace service::tool {
namespace {

// Parsed into std::map objects: nlohmann's ordered_json keeps a vector and finds a key by walking
// it, which made a line of n keys cost n^2 (100,000 keys: 50 s before the line was refused).
using Json = nlohmann::json;
using db::FlaggedText;
using db::Item;
using db::Mapped;
using db::Package;
using db::ProductMapping;
using db::Recipient;
using db::Unmapped;
using db::WrappedText;

// The writer: JSON texts appended straight to the line. nlohmann::json builds an object of copies
// and escapes byte by byte; this copies the runs of bytes that need no escape (measured at 10^5
// records: export in 0.43 s through nlohmann's objects, see docs/benchmark.md for this one).
// REQUIRES of every text: valid UTF-8, which append_line checks.
void put_text(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text.substr(run, at - run));
    run = at + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void put(const std::string& value, std::string& out) { put_text(value, out); }
void put(const std::optional<std::string>& value, std::string& out) {
  if (value.has_value()) {
    put_text(*value, out);
  } else {
    out += "null";
  }
}
void put(const std::vector<std::string>& value, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    put_text(value[i], out);
  }
  out += ']';
}
void put(bool value, std::string& out) { out += value ? "true" : "false"; }
void put(const ProductMapping& value, std::string& out) {
  if (const auto* mapped = std::get_if<Mapped>(&value)) {
    put_text(mapped->product_id, out);
  } else {
    out += "null";
  }
}
void put(const FlaggedText& value, std::string& out) {
  out += R"({"flag":)";
  put(value.flag, out);
  out += R"(,"text":)";
  put(value.text, out);
  out += '}';
}
void put(const WrappedText& value, std::string& out) { put(value.text, out); }

// Reading a field back: false when the JSON value has the wrong type, `expected` naming the type.
// A text is moved out of the parsed value: a line's texts are then held once, not twice.
bool from_json(Json& json, std::string& value, std::string_view& expected) {
  expected = "a string";
  if (!json.is_string()) {
    return false;
  }
  value = std::move(json.get_ref<std::string&>());
  return true;
}
bool from_json(Json& json, std::optional<std::string>& value, std::string_view& expected) {
  expected = "a string or null";
  if (json.is_null()) {
    value.reset();
    return true;
  }
  if (!json.is_string()) {
    return false;
  }
  value = std::move(json.get_ref<std::string&>());
  return true;
}
bool from_json(Json& json, std::vector<std::string>& value, std::string_view& expected) {
  expected = "an array of strings";
  if (!json.is_array()) {
    return false;
  }
  value.clear();
  for (Json& element : json) {
    if (!element.is_string()) {
      return false;
    }
    value.push_back(std::move(element.get_ref<std::string&>()));
  }
  return true;
}
bool from_json(Json& json, bool& value, std::string_view& expected) {
  expected = "true or false";
  if (!json.is_boolean()) {
    return false;
  }
  value = json.get<bool>();
  return true;
}
bool from_json(Json& json, ProductMapping& value, std::string_view& expected) {
  std::optional<std::string> product;
  if (!from_json(json, product, expected)) {
    return false;
  }
  value = product.has_value() ? ProductMapping(Mapped{.product_id = std::move(*product)})
                              : ProductMapping(Unmapped{});
  return true;
}
bool from_json(Json& json, FlaggedText& value, std::string_view& expected) {
  expected = R"(an object {"flag": true or false, "text": a string or null})";
  if (!json.is_object() || json.size() != 2 || !json.contains("flag") || !json.contains("text")) {
    return false;
  }
  std::string_view ignored;
  return from_json(json["flag"], value.flag, ignored) &&
         from_json(json["text"], value.text, ignored);
}
bool from_json(Json& json, WrappedText& value, std::string_view& expected) {
  return from_json(json, value.text, expected);
}

// The JSON type of `json` with its article: "a string", "an object", "null".
std::string a_type(const Json& json) {
  std::string name = json.type_name();
  if (json.is_null()) {
    return name;
  }
  return (name.starts_with('a') || name.starts_with('o') ? "an " : "a ") + name;
}

template <typename Record, auto Member>
void put_field(const db::sql::Field<Member>& field, const Record& record, std::string& out) {
  out += ",\"";
  out += field.name();
  out += "\":";
  put(record.*Member, out);
}

template <typename Record, auto Member>
std::optional<std::string> take(Json& object, const db::sql::Field<Member>& field, Record& record) {
  const std::string name(field.name());
  const auto found = object.find(name);
  if (found == object.end()) {
    return "missing field \"" + name + "\"";
  }
  std::string_view expected;
  if (!from_json(*found, record.*Member, expected)) {
    const std::string found_type = a_type(*found);
    // "is an array, but not an array of strings": the right type, holding the wrong things.
    const bool same_type = expected.starts_with(found_type + " ");
    return "field \"" + name + "\" is " + found_type + (same_type ? ", but not " : ", not ") +
           std::string(expected);
  }
  return std::nullopt;
}

template <typename Record>
constexpr std::size_t kFieldCount = [] {
  std::size_t count = 0;
  db::sql::for_each_field<Record>([&count](const auto& field) {
    if constexpr (db::sql::kIsField<std::remove_cvref_t<decltype(field)>>) {
      ++count;
    }
  });
  return count;
}();

template <typename Record>
std::variant<db::AnyRecord, LineFault> record_of(Json& object, std::int64_t version) {
  Record record;
  std::optional<std::string> fault;
  db::sql::for_each_field<Record>([&](const auto& field) {
    if constexpr (db::sql::kIsField<std::remove_cvref_t<decltype(field)>>) {
      if (!fault.has_value()) {
        fault = take(object, field, record);
      }
    }
  });
  if (fault.has_value()) {
    return LineFault{*fault};
  }
  if (object.size() != kFieldCount<Record> + 2) {
    for (const auto& member : object.items()) {
      const std::string& key = member.key();
      bool known = key == "kind" || key == "version";
      db::sql::for_each_field<Record>([&](const auto& field) {
        if constexpr (db::sql::kIsField<std::remove_cvref_t<decltype(field)>>) {
          known = known || field.name() == key;
        }
      });
      if (!known) {
        const std::string kind(db::kind_name(db::AnyRecord(Record{})));
        return LineFault{"unknown field " + db::json_quoted(key) + " for " +
                         (kind.starts_with('i') ? "an " : "a ") + kind};
      }
    }
  }
  record.version = version;
  return db::AnyRecord(std::move(record));
}

}  // namespace

void append_line(const db::AnyRecord& record, std::string& out) {
  std::visit(
      [&out, &record](const auto& r) {
        using Record = std::remove_cvref_t<decltype(r)>;
        db::sql::require_valid_texts(r, /*nul_allowed=*/true);
        out += R"({"kind":")";
        out += db::kind_name(record);
        out += R"(","version":)";
        out += std::to_string(r.version);
        db::sql::for_each_field<Record>([&](const auto& field) {
          if constexpr (db::sql::kIsField<std::remove_cvref_t<decltype(field)>>) {
            put_field(field, r, out);
          }
        });
        out += '}';
      },
      record);
}

std::variant<db::AnyRecord, LineFault> parse_line(std::string_view line) {
  if (!db::sql::is_valid_utf8(line)) {
    return LineFault{"not valid UTF-8"};
  }
  // A key repeated in one object is refused: the parser alone would keep its last value.
  struct Repeated {
    std::string key;
  };
  std::vector<std::set<std::string>> keys;  // of each object open at this point of the line
  const auto callback = [&keys](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == Json::parse_event_t::key &&
               !keys.back().insert(parsed.get_ref<const std::string&>()).second) {
      throw Repeated{parsed.get<std::string>()};
    }
    return true;
  };
  Json object;
  try {
    object = Json::parse(line, callback);
  } catch (const Repeated& repeated) {
    return LineFault{"the key " + db::json_quoted(repeated.key) + " is repeated"};
  } catch (const Json::parse_error& error) {
    std::string what = error.what();
    if (const std::size_t end = what.find("] "); end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return LineFault{"not JSON: " + what};
  }
  if (!object.is_object()) {
    return LineFault{"not a JSON object but " + a_type(object)};
  }
  const auto kind = object.find("kind");
  if (kind == object.end()) {
    return LineFault{"missing field \"kind\""};
  }
  const auto version = object.find("version");
  if (version == object.end()) {
    return LineFault{"missing field \"version\""};
  }
  if (!version->is_number_integer()) {
    return LineFault{"field \"version\" is " + a_type(*version) + ", not an integer"};
  }
  if (version->is_number_unsigned() &&
      version->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return LineFault{"version " + version->dump() + " is above 9223372036854775807"};
  }
  const auto number = version->get<std::int64_t>();
  if (number < 1) {
    return LineFault{"version " + std::to_string(number) + " is below 1"};
  }
  if (*kind == "recipient") {
    return record_of<Recipient>(object, number);
  }
  if (*kind == "package") {
    return record_of<Package>(object, number);
  }
  if (*kind == "item") {
    return record_of<Item>(object, number);
  }
  return LineFault{"unknown kind " + kind->dump() + " (a recipient, package or item)"};
}

}  // namespace service::tool
