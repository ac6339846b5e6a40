// The frame of an export: its header and trailer lines and the checksum of its lines.
#include "export_format.hpp"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "db/detail/siphash.hpp"

namespace service::tool {
namespace {

constexpr std::string_view kFormatName = "service-db export";
// The second half of the checksum's key; the first is the line's offset.
constexpr std::uint64_t kChecksumKey = 0x7365727669636564ULL;

// `line` parsed as a JSON object, or null when it is not one.
nlohmann::json object_of(std::string_view line) {
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : nlohmann::json();
}

}  // namespace

std::string header_line(std::int64_t revision) {
  return R"({"format":")" + std::string(kFormatName) + R"(","version":)" +
         std::to_string(kFormatVersion) + R"(,"revision":)" + std::to_string(revision) + "}";
}

std::optional<Header> parse_header(std::string_view line) {
  if (!line.starts_with(R"({"format":)")) {
    return std::nullopt;  // not parsed whole: a record line of version 1 may be very long
  }
  const nlohmann::json header = object_of(line);
  if (header.value("format", "") != kFormatName || !header.contains("version") ||
      !header["version"].is_number_integer()) {
    return std::nullopt;
  }
  Header parsed{.version = header["version"].get<std::int64_t>(), .revision = std::nullopt};
  const bool has_revision = header.contains("revision") && header["revision"].is_number_integer() &&
                            header["revision"].get<std::int64_t>() >= 0;
  if (has_revision) {
    parsed.revision = header["revision"].get<std::int64_t>();
  }
  // From version 3 on the revision is a member, and nothing else is; before, it was not one.
  const std::size_t members = parsed.version >= 3 ? 3 : 2;
  if (header.size() != members || (parsed.version >= 3 && !has_revision)) {
    return parsed.version > kFormatVersion ? std::optional<Header>(parsed) : std::nullopt;
  }
  return parsed;
}

std::uint64_t line_checksum(std::int64_t offset, std::string_view line) {
  return db::siphash24({.k0 = static_cast<std::uint64_t>(offset), .k1 = kChecksumKey}, line);
}

std::string trailer_line(const Trailer& trailer) {
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016llx",
                static_cast<unsigned long long>(trailer.checksum));
  return R"({"records":)" + std::to_string(trailer.records) + R"(,"checksum":")" + checksum +
         R"("})";
}

std::optional<Trailer> parse_trailer(std::string_view line) {
  if (!line.starts_with(R"({"records":)")) {
    return std::nullopt;
  }
  const nlohmann::json trailer = object_of(line);
  if (trailer.size() != 2 || !trailer.contains("records") ||
      !trailer["records"].is_number_integer() || !trailer.contains("checksum") ||
      !trailer["checksum"].is_string()) {
    return std::nullopt;
  }
  const auto& text = trailer["checksum"].get_ref<const std::string&>();
  std::uint64_t checksum = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), checksum, 16);
  if (text.size() != 16 || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return Trailer{.records = trailer["records"].get<std::int64_t>(), .checksum = checksum};
}

std::string describe(const Trailer& trailer) {
  std::string line = trailer_line(trailer);
  return std::to_string(trailer.records) + (trailer.records == 1 ? " record" : " records") +
         ", checksum " + line.substr(line.size() - 18, 16);
}

}  // namespace service::tool
