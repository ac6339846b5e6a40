// Every field of every record comes back exactly as it was stored, for every store: absent
// distinct from empty, lists of any shape, and texts holding what encodings trip on.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "conformance/awkward_texts.hpp"
#include "conformance/store_test.hpp"

namespace service::db {
namespace {

using namespace std::string_literals;

// Writes records built from awkward texts and lists to an empty store, loads them back and
// compares them whole. Each upsert is given the version it is to replace, and a test sets the
// version it expects on its own copy before comparing, because the store numbers the records.
// keeps() picks the path an input takes: a kind that cannot hold its U+0000 must refuse the record
// with std::invalid_argument.
class RoundTrip : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, RoundTrip, testing::ValuesIn(all_stores()), KindName());

Recipient recipient_named(std::string recipient_id) {
  Recipient recipient;
  recipient.recipient_id = std::move(recipient_id);
  return recipient;
}

// The text goes into the id as well, so keys are tried along with plain fields. The suffixes tell
// fields apart: for "x", extra_text_1 is "x1" and extra_text_4 is "x4", so a store that swapped
// the two would fail the comparison.
Recipient recipient_with(const std::string& text, const std::vector<std::string>& list,
                         const std::optional<std::string>& absent_or_empty) {
  return Recipient{
      .recipient_id = "r-" + text,
      .github_item_id = text,
      .shopify_customer_id = absent_or_empty,
      .extra_text_1 = text + "1",
      .discord_username = absent_or_empty,
      .discord_user_id = text,
      .unresolved_fields = list,
      .extra_flagged_text = {.flag = !absent_or_empty.has_value(), .text = absent_or_empty},
      .extra_text_2 = {.text = text},
      .version = 0,
      .extra_text_3 = absent_or_empty,
      .extra_text_4 = text + "4",
      .extra_text_5 = std::nullopt,
      .extra_list_1 = list,
      .extra_list_2 = {text},
  };
}

TEST_P(RoundTrip, EveryRecipientFieldComesBackExactly) {
  auto repo = open();
  std::size_t row = 0;
  for (const std::string& text : kAwkwardTexts) {
    for (const std::optional<std::string>& absent_or_empty :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      const std::vector<std::string>& list = kAwkwardLists[row++ % kAwkwardLists.size()];
      Recipient stored = recipient_with(text, list, absent_or_empty);
      SCOPED_TRACE(testing::PrintToString(stored.recipient_id));
      if (!keeps(kind(), text, list)) {
        EXPECT_THROW(repo.upsert_recipient(stored, 0), std::invalid_argument);
        continue;
      }
      // Both passes over a text share one id, so the second normally replaces the first: it finds
      // version 1 and must get Updated{2}. The version is loaded, not assumed, because the first
      // pass may have been refused for its list, and then the second starts from 0.
      const std::int64_t expected =
          repo.load_recipient_aggregate(stored.recipient_id)
              .transform([](const auto& a) { return a.recipient.version; })
              .value_or(0);
      ASSERT_EQ(repo.upsert_recipient(stored, expected), Updated{expected + 1});
      stored.version = expected + 1;
      EXPECT_EQ(repo.load_recipient_aggregate(stored.recipient_id)->recipient, stored);
    }
  }
}

TEST_P(RoundTrip, EveryPackageFieldComesBackExactly) {
  auto repo = open();
  repo.upsert_recipient(recipient_named("owner"), 0);
  std::vector<Package> want;
  for (std::size_t i = 0; i < kAwkwardTexts.size(); ++i) {
    const std::string& text = kAwkwardTexts[i];
    // At i = 0 the status is the text and the note is absent; at i = 1 the status is absent and
    // the note is empty.
    Package package{
        .package_id = "p-" + text,
        .recipient_id = "owner",
        .shipment_status = i % 2 == 0 ? std::optional<std::string>(text) : std::nullopt,
        .latest_note = i % 2 == 0 ? std::optional<std::string>() : std::optional<std::string>(""),
        .unresolved_fields = kAwkwardLists[i % kAwkwardLists.size()],
        .version = 0,
    };
    if (!keeps(kind(), text, package.unresolved_fields)) {
      EXPECT_THROW(repo.upsert_package(package, 0), std::invalid_argument);
      continue;
    }
    ASSERT_EQ(repo.upsert_package(package, 0), Updated{1});
    package.version = 1;
    want.push_back(package);
  }
  // Refused packages are not in `want`, so the comparison also shows that their writes stored
  // nothing. Both sides are sorted because the packages' order is not under test.
  std::vector<Package> got = repo.load_recipient_aggregate("owner")->packages;
  std::ranges::sort(got, {}, &Package::package_id);
  std::ranges::sort(want, {}, &Package::package_id);
  EXPECT_EQ(got, want);
}

TEST_P(RoundTrip, EveryItemFieldComesBackExactly) {
  auto repo = open();
  const ProductMapping mappings[] = {Unmapped{}, Mapped{.product_id = ""},
                                     Mapped{.product_id = "gid://shopify/Product/55"}};
  std::size_t row = 0;
  for (const std::string& text : kAwkwardTexts) {
    for (const ProductMapping& mapping : mappings) {
      // Row 0 is Unmapped, row 1 keeps the empty product id and row 2 swaps its own for the text;
      // for the next text, row 4 takes the text and row 5 keeps the fixed id. The row in the item
      // id sets a text's three items apart, so each starts at version 1.
      Item item{
          .item_id = "i-" + std::to_string(row) + text,
          .package_id = text,
          .display_name = text,
          .shopify_product_id = std::holds_alternative<Mapped>(mapping) && row % 2 == 0
                                    ? ProductMapping(Mapped{.product_id = text})
                                    : mapping,
          .image_hint = row % 3 == 0 ? std::nullopt : std::optional<std::string>(text),
          .is_active = row % 2 == 0,
          .version = 0,
      };
      ++row;
      SCOPED_TRACE(testing::PrintToString(item.item_id));
      if (!keeps(kind(), text)) {
        EXPECT_THROW(repo.upsert_item(item, 0), std::invalid_argument);
        // The id holds the refused text too, so this load must answer with nothing rather than
        // throw.
        EXPECT_FALSE(repo.load_item(item.item_id).has_value());
        continue;
      }
      ASSERT_EQ(repo.upsert_item(item, 0), Updated{1});
      item.version = 1;
      EXPECT_EQ(repo.load_item(item.item_id), item);
    }
  }
}

TEST_P(RoundTrip, AReplacementClearsWhatTheNewRecordLeavesAbsent) {
  auto repo = open();
  const Recipient full = recipient_with("full", {"a", "b"}, "");
  ASSERT_EQ(repo.upsert_recipient(full, 0), Updated{1});
  ASSERT_EQ(repo.upsert_recipient(recipient_named(full.recipient_id), 1), Updated{2});
  // Built from the id alone, so a text or list left over from the full record would show as a
  // difference.
  Recipient want = recipient_named(full.recipient_id);
  want.version = 2;
  EXPECT_EQ(repo.load_recipient_aggregate(full.recipient_id)->recipient, want);
}

}  // namespace
}  // namespace service::db
