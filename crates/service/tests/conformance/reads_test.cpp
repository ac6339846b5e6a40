// Deactivation and the copying reads, for every store: exact-byte ids, independent copies, and
// aggregates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conformance/store_test.hpp"
#include "sample_records.hpp"

namespace service::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Runs the same checks of reads and deactivation on each store that all_stores() gives. A test
// opens an empty store, creates records by upserting with an expected version of 0 and replaces
// them by giving the current one, then compares what the loads return. Lists of more than one
// record are compared without regard to order, so a store may return them in any order. The four
// fixture classes are empty and serve to group the tests by name.
class Reads : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, Reads, testing::ValuesIn(all_stores()), KindName());
class Deactivate : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, Deactivate, testing::ValuesIn(all_stores()), KindName());
class LoadAllActiveItems : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, LoadAllActiveItems, testing::ValuesIn(all_stores()), KindName());
class LoadRecipientAggregate : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, LoadRecipientAggregate, testing::ValuesIn(all_stores()), KindName());

// The ids of `records`, in their order.
template <typename Record>
std::vector<std::string> ids_of(const std::vector<Record>& records, std::string Record::*id) {
  // `id` points to the member that holds the id, so one loop serves items and packages alike.
  // Repeated ids are kept, so a record listed twice fails the comparison.
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const Record& record : records) {
    ids.push_back(record.*id);
  }
  return ids;
}

std::vector<std::string> item_ids(const std::vector<Item>& items) {
  return ids_of(items, &Item::item_id);
}

std::vector<std::string> package_ids(const std::vector<Package>& packages) {
  return ids_of(packages, &Package::package_id);
}

TEST_P(Reads, IdsMatchByteForByte) {
  using namespace std::string_literals;
  // The ids are std::string and the ones with a NUL use the s suffix, because a plain literal
  // would end at the NUL: "uuid\0item"s has nine bytes, not four.
  const struct {
    const char* name = nullptr;
    std::string stored;
    std::string probe;
    bool found = false;
  } cases[] = {
      {"same bytes", "uuid-item-1", "uuid-item-1", true},
      {"a letter's case", "uuid-item-1", "UUID-item-1", false},
      {"trailing space", "uuid-item-1", "uuid-item-1 ", false},
      {"leading space", "uuid-item-1", " uuid-item-1", false},
      {"prefix", "uuid-item-1", "uuid-item-", false},
      {"embedded NUL, same bytes", "uuid\0item"s, "uuid\0item"s, true},
      {"embedded NUL, cut at the NUL", "uuid\0item"s, "uuid", false},
      {"empty id", "", "", true},
      {"empty against NUL", "", "\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!keeps(kind(), c.stored)) {
      continue;  // a store that cannot hold the id refuses it (see RoundTrip)
    }
    // A new store for each case, as most cases store the same id and expect version 1 from the
    // first write.
    auto repo = open();
    // One id serves as recipient, package and item, and also as the links between them. The
    // aggregate thus tests the comparison of links as well as the lookup by key.
    ASSERT_EQ(repo.upsert_recipient(make_recipient(c.stored), 0), Updated{1});
    ASSERT_EQ(repo.upsert_package(make_package(c.stored, c.stored), 0), Updated{1});
    ASSERT_EQ(repo.upsert_item(make_item(c.stored, c.stored), 0), Updated{1});

    EXPECT_EQ(repo.load_item(c.probe).has_value(), c.found);
    const auto aggregate = repo.load_recipient_aggregate(c.probe);
    ASSERT_EQ(aggregate.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(aggregate->packages.size(), 1U);
      EXPECT_EQ(aggregate->items.size(), 1U);
    }
    // Asked with the probe and not the stored id: a near miss must report nothing found and, as
    // the next line checks, leave the stored item active.
    EXPECT_EQ(repo.deactivate_item(c.probe), c.found);
    EXPECT_EQ(repo.load_item(c.stored)->is_active, !c.found);
  }
}

TEST_P(Reads, CopiesAreIndependentOfTheStore) {
  auto repo = open();
  repo.upsert_recipient(make_recipient("r"), 0);
  repo.upsert_package(make_package("p", "r"), 0);
  repo.upsert_item(make_item("i", "p"), 0);

  // Each part changes what a load returned and then loads again. A store that handed out its own
  // record, or kept a copy it shares with callers, would show the change.
  std::optional<Item> loaded = repo.load_item("i");
  loaded->display_name = "changed";
  loaded->is_active = false;
  EXPECT_EQ(repo.load_item("i")->display_name, "Thing");

  std::vector<Item> active = repo.load_all_active_items();
  active.at(0).package_id = "changed";
  EXPECT_EQ(repo.load_all_active_items().at(0).package_id, "p");

  std::optional<RecipientAggregate> aggregate = repo.load_recipient_aggregate("r");
  aggregate->recipient.discord_username = "changed";
  aggregate->packages.at(0).recipient_id = "changed";
  // Emptying the list must not take the item out of the store either.
  aggregate->items.clear();
  const auto again = repo.load_recipient_aggregate("r");
  EXPECT_EQ(again->recipient.discord_username, std::optional<std::string>("demo_user"));
  EXPECT_EQ(again->packages.at(0).recipient_id, "r");
  EXPECT_EQ(again->items.size(), 1U);
}

