// Texts and lists that a careless encoding of text or of lists would change, shared by the tests
// that carry records through an encoding: the stores' round trips and the tool's exports.
#pragma once

#include <string>
#include <vector>

namespace service::db {

inline const std::vector<std::string> kAwkwardTexts = [] {
  using namespace std::string_literals;
  return std::vector<std::string>{
      "",
      "line\nbreak\r\n",
      "comma, \"quotes\" and 'apostrophes'",
      R"(["brackets"] {braces} \backslash\)",
      "nul\0inside"s,
      "\0"s,
      "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x9a\x9a",
      "null",
      "[]",
      "' OR 1=1; DROP TABLE items; --",
  };
}();

inline const std::vector<std::vector<std::string>> kAwkwardLists = [] {
  using namespace std::string_literals;
  return std::vector<std::vector<std::string>>{
      {}, {""}, {"", ""}, {"a,b", "c"}, {"\0"s}, {"[]"}, kAwkwardTexts,
  };
}();

}  // namespace service::db
