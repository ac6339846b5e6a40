// The frame of an export: a first line naming the format, its version and the store's revision
// the export was taken at, and a last line with the number of records and a checksum of every line
// before it, so that an import can prove it holds the whole export. Between them, one record a
// line (record_json.hpp).
//
//   {"format":"service-db export","version":3,"revision":42}
//   {"kind":"recipient",...}
//   {"records":1,"checksum":"0123456789abcdef"}
//
// The records are the store's state at that revision: they hold every change of its feed at or
// before it and none after it, so `service-db watch STORE --from 42` prints exactly what the
// export lacks. Version 2 is the same frame without the revision, version 1 the format before the
// frame: record lines alone, which an import still takes (with a warning: its completeness cannot
// be proven). A later record field or header member gets the next version; an import reads every
// version from 1 to kFormatVersion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::tool {

inline constexpr std::int64_t kFormatVersion = 3;

// The first line of an export of kFormatVersion taken at `revision`, without its newline.
std::string header_line(std::int64_t revision);

struct Header {
  std::int64_t version = 0;
  std::optional<std::int64_t> revision;  // from version 3 on
};

// What a first line names, when it is a header; std::nullopt when it is not one (a record line of
// version 1, or anything else). A header of an unknown version returns that version.
std::optional<Header> parse_header(std::string_view line);

// What a checksum sums, line by line: the SipHash-2-4 of the line (without its newline) under a
// key holding the line's byte offset in the file, so that a line moved, dropped or altered
// changes the sum. Lines may be summed in any order, and so in parallel.
std::uint64_t line_checksum(std::int64_t offset, std::string_view line);

struct Trailer {
  std::int64_t records = 0;
  std::uint64_t checksum = 0;
  friend bool operator==(const Trailer&, const Trailer&) = default;
};

// The last line of an export, without its newline, and its reading (std::nullopt when `line` is
// not a trailer).
std::string trailer_line(const Trailer& trailer);
std::optional<Trailer> parse_trailer(std::string_view line);

// "N records, checksum X", for messages.
std::string describe(const Trailer& trailer);

}  // namespace service::tool
