// The persistence test executable: eight named cases, each proving one behaviour of the data
// layer through its public operations. Every case that needs a store builds its own, so cases
// may run in any order, alone or at the same time.
//
// Cases stand in ascending byte order of their names. Checks come in three kinds:
// - truth check: ASSERT_TRUTH(condition) fails with "assertion failed: <condition as written>";
// - equality check: ASSERT_EQ(computed, expected), showing both in their printable forms;
// - presence check: ASSERT_PRESENT(optional, text) fails with `text` when the value is absent.
// A failing check ends its case at once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/repository.hpp"

namespace {

using service::db::Conflict;
using service::db::Item;
using service::db::Mapped;
using service::db::MIGRATION_0001;
using service::db::Package;
using service::db::Recipient;
using service::db::RecipientAggregate;
using service::db::Repository;
using service::db::Unmapped;
using service::db::Updated;

// NOLINTBEGIN(cppcoreguidelines-macro-usage): the checks must stringize the condition and return
// from the case, which only a macro can do.
#define ASSERT_TRUTH(condition) \
  if (condition) {              \
  } else                        \
    FAIL() << "assertion failed: " #condition

#define ASSERT_PRESENT(optional, text) \
  if ((optional).has_value()) {        \
  } else                               \
    FAIL() << (text)
// NOLINTEND(cppcoreguidelines-macro-usage)

// The report of a presence check that has no text of its own.
constexpr const char* kAbsentValue = "expected a present value, but it was absent";

Recipient sample_recipient() {
  Recipient recipient;
  recipient.recipient_id = "uuid-recipient-1";
  recipient.github_item_id = "gh-item-123";
  recipient.discord_username = "demo_user";
  recipient.discord_user_id = "123456789";
  recipient.unresolved_fields = {"shopify_customer_id"};
  return recipient;
}

Package sample_package() {
  Package package;
  package.package_id = "uuid-package-1";
  package.recipient_id = "uuid-recipient-1";
  package.shipment_status = "Not Shipped";
  package.latest_note = "Initial package";
  return package;
}

Item sample_item() {
  Item item;
  item.item_id = "uuid-item-1";
  item.package_id = "uuid-package-1";
  item.display_name = "Prototype Headset";
  item.shopify_product_id = Unmapped{};
  item.is_active = true;
  return item;
}

Item item(std::string item_id, std::string package_id, std::string display_name,
          bool is_active = true) {
  Item built;
  built.item_id = std::move(item_id);
  built.package_id = std::move(package_id);
  built.display_name = std::move(display_name);
  built.is_active = is_active;
  return built;
}

TEST(repository_persistence_tests, deactivate_item_sets_is_active_false) {
  Repository repo;
  repo.upsert_item(item("deact-item", "pkg-1", "Deactivate Test"), 0);
  ASSERT_TRUTH(repo.deactivate_item("deact-item"));
  const std::optional<Item> found = repo.load_item("deact-item");
  ASSERT_PRESENT(found, "item should still exist");
  const Item& loaded = *found;
  ASSERT_TRUTH(!loaded.is_active);
}

TEST(repository_persistence_tests, deactivate_nonexistent_item_returns_false) {
  Repository repo;
  ASSERT_TRUTH(!repo.deactivate_item("no-such-item"));
}

TEST(repository_persistence_tests, item_image_hint_round_trips_through_upsert) {
  const std::string url = "https://cdn.example/img.png";
  Repository repo;
  Item with_hint = item("img-item", "pkg-1", "Image Test");
  with_hint.image_hint = url;
  repo.upsert_item(std::move(with_hint), 0);
  const std::optional<Item> found = repo.load_item("img-item");
  ASSERT_PRESENT(found, "item should exist");
  const Item& loaded = *found;
  ASSERT_EQ(loaded.image_hint, std::optional<std::string>(url));
  ASSERT_TRUTH(loaded.is_active);
}

TEST(repository_persistence_tests, load_all_active_items_returns_only_active) {
  Repository repo;
  Item active = item("active-1", "pkg-1", "Active");
  Item inactive = item("inactive-1", "pkg-1", "Inactive", false);
  repo.upsert_item(std::move(active), 0);
  repo.upsert_item(std::move(inactive), 0);
  const std::vector<Item> items = repo.load_all_active_items();
  ASSERT_EQ(items.size(), 1U);
  ASSERT_EQ(items[0].item_id, "active-1");
}

TEST(repository_persistence_tests, load_recipient_aggregate_excludes_inactive_items) {
  Repository repo;
  repo.upsert_recipient(sample_recipient(), 0);
  repo.upsert_package(sample_package(), 0);
  repo.upsert_item(sample_item(), 0);
  repo.upsert_item(item("inactive-item", "uuid-package-1", "Inactive", false), 0);
  const std::optional<RecipientAggregate> found = repo.load_recipient_aggregate("uuid-recipient-1");
  ASSERT_PRESENT(found, kAbsentValue);
  const RecipientAggregate& aggregate = *found;
  ASSERT_EQ(aggregate.items.size(), 1U);
  ASSERT_EQ(aggregate.items[0].item_id, "uuid-item-1");
}

TEST(repository_persistence_tests, migration_applies_clean_contains_all_phase_tables) {
  ASSERT_TRUTH(MIGRATION_0001.contains("CREATE TABLE IF NOT EXISTS recipients"));
  ASSERT_TRUTH(MIGRATION_0001.contains("CREATE TABLE IF NOT EXISTS packages"));
  ASSERT_TRUTH(MIGRATION_0001.contains("CREATE TABLE IF NOT EXISTS items"));
}

TEST(repository_persistence_tests, repository_conflict_detects_stale_versions) {
  Repository repo;
  Recipient r = sample_recipient();
  ASSERT_EQ(repo.upsert_recipient(r, 0), Updated{.new_version = 1});
  r.discord_username = "changed";
  ASSERT_EQ(repo.upsert_recipient(std::move(r), 0), (Conflict{.expected = 0, .actual = 1}));
}

TEST(repository_persistence_tests,
     repository_persistence_tests_persist_mixed_mapping_and_partial_data) {
  Repository repo;
  ASSERT_EQ(repo.upsert_recipient(sample_recipient(), 0), Updated{.new_version = 1});
  ASSERT_EQ(repo.upsert_package(sample_package(), 0), Updated{.new_version = 1});
  ASSERT_EQ(repo.upsert_item(sample_item(), 0), Updated{.new_version = 1});
  Item mapped = item("uuid-item-2", "uuid-package-1", "Shopify mapped");
  mapped.shopify_product_id = Mapped{.product_id = "gid://shopify/Product/55"};
  ASSERT_EQ(repo.upsert_item(std::move(mapped), 0), Updated{.new_version = 1});
  const std::optional<RecipientAggregate> found = repo.load_recipient_aggregate("uuid-recipient-1");
  ASSERT_PRESENT(found, "aggregate");
  const RecipientAggregate& aggregate = *found;
  ASSERT_EQ(aggregate.recipient.discord_username, std::optional<std::string>("demo_user"));
  ASSERT_EQ(aggregate.recipient.unresolved_fields, std::vector<std::string>{"shopify_customer_id"});
  ASSERT_EQ(aggregate.packages.size(), 1U);
  ASSERT_EQ(aggregate.items.size(), 2U);
}

}  // namespace
