// The table's building blocks: the checked version increment, the block list and the scan of link
// tags.
#include "db/detail/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace service::db::detail {
namespace {

TEST(NextVersion, AddsOneAndRefusesToWrap) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(next_version(0), 1);
  EXPECT_EQ(next_version(1), 2);
  EXPECT_EQ(next_version(-1), 0);
  EXPECT_EQ(next_version(kLargest - 1), kLargest);
  EXPECT_THROW(next_version(kLargest), std::overflow_error);
}

TEST(BlockList, KeepsElementsInPlaceAcrossBlocks) {
  // Blocks of 2, 2, 4 and then 8 elements: growing blocks, then several of the largest.
  BlockList<std::string, 1, 3> list;
  std::vector<const std::string*> addresses;
  for (int i = 0; i < 35; ++i) {
    list.reserve(1);
    list.push_back(std::string(40, static_cast<char>('a' + i)));
    addresses.push_back(&list[static_cast<std::size_t>(i)]);
  }
  ASSERT_EQ(list.size(), 35U);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(&list[i], addresses[i]) << "an append moved element " << i;
    EXPECT_EQ(list[i], std::string(40, static_cast<char>('a' + i)));
  }
  BlockList<std::string, 1, 3> moved = std::move(list);
  EXPECT_EQ(moved.size(), 35U);
  EXPECT_EQ(&moved[34], addresses[34]);
}

// Grows the index many times over, with ids that share long prefixes and differ in one byte.
TEST(Table, FindsEveryRecordAfterTheIndexGrows) {
  struct Record {
    std::string id;
    std::int64_t version = 0;
  };
  Table<Record, &Record::id> table(SipKey{.k0 = 7, .k1 = 9});
  constexpr int kRecords = 5000;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(table.upsert(Record{.id = "uuid-item-" + std::to_string(i)}, 0), Updated{1});
  }
  ASSERT_EQ(table.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "uuid-item-" + std::to_string(i);
    const std::size_t position = table.find(id);
    ASSERT_EQ(position, static_cast<std::size_t>(i)) << id;
    EXPECT_EQ(table.key_hash(position), table.hash(id));
  }
  EXPECT_EQ(table.find("uuid-item-"), table.size());
  EXPECT_EQ(table.find("uuid-item-5000"), table.size());
}

TEST(TagScan, FindsExactlyThePositionsAPlainLoopFinds) {
  using Scan = void (*)(std::span<const std::uint16_t>, std::span<const std::uint16_t>,
                        std::vector<std::uint32_t>&);
  const struct {
    const char* name;
    Scan scan;
  } scans[] = {{"as this machine runs it", find_tag_matches},
               {"in 128-bit registers", find_tag_matches_in_128_bits}};
  std::mt19937 random(7);
  // Lengths around the blocks of 32 and 64 tags; tags from a small range, so that most blocks
  // hold matches, and from the whole range, so that most hold none.
  for (const std::size_t count : {0, 1, 31, 32, 33, 63, 64, 65, 95, 129, 1000}) {
    for (const std::uint16_t range : {std::uint16_t{8}, std::uint16_t{65535}}) {
      std::vector<std::uint16_t> tags(count);
      for (std::uint16_t& tag : tags) {
        tag = static_cast<std::uint16_t>(random() % (range + 1U));
      }
      const std::vector<std::vector<std::uint16_t>> wanted_sets = {
          {}, {3}, {0, 65535}, {5, 5, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
      for (const std::vector<std::uint16_t>& wanted : wanted_sets) {
        std::vector<std::uint32_t> want;
        for (std::size_t position = 0; position < tags.size(); ++position) {
          if (std::ranges::find(wanted, tags[position]) != wanted.end()) {
            want.push_back(static_cast<std::uint32_t>(position));
          }
        }
        for (const auto& s : scans) {
          SCOPED_TRACE(testing::Message() << s.name << ", " << count << " tags up to " << range
                                          << ", " << wanted.size() << " wanted");
          std::vector<std::uint32_t> got = {99};  // appended to, not replaced
          s.scan(tags, wanted, got);
          want.insert(want.begin(), 99);
          EXPECT_EQ(got, want);
          want.erase(want.begin());
        }
      }
    }
  }
}

}  // namespace
}  // namespace service::db::detail
