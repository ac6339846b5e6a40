// How a batch hands back its entries: each in the order appended, whatever its kind, with the
// record and expected version it was given.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/batch.hpp"
#include "sample_records.hpp"

namespace service::db {
namespace {

// The entry at `position` as text: its kind, its id and, for an upsert, its expected version.
std::string describe(const Batch& batch, std::size_t position) {
  const auto version = [](std::int64_t expected) { return " @" + std::to_string(expected); };
  return batch.visit(position, [&version](const auto& write) -> std::string {
    using Write = std::remove_cvref_t<decltype(write)>;
    if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
      return "recipient " + write.record.recipient_id + version(write.expected_version);
    } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
      return "package " + write.record.package_id + version(write.expected_version);
    } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
      return "item " + write.record.item_id + version(write.expected_version);
    } else {
      return "deactivate " + write.item_id;
    }
  });
}

// Appends the entry `text` names, in describe's form, so that each row reads as what it expects.
void append(Batch& batch, std::string_view text) {
  const std::size_t space = text.find(' ');
  const std::string_view kind = text.substr(0, space);
  const std::size_t at = text.find(" @");
  const std::string id(
      text.substr(space + 1, at == std::string_view::npos ? text.npos : at - space - 1));
  const std::int64_t version =
      at == std::string_view::npos ? 0 : std::stoll(std::string(text.substr(at + 2)));
  if (kind == "recipient") {
    batch.upsert_recipient(make_recipient(id), version);
  } else if (kind == "package") {
    batch.upsert_package(make_package(id, "r"), version);
  } else if (kind == "item") {
    batch.upsert_item(make_item(id), version);
  } else {
    batch.deactivate_item(id);
  }
}

TEST(BatchEntries, ComeBackInTheOrderAppendedWithTheirRecordsAndVersions) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> entries;
  };
  const Case cases[] = {
      {"items only", {"item i1 @0", "item i2 @3", "item i1 @1"}},
      {"recipients only", {"recipient r1 @0", "recipient r2 @5", "recipient r3 @2"}},
      {"recipients between other kinds",
       {"item i1 @0", "recipient r1 @1", "package p1 @0", "recipient r2 @0", "deactivate i1",
        "recipient r1 @2", "item i2 @4"}},
      {"a recipient first and last", {"recipient r1 @0", "deactivate i9", "recipient r2 @7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch;
    for (const std::string_view entry : c.entries) {
      append(batch, entry);
    }
    ASSERT_EQ(batch.size(), c.entries.size());
    for (std::size_t position = 0; position < c.entries.size(); ++position) {
      EXPECT_EQ(describe(batch, position), c.entries[position]) << "at entry " << position;
    }
  }
}

}  // namespace
}  // namespace service::db