TEST_P(Deactivate, FollowsTheItemLifecycle) {
  auto repo = open();
  EXPECT_FALSE(repo.deactivate_item("uuid-item-1")) << "nothing stored yet";
  EXPECT_FALSE(repo.load_item("uuid-item-1").has_value());

  // The hint is set by hand so that the comparison of whole records below also shows whether
  // deactivating loses it.
  Item stored = make_item("uuid-item-1", "pkg-1");
  stored.image_hint = "https://cdn.example/img.png";
  ASSERT_EQ(repo.upsert_item(stored, 0), Updated{1});

  // The second step wants true as well: the result says that the item was found, not that it
  // changed.
  const struct {
    const char* name;
    bool want;
  } steps[] = {{"active item", true}, {"already inactive", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(repo.deactivate_item("uuid-item-1"), step.want);
    // The stored record with just the flag turned off; the version stays at 1.
    Item want = stored;
    want.version = 1;
    want.is_active = false;
    EXPECT_EQ(repo.load_item("uuid-item-1"), want) << "only is_active may change";
    EXPECT_THAT(repo.load_all_active_items(), IsEmpty());
  }

  // Deactivation left the version alone, so a writer that saw version 1 still passes the check.
  EXPECT_EQ(repo.upsert_item(make_item("uuid-item-1", "pkg-1", true), 1), Updated{2});
  // An upsert writes the flag it is given, so it can bring an item back.
  EXPECT_TRUE(repo.load_item("uuid-item-1")->is_active);
  // Turning an item off through an upsert raises the version to 3, unlike deactivate_item, which
  // leaves it alone.
  EXPECT_EQ(repo.upsert_item(make_item("uuid-item-1", "pkg-1", false), 2), Updated{3});
  EXPECT_FALSE(repo.load_item("uuid-item-1")->is_active);
}

TEST_P(Deactivate, TouchesNoOtherRecord) {
  auto repo = open();
  // Both items are in one package, so a deactivation that matched on the package would turn off
  // "b" too.
  repo.upsert_item(make_item("a", "p"), 0);
  repo.upsert_item(make_item("b", "p"), 0);
  ASSERT_TRUE(repo.deactivate_item("a"));
  EXPECT_THAT(item_ids(repo.load_all_active_items()), ElementsAre("b"));
  EXPECT_EQ(repo.load_item("b")->version, 1);
}

TEST_P(LoadAllActiveItems, ListsExactlyTheActiveItems) {
  auto repo = open();
  EXPECT_THAT(repo.load_all_active_items(), IsEmpty());
  // Stored inactive from the start, so it must not be listed even though deactivate_item was never
  // called for it.
  repo.upsert_item(make_item("off-1", "p", false), 0);
  EXPECT_THAT(repo.load_all_active_items(), IsEmpty());

  std::vector<std::string> want;
  // Every third item is stored inactive and every fifth is deactivated afterwards, which leaves
  // 160 of 300. Items 1 and 2 stay, 3 is stored inactive, 5 is turned off later, and 15 is turned
  // off when it already is.
  for (int i = 0; i < 300; ++i) {
    const std::string id = "item-" + std::to_string(i);
    repo.upsert_item(make_item(id, "p" + std::to_string(i % 7), i % 3 != 0), 0);
    if (i % 3 != 0 && i % 5 != 0) {
      want.push_back(id);
    }
  }
  for (int i = 0; i < 300; i += 5) {
    repo.deactivate_item("item-" + std::to_string(i));
  }
  EXPECT_THAT(item_ids(repo.load_all_active_items()), UnorderedElementsAreArray(want));
}

TEST_P(LoadRecipientAggregate, AbsentRecipientIsAbsentEvenWhenPackagesNameIt) {
  auto repo = open();
  // A package may name a recipient that is not stored. The package alone must not make the
  // aggregate appear.
  repo.upsert_package(make_package("p", "ghost"), 0);
  repo.upsert_item(make_item("i", "p"), 0);
  EXPECT_FALSE(repo.load_recipient_aggregate("ghost").has_value());
  // On an empty store the empty id is simply absent, not an error.
  EXPECT_FALSE(open().load_recipient_aggregate("").has_value());
}

TEST_P(LoadRecipientAggregate, KeepsOnlyTheRecipientsPackagesAndTheirActiveItems) {
  auto repo = open();
  repo.upsert_recipient(make_recipient("alone"), 0);
  repo.upsert_recipient(make_recipient("r"), 0);
  repo.upsert_recipient(make_recipient("other"), 0);
  // Items before packages, packages before their recipient: the write order does not matter.
  repo.upsert_item(make_item("mine-active", "p1"), 0);
  // The items that must stay out each fail in one way: this one is inactive, "theirs" is in
  // another recipient's package, "orphan" is in a package that is not stored, and "case" names
  // "P1", which differs from "p1" only in case.
  repo.upsert_item(make_item("mine-inactive", "p1", false), 0);
  repo.upsert_item(make_item("mine-second", "p2"), 0);
  repo.upsert_item(make_item("theirs", "q1"), 0);
  repo.upsert_item(make_item("orphan", "no-such-package"), 0);
  repo.upsert_item(make_item("case", "P1"), 0);
  repo.upsert_package(make_package("p1", "r"), 0);
  // A delivered package still belongs to the aggregate, and so do its active items.
  Package shipped = make_package("p2", "r");
  shipped.shipment_status = "Delivered";
  repo.upsert_package(shipped, 0);
  repo.upsert_package(make_package("q1", "other"), 0);
  // A package without items must still be listed, which a plain join of packages and items would
  // miss.
  repo.upsert_package(make_package("p-empty", "r"), 0);

  const auto aggregate = repo.load_recipient_aggregate("r");
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(aggregate->recipient, repo.load_recipient_aggregate("r")->recipient);
  EXPECT_EQ(aggregate->recipient.recipient_id, "r");
  EXPECT_THAT(package_ids(aggregate->packages), UnorderedElementsAreArray({"p1", "p2", "p-empty"}));
  EXPECT_THAT(item_ids(aggregate->items),
              UnorderedElementsAreArray({"mine-active", "mine-second"}));

  // A stored recipient without packages is present with empty lists, unlike an absent one, which
  // gives no aggregate.
  const auto alone = repo.load_recipient_aggregate("alone");
  ASSERT_TRUE(alone.has_value());
  EXPECT_THAT(alone->packages, IsEmpty());
  EXPECT_THAT(alone->items, IsEmpty());

  EXPECT_THAT(item_ids(repo.load_recipient_aggregate("other")->items), ElementsAre("theirs"));
}

TEST_P(LoadRecipientAggregate, GathersItemsAcrossManyPackages) {
  auto repo = open();
  std::vector<std::string> want_packages;
  std::vector<std::string> want_items;
  for (int r = 0; r < 5; ++r) {
    repo.upsert_recipient(make_recipient("recipient-" + std::to_string(r)), 0);
  }
  // Each of the five recipients gets 40 packages. "recipient-2" owns numbers 2, 7 and so on up to
  // 197, and the last of each package's four items is inactive, so 120 items are wanted.
  for (int p = 0; p < 200; ++p) {
    const std::string package_id = "package-" + std::to_string(p);
    const std::string owner = "recipient-" + std::to_string(p % 5);
    repo.upsert_package(make_package(package_id, owner), 0);
    if (p % 5 == 2) {
      want_packages.push_back(package_id);
    }
    for (int i = 0; i < 4; ++i) {
      const std::string item_id = package_id + "-item-" + std::to_string(i);
      repo.upsert_item(make_item(item_id, package_id, i != 3), 0);
      if (p % 5 == 2 && i != 3) {
        want_items.push_back(item_id);
      }
    }
  }
  const auto aggregate = repo.load_recipient_aggregate("recipient-2");
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_THAT(package_ids(aggregate->packages), UnorderedElementsAreArray(want_packages));
  EXPECT_THAT(item_ids(aggregate->items), UnorderedElementsAreArray(want_items));
}

TEST_P(LoadRecipientAggregate, FollowsAPackageThatMovesToAnotherRecipient) {
  auto repo = open();
  repo.upsert_recipient(make_recipient("a"), 0);
  repo.upsert_recipient(make_recipient("b"), 0);
  repo.upsert_package(make_package("p", "a"), 0);
  repo.upsert_item(make_item("i", "p"), 0);
  // The package goes from "a" to "b", while its item moves to a package that is not stored. A
  // store that finds records by owner has to drop the old links: otherwise "a" would still list
  // "p", or "b" would list "i" next to "j".
  ASSERT_EQ(repo.upsert_package(make_package("p", "b"), 1), Updated{2});
  ASSERT_EQ(repo.upsert_item(make_item("i", "elsewhere"), 1), Updated{2});
  repo.upsert_item(make_item("j", "p"), 0);

  EXPECT_THAT(repo.load_recipient_aggregate("a")->packages, IsEmpty());
  const auto b = repo.load_recipient_aggregate("b");
  EXPECT_THAT(package_ids(b->packages), ElementsAre("p"));
  EXPECT_THAT(item_ids(b->items), ElementsAre("j"));
}

}  // namespace
}  // namespace service::db
