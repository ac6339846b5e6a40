// The pieces of the record-to-row mapping that no store shows directly: the JSON form of lists,
// what decoding refuses, and the UTF-8 check.
#include "db/sql/row_mapping.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/sql/utf8.hpp"
#include "db/storage_error.hpp"

namespace service::db {
namespace {

using namespace std::string_literals;

// Runs fixed tables of cases through the mapping's helper functions, without a database. Lists go
// through encode_list and back through decode_list, malformed texts must end in StorageError, byte
// strings are sorted into valid and invalid UTF-8, and a record of each kind passes through
// require_valid_texts with U+0000 in one of its texts.
TEST(ListEncoding, IsAJsonArrayOfStringsThatDecodesToTheSameList) {
  const struct {
    std::vector<std::string> list;
    std::string json;
  } cases[] = {
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"shopify_customer_id"}, R"(["shopify_customer_id"])"},
      {{"a,b", R"("q")", R"(back\slash)", "line\nend"},
       R"(["a,b","\"q\"","back\\slash","line\nend"])"},
      {{"nul\0"s}, R"(["nul\u0000"])"},
      {{"caf\xc3\xa9"}, "[\"caf\xc3\xa9\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(sql::encode_list(c.list), c.json);
    EXPECT_EQ(sql::decode_list(c.json, "column"), c.list);
  }
  // An empty string is not JSON, yet it decodes to an empty list, unlike the malformed texts of
  // the next test.
  EXPECT_TRUE(sql::decode_list("", "column").empty()) << "the first schema's default";
}

TEST(ListEncoding, DecodingRefusesAnythingButAnArrayOfStrings) {
  for (const char* json : {"a,b", "{}", "\"a\"", "[1]", "[\"a\",null]", "[\"a\"", "null"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(sql::decode_list(json, "recipients.extra_list_1"), StorageError);
  }
}

// Several cases sit on either side of a limit: ED 9F BF is U+D7FF and passes, while ED A0 80 would
// be U+D800; F4 8F BF BF is U+10FFFF, while F4 90 80 80 would be U+110000.
TEST(Utf8, AcceptsExactlyTheWellFormedSequences) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII and U+0000", "a\0b"s, true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x9c\x93", true},
      {"four bytes", "\xf0\x9f\x9a\x9a", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"U+D7FF, below the surrogates", "\xed\x9f\xbf", true},
      {"lone continuation", "\x80", false},
      {"C0 overlong", "\xc0\x80", false},
      {"C1 overlong", "\xc1\xbf", false},
      {"E0 overlong", "\xe0\x9f\xbf", false},
      {"F0 overlong", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"truncated at the end", "\xe2\x9c", false},
      {"continuation missing mid-text", "\xe2x\x93", false},
      {"bad third byte, too low", "\xf0\x9f\x41\x9a", false},
      {"bad third byte, too high", "\xe2\x9c\xc0", false},
      {"FF", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sql::is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(TextChecks, U0000IsRefusedOnlyWhereTheEngineCannotKeepIt) {
  Item item;
  item.item_id = "i";
  // The s suffix keeps the length at 10; a plain literal would stop at the U+0000 and store "nul".
  item.display_name = "nul\0inside"s;
  EXPECT_NO_THROW(sql::require_valid_texts(item, /*nul_allowed=*/true));
  EXPECT_THROW(sql::require_valid_texts(item, /*nul_allowed=*/false), std::invalid_argument);
  Recipient recipient;
  // The second element holds it, so a check of the first alone would miss it.
  recipient.extra_list_2 = {"fine", "\0"s};
  EXPECT_THROW(sql::require_valid_texts(recipient, /*nul_allowed=*/false), std::invalid_argument);
  Package package;
  package.latest_note = "\0"s;
  EXPECT_THROW(sql::require_valid_texts(package, /*nul_allowed=*/false), std::invalid_argument);
}

}  // namespace
}  // namespace service::db
