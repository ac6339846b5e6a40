// The versioned upserts, for every store: first writes, accepted replacements and conflicts.
#include <gtest/gtest.h>

#include <string>

#include "conformance/store_test.hpp"

namespace service::db {
namespace {

// Runs each test once for every store that all_stores() yields, so one set of expectations binds
// them all. A test takes a repository from open(), writes records under an expected version,
// compares the returned outcome, then usually loads the record back to see what was kept. The
// writes within a test depend on their order: the version one accepted upsert returns is the one
// the next upsert of that record must name.
class Upsert : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, Upsert, testing::ValuesIn(all_stores()), KindName());

// Leaves the version and the optional fields at their defaults, so two calls with the same
// arguments build equal records; tests set only what they want to tell apart.
Item make_item(std::string item_id, std::string package_id = "pkg-1") {
  Item item;
  item.item_id = std::move(item_id);
  item.package_id = std::move(package_id);
  item.display_name = "Thing";
  return item;
}

TEST_P(Upsert, FirstWriteStoresVersionOneWhateverTheCallerNamed) {
  const struct {
    std::int64_t expected_version;
    std::int64_t record_version;
  } cases[] = {{0, 0}, {1, 0}, {5, 7}, {-1, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("expected_version " + std::to_string(c.expected_version));
    // Opened anew for each case because the ids repeat: if the first case's item were still there,
    // expected_version 1 would match it and give Updated{2}.
    auto repo = open();
    Item item = make_item("uuid-item-1");
    item.version = c.record_version;
    EXPECT_EQ(repo.upsert_item(std::move(item), c.expected_version), Updated{1});
    EXPECT_EQ(repo.load_item("uuid-item-1")->version, 1);

    Recipient recipient;
    recipient.recipient_id = "uuid-recipient-1";
    recipient.version = c.record_version;
    EXPECT_EQ(repo.upsert_recipient(recipient, c.expected_version), Updated{1});
    Package package;
    package.package_id = "uuid-package-1";
    package.recipient_id = "uuid-recipient-1";
    package.version = c.record_version;
    EXPECT_EQ(repo.upsert_package(package, c.expected_version), Updated{1});
    // One load reads back both records, since the package names this recipient in its
    // recipient_id.
    const auto aggregate = repo.load_recipient_aggregate("uuid-recipient-1");
    ASSERT_TRUE(aggregate.has_value());
    EXPECT_EQ(aggregate->recipient.version, 1);
    ASSERT_EQ(aggregate->packages.size(), 1U);
    EXPECT_EQ(aggregate->packages[0].version, 1);
  }
}

TEST_P(Upsert, OnlyTheStoredVersionIsAccepted) {
  auto repo = open();
  ASSERT_EQ(repo.upsert_item(make_item("uuid-item-1"), 0), Updated{1});
  const struct {
    std::int64_t expected_version = 0;
    UpsertOutcome want;
  } steps[] = {
      {0, Conflict{.expected = 0, .actual = 1}},   {2, Conflict{.expected = 2, .actual = 1}},
      {-1, Conflict{.expected = -1, .actual = 1}}, {1, Updated{2}},
      {1, Conflict{.expected = 1, .actual = 2}},   {2, Updated{3}},
  };
  // The steps share one item, so their order matters. The stored version after each is 1, 1, 1, 2,
  // 2, 3: expected version 1 is accepted in the fourth step and refused in the fifth.
  for (const auto& step : steps) {
    SCOPED_TRACE("expected_version " + std::to_string(step.expected_version));
    EXPECT_EQ(repo.upsert_item(make_item("uuid-item-1"), step.expected_version), step.want);
  }
  EXPECT_EQ(repo.load_item("uuid-item-1")->version, 3);
}

TEST_P(Upsert, ConflictLeavesTheStoredRecordAsItWas) {
  auto repo = open();
  Item stored = make_item("uuid-item-1");
  stored.image_hint = "https://cdn.example/img.png";
  ASSERT_EQ(repo.upsert_item(stored, 0), Updated{1});

  // Differs from the stored item in every field set here and has no image_hint, so even a partly
  // applied write would break the comparison below.
  Item incoming = make_item("uuid-item-1", "pkg-2");
  incoming.display_name = "Other";
  incoming.shopify_product_id = Mapped{.product_id = "gid://shopify/Product/55"};
  incoming.is_active = false;
  // Equals the stored version, yet the write is refused: the expected_version argument decides,
  // not the record's own field.
  incoming.version = 1;
  EXPECT_EQ(repo.upsert_item(incoming, 0), (Conflict{.expected = 0, .actual = 1}));

  // The store assigned version 1 itself; the local copy must take it before whole records are
  // compared.
  stored.version = 1;
  EXPECT_EQ(repo.load_item("uuid-item-1"), stored);
}

TEST_P(Upsert, AcceptedReplacementDiscardsEveryOldField) {
  auto repo = open();
  // Sets fields that new_item leaves at their defaults, so a store that merged instead of
  // replacing would keep them and fail.
  Item old_item = make_item("uuid-item-1");
  old_item.image_hint = "https://cdn.example/img.png";
  old_item.shopify_product_id = Mapped{.product_id = "gid://shopify/Product/55"};
  old_item.is_active = false;
  ASSERT_EQ(repo.upsert_item(old_item, 0), Updated{1});

  Item new_item = make_item("uuid-item-1", "pkg-2");
  new_item.version = 7;  // never compared, only overwritten
  ASSERT_EQ(repo.upsert_item(new_item, 1), Updated{2});

  new_item.version = 2;
  EXPECT_EQ(repo.load_item("uuid-item-1"), new_item);
  EXPECT_FALSE(repo.load_item("uuid-item-1")->image_hint.has_value());
  EXPECT_TRUE(repo.load_item("uuid-item-1")->is_active);
}

TEST_P(Upsert, IdenticalRecordStillRaisesTheVersion) {
  auto repo = open();
  ASSERT_EQ(repo.upsert_item(make_item("uuid-item-1"), 0), Updated{1});
  // Content equal to the stored record is no shortcut: the write counts, and the next one must
  // expect 2.
  EXPECT_EQ(repo.upsert_item(make_item("uuid-item-1"), 1), Updated{2});
  EXPECT_EQ(repo.upsert_item(make_item("uuid-item-1"), 2), Updated{3});
}

TEST_P(Upsert, InactiveItemIsStoredInactive) {
  auto repo = open();
  Item item = make_item("uuid-item-1");
  item.is_active = false;
  EXPECT_EQ(repo.upsert_item(item, 0), Updated{1});
  EXPECT_FALSE(repo.load_item("uuid-item-1")->is_active);
  // The item is still found by its id, but the listing of active items leaves it out.
  EXPECT_TRUE(repo.load_all_active_items().empty());
}

TEST_P(Upsert, TablesKeepSeparateVersionsForTheSameIdText) {
  auto repo = open();
  Recipient recipient;
  recipient.recipient_id = "shared-id";
  Package package;
  package.package_id = "shared-id";
  package.recipient_id = "shared-id";
  EXPECT_EQ(repo.upsert_recipient(recipient, 0), Updated{1});
  EXPECT_EQ(repo.upsert_package(package, 0), Updated{1});
  EXPECT_EQ(repo.upsert_item(make_item("shared-id", "shared-id"), 0), Updated{1});
  EXPECT_EQ(repo.upsert_item(make_item("shared-id", "shared-id"), 1), Updated{2});
  EXPECT_EQ(repo.upsert_recipient(recipient, 1), Updated{2});
  // Item and recipient have both reached version 2 by now; the package is still at 1, which a
  // version shared by id text would not show.
  EXPECT_EQ(repo.upsert_package(package, 0), (Conflict{.expected = 0, .actual = 1}));
}

TEST_P(Upsert, AcceptsEmptyIdsAndDanglingLinks) {
  auto repo = open();
  EXPECT_EQ(repo.upsert_item(make_item("", "no-such-package"), 0), Updated{1});
  // Same id as the write above, so it must expect version 1. Neither write needs its package to
  // exist: none is stored in this test.
  EXPECT_EQ(repo.upsert_item(make_item("", ""), 1), Updated{2});
  EXPECT_EQ(repo.load_item("")->package_id, "");
}

}  // namespace
}  // namespace service::db
